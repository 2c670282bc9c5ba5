// Disk, tape and network attachment on hand-built trees and records: what a
// placeholder becomes, how controllers and the system node are counted, what
// is skipped, the two "ni lookup failed" messages, the walk that dispatches
// placeholders, and the allocation failure loop.
#include "attach_world.h"

#include "configd/storage.h"

namespace {

using namespace attw;

// A SCSI controller "esp" with instance 0 under the system node, with a disk
// and a tape placeholder, and its kernel node below a bus.
class Attach : public World {
protected:
    // These point into the tree that SetUp builds. An attach call that removes a placeholder
    // leaves sd_ph or st_ph dangling, so a test must not use the pointer after that.
    devtree_node *ctlr = nullptr;
    devtree_node *sd_ph = nullptr;
    devtree_node *st_ph = nullptr;
    kdev_node *kctlr = nullptr;

    // node appends, so the children of ctlr are sd and then st, and st_ph is what follows sd_ph.
    // The kernel node has the same name and instance as ctlr, and these two values link the device
    // tree to the kernel tree.
    void SetUp() override {
        World::SetUp();
        ctlr = node(root, "esp", {{"instance", "0"}});
        sd_ph = node(ctlr, "sd", {{"device_type", "block"}});
        st_ph = node(ctlr, "st", {{"device_type", "byte"}});
        kctlr = kdev(kdev(kdev_root_node, "sbus", 0), "esp", 0);
    }
};

// ---------------------------------------------------------------------------
// Disks
// ---------------------------------------------------------------------------

TEST_F(Attach, ScsiControllerWithTwoDisks) {
    // A disk needs both halves: a kernel child with driver and instance, and a disk record with
    // the same pair. The kernel child gives the target, the record gives the name.
    ktarget(kctlr, "sd", 0, "0");
    ktarget(kctlr, "sd", 3, "3");
    disk_info *d0 = disk("sd", 0, "c0t0d0");
    disk_info *d3 = disk("sd", 3, "c0t3d0");

    // The routine returns the sibling after the placeholder, so that a walk can go on although the
    // placeholder itself has been freed.
    EXPECT_EQ(attach_disks(sd_ph), st_ph);
    sd_ph = nullptr;

    // Inserted first among the children, the placeholder gone.
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"sd", "sd", "st"}));
    // Disks are handled in kernel order and each goes to the head of the list, so the last one,
    // instance 3, stands first.
    devtree_node *a = ctlr->dt_child, *b = a->dt_next;
    EXPECT_STREQ(prop(b, "instance"), "0");
    EXPECT_STREQ(prop(b, "target"), "0");
    EXPECT_STREQ(prop(b, "name"), "c0t0d0");
    EXPECT_STREQ(prop(b, "device_type"), "disk");
    EXPECT_STREQ(prop(b, "mounted_partitions"), "0");
    EXPECT_STREQ(prop(a, "instance"), "3");
    EXPECT_STREQ(prop(a, "target"), "3");
    EXPECT_STREQ(prop(a, "name"), "c0t3d0");
    EXPECT_STREQ(prop(ctlr, "disk_count"), "2");
    EXPECT_STREQ(prop(root, "total_disks"), "2");
    EXPECT_TRUE(d0->flags & DISK_ATTACHED);
    EXPECT_TRUE(d3->flags & DISK_ATTACHED);
    EXPECT_EQ(check_devtree(root, false), "");
}

// Each kernel child lacks one thing that a device needs. The placeholder still goes away and the
// counts are written as "0", since the controller was found and searched.
TEST_F(Attach, KernelChildrenThatAreNoDevicesAreIgnored) {
    kdev(kctlr, "sd", -1, true, {{"target", "1"}});  // no instance
    kdev(kctlr, "sd", 2, false, {{"target", "2"}});  // no driver attached
    ktarget(kctlr, "st", 4, "4");                    // not a candidate of a disk placeholder
    ktarget(kctlr, "sd", 5, "5");                    // no record
    ktarget(kctlr, "sd", 6, "6");                    // record not seen in this sample
    disk("sd", -1, "c0t1d0");
    disk("sd", 2, "c0t2d0");
    disk("st", 4, "c0t4d0");
    // The flags lack DISK_SEEN, so the record counts as left over from an earlier sample.
    disk("sd", 6, "c0t6d0", DISK_DISK);

    attach_disks(sd_ph);
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"st"}));
    EXPECT_STREQ(prop(ctlr, "disk_count"), "0");
    EXPECT_STREQ(prop(root, "total_disks"), "0");
}

// A CD-ROM takes its node name from the record's volume name. The "name" property still holds the
// disk name, as with a disk.
TEST_F(Attach, CdromIsNamedByItsVolumeAndNotCounted) {
    ktarget(kctlr, "sd", 6, "6");
    ktarget(kctlr, "sd", 5, "5");
    cdrom("sd", 6, "c0t6d0", "cdrom0");
    cdrom("sd", 5, "c0t5d0", nullptr);

    attach_disks(sd_ph);
    devtree_node *cd = child(ctlr, "cdrom0");
    ASSERT_NE(cd, nullptr);
    EXPECT_STREQ(prop(cd, "device_type"), "CD-ROM");
    EXPECT_STREQ(prop(cd, "instance"), "6");
    EXPECT_STREQ(prop(cd, "name"), "c0t6d0");
    // Without a volume name it keeps the driver's name.
    devtree_node *plain = child(ctlr, "sd");
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(prop(plain, "device_type"), "CD-ROM");
    // CD-ROMs only: no count on the controller, the total untouched.
    EXPECT_EQ(prop(ctlr, "disk_count"), nullptr);
    EXPECT_STREQ(prop(root, "total_disks"), "0");
}

