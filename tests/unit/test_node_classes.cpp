// The host's classes of nodes (host/classes.cpp) on small trees made by
// hand: what decides a class, and the line that describes a node.
#include <gtest/gtest.h>

#include <memory>

#include "classes.h"

using namespace host;

namespace {

// A tree built top-down in pre-order, as the host rebuilds one.
struct Tree {
    // Owns the nodes. The raw pointers that add() returns, and those in each node's children, stay
    // valid only as long as this snapshot holds them.
    Snapshot snap;
    // Appends one node and links it to its parent. The parent must have been added earlier,
    // because path and level are built from its finished values: "board(0)" under "system" gets
    // the path "system/board(0)" and level 1. A null parent gives level 0 and a path that is just
    // the name.
    Node *add(Node *parent, const std::string &type, const std::string &name,
              std::map<std::string, std::string> props = {}) {
        auto n = std::make_unique<Node>();
        n->type = type;
        n->name = name;
        n->props = std::move(props);
        n->path = parent ? parent->path + "/" + name : name;
        n->level = parent ? parent->level + 1 : 0;
        // Taken before the move below, which leaves n empty.
        Node *raw = n.get();
        if (parent) parent->children.push_back(raw);
        snap.nodes.push_back(std::move(n));
        // The first node added becomes the root, so each test has to start with its top node.
        if (!snap.root) snap.root = raw;
        return raw;
    }
};

}  // namespace

TEST(NodeClasses, FromWhatTheNodeIsThenWhatItHoldsThenItsBus) {
    Tree t;
    Node *sys = t.add(nullptr, "system", "system");
    Node *board = t.add(sys, "board", "board(0)");
    Node *cpu = t.add(board, "cpu-unit", "cpu-unit(0)");
    Node *packages = t.add(board, "packages", "packages");
    Node *label = t.add(packages, "disk", "disk-label");  // a firmware node, filed among the disks by name
    Node *pci = t.add(board, "io_controller", "pci(0)", {{"device_type", "pci"}});
    // Has no device_type, and its only child is the adapter, not a disk. The disks two levels down
    // do not make it storage, so it takes the class of its bus, pci.
    Node *slot = t.add(pci, "io_device", "pci-slot(1)");
    Node *hba = t.add(slot, "io_device", "glm(0)");  // says nothing of itself, holds a disk
    Node *sd = t.add(hba, "disk", "sd(0)", {{"device_type", "disk"}});
    Node *part = t.add(sd, "io_device", "c0t0d0s0", {{"device_type", "partition"}});
    // Same type as sd(0), yet expected as cdrom: device_type separates the two.
    Node *sr = t.add(hba, "disk", "sr(0)", {{"device_type", "CD-ROM"}});
    Node *usb = t.add(pci, "io_device", "uhci_hcd(0)");
    Node *eth = t.add(pci, "network", "eth(0)", {{"device_type", "network"}});
    Node *sbus = t.add(board, "io_controller", "sbus(0)", {{"device_type", "sbus"}});
    Node *fd = t.add(sbus, "io_device", "fd(0)", {{"device_type", "block-floppy"}});
    // A device_type that matches no class is not an error; the node falls back to the bus it sits
    // on, sbus.
    Node *odd = t.add(sbus, "io_device", "socal(0)", {{"device_type", "Some Adapter"}});
    // From here on the nodes carry no properties, so the type alone has to give topology or cache.
    Node *numa = t.add(sys, "numa-node", "numa-node(0)");
    Node *package = t.add(sys, "package", "package(0)");
    Node *core = t.add(package, "core", "core(0)");
    Node *cache = t.add(core, "cache", "cache(0)");
    // Runs once the tree is complete, since glm(0) gets its class from children that were added
    // after it.
    classify(t.snap);
    const std::pair<Node *, const char *> want[] = {
        {sys, "system"},    {board, "board"},      {cpu, "processor"}, {packages, "generic"},
        {label, "generic"}, {pci, "pci"},          {slot, "pci"},      {hba, "storage"},
        {sd, "disk"},       {part, "partition"},   {sr, "cdrom"},      {usb, "pci"},
        {eth, "network"},   {sbus, "sbus"},        {fd, "floppy"},     {odd, "sbus"},
        {numa, "topology"}, {package, "topology"}, {core, "topology"}, {cache, "cache"},
    };
    for (const auto &[n, cls] : want) EXPECT_EQ(n->cls, cls) << n->name;
    // Every class given out must also be listed in class_names(), so a class added to the rules
    // but not to that list fails here.
    for (const auto &n : t.snap.nodes) {
        EXPECT_NE(std::find(class_names().begin(), class_names().end(), n->cls), class_names().end())
            << n->cls;
    }
}

