// Network interface discovery on simulated machines: the records of the
// bundled machines, host names against the local domain, later scans, the
// failure paths of the scan and of every DLPI fault the simulation plays,
// the listing, and the allocation failure loop (nothing left open, no alarm
// left pending, no record leaked, the next scan normal).
//
// The local domain is read once per process and the table lives for the
// life of the library, so every case runs in a child process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configd/configd.h"
#include "configd/networks.h"
#include "descriptors.h"
#include "internal.h"
#include "isolated.h"
#include "machine.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

using json = nlohmann::json;

std::string write_temp(const std::string &text) { return temp_file(text, "configd-net"); }

bool load(const std::string &text) {
    std::string err = load_machine_text(text);
    EXPECT_EQ(err, "");
    return err.empty();
}

bool load_file(const std::string &path) {
    std::string err = load_machine_file(path);
    EXPECT_EQ(err, "");
    return err.empty();
}

int open_fds() { return open_descriptors(); }

// No alarm is pending and SIGALRM is at the disposition expected (the one
// it had before the scan); leaves it at the default.
void expect_alarm_clear(sif_sighandler_t expected = SIG_DFL) {
    EXPECT_EQ(sif_alarm(0), 0u) << "an alarm is still pending";
    sif_sighandler_t h = sif_signal(SIGALRM, SIG_DFL);
    EXPECT_TRUE(h == expected) << "SIGALRM is not at the expected disposition";
}

std::string err_text(const char *what, int e) { return std::string(what) + ": " + strerror(e) + "\n"; }

const network_info *rec(const char *name) {
    return network_list ? static_cast<const network_info *>(h_lookup(network_list, name)) : nullptr;
}

// The table as "name inet symbol ether flags" lines, by name.
std::string dump(bool with_flags = true) {
    std::map<std::string, std::string> lines;
    if (network_list) {
        h_next(network_list, 0);
        while (auto *p = static_cast<const network_info *>(h_next(network_list, 1)))
            lines[p->name] = std::string(p->name) + " " + p->inet + " " + p->symbol + " " +
                             (p->ether ? p->ether : "-") +
                             (with_flags ? " " + std::to_string(p->flags) : "") + "\n";
    }
    std::string s;
    for (auto &[k, v] : lines) s += v;
    return s;
}

const int seen_listed = NET_SEEN | NET_LISTED;

// ---------------------------------------------------------------------------
// The bundled machines
// ---------------------------------------------------------------------------

// What a scan must record for each interface of a machine description, worked
// out from the description itself: the address (0.0.0.0 when it has none),
// the host name with the local domain cut, and the address of the DLPI
// provider that the name leads to. `exact` is false where the description
// uses reply faults this reckoning does not follow; such a record's ether is
// not compared and the log is not required to stay empty.
struct Expected {
    std::string inet, symbol, ether;  // ether "-": none
    bool exact = true;
};

std::string ether_text(const std::string &desc) {
    std::string out;
    size_t i = 0;
    while (i < desc.size()) {
        size_t j = desc.find(':', i);
        if (j == std::string::npos) j = desc.size();
        char buf[8];
        snprintf(buf, sizeof buf, "%lx", std::stoul(desc.substr(i, j - i), nullptr, 16));
        out += (out.empty() ? "" : ":") + std::string(buf);
        i = j + 1;
    }
    return out;
}