namespace owns {
struct Call {
    devtree_node *ctlr;
    disk_info *disk;
    std::string name;
    int unit;
};
// sv_owns_disk is a plain function pointer and carries no state, so the calls are collected in a
// global that the test clears first.
std::vector<Call> calls;
// A non-zero result claims the disk for the storage module. Only c0t1d0 is claimed.
int owns_c0t1d0(devtree_node *ctlr, disk_info *d, const char *name, int unit) {
    calls.push_back({ctlr, d, name, unit});
    return std::strcmp(name, "c0t1d0") == 0;
}
}  // namespace owns

// A claimed disk gets no node here, is not counted and is not marked attached, so the module can
// still attach it.
TEST_F(Attach, DiskOwnedByAStorageModuleIsLeftToIt) {
    storagevec vec{};
    vec.sv_owns_disk = owns::owns_c0t1d0;
    storagevec_entry entry{&vec, nullptr};
    storagevec_list = &entry;
    owns::calls.clear();
    ktarget(kctlr, "sd", 0, "0");
    ktarget(kctlr, "sd", 1, "1");
    disk_info *d0 = disk("sd", 0, "c0t0d0");
    disk_info *d1 = disk("sd", 1, "c0t1d0");

    attach_disks(sd_ph);
    // Asked once per disk, in kernel order, with the controller and the record.
    ASSERT_EQ(owns::calls.size(), 2u);
    EXPECT_EQ(owns::calls[0].ctlr, ctlr);
    EXPECT_EQ(owns::calls[0].disk, d0);
    EXPECT_EQ(owns::calls[0].name, "c0t0d0");
    // The unit passed to the module is the driver instance.
    EXPECT_EQ(owns::calls[0].unit, 0);
    EXPECT_EQ(owns::calls[1].disk, d1);
    EXPECT_EQ(owns::calls[1].unit, 1);

    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"sd", "st"}));
    EXPECT_STREQ(prop(ctlr->dt_child, "name"), "c0t0d0");
    EXPECT_STREQ(prop(ctlr, "disk_count"), "1");
    EXPECT_STREQ(prop(root, "total_disks"), "1");
    EXPECT_FALSE(d1->flags & DISK_ATTACHED);
}

