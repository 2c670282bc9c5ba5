// configd-host --watch and what outlives a run: samples that come when the
// machine changes (a description file saved, a processor taken off line, a
// burst of kernel events), the state directory that carries the last
// configuration and the counters across a restart, instance numbers that
// stay with their device, and samples in which only usage moved.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "fakeroot.h"
#include "host_program.h"

using namespace hostprog;
using json = nlohmann::json;

namespace {

// The JSON lines a program wrote so far to its output file.
std::vector<json> json_lines(const std::string &file) {
    std::vector<json> out;
    std::istringstream in(slurp(file));
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] == '{' && in.good()) out.push_back(json::parse(l));
    return out;
}

// The value of an unlabelled sample of the metrics file, or -1.
double metric(const std::string &text, const std::string &name) {
    std::smatch m;
    std::regex re("(^|\n)" + name + " ([^\n]+)");
    return std::regex_search(text, m, re) ? std::stod(m[2]) : -1;
}

// Replaces a file the way editors do: a new file renamed over the old one.
void replace(const std::string &path, const std::string &content) {
    std::ofstream(path + ".new") << content;
    fs::rename(path + ".new", path);
}

// The bundled server without its first disk (the links of its slices gone).
json without_first_disk(json m) {
    std::string disk;
    for (auto it = m["links"].begin(); it != m["links"].end() && disk.empty(); ++it)
        if (it.key().rfind("/dev/rdsk/", 0) == 0) disk = it.key().substr(10, it.key().rfind('s') - 10);
    for (auto it = m["links"].begin(); it != m["links"].end();)
        if (it.key().rfind("/dev/rdsk/" + disk + "s", 0) == 0)
            it = m["links"].erase(it);
        else
            ++it;
    return m;
}

bool has_disappeared_disk(const json &ev) {
    for (const json &d : ev["disappeared"])
        if (d["type"] == "disk") return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// State across restarts
// ---------------------------------------------------------------------------

// A disk removed while the agent is stopped is reported at its next start,
// against the configuration it published last, and the counters go on from
// where they stood, so that increase() over the two files is positive. A run
// of the unchanged machine moves nothing.
TEST(HostState, AChangeWhileStoppedIsReportedAtTheNextStart) {
    ScratchDir dir;
    std::string machine = dir / "machine.json", state = dir / "state", prom = dir / "configd.prom";
    fs::copy_file(server_json, machine);
    std::vector<std::string> args = {"--machine", machine,  "--state-dir",   state,
                                     "--events",  "--json", "--openmetrics", prom};
    Result first = run_host(dir, args);
    ASSERT_EQ(first.status, 0) << first.err;
    json ev = json::parse(first.out);
    EXPECT_FALSE(ev.contains("since"));
    EXPECT_EQ(ev["appeared"].size(), ev["nodes"]);
    std::string before = slurp(prom);
    EXPECT_EQ(metric(before, "configd_config_changes_total"), 1);
    EXPECT_EQ(fs::status(state + "/configd-host.state").permissions() & fs::perms::all, fs::perms(0600))
        << "it holds serial numbers and addresses";
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms(0755));

    replace(machine, without_first_disk(json::parse(slurp(server_json))).dump(1));
    Result second = run_host(dir, args);
    ASSERT_EQ(second.status, 0) << second.err;
    ev = json::parse(second.out);
    EXPECT_EQ(ev.value("since", ""), "previous run");
    EXPECT_TRUE(ev["appeared"].empty()) << ev.dump();
    EXPECT_TRUE(has_disappeared_disk(ev)) << ev.dump();
    EXPECT_EQ(ev["config_changes"], 2);
    std::string after = slurp(prom);
    EXPECT_GT(metric(after, "configd_config_changes_total"), metric(before, "configd_config_changes_total"));
    EXPECT_GE(metric(after, "configd_last_config_change_timestamp_seconds"),
              metric(before, "configd_last_config_change_timestamp_seconds"));

    Result third = run_host(dir, args);
    ASSERT_EQ(third.status, 0) << third.err;
    ev = json::parse(third.out);
    EXPECT_TRUE(ev["appeared"].empty() && ev["disappeared"].empty() && ev["changed"].empty()) << ev.dump();
    EXPECT_EQ(ev["config_changes"], 2);
    EXPECT_EQ(metric(slurp(prom), "configd_last_config_change_timestamp_seconds"),
              metric(after, "configd_last_config_change_timestamp_seconds"));
}