std::map<std::string, Expected> expected_records(const json &m) {
    std::string domain;
    if (m.contains("sysinfo") && m["sysinfo"].contains("hostname") && m["sysinfo"]["hostname"].is_string()) {
        std::string h = m["sysinfo"]["hostname"];
        if (h.find('.') != std::string::npos) domain = h.substr(h.find('.') + 1);
    }
    json hosts = m["network"].value("hosts", json::object());
    json devices = m.value("devices", json::object());
    std::map<std::string, Expected> out;
    for (const json &i : m["network"]["interfaces"]) {
        std::string name = i["name"];
        if (name == "lo0") continue;
        Expected e;
        e.inet = i.contains("address") && !i.contains("address_error") ? i["address"].get<std::string>()
                                                                       : "0.0.0.0";
        e.symbol = e.inet;
        if (hosts.contains(e.inet)) {
            std::string found = hosts[e.inet];
            size_t dot = found.find('.');
            e.symbol =
                dot != std::string::npos && found.substr(dot + 1) == domain ? found.substr(0, dot) : found;
        }
        e.ether = "-";
        size_t stem = name.find_last_not_of("0123456789") + 1;
        std::string ppa = stem < name.size() ? std::to_string(std::stoul(name.substr(stem))) : "0";
        std::string style2 = "/dev/" + name.substr(0, stem), style1 = "/dev/" + name;
        const json *reply = nullptr;
        if (devices.contains(style2)) {
            // A node that cannot be opened, a style-1 provider (it refuses the
            // attach) and an unknown PPA give no address and no report; a
            // node that is no provider fails the attach request with a report.
            const json &d = devices[style2];
            if (d.contains("open_error")) {
            } else if (!d.contains("dlpi")) {
                e.exact = false;
            } else if (d["dlpi"].value("style", 2) == 2 && d["dlpi"].contains("ppas") &&
                       d["dlpi"]["ppas"].contains(ppa)) {
                reply = &d["dlpi"]["ppas"][ppa];
                if (d["dlpi"].contains("putmsg_error") || d["dlpi"].contains("getmsg_error")) e.exact = false;
            }
        } else if (devices.contains(style1) && devices[style1].contains("dlpi") &&
                   !devices[style1].contains("open_error")) {
            const json &dl = devices[style1]["dlpi"];
            if (dl.value("style", 1) == 1)
                reply = &dl;
            else
                e.exact = false;  // a style-2 provider at the full name: not followed here
        }
        if (reply != nullptr) {
            if (reply->contains("attach") || reply->contains("phys_addr") ||
                reply->contains("putmsg_error") || reply->contains("getmsg_error"))
                e.exact = false;
            else if (reply->contains("address"))
                e.ether = ether_text((*reply)["address"]);
        }
        out[name] = e;
    }
    return out;
}

void check_bundled(const char *which) {
    std::string path = std::string(CONFIGD_SOURCE_DIR) + "/machines/" + which + ".json";
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "no bundled " << which << " machine";
    json m = json::parse(std::ifstream(path));
    if (!m.contains("network")) GTEST_SKIP() << which << " has no interfaces";
    std::map<std::string, Expected> want = expected_records(m);
    run_isolated([&] {
        if (!load_file(path)) return;
        int fds = open_fds();
        th_clear_log();
        EXPECT_EQ(network_search(0), 0);
        EXPECT_EQ(rec("lo0"), nullptr);
        EXPECT_EQ(networkcnt, int(want.size()));
        bool exact = true;
        for (auto &[name, e] : want) {
            SCOPED_TRACE(name);
            const network_info *r = rec(name.c_str());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->flags, seen_listed);
            EXPECT_STREQ(r->inet, e.inet.c_str());
            EXPECT_STREQ(r->symbol, e.symbol.c_str());
            if (e.exact) {
                EXPECT_STREQ(r->ether ? r->ether : "-", e.ether.c_str());
            }
            exact = exact && e.exact;
        }
        // Twice as many buckets as records, made odd.
        EXPECT_EQ(h_table_lookup(network_list)->size, uint32_t(want.size() * 2) | 1u);
        if (exact) {
            EXPECT_EQ(th_log_texts(), std::vector<std::string>{});
        }
        EXPECT_EQ(open_fds(), fds);
        expect_alarm_clear();
        free_network_data();
    });
}

TEST(Networks, ServerMachineEveryInterface) { check_bundled("server"); }
TEST(Networks, WorkstationMachineEveryInterface) { check_bundled("workstation"); }