// In these cases the disk placeholder is kept, while a placeholder for tapes is removed in similar
// ones. The first two cases still write a count of "0"; the last two leave disk_count alone.
TEST_F(Attach, DiskPlaceholderThatStays) {
    struct Case {
        const char *what;
        bool no_records;
        bool no_ctlr_instance;
        bool ph_instance;
        bool no_kernel_node;
        const char *disk_count;  // expected, null: none
    };
    const Case cases[] = {
        {"no disk records at all", true, false, false, false, "0"},
        {"controller without instance", false, true, false, false, "0"},
        {"placeholder is a device already", false, false, true, false, nullptr},
        {"controller's kernel node not found", false, false, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // gtest has already run SetUp, so each case first tears down the world before it and then
        // builds its own. The last world is left to gtest's own TearDown.
        TearDown();
        SetUp();
        ktarget(kctlr, "sd", 0, "0");
        if (!c.no_records) disk("sd", 0, "c0t0d0");
        if (c.no_ctlr_instance) devtree_delpropn(ctlr, "instance");
        if (c.ph_instance) devtree_addprop(sd_ph, "instance", "0");
        // The new value replaces instance "0". The kernel has only esp 0, so esp 7 is not found.
        if (c.no_kernel_node) devtree_addprop(ctlr, "instance", "7");

        EXPECT_EQ(attach_disks(sd_ph), st_ph);
        EXPECT_EQ(ctlr->dt_child, sd_ph);  // still there, nothing inserted
        EXPECT_EQ(nchildren(ctlr), 2);
        if (c.disk_count) {
            EXPECT_STREQ(prop(ctlr, "disk_count"), c.disk_count);
        } else {
            EXPECT_EQ(prop(ctlr, "disk_count"), nullptr);
        }
        EXPECT_STREQ(prop(root, "total_disks"), "0");
    }
}

// The controller's kernel node is searched by its preset path name, its
// name, then its compatible names in order, stopping at the first gap.
TEST_F(Attach, ControllerKernelNodeLookup) {
    struct Case {
        const char *what;
        const char *pathname;
        DProps props;
        bool found;
    };
    const Case cases[] = {
        {"by the preset path name", "esp", {}, true},
        {"by the name when the path name is another driver's", "glm", {}, true},
        {"by a compatible name", nullptr, {{"compatible0", "x"}, {"compatible1", "esp"}}, true},
        {"not past a missing compatible name",
         nullptr,
         {{"compatible0", "x"}, {"compatible2", "esp"}},
         false},
        {"the tenth compatible name is the last tried",
         nullptr,
         {{"compatible0", "a"},
          {"compatible1", "b"},
          {"compatible2", "c"},
          {"compatible3", "d"},
          {"compatible4", "e"},
          {"compatible5", "f"},
          {"compatible6", "g"},
          {"compatible7", "h"},
          {"compatible8", "i"},
          {"compatible9", "esp"}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Renamed so that only the case's way can find it (the kernel binds "esp").
        free(ctlr->dt_name);
        // Only the "glm" case gets the node name "esp", since there the name must succeed after
        // the path name has failed. The other cases get "QXRT,esp", which no kernel node here has.
        ctlr->dt_name = strdup(c.pathname && std::strcmp(c.pathname, "glm") == 0 ? "esp" : "QXRT,esp");
        // The path name is a heap copy, because it belongs to the node and is freed with it.
        if (c.pathname) ctlr->dt_pathname = strdup(c.pathname);
        for (const auto &[k, v] : c.props) devtree_addprop(ctlr, k, v);
        ktarget(kctlr, "sd", 0, "0");
        disk("sd", 0, "c0t0d0");
        attach_disks(sd_ph);
        // A controller that was found has one disk attached and the count "1". One that was not
        // found has no disk_count at all.
        EXPECT_EQ(prop(ctlr, "disk_count") != nullptr && std::strcmp(prop(ctlr, "disk_count"), "1") == 0,
                  c.found);
    }
}

// The binding names a disk placeholder stands for.
TEST_F(Attach, DiskCandidates) {
    struct Case {
        const char *what;
        const char *name;
        DProps props;
        const char *binding;
        bool matched;
    };
    const Case cases[] = {
        {"own name", "ssd", {}, "ssd", true},
        {"sd is added without compatible names", "disk", {}, "sd", true},
        {"a compatible name", "disk", {{"compatible0", "dad"}}, "dad", true},
        {"no sd when there are compatible names", "disk", {{"compatible0", "dad"}}, "sd", false},
        {"eighth compatible name",
         "disk",
         {{"compatible0", "a"},
          {"compatible1", "b"},
          {"compatible2", "c"},
          {"compatible3", "d"},
          {"compatible4", "e"},
          {"compatible5", "f"},
          {"compatible6", "g"},
          {"compatible7", "dad"}},
         "dad",
         true},
        {"not a ninth",
         "disk",
         {{"compatible0", "a"},
          {"compatible1", "b"},
          {"compatible2", "c"},
          {"compatible3", "d"},
          {"compatible4", "e"},
          {"compatible5", "f"},
          {"compatible6", "g"},
          {"compatible7", "h"},
          {"compatible8", "dad"}},
         "dad",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        free(sd_ph->dt_name);
        sd_ph->dt_name = strdup(c.name);
        for (const auto &[k, v] : c.props) devtree_addprop(sd_ph, k, v);
        ktarget(kctlr, c.binding, 4, "4");
        disk(c.binding, 4, "c0t4d0");
        attach_disks(sd_ph);
        devtree_node *d = child(ctlr, c.binding);
        // The instance is checked as well as the name, because a placeholder may have the same
        // name as the binding and would otherwise pass for an attached disk.
        EXPECT_EQ(d != nullptr && prop(d, "instance") != nullptr, c.matched);
        EXPECT_STREQ(prop(ctlr, "disk_count"), c.matched ? "1" : "0");
    }
}

// Only the target drivers carry properties; a "target" that holds no number
// gives no target.
TEST_F(Attach, DiskTargetComesFromTheKernelChild) {
    ktarget(kctlr, "sd", 0, "");
    kdev(kctlr, "dad", 1, true, {{"target", "1"}});
    devtree_addprop(sd_ph, "compatible0", "sd");
    // dad is neither the placeholder's name nor the default, so only this compatible name makes it
    // a candidate.
    devtree_addprop(sd_ph, "compatible1", "dad");
    disk("sd", 0, "c0t0d0");
    disk("dad", 1, "c0d1");
    attach_disks(sd_ph);
    devtree_node *sd = child(ctlr, "sd");
    devtree_node *dad = child(ctlr, "dad");
    ASSERT_NE(sd, nullptr);
    ASSERT_NE(dad, nullptr);
    EXPECT_EQ(prop(sd, "target"), nullptr);
    EXPECT_EQ(prop(dad, "target"), nullptr);
    EXPECT_STREQ(prop(dad, "instance"), "1");
}

// A controller is taken for an array when its name is exactly "pln" or contains "QXRT,pln" at some
// place. "plnx" is neither, so a test for a leading "pln" would be too wide.
TEST_F(Attach, ArrayControllerIsMarked) {
    for (const char *name : {"QXRT,pln", "pln", "x-QXRT,pln-y", "plnx"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        free(ctlr->dt_name);
        ctlr->dt_name = strdup(name);
        // The mark must be set before the check for disk records, or an array without known disks
        // would not be recognised.
        attach_disks(sd_ph);  // no disk records: stops early, still marked
        bool array = std::strcmp(name, "plnx") != 0;
        EXPECT_EQ(prop(ctlr, "device_type") != nullptr, array);
        if (array) {
            EXPECT_STREQ(prop(ctlr, "device_type"), "Orbex Storage Array");
        }
    }
}

// The mount entries of a disk record become child nodes of the disk. An entry without a partition
// name is skipped and not counted, so three entries give mounted_partitions "2".
TEST_F(Attach, PartitionsHangBelowTheirDisk) {
    ktarget(kctlr, "sd", 3, "3");
    disk_info *d = disk("sd", 3, "c0t3d0");
    mount(d, "c0t3d0s0", "/", "240 mbytes", "90 mbytes", "127 mbytes", "42%");
    mount(d, nullptr, "/lost", "1", "1", "1", "1%");  // a module's entry without a partition name
    mount(d, "c0t3d0s6", "/usr", "960 mbytes", "635 mbytes", "229 mbytes", "73%");

    attach_disks(sd_ph);
    devtree_node *sd = child(ctlr, "sd");
    ASSERT_NE(sd, nullptr);
    EXPECT_STREQ(prop(sd, "mounted_partitions"), "2");
    // Inserted in list order, each at the head.
    EXPECT_EQ(names(sd), (std::vector<std::string>{"c0t3d0s6", "c0t3d0s0"}));
    devtree_node *p = child(sd, "c0t3d0s0");
    EXPECT_STREQ(prop(p, "device_type"), "partition");
    EXPECT_STREQ(prop(p, "name"), "/");
    EXPECT_STREQ(prop(p, "total_bytes"), "240 mbytes");
    EXPECT_STREQ(prop(p, "used_bytes"), "90 mbytes");
    EXPECT_STREQ(prop(p, "avail_bytes"), "127 mbytes");
    EXPECT_STREQ(prop(p, "percent_used"), "42%");
    // The level has to follow the parent's, because the disk node is itself new in the tree.
    EXPECT_EQ(p->dt_level, sd->dt_level + 1);

    add_partitions(nullptr, d);  // null arguments do nothing
    add_partitions(sd, nullptr);
}

// Several disk placeholders below one controller: each disk once, the
// count the total over the placeholders, never reset to 0.
TEST_F(Attach, SecondDiskPlaceholderOfAController) {
    ktarget(kctlr, "sd", 0, "0");
    ktarget(kctlr, "sd", 1, "1");
    ktarget(kctlr, "ssd", 2, "2");
    disk("sd", 0, "c0t0d0");
    disk("sd", 1, "c0t1d0");
    disk("ssd", 2, "c0t2d0");
    // This and the two nodes below are appended after st. Their order does not matter here, since
    // the test calls attach_disks on each one directly.
    devtree_node *again = node(ctlr, "disk", {{"device_type", "disk"}});  // candidates "disk", "sd"
    devtree_node *other = node(ctlr, "ssd", {{"device_type", "block"}});
    devtree_node *none = node(ctlr, "dad", {{"device_type", "block"}, {"compatible0", "x"}});

    attach_disks(sd_ph);
    EXPECT_STREQ(prop(ctlr, "disk_count"), "2");
    // The records carry DISK_ATTACHED from the first call, so both disks are skipped and the
    // placeholder is only removed.
    attach_disks(again);  // the same two disks: not attached again
    EXPECT_STREQ(prop(ctlr, "disk_count"), "2");
    attach_disks(none);  // nothing matches: the count stays
    EXPECT_STREQ(prop(ctlr, "disk_count"), "2");
    // The count continues from the value on the controller: 2 from the first placeholder plus 1 is
    // 3.
    attach_disks(other);  // another driver's disk adds to it
    EXPECT_STREQ(prop(ctlr, "disk_count"), "3");
    EXPECT_STREQ(prop(root, "total_disks"), "3");
    // ssd came last and so stands first. The four disk placeholders are gone; st is the tape
    // placeholder, which attach_disks does not touch.
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"ssd", "sd", "sd", "st"}));
}

// A node the controller already has (same name and instance, from the
// firmware or from this placeholder) is not made again; the rest of a large
// controller's disks are each attached once.
TEST_F(Attach, DevicesTheControllerAlreadyHasAreNotMadeAgain) {
    const int N = 300;
    std::vector<std::string> names_of(N);
    for (int i = 0; i < N; i++) {
        names_of[i] = "c0t" + std::to_string(i) + "d0";
        ktarget(kctlr, "sd", i, std::to_string(i).c_str());
        disk("sd", i, names_of[i].c_str());
    }
    // A duplicate kernel child: the node it would make is already there.
    ktarget(kctlr, "sd", 7, "7");
    ktarget(kctlr, "sd", N, "0");
    // Instance 300 is a CD-ROM, so its node name is "cdrom0" and not "sd". The check for an
    // existing node has to compare the final name.
    disk("sd", N, "c1t0d0", DISK_SEEN | DISK_CDROM, "cdrom0");
    node(ctlr, "sd", {{"instance", "5"}});        // from the firmware
    node(ctlr, "cdrom0", {{"instance", "300"}});  // a CD-ROM by its volume name
    // "x" is not a number, so this node matches no disk and must stay as it is.
    node(ctlr, "sd", {{"instance", "x"}});        // no usable instance: not the same node

    attach_disks(sd_ph);
    std::map<std::string, int> per_instance;
    // The key joins name and instance, such as "sd/7". Nodes without an instance, here the tape
    // placeholder, are left out of the map.
    for (devtree_node *c = ctlr->dt_child; c != nullptr; c = c->dt_next)
        if (prop(c, "instance") != nullptr)
            per_instance[std::string(c->dt_name) + "/" + prop(c, "instance")]++;
    for (int i = 0; i < N; i++) EXPECT_EQ(per_instance["sd/" + std::to_string(i)], 1) << i;
    EXPECT_EQ(per_instance["cdrom0/300"], 1);
    EXPECT_EQ(per_instance["sd/x"], 1);
    // There are 300 disks, and instance 5 already had a node, which leaves 299. The duplicate of
    // instance 7 and the CD-ROM add nothing.
    EXPECT_STREQ(prop(ctlr, "disk_count"), std::to_string(N - 1).c_str());
    EXPECT_EQ(check_devtree(root, false), "");
}

// ---------------------------------------------------------------------------
// Tapes
// ---------------------------------------------------------------------------

class Tapes : public Attach {
protected:
    // A tape record is found by its physical path, not by driver and instance. These entries link
    // the two: st 0 leads to the path ending in st@4,0, and tape() registers a record under that
    // path.
    void SetUp() override {
        Attach::SetUp();
        pti("/sbus@1f,0/esp@0,0/st@4,0", 0, "st");
        pti("/sbus@1f,0/esp@0,0/st@5,0", 1, "st");
        pti("/sbus@1f,0/esp@0,0/st@6,0", 2, "st");
    }
};

TEST_F(Tapes, OneNodePerTapeWithItsStatus) {
    ktarget(kctlr, "st", 0, "4");
    ktarget(kctlr, "st", 1, "5");
    // Without a "target" the tape node shows target "0". A disk without a usable target gets no
    // such property.
    kdev(kctlr, "st", 2);  // no "target"
    tape_info *t0 = tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "4mm DAT DDS-3");
    tape("/sbus@1f,0/esp@0,0/st@5,0", "/dev/rmt/1bn", "unknown", TAPE_SEEN | TAPE_BUSY);
    tape("/sbus@1f,0/esp@0,0/st@6,0", "/dev/rmt/2bn", nullptr, TAPE_SEEN | TAPE_IOERR);

    EXPECT_EQ(attach_tapes(st_ph), nullptr);  // st was the last child
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"st", "st", "st", "sd"}));
    // Each tape is inserted at the head, so the list runs from instance 2 down to 0.
    devtree_node *n2 = ctlr->dt_child, *n1 = n2->dt_next, *n0 = n1->dt_next;
    EXPECT_STREQ(prop(n0, "instance"), "0");
    EXPECT_STREQ(prop(n0, "device_type"), "tape drive");
    EXPECT_STREQ(prop(n0, "target"), "4");
    EXPECT_STREQ(prop(n0, "status"), "OK");
    EXPECT_STREQ(prop(n0, "name"), "/dev/rmt/0bn");
    EXPECT_STREQ(prop(n0, "model"), "4mm DAT DDS-3");
    // The status comes from the record's flags: none beside TAPE_SEEN gives "OK", TAPE_BUSY and
    // TAPE_IOERR each have a text of their own. A drive that cannot be read is still attached and
    // counted.
    EXPECT_STREQ(prop(n1, "status"), "drive present, but busy");
    EXPECT_STREQ(prop(n1, "model"), "unknown");
    EXPECT_STREQ(prop(n2, "status"), "no tape loaded or drive offline (info not available)");
    EXPECT_STREQ(prop(n2, "target"), "0");
    EXPECT_EQ(prop(n2, "model"), nullptr);  // the record has no model
    EXPECT_STREQ(prop(ctlr, "tape_count"), "3");
    EXPECT_STREQ(prop(root, "total_tape_devices"), "3");
    EXPECT_TRUE(t0->flags & TAPE_ATTACHED);
    EXPECT_EQ(check_devtree(root, false), "");
}

