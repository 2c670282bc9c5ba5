// The Linux probe on made-up roots: each root is written as sysfs and
// procfs have it, probed, frozen into a self-contained description, loaded
// as a simulated machine and sampled through the library and the generic
// module, and the merged tree is what is checked.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    static std::string home = private_module_home("linux_probe", {{"platform", "DEFAULT.so.2"}});
    return home;
}

// ---- the merged tree ---------------------------------------------------------------

// The sample's tree outlives the sample in the library's name table, but
// rootp_cur is cleared at its end; the module's slot 10 hands the system
// node over while the sample runs, so the test wraps that slot (the library
// loads the same module object that the test loaded first).
devtree_node *&g_tree = treewatch::tree();
void hook_module() {
    std::string err;
    ASSERT_TRUE(treewatch::patch_module_object(module_home() + "/lib/platform/cfg/DEFAULT.so.2", &err))
        << err;
}

using treeview::prop;
using treeview::propv;
// The node at a path of names below the system node ("board(0)/pci(0)").
const devtree_node *at(const std::string &path) { return treeview::at(g_tree, path); }
std::string tree() { return treeview::text(g_tree); }
// Every node anywhere whose property has the value.
std::vector<const devtree_node *> find_all(const char *name, const std::string &value) {
    return treeview::with_prop(g_tree, name, value);
}

// ---- probing and sampling ----------------------------------------------------------

struct Probed {
    sysif::ProbeResult res;
    unsigned long calls = 0;
    std::vector<std::string> read_list;
};

Probed probe(const FakeRoot &fr, sysif::InstanceMemory *mem = nullptr,
             const std::map<std::string, int> &inject = {}) {
    sysif::Reader r(fr.path());
    r.inject = inject;
    sysif::InstanceMemory own;
    Probed p;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem ? *mem : own, &p.res, &err)) << err;
    EXPECT_TRUE(sysif::freeze_live(r, p.res, &err)) << err;
    p.calls = r.calls;
    p.read_list = r.read_list;
    return p;
}

// Loads the description and takes one sample; true when it was not fatal.
bool sample(const ojson &description, const char *tag) {
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/linux_probe_" + tag + ".json";
    std::ofstream(path) << description.dump(1);
    char err[1024];
    EXPECT_EQ(configd_machine_load(path.c_str(), err, sizeof(err)), 0) << err;
    setenv("VELMOHOME", module_home().c_str(), 1);
    hook_module();
    g_tree = nullptr;
    th_clear_log();
    return !th_fatal([] { do_main(); });
}

// Probes, samples and checks that the sample was whole and quiet.
void probe_and_sample(const FakeRoot &fr, const char *tag, Probed *out = nullptr) {
    Probed p = probe(fr);
    ASSERT_TRUE(sample(p.res.description, tag)) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(th_log_texts(), std::vector<std::string>{}) << tree();
    if (out) *out = std::move(p);
}

// ---- pieces of machines ------------------------------------------------------------

const std::string PCI0 = "/sys/devices/pci0000:00";

// A virtio function with its virtioN child bound to `driver`.
std::string virtio(FakeRoot &fr, int slot, unsigned device, unsigned cls, int n, const std::string &driver) {
    char fn[32];
    snprintf(fn, sizeof fn, "/0000:00:%02x.0", slot);
    std::string dev = PCI0 + fn;
    fr.pci(dev, 0x1af4, device, cls, "virtio-pci");
    std::string child = dev + "/virtio" + std::to_string(n);
    fr.rlink(child + "/driver", "/sys/bus/virtio/drivers/" + driver);
    return child;
}

// ---- the cases -----------------------------------------------------------------------