// The reckoning above, on a machine with one of each kind of interface.
TEST(Networks, ExpectedRecordsOfAKnownMachine) {
    json m = json::parse(R"({"sysinfo": {"hostname": "atlas.corp.example.com"},
      "network": {"interfaces": [{"name": "lo0"}, {"name": "hme0", "address": "192.0.2.10"},
          {"name": "hme0:1", "address": "192.0.2.11"}, {"name": "ba0", "address_error": "EAFNOSUPPORT"},
          {"name": "vxe0", "address": "203.0.113.7"}, {"name": "hme1", "address": "198.51.100.20"}],
        "hosts": {"192.0.2.10": "atlas.corp.example.com", "192.0.2.11": "www.corp.example.com",
                  "198.51.100.20": "atlas-backup.backup.example.net"}},
      "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "02:00:4a:10:22:31"},
                                                  "1": {"address": "2:0:4a:10:22:32"}}}},
                  "/dev/vxe0": {"dlpi": {"style": 1, "address": "2:0:4a:33:44:55"}},
                  "/dev/ba": {"dlpi": {"ppas": {"0": {}}}}}})");
    std::map<std::string, Expected> want = expected_records(m);
    std::string got;
    for (auto &[name, e] : want) got += name + " " + e.inet + " " + e.symbol + " " + e.ether + "\n";
    EXPECT_EQ(got, "ba0 0.0.0.0 0.0.0.0 -\n"
                   "hme0 192.0.2.10 atlas 2:0:4a:10:22:31\n"
                   "hme0:1 192.0.2.11 www -\n"
                   "hme1 198.51.100.20 atlas-backup.backup.example.net 2:0:4a:10:22:32\n"
                   "vxe0 203.0.113.7 203.0.113.7 2:0:4a:33:44:55\n");
    run_isolated([&] {
        if (!load(m.dump())) return;
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(dump(false), got);
        EXPECT_TRUE(th_log().empty());
        free_network_data();
    });
}

// ---------------------------------------------------------------------------
// Host names
// ---------------------------------------------------------------------------

struct SymbolCase {
    const char *hostname;                                       // null: the host name cannot be read
    std::vector<std::pair<std::string, std::string>> resolves;  // address -> resolved name ("" none)
    std::vector<std::string> expected;                          // symbol per address, same order
};

TEST(Networks, SymbolAgainstLocalDomain) {
    const SymbolCase cases[] = {
        {"alpha.example.com",
         {{"10.0.0.1", "beta.example.com"},
          {"10.0.0.2", "beta.other.org"},
          {"10.0.0.3", "beta.sub.example.com"},
          {"10.0.0.4", ""},
          {"10.0.0.5", "plain"}},
         {"beta", "beta.other.org", "beta.sub.example.com", "10.0.0.4", "plain"}},
        // No dot in the host name: the domain is empty and only a name that
        // ends at its first dot is shortened.
        {"alpha", {{"10.0.0.1", "beta."}, {"10.0.0.2", "gamma.example.com"}}, {"beta", "gamma.example.com"}},
        {nullptr, {{"10.0.0.1", "beta."}, {"10.0.0.2", "x.y"}}, {"beta", "x.y"}},
        // Only the first dot separates the domain.
        {"alpha.example.com.", {{"10.0.0.1", "beta.example.com."}}, {"beta"}},
    };
    for (const SymbolCase &c : cases) {
        SCOPED_TRACE(c.hostname ? c.hostname : "(no host name)");
        std::string ifs, hosts;
        for (size_t i = 0; i < c.resolves.size(); i++) {
            ifs += std::string(i ? "," : "") + "{\"name\": \"qfe" + std::to_string(i) +
                   "\", \"address\": \"" + c.resolves[i].first + "\"}";
            if (!c.resolves[i].second.empty())
                hosts += std::string(hosts.empty() ? "" : ",") + "\"" + c.resolves[i].first + "\": \"" +
                         c.resolves[i].second + "\"";
        }
        std::string sys =
            c.hostname ? std::string("\"sysinfo\": {\"hostname\": \"") + c.hostname + "\"}," : "";
        std::string m =
            "{" + sys + "\"network\": {\"interfaces\": [" + ifs + "], \"hosts\": {" + hosts + "}}}";
        run_isolated([&] {
            if (!load(m)) return;
            ASSERT_EQ(network_search(0), 0);
            for (size_t i = 0; i < c.expected.size(); i++) {
                const network_info *r = rec(("qfe" + std::to_string(i)).c_str());
                ASSERT_NE(r, nullptr);
                EXPECT_STREQ(r->symbol, c.expected[i].c_str()) << c.resolves[i].first;
                EXPECT_STREQ(r->inet, c.resolves[i].first.c_str());
            }
            free_network_data();
        });
    }
}