// A state file that is not one (cut short, another program's, another
// machine's) is set aside with a warning; the run starts afresh and succeeds.
TEST(HostState, ADamagedOrForeignStateFileIsSetAsideAndTheRunStartsAfresh) {
    ScratchDir dir;
    std::string state = dir / "state";
    std::vector<std::string> args = {"--machine", server_json, "--state-dir", state, "--events", "--json"};
    ASSERT_EQ(run_host(dir, args).status, 0);
    std::string good = slurp(state + "/configd-host.state");
    json other = json::parse(good);
    other["machine"] = "/elsewhere/another.json";
    const std::pair<const char *, std::string> cases[] = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"not ours", "{\"format\": \"something else\"}"},
        {"another machine", other.dump()},
        {"nodes out of order",
         [&] {
             json j = json::parse(good);
             j["nodes"][1]["level"] = 5;
             return j.dump();
         }()},
    };
    for (const auto &[what, text] : cases) {
        std::ofstream(state + "/configd-host.state", std::ios::trunc) << text;
        Result r = run_host(dir, args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_NE(r.err.find("warning: the state file"), std::string::npos) << what << r.err;
        EXPECT_EQ(slurp(state + "/configd-host.state.bad"), text) << what;
        json ev = json::parse(r.out);
        EXPECT_FALSE(ev.contains("since")) << what;
        EXPECT_EQ(ev["config_changes"], 1) << what;
    }
}

// ---------------------------------------------------------------------------
// Waiting on the change descriptor
// ---------------------------------------------------------------------------

// A simulated machine: a save of its description wakes the watch, long
// before the interval; a save that changes only file-system usage is a
// sample of its own kind, and leaves the model-change counter where it is.
TEST(HostWatch, ASavedDescriptionIsSampledAtOnceAndUsageAloneIsNoModelChange) {
    ScratchDir dir;
    std::string machine = dir / "machine.json", prom = dir / "configd.prom", out = dir / "out";
    fs::copy_file(server_json, machine);
    Process p({host_program, "--machine", machine, "--watch", "--interval", "300", "--events", "--json",
               "--no-state", "--openmetrics", prom},
              out, dir / "err");
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() == 1; })) << p.err();

    json usage = json::parse(slurp(server_json));
    for (json &m : usage["mounts"])
        if (m.contains("free")) {
            m["free"] = m["free"].get<long long>() / 2;
            m["avail"] = m["avail"].get<long long>() / 2;
        }
    replace(machine, usage.dump(1));
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() == 2; })) << p.err();
    json ev = json_lines(out)[1];
    EXPECT_TRUE(ev.value("reloaded", false));
    ASSERT_FALSE(ev["changed"].empty()) << ev.dump();
    for (const json &c : ev["changed"])
        for (const auto &[prop, diff] : c["changes"].items())
            EXPECT_TRUE(prop == "used_bytes" || prop == "avail_bytes" || prop == "percent_used") << c.dump();
    EXPECT_EQ(ev["model_changes"], 1);
    ASSERT_TRUE(eventually([&] { return metric(slurp(prom), "configd_usage_changes_total") == 1; }));
    EXPECT_EQ(metric(slurp(prom), "configd_model_changes_total"), 1);

    // Another file of the directory is not the machine.
    std::ofstream(dir / "unrelated.json") << "{}";
    replace(machine, without_first_disk(usage).dump(1));
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() == 3; })) << p.err();
    ev = json_lines(out)[2];
    EXPECT_TRUE(has_disappeared_disk(ev)) << ev.dump();
    EXPECT_EQ(ev["model_changes"], 2);
    EXPECT_EQ(ev["config_changes"], 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(json_lines(out).size(), 3u) << "a sample without a change";
    EXPECT_EQ(p.finish(SIGTERM).status, 0);
}

