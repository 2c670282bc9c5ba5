// common/secrets.h - what identifies a machine, for everything that hides it: the
// masks of configd-host --sanitize and the replacements of configd-capture.
//
// Two kinds of rule: by name (a row's property, a firmware or kernel
// property, a sysfs file) and by the shape of a value inside any text (IPv4,
// IPv6 and Ethernet addresses). What is done with a secret (a fixed mask, a
// consistent replacement, a hash) is the user's choice, not a rule.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace configd_secrets {

enum class Secret {
    none,
    host,    // a host name
    ip,      // an IP address
    ether,   // a hardware address
    serial,  // serial numbers, UUIDs, asset tags: removed
    id,      // world-wide names, EUI-64s, NVMe qualified names: hashed
    seed,    // boot arguments and random seeds of the device tree's /chosen: masked
};

inline bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// What a property or file of this name holds. Names are those of the
// library's rows, of firmware and kernel properties and of sysfs and
// procfs files; anything with "serial" in its name is taken for a serial
// number, and so are the device-tree identities whose names say nothing of
// it: the machine's serial on POWER firmware ("system-id") and the logical
// partition's name.
inline Secret secret_of_name(std::string_view name) {
    if (name == "hostname" || name == "symbol") return Secret::host;
    if (name == "system-id" || name == "ibm,partition-name") return Secret::serial;
    if (name == "inet") return Secret::ip;
    if (name == "ether" || name == "local-mac-address" || name == "mac-address" || name == "perm_addr")
        return Secret::ether;
    // A SCSI unit serial number page holds the disk's serial number.
    if (contains(name, "serial") || contains(name, "uuid") || contains(name, "asset") || name == "vpd_pg80")
        return Secret::serial;
    // InfiniBand GUIDs and port GIDs are EUI-64s of the adapter.
    if (contains(name, "wwn") || contains(name, "wwid") || name == "eui" || contains(name, "guid") ||
        name == "gid" || contains(name, "nqn") || name == "port_name" || name == "node_name" ||
        name == "vpd_pg83")
        return Secret::id;
    return Secret::none;
}

// Properties of the device tree's /chosen node that differ at every boot
// or name the running system.
inline bool chosen_seed(std::string_view name) {
    return name == "bootargs" || name == "rng-seed" || name == "kaslr-seed";
}

// ---- value shapes ------------------------------------------------------------

inline bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
inline bool dec_digit(char c) { return c >= '0' && c <= '9'; }

// An address ends where no letter, digit or further group follows.
inline bool ends_at(std::string_view s, size_t at) {
    if (at >= s.size()) return true;
    char c = s[at];
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') return false;
    if ((c == '.' || c == ':') && at + 1 < s.size() && hex_digit(s[at + 1])) return false;
    return true;
}

// An address may start where no letter, digit or group separator is just
// before it.
inline bool starts_at(std::string_view s, size_t at) {
    if (at == 0) return true;
    char c = s[at - 1];
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '_');
}

// Each matcher returns the length of the address that starts at `at`, or 0.

// Six groups of one or two hexadecimal digits: "8:0:20:aa:bb:cc", the form
// ether_ntoa writes, and the zero-padded one.
inline size_t match_ether(std::string_view s, size_t at) {
    size_t i = at;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (i >= s.size() || s[i] != ':') return 0;
            ++i;
        }
        size_t digits = 0;
        while (i < s.size() && hex_digit(s[i]) && digits < 2) ++i, ++digits;
        if (digits == 0) return 0;
    }
    return ends_at(s, i) ? i - at : 0;
}

// Four decimal groups of one to three digits.
inline size_t match_ipv4(std::string_view s, size_t at) {
    size_t i = at;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (i >= s.size() || s[i] != '.') return 0;
            ++i;
        }
        size_t digits = 0;
        while (i < s.size() && dec_digit(s[i]) && digits < 3) ++i, ++digits;
        if (digits == 0) return 0;
    }
    return ends_at(s, i) ? i - at : 0;
}

// IPv6 only in its full eight-group form or compressed with "::", so that
// ordinary colon-separated texts are left alone.
inline size_t match_ipv6(std::string_view s, size_t at) {
    size_t i = at;
    int groups = 0, colons = 0;
    bool compressed = false;
    while (i < s.size()) {
        size_t digits = 0;
        while (i < s.size() && hex_digit(s[i]) && digits < 4) ++i, ++digits;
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
    if (i > at && s[i - 1] == ':' && !(compressed && s.compare(i - 2, 2, "::") == 0 && groups > 0)) return 0;
    bool full = !compressed && groups == 8 && colons == 7;
    bool short_form = compressed && groups >= 1 && groups <= 7;
    return (full || short_form) && ends_at(s, i) ? i - at : 0;
}

}  // namespace configd_secrets