// What the Linux platform module adds is what the line says first.
TEST(NodeClasses, DescriptionsAndDevicesFromTheLinuxModulesProperties) {
    Tree t;
    Node *sys = t.add(nullptr, "system", "system", {{"platform", "x86_64"}, {"total_processors", "2"}});
    Node *cpu = t.add(sys, "cpu-unit", "cpu-unit(0)",
                      {{"device_type", "cpu"},
                       {"model", "Test CPU @ 2.00GHz"},
                       {"clock-frequency", "2000 MHz"},
                       {"status", "offline"}});
    // Has both a vendor and a device name, so its model text stays out of the description. The
    // node "host" below has only a model, and that is what gets shown.
    Node *fn = t.add(sys, "io_device", "ahci(0)",
                     {{"device_type", "sata"},
                      {"vendor-name", "Intel Corporation"},
                      {"device-name", "SATA AHCI"},
                      {"pci-address", "0000:00:1f.2"},
                      {"model", "8086:2922 ahci"}});
    // Carries two names: device_of() must prefer linux-name, "sda", over name, "c0t0d0". The
    // network node has only name and yields "eth0".
    Node *disk = t.add(fn, "disk", "sd(0)",
                       {{"device_type", "disk"},
                        {"name", "c0t0d0"},
                        {"linux-name", "sda"},
                        {"size", "500 GB"},
                        {"vendor", "ATA"},
                        {"model", "Samsung SSD 860"}});
    Node *bare = t.add(sys, "io_device", "host", {{"model", "8086:0d57"}});
    Node *eth = t.add(sys, "network", "eth(0)",
                      {{"device_type", "network"}, {"name", "eth0"}, {"ether", "2:0:0:0:0:1"}});
    Node *numa = t.add(sys, "numa-node", "numa-node(1)",
                       {{"cpus", "4-7"}, {"memory", "24 GiB"}, {"memory-bytes", "25769803776"}});
    // A single processor reads "processor 0", while the range 4-7 above takes the plural.
    Node *core = t.add(sys, "core", "core(0)", {{"cpus", "0"}});
    // 1048576 bytes is exactly 1 MiB, so the line says "1 MiB" rather than the size text "1.0
    // MiB".
    Node *l2 =
        t.add(core, "cache", "cache(2)",
              {{"level", "2"}, {"cache-type", "unified"}, {"size", "1.0 MiB"}, {"size-bytes", "1048576"}});
    Node *l1 = t.add(core, "cache", "cache(0)", {{"level", "1"}, {"cache-type", "data"}, {"size", "48 KiB"}});
    // One byte more than 3 MiB (3 * 1048576 + 1), so no whole unit fits and the size text "3.0
    // MiB" is kept. With no cache-type, the word after the level is dropped.
    Node *odd =
        t.add(core, "cache", "cache(9)", {{"level", "3"}, {"size-bytes", "3145729"}, {"size", "3.0 MiB"}});
    classify(t.snap);
    EXPECT_EQ(describe(*numa), "24 GiB memory, processors 4-7");
    EXPECT_EQ(describe(*core), "processor 0");
    EXPECT_EQ(describe(*l2), "L2 unified 1 MiB");
    EXPECT_EQ(describe(*l1), "L1 data 48 KiB");
    EXPECT_EQ(describe(*odd), "L3 3.0 MiB");
    EXPECT_EQ(describe(*cpu), "Test CPU @ 2.00GHz, 2000 MHz, offline");
    EXPECT_EQ(describe(*fn), "Intel Corporation SATA AHCI, 0000:00:1f.2");
    EXPECT_EQ(describe(*disk), "500 GB, ATA Samsung SSD 860");
    EXPECT_EQ(describe(*bare), "8086:0d57");
    EXPECT_EQ(device_of(*disk), "sda");
    EXPECT_EQ(device_of(*eth), "eth0");
    // With neither linux-name nor name among the properties the result is empty; the node's own
    // name "ahci(0)" is not used instead.
    EXPECT_EQ(device_of(*fn), "");
    // The tree's line: a disk's size and model, a function's name and address, a processor's model.
    EXPECT_EQ(class_props("disk"), (std::vector<std::string>{"size", "vendor", "model"}));
    EXPECT_EQ(class_props("pci"), (std::vector<std::string>{"device-name", "pci-address"}));
    EXPECT_EQ(class_props("processor"), (std::vector<std::string>{"model"}));
}
