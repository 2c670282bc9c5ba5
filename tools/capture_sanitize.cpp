// capture_sanitize.cpp - consistent replacements for configd-capture.
#include "capture_sanitize.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>

#include "common/paths.h"
#include "common/secrets.h"
#include "sysif/description/write.h"
#include "sysif/engine/linux_facts.h"

namespace capture {

using ojson = nlohmann::ordered_json;
using configd_secrets::Secret;

namespace {

// SipHash-2-4: a keyed hash, so that short identifiers cannot be found
// again by hashing every candidate.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Takes the message as little-endian 64-bit words with two rounds each, then a last word of
// left-over bytes and length, then four closing rounds. The result depends only on the key and the
// bytes, so under one key equal identifiers get equal replacements wherever they stand.
uint64_t siphash(uint64_t k0, uint64_t k1, const std::string &m) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    size_t n = m.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        // The cast to an unsigned byte must come before the widening: a plain char of 0x80 or more
        // can be negative, and its sign bits would fill the upper bytes of the word.
        for (int k = 0; k < 8; k++) w |= uint64_t(static_cast<uint8_t>(m[i + k])) << (8 * k);
        v3 ^= w;
        round();
        round();
        v0 ^= w;
    }
    // The last word holds the 0 to 7 left-over bytes at the bottom and the length modulo 256 in
    // the top byte, so texts that differ only in trailing NULs still give different words. "abc"
    // gives 0x0300000000636261.
    uint64_t last = uint64_t(n & 0xff) << 56;
    for (int k = 0; i + k < n; k++) last |= uint64_t(static_cast<uint8_t>(m[i + k])) << (8 * k);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int k = 0; k < 4; k++) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Plain ASCII only: a tab or a newline does not count, so masked() turns a value holding one into
// zero bytes, not into 'x's.
bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Masked bytes of the same length: a text (printable, NUL-terminated or
// not) becomes 'x's with its NULs kept, anything else zero bytes.
std::string masked(const std::string &v) {
    bool text = !v.empty();
    for (char c : v) text = text && (c == '\0' || printable(static_cast<unsigned char>(c)));
    // A leading NUL rules a text out: "AB12" with its NUL becomes "xxxx" with its NUL, but a NUL
    // followed by "AB" becomes three zero bytes. An empty value stays empty.
    text = text && v[0] != '\0';
    std::string out = v;
    for (char &c : out) c = text && c != '\0' ? 'x' : '\0';
    return out;
}

// The bytes of a firmware value in any of the description's forms.
bool firmware_bytes(const ojson &v, std::string *out) {
    // Appends one 32-bit cell, highest byte first: 0x1234 adds 00 00 12 34. Wider numbers keep
    // their low 32 bits and -1 gives ff ff ff ff. A text is read with base 0, so "0x10" is 16 and
    // "010" is 8. A number with a fraction is refused.
    auto word = [&](const ojson &w) {
        uint32_t x;
        if (w.is_number_unsigned())
            x = static_cast<uint32_t>(w.get<uint64_t>());
        else if (w.is_number_integer())
            x = static_cast<uint32_t>(w.get<int64_t>());
        else if (w.is_string())
            x = static_cast<uint32_t>(strtoll(w.get<std::string>().c_str(), nullptr, 0));
        else
            return false;
        for (int s = 24; s >= 0; s -= 8) *out += static_cast<char>(x >> s);
        return true;
    };
    // On a false return *out may already hold the cells read before the failing element, so a
    // caller must look at the result before using the bytes.
    out->clear();
    // A boolean stands for a property that is present without a value: success, with no bytes.
    if (v.is_boolean()) return true;
    if (v.is_string()) {
        *out = v.get<std::string>() + '\0';
        return true;
    }
    if (v.is_number()) return word(v);
    if (v.is_array()) {
        // One number makes the whole array a list of cells, and the strings in it are then read as
        // numbers: [1, "0x2"] gives eight bytes. An array of strings alone gives each text
        // followed by its NUL.
        bool numbers = std::any_of(v.begin(), v.end(), [](const ojson &e) { return e.is_number(); });
        for (const ojson &e : v) {
            if (numbers) {
                if (!word(e)) return false;
            } else if (e.is_string()) {
                *out += e.get<std::string>() + '\0';
            } else {
                return false;
            }
        }
        return true;
    }
    if (v.is_object() && v.size() == 1) {
        const std::string &k = v.begin().key();
        const ojson &x = v.begin().value();
        if (k == "bytes" && x.is_string()) {
            std::string h;
            // Anything between the digits is dropped before they are paired, so "0a:ff" and "0aff"
            // both give two bytes. An odd digit at the end has no partner and is left out.
            for (char c : x.get<std::string>())
                if (configd_secrets::hex_digit(c)) h += c;
            for (size_t i = 0; i + 1 < h.size(); i += 2)
                *out += static_cast<char>(strtol(h.substr(i, 2).c_str(), nullptr, 16));
            return true;
        }
        // The wrapped value goes through the same function again. An empty list goes in as true,
        // which yields no bytes.
        if ((k == "text" || k == "texts" || k == "int" || k == "ints"))
            return firmware_bytes(k == "int" || k == "text" ? x : (x.empty() ? ojson(true) : x), out);
        if (k == "empty") return true;
    }
    return false;
}

bool starts_with(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool dec_digit_or_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Directories whose entries are named after users.
bool user_dir(const std::string &component) {
    return component == "home" || component == "homes" || component == "users" || component == "user";
}

// The length of an interface name made from a hardware address at `at`
// ("enx" or "wlx" or "wwx" and twelve lower-case hexadecimal digits, as a
// word of its own), or 0.
size_t match_mac_ifname(const std::string &s, size_t at) {
    // `at` must not lie beyond the end of s, or compare() throws. Only letters and digits join a
    // word, so '/', '-' and '.' may stand on either side. "enx0011aabbcc42" gives 15; with an
    // upper-case digit or a thirteenth digit the result is 0.
    if (at > 0 && alnum(s[at - 1])) return 0;
    if (s.compare(at, 3, "enx") != 0 && s.compare(at, 3, "wlx") != 0 && s.compare(at, 3, "wwx") != 0)
        return 0;
    size_t i = at + 3;
    while (i < s.size() && i - at - 3 < 12 && (dec_digit_or_lower_hex(s[i]))) i++;
    if (i - at - 3 != 12 || (i < s.size() && alnum(s[i]))) return 0;
    return i - at;
}

}  // namespace

Sanitizer::Sanitizer() {
    uint64_t k[2] = {0, 0};
    // Fewer bytes than asked for count as a failure too, so a half-filled key is never used.
    if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
        // No random source: the clock, which still differs from capture to capture.
        uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k[0] = t * 0x9e3779b97f4a7c15ULL;
        k[1] = ~t ^ reinterpret_cast<uintptr_t>(this);
    }
    k0_ = k[0];
    k1_ = k[1];
}

