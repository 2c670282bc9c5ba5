// End-to-end tests of configd-capture: what it writes replays through
// configd-host to the same tree, and a sanitised capture holds none of the
// machine's host names, addresses or serial numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dumps.h"
#include "tools/gen_machine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string bin = std::string(CONFIGD_BINARY_DIR) + "/bin/";
const std::string machines = std::string(CONFIGD_SOURCE_DIR) + "/machines/";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/capture-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { fs::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
};

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a built program with its output and errors in files.
Outcome run(const std::string &program, const std::vector<std::string> &args, const Dir &d,
            const std::vector<std::string> &env = {}) {
    std::string out = d.file(".out"), err = d.file(".err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        unsetenv("CONFIGD_MACHINE");
        unsetenv("CONFIGD_SYSROOT");
        for (const std::string &v : env) putenv(strdup(v.c_str()));
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// What differs from sample to sample by itself: the sample's time and
// number, and the free space of file systems that are in use meanwhile.
void strip_moving(json &n) {
    if (n.is_object()) {
        for (const char *k : {"machine", "timestamp", "sample#", "used_bytes", "avail_bytes", "percent_used"})
            n.erase(k);
        for (auto &[k, v] : n.items()) strip_moving(v);
    } else if (n.is_array()) {
        for (json &v : n) strip_moving(v);
    }
}

json parsed_tree(const Outcome &r) {
    EXPECT_EQ(r.status, 0) << r.err;
    json t = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(t.is_discarded()) << r.out.substr(0, 400);
    if (t.is_discarded()) return json();
    strip_moving(t);
    return t;
}

// The tree configd-host prints for a description, without the file's name.
json tree_of(const std::string &description, const Dir &d) {
    return parsed_tree(run(bin + "configd-host", {"--machine", description, "--json"}, d));
}

// The tree of the native backend on this machine, or on a root prefix.
json native_tree(const Dir &d, const std::string &root = "") {
    std::vector<std::string> env;
    if (!root.empty()) env.push_back("CONFIGD_SYSROOT=" + root);
    return parsed_tree(run(bin + "configd-host", {"--native", "--json"}, d, env));
}

std::string capture(const std::vector<std::string> &args, const Dir &d, const std::string &out) {
    std::vector<std::string> a = args;
    a.push_back("-o");
    a.push_back(d.file(out));
    Outcome r = run(bin + "configd-capture", a, d);
    EXPECT_EQ(r.status, 0) << r.err;
    return d.file(out);
}

std::vector<std::pair<std::string, std::string>> test_machines(const Dir &d) {
    std::vector<std::pair<std::string, std::string>> out = {{"server", machines + "server.json"},
                                                            {"workstation", machines + "workstation.json"}};
    genmachine::Params p;
    p.boards = 3;
    p.processors = 6;
    p.controllers = 3;
    p.disks = 3;
    p.tapes = 2;
    p.interfaces = 3;
    p.seed = 9;
    out.push_back({"generated", d.write("generated.json", genmachine::generate(p).dump())});
    return out;
}

// A description written again from its loaded machine samples to the same
// tree, every property the host asks for included.
TEST(Capture, RewrittenMachinesReplayToTheSameTree) {
    Dir d;
    for (const auto &[name, path] : test_machines(d)) {
        SCOPED_TRACE(name);
        std::string raw = capture({"--machine", path, "--raw"}, d, name + "-raw.json");
        EXPECT_EQ(tree_of(raw, d), tree_of(path, d));
        struct stat st;
        ASSERT_EQ(stat(raw.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a raw capture is its owner's only";
    }
}

// What identifies the machine in a description: its host names, IPv4
// addresses (loopback aside), hardware addresses and serial number.
std::set<std::string> secrets_of(const json &m) {
    std::set<std::string> s;
    if (m.contains("sysinfo")) {
        for (const char *k : {"hostname", "hw_serial"})
            if (m["sysinfo"].contains(k) && m["sysinfo"][k].is_string())
                s.insert(m["sysinfo"][k].get<std::string>());
    }
    if (m.contains("network")) {
        const json ifs = m["network"].value("interfaces", json::array());
        const json hosts = m["network"].value("hosts", json::object());
        for (const json &i : ifs)
            if (i.contains("address") && i["address"].get<std::string>().rfind("127.", 0) != 0)
                s.insert(i["address"].get<std::string>());
        for (auto &[addr, name] : hosts.items()) {
            if (addr.rfind("127.", 0) != 0) s.insert(addr);
            if (name != "localhost") s.insert(name.get<std::string>());
        }
    }
    const json devices = m.value("devices", json::object());
    for (auto &[path, dev] : devices.items()) {
        if (!dev.contains("dlpi")) continue;
        const json &dl = dev["dlpi"];
        if (dl.contains("address")) s.insert(dl["address"].get<std::string>());
        const json ppas = dl.value("ppas", json::object());
        for (auto &[n, p] : ppas.items())
            if (p.contains("address")) s.insert(p["address"].get<std::string>());
    }
    return s;
}

// A hardware address in every way a description or tree may write it.
std::string pattern_of(const std::string &secret) {
    unsigned v[6];
    if (sscanf(secret.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        std::string p;
        for (int i = 0; i < 6; i++) {
            char b[24];
            snprintf(b, sizeof b, "0?%x", v[i]);
            p += (i ? ":" : "") + std::string(b);
        }
        return "(^|[^0-9a-f:])" + p + "($|[^0-9a-f:])";
    }
    return "(^|[^0-9A-Za-z.])" + std::regex_replace(secret, std::regex("[.]"), "\\.") + "($|[^0-9A-Za-z])";
}

TEST(Capture, SanitisedCapturesHoldNoSecretsAndSampleTheSameShape) {
    Dir d;
    for (const auto &[name, path] : test_machines(d)) {
        SCOPED_TRACE(name);
        json original = json::parse(slurp(path));
        std::set<std::string> secrets = secrets_of(original);
        ASSERT_FALSE(secrets.empty());
        std::string clean = capture({"--machine", path}, d, name + ".json");
        std::string text = slurp(clean);
        json t = tree_of(clean, d);
        std::string tree = t.dump();
        for (const std::string &s : secrets) {
            std::regex re(pattern_of(s), std::regex::icase);
            EXPECT_FALSE(std::regex_search(text, re)) << s << " is in the capture";
            EXPECT_FALSE(std::regex_search(tree, re)) << s << " is in its tree";
        }
        // The same machine otherwise: the same nodes of the same types.
        std::function<void(const json &, std::vector<std::string> &)> shape =
            [&](const json &n, std::vector<std::string> &out) {
                if (n.is_object()) {
                    if (n.contains("name") && n["name"].is_string())
                        out.push_back(n["name"].get<std::string>());
                    for (auto &[k, v] : n.items()) shape(v, out);
                } else if (n.is_array()) {
                    for (const json &v : n) shape(v, out);
                }
            };
        std::vector<std::string> a, b;
        shape(tree_of(path, d), a);
        shape(t, b);
        EXPECT_EQ(a.size(), b.size());
    }
}

// The machine that runs the tests, whatever it is: the native backend and
// the replay of a raw capture of it sample to the same tree.
TEST(Capture, NativeAndReplayOfARawCaptureGiveTheSameTree) {
    Dir d;
    json native = native_tree(d);
    std::string raw = capture({"--raw"}, d, "this.json");
    json replay = tree_of(raw, d);
    EXPECT_EQ(replay, native);
    EXPECT_GT(native.dump().size(), 100u);
}

// A root prefix holding a small machine's /sys and /proc: a copy of what
// the probe reads on this machine (a raw gather), with a host name, a serial
// number, a hardware address, network mounts and a user's directory of its
// own, an interface named after its hardware address beside the first
// interface with a device, and the boot time the copy has.
struct GatheredRoot {
    Dir d;
    std::string root;
    const std::string hostname = "zephyr-lab-17.corp.example.net";
    const std::string serial = "SRV-5573109";
    const std::string mac = "52:54:00:ab:cd:ef";
    const std::string nfs = "10.20.30.40";
    const std::string enx = "enx525400a1b2c3", enx_mac = "52:54:00:a1:b2:c3";
    const std::string server = "fileserver.corp-secret.example";
    std::string btime;
    GatheredRoot() {
        root = d.file("root");
        fs::create_directories(root);
        Outcome g =
            run(bin + "configd-capture", {"--raw", "-o", d.file("x.json"), "--gather", d.file("x.tar")}, d);
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(system(("tar -xf '" + d.file("x.tar") + "' -C '" + root + "'").c_str()), 0);
        put("/proc/sys/kernel/hostname", hostname + "\n");
        fs::create_directories(root + "/sys/class/dmi/id");
        put("/sys/class/dmi/id/product_serial", serial + "\n");
        for (const auto &e : fs::directory_iterator(root + "/sys/class/net")) {
            std::string a = e.path().string() + "/address";
            if (fs::exists(a) && slurp(a).size() == 18) put(a.substr(root.size()), mac + "\n");
        }
        for (const auto &e : fs::directory_iterator(root + "/sys/class/net")) {
            std::string target = fs::read_symlink(e.path()).string();
            if (target.find("/virtual/") != std::string::npos || !fs::exists(e.path().string() + "/address"))
                continue;
            std::string dev = fs::canonical(e.path()).string();
            std::string twin = dev.substr(0, dev.rfind('/') + 1) + enx;
            // Links as links: the interface's "device" leads back up the tree.
            fs::copy(dev, twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::create_symlink(target.substr(0, target.rfind('/') + 1) + enx, root + "/sys/class/net/" + enx);
            put(twin.substr(root.size()) + "/address", enx_mac + "\n");
            put(twin.substr(root.size()) + "/ifindex", "77\n");
            break;
        }
        std::string stat = slurp(root + "/proc/stat");
        size_t at = stat.find("\nbtime ");
        if (at != std::string::npos) btime = stat.substr(at + 7, stat.find('\n', at + 1) - at - 7);
        std::string mi;
        for (const char *p : {"/proc/self/mountinfo", "/proc/thread-self/mountinfo"}) {
            std::error_code ec;
            std::string real = fs::canonical(root + p, ec).string();
            if (!ec && fs::exists(real)) {
                std::ofstream(real, std::ios::app)
                    << "999 1 0:99 / /home/alice rw,relatime - nfs4 " << nfs
                    << ":/export/alice rw,addr=" << nfs << "\n"
                    << "998 1 0:98 / /mnt/dave rw,relatime - nfs4 " << server << ":/export/home/dave rw\n"
                    << "997 1 0:97 / /srv/users/frank rw - tmpfs tmpfs rw\n";
                break;
            }
        }
    }
    void put(const std::string &path, const std::string &text) const { std::ofstream(root + path) << text; }
};

// A capture below a root prefix replays to the tree of the native backend
// on that prefix; a raw gather of it, unpacked, gives the same description.
TEST(Capture, FakeRootReplaysAndGathersToTheSame) {
    GatheredRoot f;
    const Dir &d = f.d;
    std::string raw = capture({"--root", f.root, "--raw", "--gather", d.file("g.tar")}, d, "fake.json");
    EXPECT_EQ(tree_of(raw, d), native_tree(d, f.root));
    std::string text = slurp(raw);
    EXPECT_NE(text.find(f.hostname), std::string::npos);
    EXPECT_NE(text.find(f.serial), std::string::npos);

    std::string again = d.file("again");
    fs::create_directories(again);
    ASSERT_EQ(system(("tar -xf '" + d.file("g.tar") + "' -C '" + again + "'").c_str()), 0);
    std::string replayed = capture({"--root", again, "--raw"}, d, "again.json");
    EXPECT_EQ(slurp(replayed), text);
}

// A sanitised capture and a sanitised gather of the fake root hold none of
// its host names, addresses, serial numbers, user names or its boot time,
// and still describe it.
TEST(Capture, SanitisedFakeRootHoldsNoneOfItsSecrets) {
    GatheredRoot f;
    const Dir &d = f.d;
    Outcome raw = run(bin + "configd-capture", {"--root", f.root, "--raw", "-o", d.file("raw0.json")}, d);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_NE(raw.err.find("--raw: the capture keeps this machine's identities"), std::string::npos)
        << raw.err;
    std::string raw_text = slurp(d.file("raw0.json"));
    ASSERT_NE(raw_text.find(f.enx), std::string::npos) << "the made-up interface was not probed";
    ASSERT_NE(raw_text.find(f.server), std::string::npos);
    ASSERT_FALSE(f.btime.empty());
    std::string clean = capture({"--root", f.root, "--gather", d.file("g.tar")}, d, "clean.json");
    std::string text = slurp(clean), tar = slurp(d.file("g.tar"));
    for (const std::string &s :
         {f.hostname, std::string("zephyr-lab-17"), f.serial, f.mac, f.nfs, std::string("alice"), f.enx_mac,
          f.enx, f.enx.substr(0, 14), f.server, std::string("fileserver"), std::string("dave"),
          std::string("frank"), f.btime}) {
        std::regex re(pattern_of(s), std::regex::icase);
        EXPECT_FALSE(std::regex_search(text, re)) << s << " is in the capture";
        EXPECT_FALSE(std::regex_search(tar, re)) << s << " is in the gather";
    }
    EXPECT_NE(text.find("host.example.com"), std::string::npos);
    EXPECT_NE(text.find("/home/user1"), std::string::npos);
    // The same machine otherwise: as many nodes as the raw capture's.
    const std::string raw_json = d.file("raw0.json");
    EXPECT_EQ(tree_of(clean, d)["nodes"], tree_of(raw_json, d)["nodes"]);
    // The sanitised gather replays through the probe too.
    std::string again = d.file("again");
    fs::create_directories(again);
    ASSERT_EQ(system(("tar -xf '" + d.file("g.tar") + "' -C '" + again + "'").c_str()), 0);
    std::string replayed = capture({"--root", again, "--raw"}, d, "again.json");
    EXPECT_EQ(tree_of(replayed, d)["nodes"], tree_of(raw_json, d)["nodes"]);
}

// Real machines' dumps (beside the clone, when present): a capture of each
// replays to the tree of the native backend on it.
TEST(Capture, RealMachineDumpsReplayToTheNativeTree) {
    // The dumps one beside the other: on some of them the native backend's
    // sample waits out the library's retries in real time.
    const std::vector<std::string> archives = dumps::archives();
    if (archives.empty()) GTEST_SKIP() << "no machine dumps at " << dumps::where();
    struct Found {
        std::string name, error;
        json replay, native;
    };
    std::vector<std::future<Found>> runs;
    for (const std::string &dump : archives)
        runs.push_back(std::async(std::launch::async, [dump] {
            Dir d;
            Found f;
            f.name = fs::path(dump).filename().string();
            std::string root = dumps::unpack(dump, d.file("root"));
            if (root.empty()) {
                f.error = "cannot unpack";
                return f;
            }
            Outcome c = run(bin + "configd-capture", {"--root", root, "--raw", "-o", d.file("m.json")}, d);
            if (c.status != 0) {
                f.error = c.err;
                return f;
            }
            f.replay = tree_of(d.file("m.json"), d);
            f.native = native_tree(d, root);
            return f;
        }));
    for (auto &r : runs) {
        Found f = r.get();
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.error, "");
        EXPECT_EQ(f.replay, f.native);
        EXPECT_TRUE(f.replay.contains("tree"));
    }
}

TEST(Capture, UsageErrors) {
    Dir d;
    EXPECT_EQ(run(bin + "configd-capture", {"--bogus"}, d).status, 2);
    EXPECT_EQ(run(bin + "configd-capture", {"--root", d.file("none")}, d).status, 2);
    EXPECT_EQ(
        run(bin + "configd-capture", {"--machine", machines + "server.json", "--gather", d.file("t.tar")}, d)
            .status,
        2);
    Outcome r = run(bin + "configd-capture", {"--machine", d.file("missing.json")}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
    // A directory without /sys or /proc holds no machine to describe.
    fs::create_directories(d.file("empty"));
    Outcome empty = run(bin + "configd-capture", {"--root", d.file("empty"), "-o", d.file("e.json")}, d);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "configd-capture: --root " + d.file("empty") + " holds no /sys or /proc\n");
    EXPECT_FALSE(fs::exists(d.file("e.json")));
}

// A capture says on standard error what it wrote and what it hid.
TEST(Capture, SaysWhatItWrote) {
    Dir d;
    Outcome r =
        run(bin + "configd-capture", {"--machine", machines + "server.json", "-o", d.file("s.json")}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "configd-capture: wrote " + d.file("s.json") +
                  ": 4 processors, 13 disks, 6 interfaces, 9 mounts, 50 firmware nodes; sanitised: 3 host "
                  "names, 4 IPv4 addresses, 3 hardware addresses replaced, serial numbers and UUIDs "
                  "removed, identifiers hashed, the boot time moved\n");
    Outcome raw = run(bin + "configd-capture", {"--machine", machines + "workstation.json", "--raw"}, d);
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_NE(raw.err.find("configd-capture: wrote standard output: 2 processors, "), std::string::npos)
        << raw.err;
    EXPECT_NE(raw.err.find("; raw, nothing sanitised\n"), std::string::npos) << raw.err;
}

}  // namespace