// A virtio machine as this project's own runs on: a disk with a mounted
// partition and a whole-disk file system on a second one, a network
// interface, the loopback interface, and an interface without an IPv4
// address (below a prefix none has one) whose name ends in no digit.
TEST(LinuxProbe, VirtioDisksInterfacesAndMounts) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine(3);
        fr.file("/sys/devices/system/cpu/online", "0,2\n");
        std::string blk = virtio(fr, 2, 0x1042, 0x018000, 0, "virtio_blk");
        fr.disk(blk + "/block/vda", "254:0", {{"vda1", {"254:1", 1}}, {"vda2", {"254:2", 2}}});
        std::string blk2 = virtio(fr, 4, 0x1042, 0x018000, 2, "virtio_blk");
        fr.disk(blk2 + "/block/vdb", "254:16");
        std::string net = virtio(fr, 3, 0x1041, 0x020000, 1, "virtio_net");
        fr.net("eth0", net, 2, 1, "02:00:00:00:00:01");
        fr.net("lo", "", 1, 772, "00:00:00:00:00:00");
        fr.pci(PCI0 + "/0000:00:05.0", 0x8086, 0x10d3, 0x020000, "e1000e");
        fr.net("enxab", PCI0 + "/0000:00:05.0", 3, 1, "02:00:00:00:00:02");
        // two ports of one function
        fr.pci(PCI0 + "/0000:00:06.0", 0x15b3, 0x1003, 0x020000, "mlx4_core");
        fr.net("eth1", PCI0 + "/0000:00:06.0", 4, 1, "02:00:00:00:00:03");
        fr.net("eth2", PCI0 + "/0000:00:06.0", 5, 1, "02:00:00:00:00:04");
        fr.file("/proc/self/mountinfo", "20 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
                                        "21 20 0:5 / /proc rw - proc proc rw\n"
                                        "22 20 254:16 / /data\\040disk rw - xfs /dev/vdb rw,noquota\n"
                                        "23 20 0:6 / /data\\040disk rw - tmpfs tmpfs rw\n"
                                        "24 20 254:2 / /data\\040disk rw - ext4 /dev/vda2 rw\n"
                                        "25 20 254:16 / /srv rw - xfs /dev/vdb rw\n");
        Probed p;
        probe_and_sample(fr, "virtio", &p);

        const devtree_node *sys = g_tree;
        EXPECT_EQ(propv(sys, "total_processors"), "3");
        EXPECT_EQ(propv(sys, "total_memory"), "4096 mb");
        EXPECT_EQ(propv(sys, "total_disks"), "2");
        EXPECT_EQ(propv(at("board(0)/cpu-unit(1)"), "status"), "offline");
        EXPECT_EQ(propv(at("board(0)/cpu-unit(2)"), "clock-frequency"), "2000 MHz");
        const devtree_node *vd0 = at("board(0)/pci(0)/virtio_blk(0)/vd(0)");
        ASSERT_NE(vd0, nullptr) << tree();
        EXPECT_EQ(propv(vd0, "name"), "c0d0");
        // Partition N is slice N. A mount point mounted over shows its
        // topmost mount only: vdb's whole-disk file system (slice 0) and the
        // memory file system above it are hidden by vda2.
        EXPECT_EQ(propv(vd0, "mounted_partitions"), "2");
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(0)/vd(0)/c0d0s1"), "name"), "/");
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(0)/vd(0)/c0d0s2"), "name"), "/data disk");
        const devtree_node *vd1 = at("board(0)/pci(0)/virtio_blk(1)/vd(1)");
        ASSERT_NE(vd1, nullptr) << tree();
        EXPECT_EQ(propv(vd1, "name"), "c1d0");
        EXPECT_EQ(propv(vd1, "mounted_partitions"), "1");
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(1)/vd(1)/c1d0s0"), "name"), "/srv");
        const devtree_node *eth = at("board(0)/pci(0)/eth(0)");
        ASSERT_NE(eth, nullptr) << tree();
        EXPECT_EQ(propv(eth, "name"), "eth0");
        EXPECT_EQ(propv(eth, "inet"), "0.0.0.0");
        EXPECT_EQ(propv(eth, "ether"), "2:0:0:0:0:1");
        EXPECT_EQ(propv(at("board(0)/pci(0)/mlx4_core(0)/eth(1)"), "ether"), "2:0:0:0:0:3") << tree();
        EXPECT_EQ(propv(at("board(0)/pci(0)/mlx4_core(0)/eth(2)"), "name"), "eth2");
        EXPECT_EQ(propv(at("board(0)/pci(0)/mlx4_core(0)"), "network_count"), "2");
        // No digit at the end: no driver instance to name it by.
        EXPECT_EQ(find_all("name", "enxab").size(), 0u);
        EXPECT_EQ(find_all("name", "lo").size(), 0u);

        const ojson &d = p.res.description;
        ASSERT_EQ(d["mounts"].size(), 4u);
        EXPECT_EQ(d["mounts"][2]["special"], "/dev/dsk/c0d0s2");
        EXPECT_EQ(d["mounts"][2]["mount_point"], "/data disk");  // as the live table has it
        EXPECT_EQ(d["mounts"][2]["blocks"], 0);                  // no sizes below a prefix
        EXPECT_EQ(d["devices"]["/dev/enxab"]["dlpi"]["style"], 1);
        EXPECT_EQ(d["devices"]["/dev/enxab"]["dlpi"]["address"], "2:0:0:0:0:2");
        EXPECT_EQ(d["clock"]["now"], 1700000000);
        sysif::Reader r(fr.path());
        EXPECT_EQ(sysif::live_mnttab(r, p.res.disks, 5), "/dev/dsk/c0d0s1\t/\text4\trw,relatime\t5\n"
                                                         "proc\t/proc\tproc\trw\t5\n"
                                                         "/dev/dsk/c0d0s2\t/data disk\text4\trw\t5\n"
                                                         "/dev/dsk/c1d0s0\t/srv\txfs\trw\t5\n");
    });
}