// ---------------------------------------------------------------------------
// Scans
// ---------------------------------------------------------------------------

TEST(Networks, LoopbackAndLogicalNames) {
    run_isolated([] {
        if (!load(R"({"network": {"interfaces": [
              {"name": "lo0", "address": "127.0.0.1"}, {"name": "lo0:1", "address": "127.0.0.2"},
              {"name": "hme0", "address": "10.1.2.3"}, {"name": "hme0:1", "address": "10.1.2.4"}]},
              "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"},
                                                          "1": {"address": "8:0:20:aa:bb:cd"}}}}}})"))
            return;
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        // lo0 alone is skipped; hme0:1 finds neither /dev/hme0: nor /dev/hme0:1.
        EXPECT_EQ(dump(), "hme0 10.1.2.3 10.1.2.3 8:0:20:aa:bb:cc 5\n"
                          "hme0:1 10.1.2.4 10.1.2.4 - 5\n"
                          "lo0:1 127.0.0.2 127.0.0.2 - 5\n");
        EXPECT_TRUE(th_log().empty());
        free_network_data();
    });
}

TEST(Networks, LaterScansMarkKeepAndAdd) {
    run_isolated([] {
        // hme1's driver reports an error on the address request: the report
        // shows that the exchange happens once, when the record is made.
        const char *first = R"({"network": {"interfaces": [
              {"name": "hme0", "address": "10.1.2.3"}, {"name": "hme1", "address": "10.1.2.5"}]},
              "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"},
                  "1": {"phys_addr": {"error_ack": [4, 22]}}}}}}})";
        if (!load(first)) return;
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{"phys_addr failed:  dl_errno 4 unix_errno 22\n"});
        htable_t table = network_list;
        const network_info *hme0 = rec("hme0");
        const_cast<network_info *>(hme0)->flags |= NET_ATTACHED;

        // Same machine again: flags cleared and set again, nothing asked again.
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_TRUE(th_log().empty());
        EXPECT_EQ(rec("hme0"), hme0);
        EXPECT_EQ(rec("hme0")->flags, seen_listed);
        EXPECT_EQ(rec("hme1")->flags, seen_listed);

        // hme0 changes its address, hme1 goes away, qfe0 comes.
        if (!load(R"({"network": {"interfaces": [
              {"name": "hme0", "address": "10.9.9.9"}, {"name": "qfe0", "address": "10.1.2.6"}]}})"))
            return;
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(network_list, table);  // the table keeps its size for good
        EXPECT_EQ(dump(), "hme0 10.1.2.3 10.1.2.3 8:0:20:aa:bb:cc 5\n"
                          "hme1 10.1.2.5 10.1.2.5 - 0\n"
                          "qfe0 10.1.2.6 10.1.2.6 - 5\n");
        EXPECT_EQ(networkcnt, 3);
        free_network_data();
        EXPECT_EQ(network_list, nullptr);
        EXPECT_EQ(networkcnt, 0);
        // Everything is found anew afterwards.
        ASSERT_EQ(network_search(0), 0);
        EXPECT_STREQ(rec("hme0")->inet, "10.9.9.9");
        EXPECT_EQ(networkcnt, 2);
        free_network_data();
    });
}

