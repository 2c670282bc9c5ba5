// configd-host --native on the machine that runs the tests: its tree holds
// this machine's processors, memory, disks and interfaces, and a second
// sample of the unchanged machine reports no change. Only invariants derived
// from this machine's own /sys and /proc are checked, never fixed counts.
#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakeroot.h"

using nlohmann::json;

namespace {

const std::string host_program = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-host";

struct Result {
    int status = -1;
    std::string out;
};

// Runs configd-host with args (standard error to /dev/null); env: NAME=VALUE
// pairs set for it.
Result run_host(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    std::string cmd = "env -u CONFIGD_MACHINE -u CONFIGD_SYSROOT";
    for (const std::string &e : env) cmd += " '" + e + "'";
    cmd += " '" + host_program + "'";
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " 2>/dev/null";
    Result r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, k);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> list(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Processors in a kernel list such as "0-3,8,10-11".
int count_list(const std::string &text) {
    int n = 0;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (part.empty() || part == "\n") continue;
        int a = 0, b = -1;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2)
            n += b - a + 1;
        else if (sscanf(part.c_str(), "%d", &a) == 1)
            n++;
    }
    return n;
}

// Megabytes of memory as the system reports them: the "System RAM" ranges
// of the firmware's memory map, else MemTotal.
long long memory_mb() {
    unsigned long long bytes = 0;
    for (const std::string &e : list("/sys/firmware/memmap")) {
        std::string dir = "/sys/firmware/memmap/" + e;
        std::string type = read_text(dir + "/type");
        if (type.rfind("System RAM", 0) != 0) continue;
        unsigned long long start = std::stoull(read_text(dir + "/start"), nullptr, 16);
        unsigned long long end = std::stoull(read_text(dir + "/end"), nullptr, 16);
        bytes += end - start + 1;
    }
    if (bytes > 0) return static_cast<long long>(bytes >> 20);
    std::string info = read_text("/proc/meminfo");
    size_t k = info.find("MemTotal:");
    return k == std::string::npos ? -1 : std::stoll(info.substr(k + 9)) / 1024;
}

// Whole disks the machine has: /sys/class/block without partitions and
// without the devices that have no controller. (CD-ROMs are left out: the
// library types them apart from disks.)
std::vector<std::string> disks() {
    std::vector<std::string> out;
    static const char *const virtual_prefixes[] = {"loop", "ram", "zram", "dm-", "md", "nbd", "sr"};
    for (const std::string &b : list("/sys/class/block")) {
        bool skip = exists("/sys/class/block/" + b + "/partition");
        for (const char *p : virtual_prefixes) skip = skip || b.rfind(p, 0) == 0;
        if (!skip) out.push_back(b);
    }
    return out;
}

// Interfaces with a device link. (A name that does not end in a digit,
// such as enx001122aabbcc, has no driver instance to be named by and gets
// no node.)
std::vector<std::string> interfaces() {
    std::vector<std::string> out;
    for (const std::string &n : list("/sys/class/net"))
        if (exists("/sys/class/net/" + n + "/device") && !n.empty() &&
            isdigit(static_cast<unsigned char>(n.back())))
            out.push_back(n);
    return out;
}

void each_node(const json &n, const std::function<void(const json &)> &f) {
    f(n);
    for (const json &c : n["children"]) each_node(c, f);
}

