// The Linux probe on the smallest roots that show what it once got wrong:
// machines it could not name (32-bit PowerPC boards, 32-bit ARM, s390, MIPS,
// LoongArch, families it does not know), processors under the wrong core of
// a device tree, trees deeper than it kept, mounts it could not place,
// clocks and memory it did not find, memory maps longer than one value, a
// node of many properties, and a root that holds no machine at all. Each
// root is probed, frozen, loaded and sampled through the generic module.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "fakeroot.h"
#include "isolated.h"
#include "modhome.h"
#include "sysif/linux/probe.h"
#include "testhost.h"
#include "treeview.h"
#include "treewatch.h"

using ojson = nlohmann::ordered_json;

namespace {

std::string module_home() {
    static std::string home = private_module_home("linux_probe_defects", {{"platform", "DEFAULT.so.2"}});
    return home;
}

devtree_node *&g_tree = treewatch::tree();

using treeview::prop;
using treeview::propv;

void each_node(const std::function<void(const devtree_node *, int)> &f) {
    std::function<void(const devtree_node *, int)> walk = [&](const devtree_node *n, int depth) {
        for (; n; n = n->dt_next) {
            f(n, depth);
            walk(n->dt_child, depth + 1);
        }
    };
    walk(g_tree, 0);
}

std::string tree() { return treeview::text(g_tree); }

struct Probed {
    sysif::ProbeResult res;
    bool fatal = true;
};

// Probes and freezes the root, then samples it; the log is th_log_texts().
Probed probe_and_sample(const FakeRoot &fr, const char *tag) {
    Probed p;
    sysif::Reader r(fr.path());
    sysif::InstanceMemory mem;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem, &p.res, &err)) << err;
    EXPECT_TRUE(sysif::freeze_live(r, p.res, &err)) << err;
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/linux_defects_" + tag + ".json";
    std::ofstream(path) << p.res.description.dump(1);
    char lerr[1024];
    EXPECT_EQ(configd_machine_load(path.c_str(), lerr, sizeof lerr), 0) << lerr;
    setenv("VELMOHOME", module_home().c_str(), 1);
    std::string perr;
    EXPECT_TRUE(treewatch::patch_module_object(module_home() + "/lib/platform/cfg/DEFAULT.so.2", &perr))
        << perr;
    g_tree = nullptr;
    th_clear_log();
    p.fatal = th_fatal([] { do_main(); });
    return p;
}

// The first node of the name anywhere in the tree, or null.
const devtree_node *first_named(const std::string &name) {
    for (const devtree_node *n : treeview::named(g_tree, name))
        if (name == n->dt_name) return n;
    return nullptr;
}

int count_units() { return int(treeview::named(g_tree, "cpu-unit(").size()); }

std::string text0(const char *s) { return std::string(s) + std::string(1, '\0'); }

// ---- the machine's name ------------------------------------------------------------