// Four tapes are skipped for four reasons, and only the missing instance-table entry is logged.
// The other three are normal states of a sample.
TEST_F(Tapes, SkippedTapesAndTheLookupMessage) {
    ktarget(kctlr, "st", 0, "4");  // record not seen
    ktarget(kctlr, "st", 1, "5");  // no record
    ktarget(kctlr, "st", 9, "9");  // no instance-table entry
    ktarget(kctlr, "st", 2, "6");  // attached already in this sample
    tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "m", 0);
    tape("/sbus@1f,0/esp@0,0/st@6,0", "/dev/rmt/2bn", "m", TAPE_SEEN | TAPE_ATTACHED);

    attach_tapes(st_ph);
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"sd"}));
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"attach_tapes: ni lookup failed for st, 9\n"}));
    EXPECT_STREQ(prop(ctlr, "tape_count"), "0");
    // The tape that carries TAPE_ATTACHED does not count here, since it was counted when it was
    // attached.
    EXPECT_STREQ(prop(root, "total_tape_devices"), "0");
}

// A tape placeholder is removed in these cases and the count is written as "0", so the return
// value must be taken before the node is freed. Here it is null because st is the last child.
TEST_F(Tapes, PlaceholderIsRemovedEvenWhenNothingCanBeAttached) {
    struct Case {
        const char *what;
        bool no_records;
        bool no_ctlr_instance;
        bool no_kernel_node;
    };
    const Case cases[] = {
        {"no tape records", true, false, false},
        {"controller without instance", false, true, false},
        {"controller's kernel node not found", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ktarget(kctlr, "st", 0, "4");
        if (!c.no_records) tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "m");
        if (c.no_ctlr_instance) devtree_delpropn(ctlr, "instance");
        if (c.no_kernel_node) devtree_addprop(ctlr, "instance", "7");
        EXPECT_EQ(attach_tapes(st_ph), nullptr);
        EXPECT_EQ(names(ctlr), (std::vector<std::string>{"sd"}));
        EXPECT_STREQ(prop(ctlr, "tape_count"), "0");
    }
}