namespace {

// A processor other than cpu0 that can be taken off line, or -1.
int spare_processor() {
    if (geteuid() != 0) return -1;
    for (int n = 14; n >= 1; --n) {
        std::string f = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online";
        if (access(f.c_str(), W_OK) == 0 && slurp(f) == "1\n") return n;
    }
    return -1;
}

bool write_sys(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Puts a processor back on line when the test ends, however it ends.
struct OnlineAgain {
    std::string file;
    ~OnlineAgain() { write_sys(file, "1"); }
};

}  // namespace

// The running system: a processor taken off line is in the events long
// before the 300-second interval, and so is its return; its state comes in
// the first sample after the change, and what the probe knows of it (its
// core) follows in a later one.
TEST(HostWatch, AProcessorTakenOffLineIsSampledAtOnce) {
    int cpu = spare_processor();
    if (cpu < 0) GTEST_SKIP() << "no processor that this process can take off line";
    ScratchDir dir;
    std::string out = dir / "out";
    Process p({host_program, "--native", "--watch", "--interval", "300", "--events", "--json", "--no-state"},
              out, dir / "err");
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() == 1; })) << p.err();
    std::string file = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
    std::string unit = "cpu-unit(" + std::to_string(cpu) + ")";
    bool has_core = false;  // a kernel without the processor's topology gives none
    std::vector<json> first = json_lines(out);
    for (const json &n : first[0]["appeared"])
        if (n["path"].get<std::string>().find(unit) != std::string::npos)
            has_core = n["properties"].contains("core");
    // Whether a line changed the processor's `prop` to `value` (null: gone,
    // "": any value).
    auto seen = [&](const std::string &prop, const json &value) {
        return eventually(
            [&] {
                for (const json &ev : json_lines(out))
                    for (const json &c : ev["changed"])
                        if (c["path"].get<std::string>().find(unit) != std::string::npos &&
                            c["changes"].contains(prop)) {
                            const json &now = c["changes"][prop]["new"];
                            if (value == "" ? !now.is_null() : now == value) return true;
                        }
                return false;
            },
            20);
    };
    {
        OnlineAgain guard{file};
        ASSERT_TRUE(write_sys(file, "0"));
        EXPECT_TRUE(seen("status", "offline")) << slurp(out);
        if (has_core) {
            EXPECT_TRUE(seen("core", nullptr)) << slurp(out);
        }
    }
    EXPECT_TRUE(seen("status", "online")) << slurp(out);
    if (has_core) {
        EXPECT_TRUE(seen("core", "")) << slurp(out);
    }
    EXPECT_EQ(p.finish(SIGTERM).status, 0);
}

// A flood of 10,000 kernel events gives a handful of samples, and the sample
// after it shows the machine as it is.
TEST(HostWatch, AFloodOfEventsGivesAHandfulOfSamples) {
    const std::string lo = "/sys/class/net/lo/uevent";
    if (geteuid() != 0 || access(lo.c_str(), W_OK) != 0) GTEST_SKIP() << "cannot write " << lo;
    ScratchDir dir;
    std::string out = dir / "out";
    Process p({host_program, "--native", "--watch", "--interval", "300", "--events", "--json", "--no-state"},
              out, dir / "err");
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() == 1; })) << p.err();
    int fd = open(lo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(write(fd, "change", 6), 6) << i;
    close(fd);
    // The last burst is sampled within the gathering time; then nothing more.
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() >= 2; })) << p.err();
    size_t n = 0;
    for (int still = 0; still < 15; ++still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (json_lines(out).size() != n) still = 0;
        n = json_lines(out).size();
    }
    std::vector<json> lines = json_lines(out);
    EXPECT_LE(lines.size() - 1, 20u);
    // The last sample is the machine as a fresh run reads it. (Other
    // programs may change the machine meanwhile, a processor put back on
    // line shows its caches a little later: a few tries.)
    const json &last = lines.back();
    bool same = false;
    for (int tries = 0; tries < 3 && !same; ++tries) {
        Result fresh = run_host(dir, {"--native", "--json", "--no-state"});
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        same = json::parse(fresh.out)["nodes"] == last["nodes"];
    }
    EXPECT_TRUE(same) << last.dump();
    EXPECT_EQ(p.finish(SIGTERM).status, 0);
}

// ---------------------------------------------------------------------------
// Instance numbers across runs
// ---------------------------------------------------------------------------

