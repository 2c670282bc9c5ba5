// sanitize.cpp - masking of identities in the host's output.
#include "sanitize.h"

#include "common/secrets.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace host {

// Masks addresses, host names and serial numbers in output text. Property names decide whether
// value() replaces a whole value; anything else goes through text(), which finds addresses by
// their form and then whole words from two sets of learned strings. The learn functions fill those
// sets, so a name is masked inside other text only if it was learned before that text is
// processed. Learning works even while masking is disabled, whereas the output functions then
// return their input unchanged.
const char mask_ip[] = "x.x.x.x";
const char mask_ether[] = "xx:xx:xx:xx:xx:xx";
const char mask_host[] = "<hostname>";
const char mask_serial[] = "<serial>";

namespace {

enum class Kind { none, host, serial, ip, ether };

// Which properties hold what: the rules shared with configd-capture. The
// host masks hashed identifiers (world-wide names) and device-tree seeds like
// serial numbers, since it has one mask per kind.
Kind kind_of(const std::string &prop) {
    switch (configd_secrets::secret_of_name(prop)) {
    case configd_secrets::Secret::host:
        return Kind::host;
    case configd_secrets::Secret::ip:
        return Kind::ip;
    case configd_secrets::Secret::ether:
        return Kind::ether;
    case configd_secrets::Secret::serial:
    case configd_secrets::Secret::id:
    case configd_secrets::Secret::seed:
        return Kind::serial;
    case configd_secrets::Secret::none:
        break;
    }
    return Kind::none;
}

// Texts too short to be told from ordinary words are masked only where a
// property names them, not inside other texts.
constexpr size_t min_learned = 3;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Replaces whole-word occurrences of `word`.
void replace_word(std::string &s, const std::string &word, const char *mask) {
    size_t at = 0;
    while ((at = s.find(word, at)) != std::string::npos) {
        size_t end = at + word.size();
        // Dots end a word but hyphens and underscores do not: with the word "alpha",
        // "alpha.example.com" becomes "<hostname>.example.com", while "alpha-2" stays as it is.
        bool starts = at == 0 || !word_char(s[at - 1]);
        bool ends = end == s.size() || !word_char(s[end]);
        if (starts && ends) {
            s.replace(at, word.size(), mask);
            // Continue after the inserted mask. The mask may contain the word itself, as
            // "<hostname>" contains "hostname", and searching it again would never end.
            at += std::char_traits<char>::length(mask);
        } else {
            at = end;
        }
    }
}

using configd_secrets::match_ether;
using configd_secrets::match_ipv4;
using configd_secrets::match_ipv6;

}  // namespace

void Sanitizer::learn_hostname(const std::string &name) {
    if (name.size() >= min_learned && name != "not found") hostnames_.insert(name);
    size_t dot = name.find('.');
    // The dot's index is also the first label's length, so "alpha.example.com" adds "alpha" as
    // well (5 characters), but "ab.example.com" adds only the full name.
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
    // Addresses need no learning, since text() recognizes them by form.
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
        // An empty field passes through as empty, so the number and positions of the colons are
        // kept.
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
        bool boundary = configd_secrets::starts_at(s, i);
        size_t n = 0;
        const char *mask = nullptr;
        if (boundary) {
            // The first matcher to return a nonzero length decides the mask, and that length is
            // how much input is skipped.
            if ((n = match_ether(s, i)))
                mask = mask_ether;
            else if ((n = match_ipv6(s, i)))
                mask = mask_ip;
            else if ((n = match_ipv4(s, i)))
                mask = mask_ip;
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
    // The list points into the sets, which this const method does not change, so the pointers hold
    // until it returns.
    for (const std::string &h : hostnames_) words.push_back({&h, mask_host});
    for (const std::string &n : serials_) words.push_back({&n, mask_serial});
    // Equal lengths keep their insertion order, so a text learned both as host name and as serial
    // number gets the host mask.
    std::stable_sort(words.begin(), words.end(),
                     [](const auto &a, const auto &b) { return a.first->size() > b.first->size(); });
    for (const auto &[word, mask] : words) replace_word(out, *word, mask);
    return out;
}

}  // namespace host