// Candidates: the placeholder's name, its compatible names, and always "st".
TEST_F(Tapes, TapeCandidatesAndASecondPlaceholder) {
    free(st_ph->dt_name);
    st_ph->dt_name = strdup("tape");
    // "mt" is found through this name. "st" is found although neither the node's name nor its
    // compatible names mention it.
    devtree_addprop(st_ph, "compatible0", "mt");
    ktarget(kctlr, "st", 0, "4");
    ktarget(kctlr, "mt", 1, "5");
    pti("/sbus@1f,0/esp@0,0/mt@5,0", 1, "mt");
    tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "m");
    tape("/sbus@1f,0/esp@0,0/mt@5,0", "/dev/rmt/1bn", "m");
    devtree_node *second = node(ctlr, "st", {{"device_type", "byte"}});

    attach_tapes(st_ph);
    // Both tapes were put at the head, mt last. The "st" at the end is the second placeholder,
    // still waiting for its call.
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"mt", "st", "sd", "st"}));
    EXPECT_STREQ(prop(ctlr, "tape_count"), "2");
    // The second placeholder finds every tape attached; the count stays.
    attach_tapes(second);
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"mt", "st", "sd"}));
    EXPECT_STREQ(prop(ctlr, "tape_count"), "2");
    EXPECT_STREQ(prop(root, "total_tape_devices"), "2");
}

