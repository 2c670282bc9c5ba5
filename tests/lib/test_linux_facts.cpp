// The facts of the "linux" section as the probe gathers them: on small fake
// roots for each class (the shape sysfs has, with the faults that matter),
// on the shared dumps of real machines against what the dump itself holds
// and what another reader found there, and on the machine that runs the
// tests against its own sysfs and lspci.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakeroot.h"
#include "machine.h"
#include "rootfiles.h"
#include "sysif/linux/probe.h"
#include "sysif/linux/probe_facts.h"

using ojson = nlohmann::ordered_json;

namespace {

// Base of the fake PCI tree: domain 0000, bus 00. A function placed straight below it sits on the
// root bus, one placed below another function's directory sits behind that bridge.
const std::string PCI0 = "/sys/devices/pci0000:00";

// Runs the whole probe on the given root with an empty InstanceMemory and hands back the "linux"
// section alone. The check is EXPECT, not ASSERT, because ASSERT needs a function returning void.
// If the section is missing the caller gets an empty object, so its own size and key checks fail
// instead of the test crashing.
ojson facts_of(const std::string &root, std::vector<std::string> *notes = nullptr) {
    sysif::Reader r(root);
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    if (notes) *notes = res.notes;
    return res.description.contains("linux") ? res.description["linux"] : ojson::object();
}

using rootfiles::entries;
using rootfiles::slurp;

// A SCSI disk with 4096-byte blocks, two partitions (neither mounted), an
// NVMe namespace and a virtio disk: capacity in blocks and bytes, names,
// identity and every partition.
TEST(LinuxFacts, DisksWithCapacityIdentityAndEveryPartition) {
    FakeRoot fr;
    fr.cpus(1, "0");
    // The directories nest as sysfs nests them: PCI function, ata port, host, target, then the
    // SCSI device with its block directory.
    std::string ahci = PCI0 + "/0000:00:1f.2";
    fr.pci(ahci, 0x8086, 0x2922, 0x010601, "ahci");
    std::string sdev = ahci + "/ata1/host0/target0:0:0/0:0:0:0";
    fr.scsi(sdev, 0, "ATA", "ST4000NM0035");
    fr.file(sdev + "/wwid", "naa.5000c500a1b2c3d4\n");
    // A VPD page 80 has a four-byte header (0, page code 0x80, length 0x000a) and then ten
    // characters, here two blanks and "ZC1234AB", 14 bytes in total. The explicit length is needed
    // because the literal starts with a NUL and would otherwise end there. The expected serial has
    // no leading blanks.
    fr.file(sdev + "/vpd_pg80", std::string("\x00\x80\x00\x0a  ZC1234AB", 14));
    fr.scsi_host(ahci + "/ata1/host0", "ahci");
    std::string blk = sdev + "/block/sda";
    fr.disk(blk, "8:0", {{"sda1", {"8:1", 1}}, {"sda2", {"8:2", 2}}});
    fr.rlink(blk + "/device", sdev);
    // sysfs counts size in 512-byte sectors whatever the logical block size is. So 7814037168
    // sectors are 4000787030016 bytes, or 976754646 blocks of 4096.
    fr.file(blk + "/size", "7814037168\n");
    fr.file(blk + "/queue/logical_block_size", "4096\n");
    fr.file(blk + "/queue/rotational", "1\n");
    // Partition start and size are in 512-byte sectors too, and the facts give them in blocks of
    // the disk: 2048 / 8 = 256 and 1048576 / 8 = 131072.
    fr.file(blk + "/sda1/start", "2048\n");
    fr.file(blk + "/sda1/size", "1048576\n");
    fr.file(blk + "/sda2/start", "1050624\n");
    // This size is no whole number of 4096-byte blocks (7812986511 / 8 leaves 7), and the test
    // checks just the name of this partition.
    fr.file(blk + "/sda2/size", "7812986511\n");
    std::string nvme = PCI0 + "/0000:00:03.0";
    fr.pci(nvme, 0x144d, 0xa808, 0x010802, "nvme");
    fr.dir(nvme + "/nvme/nvme0");
    std::string ns = nvme + "/nvme/nvme0/nvme0n1";
    fr.disk(ns, "259:0");
    fr.rlink(ns + "/device", nvme + "/nvme/nvme0");
    // Model and serial are padded with blanks, as NVMe's fixed-width fields are; the expected
    // texts have none at the end.
    fr.file(nvme + "/nvme/nvme0/model", "Samsung SSD 970 EVO 1TB                 \n");
    fr.file(nvme + "/nvme/nvme0/serial", "S4EWNX0M123456      \n");
    fr.file(nvme + "/nvme/nvme0/firmware_rev", "2B2QEXE7\n");
    fr.file(ns + "/size", "1953525168\n");
    fr.file(ns + "/wwid", "eui.0025385b91b12345\n");
    fr.file(ns + "/queue/rotational", "0\n");

    ojson f = facts_of(fr.path());
    ASSERT_TRUE(f.contains("disks")) << f.dump(1);
    ASSERT_EQ(f["disks"].size(), 2u) << f["disks"].dump(1);
    // Keyed by name so that the checks don't depend on the order in which the probe lists the
    // disks.
    std::map<std::string, ojson> by;
    for (const ojson &d : f["disks"]) by[d["linux-name"]] = d;
    ojson sda = by["sda"];
    EXPECT_EQ(sda["size-bytes"], 7814037168LL * 512);
    EXPECT_EQ(sda["block-size"], 4096);
    EXPECT_EQ(sda["blocks"], 7814037168LL * 512 / 4096);
    EXPECT_EQ(sda["vendor"], "ATA");
    EXPECT_EQ(sda["model"], "ST4000NM0035");
    EXPECT_EQ(sda["revision"], "1.0");
    EXPECT_EQ(sda["serial"], "ZC1234AB");
    EXPECT_EQ(sda["wwn"], "naa.5000c500a1b2c3d4");
    EXPECT_EQ(sda["rotational"], 1);
    EXPECT_EQ(sda["disk-name"], "c0t0d0");
    EXPECT_EQ(sda["path"].get<std::string>().substr(0, 5), "/pci@");
    ASSERT_EQ(sda["partitions"].size(), 2u);
    // Compares the whole object. An ordered_json keeps its keys in a sequence, so a missing, extra
    // or reordered key fails the test. The outer parentheses keep the macro from splitting its
    // argument at the commas inside the braces.
    EXPECT_EQ(sda["partitions"][0], (ojson{{"linux-name", "sda1"},
                                           {"number", 1},
                                           {"start", 256},
                                           {"blocks", 131072},
                                           {"size-bytes", 1048576LL * 512}}));
    EXPECT_EQ(sda["partitions"][1]["linux-name"], "sda2");
    ojson n = by["nvme0n1"];
    EXPECT_EQ(n["size-bytes"], 1953525168LL * 512);
    EXPECT_EQ(n["model"], "Samsung SSD 970 EVO 1TB");
    EXPECT_EQ(n["serial"], "S4EWNX0M123456");
    EXPECT_EQ(n["revision"], "2B2QEXE7");
    EXPECT_EQ(n["wwn"], "eui.0025385b91b12345");
    EXPECT_EQ(n["rotational"], 0);
}

// PCI functions: address, ids, class, link, NUMA node (none for -1), the
// physical slot of /sys/bus/pci/slots, and names from the id database.
TEST(LinuxFacts, PciFunctionsWithSlotLinkAndNames) {
    FakeRoot fr;
    fr.cpus(1, "0");
    // The adapter's directory lies inside the bridge's, which is what puts it on bus 3 behind the
    // bridge.
    std::string bridge = PCI0 + "/0000:00:01.0", nic = bridge + "/0000:03:00.0";
    fr.pci(bridge, 0x8086, 0x3c02, 0x060400, "pcieport");
    // The kernel writes -1 for a device without a NUMA node. This and the "Unknown" speed below
    // must leave their keys out, not pass the raw text on.
    fr.file(bridge + "/numa_node", "-1\n");
    fr.file(bridge + "/current_link_speed", "Unknown\n");
    fr.pci(nic, 0x8086, 0x10fb, 0x020000, "ixgbe");
    fr.file(nic + "/subsystem_vendor", "0x8086\n");
    fr.file(nic + "/subsystem_device", "0x000c\n");
    fr.file(nic + "/revision", "0x01\n");
    fr.file(nic + "/current_link_speed", "5.0 GT/s PCIe\n");
    fr.file(nic + "/current_link_width", "8\n");
    fr.file(nic + "/numa_node", "1\n");
    // A slot's address has no function number, so "0000:03:00" has to match function 0000:03:00.0.
    // Slot 7 names a device that has no function here and must not turn up on another one.
    fr.file("/sys/bus/pci/slots/4/address", "0000:03:00\n");
    fr.file("/sys/bus/pci/slots/7/address", "0000:05:00\n");
    ojson f = facts_of(fr.path());
    ASSERT_EQ(f["pci-functions"].size(), 2u) << f.dump(1);
    // Relies on the order of the list: the bridge on bus 0 before the adapter on bus 3.
    ojson b = f["pci-functions"][0], n = f["pci-functions"][1];
    EXPECT_EQ(b["address"], "0000:00:01.0");
    EXPECT_FALSE(b.contains("numa-node"));
    EXPECT_FALSE(b.contains("link-speed"));
    EXPECT_FALSE(b.contains("slot"));
    EXPECT_EQ(n["address"], "0000:03:00.0");
    // Ids lose their "0x" but stay text with leading zeros ("000c", "01"), while link width and
    // NUMA node become numbers.
    EXPECT_EQ(n["vendor-id"], "8086");
    EXPECT_EQ(n["device-id"], "10fb");
    EXPECT_EQ(n["subsystem-device-id"], "000c");
    EXPECT_EQ(n["class"], "020000");
    EXPECT_EQ(n["revision"], "01");
    EXPECT_EQ(n["link-speed"], "5.0 GT/s PCIe");
    EXPECT_EQ(n["link-width"], 8);
    EXPECT_EQ(n["numa-node"], 1);
    EXPECT_EQ(n["slot"], "4");
    EXPECT_EQ(n["driver"], "ixgbe");
    EXPECT_EQ(n["path"].get<std::string>().find("/pci@0,0/"), 0u) << n["path"];
}

// The id database: only the vendors asked for, their device lines and not
// their subsystem lines, nothing of the class list, and a vendor or device
// the database lacks has no name.
TEST(LinuxFacts, PciNamesOfOnlyTheVendorsPresent) {
    FakeRoot fr;
    // In this format a vendor starts in the first column, its devices have one tab and subsystem
    // lines two. The line "C 02" opens the class list, where the same indentation means something
    // else. Device 0d57 has an empty name and 3c02 ends in a carriage return, to show that the
    // first yields no entry and the second a name without the "\r".
    fr.file("/pci.ids", "# comment\n"
                        "0e11  Compaq Computer Corporation\n"
                        "\t0001  PCI to EISA Bridge\n"
                        "8086  Intel Corporation\n"
                        "\t10fb  82599ES 10-Gigabit SFI/SFP+ Network Connection\n"
                        "\t\t8086 000c  Ethernet Server Adapter X520-2\n"
                        "\t0d57  \n"
                        "\t3c02  Xeon E5/Core i7 IIO PCI Express Root Port 1a\r\n"
                        "C 02  Network controller\n"
                        "\t00  Ethernet controller\n"
                        "10fb  not a vendor: below the class list\n");
    sysif::lp::PciNames names;
    // Maps a vendor to the devices wanted. Device 0x8086 would match if the two-tab subsystem line
    // were taken for a device. Vendor 0x10fb stands just below the class list, and 0x1af4 is
    // nowhere in the file. Names that are not found don't make the call fail.
    ASSERT_TRUE(sysif::lp::pci_names(
        fr.path() + "/pci.ids", {{0x8086, {0x10fb, 0x0d57, 0x3c02, 0x8086}}, {0x10fb, {0}}, {0x1af4, {1}}},
        &names));
    // Compaq is in the file but was not asked for, so its absence shows that the result is limited
    // to the request.
    EXPECT_EQ(names.vendors, (std::map<unsigned, std::string>{{0x8086, "Intel Corporation"}}));
    EXPECT_EQ(names.devices, (std::map<std::pair<unsigned, unsigned>, std::string>{
                                 {{0x8086, 0x10fb}, "82599ES 10-Gigabit SFI/SFP+ Network Connection"},
                                 {{0x8086, 0x3c02}, "Xeon E5/Core i7 IIO PCI Express Root Port 1a"}}));
    // Cleared first, so that a value left over from an earlier call can't satisfy the check below.
    errno = 0;
    EXPECT_FALSE(sysif::lp::pci_names(fr.path() + "/none", {{0x8086, {}}}, &names));
    EXPECT_EQ(errno, ENOENT);
    // The map still held Intel from the first call, so this shows that a failed call leaves no old
    // names behind.
    EXPECT_TRUE(names.vendors.empty());
}

// Large blocks, as the real database has them: each device of a vendor
// with subsystem lines and comments between, the vendors' blocks of
// thousands of lines. Devices at either end of a block, in its middle and
// absent are found (or not) in the blocks before the last vendor's and in
// the last one's; an id of the next vendor's block is not this vendor's.
TEST(LinuxFacts, PciNamesInLargeBlocks) {
    FakeRoot fr;
    std::string db = "# the database\n";
    char line[96];
    const unsigned vendors[] = {0x1000, 0x8086, 0x9005};
    for (unsigned v : vendors) {
        snprintf(line, sizeof line, "%04x  Vendor %04x\n", v, v);
        db += line;
        // Ids run from 0x10 in steps of 3, which gives 2726 devices for a vendor, the last being
        // 0x1fff (16 + 3 * 2725 = 8191). With the subsystem lines and comments a block comes to
        // about seven thousand lines.
        for (unsigned d = 0x10; d < 0x2000; d += 3) {
            if (d % 7 == 0) db += "# a comment in the block\n";
            snprintf(line, sizeof line, "\t%04x  Device %04x of %04x\n", d, d, v);
            db += line;
            // Gives a device 0 to 3 subsystem lines, so the distance between device lines varies
            // and can't be computed from the id.
            for (unsigned k = 0; k < d % 4; k++) {
                snprintf(line, sizeof line, "\t\t%04x %04x  Subsystem of %04x\n", v, d + k, d);
                db += line;
            }
        }
    }
    db += "C 02  Network controller\n\t00  Ethernet controller\n";
    fr.file("/pci.ids", db);
    // Present are 0x10 and 0x13 at the start, 0x1000 in the middle and 0x1fff at the end. Absent
    // are 0x11 and 0x1ffe, which fall between steps, and 0x0 and 0xffff, which lie outside the
    // range. 0x1000 is also a vendor id, so a search that mixes up the two kinds of line would
    // show.
    std::set<unsigned> ask = {0x10, 0x13, 0x1000, 0x1fff, 0x1ffe, 0x11, 0x0, 0xffff};
    sysif::lp::PciNames names;
    ASSERT_TRUE(
        sysif::lp::pci_names(fr.path() + "/pci.ids", {{0x1000, ask}, {0x8086, ask}, {0x9005, ask}}, &names));
    std::map<std::pair<unsigned, unsigned>, std::string> expect;
    // Repeats the rule that built the file: in range and a whole number of steps from 0x10. That
    // leaves 4 of the 8 ids for a vendor, 12 names in total. The three blocks hold the same device
    // ids, but the name carries the vendor, so a hit in the wrong block fails the comparison.
    for (unsigned v : vendors)
        for (unsigned d : ask)
            if (d >= 0x10 && d < 0x2000 && (d - 0x10) % 3 == 0) {
                snprintf(line, sizeof line, "Device %04x of %04x", d, v);
                expect[{v, d}] = line;
            }
    EXPECT_EQ(names.devices, expect);
    EXPECT_EQ(names.vendors.size(), 3u);
}

// One package of two clusters (as on ARM servers) of two cores each, a
// cache per cluster that its processors all list, caches per core, and
// NUMA nodes: each cache once with the processors sharing it, the cluster
// level kept, every processor with its place.
TEST(LinuxFacts, ProcessorHierarchyCachesAndNumaNodes) {
    FakeRoot fr;
    fr.cpus(4, "0-3");
    for (int c = 0; c < 4; c++) {
        std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(c);
        fr.file(d + "/topology/physical_package_id", "0\n");
        // Processors 0 and 1 form cluster 0, 2 and 3 cluster 1. The core id restarts in the second
        // cluster, so processors 0 and 2 are both core 0 and just the cluster tells them apart.
        fr.file(d + "/topology/cluster_id", std::to_string(c / 2) + "\n");
        fr.file(d + "/topology/core_id", std::to_string(c % 2) + "\n");
        // Writes one cache directory of processor c, in the shape sysfs has: level, type, size
        // with a K suffix, line size, ways and the processors sharing it.
        auto cache = [&](int k, int level, const char *type, const char *size, const std::string &shared) {
            std::string i = d + "/cache/index" + std::to_string(k);
            fr.file(i + "/level", std::to_string(level) + "\n");
            fr.file(i + "/type", std::string(type) + "\n");
            fr.file(i + "/size", std::string(size) + "\n");
            fr.file(i + "/coherency_line_size", "64\n");
            fr.file(i + "/ways_of_associativity", "8\n");
            fr.file(i + "/shared_cpu_list", shared + "\n");
        };
        cache(0, 1, "Data", "64K", std::to_string(c));
        // Both processors of a cluster describe the same level 2 cache, so four directories stand
        // for two caches.
        cache(1, 2, "Unified", "1024K", c < 2 ? "0-1" : "2-3");
    }
    fr.file("/sys/devices/system/node/node0/cpulist", "0-1\n");
    fr.file("/sys/devices/system/node/node0/meminfo",
            "Node 0 MemTotal:       16318412 kB\nNode 0 MemFree: 1 kB\n");
    fr.file("/sys/devices/system/node/node0/distance", "10 20\n");
    // Node 1 gets no meminfo, so a node with that file missing is part of the test as well.
    fr.file("/sys/devices/system/node/node1/cpulist", "2-3\n");
    fr.file("/sys/devices/system/node/node1/distance", "20 10\n");
    ojson f = facts_of(fr.path());
    ASSERT_EQ(f["packages"].size(), 1u) << f.dump(1);
    ojson p = f["packages"][0];
    EXPECT_EQ(p["cpus"], "0-3");
    EXPECT_EQ(p["model"], "Example CPU");
    ASSERT_EQ(p["clusters"].size(), 2u);
    EXPECT_FALSE(p.contains("cores")) << "cores stand below their cluster";
    // Braces holding pairs that start with a string become an object; the list of two such objects
    // after "cores" becomes an array.
    EXPECT_EQ(p["clusters"][1], (ojson{{"id", 1},
                                       {"cpus", "2-3"},
                                       {"cores", {{{"id", 0}, {"cpus", "2"}}, {{"id", 1}, {"cpus", "3"}}}}}));
    // Four level 1 caches, one for a processor, and two shared level 2 caches. The indexes 4 and 5
    // below rely on level 1 being listed first.
    ASSERT_EQ(f["caches"].size(), 6u) << f["caches"].dump(1);
    EXPECT_EQ(f["caches"][4], (ojson{{"level", 2},
                                     {"type", "unified"},
                                     {"size-bytes", 1 << 20},
                                     {"line-bytes", 64},
                                     {"ways", 8},
                                     {"cpus", "0-1"}}));
    EXPECT_EQ(f["caches"][5]["cpus"], "2-3");
    ASSERT_EQ(f["numa-nodes"].size(), 2u);
    // Memory is MemTotal in kB times 1024. The MemFree line of the same file must add nothing,
    // which the comparison of the whole object proves.
    EXPECT_EQ(
        f["numa-nodes"][0],
        (ojson{{"id", 0}, {"cpus", "0-1"}, {"memory-bytes", 16318412ULL * 1024}, {"distances", "10 20"}}));
    // The place is put together from two sources: package, cluster and core from the processor's
    // topology files, the NUMA node from node1's cpulist "2-3".
    EXPECT_EQ(f["processors"][3], (ojson{{"id", 3},
                                         {"model", "Example CPU"},
                                         {"max-mhz", 2000},
                                         {"package", 0},
                                         {"cluster", 1},
                                         {"core", 1},
                                         {"numa-node", 1}}));
}

// A DMI memory device record (type 17) as the kernel shows it raw.
std::string dmi17(uint16_t handle, uint16_t size, uint32_t ext_mb, const std::vector<std::string> &texts) {
    // The fixed part of the record is 0x28 bytes, zero where nothing is set below. The texts
    // follow straight after it, so the length byte r[1] has to agree with this size.
    std::string r(0x28, '\0');
    r[0] = 17;
    r[1] = 0x28;
    // Multi-byte fields are little-endian: handle 0x1100 is stored as 00 11.
    r[2] = char(handle & 0xff);
    r[3] = char(handle >> 8);
    r[0x0a] = 64;  // data width
    // The size is in megabytes, so 0x4000 is 16384 MB or 16 GB. Zero stands for an empty slot, and
    // 0x7fff says that the real size is in the extended field at 0x1c.
    r[0x0c] = char(size & 0xff);
    r[0x0d] = char(size >> 8);
    r[0x0e] = 0x09;  // DIMM
    // Text fields hold a number counted from 1 into the texts after the record. Callers must
    // therefore pass them in this order: locator, bank, manufacturer, serial, part number.
    r[0x10] = 1;     // locator
    r[0x11] = 2;     // bank
    r[0x12] = 0x1a;  // DDR4
    r[0x15] = char(2666 & 0xff);
    r[0x16] = char(2666 >> 8);
    r[0x17] = 3;  // manufacturer
    r[0x18] = 4;  // serial
    r[0x1a] = 5;  // part number
    r[0x1b] = 2;  // rank 2
    // The extended size, four bytes, low byte first: 262144 MB is 0x40000 and is stored as 00 00
    // 04 00.
    for (int i = 0; i < 4; i++) r[0x1c + i] = char((ext_mb >> (8 * i)) & 0xff);
    r[0x20] = char(2400 & 0xff);
    r[0x21] = char(2400 >> 8);
    // Each text ends in a NUL and one more NUL ends the record. They are built with std::string(1,
    // '\0') because appending the literal "\0" would add nothing.
    for (const std::string &t : texts) r += t + std::string(1, '\0');
    return r + std::string(1, '\0');
}

// Memory devices, populated and empty slots, with the texts of the record;
// a record cut short or of another type is no device.
TEST(LinuxFacts, MemoryDevicesAndEmptySlots) {
    FakeRoot fr;
    fr.cpus(1, "0");
    const std::string e = "/sys/firmware/dmi/entries/";
    // The part number is padded with blanks, which the expected value doesn't have.
    fr.file(e + "17-0/raw",
            dmi17(0x1100, 0x4000, 0,
                  {"DIMM A1", "P0 CHANNEL A", "Samsung", "0x35E3A1B2", "M393A2K43BB1-CTD    "}));
    // An empty slot whose firmware fills the texts with "NO DIMM". The slot must still be listed
    // with size 0, but without taking that text for a manufacturer.
    fr.file(e + "17-1/raw",
            dmi17(0x1101, 0, 0, {"DIMM A2", "P0 CHANNEL A", "NO DIMM", "NO DIMM", "NO DIMM"}));
    fr.file(e + "17-2/raw", dmi17(0x1102, 0x7fff, 262144, {"DIMM B1", "P1", "Micron", "1", "X"}));
    // Sixteen bytes of a record whose length byte still says 0x28; reading by that length would
    // run past the end.
    fr.file(e + "17-3/raw", dmi17(0x1103, 0x4000, 0, {"cut"}).substr(0, 0x10));
    // Type 16 (0x10) with length 0x17, and 2 + 0x15 bytes make up those 23. It is whole, so its
    // type is the reason to leave it out.
    fr.file(e + "16-0/raw", std::string("\x10\x17", 2) + std::string(0x15, '\0'));
    ojson f = facts_of(fr.path());
    // Five records were written, and three of them are memory devices.
    ASSERT_EQ(f["memory-devices"].size(), 3u) << f.dump(1);
    EXPECT_EQ(f["memory-devices"][0], (ojson{{"handle", "1100"},
                                             {"locator", "DIMM A1"},
                                             {"bank", "P0 CHANNEL A"},
                                             {"size-bytes", 16ULL << 30},
                                             {"form-factor", "DIMM"},
                                             {"type", "DDR4"},
                                             {"speed-mts", 2666},
                                             {"configured-speed-mts", 2400},
                                             {"data-width", 64},
                                             {"manufacturer", "Samsung"},
                                             {"part-number", "M393A2K43BB1-CTD"},
                                             {"serial", "0x35E3A1B2"},
                                             {"rank", 2}}));
    ojson empty = f["memory-devices"][1];
    EXPECT_EQ(empty["size-bytes"], 0);
    EXPECT_EQ(empty["locator"], "DIMM A2");
    EXPECT_FALSE(empty.contains("manufacturer"));
    // 262144 MB from the extended field. Had 0x7fff been taken as the size, the result would be
    // one megabyte short of 32 GB.
    EXPECT_EQ(f["memory-devices"][2]["size-bytes"], 256ULL << 30);
}

// InfiniBand with its ports and the 20-byte address of its interface, a
// DRM card, USB devices (not their interfaces) and persistent memory.
TEST(LinuxFacts, InfinibandGpuUsbAndPersistentMemory) {
    FakeRoot fr;
    fr.cpus(1, "0");
    std::string hca = PCI0 + "/0000:03:00.0", vga = PCI0 + "/0000:00:02.0";
    fr.pci(hca, 0x15b3, 0x673c, 0x0c0600, "mlx4_core");
    fr.pci(vga, 0x8086, 0x0412, 0x030000, "i915");
    std::string ib = hca + "/infiniband/mlx4_0";
    fr.rlink("/sys/class/infiniband/mlx4_0", ib);
    fr.rlink(ib + "/device", hca);
    fr.file(ib + "/node_guid", "0002:c903:000c:b790\n");
    fr.file(ib + "/sys_image_guid", "0002:c903:000c:b793\n");
    // The kernel writes such values as a number, a colon and a name. The facts keep the name, here
    // "CA", and likewise "ACTIVE" and "LinkUp" for the port.
    fr.file(ib + "/node_type", "1: CA\n");
    fr.file(ib + "/fw_ver", "2.9.1000\n");
    fr.file(ib + "/ports/1/state", "4: ACTIVE\n");
    fr.file(ib + "/ports/1/phys_state", "5: LinkUp\n");
    fr.file(ib + "/ports/1/rate", "40 Gb/sec (4X QDR)\n");
    fr.file(ib + "/ports/1/lid", "0x3\n");
    fr.file(ib + "/ports/1/gids/0", "fe80:0000:0000:0000:0002:c903:000c:b791\n");
    // The second port has a state and nothing else, as a port that is down may, and still has to
    // be listed.
    fr.file(ib + "/ports/2/state", "1: DOWN\n");
    // Four leading bytes and then the 16 bytes of the port's GID, the same as in gids/0 above.
    const std::string ibaddr = "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0c:b7:91";
    fr.net("ib0", hca, 3, 32, ibaddr);
    std::string card = vga + "/drm/card0";
    fr.rlink("/sys/class/drm/card0", card);
    fr.rlink(card + "/device", vga);
    // A connector stands beside its card in /sys/class/drm. The list of GPUs below has one entry,
    // so it must not count as a card.
    fr.rlink("/sys/class/drm/card0-HDMI-A-1", card + "/card0-HDMI-A-1");
    std::string hub = PCI0 + "/0000:00:14.0/usb1", dev = hub + "/1-1";
    // Gives the root hub and the device behind it the same files, then links them into the bus
    // directory under the last part of their path ("usb1", "1-1").
    for (const auto &[d, v, p, s] :
         {std::tuple{hub, "1d6b", "0002", "480"}, std::tuple{dev, "046d", "c52b", "12"}}) {
        fr.file(d + "/idVendor", std::string(v) + "\n");
        fr.file(d + "/idProduct", std::string(p) + "\n");
        fr.file(d + "/speed", std::string(s) + "\n");
        fr.rlink("/sys/bus/usb/devices/" + d.substr(d.rfind('/') + 1), d);
    }
    fr.file(dev + "/product", "USB Receiver\n");
    fr.file(dev + "/version", " 2.00\n");
    fr.dir(dev + "/1-1:1.0");
    // The interface is linked in the same bus directory as the devices, so the probe has to tell
    // the two apart to arrive at two devices.
    fr.rlink("/sys/bus/usb/devices/1-1:1.0", dev + "/1-1:1.0");
    // A region's size is in bytes, while the size of the block device pmem0 further down is in
    // 512-byte sectors. Both describe the same 64 GB: 134217728 * 512 = 68719476736.
    fr.file("/sys/devices/LNXSYSTM:00/ndbus0/region0/size", "68719476736\n");
    fr.rlink("/sys/bus/nd/devices/region0", "/sys/devices/LNXSYSTM:00/ndbus0/region0");
    fr.file("/sys/devices/LNXSYSTM:00/ndbus0/region0/numa_node", "0\n");
    fr.file("/sys/devices/LNXSYSTM:00/ndbus0/region0/pfn0.0/size", "0\n");
    fr.file("/sys/devices/virtual/block/pmem0/size", "134217728\n");
    fr.file("/sys/devices/virtual/block/pmem0/dev", "259:1\n");
    fr.rlink("/sys/class/block/pmem0", "/sys/devices/virtual/block/pmem0");

    ojson f = facts_of(fr.path());
    ASSERT_EQ(f["infiniband"].size(), 1u) << f.dump(1);
    ojson i = f["infiniband"][0];
    EXPECT_EQ(i["node-guid"], "0002:c903:000c:b790");
    EXPECT_EQ(i["node-type"], "CA");
    EXPECT_EQ(i["pci-address"], "0000:03:00.0");
    ASSERT_EQ(i["ports"].size(), 2u);
    EXPECT_EQ(i["ports"][0], (ojson{{"number", 1},
                                    {"state", "ACTIVE"},
                                    {"phys-state", "LinkUp"},
                                    {"rate", "40 Gb/sec (4X QDR)"},
                                    {"lid", "3"},
                                    {"gid", "fe80:0000:0000:0000:0002:c903:000c:b791"}}));
    EXPECT_EQ(i["ports"][1]["state"], "DOWN");
    ASSERT_EQ(f["networks"].size(), 1u);
    EXPECT_EQ(f["networks"][0],
              (ojson{{"name", "ib0"}, {"type", 32}, {"address", ibaddr}, {"pci-address", "0000:03:00.0"}}));
    // The explicit ojson::array keeps a list of one object an array; with braces alone the nesting
    // could be read another way.
    EXPECT_EQ(f["gpus"],
              (ojson::array({{{"name", "card0"}, {"pci-address", "0000:00:02.0"}, {"driver", "i915"}}})));
    ASSERT_EQ(f["usb-devices"].size(), 2u) << f["usb-devices"].dump(1);
    // Relies on the devices being in order of name: "1-1" before "usb1".
    EXPECT_EQ(f["usb-devices"][0]["name"], "1-1");
    EXPECT_EQ(f["usb-devices"][0]["product"], "USB Receiver");
    EXPECT_EQ(f["usb-devices"][0]["speed-mbps"], "12");
    EXPECT_EQ(f["usb-devices"][0]["version"], "2.00");
    EXPECT_EQ(f["usb-devices"][1]["vendor-id"], "1d6b");
    EXPECT_EQ(f["pmem-regions"],
              (ojson::array({{{"name", "region0"}, {"size-bytes", 68719476736LL}, {"numa-node", 0}}})));
    EXPECT_EQ(f["pmem-devices"], (ojson::array({{{"name", "pmem0"}, {"size-bytes", 134217728LL * 512}}})));
}

// A file that exists but cannot be read is a note; an absent one is not.
TEST(LinuxFacts, UnreadableFactsAreNotedAbsentOnesAreNot) {
    FakeRoot fr;
    fr.cpus(1, "0");
    fr.file("/sys/devices/system/node/node0/cpulist", "0\n");
    sysif::Reader r(fr.path());
    // Makes reading this path fail with EIO, which a test can't bring about with an ordinary file.
    // The key is the path as the machine has it, without the fake root in front, and the note
    // below names it the same way.
    r.inject["/sys/devices/system/node/node0/distance"] = EIO;
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    // The failed file costs its own key and no more: the node is still there with its processors.
    EXPECT_EQ(res.description["linux"]["numa-nodes"], (ojson::array({{{"id", 0}, {"cpus", "0"}}})));
    EXPECT_NE(std::find(res.notes.begin(), res.notes.end(),
                        "/sys/devices/system/node/node0/distance: Input/output error"),
              res.notes.end())
        << testing::PrintToString(res.notes);
    // The node has no meminfo either, but that file is simply absent, so no note may mention it.
    for (const std::string &n : res.notes) EXPECT_EQ(n.find("meminfo"), std::string::npos) << n;
}

// What a machine's files hold never makes a description the loader
// refuses: a processor list past the loader's 4096 characters is left out,
// control characters become blanks.
TEST(LinuxFacts, LongListsAndOddTextsStillLoad) {
    FakeRoot fr;
    fr.cpus(1, "0");
    std::string every_other;
    // The even numbers from 0 to 8190 have no neighbours to fold into ranges. The list comes to
    // 4096 numbers and 19924 characters, far past the limit.
    for (int c = 0; c < 8192; c += 2) every_other += (c ? "," : "") + std::to_string(c);
    fr.file("/sys/devices/system/node/node0/cpulist", every_other + "\n");
    fr.file("/sys/devices/system/node/node1/cpulist", "0\n");
    // The literal is split after \x7f because D is a hex digit and would be read as part of the
    // escape. The two control characters become the two blanks expected below.
    fr.file("/sys/class/dmi/id/board_name", "X9\x01\x7f"
                                            "DR\n");
    sysif::Reader r(fr.path());
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    const ojson &f = res.description["linux"];
    // The node itself stays and loses just the list; node 1 shows that a short list is kept.
    EXPECT_FALSE(f["numa-nodes"][0].contains("cpus"));
    EXPECT_EQ(f["numa-nodes"][1]["cpus"], "0");
    EXPECT_EQ(f["dmi"]["board-name"], "X9  DR");
    std::string path = fr.path() + "/machine.json";
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before the loader opens it.
    std::ofstream(path) << res.description.dump();
    char lerr[512];
    EXPECT_EQ(configd_machine_load(path.c_str(), lerr, sizeof lerr), 0) << lerr;
    configd_machine_native();
}

// ---- real machines ------------------------------------------------------------------

using dumps::fixtures_dir;

// Unpacks one archived dump into a directory of its own and removes it at the end of the scope. An
// empty root means that the dump can't be used (no archive, no temporary directory, tar failed, or
// not exactly one entry at the top), and the tests then skip it. Don't copy a Dump: the first copy
// to go would delete the files of the other.
struct Dump {
    std::string tmp, root;
    explicit Dump(const std::string &name) {
        std::string file = fixtures_dir() + "/linux-roots/" + name + ".tar.bz2";
        if (access(file.c_str(), R_OK) != 0) return;
        char tmpl[] = "/tmp/configd-facts-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        // Set before tar runs, so the destructor also removes what a failed unpacking leaves
        // behind.
        tmp = tmpl;
        if (system(("tar -xjf '" + file + "' -C '" + tmp + "' 2>/dev/null").c_str()) != 0) return;
        std::vector<std::string> top = entries(tmp);
        if (top.size() == 1) root = tmp + "/" + top[0];
    }
    ~Dump() {
        if (!tmp.empty()) (void)system(("rm -rf '" + tmp + "'").c_str());
    }
};

// Counts occurrences that don't overlap by moving past each hit. The text looked for must not be
// empty, or the position would stand still and the loop not end.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
}

