// The Linux probe on dumps of real machines' /proc and /sys (the shared
// fixtures, found at run time; the test is skipped without them). Each dump
// is unpacked, probed, frozen, loaded and sampled through the generic
// module, and the merged tree is checked against what the dump itself holds:
// its block devices, PCI functions, interfaces with a hardware address,
// processors and memory total. The machine that runs the tests is checked
// the same way, read live.

#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "isolated.h"
#include "modhome.h"
#include "rootfiles.h"
#include "sysif/linux/probe.h"
#include "testhost.h"
#include "treecheck.h"
#include "treewatch.h"

using ojson = nlohmann::ordered_json;

namespace {

// The shards of the fault loop run side by side: each has a home of its own.
std::string module_home() {
    static std::string home = [] {
        std::string name = "linux_dumps";
        if (const char *s = getenv("CONFIGD_FAULT_SHARD"))
            for (const char *c = s; *c; c++) name += isdigit(static_cast<unsigned char>(*c)) ? *c : '-';
        return private_module_home(name.c_str(), {{"platform", "DEFAULT.so.2"}});
    }();
    return home;
}

// The system node, handed over by the module's slot 10 (see test_linux_probe.cpp).
devtree_node *&g_tree = treewatch::tree();
// Returns void because ASSERT_TRUE leaves the function by a plain return. It has to run before
// do_main, or the sampling would not hand its tree to g_tree.
void hook_module() {
    std::string err;
    ASSERT_TRUE(treewatch::patch_module_object(module_home() + "/lib/platform/cfg/DEFAULT.so.2", &err))
        << err;
}

using rootfiles::entries;
using rootfiles::link_text;
using rootfiles::slurp;

// The first property of that name wins. The pointer belongs to the tree, and nullptr means the
// node has no such property.
const char *prop(const devtree_node *n, const char *name) {
    for (devtree_prop *p = n->dt_props; p; p = p->dp_next)
        if (strcmp(p->dp_name, name) == 0) return p->dp_value;
    return nullptr;
}

// Visits a node before its children; siblings are taken in the loop, so the recursion is only as
// deep as the tree. The lambda has a std::function type so that it can call itself.
void each_node(const std::function<void(const devtree_node *)> &f) {
    std::function<void(const devtree_node *)> walk = [&](const devtree_node *n) {
        for (; n; n = n->dt_next) {
            f(n);
            walk(n->dt_child);
        }
    };
    walk(g_tree);
}

// What the dump holds, read without the probe.
struct Expect {
    std::vector<std::string> blocks;  // whole non-virtual block devices
    size_t pci_functions = 0;
    std::vector<std::string> interfaces;  // with a hardware address and a device
    size_t processors = 0;
    long long memory_mb = -1;
};

Expect expect_from(const std::string &root) {
    Expect e;
    for (const std::string &b : entries(root + "/sys/block")) {
        std::string t = link_text(root + "/sys/block/" + b);
        if (t.empty() || t.find("/virtual/") != std::string::npos) continue;
        e.blocks.push_back(b);
    }
    for (const std::string &f : entries(root + "/sys/bus/pci/devices"))
        if (link_text(root + "/sys/bus/pci/devices/" + f).find("devices/pci") != std::string::npos)
            e.pci_functions++;
    for (const std::string &n : entries(root + "/sys/class/net")) {
        std::string t = link_text(root + "/sys/class/net/" + n);
        std::string a = slurp(root + "/sys/class/net/" + n + "/address");
        bool zero = a.find_first_not_of("0:\n") == std::string::npos;
        if (!t.empty() && t.find("/virtual/") == std::string::npos && !a.empty() && !zero)
            e.interfaces.push_back(n);
    }
    for (const std::string &c : entries(root + "/sys/devices/system/cpu"))
        if (c.size() > 3 && c.compare(0, 3, "cpu") == 0 &&
            c.find_first_not_of("0123456789", 3) == std::string::npos)
            e.processors++;
    if (e.processors == 0) {
        std::string ci = slurp(root + "/proc/cpuinfo");
        for (size_t at = 0; (at = ci.find("processor", at)) != std::string::npos; at++)
            if (at == 0 || ci[at - 1] == '\n') e.processors++;
    }
    std::string mi = slurp(root + "/proc/meminfo");
    size_t at = mi.find("MemTotal:");
    std::vector<std::string> ranges = entries(root + "/sys/firmware/memmap");
    if (!ranges.empty()) {
        unsigned long long bytes = 0;
        for (const std::string &r : ranges) {
            std::string d = root + "/sys/firmware/memmap/" + r;
            if (slurp(d + "/type") != "System RAM\n") continue;
            bytes += strtoull(slurp(d + "/end").c_str(), nullptr, 16) -
                     strtoull(slurp(d + "/start").c_str(), nullptr, 16) + 1;
        }
        e.memory_mb = (long long)(bytes >> 20);
    } else if (at != std::string::npos) {
        e.memory_mb = strtoll(mi.c_str() + at + 9, nullptr, 10) / 1024;
    } else {
        // Without either: the NUMA nodes' totals.
        long long kb = 0;
        for (const std::string &n : entries(root + "/sys/devices/system/node")) {
            std::string text = slurp(root + "/sys/devices/system/node/" + n + "/meminfo");
            size_t k = text.find(" MemTotal:");
            if (n.compare(0, 4, "node") == 0 && k != std::string::npos)
                kb += strtoll(text.c_str() + k + 10, nullptr, 10);
        }
        if (kb > 0) e.memory_mb = kb / 1024;
    }
    return e;
}

// Probes the machine below `prefix` ("/" for the running one; `files` is
// where the test itself reads it), samples it and checks the tree.
void check_machine(const std::string &prefix, const std::string &files) {
    Expect e = expect_from(files);
    // The loaded machine, VELMOHOME and g_tree change only in the child process, so one dump
    // leaves nothing behind for the next.
    run_isolated([&] {
        sysif::Reader r(prefix);
        sysif::InstanceMemory mem;
        sysif::ProbeResult res;
        std::string err;
        ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
        // Freezing works on the probe's result, so it comes before the description is written out
        // and loaded.
        ASSERT_TRUE(sysif::freeze_live(r, res, &err)) << err;
        std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/linux_dump.json";
        std::ofstream(path) << res.description.dump(1);
        char lerr[1024];
        ASSERT_EQ(configd_machine_load(path.c_str(), lerr, sizeof(lerr)), 0) << lerr;
        setenv("VELMOHOME", module_home().c_str(), 1);
        hook_module();
        // Cleared here so that the lines checked below come from do_main alone.
        th_clear_log();
        bool fatal = th_fatal([] { do_main(); });
        ASSERT_FALSE(fatal) << testing::PrintToString(th_log_texts());
        for (const std::string &line : th_log_texts())
            EXPECT_EQ(line.find("ni lookup failed"), std::string::npos) << line;
        ASSERT_NE(g_tree, nullptr);

        std::set<std::string> names;
        size_t cpus = 0, functions = 0;
        each_node([&](const devtree_node *n) {
            if (const char *v = prop(n, "name")) names.insert(v);
            if (n->dt_name && strncmp(n->dt_name, "cpu-unit(", 9) == 0) cpus++;
            const char *c = prop(n, "compatible1");
            if (c && strncmp(c, "pciclass,", 9) == 0) functions++;
        });
        // The dump knows a disk by its kernel name, the tree by the name the probe gave it, for
        // example sda and c0t0d0. The count is asserted first because operator[] would add an
        // empty name for a missing disk.
        std::map<std::string, std::string> disk_name;
        for (const sysif::ProbedDisk &d : res.disks) disk_name[d.block] = d.name;
        for (const std::string &b : e.blocks) {
            ASSERT_TRUE(disk_name.count(b)) << b;
            EXPECT_TRUE(names.count(disk_name[b])) << b << " as " << disk_name[b];
        }
        for (const std::string &n : e.interfaces) EXPECT_TRUE(names.count(n)) << n;
        EXPECT_EQ(functions, e.pci_functions);
        EXPECT_EQ(cpus, e.processors);
        // A memory_mb of -1 means that the dump has neither a memory map nor a MemTotal line, so
        // there is nothing to compare.
        if (e.memory_mb >= 0) {
            const char *m = prop(g_tree, "total_memory");
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(std::string(m), std::to_string(e.memory_mb) + " mb");
        }
    });
}

TEST(LinuxDumps, EveryDumpGivesItsDevicesInTheMergedTree) {
    module_home();
    if (!rootfiles::each_dump([](const std::string &root) { check_machine(root, root); }))
        GTEST_SKIP() << "no dumps in " << dumps::where();
}

// The POWER7 dump, whose kernel made no of_node links: each logical
// processor sits under the core node whose reg is its topology/core_id, also
// when one core's status says "disabled" (its threads are still the
// kernel's), and each processor is one node of its own path name.
TEST(LinuxDumps, PowerThreadsSitUnderTheCoreOfTheirCoreId) {
    std::string dump = dumps::archive("256ppc-8n8s4t");
    if (dump.empty()) GTEST_SKIP() << "no 256ppc-8n8s4t in " << dumps::where();
    module_home();
    char tmpl[] = "/tmp/configd-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string tmp = tmpl;
    ASSERT_EQ(system(("tar -xjf '" + dump + "' -C '" + tmp + "' 2>/dev/null").c_str()), 0);
    std::vector<std::string> top = entries(tmp);
    ASSERT_EQ(top.size(), 1u);
    std::string root = tmp + "/" + top[0];
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "core @9c disabled" : "as dumped");
        if (disabled) {
            std::ofstream(root + "/proc/device-tree/cpus/PowerPC,POWER7@9c/status")
                << std::string("disabled\0", 9);
        }
        run_isolated([&] {
            sysif::Reader r(root);
            sysif::InstanceMemory mem;
            sysif::ProbeResult res;
            std::string err;
            ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
            size_t checked = 0;
            std::function<void(const ojson &, long long)> walk = [&](const ojson &n, long long core_reg) {
                const ojson &p = n["props"];
                long long reg = core_reg;
                if (p.contains("reg") && p["reg"].is_object())
                    reg = strtoll(p["reg"]["bytes"].get<std::string>().substr(0, 8).c_str(), nullptr, 16);
                if (p.contains("cpuid")) {
                    int id = p["cpuid"].get<int>();
                    // a thread of the probe's own hangs below its core and keeps the core's reg
                    long long want = p["name"] == "cpu" ? core_reg : reg;
                    std::string core = slurp(root + "/sys/devices/system/cpu/cpu" + std::to_string(id) +
                                             "/topology/core_id");
                    EXPECT_EQ(strtoll(core.c_str(), nullptr, 10), want) << "processor " << id;
                    checked++;
                }
                if (n.contains("children"))
                    for (const ojson &c : n["children"]) walk(c, reg);
            };
            walk(res.description["firmware"]["root"], -1);
            EXPECT_EQ(checked, 256u);

            std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/linux_dump_power.json";
            std::ofstream(path) << res.description.dump(1);
            char lerr[1024];
            ASSERT_EQ(configd_machine_load(path.c_str(), lerr, sizeof(lerr)), 0) << lerr;
            setenv("VELMOHOME", module_home().c_str(), 1);
            hook_module();
            ASSERT_FALSE(th_fatal([] { do_main(); })) << testing::PrintToString(th_log_texts());
            std::set<std::string> units;
            size_t count = 0;
            each_node([&](const devtree_node *n) {
                if (n->dt_name && strncmp(n->dt_name, "cpu-unit(", 9) == 0) {
                    count++;
                    units.insert(n->dt_name);
                }
            });
            EXPECT_EQ(count, 256u);
            EXPECT_EQ(units.size(), 256u);
            EXPECT_STREQ(prop(g_tree, "total_processors"), "256");
        });
    }
    EXPECT_EQ(system(("rm -rf '" + tmp + "'").c_str()), 0);
}