// An AHCI function with one SCSI host per port: the disks of all its hosts
// are children of the one controller, named after their host number, and a
// CD-ROM on a port is a CD-ROM.
TEST(LinuxProbe, AhciPortsAreHostsOfOneController) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        std::string f = PCI0 + "/0000:00:1f.2";
        fr.pci(f, 0x8086, 0x2922, 0x010601, "ahci");
        for (int h : {0, 1, 2})
            fr.scsi_host(f + "/ata" + std::to_string(h + 1) + "/host" + std::to_string(h), "ahci");
        std::string d0 = f + "/ata1/host0/target0:0:0/0:0:0:0", d2 = f + "/ata3/host2/target2:0:0/2:0:0:0",
                    c1 = f + "/ata2/host1/target1:0:0/1:0:0:0";
        fr.scsi(d0, 0, "ATA", "DISK-A");
        fr.disk(d0 + "/block/sda", "8:0", {{"sda1", {"8:1", 1}}});
        fr.scsi(d2, 0, "ATA", "DISK-B");
        fr.disk(d2 + "/block/sdb", "8:16");
        fr.scsi(c1, 5, "OPTIC", "DVD-RW");
        fr.disk(c1 + "/block/sr0", "11:0");
        fr.file("/proc/self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        probe_and_sample(fr, "ahci");

        const devtree_node *ahci = at("board(0)/pci(0)/ahci(0)");
        ASSERT_NE(ahci, nullptr) << tree();
        EXPECT_EQ(propv(ahci, "disk_count"), "2");
        EXPECT_EQ(propv(at("board(0)/pci(0)/ahci(0)/sd(0)"), "name"), "c0t0d0");
        EXPECT_EQ(propv(at("board(0)/pci(0)/ahci(0)/sd(0)/c0t0d0s1"), "name"), "/");
        EXPECT_EQ(propv(at("board(0)/pci(0)/ahci(0)/sd(1)"), "name"), "c2t0d0");
        const devtree_node *cd = at("board(0)/pci(0)/ahci(0)/sr(0)");
        ASSERT_NE(cd, nullptr) << tree();
        EXPECT_EQ(propv(cd, "device_type"), "CD-ROM");
        EXPECT_EQ(propv(cd, "name"), "c1t0d0");
        EXPECT_EQ(propv(g_tree, "total_disks"), "2");
    });
}

// A SAS controller with a disk on channel 0 and a logical volume on
// channel 2 of the same host: the volume takes the next free controller
// number.
TEST(LinuxProbe, SasVolumeOnChannelTwoTakesTheNextControllerNumber) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        fr.pci(PCI0 + "/0000:00:03.0", 0x8086, 0x3408, 0x060400, "pcieport");
        std::string f = PCI0 + "/0000:00:03.0/0000:01:00.0";
        fr.pci(f, 0x1000, 0x0079, 0x010400, "megaraid_sas");
        fr.scsi_host(f + "/host0", "megaraid_sas");
        std::string disk = f + "/host0/port-0:0/end_device-0:0/target0:0:1/0:0:1:0";
        std::string vol = f + "/host0/target0:2:0/0:2:0:0";
        fr.scsi(disk, 0, "SEAGATE", "ST600");
        fr.disk(disk + "/block/sda", "8:0");
        fr.scsi(vol, 0, "RAIDCO", "VOLUME");
        fr.disk(vol + "/block/sdb", "8:16");
        Probed p;
        probe_and_sample(fr, "sas", &p);

        const devtree_node *c = at("board(0)/pci(0)/pcieport(0)/megaraid_sas(0)");
        ASSERT_NE(c, nullptr) << tree();
        EXPECT_EQ(propv(at("board(0)/pci(0)/pcieport(0)/megaraid_sas(0)/sd(0)"), "name"), "c0t1d0");
        EXPECT_EQ(propv(at("board(0)/pci(0)/pcieport(0)/megaraid_sas(0)/sd(1)"), "name"), "c1t0d0");
        EXPECT_EQ(propv(c, "disk_count"), "2");
        const ojson &info =
            p.res.description["devices"]["/devices/pci@0,0/pci@3,0/raid@0,0/sd@0,0:c,raw"]["dkinfo"];
        EXPECT_EQ(info["controller"], "megaraid_sas");
        EXPECT_EQ(info["number"], 1);
        EXPECT_EQ(info["address"], (1 << 8) | 0);  // bus 1, device 0, function 0
        EXPECT_EQ(info["maxtransfer"], 2560);
    });
}