// Each kernel writes its own /proc/cpuinfo; the probe names the machine as
// that kernel would, "unknown" where nothing tells, and never takes the
// running system's name, host name or OS for a root.
TEST(LinuxProbeDefects, EveryCpuinfoNamesItsMachine) {
    struct Case {
        const char *what, *cpuinfo, *machine;
        int processors;
    } cases[] = {
        {"405EX board",
         "processor\t: 0\ncpu\t\t: 405EX\nclock\t\t: 600.000000MHz\nrevision\t: 1.2\n\n"
         "timebase\t: 33333333\nplatform\t: PowerPC 40x Platform\nmodel\t\t: amcc,kilauea\n",
         "ppc", 1},
        {"e500v2 board",
         "processor\t: 0\ncpu\t\t: e500v2\nclock\t\t: 1333.333330MHz\n\n"
         "processor\t: 1\ncpu\t\t: e500v2\nclock\t\t: 1333.333330MHz\n\nplatform\t: P2020 RDB\n",
         "ppc", 2},
        {"PPC970",
         "processor\t: 0\ncpu\t\t: PPC970MP, altivec supported\nclock\t\t: 2500.000000MHz\n\n"
         "timebase\t: 33333333\nplatform\t: PowerMac\n",
         "ppc64", 1},
        {"e6500",
         "processor\t: 0\ncpu\t\t: e6500, altivec supported\nclock\t\t: 1666.666667MHz\n\n"
         "timebase\t: 37500000\nplatform\t: CoreNet Generic\n",
         "ppc64", 1},
        {"32-bit ARM",
         "processor\t: 0\nmodel name\t: ARMv7 Processor rev 10 (v7l)\nBogoMIPS\t: 3.00\n"
         "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls\nCPU implementer\t: 0x41\n"
         "CPU architecture: 7\nCPU variant\t: 0x2\nCPU part\t: 0xc09\n\nHardware\t: Freescale i.MX6\n",
         "armv7l", 1},
        {"64-bit ARM",
         "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd evtstrm aes\n"
         "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU part\t: 0xd0c\n",
         "aarch64", 1},
        {"early 64-bit ARM",
         "Processor\t: AArch64 Processor rev 0 (aarch64)\nprocessor\t: 0\n"
         "Features\t: fp\nCPU implementer\t: 0x41\nCPU architecture: AArch64\n",
         "aarch64", 1},
        {"s390x",
         "vendor_id       : IBM/S390\n# processors    : 2\nbogomips per cpu: 3033.00\n"
         "features\t: esan3 zarch stfle msa ldisp eimm dfp edat etf3eh highgprs te vx sie\n"
         "processor 0: version = FF,  identification = 0133E8,  machine = 2964\n"
         "processor 1: version = FF,  identification = 0133E8,  machine = 2964\n\n"
         "cpu number      : 0\ncpu MHz dynamic : 5000\ncpu MHz static  : 5000\n\n"
         "cpu number      : 1\ncpu MHz dynamic : 5000\ncpu MHz static  : 5000\n",
         "s390x", 2},
        {"MIPS",
         "system type\t\t: MIPS Malta\nmachine\t\t\t: Unknown\nprocessor\t\t: 0\n"
         "cpu model\t\t: MIPS 24Kc V0.0  FPU V0.0\nisa\t\t\t: mips1 mips2 mips32r1 mips32r2\n",
         "mips", 1},
        {"LoongArch",
         "system type\t\t: generic-loongson-machine\n\nprocessor\t\t: 0\n"
         "package\t\t\t: 0\ncore\t\t\t: 0\nCPU Family\t\t: Loongson-64bit\n"
         "Model Name\t\t: Loongson-3A5000\nISA\t\t\t: loongarch32 loongarch64\n",
         "loongarch64", 1},
        {"32-bit x86",
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Pentium III\nflags\t\t: fpu vme\n", "i686",
         1},
        {"unknown family", "processor\t: 0\nwhatever\t: a processor nobody names\n", "unknown", 1},
        // No processor lines at all (a kernel that counts them another way): a machine without processors.
        {"no processor lines", "cpu\t\t: Example RISC 9\nncpus probed\t: 1\nCPU0\t\t: online\n", "unknown",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            FakeRoot fr;
            fr.file("/proc/cpuinfo", c.cpuinfo);
            Probed p = probe_and_sample(fr, "name");
            ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
            const ojson &si = p.res.description["sysinfo"];
            EXPECT_EQ(si["machine"], c.machine);
            EXPECT_EQ(si["architecture"], c.machine);
            // Nothing of the running system: the root names no host and no OS.
            for (const char *k : {"hostname", "sysname", "release", "version"})
                EXPECT_FALSE(si.contains(k)) << k;
            EXPECT_EQ(propv(g_tree, "machine"), c.machine);
            EXPECT_EQ(propv(g_tree, "hostname"), "not found");
            EXPECT_EQ(count_units(), c.processors) << tree();
            EXPECT_EQ(propv(g_tree, "total_processors"), std::to_string(c.processors));
        });
    }
}

