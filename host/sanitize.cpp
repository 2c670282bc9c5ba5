// sanitize.cpp - masking of identities in the host's output.
#include "sanitize.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace host {

const char mask_ip[] = "x.x.x.x";
const char mask_ether[] = "xx:xx:xx:xx:xx:xx";
const char mask_host[] = "<hostname>";
const char mask_serial[] = "<serial>";

namespace {

enum class Kind { none, host, serial, ip, ether };

// Which properties hold what. Names are those the library and its modules
// give; anything with "serial" in its name is taken for a serial number.
Kind kind_of(const std::string &prop) {
    if (prop == "hostname" || prop == "symbol") return Kind::host;
    if (prop == "inet") return Kind::ip;
    if (prop == "ether") return Kind::ether;
    if (prop.find("serial") != std::string::npos) return Kind::serial;
    return Kind::none;
}

// Texts too short to be told from ordinary words are masked only where a
// property names them, not inside other texts.
constexpr size_t min_learned = 3;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Replaces whole-word occurrences of `word`.
void replace_word(std::string &s, const std::string &word, const char *mask) {
    size_t at = 0;
    while ((at = s.find(word, at)) != std::string::npos) {
        size_t end = at + word.size();
        bool starts = at == 0 || !word_char(s[at - 1]);
        bool ends = end == s.size() || !word_char(s[end]);
        if (starts && ends) {
            s.replace(at, word.size(), mask);
            at += std::char_traits<char>::length(mask);
        } else {
            at = end;
        }
    }
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// An address ends where no letter, digit or further group follows.
bool ends_at(const std::string &s, size_t at) {
    if (at >= s.size()) return true;
    char c = s[at];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') return false;
    if ((c == '.' || c == ':') && at + 1 < s.size() && hex(s[at + 1])) return false;
    return true;
}

// Each matcher returns the length of the address that starts at `at`, or 0.

// Six groups of one or two hexadecimal digits: "8:0:20:aa:bb:cc", the form
// ether_ntoa writes, and the zero-padded one.
size_t match_ether(const std::string &s, size_t at) {
    size_t i = at;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (i >= s.size() || s[i] != ':') return 0;
            ++i;
        }
        size_t digits = 0;
        while (i < s.size() && hex(s[i]) && digits < 2) ++i, ++digits;
        if (digits == 0) return 0;
    }
    return ends_at(s, i) ? i - at : 0;
}

// Four decimal groups of one to three digits.
size_t match_ipv4(const std::string &s, size_t at) {
    size_t i = at;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (i >= s.size() || s[i] != '.') return 0;
            ++i;
        }
        size_t digits = 0;
        while (i < s.size() && digit(s[i]) && digits < 3) ++i, ++digits;
        if (digits == 0) return 0;
    }
    return ends_at(s, i) ? i - at : 0;
}

// IPv6 only in its full eight-group form or compressed with "::", so that
// ordinary colon-separated texts are left alone.
size_t match_ipv6(const std::string &s, size_t at) {
    size_t i = at;
    int groups = 0, colons = 0;
    bool compressed = false;
    while (i < s.size()) {
        size_t digits = 0;
        while (i < s.size() && hex(s[i]) && digits < 4) ++i, ++digits;
        if (digits) ++groups;
        if (i < s.size() && s[i] == ':') {
            if (i + 1 < s.size() && s[i + 1] == ':') {
                if (compressed) return 0;
                compressed = true;
                i += 2;
                colons += 2;
                continue;
            }
            if (!digits) return 0;
            ++i;
            ++colons;
            continue;
        }
        break;
    }
    if (i > at && s[i - 1] == ':' && !(compressed && s.compare(i - 2, 2, "::") == 0 && groups > 0))
        return 0;
    bool full = !compressed && groups == 8 && colons == 7;
    bool short_form = compressed && groups >= 1 && groups <= 7;
    return (full || short_form) && ends_at(s, i) ? i - at : 0;
}

}  // namespace

void Sanitizer::learn_hostname(const std::string &name) {
    if (name.size() >= min_learned && name != "not found") hostnames_.insert(name);
    size_t dot = name.find('.');
    if (dot != std::string::npos && dot >= min_learned) hostnames_.insert(name.substr(0, dot));
}

void Sanitizer::learn(const std::string &prop, const std::string &value) {
    switch (kind_of(prop)) {
    case Kind::host:
        learn_hostname(value);
        break;
    case Kind::serial:
        if (value.size() >= min_learned) serials_.insert(value);
        break;
    default:
        break;
    }
}

std::string Sanitizer::value(const std::string &prop, const std::string &v) const {
    if (!enabled) return v;
    switch (kind_of(prop)) {
    case Kind::host:
        return v == "not found" ? v : mask_host;
    case Kind::serial:
        return mask_serial;
    case Kind::ip:
        return mask_ip;
    case Kind::ether:
        return mask_ether;
    case Kind::none:
        break;
    }
    return text(v);
}

std::string Sanitizer::record(const std::string &s) const {
    if (!enabled) return s;
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(':', start);
        out += text(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        out += ':';
        start = at + 1;
    }
}

std::string Sanitizer::text(const std::string &s) const {
    if (!enabled || s.empty()) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) ||
                                    s[i - 1] == '.' || s[i - 1] == ':' || s[i - 1] == '_');
        size_t n = 0;
        const char *mask = nullptr;
        if (boundary) {
            if ((n = match_ether(s, i))) mask = mask_ether;
            else if ((n = match_ipv6(s, i))) mask = mask_ip;
            else if ((n = match_ipv4(s, i))) mask = mask_ip;
        }
        if (mask) {
            out += mask;
            i += n;
        } else {
            out += s[i++];
        }
    }
    // Longer names first, so that "alpha.example.com" is not left as
    // "<hostname>.example.com" by its first label.
    std::vector<std::pair<const std::string *, const char *>> words;
    for (const std::string &h : hostnames_) words.push_back({&h, mask_host});
    for (const std::string &n : serials_) words.push_back({&n, mask_serial});
    std::stable_sort(words.begin(), words.end(),
                     [](const auto &a, const auto &b) { return a.first->size() > b.first->size(); });
    for (const auto &[word, mask] : words) replace_word(out, *word, mask);
    return out;
}

}  // namespace host