// NVMe with and without native multipath: the namespace is a child of its
// controller either way (with multipath: of the first path's controller).
TEST(LinuxProbe, NvmeNamespacesWithAndWithoutMultipath) {
    for (bool multipath : {false, true}) {
        SCOPED_TRACE(multipath ? "multipath" : "single path");
        run_isolated([multipath] {
            FakeRoot fr;
            fr.small_machine();
            std::string f = PCI0 + "/0000:00:04.0";
            fr.pci(f, 0x144d, 0xa808, 0x010802, "nvme");
            std::string ctrl = f + "/nvme/nvme0";
            fr.dir(ctrl);
            if (multipath) {
                std::string head = "/sys/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1";
                fr.disk(head, "259:0", {{"nvme0n1p1", {"259:1", 1}}});
                fr.dir(ctrl + "/nvme0c0n1");
                fr.rlink(head + "/multipath/nvme0c0n1", ctrl + "/nvme0c0n1");
            } else {
                fr.disk(ctrl + "/nvme0n1", "259:0", {{"nvme0n1p1", {"259:1", 1}}});
            }
            fr.file("/proc/self/mountinfo", "20 1 259:1 / / rw - ext4 /dev/nvme0n1p1 rw\n");
            probe_and_sample(fr, multipath ? "nvme_mp" : "nvme");
            const devtree_node *ns = at("board(0)/pci(0)/nvme(0)/nvme0n(1)");
            ASSERT_NE(ns, nullptr) << tree();
            EXPECT_EQ(propv(ns, "name"), "c0t1d0");
            EXPECT_EQ(propv(ns, "mounted_partitions"), "1");
        });
    }
}

// A SCSI adapter with a tape drive and a CD-ROM.
TEST(LinuxProbe, TapeAndCdromOnOneAdapter) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        std::string f = PCI0 + "/0000:00:06.0";
        fr.pci(f, 0x9005, 0x8000, 0x010000, "aic7xxx");
        fr.scsi_host(f + "/host3", "aic7xxx");
        std::string t = f + "/host3/target3:0:4/3:0:4:0", c = f + "/host3/target3:0:5/3:0:5:0";
        fr.scsi(t, 1, "HP", "C5683A DDS4");
        for (const char *n : {"st0", "nst0", "st0l", "nst0a"}) {
            fr.dir(t + "/scsi_tape/" + n);
            fr.rlink(std::string("/sys/class/scsi_tape/") + n, t + "/scsi_tape/" + n);
        }
        fr.scsi(c, 5, "OPTIC", "CDROM-X");
        fr.disk(c + "/block/sr0", "11:0");
        Probed p;
        probe_and_sample(fr, "tape", &p);

        const devtree_node *st = at("board(0)/pci(0)/aic7xxx(0)/st(0)");
        ASSERT_NE(st, nullptr) << tree();
        EXPECT_EQ(propv(st, "device_type"), "tape drive");
        EXPECT_EQ(propv(st, "model"), "HP C5683A DDS4");
        EXPECT_EQ(propv(st, "target"), "4");
        EXPECT_EQ(propv(st, "status"), "OK");
        EXPECT_EQ(propv(at("board(0)/pci(0)/aic7xxx(0)/sr(0)"), "name"), "c3t5d0");
        EXPECT_EQ(propv(g_tree, "total_tape_devices"), "1");
        ASSERT_EQ(p.res.tapes.size(), 1u);
        EXPECT_EQ(p.res.tapes[0].linux_dev, "/dev/nst0");
        EXPECT_EQ(p.res.description["devices"][p.res.tapes[0].machine_path]["mtget"]["type"], 0x34);
    });
}

// A PCI domain above 0xffff is a host bridge of its own with a 32-bit unit;
// one that a function opens (a volume management device) sits below it.
TEST(LinuxProbe, PciDomainAboveSixteenBits) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        std::string f = "/sys/devices/pci10000:00/10000:00:02.0";
        fr.pci(f, 0x1af4, 0x1001, 0x010000, "virtio-pci");
        fr.rlink(f + "/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
        fr.disk(f + "/virtio0/block/vda", "254:0");
        fr.pci(PCI0 + "/0000:00:0e.0", 0x8086, 0x467f, 0x010400, "vmd");
        std::string v = PCI0 + "/0000:00:0e.0/pci20000:00/20000:00:01.0";
        fr.pci(v, 0x144d, 0xa808, 0x010802, "nvme");
        fr.disk(v + "/nvme/nvme1/nvme1n1", "259:0");
        Probed p;
        probe_and_sample(fr, "domain", &p);
        EXPECT_EQ(propv(at("board(0)/pci(0)/vmd(0)/pci(1)/nvme(1)/nvme1n(1)"), "name"), "c0t1d0") << tree();
        const devtree_node *vd = at("board(0)/pci(2)/virtio_blk(0)/vd(0)");
        ASSERT_NE(vd, nullptr) << tree();
        EXPECT_EQ(propv(vd, "name"), "c1d0");
        const ojson &info =
            p.res.description["devices"]["/devices/pci@10000,0/storage@2,0/vd@0:c,raw"]["dkinfo"];
        EXPECT_EQ(info["space"], 0x10000);
    });
}