// A root without /proc/cpuinfo that still holds a machine (a tree, PCI
// functions, processor directories) is an "unknown" machine, sampled whole.
TEST(LinuxProbeDefects, RootsWithoutCpuinfoAreUnknownMachines) {
    struct Case {
        const char *what;
        std::function<void(FakeRoot &)> make;
    } cases[] = {
        {"a tree of root properties",
         [](FakeRoot &fr) { fr.file("/proc/device-tree/model", text0("Board")); }},
        {"a tree of nodes",
         [](FakeRoot &fr) {
             fr.file("/proc/device-tree/model", text0("Board"));
             fr.file("/proc/device-tree/soc/serial@1000/reg", dt_cells({0x1000, 8}));
         }},
        {"PCI functions",
         [](FakeRoot &fr) { fr.pci("/sys/devices/pci0000:00/0000:00:00.0", 0x8086, 0x1237, 0x060000, ""); }},
        {"processor directories", [](FakeRoot &fr) { fr.dir("/sys/devices/system/cpu/cpu0"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            FakeRoot fr;
            c.make(fr);
            Probed p = probe_and_sample(fr, "nocpuinfo");
            ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
            EXPECT_EQ(p.res.description["sysinfo"]["machine"], "unknown");
            EXPECT_EQ(propv(g_tree, "machine"), "unknown");
            EXPECT_EQ(propv(g_tree, "hostname"), "not found");
        });
    }
}

// The OS of a copy without the kernel's sysctl files, from /proc/version;
// the build host that the version names is not taken for this machine's.
TEST(LinuxProbeDefects, TheOsFromProcVersion) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.file("/proc/version",
                "Linux version 6.1.0-13-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
                "12.2.0-14) 12.2.0) #1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)\n");
        Probed p = probe_and_sample(fr, "version");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        const ojson &si = p.res.description["sysinfo"];
        EXPECT_EQ(si["sysname"], "Linux");
        EXPECT_EQ(si["release"], "6.1.0-13-amd64");
        EXPECT_EQ(si["version"], "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)");
        EXPECT_FALSE(si.contains("hostname"));
        EXPECT_EQ(propv(g_tree, "OS"), "Linux 6.1.0-13-amd64") << tree();
        EXPECT_EQ(propv(g_tree, "hostname"), "not found");
    });
    // The copy's own host name, where it has one (the library reads it once
    // a process: a process of its own).
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.file("/proc/sys/kernel/hostname", "node17\n");
        Probed p = probe_and_sample(fr, "hostname");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(propv(g_tree, "hostname"), "node17");
    });
}

// ---- device trees -----------------------------------------------------------------

const std::string DT = "/sys/firmware/devicetree/base";