// ---- faults of native samples ------------------------------------------------------------

// The names of the tree, one node a line with its properties, or "" after a
// fatal exit. The backend starts afresh below the root, so every sample probes.
std::string native_sample(const std::string &root, bool *fatal) {
    char err[512] = "";
    EXPECT_EQ(configd_machine_sysroot(root.c_str(), err, sizeof err), 0) << err;
    g_tree = nullptr;
    *fatal = th_fatal([] { do_main(); });
    if (*fatal || g_tree == nullptr) return "";
    std::string out;
    each_node([&](const devtree_node *n) {
        out += n->dt_name ? n->dt_name : "?";
        for (devtree_prop *p = n->dt_props; p; p = p->dp_next)
            if (strstr(p->dp_name, "time") == nullptr && strcmp(p->dp_name, "sample#") != 0)
                out += std::string(" ") + p->dp_name + "=" + (p->dp_value ? p->dp_value : "");
        out += "\n";
    });
    return out;
}

// The first line in which two renderings differ, with its number, or "".
std::string first_difference(const std::string &a, const std::string &b) {
    std::stringstream sa(a), sb(b);
    std::string la, lb;
    for (int n = 1;; n++) {
        bool ea = !std::getline(sa, la), eb = !std::getline(sb, lb);
        if (ea && eb) return "";
        if (ea || eb || la != lb)
            return "line " + std::to_string(n) + ":\n  " + (ea ? "(end)" : la) + "\n  " + (eb ? "(end)" : lb);
    }
}