// What another reader found on each dump (its .console or .xml beside the
// dump): as many NUMA nodes, packages, cores and caches.
TEST(LinuxFactsDumps, TopologyAsTheOtherReaderFoundIt) {
    struct Case {
        const char *dump, *report;
    };
    const Case cases[] = {{"256ppc-8n8s4t", ".console"},
                          {"16em64t-4s2c2t-offlines", ".console"},
                          {"2pa-pcidomain32bits", ".console"},
                          {"40intel64-2g2n4c+pcilocality", ".xml"}};
    // Counts the dumps that could be unpacked. A missing one is passed over, and the test is
    // skipped just when none was there.
    int ran = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dump);
        Dump d(c.dump);
        if (d.root.empty()) continue;
        ran++;
        std::string report = slurp(fixtures_dir() + "/linux-roots/" + c.dump + c.report);
        bool xml = std::string(c.report) == ".xml";
        ojson f = facts_of(d.root);
        size_t cores = 0;
        // Cores stand either straight below the package or below its clusters, so both places are
        // added up. The contains checks are needed because the elements are const, and indexing a
        // const object by a missing key is undefined.
        for (const ojson &p : f["packages"]) {
            cores += p.contains("cores") ? p["cores"].size() : 0;
            if (p.contains("clusters"))
                for (const ojson &cl : p["clusters"]) cores += cl.contains("cores") ? cl["cores"].size() : 0;
        }
        // The report is counted as plain text. In the XML the pattern takes in the closing quote
        // and the blank, so it matches a type that ends in "Cache", whatever the level before it.
        size_t caches = xml ? count_of(report, "Cache\" ") : count_of(report, "Cache L#");
        EXPECT_EQ(f["caches"].size(), caches);
        EXPECT_EQ(f["packages"].size(), count_of(report, xml ? "object type=\"Package\"" : "Package L#"));
        EXPECT_EQ(cores, count_of(report, xml ? "object type=\"Core\"" : "Core L#"));
        EXPECT_EQ(f["numa-nodes"].size(), count_of(report, xml ? "object type=\"NUMANode\"" : "NUMANode L#"));
        if (!xml) continue;
        // Each node's memory as the other reader has it.
        for (const ojson &n : f["numa-nodes"]) {
            std::smatch m;
            // The node is found by its os_index, and [^>]* keeps the match inside that one
            // element, so the memory of a later node can't be picked up.
            std::regex local("type=\"NUMANode\" os_index=\"" + std::to_string(n["id"].get<int>()) +
                             "\"[^>]* local_memory=\"([0-9]+)\"");
            ASSERT_TRUE(std::regex_search(report, m, local)) << n.dump();
            EXPECT_EQ(n["memory-bytes"], std::stoull(m[1])) << n.dump();
        }
    }
    if (ran == 0) GTEST_SKIP() << "no dumps in " << fixtures_dir();
}