TEST(Networks, AddressRequestFailures) {
    run_isolated([] {
        if (!load(R"({"network": {"interfaces": [
              {"name": "qfe0", "address_error": "EADDRNOTAVAIL"}, {"name": "qfe1", "address_error": "EAFNOSUPPORT"},
              {"name": "qfe2", "address_error": "EIO"}, {"name": "qfe3"}]}})"))
            return;
        th_clear_log();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(dump(), "qfe0 0.0.0.0 0.0.0.0 - 5\n"
                          "qfe1 0.0.0.0 0.0.0.0 - 5\n"
                          "qfe2 0.0.0.0 0.0.0.0 - 5\n"
                          "qfe3 0.0.0.0 0.0.0.0 - 5\n");
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{err_text("SIOCGIFADDR", EIO)});
        free_network_data();
    });
}

TEST(Networks, ListingFailures) {
    run_isolated([] {
        const char *ifs = R"("network": {"interfaces": [{"name": "hme0", "address": "10.1.2.3"}]})";
        if (!load(std::string("{") + ifs + "}")) return;
        ASSERT_EQ(network_search(0), 0);
        const network_info *hme0 = rec("hme0");
        int fds = open_fds();

        struct {
            const char *fault;
            int result;
            std::vector<std::string> log;
        } cases[] = {
            {R"("socket": "EMFILE")", -1, {err_text("socket", EMFILE)}},
            {R"("SIOCGIFCONF": "EIO")", -1, {err_text("ioctl(SIOCGIFCONF)", EIO)}},
            // Without a count, room for 256 interfaces is offered.
            {R"("SIOCGIFNUM": "EINVAL")", 0, {}},
        };
        for (auto &c : cases) {
            SCOPED_TRACE(c.fault);
            if (!load(std::string("{") + ifs + ", \"faults\": {" + c.fault + "}}")) return;
            th_clear_log();
            EXPECT_EQ(network_search(0), c.result);
            EXPECT_EQ(th_log_texts(), c.log);
            EXPECT_EQ(rec("hme0"), hme0);
            // A failed scan leaves the flags cleared.
            EXPECT_EQ(hme0->flags, c.result == 0 ? seen_listed : 0);
            EXPECT_EQ(open_fds(), fds);
        }
        free_network_data();
    });
}

TEST(Networks, ManyInterfacesWithoutCount) {
    run_isolated([] {
        std::string ifs;
        for (int i = 0; i < 300; i++)
            ifs += std::string(i ? "," : "") + "{\"name\": \"qfe" + std::to_string(i) + "\"}";
        if (!load("{\"network\": {\"interfaces\": [" + ifs + "]}, \"faults\": {\"SIOCGIFNUM\": \"EIO\"}}"))
            return;
        ASSERT_EQ(network_search(0), 0);
        // The list holds as many whole records as the assumed 256 leave room for.
        EXPECT_EQ(networkcnt, 256);
        EXPECT_NE(rec("qfe255"), nullptr);
        EXPECT_EQ(rec("qfe256"), nullptr);
        free_network_data();
    });
}

// ---------------------------------------------------------------------------
// DLPI
// ---------------------------------------------------------------------------

struct DlpiCase {
    const char *what;
    const char *iface;
    const char *devices;  // the "devices" object's members
    const char *ether;    // null: none
    std::vector<std::string> log;
    bool waits = true;  // a reply is waited for (SIGALRM is the scan's then)
};