// Which of a dump's read paths this process fails. The whole loop is
// thousands of samples, so CTest runs it in shards, each a process of its
// own: CONFIGD_FAULT_SHARD "K/N" takes every N-th path of the chosen ones
// from the K-th on (round robin, so that each shard gets a like share of
// paths read early and late). CONFIGD_FAULT_SPREAD S chooses the first
// paths read (the processor list, memory, the entry points of each bus) and
// every S-th after them; 1 chooses all. Without the variables (a run by
// hand) one process takes a spread of every 16th path.
struct FaultShare {
    size_t shard = 0, shards = 1, spread = 16;
    static constexpr size_t first = 8;
    // The indexes into a list of n paths that this shard fails.
    std::vector<size_t> picks(size_t n) const {
        std::vector<size_t> chosen, out;
        for (size_t i = 0; i < n; i++)
            if (i < first || i % spread == 0) chosen.push_back(i);
        for (size_t k = shard; k < chosen.size(); k += shards) out.push_back(chosen[k]);
        return out;
    }
};

FaultShare fault_share() {
    FaultShare f;
    if (const char *s = getenv("CONFIGD_FAULT_SHARD")) {
        unsigned long k = 0, n = 0;
        EXPECT_EQ(sscanf(s, "%lu/%lu", &k, &n), 2) << s;
        EXPECT_LT(k, n) << s;
        if (k < n) f.shard = k, f.shards = n;
    }
    if (const char *s = getenv("CONFIGD_FAULT_SPREAD")) {
        unsigned long n = strtoul(s, nullptr, 10);
        EXPECT_GT(n, 0u) << s;
        if (n > 0) f.spread = n;
    }
    return f;
}