// A device tree: processors with two-cell "reg" get their ids from their
// of_node links, a node without "name" is named after its directory, a
// property name longer than 31 characters is kept, an eight-byte clock is
// one 64-bit number, an unterminated compatible tail is dropped.
TEST(LinuxProbe, DeviceTreeWithTwoCellProcessorsAndANodeWithoutName) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(2, "0-1");
        fr.meminfo(1024 * 1024);
        std::string b = "/sys/firmware/devicetree/base";
        fr.acme_board(b);
        fr.file(b + "/cpus/cpu@0/name", std::string("cpu\0", 4));
        fr.file(b + "/cpus/cpu@0/device_type", std::string("cpu\0", 4));
        fr.file(b + "/cpus/cpu@0/reg", dt_cells({0, 0}));
        fr.file(b + "/cpus/cpu@0/clock-frequency", dt_cells({1, 705032704}));
        fr.file(b + "/cpus/cpu@0/compatible", std::string("acme,core\0acme,cor", 18));
        fr.file(b + "/cpus/cpu@0/arm,cpu-registers-not-fw-configured", "");
        fr.file(b + "/cpus/cpu@0/huge-table", std::string(40000, 'x'));
        // the second processor has no "name"
        fr.file(b + "/cpus/cpu@100/device_type", std::string("cpu\0", 4));
        fr.file(b + "/cpus/cpu@100/reg", dt_cells({0, 0x100}));
        fr.file(b + "/memory@80000000/name", std::string("memory\0", 7));
        fr.file(b + "/memory@80000000/device_type", std::string("memory\0", 7));
        fr.file(b + "/memory@80000000/reg", dt_cells({0, 0x80000000u, 0, 0x40000000}));
        // A PCIe host bridge of the tree, with a bridge and an Ethernet function below it.
        fr.file(b + "/soc/pcie@40000000/name", std::string("pcie\0", 5));
        fr.file(b + "/soc/pcie@40000000/reg", dt_cells({0, 0x40000000u, 0, 0x1000}));
        fr.file(b + "/soc/pcie@40000000/device_type", std::string("pci\0", 4));
        std::string host = "/sys/devices/platform/soc/40000000.pcie";
        fr.rlink(host + "/of_node", b + "/soc/pcie@40000000");
        fr.rlink(host + "/driver", "/sys/bus/platform/drivers/acme-pcie");
        fr.pci(host + "/pci0000:00/0000:00:00.0", 0x14e4, 0x2711, 0x060400, "");
        fr.pci(host + "/pci0000:00/0000:00:00.0/0000:01:00.0", 0x8086, 0x1533, 0x020000, "igb");
        fr.net("eth0", host + "/pci0000:00/0000:00:00.0/0000:01:00.0", 2, 1, "02:00:00:00:00:07");
        fr.rlink("/sys/devices/system/cpu/cpu0/of_node", b + "/cpus/cpu@0");
        fr.rlink("/sys/devices/system/cpu/cpu1/of_node", b + "/cpus/cpu@100");
        Probed p;
        probe_and_sample(fr, "dt", &p);

        EXPECT_EQ(p.res.description["sysinfo"]["platform"], "acme,board-1");
        EXPECT_EQ(p.res.description["sysinfo"]["hw_serial"], "SN4711");
        const devtree_node *c0 = at("board(0)/cpus/cpu-unit(0)");
        const devtree_node *c1 = at("board(0)/cpus/cpu-unit(1)");
        ASSERT_NE(c0, nullptr) << tree();
        ASSERT_NE(c1, nullptr) << tree();
        EXPECT_EQ(propv(c0, "compatible0"), "acme,core");
        EXPECT_EQ(prop(c0, "compatible1"), nullptr);
        EXPECT_EQ(propv(g_tree, "total_memory"), "1024 mb");
        // The PCI functions are grafted below the tree's host bridge, bound to its driver.
        const devtree_node *eth = at("board(0)/soc/acme-pcie(0)/pci(0)/eth(0)");
        ASSERT_NE(eth, nullptr) << tree();
        EXPECT_EQ(propv(eth, "ether"), "2:0:0:0:0:7");
        // The firmware copy holds what the tree had, the long name and the added name too.
        bool long_name = false, added_name = false;
        std::function<void(prom_node *)> walk = [&](prom_node *n) {
            for (; n; n = n->sibling) {
                for (prom_prop *q = n->props; q; q = q->next) {
                    std::string name(q->name->oprom_array);
                    if (name == "arm,cpu-registers-not-fw-configured") long_name = true;
                    if (name == "name" && std::string(q->value->oprom_array) == "cpu") added_name = true;
                }
                walk(n->child);
            }
        };
        walk(root_node);
        EXPECT_TRUE(long_name);
        EXPECT_TRUE(added_name);
        // A value longer than the firmware's 32768 bytes is left out, with a note.
        EXPECT_EQ(p.res.notes,
                  std::vector<std::string>{
                      "/sys/firmware/devicetree/base/cpus/cpu@0/huge-table: value longer than 32768 "
                      "bytes, left out"});
        const ojson &fw = p.res.description["firmware"]["root"];
        EXPECT_EQ(fw["props"]["name"], "acme,board-1");
    });
}