// The two-socket server: disks sized from their own sysfs, every PCI
// function with its address, the InfiniBand adapter with its ports and the
// 20-byte address of its interface, DMI board and BIOS.
TEST(LinuxFactsDumps, DisksPciInfinibandAndDmiOfAServer) {
    Dump d("40intel64-2g2n4c+pcilocality");
    if (d.root.empty()) GTEST_SKIP() << "no dump in " << fixtures_dir();
    ojson f = facts_of(d.root);
    ASSERT_FALSE(f["disks"].empty());
    for (const ojson &k : f["disks"]) {
        std::string name = k["linux-name"];
        std::string size = slurp(d.root + "/sys/block/" + name + "/size");
        ASSERT_FALSE(size.empty()) << name;
        EXPECT_EQ(k["size-bytes"], std::stoull(size) * 512) << name;
        EXPECT_TRUE(k.contains("model")) << name;
    }
    std::set<std::string> addresses;
    for (const ojson &p : f["pci-functions"]) addresses.insert(p["address"]);
    // Compared as sets, a function the probe missed and one it made up both fail, while the order
    // has no effect.
    std::set<std::string> dump_functions;
    for (const std::string &e : entries(d.root + "/sys/bus/pci/devices")) dump_functions.insert(e);
    EXPECT_EQ(addresses, dump_functions);
    ASSERT_FALSE(f["infiniband"].empty());
    ojson ib = f["infiniband"][0];
    EXPECT_TRUE(ib.contains("node-guid"));
    EXPECT_FALSE(ib["ports"].empty());
    bool twenty = false;
    // An address of 20 bytes is 40 hex digits and 19 colons, 59 characters; an Ethernet address
    // has 17.
    for (const ojson &n : f["networks"])
        if (n.contains("address") && n["address"].get<std::string>().size() == 59) twenty = true;
    EXPECT_TRUE(twenty) << f["networks"].dump(1);
    // Cuts the file's text to six characters, which also drops the newline. The check therefore
    // holds for this dump's six-character board name and would need changing for another dump.
    EXPECT_EQ(f["dmi"]["board-name"], slurp(d.root + "/sys/class/dmi/id/board_name").substr(0, 6));
    EXPECT_TRUE(f["dmi"].contains("bios-version"));
}

