// linux.so.2, the platform module of Linux machines, loaded through the
// shared library as a host loads it.
//
// The machines are made-up Linux roots, probed and frozen into descriptions
// (as a capture is), that carry the Linux facts as the file
// "/etc/configd/linux-facts" of their system root. The module home holds
// every bundled platform module, so that the tests also show which module
// each machine gets. Modules stay loaded for the life of a process, so each
// test runs in a child of its own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "fakeroot.h"
#include "isolated.h"
#include "machine.h"
#include "modhome.h"
#include "rootfiles.h"
#include "sysif/linux/probe.h"
#include "testhost.h"
#include "treeview.h"
#include "treewatch.h"

using ojson = nlohmann::ordered_json;

namespace {

// Every bundled platform module, to show which one each machine gets.
std::string module_home() {
    static std::string home = private_module_home(
        "linux_module",
        {{"platform", "DEFAULT.so.2"}, {"platform", "mirova.so.2"}, {"platform", "linux.so.2"}});
    return home;
}

// The Linux module and the fallback, for the tests that watch the tree:
// the test loads linux.so.2 first, into the global scope, so that the
// library takes the patched object; no other candidate may be loaded after
// it, or that one's vector would bind to the Linux module's by its name.
std::string watch_home() {
    static std::string home =
        private_module_home("linux_module_watch", {{"platform", "DEFAULT.so.2"}, {"platform", "linux.so.2"}});
    return home;
}

// ---- the merged tree -----------------------------------------------------------------

// The system node of the last sample, noted by the module's slot 10 (the
// library loads the module object the test patched first). The names are
// final once the sample is over.
devtree_node *&g_tree = treewatch::tree();

using treeview::prop;
using treeview::propv;
const devtree_node *at(const std::string &path) { return treeview::at(g_tree, path); }
std::string tree() { return treeview::text(g_tree, true); }

// The file name of the platform module the library selected.
std::string chosen_module() {
    Dl_info info;
    if (machv == nullptr || dladdr(reinterpret_cast<void *>(machv->mv_probe), &info) == 0 || !info.dli_fname)
        return "<none>";
    std::string f = info.dli_fname;
    return f.substr(f.rfind('/') + 1);
}

// ---- machines ------------------------------------------------------------------------

const std::string PCI0 = "/sys/devices/pci0000:00";

// A memory device record of the system management firmware (type 17) of
// `mb` megabytes of DDR4 at the locator.
std::string memory_record(unsigned mb, const std::string &locator) {
    std::string b(0x22, '\0');
    b[0] = 17;
    b[1] = 0x22;
    b[0x0c] = char(mb & 0xff);
    b[0x0d] = char(mb >> 8);
    b[0x10] = 1;  // the first text
    b[0x12] = 0x1a;
    b[0x15] = char(3200 & 0xff);
    b[0x16] = char(3200 >> 8);
    return b + locator + std::string(2, '\0');
}

// Two processors, two memory modules of one locator, a virtio disk with two partitions (the first mounted), a
// virtio network function with eth0, and a host bridge.
void small_machine(FakeRoot &fr) {
    fr.small_machine();
    std::string blk = PCI0 + "/0000:00:02.0";
    fr.pci(blk, 0x1af4, 0x1042, 0x018000, "virtio-pci");
    fr.rlink(blk + "/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
    fr.disk(blk + "/virtio0/block/vda", "254:0", {{"vda1", {"254:1", 1}}, {"vda2", {"254:2", 2}}});
    std::string net = PCI0 + "/0000:00:03.0";
    fr.pci(net, 0x1af4, 0x1041, 0x020000, "virtio-pci");
    fr.rlink(net + "/virtio1/driver", "/sys/bus/virtio/drivers/virtio_net");
    fr.net("eth0", net + "/virtio1", 2, 1, "02:fc:00:00:00:01");
    fr.file("/proc/self/mountinfo", "20 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n");
    fr.file("/sys/firmware/dmi/entries/17-0/raw", memory_record(2048, "DIMM A"));
    fr.file("/sys/firmware/dmi/entries/17-1/raw", memory_record(2048, "DIMM A"));
}

// The physical path of the instance line of driver `drv` instance `inst`.
std::string inst_path(const ojson &d, const std::string &drv, int inst) {
    for (const ojson &l : d["path_to_inst"])
        if (l[1] == inst && l[2] == drv) return l[0];
    ADD_FAILURE() << "no instance line " << drv << " " << inst;
    return "";
}

// The description of the small machine, probed and frozen.
ojson frozen_small_machine() {
    FakeRoot fr;
    small_machine(fr);
    sysif::Reader r(fr.path());
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    EXPECT_TRUE(sysif::freeze_live(r, res, &err)) << err;
    // The description's own facts (when the probe gathers them) give way to the test's file.
    res.description.erase("linux");
    return res.description;
}

// The facts of the small machine as the probe writes them; `extra` is added at the end.
std::string small_facts(const ojson &d, const std::string &extra = "") {
    std::string blk = inst_path(d, "virtio_blk", 0), net = inst_path(d, "eth", 0);
    std::string disk = inst_path(d, "vd", 0);
    return "0 linux-facts\n"
           "1 disk linux-name=\"vda\" path=\"" +
           disk +
           "\" blocks=\"41943040\" block-size=\"512\""
           " size-bytes=\"21474836480\" vendor=\"0x1af4\" model=\"QEMU disk\" serial=\"S123\" "
           "rotational=\"1\"\n"
           "2 partition linux-name=\"vda1\" number=\"1\" start=\"2048\" blocks=\"2097152\" "
           "size-bytes=\"1073741824\""
           " mounted-on=\"/\"\n"
           "2 partition linux-name=\"vda2\" number=\"2\" start=\"2099200\" blocks=\"1000\" "
           "size-bytes=\"512000\"\n"
           "1 pci-function address=\"0000:00:02.0\" path=\"" +
           blk +
           "\" vendor-id=\"1af4\" device-id=\"1042\""
           " class=\"018000\" vendor-name=\"Red Hat, Inc.\" device-name=\"Virtio 1.0 block device\""
           " numa-node=\"0\" driver=\"virtio-pci\"\n"
           "1 pci-function address=\"0000:00:03.0\" path=\"" +
           net +
           "\" vendor-id=\"1af4\" device-id=\"1041\""
           " class=\"020000\" vendor-name=\"Red Hat, Inc.\" device-name=\"Virtio 1.0 network device\""
           " link-speed=\"8.0 GT/s PCIe\" link-width=\"8\" slot=\"3\"\n"
           "1 numa-node id=\"0\" cpus=\"0-1\" memory-bytes=\"4294967296\" distances=\"10\"\n"
           "1 package id=\"0\" cpus=\"0,1\" model=\"Test CPU @ 2.00GHz\"\n"
           "2 core id=\"0\" cpus=\"0\"\n"
           "2 core id=\"1\" cpus=\"1\"\n"
           "1 cache level=\"1\" type=\"data\" size-bytes=\"32768\" line-bytes=\"64\" ways=\"8\" cpus=\"0\"\n"
           "1 cache level=\"1\" type=\"data\" size-bytes=\"32768\" line-bytes=\"64\" ways=\"8\" cpus=\"1\"\n"
           "1 cache level=\"3\" type=\"unified\" size-bytes=\"16777216\" line-bytes=\"64\" cpus=\"1,0\"\n"
           "1 cache level=\"4\" type=\"unified\" size-bytes=\"100\" cpus=\"5\"\n"
           "1 processor id=\"0\" model=\"Test CPU @ 2.00GHz\" max-mhz=\"2000\" package=\"0\" core=\"0\""
           " numa-node=\"0\"\n"
           "1 processor id=\"1\" model=\"Test CPU @ 2.00GHz\" package=\"0\" core=\"1\" numa-node=\"0\"\n"
           "1 dmi bios-vendor=\"SeaBIOS\" bios-version=\"1.16\" chassis-type=\"23\""
           " product-name=\"Standard PC\" sys-vendor=\"QEMU\"\n"
           "1 memory-device locator=\"DIMM A\" size-bytes=\"2147483648\" type=\"DDR4\" serial=\"S1\"\n"
           "1 memory-device locator=\"DIMM A\" size-bytes=\"2147483648\" type=\"DDR4\" serial=\"S2\"\n"
           "1 memory-device locator=\"DIMM B\" size-bytes=\"4294967296\" type=\"RAM\" manufacturer=\"QEMU\"\n"
           "1 infiniband name=\"mlx4_0\" node-guid=\"0002:c903:000c:b790\" pci-address=\"0000:00:03.0\"\n"
           "2 port number=\"1\" state=\"4: ACTIVE\" rate=\"40 Gb/sec (4X QDR)\"\n"
           "1 gpu name=\"card0\" pci-address=\"0000:00:02.0\"\n"
           "1 usb-device name=\"1-1\" vendor-id=\"0627\" product-id=\"0001\" product=\"QEMU USB Tablet\""
           " speed-mbps=\"480\"\n"
           "1 pmem-device name=\"pmem0\" size-bytes=\"68719476736\"\n"
           "1 network name=\"eth0\" address=\"02:fc:00:00:00:01\" type=\"1\"\n" +
           extra;
}

// Loads the description with the facts file (none when `facts` is null)
// and samples it; with `watch` the tree is noted (g_tree).
bool sample(ojson d, const char *facts, const char *tag, bool watch = true) {
    if (facts) d["files"]["/etc/configd/linux-facts"] = facts;
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/linux_module_" + tag + ".json";
    std::ofstream(path) << d.dump(1);
    std::string err = load_machine_file(path);
    EXPECT_EQ(err, "");
    std::string home = watch ? watch_home() : module_home();
    setenv("VELMOHOME", home.c_str(), 1);
    std::string perr;
    if (watch) {
        EXPECT_TRUE(treewatch::patch_module_object(home + "/lib/platform/cfg/linux.so.2", &perr)) << perr;
    }
    g_tree = nullptr;
    th_clear_log();
    return !th_fatal([] { do_main(); });
}

// ---- the cases -----------------------------------------------------------------------------

// Which module each machine gets: the Linux module for a machine with the
// facts, the generic one for a Linux machine without them, and the bundled
// machines the modules they had before, so that their trees stay as they were.
TEST(LinuxModule, ChosenForMachinesWithFacts) {
    struct Case {
        const char *what;
        std::function<bool()> load;
        const char *module;
    } cases[] = {
        {"facts",
         [] {
             return sample(frozen_small_machine(), small_facts(frozen_small_machine()).c_str(), "c1", false);
         },
         "linux.so.2"},
        {"no facts", [] { return sample(frozen_small_machine(), nullptr, "c2", false); }, "DEFAULT.so.2"},
        {"server",
         [] {
             EXPECT_EQ(load_machine_file(std::string(CONFIGD_SOURCE_DIR) + "/machines/server.json"), "");
             setenv("VELMOHOME", module_home().c_str(), 1);
             return !th_fatal([] { do_main(); });
         },
         "mirova.so.2"},
        {"workstation",
         [] {
             EXPECT_EQ(load_machine_file(std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json"), "");
             setenv("VELMOHOME", module_home().c_str(), 1);
             return !th_fatal([] { do_main(); });
         },
         "DEFAULT.so.2"},
        // The native backend, below a root prefix and on the running system.
        {"sysroot",
         [] {
             FakeRoot fr;
             small_machine(fr);
             char err[512] = "";
             EXPECT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
             setenv("VELMOHOME", module_home().c_str(), 1);
             return !th_fatal([] { do_main(); });
         },
         "linux.so.2"},
        {"this machine",
         [] {
             configd_machine_native();
             setenv("VELMOHOME", module_home().c_str(), 1);
             return !th_fatal([] { do_main(); });
         },
         "linux.so.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (strcmp(c.what, "this machine") == 0 && access("/sys/devices/system/cpu", R_OK) != 0) continue;
        run_isolated([&] {
            ASSERT_TRUE(c.load()) << testing::PrintToString(th_log_texts());
            EXPECT_EQ(chosen_module(), c.module);
        });
    }
}

// Every kind of fact on the small machine: the generic module's nodes keep
// their names and the library's properties and gain the facts; the nodes of
// the module's own hang below the system node.
TEST(LinuxModule, FactsPlacedInTheTree) {
    const std::string BLK = "board(0)/pci(0)/virtio_blk(0)", VDA = BLK + "/vd(0)",
                      ETH = "board(0)/pci(0)/eth(0)";
    struct Want {
        std::string node;  // path of names below the system node; "" is the system node
        const char *prop;
        const char *value;  // null: the node has no such property
    } wants[] = {
        // The system node: one interface, counted by attachment; the product's identity.
        {"", "total_network_devices", "1"},
        {"", "total_processors", "2"},
        {"", "product-name", "Standard PC"},
        {"", "product-vendor", "QEMU"},
        // PCI functions: the Linux address, ids in hexadecimal beside the library's decimal "device-id".
        {BLK, "linux-name", "0000:00:02.0"},
        {BLK, "pci-address", "0000:00:02.0"},
        {BLK, "vendor-id", "1af4"},
        {BLK, "pci-device-id", "1042"},
        {BLK, "device-id", "4162"},
        {BLK, "class-code", "018000"},
        {BLK, "vendor-name", "Red Hat, Inc."},
        {BLK, "device-name", "Virtio 1.0 block device"},
        {BLK, "model", "1af4:1042 virtio-pci"},
        {BLK, "drm-card", "card0"},
        // The disk: Linux name, size in bytes beside the text, partitions mounted or not.
        {VDA, "name", "c0d0"},
        {VDA, "linux-name", "vda"},
        {VDA, "size-bytes", "21474836480"},
        {VDA, "size", "21 GB"},
        {VDA, "model", "QEMU disk"},
        {VDA, "serial", "S123"},
        {VDA, "mounted_partitions", "1"},
        {VDA + "/c0d0s1", "name", "/"},
        {VDA + "/c0d0s1", "linux-name", "vda1"},
        {VDA + "/c0d0s1", "size", "1.1 GB"},
        {VDA + "/c0d0s1", "mounted", nullptr},
        {VDA + "/c0d0s2", "device_type", "partition"},
        {VDA + "/c0d0s2", "mounted", "no"},
        {VDA + "/c0d0s2", "linux-name", "vda2"},
        {VDA + "/c0d0s2", "size", "512 kB"},
        // The interface: the library's address and the usual form beside it; InfiniBand by the function.
        {ETH, "ether", "2:fc:0:0:0:1"},
        {ETH, "hardware-address", "02:fc:00:00:00:01"},
        {ETH, "link-speed", "8.0 GT/s PCIe"},
        {ETH, "infiniband-device", "mlx4_0"},
        {ETH, "node-guid", "0002:c903:000c:b790"},
        {ETH + "/infiniband-port(1)", "state", "4: ACTIVE"},
        // Processors keep their library properties and gain their place.
        {"board(0)/cpu-unit(1)", "model", "Test CPU @ 2.00GHz"},
        {"board(0)/cpu-unit(1)", "package", "0"},
        {"board(0)/cpu-unit(1)", "core", "1"},
        {"board(0)/cpu-unit(1)", "numa-node", "0"},
        {"board(0)/cpu-unit(1)", "status", "online"},
        // The hierarchy: each cache below the smallest part whose processors it serves,
        // whatever order its list is written in; one of no part below the system node.
        {"package(0)", "cpus", "0-1"},
        {"package(0)", "cores", "2"},
        {"package(0)", "model", "Test CPU @ 2.00GHz"},
        {"package(0)/core(1)", "cpus", "1"},
        {"package(0)/core(1)/cache(1)", "level", "1"},
        {"package(0)/core(1)/cache(1)", "cache-type", "data"},
        {"package(0)/core(1)/cache(1)", "size", "32 KiB"},
        {"package(0)/core(1)/cache(1)", "size-bytes", "32768"},
        {"package(0)/cache(2)", "size", "16 MiB"},
        {"cache(3)", "cpus", "5"},
        {"numa-node(0)", "memory", "4.0 GiB"},
        {"numa-node(0)", "memory-bytes", "4294967296"},
        {"numa-node(0)", "distances", "10"},
        {"bios", "vendor", "SeaBIOS"},
        {"bios", "version", "1.16"},
        {"chassis", "chassis-type", "Rack Mount Chassis"},
        {"chassis", "chassis-type-code", "23"},
        // Memory modules of one locator each take their own record; one that
        // no module of the firmware copy took has a node of its own.
        {"board(0)/memory/dimm(0)", "serial", "S1"},
        {"board(0)/memory/dimm(1)", "serial", "S2"},
        {"board(0)/memory/dimm(1)", "size", "2.0 GiB"},
        {"board(0)/memory/dimm(1)", "model", "2048 MB DDR4 3200"},
        {"memory-device(2)", "manufacturer", "QEMU"},
        {"memory-device(2)", "size", "4.0 GiB"},
        {"usb-device(1-1)", "product", "QEMU USB Tablet"},
        {"pmem-device(pmem0)", "size", "69 GB"},
        // Clusters: their cores by ids that count within the cluster, the cache of a cluster below it.
        {"package(1)", "cores", "3"},
        {"package(1)/cluster(0)/cache(4)", "size", "1.0 MiB"},
        {"package(1)/cluster(0)/core(1)", "cpus", "3"},
        {"package(1)/cluster(1)/core(0)", "cpus", "4-5"},
    };
    run_isolated([&] {
        ojson d = frozen_small_machine();
        // A package with clusters, listed after the cache of its cluster.
        std::string clustered = "1 cache level=\"2\" type=\"unified\" size-bytes=\"1048576\" cpus=\"2-3\"\n"
                                "1 package id=\"1\" cpus=\"2-5\"\n"
                                "2 cluster id=\"0\" cpus=\"2,3\"\n"
                                "3 core id=\"0\" cpus=\"2\"\n"
                                "3 core id=\"1\" cpus=\"3\"\n"
                                "2 cluster id=\"1\" cpus=\"4-5\"\n"
                                "3 core id=\"0\" cpus=\"4-5\"\n";
        ASSERT_TRUE(sample(d, small_facts(d, clustered).c_str(), "all"))
            << testing::PrintToString(th_log_texts());
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{}) << tree();
        for (const Want &w : wants) {
            const devtree_node *n = at(w.node);
            ASSERT_NE(n, nullptr) << w.node << "\n" << tree();
            const char *v = prop(n, w.prop);
            EXPECT_EQ(v ? v : "<none>", std::string(w.value ? w.value : "<none>")) << w.node << " " << w.prop;
        }
        // Nodes named by their id have short path names; a core's runs through its package's.
        EXPECT_STREQ(at("package(0)")->dt_pathname, "package(0)");
        EXPECT_STREQ(at("package(0)/core(1)")->dt_pathname, "package(0).core(1)");
        EXPECT_STREQ(at("package(1)/cluster(1)/core(0)")->dt_pathname, "package(1).cluster(1).core(0)");
        EXPECT_STREQ(at(VDA + "/c0d0s2")->dt_pathname, "c0d0s2");
        EXPECT_EQ(at("baseboard"), nullptr);
        EXPECT_EQ(at("memory-device(0)"), nullptr);
    });
}

// Facts that are wrong or hostile cost only themselves: a second package or
// core of one id, lists that are no lists, sizes that are no numbers,
// names that would forge node names; and a text whose root is not the facts
// entry gives no facts at all.
TEST(LinuxModule, BadFactsAreLeftOut) {
    run_isolated([] {
        ojson d = frozen_small_machine();
        std::string extra = "1 package id=\"0\" cpus=\"0\"\n"
                            "1 package id=\"x\"\n"
                            "1 package id=\"7\" cpus=\"3-1\"\n"
                            "2 core id=\"0\" cpus=\"0\"\n"
                            "2 core id=\"0\" cpus=\"1\"\n"
                            "1 cache level=\"2\" size-bytes=\"12kB\" cpus=\"0,,1\"\n"
                            "1 usb-device name=\"1-1) x(\" product=\"forged\"\n"
                            "1 network name=\"eth0\" address=\"zz:00\"\n";
        ASSERT_TRUE(sample(d, small_facts(d, extra).c_str(), "bad"));
        EXPECT_EQ(th_log_texts(),
                  (std::vector<std::string>{
                      "linux: /etc/configd/linux-facts: second package 0; left out\n",
                      "linux: /etc/configd/linux-facts: package without a usable id; left out\n",
                      "linux: /etc/configd/linux-facts: second core 0 in one package; left out\n"}))
            << tree();
        EXPECT_EQ(propv(at("package(0)"), "cpus"), "0-1");
        const devtree_node *p7 = at("package(7)");
        ASSERT_NE(p7, nullptr) << tree();
        EXPECT_EQ(prop(p7, "cpus"), nullptr);
        EXPECT_NE(at("package(7)/core(0)"), nullptr);
        const devtree_node *c4 = at("cache(4)");
        ASSERT_NE(c4, nullptr) << tree();
        EXPECT_EQ(prop(c4, "size"), nullptr);
        EXPECT_EQ(prop(c4, "cpus"), nullptr);
        EXPECT_EQ(propv(c4, "level"), "2");
        EXPECT_EQ(tree().find("forged"), std::string::npos);
        // The first fact of an interface wins.
        EXPECT_EQ(propv(at("board(0)/pci(0)/eth(0)"), "hardware-address"), "02:fc:00:00:00:01");
    });
    run_isolated([] {
        ojson d = frozen_small_machine();
        ASSERT_TRUE(sample(d, "0 other\n1 disk linux-name=\"vda\"\n", "notfacts"));
        EXPECT_EQ(th_log_texts(),
                  (std::vector<std::string>{
                      "linux: /etc/configd/linux-facts: not a facts text (no single root entry "
                      "\"linux-facts\"); facts left out\n"}));
        EXPECT_EQ(chosen_module(), "linux.so.2");
        EXPECT_EQ(propv(g_tree, "total_network_devices"), "1");
        EXPECT_EQ(prop(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), "linux-name"), nullptr);
        EXPECT_EQ(at("package(0)"), nullptr);
    });
}

// The facts follow the file: a machine whose facts change shows the new ones
// at the next sample, and one whose file goes keeps the module but loses the
// facts; the same file read again changes nothing.
TEST(LinuxModule, FactsFollowTheFile) {
    run_isolated([] {
        ojson d = frozen_small_machine();
        std::string facts = small_facts(d);
        ASSERT_TRUE(sample(d, facts.c_str(), "f1"));
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), "serial"), "S123");
        ASSERT_TRUE(sample(d, facts.c_str(), "f1"));
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), "serial"), "S123");
        std::string changed = facts;
        changed.replace(changed.find("S123"), 4, "S999");
        ASSERT_TRUE(sample(d, changed.c_str(), "f2"));
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), "serial"), "S999");
        ASSERT_TRUE(sample(d, nullptr, "f3"));
        EXPECT_EQ(chosen_module(), "linux.so.2");
        EXPECT_EQ(prop(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), "serial"), nullptr) << tree();
        EXPECT_EQ(at("package(0)"), nullptr);
        EXPECT_EQ(propv(at("board(0)/pci(0)/eth(0)"), "hardware-address"), "02:fc:00:00:00:01");
    });
}

