// capture_sanitize.h - consistent replacements of what identifies a machine,
// for configd-capture: in a machine description and in the files of a
// gather.
//
// Unlike the host's fixed masks, every secret is replaced one for one, so
// that what was equal stays equal and what differed stays different, and
// the machine stays valid: the host table follows the interface addresses,
// a hardware address in the firmware is replaced as the interface's is.
//
//   host names          -> host.example.com, host2.example.com, ...
//   IPv4 addresses      -> 192.0.2.1 .. 192.0.2.254, then 198.51.100.1 ..
//                          198.51.100.254, then 203.0.113.1 .. (loopback and
//                          0.0.0.0 stay)
//   hardware addresses  -> 06:00:00:00:HH:LL, locally administered, unique
//   (a replacement is never one of the machine's own addresses)
//   serial numbers, UUIDs, asset tags -> removed (emptied in files)
//   world-wide names, EUI-64s, NQNs   -> keyed hashes, of the same length
//   InfiniBand GUIDs, GIDs and 20-byte hardware addresses -> keyed hashes of
//                          their digits, the colons kept
//   device tree serial-number, /chosen seeds -> masked ('x' for each
//                          printable byte, the rest zero)
//   mount points below /home -> /home/user1, /home/user2, ... (and the user
//                          names wherever else they stand as words); so is
//                          the name after a "home", "homes", "users" or "user"
//                          directory anywhere else in a mount's source or
//                          point (/srv/users/frank, server:/export/home/dave)
//   the host of a network mount's source (server:/path, //server/share)
//                          -> a host name as above
//   interface names made from a hardware address (enx525400a1b2c3, and the
//                          wlx and wwx forms) -> enx00000000001a3, ...: the
//                          twelve digits are made up one for one, the trailing
//                          decimal digits (the interface's instance number)
//                          are kept when there are at most nine of them, and
//                          the driver name before them follows the name in
//                          the kernel tree, the devices and the gather's paths
//   the boot time (mount times, /proc/stat's btime) -> 1000000000, the mounts'
//                          times keeping their distance from it
//
// The hash key is drawn afresh for each capture, so that a hashed
// identifier cannot be found by hashing candidates.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace capture {

class Sanitizer {
public:
    Sanitizer();                                   // a random key
    explicit Sanitizer(uint64_t k0, uint64_t k1);  // a fixed key (tests)

    // Names the machine's own host name (from the description or the
    // system), so that it is replaced wherever it turns up in a text.
    void learn_hostname(const std::string &name);

    // The replacements, one for one.
    std::string host(const std::string &name);
    // The machine's own host name: host() in its fully qualified form.
    std::string own_host(const std::string &name);
    uint32_t ipv4(uint32_t addr_network_order);
    std::string ipv4_text(const std::string &dotted);
    void ether(const uint8_t in[6], uint8_t out[6]);
    std::string ether_text(const std::string &text);   // "8:0:20:aa:bb:cc" -> "02:00:00:00:00:01"
    std::string hash_bytes(const std::string &bytes);  // same length
    std::string hash_text(const std::string &text);    // same length, hex digits, blanks kept at the end
    // Hexadecimal groups ("fe80:0000:0000:0000:0002:c903:000c:b791", a
    // 20-byte hardware address): each digit replaced, the colons kept.
    std::string hash_groups(const std::string &text);
    std::string home(const std::string &mount_point);
    // Names a user whose home is mounted, so that the name is replaced
    // wherever it stands as a word, as its home is.
    void learn_user(const std::string &name);

    // Any text: IPv4 and Ethernet addresses and the learned host names are
    // replaced where they stand. `addresses` false: host names only.
    std::string text(const std::string &s, bool addresses = true);

    // A whole description (as the writer makes it), in place.
    void description(nlohmann::ordered_json &desc);

    // A file of a gather by its machine path; the content to store.
    std::string file(const std::string &path, const std::string &content);

    // The name under which a gather stores a machine path (or a link's
    // target): interface names made from hardware addresses replaced.
    std::string path(const std::string &p);

    // The boot time a sanitised capture gives.
    static constexpr long long boot_time = 1000000000;

    // What the replacements so far covered, for the capture's summary: "2
    // host names, 3 IPv4 addresses, 4 hardware addresses, 1 user name", the
    // kinds without any left out ("" when none was replaced).
    std::string replaced() const;

private:
    void linux_facts(nlohmann::ordered_json &o, int parent);
    std::string devtree_file(const std::string &base, const std::string &dir, const std::string &content);
    std::string cpuinfo_serials(const std::string &content);
    std::string mount_homes(const std::string &in);
    std::string plain_ethers(const std::string &t);
    uint64_t k0_, k1_;
    std::map<std::string, std::string> hosts_;
    std::vector<std::string> learned_;  // longest first
    std::map<uint32_t, uint32_t> ipv4_;
    std::map<std::string, std::string> ether_;  // six raw bytes -> six raw bytes
    std::map<std::string, std::string> homes_;
    std::map<std::string, std::string> users_;  // learned user names -> "userN"
    // The machine's own addresses, never given as replacements.
    std::set<uint32_t> reserved_ipv4_;
    std::set<std::string> reserved_ether_;
    size_t next_ipv4_ = 0, next_ether_ = 0;
    // Interface names made from hardware addresses and their drivers (the
    // name without its trailing digits): old text -> new, longest first.
    std::vector<std::pair<std::string, std::string>> ifnames_;
    size_t next_ifname_ = 0;
    void learn_ifnames(const std::string &s);
    std::string ifname_text(const std::string &s) const;
    void rename_ifnames(nlohmann::ordered_json &j);
    void learn_ifnames_in(const nlohmann::ordered_json &j);
    void learn_mount(const std::string &special, const std::string &mount_point);
    void learn_path_users(const std::string &p);
    void boot_times(nlohmann::ordered_json &desc);
    void reserve(const nlohmann::ordered_json &desc);
    uint64_t hash(const std::string &bytes) const;
    void firmware_node(nlohmann::ordered_json &node, bool chosen);
    void kernel_node(nlohmann::ordered_json &node);
};

}  // namespace capture