// The cloud guest with PCI domains past 0xffff: its functions keep their
// long domains, and its display is a DRM card on one of them.
TEST(LinuxFactsDumps, PciDomainsAndAGpu) {
    Dump d("2pa-pcidomain32bits");
    if (d.root.empty()) GTEST_SKIP() << "no dump in " << fixtures_dir();
    ojson f = facts_of(d.root);
    std::set<std::string> addresses;
    for (const ojson &p : f["pci-functions"]) addresses.insert(p["address"]);
    for (const ojson &g : f["gpus"]) EXPECT_TRUE(addresses.count(g["pci-address"])) << g.dump();
    // Needed beside the loop above, which would pass without checking anything if there were no
    // GPU.
    EXPECT_FALSE(f["gpus"].empty());
    bool long_domain = false;
    // With a four-digit domain the first colon is at index 4 ("0000:00:02.0"); a fifth digit moves
    // it to 5 or beyond.
    for (const std::string &a : addresses) long_domain = long_domain || a.find(':') > 4;
    EXPECT_TRUE(long_domain) << testing::PrintToString(addresses);
}

// ---- this machine -----------------------------------------------------------------

// Every disk's capacity is its sysfs size in 512-byte sectors, and every PCI
// function has the names lspci gives it (none where lspci has only numbers).
TEST(LinuxFactsHere, DiskSizesAndPciNamesAsTheSystemHasThem) {
    if (access("/sys/class/block", R_OK) != 0) GTEST_SKIP() << "no sysfs here";
    ojson f = facts_of("/");
    for (const ojson &k : f["disks"]) {
        std::string name = k["linux-name"];
        if (k.contains("cdrom")) continue;
        EXPECT_EQ(k["size-bytes"], std::stoull(slurp("/sys/block/" + name + "/size")) * 512) << name;
    }
    // The disks have been checked by now. Skipping from here on gives up just the comparison of
    // names, and a disk failure recorded above still counts.
    if (access("/usr/share/misc/pci.ids", R_OK) != 0) GTEST_SKIP() << "no PCI id database here";
    // -mm gives quoted fields that can be parsed, and -D prints the domain even when it is 0000,
    // so the addresses have the same form as the probe's.
    FILE *p = popen("lspci -mm -D 2>/dev/null", "r");
    if (!p) GTEST_SKIP() << "no lspci";
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // popen succeeds even without lspci, because it starts a shell; the missing program shows in
    // the exit status that pclose returns.
    if (pclose(p) != 0 || out.empty()) GTEST_SKIP() << "lspci does not run here";
    // 0000:00:02.0 "Class" "Vendor" "Device" -r01 ...
    std::map<std::string, std::pair<std::string, std::string>> lspci;
    // Captures the address, skips the class and captures vendor and device, the second and third
    // quoted fields.
    std::regex line("^(\\S+) \"[^\"]*\" \"([^\"]*)\" \"([^\"]*)\"");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) lspci[m[1]] = {m[2], m[3]};
    }
    // Equal counts here and the lookup of every address below together show that both sides list
    // the same functions.
    ASSERT_EQ(lspci.size(), f["pci-functions"].size()) << out;
    for (const ojson &fn : f["pci-functions"]) {
        std::string a = fn["address"];
        SCOPED_TRACE(a);
        // Must come before the indexing below, which would insert an empty entry for an unknown
        // address.
        ASSERT_TRUE(lspci.count(a));
        auto [vendor, device] = lspci[a];
        // Where the database has no name lspci writes the number.
        bool vendor_numeric = vendor == "Vendor " + fn["vendor-id"].get<std::string>();
        bool device_numeric = device == "Device " + fn["device-id"].get<std::string>();
        // A missing name becomes the empty text on both sides. So the probe must have no name
        // exactly where lspci shows a number such as "Device 10fb", and the same name everywhere
        // else.
        EXPECT_EQ(fn.contains("vendor-name") ? fn["vendor-name"].get<std::string>() : "",
                  vendor_numeric ? "" : vendor);
        EXPECT_EQ(fn.contains("device-name") ? fn["device-name"].get<std::string>() : "",
                  device_numeric ? "" : device);
    }
}

}  // namespace