// A 405EX board as the kernel shows it: its tree with the exact bytes of
// each property, the processor's of_node link, cpuinfo of a 32-bit core.
// The sample is whole, and the firmware copy holds every node and every
// property of the tree byte for byte.
TEST(LinuxProbeDefects, A32BitPowerPcBoardIsReadExactly) {
    run_isolated([] {
        FakeRoot fr;
        fr.file("/proc/cpuinfo", "processor\t: 0\ncpu\t\t: 405EX\nclock\t\t: 600.000000MHz\nrevision\t: 1.2 "
                                 "(pvr 1299 1477)\nbogomips\t: 1200.00\n\ntimebase\t: 33333333\nplatform\t: "
                                 "PowerPC 40x Platform\nmodel\t\t: amcc,kilauea\nMemory\t\t: 256 MB\n");
        fr.file("/sys/devices/system/cpu/present", "0\n");
        fr.file("/sys/devices/system/cpu/online", "0\n");
        fr.file(DT + "/name", text0(""));
        fr.file(DT + "/model", text0("amcc,kilauea"));
        fr.file(DT + "/compatible", text0("amcc,kilauea"));
        fr.file(DT + "/#address-cells", dt_cells({1}));
        fr.file(DT + "/#size-cells", dt_cells({1}));
        fr.file(DT + "/dcr-parent", dt_cells({2}));
        fr.file(DT + "/cpus/name", text0("cpus"));
        fr.file(DT + "/cpus/#address-cells", dt_cells({1}));
        fr.file(DT + "/cpus/#size-cells", dt_cells({0}));
        fr.file(DT + "/cpus/cpu@0/name", text0("cpu"));
        fr.file(DT + "/cpus/cpu@0/device_type", text0("cpu"));
        fr.file(DT + "/cpus/cpu@0/model", text0("PowerPC,405EX"));
        fr.file(DT + "/cpus/cpu@0/reg", dt_cells({0}));
        fr.file(DT + "/cpus/cpu@0/clock-frequency", dt_cells({600000000}));
        fr.file(DT + "/cpus/cpu@0/timebase-frequency", dt_cells({0}));
        fr.file(DT + "/cpus/cpu@0/i-cache-line-size", dt_cells({32}));
        fr.file(DT + "/cpus/cpu@0/dcr-controller", "");
        fr.file(DT + "/memory/name", text0("memory"));
        fr.file(DT + "/memory/device_type", text0("memory"));
        fr.file(DT + "/memory/reg", dt_cells({0, 0x10000000}));
        fr.file(DT + "/plb/name", text0("plb"));
        fr.file(DT + "/plb/compatible", std::string("ibm,plb-405ex\0ibm,plb4\0", 23));
        fr.file(DT + "/plb/ranges", "");
        fr.file(DT + "/plb/opb/name", text0("opb"));
        fr.file(DT + "/plb/opb/serial@ef600200/name", text0("serial"));
        fr.file(DT + "/plb/opb/serial@ef600200/device_type", text0("serial"));
        fr.file(DT + "/plb/opb/serial@ef600200/compatible", text0("ns16550"));
        fr.file(DT + "/plb/opb/serial@ef600200/reg", dt_cells({0xef600200, 8}));
        fr.file(DT + "/plb/opb/serial@ef600200/local-mac-address",
                std::string("\x02\x00\xff\x80\x00\x01", 6));
        fr.file(DT + "/plb/opb/serial@ef600300/name", text0("serial"));
        fr.file(DT + "/plb/opb/serial@ef600300/reg", dt_cells({0xef600300, 8}));
        fr.link("/proc/device-tree", "/sys/firmware/devicetree/base");
        fr.rlink("/sys/devices/system/cpu/cpu0/of_node", DT + "/cpus/cpu@0");
        Probed p = probe_and_sample(fr, "ppc405");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{});
        EXPECT_EQ(p.res.description["sysinfo"]["machine"], "ppc");
        EXPECT_EQ(p.res.description["sysinfo"]["platform"], "amcc,kilauea");
        EXPECT_EQ(propv(g_tree, "total_processors"), "1");
        EXPECT_EQ(propv(g_tree, "total_memory"), "256 mb");

        // The description's firmware beside the tree, node by node in the
        // tree's order: every file is a property of the same bytes, every
        // directory a child; the probe adds only the processor's "cpuid".
        std::function<void(const ojson &, const std::string &)> same = [&](const ojson &node,
                                                                           const std::string &dir) {
            SCOPED_TRACE(dir);
            std::string listing;
            FILE *ls = popen(("ls -A '" + fr.path() + dir + "'").c_str(), "r");
            char line[512];
            std::vector<std::string> files, dirs;
            while (ls && fgets(line, sizeof line, ls)) {
                std::string e = line;
                e.pop_back();
                struct stat st;
                ASSERT_EQ(lstat((fr.path() + dir + "/" + e).c_str(), &st), 0);
                (S_ISDIR(st.st_mode) ? dirs : files).push_back(e);
            }
            if (ls) pclose(ls);
            const ojson &props = node["props"];
            for (const std::string &f : files) {
                std::ifstream in(fr.path() + dir + "/" + f, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                ASSERT_TRUE(props.contains(f)) << f;
                const ojson &v = props[f];
                if (bytes.empty()) {
                    EXPECT_EQ(v, true) << f;
                    continue;
                }
                std::string hex;
                char b[3];
                for (unsigned char c : bytes) {
                    snprintf(b, sizeof b, "%02x", c);
                    hex += b;
                }
                ASSERT_TRUE(v.is_object()) << f << ": " << v.dump();
                EXPECT_EQ(v["bytes"], hex) << f;
            }
            for (const auto &[k, v] : props.items()) {
                if (std::find(files.begin(), files.end(), k) == files.end()) {
                    EXPECT_EQ(k, "cpuid") << "a property of the probe's own in " << dir;
                }
            }
            std::sort(dirs.begin(), dirs.end());
            size_t kids = node.contains("children") ? node["children"].size() : 0;
            ASSERT_EQ(kids, dirs.size());
            for (size_t i = 0; i < dirs.size(); i++) same(node["children"][i], dir + "/" + dirs[i]);
        };
        same(p.res.description["firmware"]["root"], DT);
        // The processor's clock is the tree's, where no frequency policy gives one.
        EXPECT_EQ(p.res.description["processors"][0]["clock_mhz"], 600);
    });
}