TEST(Native, TheTreeHoldsThisMachine) {
    Result r = run_host({"--native", "--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    json doc = json::parse(r.out);
    const json &sys = doc["tree"];
    const json &props = sys["properties"];
    int cpus = count_list(read_text("/sys/devices/system/cpu/online"));
    ASSERT_GT(cpus, 0);
    EXPECT_EQ(props.value("total_processors", ""), std::to_string(cpus));
    long long mb = memory_mb();
    if (mb > 0) {
        EXPECT_EQ(props.value("total_memory", ""), std::to_string(mb) + " mb");
    }
    std::vector<std::string> d = disks();
    EXPECT_EQ(props.value("total_disks", ""), std::to_string(d.size()));
    int disk_nodes = 0, online = 0;
    std::map<std::string, std::string> nets;  // interface -> ether
    each_node(sys, [&](const json &n) {
        std::string type = n.value("type", "");
        if (type == "disk") {
            disk_nodes++;
            // What the Linux module adds reaches the JSON view: the size in
            // bytes as the kernel counts it.
            std::string name = n["properties"].value("linux-name", "");
            EXPECT_FALSE(name.empty()) << n.dump();
            if (!name.empty()) {
                EXPECT_EQ(n["properties"].value("size-bytes", ""),
                          std::to_string(std::stoull(read_text("/sys/block/" + name + "/size")) * 512))
                    << name;
            }
        }
        if (type == "cpu-unit" && n["properties"].value("status", "") == "online") online++;
        if (type == "network") nets[n["properties"].value("name", "")] = n["properties"].value("ether", "");
    });
    EXPECT_EQ(disk_nodes, static_cast<int>(d.size()));
    EXPECT_EQ(online, cpus);
    for (const std::string &i : interfaces()) {
        auto it = nets.find(i);
        EXPECT_NE(it, nets.end()) << "interface " << i << " is not in the tree";
        // The hardware address came through the DLPI exchange, read live.
        unsigned b[6];
        std::string mac = read_text("/sys/class/net/" + i + "/address");
        if (it == nets.end() || read_text("/sys/class/net/" + i + "/type") != "1\n" ||
            sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
            continue;
        char want[32];
        snprintf(want, sizeof want, "%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
        EXPECT_EQ(it->second, want) << i;
    }
}

TEST(Native, ASecondSampleOfTheUnchangedMachineReportsNoChange) {
    Result r = run_host({"--native", "--samples", "2", "--interval", "0", "--events", "--json"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<json> samples;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] == '{') samples.push_back(json::parse(l));
    ASSERT_EQ(samples.size(), 2u) << r.out;
    EXPECT_FALSE(samples[0]["appeared"].empty());
    EXPECT_EQ(samples[1]["nodes"], samples[0]["nodes"]);
    EXPECT_TRUE(samples[1]["appeared"].empty()) << samples[1].dump();
    EXPECT_TRUE(samples[1]["disappeared"].empty()) << samples[1].dump();
    // Only what is measured live may move between the samples: the sizes
    // of mounted file systems, which other processes change at any time.
    static const std::set<std::string> measured = {"avail_bytes", "used_bytes", "percent_used"};
    for (const json &c : samples[1]["changed"])
        for (const auto &[prop, diff] : c["changes"].items()) EXPECT_TRUE(measured.count(prop)) << c.dump();
}

// A made-up virtio machine below CONFIGD_SYSROOT: its own processors,
// memory, disk, mount and interface, and nothing of the running system's.
TEST(Native, AFakeRootIsSampledAsItsOwnMachine) {
    FakeRoot fr;
    const std::string pci = "/sys/devices/pci0000:00";
    fr.cpus(3, "0-1");
    fr.meminfo(2 * 1024 * 1024);
    fr.file("/proc/sys/kernel/hostname", "fakebox\n");
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.file("/proc/sys/kernel/osrelease", "6.1.0\n");
    fr.file("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    fr.file("/sys/kernel/uevent_seqnum", "7\n");
    fr.pci(pci + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
    fr.pci(pci + "/0000:00:02.0", 0x1af4, 0x1042, 0x018000, "virtio-pci");
    fr.rlink(pci + "/0000:00:02.0/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
    fr.disk(pci + "/0000:00:02.0/virtio0/block/vda", "254:0", {{"vda1", {"254:1", 1}}});
    fr.pci(pci + "/0000:00:03.0", 0x1af4, 0x1041, 0x020000, "virtio-pci");
    fr.rlink(pci + "/0000:00:03.0/virtio1/driver", "/sys/bus/virtio/drivers/virtio_net");
    fr.net("eth0", pci + "/0000:00:03.0/virtio1", 2, 1, "02:00:00:00:00:09");
    fr.file("/proc/self/mountinfo", "20 1 254:1 / /fakemount rw,relatime - ext4 /dev/vda1 rw\n");

    Result r = run_host({"--native", "--json"}, {"CONFIGD_SYSROOT=" + fr.path()});
    ASSERT_EQ(r.status, 0) << r.out;
    json doc = json::parse(r.out);
    const json &props = doc["tree"]["properties"];
    EXPECT_EQ(props.value("hostname", ""), "fakebox");
    EXPECT_EQ(props.value("total_processors", ""), "3");
    EXPECT_EQ(props.value("total_memory", ""), "2048 mb");
    EXPECT_EQ(props.value("total_disks", ""), "1");
    std::map<std::string, json> by_name;
    int offline = 0;
    each_node(doc["tree"], [&](const json &n) {
        by_name[n["properties"].value("name", n.value("name", ""))] = n;
        if (n.value("type", "") == "cpu-unit" && n["properties"].value("status", "") == "offline") offline++;
    });
    EXPECT_EQ(offline, 1);
    ASSERT_TRUE(by_name.count("c0d0")) << r.out;
    EXPECT_EQ(by_name["c0d0"]["properties"].value("mounted_partitions", ""), "1");
    // The mount is the fake root's; its sizes would be the running system's,
    // so none are measured.
    ASSERT_TRUE(by_name.count("/fakemount")) << r.out;
    EXPECT_EQ(by_name["/fakemount"]["properties"].value("total_bytes", ""), "0 kbytes") << r.out;
    ASSERT_TRUE(by_name.count("eth0")) << r.out;
    EXPECT_EQ(by_name["eth0"]["properties"].value("ether", ""), "2:0:0:0:0:9");
    EXPECT_EQ(by_name["eth0"]["properties"].value("inet", ""), "0.0.0.0");
}

// A mistyped CONFIGD_SYSROOT is said as such before any sample: a path that
// is not there, a file, a directory with neither /sys nor /proc.
TEST(Native, AMistypedRootIsSaidBeforeAnySample) {
    char dir[] = "/tmp/configd-native-empty-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string file = d + "/file";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    mkdir((d + "/empty").c_str(), 0755);
    struct Case {
        std::string root, says;
    } cases[] = {{d + "/nothing", d + "/nothing does not exist"},
                 {file, file + " is not a directory"},
                 {d + "/empty", d + "/empty holds no /sys or /proc"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root);
        std::string cmd =
            "env -u CONFIGD_MACHINE CONFIGD_SYSROOT=" + c.root + " '" + host_program + "' --native 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
        int st = pclose(p);
        EXPECT_EQ(WEXITSTATUS(st), 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("nodes:"), std::string::npos) << out;
        EXPECT_EQ(out.find("openeepr"), std::string::npos) << out;
    }
    unlink(file.c_str());
    rmdir((d + "/empty").c_str());
    rmdir(dir);
}

}  // namespace