TEST(Networks, DlpiFaultsTakeTheirPaths) {
    const std::string eintr = err_text("getmsg", EINTR);
    const DlpiCase cases[] = {
        {"style 2 attached",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"}}}})",
         "8:0:20:aa:bb:cc",
         {}},
        {"style 2, PPA from the digits",
         "hme12",
         R"("/dev/hme": {"dlpi": {"ppas": {"12": {"address": "8:0:20:0:0:c"}}}})",
         "8:0:20:0:0:c",
         {}},
        // A style-1 provider answers an attach request with an error, so an
        // address here shows that none was sent.
        {"style 1, no attach",
         "xyz0",
         R"("/dev/xyz0": {"dlpi": {"style": 1, "address": "0:1:2:3:4:5"}})",
         "0:1:2:3:4:5",
         {}},
        {"no device node", "qfe0", "", nullptr, {}, false},
        {"device cannot be opened",
         "hme0",
         R"("/dev/hme": {"open_error": "EBUSY", "dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"}}}})",
         nullptr,
         {},
         false},
        {"PPA unknown to the driver", "hme3", R"("/dev/hme": {"dlpi": {"ppas": {"0": {}}}})", nullptr, {}},
        {"attach refused",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc", "attach": {"error_ack": [8, 0]}}}}})",
         nullptr,
         {}},
        {"attach times out",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": "none"}}}})",
         nullptr,
         {"attach failed: timeout waiting for attach acknowledgement\n", eintr}},
        {"attach answered by another primitive",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"primitive": 99}}}}})",
         nullptr,
         {"attach failed:  unrecognizable dl_primitive 99 received\n"}},
        {"attach reply too short",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"short": 3}}}}})",
         nullptr,
         {"attach failed:  short reply to attach request\n"}},
        {"attach reply empty",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"short": 0}}}}})",
         nullptr,
         {"attach failed:  short reply to attach request\n"}},
        {"attach acknowledgement too short",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"short": 4}}}}})",
         nullptr,
         {"attach failed:  short attach acknowledgement received\n"}},
        {"attach acknowledges another primitive",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"attach": {"ack_primitive": 12}}}}})",
         nullptr,
         {"attach failed:  returned prim 12 != requested prim 11\n"}},
        {"request cannot be sent",
         "le0",
         R"("/dev/le": {"dlpi": {"putmsg_error": "ENXIO"}})",
         nullptr,
         {err_text("putmsg", ENXIO)},
         false},
        {"reply cannot be received",
         "qe0",
         R"("/dev/qe": {"dlpi": {"getmsg_error": "EIO"}})",
         nullptr,
         {err_text("getmsg", EIO)}},
        {"address of 4 bytes",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:ce", "phys_addr": {"length": 4}}}}})",
         nullptr,
         {}},
        {"address outside the reply",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cf", "phys_addr": {"offset": 4000}}}}})",
         nullptr,
         {}},
        {"address running past the reply's end",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cf", "phys_addr": {"offset": 13}}}}})",
         nullptr,
         {}},
        {"address ending at the reply's end",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"bytes": "00000032 00000006 0000000e ffff 0a0b0c0d0e0f"}}}}})",
         "a:b:c:d:e:f",
         {}},
        {"address huge offset",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"words": [50, 6, 4294967294, 1, 2]}}}}})",
         nullptr,
         {}},
        {"driver has no address (DL_NOTSUPPORTED)",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {}}}})",
         nullptr,
         {}},
        {"DL_UNSUPPORTED",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"error_ack": [7, 0]}}}}})",
         nullptr,
         {}},
        {"other error acknowledgement",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"error_ack": [4, 22]}}}}})",
         nullptr,
         {"phys_addr failed:  dl_errno 4 unix_errno 22\n"}},
        // Words of an error acknowledgement that did not arrive read 0.
        {"truncated error acknowledgement",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"words": [5, 49]}}}}})",
         nullptr,
         {"phys_addr failed:  dl_errno 0 unix_errno 0\n"}},
        {"address request times out",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": "none"}}}})",
         nullptr,
         {"phys_addr failed: timeout waiting for phys_addr acknowledgement\n", eintr}},
        {"address answered by another primitive",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "1:2:3:4:5:6", "phys_addr": {"primitive": 99}}}}})",
         nullptr,
         {"phys_addr failed:  unrecognizable dl_primitive 99 received\n"}},
        {"address reply too short",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"address": "1:2:3:4:5:6", "phys_addr": {"short": 2}}}}})",
         nullptr,
         {"phys_addr failed:  short reply to phys_addr request\n"}},
        {"address acknowledgement too short",
         "hme0",
         R"("/dev/hme": {"dlpi": {"ppas": {"0": {"phys_addr": {"words": [50, 6]}}}}})",
         nullptr,
         {"phys_addr failed:  short phys_addr acknowledgement received\n"}},
    };
    run_isolated([&] {
        for (const DlpiCase &c : cases) {
            SCOPED_TRACE(c.what);
            std::string m = std::string("{\"network\": {\"interfaces\": [{\"name\": \"") + c.iface +
                            "\", \"address\": \"10.1.2.3\"}]}, \"devices\": {" + c.devices + "}}";
            if (!load(m)) continue;
            // A disposition of the host's own is back after every path.
            sif_signal(SIGALRM, SIG_IGN);
            int fds = open_fds();
            th_clear_log();
            ASSERT_EQ(network_search(0), 0);
            const network_info *r = rec(c.iface);
            ASSERT_NE(r, nullptr);
            if (c.ether)
                EXPECT_STREQ(r->ether, c.ether);
            else
                EXPECT_EQ(r->ether, nullptr) << r->ether;
            EXPECT_EQ(th_log_texts(), c.log);
            EXPECT_EQ(open_fds(), fds);
            expect_alarm_clear(SIG_IGN);
            free_network_data();
        }
    });
}