// An empty root is an empty machine: no firmware, no snapshot, no devices,
// and a sample ends as on a system without them.
TEST(LinuxProbe, AnEmptyRootIsAnEmptyMachine) {
    run_isolated([] {
        FakeRoot fr;
        Probed p = probe(fr);
        const ojson &d = p.res.description;
        for (const char *k : {"sysinfo", "processors", "firmware", "kernel", "devices", "links",
                              "path_to_inst", "mounts", "network"})
            EXPECT_FALSE(d.contains(k)) << k;
        // Below a prefix not even the machine's name is known.
        EXPECT_FALSE(sample(d, "empty"));
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{"can't get machine: Invalid argument\n"});
        // With a name only, the firmware is what is missing.
        ojson named = d;
        named["sysinfo"] = {{"machine", "x86_64"}};
        EXPECT_FALSE(sample(named, "empty_named"));
        EXPECT_EQ(th_log_texts(),
                  std::vector<std::string>{"openeepr device open failed: No such device or address\n"});
    });
}

// A machine with processors only, from a kernel that keeps no list of the
// processors on line: each one's own "online" file tells ("0" off line, no
// file on line), and the machine still has an (empty) instance file, so that
// the generic module does not wait for one.
TEST(LinuxProbe, ProcessorsWithoutTheOnlineListAndNoDevices) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine(3);
        fr.remove("/sys/devices/system/cpu/online");
        fr.file("/sys/devices/system/cpu/cpu1/online", "0\n");
        fr.file("/sys/devices/system/cpu/cpu2/online", "1\n");
        Probed p = probe(fr);
        ASSERT_TRUE(p.res.description.contains("path_to_inst"));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(sample(p.res.description, "no_online_list")) << testing::PrintToString(th_log_texts());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(propv(at("board(0)/cpu-unit(0)"), "status"), "online");
        EXPECT_EQ(propv(at("board(0)/cpu-unit(1)"), "status"), "offline");
        EXPECT_EQ(propv(at("board(0)/cpu-unit(2)"), "status"), "online");
    });
}

// Errors of single files: a serial that needs root leaves the machine
// without a serial (and a note), a disk that vanished during the walk
// leaves the machine without it.
TEST(LinuxProbe, FilesThatFailLeaveOutWhatTheyHold) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        fr.file("/sys/class/dmi/id/sys_vendor", "Acme Inc.\n");
        fr.file("/sys/class/dmi/id/product_name", "Server 9\n");
        fr.file("/sys/class/dmi/id/product_serial", "XYZ123\n");
        std::string a = virtio(fr, 2, 0x1042, 0x018000, 0, "virtio_blk");
        fr.disk(a + "/block/vda", "254:0");
        std::string b = virtio(fr, 3, 0x1042, 0x018000, 1, "virtio_blk");
        fr.disk(b + "/block/vdb", "254:16");

        // Memory device records: a 16 GB module and an empty slot.
        auto dimm = [&](int n, unsigned size, const std::string &locator) {
            std::string r(0x22, '\0');
            r[0] = 17;
            r[1] = 0x22;
            r[0x0c] = char(size & 0xff);
            r[0x0d] = char(size >> 8);
            r[0x10] = 1;     // the first text
            r[0x12] = 0x1a;  // DDR4
            r[0x15] = char(3200 & 0xff);
            r[0x16] = char(3200 >> 8);
            r += locator + std::string(1, '\0') + "BANK 0" + std::string(2, '\0');
            fr.file("/sys/firmware/dmi/entries/17-" + std::to_string(n) + "/raw", r);
        };
        dimm(0, 16384, "DIMM_A1");
        dimm(1, 0, "DIMM_A2");
        dimm(2, 8192, "DIMM_B1");

        sysif::InstanceMemory mem;  // one process: its numbers stay
        Probed whole = probe(fr, &mem);
        ASSERT_TRUE(sample(whole.res.description, "dimms")) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(propv(at("board(0)/memory/dimm(0)"), "model"), "16384 MB DDR4 3200") << tree();
        EXPECT_EQ(propv(at("board(0)/memory/dimm(0)"), "chip"), "DIMM_A1");
        EXPECT_EQ(propv(at("board(0)/memory/dimm(1)"), "status"), "disabled");
        EXPECT_EQ(whole.res.description["sysinfo"]["platform"], "Acme-Inc.,Server-9");
        EXPECT_EQ(whole.res.description["sysinfo"]["hw_serial"], "XYZ123");

        Probed p = probe(fr, &mem,
                         {{"/sys/class/dmi/id/product_serial", EACCES},
                          {"/sys/firmware/dmi/entries/17-1/raw", EACCES},
                          {"/sys/class/block/vda", ENOENT}});
        EXPECT_FALSE(p.res.description["sysinfo"].contains("hw_serial"));
        EXPECT_EQ(p.res.notes, (std::vector<std::string>{
                                   "/sys/class/dmi/id/product_serial: Permission denied (needs root)",
                                   "/sys/firmware/dmi/entries/17-1/raw: Permission denied (needs root)"}));
        ASSERT_TRUE(sample(p.res.description, "inject")) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{}) << tree();
        EXPECT_EQ(propv(g_tree, "platform"), "Acme-Inc.,Server-9");
        EXPECT_EQ(propv(g_tree, "total_disks"), "1");
        // The disk that stays keeps its name.
        EXPECT_EQ(propv(at("board(0)/pci(0)/virtio_blk(1)/vd(1)"), "name"), "c1d0") << tree();
        EXPECT_EQ(at("board(0)/pci(0)/virtio_blk(0)/vd(0)"), nullptr);
        EXPECT_EQ(propv(at("board(0)/memory/dimm(1)"), "chip"), "DIMM_B1");
    });
}