// Each chosen path a native sample below a dump's root reads fails in turn
// with EIO, EACCES and ENOENT: each sample ends in the fatal exit or gives
// a sound tree without having read the path. The next sample after the
// three, with nothing failing, gives the whole tree again: what a fault
// left behind would show there (one clean sample a path, not one a fault,
// keeps the whole loop to four samples a path). One dump's share is a child
// process of its own, whose leak check covers all its samples.
void fault_loop(const std::string &root, const FaultShare &share) {
    run_isolated([&] {
        setenv("VELMOHOME", module_home().c_str(), 1);
        hook_module();
        configd_native_fail_read(nullptr, 0);
        bool fatal = false;
        std::string whole = native_sample(root, &fatal);
        ASSERT_FALSE(fatal) << testing::PrintToString(th_log_texts());
        std::vector<std::string> paths;
        std::stringstream list(configd_native_read_paths());
        for (std::string p; std::getline(list, p);) paths.push_back(p);
        ASSERT_FALSE(paths.empty());
        const char *only = getenv("CONFIGD_FAULT_PATH");  // one path, to look into a failure
        for (size_t i : share.picks(paths.size())) {
            const std::string &path = paths[i];
            if (only != nullptr && path != only) continue;
            SCOPED_TRACE(path);
            for (int e : {EIO, EACCES, ENOENT}) {
                SCOPED_TRACE(std::string("failing with ") + strerror(e));
                configd_native_fail_read(path.c_str(), e);
                native_sample(root, &fatal);
                if (!fatal) {
                    EXPECT_EQ(check_devtree(g_tree, true), "");
                    // The fault reached the reader: the path was not read.
                    std::string read = std::string("\n") + configd_native_read_paths();
                    EXPECT_EQ(read.find("\n" + path + "\n"), std::string::npos);
                }
            }
            configd_native_fail_read(nullptr, 0);
            EXPECT_EQ(first_difference(native_sample(root, &fatal), whole), "");
            EXPECT_FALSE(fatal);
            // A fault that breaks every sample would say so thousands of times.
            if (isolation::failed_checks() > 30) {
                ADD_FAILURE() << "stopped after " << path << ": too many failures";
                break;
            }
        }
        configd_machine_native();
    });
}

TEST(LinuxDumps, EveryDumpReadFailingInTurn) {
    module_home();
    FaultShare share = fault_share();
    if (!rootfiles::each_dump([&](const std::string &root) { fault_loop(root, share); }))
        GTEST_SKIP() << "no dumps in " << dumps::where();
}

// The machine that runs the tests, read live: its processors, memory,
// disks, PCI functions and interfaces are in the tree, whatever it has.
TEST(LinuxDumps, TheRunningMachine) {
    if (access("/sys/class/block", R_OK) != 0 || access("/proc/self/mountinfo", R_OK) != 0)
        GTEST_SKIP() << "no sysfs or procfs here";
    module_home();
    // The test's own paths are built as files + "/sys/...", so an empty string stands for the root
    // there, while the reader takes "/".
    check_machine("/", "");
}

}  // namespace