// With given keys every hash can be repeated in another run. The numbered replacements (hosts,
// addresses, users, interface names) do not use the key: they follow from the order in which the
// values are first met.
Sanitizer::Sanitizer(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

uint64_t Sanitizer::hash(const std::string &bytes) const { return siphash(k0_, k1_, bytes); }

// Makes the full name and its part before the first dot known to text(), which replaces only words
// learned before it runs. Words under three characters are left out, since they would turn up in
// unrelated text.
void Sanitizer::learn_hostname(const std::string &name) {
    auto add = [&](const std::string &w) {
        if (w.size() >= 3 && w != "localhost" &&
            std::find(learned_.begin(), learned_.end(), w) == learned_.end())
            learned_.push_back(w);
    };
    add(name);
    size_t dot = name.find('.');
    if (dot != std::string::npos) add(name.substr(0, dot));
    // Longest first: text() goes through the list in this order, so "db1.corp.net" is replaced as
    // a whole before "db1" is looked for. The other way round would give "host.corp.net", with the
    // domain left standing.
    std::stable_sort(learned_.begin(), learned_.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    // Called for its side effect: the name takes its number now, in the order of learning, not
    // when it first turns up in a text.
    host(name);
}

// The machine's own name is always written in full, in the description and
// in a gathered hostname file alike, so that both replay to the same name.
std::string Sanitizer::own_host(const std::string &name) {
    // Adds the domain only where host() gave a short name: both "db1" and "db1.corp.net" end as
    // "host.example.com" if db1 was the first host met. An empty name stays empty.
    std::string h = host(name);
    return h.empty() || h.find('.') != std::string::npos ? h : h + ".example.com";
}

std::string Sanitizer::host(const std::string &name) {
    // These say nothing about the machine and have a meaning to its programs, so they pass through
    // and use up no number.
    if (name.empty() || name == "localhost") return name;
    // A short name and its fully qualified form are one host.
    std::string key = name.substr(0, name.find('.'));
    // The key is the part before the first dot. After "db1" has become "host", "web" becomes
    // "host2" and "web.corp.net" becomes "host2.example.com". Two hosts that differ only in their
    // domain share one replacement.
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
        size_t n = hosts_.size() + 1;
        it = hosts_.emplace(key, n == 1 ? "host" : "host" + std::to_string(n)).first;
    }
    return name.find('.') == std::string::npos ? it->second : it->second + ".example.com";
}

// Takes and returns network byte order, and the keys and values of ipv4_ and the entries of
// reserved_ipv4_ are in it too. Only the range arithmetic works in host order, hence the ntohl and
// htonl around it.
uint32_t Sanitizer::ipv4(uint32_t a) {
    uint32_t h = ntohl(a);
    if (h == 0 || (h >> 24) == 127 || h == 0xffffffffu) return a;
    auto it = ipv4_.find(a);
    if (it != ipv4_.end()) return it->second;
    // The documentation ranges, 254 addresses each, then the reserved
    // 240.0.0.0/8 for as many more as a machine may have.
    // A replacement is never one of the machine's own addresses.
    static const uint32_t ranges[] = {0xc0000200u, 0xc6336400u, 0xcb007100u};
    uint32_t r;
    do {
        size_t n = next_ipv4_++;
        r = htonl(n < 3 * 254 ? ranges[n / 254] + static_cast<uint32_t>(n % 254) + 1
                              : 0xf0000000u + static_cast<uint32_t>(n - 3 * 254 + 1));
    } while (reserved_ipv4_.count(r));
    return ipv4_[a] = r;
}

std::string Sanitizer::ipv4_text(const std::string &dotted_in) {
    struct in_addr a;
    // Text that is not a dotted IPv4 address, an IPv6 address for one, comes back unchanged.
    if (inet_pton(AF_INET, dotted_in.c_str(), &a) != 1) return dotted_in;
    return sysif::dotted_ipv4(ipv4(a.s_addr));
}

void Sanitizer::ether(const uint8_t in[6], uint8_t out[6]) {
    std::string k(reinterpret_cast<const char *>(in), 6);
    static const std::string zero(6, '\0'), ones(6, '\xff');
    // The all-zero and the broadcast address are no identities: they are copied through and take
    // no number.
    if (k == zero || k == ones) {
        memcpy(out, in, 6);
        return;
    }
    auto it = ether_.find(k);
    if (it == ether_.end()) {
        std::string r;
        do {
            // The number fills the last three bytes, so n = 258 gives 06:00:00:00:01:02. The first
            // byte 06 marks a locally administered unicast address, which no manufacturer assigns.
            // Numbers that hit an address of the machine itself are passed over.
            size_t n = ++next_ether_;
            r = {'\x06', 0, 0, static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        } while (reserved_ether_.count(r));
        it = ether_.emplace(k, r).first;
    }
    memcpy(out, it->second.data(), 6);
}

std::string Sanitizer::ether_text(const std::string &t) {
    unsigned v[6];
    // Groups of one digit are accepted and written back with two, in lower case. Anything after
    // the sixth group is not carried over, so a caller with more text around an address must cut
    // the address out first.
    if (sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return t;
    uint8_t in[6], out[6];
    for (int i = 0; i < 6; i++) in[i] = static_cast<uint8_t>(v[i]);
    ether(in, out);
    char b[24];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", out[0], out[1], out[2], out[3], out[4], out[5]);
    return b;
}

// The hash yields eight bytes at a time, so a round number is appended to the input until the
// length is reached: 20 bytes take three rounds, 8 + 8 + 4. The result is as long as the input,
// and empty for empty input.
std::string Sanitizer::hash_bytes(const std::string &bytes) {
    std::string out;
    for (uint64_t round = 0; out.size() < bytes.size(); round++) {
        uint64_t h = hash(bytes + std::string(reinterpret_cast<const char *>(&round), sizeof round));
        for (int k = 0; k < 8 && out.size() < bytes.size(); k++) out += static_cast<char>(h >> (8 * k));
    }
    return out;
}

std::string Sanitizer::hash_text(const std::string &text) {
    std::string body = text;
    std::string tail;
    // Trailing newlines, blanks and NULs are kept out of the hash and put back after it. An
    // identifier read from a file with its newline thus gets the same digits as the bare one in a
    // description.
    while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\0')) {
        tail.insert(tail.begin(), body.back());
        body.pop_back();
    }
    if (body.empty()) return text;
    static const char digits[] = "0123456789abcdef";
    std::string h = hash_bytes(body), out;
    // One hexadecimal digit for each character, from the low four bits of one hash byte, so fields
    // of fixed width keep their width.
    for (size_t i = 0; i < body.size(); i++) out += digits[static_cast<uint8_t>(h[i]) & 15];
    return out + tail;
}

std::string Sanitizer::hash_groups(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    // Hashed without the colons, which then go back to their places. "0011:2233" and "00:11:22:33"
    // therefore get the same digits in different grouping. hash_text keeps the length, so k never
    // runs past h.
    std::string h = hash_text(digits), out;
    size_t k = 0;
    for (char c : text) out += c == ':' ? c : h[k++];
    return out;
}

// A text of colon-separated hexadecimal groups longer than an Ethernet
// address: an InfiniBand hardware address, GUID or GID.
static bool long_hex_groups(const std::string &t) {
    // For a text of blanks alone find_last_not_of gives npos, and npos + 1 is 0: the body is empty
    // and the answer false. An Ethernet address has exactly 17 characters and falls out by the
    // length test; a GUID such as "0011:2233:4455:6677" has 19 and three colons.
    std::string body = t.substr(0, t.find_last_not_of("\n ") + 1);
    size_t colons = std::count(body.begin(), body.end(), ':');
    return colons >= 3 && body.size() > 17 &&
           body.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos;
}

// Only the component after "/home/" is replaced: "/home/ann/work" becomes "/home/user1/work" if
// ann is the first user met. The function does not know its own output: given "/home/user1" it
// would number user1 as a further user, so each path must go through it once.
std::string Sanitizer::home(const std::string &mp) {
    if (!starts_with(mp, "/home/")) return mp;
    size_t end = mp.find('/', 6);
    std::string user = mp.substr(6, end == std::string::npos ? std::string::npos : end - 6);
    auto it = homes_.find(user);
    if (it == homes_.end()) it = homes_.emplace(user, "user" + std::to_string(homes_.size() + 1)).first;
    return "/home/" + it->second + (end == std::string::npos ? "" : mp.substr(end));
}

// ---- interface names made from hardware addresses ----------------------------------

void Sanitizer::learn_ifnames(const std::string &s) {
    // Finds each such name in a text and enters its replacement in ifnames_, without changing the
    // text. The replacement has the same length and the same three-letter start.
    for (size_t i = 0; i + 15 <= s.size(); i++) {
        size_t n = match_mac_ifname(s, i);
        if (n == 0) continue;
        const std::string name = s.substr(i, n);
        i += n - 1;
        if (std::any_of(ifnames_.begin(), ifnames_.end(), [&](const auto &p) { return p.first == name; }))
            continue;
        const std::string kind = name.substr(0, 3), digits = name.substr(3);
        // An interface name is split elsewhere into a driver name and a trailing instance number.
        // k is the length of that number: in "enx0011aabbcc42" it is 2, which leaves plen = 10
        // digits to be made up.
        size_t k = 0;  // trailing decimal digits
        while (k < digits.size() && configd_secrets::dec_digit(digits[digits.size() - 1 - k])) k++;
        size_t plen = digits.size() - k;
        size_t id = ++next_ifname_;
        // The made-up part ends in a letter, so that the trailing digits
        // split off as they did: the driver name stays the name less them.
        char letter = static_cast<char>('a' + (id - 1) % 6);
        std::string made;
        if (plen > 1) {
            // For id 1 and plen 10 this writes 1 with nine digits and adds the letter:
            // "000000001a". With the kept tail the whole name becomes "enx000000001a42".
            char hex[32];
            snprintf(hex, sizeof hex, "%0*zx", static_cast<int>(plen - 1), id);
            made = std::string(hex).substr(0, plen - 1) + letter;
        } else if (plen == 1) {
            made = std::string(1, letter);
        }
        std::string tail = digits.substr(plen);
        if (k > 9) {
            // Too many digits for an instance: they are the address, and go.
            char dec[32];
            // An address of decimal digits alone has k = 12 and plen = 0, so the padded id is all
            // there is: "enx001122334455" becomes "enx000000000001" for id 1.
            snprintf(dec, sizeof dec, "%0*zu", static_cast<int>(k), id);
            tail = std::string(dec).substr(0, k);
        }
        ifnames_.emplace_back(name, kind + made + tail);
        // The driver name is entered by itself as well, since it stands without the instance in
        // some places: "enx0011aabbcc" becomes "enx000000001a". With k = 0 the name is its own
        // driver name, and with plen = 0 only the bare kind would be left.
        if (k > 0 && plen > 0) ifnames_.emplace_back(kind + digits.substr(0, plen), kind + made);
        // Full names must come before driver names: ifname_text takes the first entry that fits,
        // and a driver name is the beginning of its full name.
        std::stable_sort(ifnames_.begin(), ifnames_.end(),
                         [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    }
}

std::string Sanitizer::ifname_text(const std::string &s) const {
    if (ifnames_.empty()) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        // Only the left side is checked for a word boundary. A driver name may be followed
        // directly by an instance number, and a check on the right would miss it.
        if (i == 0 || !alnum(s[i - 1]))
            for (const auto &[from, to] : ifnames_)
                if (s.compare(i, from.size(), from) == 0) {
                    out += to;
                    i += from.size();
                    done = true;
                    break;
                }
        if (!done) out += s[i++];
    }
    return out;
}

void Sanitizer::learn_ifnames_in(const ojson &j) {
    if (j.is_string()) {
        learn_ifnames(j.get_ref<const std::string &>());
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // Keys are searched as well as values, because device paths and driver names stand as
            // keys.
            learn_ifnames(it.key());
            learn_ifnames_in(it.value());
        }
    } else if (j.is_array()) {
        for (const ojson &e : j) learn_ifnames_in(e);
    }
}

void Sanitizer::rename_ifnames(ojson &j) {
    if (ifnames_.empty()) return;
    if (j.is_string()) {
        j = ifname_text(j.get_ref<const std::string &>());
    } else if (j.is_object()) {
        // A key cannot be changed in place, so the object is built anew. The ordered type keeps
        // the members in their order.
        ojson renamed = ojson::object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            rename_ifnames(it.value());
            renamed[ifname_text(it.key())] = std::move(it.value());
        }
        j = std::move(renamed);
    } else if (j.is_array()) {
        for (ojson &e : j) rename_ifnames(e);
    }
}

std::string Sanitizer::path(const std::string &p) {
    // Learning first means that a name is replaced even where a path is the first place it turns
    // up. The gather stores link names and link targets through here, so both sides of a link
    // agree.
    learn_ifnames(p);
    return ifname_text(p);
}

// ---- mounts and the boot time ------------------------------------------------------

void Sanitizer::learn_path_users(const std::string &p) {
    std::string prev;
    for (size_t i = 0; i <= p.size();) {
        size_t k = p.find('/', i);
        if (k == std::string::npos) k = p.size();
        std::string c = p.substr(i, k - i);
        if (!c.empty()) {
            // `prev` is the last component that was not empty, so doubled slashes do no harm.
            // "/export/home/ann/x" teaches the user "ann".
            if (user_dir(prev) && c != "." && c != "..") learn_user(c);
            prev = c;
        }
        i = k + 1;
    }
}

void Sanitizer::learn_mount(const std::string &special, const std::string &mount_point) {
    std::string server, where = special;
    if (starts_with(special, "//")) {
        // The "//server/share" form: "//ann@nas/share" gives the server part "ann@nas" and the
        // path "/share".
        size_t k = special.find('/', 2);
        server = special.substr(2, k == std::string::npos ? std::string::npos : k - 2);
        where = k == std::string::npos ? "" : special.substr(k);
    } else {
        size_t colon = special.find(':');
        // The "server:/path" form needs the colon before the first slash. "nas:/export/home/bob"
        // is split, while a device path with a colon further on starts with '/' and counts as
        // local.
        if (colon != std::string::npos && colon > 0 && special.find('/') > colon) {
            server = special.substr(0, colon);
            where = special.substr(colon + 1);
        }
    }
    size_t at = server.find('@');
    if (at != std::string::npos) {
        learn_user(server.substr(0, at));
        server = server.substr(at + 1);
    }
    struct in_addr a;
    // An address is not learned as a host name: text() replaces addresses by their form, and
    // host() would cut one at its first dot.
    if (!server.empty() && inet_pton(AF_INET, server.c_str(), &a) != 1 &&
        server.find(':') == std::string::npos)
        learn_hostname(server);
    learn_path_users(where);
    learn_path_users(mount_point);
}

void Sanitizer::boot_times(ojson &d) {
    if (!d.contains("mounts") || !d["mounts"].is_array()) return;
    long long first = -1;
    for (const ojson &mt : d["mounts"])
        if (mt.contains("time") && mt["time"].is_number_integer()) {
            // The earliest mount time stands for the boot. All times move by the same amount, so
            // their distances stay: 1000 and 1060 become boot_time and boot_time + 60.
            long long t = mt["time"].get<long long>();
            if (first < 0 || t < first) first = t;
        }
    if (first < 0) return;
    for (ojson &mt : d["mounts"])
        if (mt.contains("time") && mt["time"].is_number_integer())
            mt["time"] = boot_time + (mt["time"].get<long long>() - first);
    // Below a root prefix the clock is the boot time too.
    if (d.contains("clock") && d["clock"].contains("now") && d["clock"]["now"].is_number_integer() &&
        d["clock"]["now"].get<long long>() <= first)
        d["clock"]["now"] = boot_time;
}

// The steps depend on their order: interface names are learned from the untouched text, addresses
// are replaced in a single pass that never looks at its own output again, then come the learned
// words and last the interface names.
std::string Sanitizer::text(const std::string &s, bool addresses) {
    learn_ifnames(s);
    std::string out;
    if (addresses) {
        out.reserve(s.size());
        for (size_t i = 0; i < s.size();) {
            size_t n = 0;
            if (configd_secrets::starts_at(s, i)) {
                if ((n = configd_secrets::match_ether(s, i)) != 0) {
                    out += ether_text(s.substr(i, n));
                    i += n;
                    continue;
                }
                if ((n = configd_secrets::match_ipv4(s, i)) != 0) {
                    out += ipv4_text(s.substr(i, n));
                    i += n;
                    continue;
                }
            }
            out += s[i++];
        }
    } else {
        out = s;
    }
    // Nothing called in this loop may add to learned_, as that would invalidate the iteration.
    // host() adds only to hosts_.
    for (const std::string &w : learned_) {
        auto user = users_.find(w);
        size_t at = 0;
        auto word = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        };
        while ((at = out.find(w, at)) != std::string::npos) {
            size_t end = at + w.size();
            // A match counts only as a word of its own: "db1" is replaced in "db1:/srv" and
            // "db1.local", but not in "db10" or "my-db1". A dot is a boundary, a hyphen or an
            // underscore is not.
            if ((at == 0 || !word(out[at - 1])) && (end == out.size() || !word(out[end]))) {
                // A word known both as a user and as a host is replaced as the user.
                std::string r = user != users_.end() ? user->second : host(w);
                out.replace(at, w.size(), r);
                // The search goes on behind the replacement. Otherwise a machine really called
                // "host" would match its own replacement without end.
                at += r.size();
            } else {
                at = end;
            }
        }
    }
    return ifname_text(out);
}