// A machine whose texts and names hold quotes, line ends, format
// directives and bytes of no character samples whole and quietly: the
// texts arrive cleaned, the forged names are gone.
TEST(LinuxProbe, HostileTextsAndNamesSampleQuietly) {
    run_isolated([] {
        FakeRoot fr;
        fr.small_machine();
        const std::string bad = "%s%n\"x\xff\ty";
        fr.file("/sys/class/dmi/id/sys_vendor", bad + "\n");
        fr.file("/sys/class/dmi/id/product_name", "P%n\n");
        fr.file("/proc/sys/kernel/hostname", "h%s\"\n");
        std::string hba = PCI0 + "/0000:00:1f.2";
        fr.pci(hba, 0x8086, 0x2922, 0x010601, "ahci");
        fr.link(hba + "/driver", "../../../bus/pci/drivers/ah\"ci\nx");
        std::string sdev = hba + "/ata1/host0/target0:0:0/0:0:0:0";
        fr.scsi(sdev, 0, bad, bad, bad);
        fr.scsi_host(hba + "/ata1/host0", bad);
        fr.disk(sdev + "/block/sda", "8:0", {{"sda1", {"8:1", 1}}});
        std::string net = virtio(fr, 3, 0x1041, 0x020000, 1, "virtio_net");
        fr.net("eth0", net, 2, 1, "02:00:00:00:00:01");
        fr.net("e\"th1", net, 3, 1, "02:00:00:00:00:02");
        fr.file("/proc/self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "21 20 0:5 / /m\tn\xfe rw - tmp\tfs x\ty rw\n");
        Probed p;
        probe_and_sample(fr, "hostile", &p);
        EXPECT_EQ(propv(g_tree, "platform"), "%s%n\"x?-y,P%n") << tree();
        EXPECT_EQ(propv(g_tree, "total_disks"), "1");
        const devtree_node *ahci = at("board(0)/pci(0)/ah_ci_x(0)");
        ASSERT_NE(ahci, nullptr) << tree();
        EXPECT_EQ(propv(at("board(0)/pci(0)/ah_ci_x(0)/sd(0)"), "name"), "c0t0d0") << tree();
    });
}

// Instance numbers stay with their paths for the life of the process: a
// device that remains keeps its number when another goes, and a new path
// takes a number nobody had.
TEST(LinuxProbe, InstanceNumbersAreSticky) {
    FakeRoot fr;
    fr.small_machine();
    fr.pci(PCI0 + "/0000:00:02.0", 0x8086, 0x10d3, 0x020000, "e1000e");
    fr.pci(PCI0 + "/0000:00:03.0", 0x8086, 0x10d3, 0x020000, "e1000e");
    sysif::InstanceMemory mem;
    auto instances = [&] {
        Probed p = probe(fr, &mem);
        std::map<std::string, int> out;
        for (const ojson &l : p.res.description["path_to_inst"])
            if (l[2] == "e1000e") out[l[0].get<std::string>()] = l[1].get<int>();
        return out;
    };
    using M = std::map<std::string, int>;
    EXPECT_EQ(instances(), (M{{"/pci@0,0/ethernet@2,0", 0}, {"/pci@0,0/ethernet@3,0", 1}}));
    fr.remove("/sys/bus/pci/devices/0000:00:02.0");
    EXPECT_EQ(instances(), (M{{"/pci@0,0/ethernet@3,0", 1}}));
    fr.pci(PCI0 + "/0000:00:04.0", 0x8086, 0x10d3, 0x020000, "e1000e");
    EXPECT_EQ(instances(), (M{{"/pci@0,0/ethernet@3,0", 1}, {"/pci@0,0/ethernet@4,0", 2}}));
}

// The probe reads no memory blocks and no processor cache directories, and
// every call it makes is counted.
TEST(LinuxProbe, ReadsNoMemoryBlocksOrCacheDirectories) {
    FakeRoot fr;
    fr.small_machine(4);
    for (int i = 0; i < 8; i++)
        fr.file("/sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n");
    for (int c = 0; c < 4; c++)
        fr.file("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cache/index0/size", "32K\n");
    Probed p = probe(fr);
    for (const std::string &path : p.read_list) {
        EXPECT_EQ(path.find("/sys/devices/system/memory"), std::string::npos) << path;
        EXPECT_EQ(path.find("/cache"), std::string::npos) << path;
    }
    EXPECT_GT(p.calls, p.read_list.size());
    EXPECT_LT(p.calls, 60u);
}

// The interface list. Below a prefix: the probed interfaces with a device,
// in the order of their probed index, without addresses, and nothing asked
// of the running system. On the running system: one counted call, each
// interface at most once, in the kernel's index order, and a probed
// interface that is gone since the probe left out.
TEST(LinuxProbe, InterfaceListFromOneKernelAnswer) {
    auto names = [](const std::vector<sysif::LiveInterface> &l) {
        std::vector<std::string> o;
        for (const sysif::LiveInterface &i : l) o.push_back(i.name);
        return o;
    };
    auto iface = [](const char *name, int index, bool device) {
        sysif::ProbedInterface i;
        i.name = name;
        i.ifindex = index;
        i.has_device = device;
        return i;
    };
    FakeRoot fr;
    sysif::Reader below(fr.path());
    std::vector<sysif::LiveInterface> got = sysif::live_interfaces(
        below, {iface("eth1", 3, true), iface("eth0", 2, true), iface("lo", 1, false)});
    EXPECT_EQ(names(got), (std::vector<std::string>{"eth0", "eth1"}));
    for (const sysif::LiveInterface &i : got) EXPECT_FALSE(i.has_addr) << i.name;
    EXPECT_EQ(below.calls, 0u);

    if (if_nametoindex("lo") == 0) GTEST_SKIP() << "no loopback interface on this machine";
    sysif::Reader live("/");
    // The probed indexes are wrong on purpose: the kernel's answer wins.
    got = sysif::live_interfaces(live, {iface("lo", 99, true), iface("cfgdgone0", 0, true)});
    EXPECT_EQ(live.calls, 1u);
    std::set<std::string> seen;
    unsigned last = 0;
    for (const sysif::LiveInterface &i : got) {
        EXPECT_TRUE(seen.insert(i.name).second) << i.name << " listed twice";
        std::string base = i.name.substr(0, i.name.find(':'));
        unsigned index = if_nametoindex(base.c_str());
        EXPECT_GE(index, last) << i.name;
        last = index;
    }
    EXPECT_EQ(seen.count("lo"), 1u);
    EXPECT_EQ(seen.count("cfgdgone0"), 0u);
}

// The routing socket's lists are getifaddrs' links and IPv4 addresses, in
// its order: an alias under its label, a second address under the
// interface's name (shown on a tap interface made for the test, when root).
TEST(LinuxProbe, RoutingSocketListsWhatGetifaddrsLists) {
    std::string tap = "cfgdrt" + std::to_string(getpid() % 100000);
    bool made = geteuid() == 0 && system(("ip tuntap add dev " + tap + " mode tap 2>/dev/null").c_str()) == 0;
    struct Gone {
        std::string name;
        bool made;
        ~Gone() {
            if (made) (void)!system(("ip link del " + name + " 2>/dev/null").c_str());
        }
    } gone{tap, made};
    if (made) {
        ASSERT_EQ(system(("ip addr add 10.213.7.1/24 dev " + tap + " label " + tap + ":7").c_str()), 0);
        ASSERT_EQ(system(("ip addr add 10.213.8.1/24 dev " + tap).c_str()), 0);
    }
    struct ifaddrs *ifa = nullptr;
    ASSERT_EQ(getifaddrs(&ifa), 0);
    std::vector<std::pair<std::string, int>> want_links;
    std::vector<std::pair<std::string, uint32_t>> want_addrs;
    for (struct ifaddrs *a = ifa; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_PACKET)
            want_links.emplace_back(a->ifa_name,
                                    reinterpret_cast<struct sockaddr_ll *>(a->ifa_addr)->sll_ifindex);
        if (a->ifa_addr->sa_family == AF_INET)
            want_addrs.emplace_back(a->ifa_name,
                                    reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(ifa);
    for (int round = 0; round < 2; round++) {  // the second on the socket kept open
        std::vector<sysif::RouteLink> links;
        std::vector<sysif::RouteAddr> addrs;
        ASSERT_TRUE(sysif::route_interfaces(&links, &addrs));
        std::vector<std::pair<std::string, int>> got_links;
        for (const auto &l : links) got_links.emplace_back(l.name, l.index);
        std::vector<std::pair<std::string, uint32_t>> got_addrs;
        for (const auto &a : addrs) got_addrs.emplace_back(a.name, a.addr);
        EXPECT_EQ(got_links, want_links);
        EXPECT_EQ(got_addrs, want_addrs);
    }
    if (!made) return;
    EXPECT_NE(
        std::find(want_addrs.begin(), want_addrs.end(), std::make_pair(tap + ":7", inet_addr("10.213.7.1"))),
        want_addrs.end());
    EXPECT_NE(std::find(want_addrs.begin(), want_addrs.end(), std::make_pair(tap, inet_addr("10.213.8.1"))),
              want_addrs.end());
}

}  // namespace
