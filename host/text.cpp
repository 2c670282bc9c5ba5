// text.cpp - text helpers.
#include "text.h"

namespace host {

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_length(const std::string &s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    unsigned char d = byte(i + 1);
    if (c == 0xe0 && d < 0xa0) return 0;   // overlong
    if (c == 0xed && d >= 0xa0) return 0;  // surrogate
    if (c == 0xf0 && d < 0x90) return 0;   // overlong
    if (c == 0xf4 && d >= 0x90) return 0;  // past U+10FFFF
    return n;
}

}  // namespace

std::string utf8_clean(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace host