// The interface name is a single name below "/dev": one that holds a '/'
// finds no device, even where the path it would form exists.
TEST(Networks, NameWithSlashFindsNoDevice) {
    run_isolated([] {
        std::string p = write_temp(R"({"network": {"interfaces": [{"name": "x/hme0"}]},
              "devices": {"/dev/x/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"}}}}}})");
        char err[512] = "";
        int rc = configd_machine_load(p.c_str(), err, sizeof err);
        unlink(p.c_str());
        if (rc != 0) GTEST_SKIP() << "the simulation refuses such names: " << err;
        ASSERT_EQ(network_search(0), 0);
        ASSERT_NE(rec("x/hme0"), nullptr);
        EXPECT_EQ(rec("x/hme0")->ether, nullptr);
        free_network_data();
    });
}

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

TEST(Networks, ShowNetworkList) {
    run_isolated([] {
        testing::internal::CaptureStdout();
        show_network_list();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "network list:\n");
        if (!load(R"({"network": {"interfaces": [{"name": "hme0", "address": "10.1.2.3"}, {"name": "qfe0"}],
              "hosts": {"10.1.2.3": "alpha.example.com"}},
              "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"}}}}}})"))
            return;
        ASSERT_EQ(network_search(0), 0);
        testing::internal::CaptureStdout();
        show_network_list();
        std::string out = testing::internal::GetCapturedStdout();
        // Walk order of the table: by bucket, which the names decide.
        std::string hme = "hme0: alpha.example.com\t10.1.2.3\t8:0:20:aa:bb:cc\n";
        std::string qfe = "qfe0: 0.0.0.0\t0.0.0.0\t\n";
        EXPECT_TRUE(out == "network list:\n" + hme + qfe || out == "network list:\n" + qfe + hme) << out;
        free_network_data();
    });
}

// ---------------------------------------------------------------------------
// Fatal exits
// ---------------------------------------------------------------------------