// ---------------------------------------------------------------------------
// Networks
// ---------------------------------------------------------------------------

class Networks : public World {
protected:
    devtree_node *bus = nullptr;
    void SetUp() override {
        World::SetUp();
        bus = node(root, "sbus", {{"instance", "0"}});
    }
    // A network node as the platform module leaves it: instance and preset path name.
    devtree_node *iface(const char *name, const char *instance, const char *driver) {
        devtree_node *n = node(bus, name, {{"device_type", "network"}});
        if (instance) devtree_addprop(n, "instance", instance);
        if (driver) n->dt_pathname = strdup(driver);
        return n;
    }
};

// The lookup has two steps. Driver and instance find the entry in the instance table, then the
// entry's name and the instance form the interface name: "QXRT,qfe" and 1 give "QXRT,qfe1". The
// entry for hme has no binding name of its own, so the driver name is used and gives "hme0".
TEST_F(Networks, InterfaceGetsItsNamesAndAddresses) {
    devtree_addprop(root, "total_network_devices", "0");  // as a module may create it
    devtree_node *hme = iface("QXRT,hme", "0", "hme");
    devtree_node *qfe = iface("network", "1", "qfe");
    pti("/sbus@1f,0/QXRT,hme@e,8c00000", 0, "hme");
    pti("/sbus@1f,0/network@2,0", 1, "qfe", "QXRT,qfe");  // the binding name names the interface
    network_info *r = net("hme0", "192.0.2.30", "wren", "2:0:20:aa:bb:cc");
    net("QXRT,qfe1", "192.0.2.31", "wren-b", nullptr);

    // Network nodes are completed in place and not replaced, so hme is still valid after the call.
    // The result is the next sibling, as with disks and tapes.
    EXPECT_EQ(attach_networks(hme), qfe);
    EXPECT_STREQ(prop(hme, "name"), "hme0");
    EXPECT_STREQ(prop(hme, "symbol"), "wren");
    EXPECT_STREQ(prop(hme, "inet"), "192.0.2.30");
    EXPECT_STREQ(prop(hme, "ether"), "2:0:20:aa:bb:cc");
    EXPECT_TRUE(r->flags & NET_ATTACHED);
    EXPECT_STREQ(prop(bus, "network_count"), "1");

    attach_networks(qfe);
    EXPECT_STREQ(prop(qfe, "name"), "QXRT,qfe1");
    EXPECT_STREQ(prop(qfe, "inet"), "192.0.2.31");
    // The record has no ethernet address, so the property is left out.
    EXPECT_EQ(prop(qfe, "ether"), nullptr);
    EXPECT_STREQ(prop(bus, "network_count"), "2");
    EXPECT_STREQ(prop(root, "total_network_devices"), "2");
    EXPECT_EQ(nchildren(bus), 2);  // the nodes stay
}

// The parent's count is created when needed, but the total in the root is only raised when it
// already exists. A platform that does not list it gets no such property.
TEST_F(Networks, WithoutASystemTotalOnlyTheParentCounts) {
    devtree_node *n = iface("network", "0", nullptr);  // no preset path name: the node's name is the key
    pti("/sbus@1f,0/network@1,0", 0, "network");
    net("network0", "192.0.2.9", "h", nullptr);
    attach_networks(n);
    EXPECT_STREQ(prop(n, "name"), "network0");
    EXPECT_STREQ(prop(bus, "network_count"), "1");
    EXPECT_EQ(prop(root, "total_network_devices"), nullptr);
}