// A POWER partition without of_node links: a processor goes to the core
// whose first reg cell is its topology/core_id, whatever the names' order
// (@1c sorts before @4) or the core's status; without core_id files the
// processors are dealt in ascending reg order. Each core is one node.
TEST(LinuxProbeDefects, PowerThreadsGoToTheCoreOfTheirCoreId) {
    struct Case {
        const char *what;
        bool core_ids;
        const char *status_of_4;
        int first_of_4, first_of_1c; /* the first thread each core carries */
    } cases[] = {{"by core_id", true, "okay", 4, 8},
                 {"by core_id, one core disabled", true, "disabled", 4, 8},
                 {"by ascending reg", false, "okay", 4, 8},
                 // the kernel has the threads of a core it says is disabled: they are that core's
                 {"by ascending reg, one core disabled", false, "disabled", 8, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            FakeRoot fr;
            std::string info;
            for (int i = 0; i < 12; i++)
                info += "processor\t: " + std::to_string(i) +
                        "\ncpu\t\t: POWER7 (architected), altivec supported\n"
                        "clock\t\t: 3864.000000MHz\n\n";
            fr.file("/proc/cpuinfo", info + "timebase\t: 512000000\nplatform\t: pSeries\n");
            fr.file("/sys/devices/system/cpu/present", "0-11\n");
            fr.file("/sys/devices/system/cpu/online", "0-11\n");
            const std::string cpus = "/proc/device-tree/cpus";
            fr.file("/proc/device-tree/compatible", text0("IBM,9179-MHB"));
            fr.file(cpus + "/#address-cells", dt_cells({1}));
            // The kernel numbers the threads in the order of the cores' reg.
            struct Core {
                const char *unit;
                uint32_t reg;
                int first;
            } cores[] = {{"0", 0x0, 0}, {"1c", 0x1c, 8}, {"4", 0x4, 4}};
            for (const Core &k : cores) {
                std::string n = cpus + "/PowerPC,POWER7@" + k.unit;
                fr.file(n + "/name", text0("PowerPC,POWER7"));
                fr.file(n + "/device_type", text0("cpu"));
                fr.file(n + "/reg", dt_cells({k.reg}));
                fr.file(n + "/status", text0(k.reg == 4 ? c.status_of_4 : "okay"));
                fr.file(n + "/ibm,ppc-interrupt-server#s",
                        dt_cells({k.reg, k.reg + 1, k.reg + 2, k.reg + 3}));
                for (int t = 0; t < 4 && c.core_ids; t++)
                    fr.file("/sys/devices/system/cpu/cpu" + std::to_string(k.first + t) + "/topology/core_id",
                            std::to_string(k.reg) + "\n");
            }
            Probed p = probe_and_sample(fr, "power");
            ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
            EXPECT_EQ(count_units(), 12) << tree();
            EXPECT_EQ(propv(g_tree, "total_processors"), "12");
            // Each core node carries its first thread, its other threads below it.
            const ojson &kids = p.res.description["firmware"]["root"]["children"][0]["children"];
            ASSERT_EQ(kids.size(), 3u);
            for (const ojson &core : kids) {
                std::string reg = core["props"]["reg"]["bytes"];
                int want = reg == "00000000" ? 0 : reg == "00000004" ? c.first_of_4 : c.first_of_1c;
                EXPECT_EQ(core["props"]["cpuid"], want) << reg;
                ASSERT_EQ(core["children"].size(), 3u) << reg;
                for (int t = 0; t < 3; t++)
                    EXPECT_EQ(core["children"][size_t(t)]["props"]["cpuid"], want + t + 1);
            }
            // One node of each path name.
            std::set<std::string> names;
            each_node([&](const devtree_node *n, int) {
                if (n->dt_name && strncmp(n->dt_name, "cpu-unit(", 9) == 0) {
                    EXPECT_TRUE(names.insert(n->dt_name).second) << n->dt_name;
                }
            });
        });
    }
}

