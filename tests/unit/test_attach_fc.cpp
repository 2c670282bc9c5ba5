// The fibre-channel fix-ups of I/O attachment: a "soc" adapter's children
// rebuilt from the kernel copy (optical modules, array controllers, one "ssd"
// placeholder each, expanded by disk attachment), create_socmod_node on its
// own, and the "sf" ports of a "socal" adapter.
#include "attach_world.h"

namespace {

using namespace attw;

constexpr const char soc_type[] = "Serial Optical Channel Processor Host Adapter";

// A "QXRT,soc" adapter below a bus, with a firmware child, and its kernel node.
class Soc : public World {
protected:
    devtree_node *bus = nullptr;
    devtree_node *soc = nullptr;
    kdev_node *ksoc = nullptr;

    void SetUp() override {
        World::SetUp();
        bus = node(root, "sbus", {{"instance", "0"}});
        soc = node(bus, "QXRT,soc", {{"instance", "1"}});
        node(soc, "firmware-child", {{"device_type", "block"}});
        ksoc = kdev(kdev(kdev_root_node, "sbus", 0), "QXRT,soc", 1);
    }
    // An array controller below the adapter with its instance-table entry.
    kdev_node *pln(const char *binding, int instance, char port, const char *table_driver = "pln") {
        kdev_node *k = kdev(ksoc, binding, instance);
        std::string path = std::string("/sbus@4,0/QXRT,soc@1,0/QXRT,pln@") + port + "0000000,741b00";
        pti(path.c_str(), instance, table_driver);
        return k;
    }
};

TEST_F(Soc, AdapterWithoutInstanceKeepsItsFirmwareChildren) {
    devtree_delpropn(soc, "instance");
    attach_iodevices(root);
    EXPECT_STREQ(prop(soc, "device_type"), soc_type);
    EXPECT_EQ(names(soc), (std::vector<std::string>{"firmware-child"}));
    // Its children are walked: the firmware placeholder went to disk attachment.
    EXPECT_STREQ(prop(soc, "disk_count"), "0");
}

// Port a gives module 2 x instance with slot 0, any other letter 2 x instance + 1 with slot 1.
TEST_F(Soc, OpticalModuleChainPerArrayController) {
    struct Case {
        char port;
        const char *module;
        const char *slot;
    };
    for (const Case &c : {Case{'a', "QXRT,socmod(2)", "0"}, Case{'b', "QXRT,socmod(3)", "1"}}) {
        SCOPED_TRACE(c.port);
        TearDown();
        SetUp();
        ktarget(pln("QXRT,pln", 0, c.port), "ssd", 0, "0");
        attach_iodevices(root);  // no disk records: the placeholder stays for inspection

        EXPECT_STREQ(prop(soc, "device_type"), soc_type);
        ASSERT_EQ(names(soc), (std::vector<std::string>{c.module}));
        devtree_node *module = soc->dt_child;
        EXPECT_STREQ(prop(module, "slot-num"), c.slot);
        EXPECT_EQ(module->dt_propcnt, 1u);
        ASSERT_EQ(names(module), (std::vector<std::string>{"QXRT,pln"}));
        devtree_node *ctl = module->dt_child;
        EXPECT_STREQ(prop(ctl, "instance"), "0");
        EXPECT_STREQ(prop(ctl, "device_type"), "Orbex Storage Array");
        ASSERT_EQ(names(ctl), (std::vector<std::string>{"ssd"}));
        EXPECT_STREQ(prop(ctl->dt_child, "device_type"), "block");
        EXPECT_EQ(prop(ctl->dt_child, "instance"), nullptr);
        EXPECT_EQ(check_devtree(root, false), "");
    }
}

TEST_F(Soc, ArrayDisksAreAttachedInTheSameWalk) {
    kdev_node *a = pln("QXRT,pln", 0, 'a');
    kdev_node *b = pln("pln", 1, 'b');
    for (int i = 0; i < 3; i++) {
        std::string t = std::to_string(i);
        ktarget(a, "ssd", i, t.c_str());
        ktarget(b, "ssd", 3 + i, t.c_str());
        disk("ssd", i, ("c1t" + t + "d0").c_str());
        disk("ssd", 3 + i, ("c2t" + t + "d0").c_str());
    }
    attach_iodevices(root);

    EXPECT_EQ(names(soc), (std::vector<std::string>{"QXRT,socmod(3)", "QXRT,socmod(2)"}));
    devtree_node *ca = child(child(soc, "QXRT,socmod(2)"), "QXRT,pln");
    devtree_node *cb = child(child(soc, "QXRT,socmod(3)"), "pln");
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(names(ca), (std::vector<std::string>{"ssd", "ssd", "ssd"}));
    EXPECT_STREQ(prop(ca->dt_child, "name"), "c1t2d0");
    EXPECT_STREQ(prop(ca->dt_child, "target"), "2");
    EXPECT_STREQ(prop(ca, "disk_count"), "3");
    EXPECT_STREQ(prop(ca, "device_type"), "Orbex Storage Array");
    EXPECT_STREQ(prop(cb->dt_child, "name"), "c2t2d0");
    EXPECT_STREQ(prop(cb, "instance"), "1");
    EXPECT_STREQ(prop(cb, "disk_count"), "3");
    EXPECT_STREQ(prop(root, "total_disks"), "6");
    EXPECT_EQ(check_devtree(root, false), "");
}

TEST_F(Soc, KernelChildrenAndChains) {
    kdev_node *a = pln("QXRT,pln", 0, 'a');
    for (int i = 0; i < 3; i++) ktarget(a, "ssd", i, "0");  // several disks: still one placeholder
    kdev(ksoc, "QXRT,pln", -1);                             // no instance: nothing
    kdev_node *x = kdev(ksoc, "fcp", 4);                    // not an array controller: no module
    kdev(kdev(x, "fcdev", 5), nullptr, 6);                  // a chain ends at a node without binding
    kdev_node *y = kdev(ksoc, "QXRT,pln", 7);               // no instance-table entry: no module
    kdev(y, "ssd", 0);

    attach_iodevices(root);
    EXPECT_EQ(names(soc), (std::vector<std::string>{"QXRT,pln", "fcp", "QXRT,socmod(2)"}));
    devtree_node *ctl = child(child(soc, "QXRT,socmod(2)"), "QXRT,pln");
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(names(ctl), (std::vector<std::string>{"ssd"}));

    devtree_node *fcp = child(soc, "fcp");
    EXPECT_STREQ(prop(fcp, "instance"), "4");
    ASSERT_EQ(names(fcp), (std::vector<std::string>{"fcdev"}));
    EXPECT_STREQ(prop(fcp->dt_child, "instance"), "5");
    EXPECT_EQ(fcp->dt_child->dt_child, nullptr);

    devtree_node *bare = child(soc, "QXRT,pln");
    EXPECT_STREQ(prop(bare, "instance"), "7");
    EXPECT_EQ(names(bare), (std::vector<std::string>{"ssd"}));
    EXPECT_EQ(check_devtree(root, false), "");
}

TEST_F(Soc, AdapterWhoseKernelNodeIsMissingEndsWithoutChildren) {
    devtree_addprop(soc, "instance", "2");
    pln("QXRT,pln", 0, 'a');
    attach_iodevices(root);
    EXPECT_EQ(soc->dt_child, nullptr);
    EXPECT_STREQ(prop(soc, "device_type"), soc_type);
}

TEST_F(Soc, PlainSocNameIsAnAdapterToo) {
    free(soc->dt_name);
    soc->dt_name = strdup("soc");
    free(ksoc->kd_binding);
    ksoc->kd_binding = strdup("soc");
    pln("QXRT,pln", 0, 'b');
    attach_iodevices(root);
    EXPECT_EQ(names(soc), (std::vector<std::string>{"QXRT,socmod(3)"}));
}

TEST_F(Soc, CreateSocmodNode) {
    kdev_node *by_binding = kdev(ksoc, "QXRT,pln", 0);
    pti("/x/QXRT,pln@b0,0", 0, "QXRT,pln");  // the binding's own entry comes first
    pti("/x/QXRT,pln@a0,0", 0, "pln");
    devtree_node *m = create_socmod_node(soc, by_binding, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->dt_name, "QXRT,socmod(11)");
    EXPECT_STREQ(prop(m, "slot-num"), "1");
    EXPECT_EQ(m->dt_parent, soc);
    EXPECT_EQ(soc->dt_child, m);

    // No entry, a path without "pln@", or no binding: null, nothing inserted.
    kdev_node *other = kdev(ksoc, "pln", 3);
    kdev_node *nopln = kdev(ksoc, "fcp", 2);
    pti("/x/fcp@1,0", 2, "fcp");
    kdev_node *unbound = kdev(ksoc, nullptr, 2);
    int before = nchildren(soc);
    EXPECT_EQ(create_socmod_node(soc, other, 5), nullptr);
    EXPECT_EQ(create_socmod_node(soc, nopln, 5), nullptr);
    EXPECT_EQ(create_socmod_node(soc, unbound, 5), nullptr);
    EXPECT_EQ(create_socmod_node(nullptr, by_binding, 5), nullptr);
    EXPECT_EQ(create_socmod_node(soc, nullptr, 5), nullptr);
    EXPECT_EQ(nchildren(soc), before);

    // "pln@" at the very end of the path: no port letter, so the second module.
    kdev_node *last = kdev(ksoc, "pln", 9);
    pti("/x/pln@", 9, "pln");
    m = create_socmod_node(soc, last, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->dt_name, "QXRT,socmod(1)");
}

// ---------------------------------------------------------------------------
// socal
// ---------------------------------------------------------------------------

TEST_F(Soc, SocalPortsAreNumberedByTheirReg) {
    devtree_node *socal = node(bus, "QXRT,socal", {{"instance", "0"}});
    devtree_node *p0 = node(socal, "sf", {{"instance", "0"}, {"reg", "0"}});
    devtree_node *p1 = node(socal, "sf", {{"instance", "1"}, {"reg", "1"}});
    devtree_node *noreg = node(socal, "sf", {{"instance", "2"}});
    devtree_node *noinst = node(socal, "sf", {{"reg", "1"}});
    devtree_node *notsf = node(socal, "fp", {{"instance", "3"}, {"reg", "1"}});
    devtree_node *plain = node(bus, "socal");

    attach_iodevices(root);
    EXPECT_STREQ(prop(socal, "device_type"), soc_type);
    EXPECT_STREQ(prop(plain, "device_type"), soc_type);
    EXPECT_STREQ(prop(p0, "slot-num"), "0");
    EXPECT_STREQ(prop(p1, "slot-num"), "1");
    EXPECT_EQ(prop(noreg, "slot-num"), nullptr);
    EXPECT_EQ(prop(noinst, "slot-num"), nullptr);
    EXPECT_EQ(prop(notsf, "slot-num"), nullptr);
}

// The loop disks below an "sf" port are attached through its placeholder.
TEST_F(Soc, SocalLoopDisksAreAttached) {
    devtree_node *socal = node(bus, "socal", {{"instance", "0"}});
    devtree_node *sf = node(socal, "sf", {{"instance", "0"}, {"reg", "0"}});
    node(sf, "ssd", {{"device_type", "block"}});
    kdev_node *ksf = kdev(kdev(kdev_root_node->kd_child, "socal", 0), "sf", 0);
    ktarget(ksf, "ssd", 6, "0");
    ktarget(ksf, "ssd", 7, "1");
    disk("ssd", 6, "c3t0d0");
    disk("ssd", 7, "c3t1d0");

    attach_iodevices(root);
    EXPECT_EQ(names(sf), (std::vector<std::string>{"ssd", "ssd"}));
    EXPECT_STREQ(prop(sf, "disk_count"), "2");
    EXPECT_STREQ(prop(sf, "slot-num"), "0");
}

}  // namespace