// In none of these cases does the node get interface properties. The parent's count becomes "0"
// when the node has no instance or the interface is missing or absent. It is left out when the
// table entry, the parent's instance or all records are missing, or when the record is attached
// already.
TEST_F(Networks, InterfacesThatAreNotAttached) {
    struct Case {
        const char *what;
        const char *instance;
        bool entry;
        int record_flags;  // -1: no record
        bool parent_instance;
        bool records;
        const char *count;  // the parent's network_count afterwards
        const char *message;
    };
    const Case cases[] = {
        {"node without instance", nullptr, true, NET_SEEN, true, true, "0", nullptr},
        {"no instance-table entry", "0", false, NET_SEEN, true, true, nullptr,
         "attach_networks: ni lookup failed for hme, 0\n"},
        {"no interface record", "0", true, -1, true, true, "0", nullptr},
        {"interface not present", "0", true, 0, true, true, "0", nullptr},
        {"attached already", "0", true, NET_SEEN | NET_ATTACHED, true, true, nullptr, nullptr},
        {"parent without instance", "0", true, NET_SEEN, false, true, nullptr, nullptr},
        {"no interface records at all", "0", true, -1, true, false, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        devtree_node *n = iface("QXRT,hme", c.instance, "hme");
        if (!c.parent_instance) devtree_delpropn(bus, "instance");
        if (c.entry) pti("/sbus@1f,0/QXRT,hme@e,8c00000", 0, "hme");
        if (c.record_flags >= 0) net("hme0", "192.0.2.30", "wren", nullptr, c.record_flags);
        // A record for another interface keeps the list from being empty. This separates "no
        // interface record" from "no interface records at all", which give different counts.
        if (c.records && c.record_flags < 0) net("le0", "192.0.2.1", "x", nullptr);

        attach_networks(n);
        EXPECT_EQ(prop(n, "name"), nullptr);
        EXPECT_EQ(prop(n, "inet"), nullptr);
        if (c.count) {
            EXPECT_STREQ(prop(bus, "network_count"), c.count);
        } else {
            EXPECT_EQ(prop(bus, "network_count"), nullptr);
        }
        EXPECT_EQ(th_log_texts(),
                  c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

// "0" for a missing interface does not undo an earlier interface's count.
TEST_F(Networks, MissingInterfaceKeepsTheParentsCount) {
    devtree_node *a = iface("QXRT,hme", "0", "hme");
    devtree_node *b = iface("QXRT,hme", "1", "hme");
    pti("/sbus@1f,0/QXRT,hme@e,8c00000", 0, "hme");
    pti("/sbus@1f,0/QXRT,hme@f,8c00000", 1, "hme");
    net("hme0", "192.0.2.30", "wren", nullptr);
    attach_networks(a);
    // The "0" for a missing interface is written only when the parent has no count yet.
    attach_networks(b);  // hme1 is not listed
    EXPECT_STREQ(prop(bus, "network_count"), "1");
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

TEST_F(Attach, WalkHandsEachPlaceholderToItsRoutine) {
    devtree_addprop(root, "total_network_devices", "0");
    // A second controller deeper down, a network node and a "QXRT,ba" node without a type.
    devtree_node *bus = node(root, "pci", {{"instance", "0"}});
    // The kernel knows this controller as "glm", so it is found through its compatible name, not
    // through "scsi".
    devtree_node *glm = node(bus, "scsi", {{"instance", "0"}, {"compatible0", "glm"}});
    node(glm, "disk", {{"device_type", "disk"}});
    devtree_node *hme = node(bus, "network", {{"device_type", "network"}, {"instance", "1"}});
    hme->dt_pathname = strdup("hme");
    // It has no device_type. The walk must recognise it by name and give it the type "network",
    // which is checked below.
    devtree_node *ba = node(bus, "QXRT,ba", {{"instance", "0"}});
    ba->dt_pathname = strdup("ba");
    // A node of another type is only descended into; below a placeholder nothing is walked.
    devtree_node *other = node(bus, "serial", {{"device_type", "serial"}});
    node(other, "sd", {{"device_type", "block"}});  // no parent instance: disk_count 0 on "serial"
    // If the walk went below a placeholder, this node would be taken for a tape. It goes away
    // together with sd_ph.
    node(sd_ph, "deeper", {{"device_type", "byte"}});

    ktarget(kctlr, "sd", 0, "0");
    ktarget(kctlr, "st", 0, "4");
    kdev_node *kbus = kdev(kdev_root_node, "pci", 0);
    kdev_node *kglm = kdev(kbus, "glm", 0);
    ktarget(kglm, "sd", 1, "1");
    ktarget(kglm, "sd", 2, "2");
    ktarget(kglm, "sd", 3, "3");
    disk("sd", 0, "c0t0d0");
    disk("sd", 1, "c1t1d0");
    disk("sd", 2, "c1t2d0");
    disk("sd", 3, "c1t3d0");
    pti("/sbus@1f,0/esp@0,0/st@4,0", 0, "st");
    tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "m");
    pti("/pci@1f,0/network@1,0", 1, "hme");
    pti("/pci@1f,0/QXRT,ba@2,0", 0, "ba");
    net("hme1", "192.0.2.1", "a", nullptr);
    net("ba0", "0.0.0.0", "0.0.0.0", nullptr);

    attach_iodevices(root);
    EXPECT_EQ(check_devtree(root, false), "");
    // The disk was attached first and the tape was then put before it, so these are the two
    // devices and no longer the placeholders.
    EXPECT_EQ(names(ctlr), (std::vector<std::string>{"st", "sd"}));
    EXPECT_EQ(child(ctlr->dt_child->dt_next, "deeper"), nullptr);
    EXPECT_STREQ(prop(ctlr, "disk_count"), "1");
    EXPECT_STREQ(prop(ctlr, "tape_count"), "1");
    // Three disks replace one placeholder; they are not walked again.
    EXPECT_EQ(names(glm), (std::vector<std::string>{"sd", "sd", "sd"}));
    EXPECT_STREQ(prop(glm, "disk_count"), "3");
    // One disk below esp and three below glm.
    EXPECT_STREQ(prop(root, "total_disks"), "4");
    EXPECT_STREQ(prop(root, "total_tape_devices"), "1");
    EXPECT_STREQ(prop(hme, "name"), "hme1");
    EXPECT_STREQ(prop(ba, "device_type"), "network");
    EXPECT_STREQ(prop(ba, "name"), "ba0");
    // hme1 and ba0 have the same parent. The node recognised by name counts like the other one.
    EXPECT_STREQ(prop(bus, "network_count"), "2");
    EXPECT_STREQ(prop(root, "total_network_devices"), "2");
    EXPECT_STREQ(prop(other, "disk_count"), "0");
    // The parent has no instance, so the disk placeholder below "serial" stays, and only the count
    // "0" is added.
    EXPECT_EQ(nchildren(other), 1);

    attach_iodevices(nullptr);  // nothing to walk
    EXPECT_EQ(attach_disks(nullptr), nullptr);
    EXPECT_EQ(attach_tapes(nullptr), nullptr);
    EXPECT_EQ(attach_networks(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Allocation failure loop
// ---------------------------------------------------------------------------

// Builds the fibre-channel and SCSI world of one sample; each call starts
// from fresh records (the attached flags of an abandoned run are reset, as
// the next sample's discovery resets them).
class AttachFailure : public World {
protected:
    // Fills a new root with placeholders. No failure is armed while this runs, so the injected
    // failures hit the code under test and not the setup.
    void build() {
        devtree_addprop(root, "total_network_devices", "0");
        devtree_node *sbus = node(root, "sbus", {{"instance", "0"}});
        devtree_node *esp = node(sbus, "esp", {{"instance", "0"}});
        node(esp, "sd", {{"device_type", "block"}});
        node(esp, "st", {{"device_type", "byte"}});
        node(sbus, "QXRT,ba", {{"instance", "0"}})->dt_pathname = strdup("ba");
        node(node(sbus, "QXRT,soc", {{"instance", "0"}}), "junk");
        devtree_node *socal = node(sbus, "socal", {{"instance", "0"}});
        devtree_node *sf = node(socal, "sf", {{"instance", "0"}, {"reg", "1"}});
        node(sf, "ssd", {{"device_type", "block"}});
    }
    // Makes the kernel tree and the records. They are not part of the device tree, so one call
    // serves all runs, while the tree is made anew for each.
    void records() {
        kdev_node *kbus = kdev(kdev_root_node, "sbus", 0);
        kdev_node *kesp = kdev(kbus, "esp", 0);
        ktarget(kesp, "sd", 0, "0");
        ktarget(kesp, "st", 0, "4");
        kdev_node *ksoc = kdev(kbus, "QXRT,soc", 0);
        ktarget(kdev(ksoc, "QXRT,pln", 0), "ssd", 0, "0");
        ktarget(kdev(kdev(kbus, "socal", 0), "sf", 0), "ssd", 1, "1");
        disk_info *d = disk("sd", 0, "c0t0d0");
        // A mounted partition brings the allocations of add_partitions into the loop.
        mount(d, "c0t0d0s0", "/", "1 mbytes", "1 kbytes", "1 kbytes", "1%");
        disk("ssd", 0, "c1t0d0");
        disk("ssd", 1, "c2t1d0");
        pti("/sbus@1f,0/esp@0,0/st@4,0", 0, "st");
        pti("/sbus@1f,0/QXRT,soc@1,0/QXRT,pln@a0000000,0", 0, "pln");
        pti("/sbus@1f,0/QXRT,ba@2,0", 0, "ba");
        tape("/sbus@1f,0/esp@0,0/st@4,0", "/dev/rmt/0bn", "m");
        net("ba0", "0.0.0.0", "0.0.0.0", nullptr);
    }
    // Replaces the tree of the last run, whole or partial, by a new one. devtree_recover frees
    // what rootp_cur points to, so root is handed over first.
    void rebuild() {
        if (root != nullptr) {
            rootp_cur = root;
            devtree_recover();
        }
        root = asmt::dnode(nullptr, "system", {{"total_disks", "0"}, {"total_tape_devices", "0"}});
        build();
        // Tape and network records outlive the tree. One that is still marked attached would be
        // skipped, and the next run would then make a smaller tree than the first.
        for (tape_info *t = nullptr; (t = next_tape(t)) != nullptr;) t->flags &= ~TAPE_ATTACHED;
        // A second argument of 0 goes back to the start of the list, and 1 steps to the next entry
        // until null.
        h_next(network_list, 0);
        for (void *r; (r = h_next(network_list, 1)) != nullptr;)
            static_cast<network_info *>(r)->flags &= ~NET_ATTACHED;
    }
    // A null argument starts at the first tape. Otherwise the list's own position decides what
    // comes next and not prev, so two walks over tape_list cannot be mixed.
    static tape_info *next_tape(tape_info *prev) {
        if (prev == nullptr) h_next(tape_list, 0);
        return static_cast<tape_info *>(h_next(tape_list, 1));
    }
};

TEST_F(AttachFailure, EveryAllocationFailsInTurnAndNothingLeaks) {
    records();
    rebuild();
    // The first run has no failures and gives the tree that the later runs are compared with.
    ASSERT_FALSE(th_fatal([&] { attach_iodevices(root); }));
    const std::string want = asmt::dump(root);
    // The whole world took part.
    EXPECT_NE(want.find("QXRT,socmod(0)"), std::string::npos) << want;
    EXPECT_NE(want.find("slot-num=1"), std::string::npos) << want;
    EXPECT_NE(want.find("c0t0d0s0"), std::string::npos) << want;
    EXPECT_NE(want.find("tape drive"), std::string::npos) << want;
    EXPECT_NE(want.find("name=ba0"), std::string::npos) << want;
    EXPECT_NE(want.find("name=c1t0d0"), std::string::npos) << want;
    EXPECT_NE(want.find("name=c2t1d0"), std::string::npos) << want;

    for (int persistent = 0; persistent <= 1; persistent++) {
        long n = 1;
        for (;; n++) {
            // Comes before the failure is armed. It frees the partial tree left by the previous
            // round and gives the walk the same starting point each time.
            rebuild();
            th_clear_log();
            configd_fail_alloc(n, persistent);
            bool ended = th_fatal([&] { attach_iodevices(root); });
            // Disarmed before the checks, since they allocate too.
            configd_fail_alloc(0, 0);
            if (!ended) break;
            auto errs = th_log_texts();
            // A failed allocation must be reported once and must end the walk at once, even when
            // all later allocations fail as well.
            ASSERT_EQ(errs.size(), 1u) << n;
            EXPECT_TRUE(errs[0].rfind("malloc", 0) == 0 || errs[0].rfind("calloc", 0) == 0 ||
                        errs[0].rfind("strdup (malloc)", 0) == 0)
                << errs[0];
            // Whatever was made so far is linked into a consistent tree.
            EXPECT_EQ(check_devtree(root, false), "") << n;
            // Keeps the loop from running on if no run ever gets through.
            ASSERT_LT(n, 10000);
        }
        EXPECT_GT(n, 40);
        // The loop was left right after a successful run, so root holds a complete tree. It must
        // equal the first one, which shows that the failed runs left no marks on the records.
        EXPECT_EQ(asmt::dump(root), want) << "persistent " << persistent;
    }
}

}  // namespace
