// common/utf8.h - UTF-8 checking and cleaning, one rule for every reader and
// writer of texts: the well-formed sequences of RFC 3629 (no overlong form,
// no surrogate, nothing past U+10FFFF).
#pragma once

#include <stddef.h>

#include <string>

namespace configd_common {

// The length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0 when
// the bytes there start none; never reads past p[left - 1] (left > 0).
inline size_t utf8_length(const unsigned char *p, size_t left) {
    auto at = [&](size_t i, unsigned lo, unsigned hi) { return i < left && p[i] >= lo && p[i] <= hi; };
    unsigned c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return at(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return at(1, 0xA0, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return at(1, 0x80, 0x9F) && at(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return at(1, 0x90, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return at(1, 0x80, 0xBF) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return at(1, 0x80, 0x8F) && at(2, 0x80, 0xBF) && at(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// The text with each byte that starts no well-formed sequence replaced by
// `bad` (U+FFFD by default; "?" keeps the text's length byte for byte), and,
// when `control` is given, each ASCII control character and DEL replaced
// by it. Well-formed sequences are kept as they are.
std::string utf8_clean(const std::string &s, const char *bad = "\xef\xbf\xbd", const char *control = nullptr);

}  // namespace configd_common