// ---- descriptions -------------------------------------------------------------

void Sanitizer::firmware_node(ojson &node, bool chosen) {
    // Replaces the values of one node, then goes down to its children. `chosen` is passed in by
    // the parent because the seeds count as secrets only in that node.
    if (node.contains("props")) {
        for (auto it = node["props"].begin(); it != node["props"].end(); ++it) {
            const std::string name = it.key();
            Secret s = configd_secrets::secret_of_name(name);
            bool seed = chosen && configd_secrets::chosen_seed(name);
            std::string bytes;
            if (!firmware_bytes(it.value(), &bytes)) continue;
            // Masked, not removed: the property stays there with its length, as a program reading
            // the tree would expect.
            if (seed || s == Secret::serial || s == Secret::seed) {
                it.value() = sysif::firmware_value(masked(bytes));
            } else if (s == Secret::ether && bytes.size() == 6) {
                uint8_t out[6];
                ether(reinterpret_cast<const uint8_t *>(bytes.data()), out);
                it.value() = sysif::firmware_value(std::string(reinterpret_cast<char *>(out), 6));
            } else if (s == Secret::id) {
                // The bytes of a text include its closing NUL, so an identity "ab" is hashed as
                // three bytes and comes back as three.
                it.value() = sysif::firmware_value(hash_bytes(bytes));
            } else if (it.value().is_string()) {
                it.value() = text(it.value().get<std::string>());
            } else if (it.value().is_array() && !it.value().empty() && it.value()[0].is_string()) {
                for (auto &e : it.value()) e = text(e.get<std::string>());
            }
        }
    }
    if (node.contains("children"))
        for (auto &c : node["children"]) {
            bool is_chosen =
                c.contains("props") && c["props"].contains("name") && c["props"]["name"] == "chosen";
            firmware_node(c, is_chosen);
        }
}