// Fails allocation 1, 2, ... of one scan until it completes. Each failure
// must end in the jump buffer; afterwards (recovered by the hook, or by the
// next scan itself) no descriptor is left open, SIGALRM is at its default
// with no alarm pending, and the next scan gives the full table.
void failure_loop(const char *machine, const char *then_machine) {
    if (!load(machine)) return;
    int fds = open_fds();
    ASSERT_EQ(network_search(0), 0);
    std::string first = dump();
    free_network_data();
    std::string full, first_records;
    if (then_machine) {
        ASSERT_EQ(network_search(0), 0);
        first_records = dump(false);
        if (!load(then_machine)) return;
        ASSERT_EQ(network_search(0), 0);
        full = dump();
        free_network_data();
    }

    long n = 1;
    for (;; n++) {
        if (then_machine) {
            load(machine);
            ASSERT_EQ(network_search(0), 0);
            load(then_machine);
        }
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([] { network_search(0); });
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        ASSERT_LT(n, 1000);
        // Half of the rounds leave the clean-up to the next scan.
        if (n % 2) {
            networks_recover();
            EXPECT_EQ(open_fds(), fds) << "allocation " << n;
            expect_alarm_clear();
        }
        if (then_machine && n % 2) {
            // The records of the earlier scan are untouched; only the new
            // ones of the interrupted scan are gone.
            EXPECT_EQ(dump(false), first_records) << "allocation " << n;
            EXPECT_EQ(networkcnt, h_entries(network_list));
        }
        ASSERT_EQ(network_search(0), 0) << "allocation " << n;
        EXPECT_EQ(dump(), then_machine ? full : first) << "allocation " << n;
        EXPECT_EQ(open_fds(), fds);
        expect_alarm_clear();
        free_network_data();
    }
    EXPECT_GT(n, 5);
    EXPECT_EQ(dump(), then_machine ? full : first);
    free_network_data();
    EXPECT_EQ(open_fds(), fds);
}

TEST(Networks, AllocationFailuresLeaveNothingBehind) {
    std::string path = std::string(CONFIGD_SOURCE_DIR) + "/machines/server.json";
    std::string server;
    if (access(path.c_str(), R_OK) == 0) {
        std::ifstream in(path);
        server.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        server = R"({"sysinfo": {"hostname": "atlas.corp.example.com"},
          "network": {"interfaces": [{"name": "hme0", "address": "192.0.2.10"}, {"name": "vxe0"}],
                      "hosts": {"192.0.2.10": "atlas.corp.example.com"}},
          "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "2:0:4a:10:22:31"}}}},
                      "/dev/vxe0": {"dlpi": {"style": 1, "address": "2:0:4a:33:44:55"}}}})";
    }
    run_isolated([&] { failure_loop(server.c_str(), nullptr); });
}

TEST(Networks, AllocationFailuresInALaterScan) {
    const char *before = R"({"network": {"interfaces": [{"name": "hme0", "address": "10.1.2.3"}]},
          "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"},
                                                      "1": {"address": "8:0:20:aa:bb:cd"}}}}}})";
    const char *after = R"({"network": {"interfaces": [{"name": "hme0", "address": "10.1.2.3"},
          {"name": "hme1", "address": "10.1.2.4"}, {"name": "qfe0", "address": "10.1.2.5"}]},
          "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"address": "8:0:20:aa:bb:cc"},
                                                      "1": {"address": "8:0:20:aa:bb:cd"}}}}}})";
    run_isolated([&] { failure_loop(before, after); });
}

// A time-out that the host's log records while an allocation fails right
// after it still leaves SIGALRM at its default and nothing open.
TEST(Networks, AllocationFailureAfterATimeOut) {
    run_isolated([] {
        if (!load(R"({"network": {"interfaces": [{"name": "hme0"}, {"name": "hme1"}]},
              "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"attach": "none"}, "1": {}}}}}})"))
            return;
        int fds = open_fds();
        for (long n = 1; n < 40; n++) {
            configd_fail_alloc(n, 1);
            bool fatal = th_fatal([] { network_search(0); });
            configd_fail_alloc(0, 0);
            networks_recover();
            EXPECT_EQ(open_fds(), fds);
            expect_alarm_clear();
            if (!fatal) break;
        }
        free_network_data();
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(networkcnt, 2);
        free_network_data();
    });
}

}  // namespace