namespace {

const std::string pci = "/sys/devices/pci0000:00";

// A virtio machine whose disks are `disks` (Linux name -> PCI slot), each
// with one partition mounted on /dSLOT, so that a mount point tells which
// device is which whatever the kernel named it.
void virtio_machine(FakeRoot &fr, const std::map<std::string, int> &disks) {
    fr.cpus(1, "0");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/sys/kernel/hostname", "box\n");
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.file("/proc/sys/kernel/osrelease", "6.1.0\n");
    fr.file("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    fr.pci(pci + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
    std::string mounts;
    int k = 0;
    for (const auto &[name, slot] : disks) {
        char fn[32];
        snprintf(fn, sizeof fn, "/0000:00:%02x.0", slot);
        std::string dev = pci + fn, child = dev + "/virtio" + std::to_string(k);
        fr.pci(dev, 0x1af4, 0x1042, 0x018000, "virtio-pci");
        fr.rlink(child + "/driver", "/sys/bus/virtio/drivers/virtio_blk");
        std::string major = "254:" + std::to_string(16 * k), part = "254:" + std::to_string(16 * k + 1);
        fr.disk(child + "/block/" + name, major, {{name + "1", {part, 1}}});
        mounts += std::to_string(20 + k) + " 1 " + part + " / /d" + std::to_string(slot) +
                  " rw - ext4 /dev/" + name + "1 rw\n";
        k++;
    }
    fr.file("/proc/self/mountinfo", mounts);
}

// Mount point -> (the disk's node name, its name property) of a tree.
std::map<std::string, std::pair<std::string, std::string>> disks_by_mount(const json &tree) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::function<void(const json &)> walk = [&](const json &n) {
        for (const json &c : n["children"]) {
            std::string mp = c["properties"].value("name", "");
            if (n.value("type", "") == "disk" && mp.rfind("/d", 0) == 0)
                out[mp] = {n["name"], n["properties"].value("name", "")};
            walk(c);
        }
    };
    walk(tree);
    return out;
}

// A SCSI machine: an AHCI function with two ports at 1f.2 and one SCSI
// adapter per entry of `hbas` (PCI slot -> its place in the kernel's
// finding order), each port and adapter with one disk whose partition is
// mounted on /dSLOT (the AHCI ports /d31 and /d32). The kernel numbers the
// hosts in its finding order: the adapters first when `ports_last`.
void scsi_machine(FakeRoot &fr, const std::vector<int> &hbas, bool ports_last) {
    fr.cpus(1, "0");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/sys/kernel/hostname", "box\n");
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.file("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    fr.pci(pci + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
    struct Host {
        std::string dir, proc;
        int mount;
    };
    std::vector<Host> order;
    std::string ahci = pci + "/0000:00:1f.2";
    fr.pci(ahci, 0x8086, 0x2922, 0x010601, "ahci");
    std::vector<Host> ports = {{ahci + "/ata1", "ahci", 31}, {ahci + "/ata2", "ahci", 32}};
    if (!ports_last) order = ports;
    for (int slot : hbas) {
        char fn[32];
        snprintf(fn, sizeof fn, "/0000:00:%02x.0", slot);
        fr.pci(pci + fn, 0x9005, 0x8000, 0x010000, "aic7xxx");
        order.push_back({pci + fn, "aic7xxx", slot});
    }
    if (ports_last) order.insert(order.end(), ports.begin(), ports.end());
    std::string mounts;
    for (size_t h = 0; h < order.size(); h++) {
        std::string host = order[h].dir + "/host" + std::to_string(h), n = std::to_string(h);
        fr.scsi_host(host, order[h].proc);
        fr.rlink("/sys/class/scsi_host/host" + n, host + "/scsi_host/host" + n);
        std::string sdev = host + "/target" + n + ":0:0/" + n + ":0:0:0";
        fr.scsi(sdev, 0, "ATA", "DISK");
        std::string name = std::string("sd") + char('a' + h), major = "8:" + std::to_string(16 * h),
                    part = "8:" + std::to_string(16 * h + 1);
        fr.disk(sdev + "/block/" + name, major, {{name + "1", {part, 1}}});
        mounts += std::to_string(20 + h) + " 1 " + part + " / /d" + std::to_string(order[h].mount) +
                  " rw - ext4 /dev/" + name + "1 rw\n";
    }
    fr.file("/proc/self/mountinfo", mounts);
}

}  // namespace

// The kernel names the disks in another order after a reboot, and later a
// disk goes and a new one comes under the name it had: every remaining disk
// keeps its number and its name, and the new one takes the next free number,
// never the gone one's.
TEST(HostState, InstanceNumbersStayWithTheirDevicesAcrossRuns) {
    ScratchDir dir;
    std::string state = dir / "state";
    FakeRoot fr;  // one root, as a machine is one across its reboots
    auto boot = [&](const std::map<std::string, int> &disks) {
        fr.remove("/sys");
        fr.remove("/proc");
        virtio_machine(fr, disks);
        Process p({"/usr/bin/env", "CONFIGD_SYSROOT=" + fr.path(), host_program, "--native", "--json",
                   "--state-dir", state},
                  dir / "out", dir / "err");
        return p.finish();
    };
    using Seen = std::map<std::string, std::pair<std::string, std::string>>;
    auto run = [&](const std::map<std::string, int> &disks) {
        Result r = boot(disks);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        return disks_by_mount(json::parse(r.out)["tree"]);
    };
    Seen first = run({{"vda", 2}, {"vdb", 4}, {"vdc", 5}});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first["/d2"].first, "vd(0)");
    EXPECT_EQ(first["/d4"].first, "vd(1)");
    EXPECT_EQ(first["/d5"].first, "vd(2)");