// A tree deeper than the probe keeps is cut at 64 levels, as deep as the
// generic module's walk reads, and the cut is said in the notes and in the
// description; every level kept reaches the merged tree.
TEST(LinuxProbeDefects, ADeepTreeIsKeptTo64LevelsAndTheCutIsSaid) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.file(DT + "/compatible", text0("deep,board"));
        std::string d = DT;
        for (int i = 1; i <= 70; i++) {
            d += "/n";
            fr.file(d + "/level", dt_cells({uint32_t(i)}));
        }
        Probed p = probe_and_sample(fr, "deep");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        int depth = 0;
        for (const ojson *n = &p.res.description["firmware"]["root"]; n->contains("children");
             n = &(*n)["children"][0]) {
            const ojson &c = (*n)["children"][0];
            if (!c["props"].contains("level")) break;
            depth++;
        }
        EXPECT_EQ(depth, 64);
        ASSERT_EQ(p.res.notes.size(), 1u) << testing::PrintToString(p.res.notes);
        EXPECT_NE(p.res.notes[0].find("deeper than 64 levels, left out"), std::string::npos)
            << p.res.notes[0];
        EXPECT_NE(p.res.description["description"].get<std::string>().find("deeper than 64 levels left out"),
                  std::string::npos);
        // The system node, board(0), then the tree's 64 levels.
        int deepest = 0;
        each_node([&](const devtree_node *n, int depth) {
            if (n->dt_name && strcmp(n->dt_name, "n") == 0) deepest = std::max(deepest, depth - 1);
        });
        EXPECT_EQ(deepest, 64) << tree();
    });
}

// ---- clocks, memory, mounts ----------------------------------------------------------

// A clock comes from the frequency policy, else the device tree's node,
// else cpuinfo; where none is known the processor has none, never "0 MHz".
TEST(LinuxProbeDefects, AClockIsKnownOrLeftOut) {
    struct Case {
        const char *what;
        bool policy, tree, cpuinfo;
        const char *clock;
    } cases[] = {{"policy", true, true, true, "1800 MHz"},
                 {"device tree", false, true, true, "1200 MHz"},
                 {"cpuinfo", false, false, true, "900 MHz"},
                 {"none", false, false, false, "<none>"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            FakeRoot fr;
            fr.file("/proc/cpuinfo", std::string("processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\n"
                                                 "CPU implementer\t: 0x41\nCPU architecture: 8\n") +
                                         (c.cpuinfo ? "cpu MHz\t\t: 900.000\n" : ""));
            fr.file("/sys/devices/system/cpu/present", "0\n");
            if (c.policy) {
                fr.file("/sys/devices/system/cpu/cpufreq/policy0/cpuinfo_max_freq", "1800000\n");
                fr.file("/sys/devices/system/cpu/cpufreq/policy0/related_cpus", "0\n");
            }
            if (c.tree) {
                fr.file(DT + "/compatible", text0("acme,board"));
                fr.file(DT + "/cpus/cpu@0/device_type", text0("cpu"));
                fr.file(DT + "/cpus/cpu@0/reg", dt_cells({0}));
                fr.file(DT + "/cpus/cpu@0/clock-frequency", dt_cells({0, 1200000000}));
                fr.rlink("/sys/devices/system/cpu/cpu0/of_node", DT + "/cpus/cpu@0");
            }
            Probed p = probe_and_sample(fr, "clock");
            ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
            const devtree_node *unit = first_named("cpu-unit(0)");
            ASSERT_NE(unit, nullptr) << tree();
            EXPECT_EQ(propv(unit, "clock-frequency"), c.clock) << tree();
        });
    }
}

