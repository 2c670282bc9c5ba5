// common/utf8.cpp - cleaning texts into well-formed UTF-8.
#include "common/utf8.h"

namespace configd_common {

// Steps through the text by the length utf8_length finds at each position; the loop condition
// keeps that call's rule that at least one byte is left.
std::string utf8_clean(const std::string &s, const char *bad, const char *control) {
    std::string out;
    out.reserve(s.size());
    const unsigned char *b = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_length(b + i, s.size() - i);
        if (n == 0) {
            out += bad;
            i++;
        } else if (n == 1 && control != nullptr && (b[i] < 0x20 || b[i] == 0x7f)) {
            out += control;
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace configd_common