    EXPECT_EQ(run({{"vda", 5}, {"vdb", 2}, {"vdc", 4}}), first);

    Seen third = run({{"vda", 2}, {"vdb", 6}, {"vdc", 5}});
    EXPECT_EQ(third["/d2"], first["/d2"]);
    EXPECT_EQ(third["/d5"], first["/d5"]);
    EXPECT_EQ(third["/d6"].first, "vd(3)");
    EXPECT_FALSE(third.count("/d4"));

    // A damaged instance file is set aside; the numbers start afresh.
    std::ofstream(state + "/configd-instances.json", std::ios::trunc) << "{\"format\": \"configd inst";
    Result r = boot({{"vda", 5}, {"vdb", 2}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the instance number file"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(state + "/configd-instances.json.bad"));
    Seen fresh = disks_by_mount(json::parse(r.out)["tree"]);
    EXPECT_EQ(fresh["/d2"].first, "vd(1)");
    EXPECT_EQ(fresh["/d5"].first, "vd(0)");
}

// SCSI controller numbers (the cN of the disks' names) stay with their
// controllers across reboots that find the hosts in another order; a new
// adapter takes the next free number, never that of one that went.
TEST(HostState, ControllerNumbersStayWithTheirControllersAcrossRuns) {
    ScratchDir dir;
    std::string state = dir / "state";
    FakeRoot fr;
    auto run = [&](const std::vector<int> &hbas, bool ports_last) {
        fr.remove("/sys");
        fr.remove("/proc");
        scsi_machine(fr, hbas, ports_last);
        Process p({"/usr/bin/env", "CONFIGD_SYSROOT=" + fr.path(), host_program, "--native", "--json",
                   "--state-dir", state},
                  dir / "out", dir / "err");
        Result r = p.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> names;  // mount point -> the disk's name
        for (const auto &[mp, disk] : disks_by_mount(json::parse(r.out)["tree"])) names[mp] = disk.second;
        return names;
    };
    using Names = std::map<std::string, std::string>;
    Names first = run({3, 4}, false);
    EXPECT_EQ(first, (Names{{"/d31", "c0t0d0"}, {"/d32", "c1t0d0"}, {"/d3", "c2t0d0"}, {"/d4", "c3t0d0"}}));
    // The adapters found first, and in the other order: every name stays.
    EXPECT_EQ(run({4, 3}, true), first);
    // The adapter at slot 3 goes and one at slot 5 comes, found first.
    Names third = run({5, 4}, false);
    EXPECT_EQ(third["/d31"], first["/d31"]);
    EXPECT_EQ(third["/d32"], first["/d32"]);
    EXPECT_EQ(third["/d4"], first["/d4"]);
    EXPECT_EQ(third["/d5"], "c4t0d0");
    EXPECT_FALSE(third.count("/d3"));
}

// The running system: a file written between samples moves the usage of the
// file system it lands on, and a sample that saw nothing else leaves the
// model-change counter where it was.
TEST(HostState, UsageAloneOnTheRunningSystemIsNoModelChange) {
    ScratchDir dir;
    std::string out = dir / "out";
    Process p(
        {host_program, "--native", "--samples", "3", "--interval", "0.5", "--events", "--json", "--no-state"},
        out, dir / "err");
    ASSERT_TRUE(eventually([&] { return json_lines(out).size() >= 1; })) << p.err();
    {
        // 32 MiB, flushed, so that the available megabytes move.
        std::ofstream big(dir / "big", std::ios::binary);
        std::string mib(1 << 20, 'x');
        for (int i = 0; i < 32; ++i) big.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    }
    int fd = open((dir / "big").c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    Result r = p.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> lines = json_lines(out);
    ASSERT_EQ(lines.size(), 3u);
    int usage_only = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const json &ev = lines[i];
        bool hardware = !ev["appeared"].empty() || !ev["disappeared"].empty(), used = false;
        for (const json &c : ev["changed"])
            for (const auto &[prop, diff] : c["changes"].items())
                (prop == "used_bytes" || prop == "avail_bytes" || prop == "percent_used" ? used : hardware) =
                    true;
        if (hardware || !used) continue;
        usage_only++;
        EXPECT_EQ(ev["model_changes"], lines[i - 1]["model_changes"]) << ev.dump();
    }
    if (usage_only == 0) GTEST_SKIP() << "no sample saw usage alone move (the scratch file system did not)";
}