// Without /proc/meminfo the NUMA nodes' totals give the memory.
TEST(LinuxProbeDefects, MemoryFromTheNumaNodes) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(2, "0-1");
        fr.file("/sys/devices/system/node/node0/meminfo", "Node 0 MemTotal:        1048576 kB\n"
                                                          "Node 0 MemFree:          524288 kB\n");
        fr.file("/sys/devices/system/node/node1/meminfo", "Node 1 MemTotal:        2097152 kB\n");
        fr.dir("/sys/devices/system/node/possible");
        Probed p = probe_and_sample(fr, "numa");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(propv(g_tree, "total_memory"), "3072 mb");
    });
}

// A memory map of more ranges than one value holds: adjacent ranges are
// joined, and what still does not fit is cut with a note.
TEST(LinuxProbeDefects, LongMemoryMapsAreJoinedThenCut) {
    struct Case {
        const char *what;
        int ranges;
        bool adjacent;
        const char *total;
        bool cut;
    } cases[] = {{"5000 adjacent ranges make one", 5000, true, "5000 mb", false},
                 {"5000 ranges apart: 2048 kept", 5000, false, "2048 mb", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            FakeRoot fr;
            fr.cpus(1, "0");
            char b[32];
            for (int i = 0; i < c.ranges; i++) {
                unsigned long long start = (unsigned long long)i << (c.adjacent ? 20 : 21);
                std::string d = "/sys/firmware/memmap/" + std::to_string(c.ranges - 1 - i);
                snprintf(b, sizeof b, "0x%llx\n", start);
                fr.file(d + "/start", b);
                snprintf(b, sizeof b, "0x%llx\n", start + (1 << 20) - 1);
                fr.file(d + "/end", b);
                fr.file(d + "/type", "System RAM\n");
            }
            Probed p = probe_and_sample(fr, "memmap");
            ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
            EXPECT_EQ(propv(g_tree, "total_memory"), c.total);
            bool noted = false;
            for (const std::string &n : p.res.notes)
                noted = noted || n.find("memory ranges beyond") != std::string::npos;
            EXPECT_EQ(noted, c.cut) << testing::PrintToString(p.res.notes);
        });
    }
}

// A copy whose mount table is /proc/mounts alone (no device numbers, no
// device nodes): the mount's source names the disk's partition.
TEST(LinuxProbeDefects, MountsOfProcMountsFoundByName) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.meminfo(1 << 20);
        const std::string pci = "/sys/devices/pci0000:00/0000:00:02.0";
        fr.pci(pci, 0x1af4, 0x1042, 0x018000, "virtio-pci");
        fr.rlink(pci + "/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
        fr.disk(pci + "/virtio0/block/vda", "254:0", {{"vda1", {"254:1", 1}}});
        fr.file("/proc/mounts", "/dev/vda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n");
        Probed p = probe_and_sample(fr, "mounts");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        const devtree_node *vd = first_named("vd(0)");
        ASSERT_NE(vd, nullptr) << tree();
        EXPECT_EQ(propv(vd, "mounted_partitions"), "1") << tree();
        EXPECT_EQ(p.res.description["mounts"][0]["special"], "/dev/dsk/c0d0s1");
    });
}