void Sanitizer::kernel_node(ojson &node) {
    if (node.contains("props")) {
        ojson &props = node["props"];
        // Serial numbers are dropped with their names, unlike in the firmware tree, where they are
        // masked. The kept properties go into a new object, so nothing is erased while iterating.
        ojson kept = ojson::object();
        for (auto it = props.begin(); it != props.end(); ++it) {
            Secret s = configd_secrets::secret_of_name(it.key());
            ojson v = it.value();
            if (s == Secret::serial) continue;
            // Applies f to each element of a list, whether bare or wrapped in an object with one
            // member, and otherwise to the value itself.
            auto each = [&](auto f) {
                if (v.is_array()) {
                    for (auto &e : v) f(e);
                } else if (v.is_object() && v.size() == 1 && v.begin().value().is_array()) {
                    for (auto &e : v.begin().value()) f(e);
                } else {
                    f(v);
                }
            };
            each([&](ojson &e) {
                if (e.is_string())
                    e = s == Secret::id      ? hash_text(e.get<std::string>())
                        : s == Secret::ether ? ether_text(e.get<std::string>())
                                             : text(e.get<std::string>());
                else if (e.is_number_integer() && s == Secret::id)
                    e = static_cast<int32_t>(hash(std::to_string(e.get<int64_t>())));
            });
            kept[it.key()] = std::move(v);
        }
        props = std::move(kept);
    }
    if (node.contains("children"))
        for (auto &c : node["children"]) kernel_node(c);
}