// ---- the shared dumps of real machines --------------------------------------------------

using rootfiles::entries;
using rootfiles::line_of;
using rootfiles::link_text;

bool is_number(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<const devtree_node *> named(const std::string &prefix) { return treeview::named(g_tree, prefix); }
std::vector<const devtree_node *> with_prop(const char *name, const std::string &value) {
    return treeview::with_prop(g_tree, name, value);
}

// The tree as text without what moves from sample to sample (the time and the sample's number).
std::string steady_text() { return treeview::text(g_tree, true, {"timestamp", "timestamp_raw", "sample#"}); }

// Each class of the facts that a dump's own files show, checked against
// the tree of its capture: packages, cores, caches, NUMA nodes with memory,
// disk sizes, PCI addresses and ids, interface addresses, firmware
// identity; and that the dump read natively gives the same tree. A class
// the dump does not hold is not looked for. With live (the running machine)
// the processor hierarchy's counts and the native reading are left out.
void check_dump(const std::string &root, bool live = false) {
    const std::string cpu = root + "/sys/devices/system/cpu";
    std::set<std::string> packages, cores, caches;
    for (const std::string &c : entries(cpu)) {
        if (c.size() <= 3 || c.compare(0, 3, "cpu") != 0 || !is_number(c.substr(3))) continue;
        // A package of no id (-1, as POWER partitions have it) is the processors that share one.
        std::string pkg = line_of(cpu + "/" + c + "/topology/physical_package_id");
        if (pkg == "-1") pkg = "siblings " + line_of(cpu + "/" + c + "/topology/core_siblings_list");
        std::string core = line_of(cpu + "/" + c + "/topology/core_id");
        // Where the firmware numbers no packages (-1), the processors that
        // share one make it.
        if (pkg == "-1") pkg = "siblings " + line_of(cpu + "/" + c + "/topology/core_siblings_list");
        if (!pkg.empty()) packages.insert(pkg);
        if (!pkg.empty() && !core.empty()) cores.insert(pkg + "/" + core);
        for (const std::string &k : entries(cpu + "/" + c + "/cache")) {
            std::string d = cpu + "/" + c + "/cache/" + k;
            std::string shared = line_of(d + "/shared_cpu_map");
            if (k.compare(0, 5, "index") == 0 && !line_of(d + "/level").empty() && !shared.empty())
                caches.insert(line_of(d + "/level") + "/" + line_of(d + "/type") + "/" + shared);
        }
    }
    std::map<std::string, unsigned long long> numa;
    const std::string node = root + "/sys/devices/system/node";
    for (const std::string &n : entries(node)) {
        if (n.compare(0, 4, "node") != 0 || !is_number(n.substr(4))) continue;
        std::ifstream in(node + "/" + n + "/meminfo");
        unsigned long long kb = 0;
        for (std::string l; std::getline(in, l);)
            if (size_t at = l.find("MemTotal:"); at != std::string::npos)
                kb = strtoull(l.c_str() + at + 9, nullptr, 10);
        numa[n.substr(4)] = kb * 1024;
    }

    sysif::Reader r(root);
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    ASSERT_TRUE(sysif::freeze_live(r, res, &err)) << err;
    ASSERT_TRUE(res.description.contains("linux")) << "the probe gathered no Linux facts";
    ASSERT_TRUE(sample(res.description, nullptr, "dump")) << testing::PrintToString(th_log_texts());
    ASSERT_EQ(chosen_module(), "linux.so.2");
    for (const std::string &l : th_log_texts()) EXPECT_EQ(l.find("linux:"), std::string::npos) << l;

    // Other tests may take a processor of the running machine off line meanwhile.
    if (!live) {
        EXPECT_EQ(named("package(").size(), packages.size());
        EXPECT_EQ(named("core(").size(), cores.size());
        EXPECT_EQ(named("cache(").size(), caches.size());
    }
    for (const devtree_node *c : named("cache(")) {
        EXPECT_NE(prop(c, "level"), nullptr);
        EXPECT_NE(prop(c, "cpus"), nullptr) << c->dt_name;
    }
    // A cache hangs below the part whose processors are exactly its own, or below the system node.
    for (const devtree_node *c : named("cache(")) {
        if (c->dt_parent == g_tree) continue;
        EXPECT_EQ(propv(c->dt_parent, "cpus"), propv(c, "cpus")) << c->dt_name;
    }
    EXPECT_EQ(named("numa-node(").size(), numa.size());
    for (const auto &[id, bytes] : numa) {
        const devtree_node *n = at("numa-node(" + id + ")");
        ASSERT_NE(n, nullptr) << "numa-node " << id;
        EXPECT_NE(prop(n, "cpus"), nullptr) << id;
        if (bytes > 0) {
            EXPECT_EQ(propv(n, "memory-bytes"), std::to_string(bytes)) << id;
        }
    }

    for (const std::string &b : entries(root + "/sys/block")) {
        std::string t = link_text(root + "/sys/block/" + b);
        std::string size = line_of(root + "/sys/block/" + b + "/size");
        if (t.empty() || t.find("/virtual/") != std::string::npos || !is_number(size) || size == "0")
            continue;
        std::vector<const devtree_node *> disks = with_prop("linux-name", b);
        ASSERT_EQ(disks.size(), 1u) << b;
        EXPECT_EQ(propv(disks[0], "size-bytes"), std::to_string(std::stoull(size) * 512)) << b;
    }
    for (const std::string &f : entries(root + "/sys/bus/pci/devices")) {
        if (link_text(root + "/sys/bus/pci/devices/" + f).find("devices/pci") == std::string::npos) continue;
        std::vector<const devtree_node *> fn = with_prop("pci-address", f);
        ASSERT_EQ(fn.size(), 1u) << f;
        std::string vendor = line_of(root + "/sys/bus/pci/devices/" + f + "/vendor");
        if (vendor.compare(0, 2, "0x") == 0) {
            EXPECT_EQ(propv(fn[0], "vendor-id"), vendor.substr(2)) << f;
        }
    }
    for (const std::string &n : entries(root + "/sys/class/net")) {
        std::string t = link_text(root + "/sys/class/net/" + n);
        std::string a = line_of(root + "/sys/class/net/" + n + "/address");
        std::vector<const devtree_node *> itf = with_prop("name", n);
        if (t.empty() || t.find("/virtual/") != std::string::npos || a.empty() || itf.empty()) continue;
        EXPECT_EQ(propv(itf[0], "hardware-address"), a) << n;
    }
    std::string bios = line_of(root + "/sys/class/dmi/id/bios_vendor");
    if (!bios.empty()) {
        EXPECT_NE(at("bios"), nullptr) << tree();
    }

    // The dump read natively, below its root, gives the tree of its capture
    // (the running machine's usage figures move between the two).
    if (live) return;
    std::string captured = steady_text();
    char serr[512] = "";
    ASSERT_EQ(configd_machine_sysroot(root.c_str(), serr, sizeof serr), 0) << serr;
    g_tree = nullptr;
    ASSERT_FALSE(th_fatal([] { do_main(); })) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(steady_text(), captured);
}

// The machine that runs the tests, read live: what its files show is in the tree.
TEST(LinuxModule, TheRunningMachine) {
    if (access("/sys/class/block", R_OK) != 0 || access("/proc/self/mountinfo", R_OK) != 0)
        GTEST_SKIP() << "no sysfs or procfs here";
    watch_home();
    run_isolated([] { check_dump("/", true); });
}

TEST(LinuxModule, SharedDumps) {
    watch_home();
    if (!rootfiles::each_dump([](const std::string &root) { run_isolated([&] { check_dump(root); }); }))
        GTEST_SKIP() << "no dumps in " << dumps::where();
}

}  // namespace