// ---- one node of many properties -------------------------------------------------------

// Every property of a wide node reaches the firmware copy in its order; a
// node of more than the description holds is cut with a note.
TEST(LinuxProbeDefects, AWideNodeIsWholeInOrder) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.file(DT + "/compatible", text0("wide,board"));
        for (int i = 0; i < 3000; i++) fr.file(DT + "/wide/p" + std::to_string(i), dt_cells({uint32_t(i)}));
        Probed p = probe_and_sample(fr, "wide");
        ASSERT_FALSE(p.fatal) << testing::PrintToString(th_log_texts());
        const ojson &props = p.res.description["firmware"]["root"]["children"][0]["props"];
        ASSERT_EQ(props.size(), 3001u);  // and "name"
        auto it = props.begin();
        EXPECT_EQ(it.key(), "name");
        for (int i = 0; i < 3000; i++) {
            ++it;
            EXPECT_EQ(it.key(), "p" + std::to_string(i));  // in natural order
        }
        // Loaded as the firmware: the library reads them all.
        int n = 0;
        for (prom_node *w = root_node ? root_node->child : nullptr; w; w = w->sibling)
            for (prom_prop *q = w->props; q; q = q->next) n++;
        EXPECT_GE(n, 3001);
    });
}

// ---- the root itself ----------------------------------------------------------------

// A root prefix that is no machine's is said as such.
TEST(LinuxProbeDefects, ARootMustHoldSysOrProc) {
    FakeRoot fr;
    fr.file("/file", "x");
    fr.dir("/empty");
    fr.dir("/machine/proc");
    fr.dir("/linked/real/sys");
    fr.link("/linked/sys", "/real/sys");  // inside the root, as the root reads it
    struct Case {
        std::string dir;
        bool ok;
        std::string why;
    } cases[] = {{"/", true, ""},
                 {fr.path() + "/machine", true, ""},
                 {fr.path() + "/linked", true, ""},
                 {fr.path() + "/nothing", false, fr.path() + "/nothing does not exist"},
                 {fr.path() + "/file", false, fr.path() + "/file is not a directory"},
                 {fr.path() + "/empty", false, fr.path() + "/empty holds no /sys or /proc"}};
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(sysif::root_holds_machine(c.dir, &why), c.ok) << c.dir;
        EXPECT_EQ(why, c.why) << c.dir;
    }
}

// The root a check found holding a machine is opened once: its reader reads
// the directory that was checked, even after another took its name.
TEST(LinuxProbeDefects, TheCheckedRootIsTheOneRead) {
    FakeRoot fr;
    fr.file("/m/proc/version", "checked");
    fr.file("/other/proc/version", "other");
    const std::string m = fr.path() + "/m";
    ASSERT_TRUE(sysif::root_holds_machine(m, nullptr));
    ASSERT_EQ(rename(m.c_str(), (m + ".old").c_str()), 0);
    fr.file("/m/proc/version", "replaced");
    int fd = sysif::take_checked_root(m + "/");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sysif::take_checked_root(m), -1);  // handed out once
    sysif::Reader r(m, fd);
    std::string v;
    ASSERT_TRUE(r.read_line("/proc/version", &v));
    EXPECT_EQ(v, "checked");

    // A start on another root closes what the check kept; a failed check keeps nothing.
    ASSERT_TRUE(sysif::root_holds_machine(m, nullptr));
    EXPECT_EQ(sysif::take_checked_root(fr.path() + "/other"), -1);
    EXPECT_EQ(sysif::take_checked_root(m), -1);
    fr.dir("/empty");
    EXPECT_FALSE(sysif::root_holds_machine(fr.path() + "/empty", nullptr));
    EXPECT_EQ(sysif::take_checked_root(fr.path() + "/empty"), -1);
}

}  // namespace