void Sanitizer::learn_user(const std::string &name) {
    if (name.empty() || users_.count(name)) return;
    // Goes through home() so that a user has one replacement, in mount points and in running text
    // alike: "ann" yields what "/home/ann" yields, less the first six characters.
    std::string r = home("/home/" + name).substr(6);
    users_[name] = r;
    // A short name still gets its replacement in users_, but it is not searched for in texts. A
    // name already learned as a host is not entered twice; text() then finds it in users_.
    if (name.size() >= 3 && std::find(learned_.begin(), learned_.end(), name) == learned_.end()) {
        learned_.push_back(name);
        std::stable_sort(learned_.begin(), learned_.end(),
                         [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    }
}

// Has to run before the first replacement is handed out: an address reserved afterwards might
// already stand for another one. It changes nothing in the description itself.
void Sanitizer::reserve(const ojson &d) {
    // The users whose homes are mounted: their names stand in other texts
    // too (the exported directory of a network mount). Then the servers of
    // network mounts and the users named in other directories of users.
    if (d.contains("mounts")) {
        for (const ojson &mt : d["mounts"])
            if (mt.contains("mount_point") && mt["mount_point"].is_string()) {
                const std::string &mp = mt["mount_point"].get_ref<const std::string &>();
                if (starts_with(mp, "/home/"))
                    learn_user(mp.substr(6, mp.find('/', 6) == std::string::npos ? std::string::npos
                                                                                 : mp.find('/', 6) - 6));
            }
        for (const ojson &mt : d["mounts"]) {
            std::string special = mt.contains("special") && mt["special"].is_string() ? mt["special"] : "";
            std::string mp =
                mt.contains("mount_point") && mt["mount_point"].is_string() ? mt["mount_point"] : "";
            learn_mount(special, mp);
        }
    }
    auto ip = [&](const std::string &t) {
        struct in_addr a;
        if (inet_pton(AF_INET, t.c_str(), &a) == 1) reserved_ipv4_.insert(a.s_addr);
    };
    auto mac = [&](const std::string &t) {
        unsigned v[6];
        if (sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
            std::string k;
            // Stored as six raw bytes, the form in which ether() builds its candidates, so that
            // the two can be compared.
            for (unsigned x : v) k += static_cast<char>(x);
            reserved_ether_.insert(k);
        }
    };
    if (d.contains("network")) {
        const ojson &net = d["network"];
        if (net.contains("interfaces"))
            for (const ojson &i : net["interfaces"])
                if (i.contains("address")) ip(i["address"].get<std::string>());
        if (net.contains("hosts"))
            for (auto it = net["hosts"].begin(); it != net["hosts"].end(); ++it) ip(it.key());
    }
    if (d.contains("devices"))
        for (auto it = d["devices"].begin(); it != d["devices"].end(); ++it) {
            if (!it.value().contains("dlpi")) continue;
            const ojson &dl = it.value()["dlpi"];
            if (dl.contains("address")) mac(dl["address"].get<std::string>());
            if (dl.contains("ppas"))
                for (auto p = dl["ppas"].begin(); p != dl["ppas"].end(); ++p)
                    if (p.value().contains("address")) mac(p.value()["address"].get<std::string>());
        }
}

// Everything that teaches names comes before the texts that may contain them. A name learned later
// would stay in the texts already done.
void Sanitizer::description(ojson &d) {
    reserve(d);
    learn_ifnames_in(d);
    if (d.contains("sysinfo")) {
        ojson &si = d["sysinfo"];
        if (si.contains("hostname") && si["hostname"].is_string()) {
            learn_hostname(si["hostname"].get<std::string>());
            si["hostname"] = own_host(si["hostname"].get<std::string>());
        }
        si.erase("hw_serial");
    }
    // The host table first: its names are the machine's own.
    if (d.contains("network") && d["network"].contains("hosts"))
        for (auto it = d["network"]["hosts"].begin(); it != d["network"]["hosts"].end(); ++it)
            if (it.value().is_string()) learn_hostname(it.value().get<std::string>());
    if (d.contains("firmware") && d["firmware"].contains("root")) firmware_node(d["firmware"]["root"], false);
    if (d.contains("kernel") && d["kernel"].contains("root")) kernel_node(d["kernel"]["root"]);
    if (d.contains("devices")) {
        for (auto &[path, dev] : d["devices"].items()) {
            (void)path;
            if (dev.contains("drivetype") && dev["drivetype"].is_string())
                dev["drivetype"] = text(dev["drivetype"].get<std::string>());
            if (!dev.contains("dlpi")) continue;
            ojson &dl = dev["dlpi"];
            if (dl.contains("address")) dl["address"] = ether_text(dl["address"].get<std::string>());
            if (dl.contains("ppas"))
                for (auto &[n, p] : dl["ppas"].items()) {
                    (void)n;
                    if (p.contains("address")) p["address"] = ether_text(p["address"].get<std::string>());
                }
        }
    }
    if (d.contains("files"))
        for (auto &[path, f] : d["files"].items()) {
            (void)path;
            if (f.is_string())
                f = text(f.get<std::string>());
            else if (f.contains("text"))
                f["text"] = text(f["text"].get<std::string>());
        }
    if (d.contains("mounts"))
        for (auto &mt : d["mounts"]) {
            // The special and the options are replaced only as texts; the users in their paths
            // were learned in reserve(), so they get the same names as in the mount points.
            for (const char *k : {"special", "options"})
                if (mt.contains(k)) mt[k] = text(mt[k].get<std::string>());
            // home() must come before text(). The other way round, text() would turn "/home/ann"
            // into "/home/user1", and home() would then take user1 for one more user and number it
            // anew.
            if (mt.contains("mount_point"))
                mt["mount_point"] = text(home(mt["mount_point"].get<std::string>()));
        }
    if (d.contains("network")) {
        ojson &net = d["network"];
        if (net.contains("interfaces"))
            for (auto &i : net["interfaces"])
                if (i.contains("address")) i["address"] = ipv4_text(i["address"].get<std::string>());
        if (net.contains("hosts")) {
            // The addresses are keys, so the table is built anew. They go through the same mapping
            // as the interfaces above, so each interface still finds its host entry.
            ojson hosts = ojson::object();
            for (auto it = net["hosts"].begin(); it != net["hosts"].end(); ++it)
                hosts[ipv4_text(it.key())] = host(it.value().get<std::string>());
            net["hosts"] = std::move(hosts);
        }
    }
    if (d.contains("linux")) linux_facts(d["linux"], -1);
    if (d.contains("description")) d["description"] = text(d["description"].get<std::string>());
    boot_times(d);
    // Interface names stand in keys too (device paths, the kernel tree's
    // bindings, the instance file's drivers).
    rename_ifnames(d);
}

// The "linux" section: serial numbers and UUIDs removed, world-wide names
// and GUIDs hashed, hardware addresses replaced as the interfaces' are, and
// the host names and addresses of every other text. `parent` is the kind
// whose object `o` is (-1: the section itself).
void Sanitizer::linux_facts(ojson &o, int parent) {
    // Walks the table of fact kinds, each of which names its parent by index. One call handles the
    // kinds directly below `parent` and calls itself for every entry with that kind's own index.
    for (size_t k = 0; k < sysif::fact_kind_count; k++) {
        const sysif::FactKind &kind = sysif::fact_kinds[k];
        if (kind.parent != parent || !o.contains(kind.key)) continue;
        ojson &v = o[kind.key];
        auto entry = [&](ojson &e) {
            if (!e.is_object()) return;
            for (size_t p = 0; p < kind.nprops; p++) {
                const char *name = kind.props[p].name;
                if (kind.props[p].type != sysif::FT_TEXT || !e.contains(name) || !e[name].is_string())
                    continue;
                // A copy, because the value it comes from is erased or overwritten below.
                std::string t = e[name].get<std::string>();
                Secret s = configd_secrets::secret_of_name(name);
                if (s == Secret::serial)
                    e.erase(name);
                else if (s == Secret::id)
                    e[name] = long_hex_groups(t) ? hash_groups(t) : hash_text(t);
                else if (strcmp(kind.entry, "network") == 0 && strcmp(name, "address") == 0)
                    e[name] = long_hex_groups(t) ? hash_groups(t) : ether_text(t);
                else
                    e[name] = text(t);
            }
            // Kinds nested in this entry are looked up in the same table, with k as their parent.
            linux_facts(e, int(k));
        };
        if (v.is_array())
            for (ojson &e : v) entry(e);
        else
            entry(v);
    }
}

// ---- files of a gather ------------------------------------------------------------

std::string Sanitizer::file(const std::string &path, const std::string &content) {
    // The checks run from the most particular path to the general text, and the first that fits
    // decides. An empty result still leaves a file in the archive: the probe finds it there, with
    // nothing in it.
    const std::string base = configd_common::base_name(path), dir = configd_common::dir_name(path);
    if (starts_with(path, "/sys/firmware/devicetree/") || starts_with(path, "/proc/device-tree/"))
        return devtree_file(base, dir, content);
    // Firmware tables and raw entries hold serial numbers in binary records.
    if (starts_with(path, "/sys/firmware/dmi/")) return "";
    // Of the kernel's counters only the boot time is read, and it is a
    // fingerprint of the boot (so are the counters since it).
    if (path == "/proc/stat") return "btime " + std::to_string(boot_time) + "\n";
    // Only the first line is kept. "db1" with or without its newline gives the full made-up name
    // and one newline.
    if (path == "/proc/sys/kernel/hostname" || path == "/etc/hostname")
        return content.empty() ? content : own_host(content.substr(0, content.find('\n'))) + "\n";
    // A NUL byte decides that the content is binary. The text replacements below may change
    // lengths, which a record with fixed offsets would not survive.
    bool binary = content.find('\0') != std::string::npos;
    Secret named = configd_secrets::secret_of_name(base);
    // The InfiniBand port GIDs are files named by their index.
    if (configd_common::base_name(dir) == "gids") named = Secret::id;
    if (binary) {
        // Vital product pages are binary records of serial numbers and names.
        if (named == Secret::serial) return "";
        if (named == Secret::id) return hash_bytes(content);
        return content;
    }
    // Must come before the general handling, which looks for six-byte addresses and does not hash
    // longer ones as a whole.
    if (base == "address" && long_hex_groups(content)) return hash_groups(content);
    switch (named) {
    case Secret::serial:
        return "";
    case Secret::id:
        return long_hex_groups(content) ? hash_groups(content) : hash_text(content);
    case Secret::host:
        // A file that holds a host name keeps its first line only, and gets the replacement used
        // for that name everywhere else.
        return host(content.substr(0, content.find('\n'))) + "\n";
    default:
        break;
    }
    if (path == "/proc/cpuinfo") return cpuinfo_serials(content);
    // Addresses stand in the network tables and the mount tables; elsewhere
    // in sysfs a dotted number is a version, but a hardware address is one.
    bool mounts = base == "mountinfo" || base == "mounts";
    bool addresses = starts_with(path, "/proc/net/") || mounts || starts_with(path, "/etc/");
    std::string out = text(mounts ? mount_homes(content) : content, addresses);
    // The hardware addresses were replaced by text() if `addresses` is set. A second pass would
    // take the made-up addresses for new ones and replace them again.
    return addresses ? out : plain_ethers(out);
}

// A device tree property file: serial numbers and /chosen seeds masked,
// hardware addresses replaced, identities hashed.
std::string Sanitizer::devtree_file(const std::string &base, const std::string &dir,
                                    const std::string &content) {
    Secret s = configd_secrets::secret_of_name(base);
    bool chosen = configd_common::base_name(dir) == "chosen";
    if ((chosen && configd_secrets::chosen_seed(base)) || s == Secret::serial) return masked(content);
    // A hardware address is six raw bytes here, without separators or a closing NUL.
    if (s == Secret::ether && content.size() == 6) {
        uint8_t out[6];
        ether(reinterpret_cast<const uint8_t *>(content.data()), out);
        return std::string(reinterpret_cast<char *>(out), 6);
    }
    // The same function and key as in firmware_node(), so an identity has the same replacement in
    // a gathered tree and in a description.
    if (s == Secret::id) return hash_bytes(content);
    return content;
}

// Boards that publish a serial number do it on a "Serial" line of
// /proc/cpuinfo: its value is masked.
std::string Sanitizer::cpuinfo_serials(const std::string &content) {
    std::string out;
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        // The line keeps its newline, so that joining the lines gives back the text between the
        // changes exactly.
        std::string line = content.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (starts_with(line, "Serial")) {
            // The colon and the blank after it stay and the value keeps its length: "Serial :
            // 00ab" becomes "Serial : xxxx".
            size_t colon = line.find(':');
            size_t nl = line.find('\n');
            if (colon != std::string::npos && colon + 2 <= nl)
                line = line.substr(0, colon + 2) + masked(line.substr(colon + 2, nl - colon - 2)) +
                       line.substr(nl);
        }
        out += line;
        at = end == std::string::npos ? content.size() : end + 1;
    }
    return out;
}

// Mount points below /home name their users: replaced before the rest of a
// mount table, so that a user name replaced as a word there is not taken
// for another user.
std::string Sanitizer::mount_homes(const std::string &in) {
    std::string t;
    for (size_t i = 0; i < in.size();) {
        // Only a path that begins a field counts. In "/export/home/ann" the part "/home/" follows
        // a letter and is left to text(), which replaces learned users as words.
        if (in.compare(i, 6, "/home/") == 0 && (i == 0 || in[i - 1] == ' ')) {
            // Stops at the next slash too, so home() is given just "/home/ann" and the rest of the
            // path is copied as it is.
            size_t end = in.find_first_of(" /\n", i + 6);
            std::string mp = in.substr(i, end == std::string::npos ? std::string::npos : end - i);
            t += home(mp);
            i += mp.size();
        } else {
            t += in[i++];
        }
    }
    return t;
}

// The hardware addresses of a text in which other addresses are no
// addresses (a dotted number in sysfs is a version).
std::string Sanitizer::plain_ethers(const std::string &t) {
    std::string out;
    for (size_t i = 0; i < t.size();) {
        // The same single pass as in text(), without the IPv4 step: what has been written to `out`
        // is not examined again.
        size_t n = configd_secrets::starts_at(t, i) ? configd_secrets::match_ether(t, i) : 0;
        if (n != 0) {
            out += ether_text(t.substr(i, n));
            i += n;
        } else {
            out += t[i++];
        }
    }
    return out;
}

std::string Sanitizer::replaced() const {
    struct Kind {
        size_t n;
        const char *one, *many;
    };
    // The sizes of the tables are the counts of distinct values, not of the places where they were
    // replaced.
    const Kind kinds[] = {
        {hosts_.size(), "host name", "host names"},
        {ipv4_.size(), "IPv4 address", "IPv4 addresses"},
        {ether_.size(), "hardware address", "hardware addresses"},
        {users_.size() + homes_.size(), "user name or home", "user names and homes"},
        {ifnames_.size(), "interface name", "interface names"},
    };
    // Kinds with a count of zero are passed over, for example "2 host names, 1 IPv4 address". The
    // text is empty if no table has an entry.
    std::string out;
    for (const Kind &k : kinds)
        if (k.n > 0)
            out += (out.empty() ? "" : ", ") + std::to_string(k.n) + " " + (k.n == 1 ? k.one : k.many);
    return out;
}

}  // namespace capture
