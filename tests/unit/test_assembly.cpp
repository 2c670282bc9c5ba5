// Assembly of the merged tree from boards and firmware subtrees made by hand,
// as a platform module makes them: board layout, the firmware property rules,
// naming and path names, counts, the module's call points, the fatal cases and
// the allocation failure loop with recovery.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "allocloop.h"
#include "asm_support.h"
#include "machine.h"
#include "testhost.h"
#include "treecheck.h"

using namespace asmt;

namespace {

// Static storage, because machv keeps pointing here for the whole of a test; SetUp fills it afresh
// each time.
machinevec test_vec;

// Each test registers boards with board(), calls run() and reads the result from rootp_cur. Boards
// and firmware nodes outlive a run, so after devtree_recover() a test can assemble the same boards
// again without registering them anew.
class Assembly : public ::testing::Test {
protected:
    // Must reset everything a run depends on, since ClockFrequencyRounding also calls it by hand
    // between its cases.
    void SetUp() override {
        test_vec = recording_vector();
        machv = &test_vec;
        hooks() = Hooks{};
        mv_calls().clear();
        free_prom_data();
        // combine_data asserts that no tree is present, so a pointer left over here would make the
        // first run of a test fatal. This only drops the pointer and frees nothing.
        rootp_cur = nullptr;
        th_clear_log();
    }
    void TearDown() override {
        // Comes first, so that the clean-up below does not run with an allocation failure still
        // armed by a test that returned early from a failed ASSERT.
        configd_fail_alloc(0, 0);
        devtree_recover();  // frees whatever tree is left in rootp_cur
        free_prom_data();
        // A test may have pointed machv at a vector on its own stack, which is gone once the test
        // body has returned.
        machv = nullptr;
    }

    // Runs combine_data and returns whether it ended fatally.
    static bool run() {
        // The lambda holds no object with a destructor, as th_fatal requires, because a fatal exit
        // jumps straight out of combine_data. True means fatal, so tests of the normal path assert
        // false.
        return th_fatal([] { combine_data(); });
    }
};

// Registers a board and hangs firmware on it. With in_slot set the board goes below a "slot(N)"
// node, otherwise directly under the root; a null name gives "board(N)". prom may head a sibling
// chain, and each node of the chain then becomes a child of the board. The tests never free these
// nodes themselves; the fixture's free_prom_data() is the only release.
board_node *board(int num, int in_slot, const char *name, prom_node *prom) {
    board_node *b = nullptr;
    // The insertion can end in the fatal exit, so it needs the jump buffer too; b is captured by
    // reference to bring the result out.
    EXPECT_FALSE(th_fatal([&] { b = insert_board_opt(num, in_slot, name); }));
    b->prom = prom;
    return b;
}

// ---------------------------------------------------------------------------

TEST_F(Assembly, BoardsInSlotsAndDirectlyUnderTheRoot) {
    board(3, 1, nullptr, pnamed("cpu-unit", {{"device_type", text("cpu")}}));
    board_node *b1 = board(1, 0, nullptr, pnamed("sbus"));
    // Board 3 leaves its type unset and so covers the defaults "<unknown>" and -1; this board
    // covers values set by the module. The name is a heap copy, not a literal.
    b1->type_code = 7;
    b1->type_name = strdup("io");
    board(5, 0, "centerplane", nullptr);
    // The cpu-unit of board 3 has no processor-id: give it one, as the module does.
    hooks().copy_node = [](devtree_node *d, prom_node *) {
        // Without the property the run would end in the failed assertion on kp that FatalCases
        // provokes.
        if (std::strcmp(d->dt_name, "cpu-unit") == 0) devtree_addprop(d, "processor-id", "6");
    };
    ASSERT_FALSE(run());
    devtree_node *root = rootp_cur;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(check_devtree(root, true), "");

    devtree_node *slot = child(root, "slot(3)");
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(prop(slot, "slot-num"), "3");
    devtree_node *b3 = child(slot, "board(3)");
    ASSERT_NE(b3, nullptr);
    EXPECT_STREQ(b3->dt_pathname, "system.slot(3).board(3)");
    EXPECT_STREQ(prop(b3, "type"), "<unknown>");
    EXPECT_STREQ(prop(b3, "type-int"), "-1");
    EXPECT_STREQ(prop(b3, "board-num"), "3");
    EXPECT_STREQ(prop(b3, "fru"), "yes");
    EXPECT_STREQ(prop(b3, "state"), "active");

    devtree_node *b1n = child(root, "board(1)");
    ASSERT_NE(b1n, nullptr);
    EXPECT_STREQ(prop(b1n, "type"), "io");
    EXPECT_STREQ(prop(b1n, "type-int"), "7");
    devtree_node *sbus = child(b1n, "sbus");
    ASSERT_NE(sbus, nullptr);
    EXPECT_STREQ(sbus->dt_pathname, "system.board(1).sbus");

    // A board that has a name of its own keeps it; one without firmware has no child.
    devtree_node *cp = child(root, "centerplane");
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->dt_child, nullptr);
    EXPECT_EQ(cp->dt_childcnt, 0u);

    // Sorted in natural order; counts agree with the tree.
    EXPECT_STREQ(root->dt_child->dt_name, "board(1)");
    // The root counts as well: system, board(1), sbus, centerplane, slot(3), board(3) and cpu-unit
    // make 7.
    EXPECT_EQ(total_node_cnt, count_nodes(root));
    // Board 3 is not among the three, as it hangs below its slot: board(1), centerplane and
    // slot(3).
    EXPECT_EQ(root->dt_childcnt, 3u);
    EXPECT_STREQ(prop(root, "total_processors"), "1");
}

TEST_F(Assembly, ModuleIsCalledAtItsPointsInOrder) {
    prom_node *top = pkids(pnamed("a"), {pnamed("a1")});
    top->sibling = pnamed("b");
    board(0, 0, nullptr, top);
    ASSERT_FALSE(run());
    // The root is filled in before any firmware is copied, and nodes are copied in pre-order, a
    // child before its parent's next sibling. The tree-wide calls follow only when every node has
    // been copied.
    std::vector<std::string> want = {"root_info",    "copy_node:a",       "copy_node:a1", "copy_node:b",
                                     "tree_prepare", "tree_preprocessed", "io_prepare",   "io_done"};
    EXPECT_EQ(mv_calls(), want);
}

TEST_F(Assembly, ModuleWithoutItsSlotsDoesNotCrashTheHost) {
    // Value-initialised, so every slot is null and each call point has to test its slot before
    // calling it.
    machinevec empty{};
    machv = &empty;
    board(0, 0, nullptr, pnamed("a"));
    ASSERT_FALSE(run());
    EXPECT_NE(child(child(rootp_cur, "board(0)"), "a"), nullptr);
}

TEST_F(Assembly, FirmwarePropertyRules) {
    // One value holding two strings, each with its own NUL; the assembly splits it into numbered
    // properties.
    std::string compat = text("QXRT,sd") + text("sd");
    board(0, 0, nullptr,
          pnamed("dev", {
                            {"device_type", text("block")},
                            {"model", text("ST-1")},
                            {"status", std::string("okay")},  // no NUL inside the count
                            {"device-id", be32(0xfffffffe)},
                            {"board#", be32(12) + be32(99)},
                            {"port-wwn", be32(0x01020304)},
                            {"soc-fcode", std::string("\x01\x02", 2)},  // shorter than a word
                            {"clock-frequency", be32(249999999)},
                            {"compatible", compat},
                            {"reg", be32(1) + be32(2)},
                            {"other", text("x")},
                        }));
    ASSERT_FALSE(run());
    devtree_node *dev = child(child(rootp_cur, "board(0)"), "dev");
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(prop(dev, "device_type"), "block");
    EXPECT_STREQ(prop(dev, "model"), "ST-1");
    // The count alone ends this value, as its four bytes include no NUL.
    EXPECT_STREQ(prop(dev, "status"), "okay");
    // The word is read as signed: 0xfffffffe is -2.
    EXPECT_STREQ(prop(dev, "device-id"), "-2");
    // Only the first word is used; the 99 after it is ignored.
    EXPECT_STREQ(prop(dev, "board#"), "12");
    // 0x01020304 in decimal, which also shows that the bytes are taken high byte first.
    EXPECT_STREQ(prop(dev, "port-wwn"), "16909060");
    // Two bytes cannot fill a 32-bit word, so the property is left out rather than read past its
    // end.
    EXPECT_EQ(prop(dev, "soc-fcode"), nullptr);
    // Rounded to the nearest MHz: 249999999 Hz is 249.999999 MHz and becomes 250.
    EXPECT_STREQ(prop(dev, "clock-frequency"), "250 MHz");
    EXPECT_STREQ(prop(dev, "compatible0"), "QXRT,sd");
    EXPECT_STREQ(prop(dev, "compatible1"), "sd");
    EXPECT_EQ(prop(dev, "compatible2"), nullptr);
    EXPECT_EQ(prop(dev, "compatible"), nullptr);
    // Properties outside the known set, such as reg and other, are dropped; name is dropped too,
    // because it has become the node's dt_name.
    EXPECT_EQ(prop(dev, "reg"), nullptr);
    EXPECT_EQ(prop(dev, "name"), nullptr);
    EXPECT_EQ(prop(dev, "other"), nullptr);
    EXPECT_EQ(check_devtree(rootp_cur, true), "");
}

TEST_F(Assembly, ClockFrequencyRounding) {
    // A value of two cells is one 64-bit number, high cell first; three
    // cells are read by their first.
    struct Case {
        // A std::string, because the cells contain zero bytes that would cut a C string short. In
        // the table, 1499999 Hz rounds down to 1 MHz, 3000000000 must be read as unsigned, and a
        // high cell of 1 adds 4294967296, so 4294967296 + 705032704 makes 5000 MHz.
        std::string hz;
        const char *want;
    } cases[] = {{be32(249999999), "250 MHz"},
                 {be32(400000000), "400 MHz"},
                 {be32(1499999), "1 MHz"},
                 {be32(0), "0 MHz"},
                 {be32(3000000000u), "3000 MHz"},
                 {be32(0) + be32(2000000000), "2000 MHz"},
                 {be32(1) + be32(705032704), "5000 MHz"},
                 {be32(400000000) + be32(0) + be32(0), "400 MHz"}};
    for (const Case &c : cases) {
        // Every case needs an empty board list and no tree, so the fixture's steps are repeated by
        // hand. The framework calls both again around the whole test, which means TearDown must
        // also work when nothing is left to free.
        SetUp();
        board(0, 0, nullptr, pnamed("cpu", {{"clock-frequency", c.hz}}));
        ASSERT_FALSE(run());
        EXPECT_STREQ(prop(child(child(rootp_cur, "board(0)"), "cpu"), "clock-frequency"), c.want) << c.want;
        TearDown();
    }
}

TEST_F(Assembly, LongValuesAreKeptWholeAndAnUnterminatedCompatibleTailIsDropped) {
    // Long enough to show up a value cut to a shorter fixed buffer.
    std::string longmodel(700, 'm');
    // The last compatible string is cut by the count before its NUL: it is
    // no whole string and is dropped.
    std::string compat = text("first") + text("second") + "last";
    board(0, 0, nullptr, pnamed("dev", {{"model", text(longmodel)}, {"compatible", compat}}));
    ASSERT_FALSE(run());
    devtree_node *dev = child(child(rootp_cur, "board(0)"), "dev");
    EXPECT_EQ(std::string(prop(dev, "model")), longmodel);
    EXPECT_STREQ(prop(dev, "compatible0"), "first");
    EXPECT_STREQ(prop(dev, "compatible1"), "second");
    EXPECT_EQ(prop(dev, "compatible2"), nullptr);
}

TEST_F(Assembly, UnnamedFirmwareNodeIsCalledUnnamedAndKeepsItsData) {
    prom_node *anon = pkids(pnode({{"device_type", text("bus")}}), {pnamed("leaf")});
    // This name is present but holds only its NUL, unlike the node above, which has no name
    // property at all.
    prom_node *empty_name = pnode({{"name", text("")}});
    anon->sibling = empty_name;
    board(0, 0, nullptr, anon);
    ASSERT_FALSE(run());
    devtree_node *b0 = child(rootp_cur, "board(0)");
    // child() returns the first match, so finding "bus" here also shows that nodes of equal name
    // keep their firmware order.
    devtree_node *u = child(b0, "unnamed");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(prop(u, "device_type"), "bus");
    ASSERT_NE(child(u, "leaf"), nullptr);
    EXPECT_STREQ(child(u, "leaf")->dt_pathname, "system.board(0).unnamed.leaf");
    EXPECT_EQ(b0->dt_childcnt, 2u);
    EXPECT_STREQ(u->dt_next->dt_name, "unnamed");  // the empty name counts as none
    // The two share a path name until change detection tells them apart.
    EXPECT_EQ(check_devtree(rootp_cur, false), "");
}

TEST_F(Assembly, NamingByInstanceCpuUnitAndPartition) {
    prom_node *esp =
        pkids(pnamed("esp", {{"device_type", text("scsi")}}), {pnamed("sd"), pnamed("sd"), pnamed("slice")});
    prom_node *cpu0 = pnamed("cpu");
    prom_node *cpu1 = pnamed("cpu");
    prom_node *cd = pnamed("cdrom0");
    prom_node *slot = pnamed("slot(1)");
    // pkids links only the children of a node, so the top-level chain is joined by hand.
    esp->sibling = cpu0;
    cpu0->sibling = cpu1;
    cpu1->sibling = cd;
    cd->sibling = slot;
    board(0, 0, nullptr, esp);
    // A hook is a plain function pointer and cannot capture, hence the static counters that tell
    // the first sd and cpu from the second.
    hooks().copy_node = [](devtree_node *d, prom_node *) {
        static int sd_seen = 0, cpu_seen = 0;
        if (std::strcmp(d->dt_name, "sd") == 0) {
            // The first sd gets a preset path name (the driver name), the second does not.
            devtree_addprop(d, "instance", sd_seen == 0 ? "3" : "4");
            // The preset path name replaces the node's name as the base for numbering: "ssd" with
            // instance 3 gives "ssd(3)" both as name and as path name, while the second sd becomes
            // "sd(4)".
            if (sd_seen++ == 0) d->dt_pathname = strdup("ssd");
        } else if (std::strcmp(d->dt_name, "cpu") == 0) {
            free(d->dt_name);
            d->dt_name = strdup("cpu-unit");
            devtree_addprop(d, "processor-id", cpu_seen++ == 0 ? "0" : "2");
        } else if (std::strcmp(d->dt_name, "slice") == 0) {
            devtree_addprop(d, "device_type", "partition");
        } else if (std::strcmp(d->dt_name, "esp") == 0) {
            devtree_addprop(d, "instance", "0");
        }
    };
    ASSERT_FALSE(run());
    devtree_node *root = rootp_cur;
    devtree_node *b0 = child(root, "board(0)");
    devtree_node *esp0 = child(b0, "esp(0)");
    ASSERT_NE(esp0, nullptr);
    // A node with an instance is its own path name, without the chain of parents that
    // "system.board(0).esp(0)" would have.
    EXPECT_STREQ(esp0->dt_pathname, "esp(0)");

    devtree_node *ssd3 = child(esp0, "ssd(3)");
    ASSERT_NE(ssd3, nullptr);
    EXPECT_STREQ(ssd3->dt_pathname, "ssd(3)");
    EXPECT_STREQ(prop(ssd3, "fru"), "yes");
    devtree_node *sd4 = child(esp0, "sd(4)");
    ASSERT_NE(sd4, nullptr);
    EXPECT_STREQ(sd4->dt_pathname, "sd(4)");
    EXPECT_STREQ(prop(sd4, "fru"), "yes");

    devtree_node *slice = child(esp0, "slice");
    ASSERT_NE(slice, nullptr);
    // A partition has no instance, yet its path name is also just its own name.
    EXPECT_STREQ(slice->dt_pathname, "slice");

    for (const char *n : {"cpu-unit(0)", "cpu-unit(2)"}) {
        devtree_node *c = child(b0, n);
        ASSERT_NE(c, nullptr) << n;
        EXPECT_STREQ(c->dt_pathname, n);
        EXPECT_STREQ(prop(c, "fru"), "yes");
    }
    EXPECT_STREQ(prop(root, "total_processors"), "2");
    EXPECT_STREQ(prop(child(b0, "cdrom0"), "fru"), "yes");
    EXPECT_EQ(prop(child(b0, "slot(1)"), "fru"), nullptr);

    EXPECT_EQ(total_node_cnt, count_nodes(root));
    EXPECT_EQ(check_devtree(root, true), "");
    // Every property list is sorted.
    for (devtree_node *n : {root, b0, esp0, ssd3}) {
        for (devtree_prop *p = n->dt_props; p && p->dp_next; p = p->dp_next)
            EXPECT_LE(strnumcmp(p->dp_name, p->dp_next->dp_name), 0) << n->dt_name;
    }
}

TEST_F(Assembly, RootInfo) {
    // hostname is a global of the library, so it is put back at the end for the tests that follow.
    char *saved = hostname;
    hostname = nullptr;
    samplecount = 42;
    // The module's root_info runs before the library adds its own root properties, which is why
    // hostname is overwritten while vendor, which the library does not set here, stays.
    hooks().root_info = [](devtree_node *r) {
        devtree_addprop(r, "hostname", "from-module");
        devtree_addprop(r, "vendor", "kept");
    };
    board(0, 0, nullptr, pnamed("a"));
    ASSERT_FALSE(run());
    devtree_node *root = rootp_cur;
    EXPECT_STREQ(root->dt_name, "system");
    EXPECT_STREQ(root->dt_pathname, "system");
    EXPECT_STREQ(prop(root, "hostname"), "not found");  // the module's value is replaced
    EXPECT_STREQ(prop(root, "vendor"), "kept");
    EXPECT_STREQ(prop(root, "sample#"), "42");
    // These totals are written even when zero, unlike total_network_devices below.
    EXPECT_STREQ(prop(root, "total_tape_devices"), "0");
    EXPECT_STREQ(prop(root, "total_disks"), "0");
    EXPECT_STREQ(prop(root, "total_memory"), "0 mb");
    EXPECT_STREQ(prop(root, "total_processors"), "0");
    EXPECT_EQ(prop(root, "total_network_devices"), nullptr);
    ASSERT_NE(prop(root, "timestamp_raw"), nullptr);
    const char *ts = prop(root, "timestamp");
    ASSERT_NE(ts, nullptr);
    // The time text must not keep a closing newline, which would break a property's value over two
    // lines.
    EXPECT_EQ(std::strchr(ts, '\n'), nullptr);
    // platform and machine are what selection found (null leaves them out).
    EXPECT_EQ(prop(root, "platform") != nullptr, platform != nullptr);
    samplecount = 0;
    hostname = saved;
}

// ASSERT needs a function returning void, and it leaves only this one: after a failed load the
// calling test goes on.
void load_machine(const char *json) { ASSERT_EQ(load_machine_text(json), ""); }

TEST_F(Assembly, RootInfoFromTheSystem) {
    load_machine(R"({ "sysinfo": { "hw_serial": "2170612345", "architecture": "vorn",
                                   "version": "Generic_1", "sysname": "Halvix", "release": "5.6" },
                      "clock": { "now": 1000000000 } })");
    board(0, 0, nullptr, pnamed("a"));
    ASSERT_FALSE(run());
    devtree_node *root = rootp_cur;
    EXPECT_STREQ(prop(root, "serial_number"), "2170612345");
    EXPECT_STREQ(prop(root, "architecture"), "vorn");
    EXPECT_STREQ(prop(root, "OS_version"), "Generic_1");
    EXPECT_STREQ(prop(root, "OS"), "Halvix 5.6");
    EXPECT_STREQ(prop(root, "timestamp_raw"), "1000000000");
    // One billion seconds after the epoch, in UTC; the day is padded to two columns, hence the two
    // spaces.
    EXPECT_STREQ(prop(root, "timestamp"), "Sun Sep  9 01:46:40 2001");
    // Frees the tree but leaves the board, so the second run below assembles the same board on a
    // different machine.
    devtree_recover();

    // A failing sysinfo command leaves its property out; "OS" needs both.
    load_machine(R"({ "sysinfo": { "sysname": "Halvix" } })");
    ASSERT_FALSE(run());
    root = rootp_cur;
    for (const char *absent : {"serial_number", "architecture", "OS_version", "OS"})
        EXPECT_EQ(prop(root, absent), nullptr) << absent;
    // Leaves the simulated machine, so that later tests do not read their values from it.
    configd_machine_native();
}

TEST_F(Assembly, ProcessorStateFromTheSystem) {
    // The second type has 15 characters, 16 bytes with its NUL, to show that the last character is
    // not lost. The third processor gives neither type nor clock.
    load_machine(R"({ "processors": [
        { "id": 0, "state": "online", "type": "vornv9", "clock_mhz": 400 },
        { "id": 2, "state": "offline", "type": "exactly15chars!", "clock_mhz": 336 },
        { "id": 5, "state": "poweroff" } ] })");
    prom_node *cpus = pnamed("cpu", {{"clock-frequency", be32(250000000)}});
    const char *ids[] = {"0", "2", "5", "7", "x2"};
    prom_node *last = cpus;
    // The inner assignment hangs the new node on the old last, then last moves on to it. With the
    // head this makes five nodes, one for each id.
    for (int i = 1; i < 5; i++) last = last->sibling = pnamed("cpu", {{"clock-frequency", be32(250000000)}});
    board(0, 0, nullptr, cpus);
    static const char *const *idp;
    static int next;
    idp = ids;
    next = 0;
    hooks().copy_node = [](devtree_node *d, prom_node *) {
        free(d->dt_name);
        d->dt_name = strdup("cpu-unit");
        // Ids are handed out in firmware order. The hook has no bound of its own, so there must
        // not be more firmware nodes than entries in ids.
        devtree_addprop(d, "processor-id", idp[next++]);
    };
    ASSERT_FALSE(run());
    devtree_node *b0 = child(rootp_cur, "board(0)");
    // A null field means that the property must be absent, an empty string that it must be present
    // and empty.
    struct Want {
        const char *name, *status, *type, *clock;
    } wants[] = {{"cpu-unit(0)", "online", "vornv9", "400 MHz"},
                 {"cpu-unit(2)", "offline", "exactly15chars!", "336 MHz"},
                 // a clock of 0 is none: the firmware's stays
                 {"cpu-unit(5)", "offline", "", "250 MHz"},
                 // unknown to the system, and an id that is no number: left as the firmware said
                 {"cpu-unit(7)", nullptr, nullptr, "250 MHz"},
                 {"cpu-unit(x2)", nullptr, nullptr, "250 MHz"}};
    for (const Want &w : wants) {
        devtree_node *c = child(b0, w.name);
        ASSERT_NE(c, nullptr) << w.name;
        // Two nulls are equal, but null and "" are not, so a missing property cannot pass for an
        // empty one.
        auto eq = [](const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); };
        EXPECT_TRUE(eq(prop(c, "status"), w.status)) << w.name;
        EXPECT_TRUE(eq(prop(c, "cpu-type"), w.type)) << w.name;
        EXPECT_STREQ(prop(c, "clock-frequency"), w.clock) << w.name;
    }
    // Every cpu-unit counts, whether online, offline or unknown to the system.
    EXPECT_STREQ(prop(rootp_cur, "total_processors"), "5");
    configd_machine_native();
}

TEST_F(Assembly, FatalCases) {
    // No boards.
    EXPECT_TRUE(run());
    EXPECT_EQ(th_log_texts(), std::vector<std::string>{"No boards!\n"});
    ASSERT_NE(rootp_cur, nullptr);  // left for recovery
    devtree_recover();
    EXPECT_EQ(rootp_cur, nullptr);

    // A tree still present.
    th_clear_log();
    board(0, 0, nullptr, pnamed("a"));
    ASSERT_FALSE(run());
    // The tree of the run before is deliberately not recovered; it is what trips the assertion.
    EXPECT_TRUE(run());
    ASSERT_EQ(th_log_texts().size(), 1u);
    // rfind with position 0 is a test for a prefix; whatever follows the comma is not compared.
    EXPECT_EQ(th_log_texts()[0].rfind("Assertion failed [rootp_cur == NULL], ", 0), 0u) << th_log_texts()[0];
    devtree_recover();

    // A cpu-unit without processor-id.
    th_clear_log();
    // Board 0 is still registered, so its node "a" is turned into a cpu-unit without an id. The
    // partial tree is left to TearDown.
    hooks().copy_node = [](devtree_node *d, prom_node *) {
        free(d->dt_name);
        d->dt_name = strdup("cpu-unit");
    };
    EXPECT_TRUE(run());
    ASSERT_EQ(th_log_texts().size(), 1u);
    EXPECT_EQ(th_log_texts()[0].rfind("Assertion failed [kp != NULL], ", 0), 0u);
}

// Every allocation of an assembly fails in turn, once and from then on: each
// run ends in the jump buffer with the allocator's message, recovery releases
// the partial tree (LeakSanitizer checks), and a clean run afterwards gives
// the same tree as before.
TEST_F(Assembly, AllocationFailureLoop) {
    // A slot, a named board, a split compatible value, an instance and a processor together take
    // the run through many different allocations.
    prom_node *top = pkids(pnamed("sbus", {{"model", text("m")}, {"compatible", text("a") + text("b")}}),
                           {pnamed("esp"), pnamed("cpu")});
    board(0, 1, nullptr, top);
    board(1, 0, "named", pnamed("x", {{"clock-frequency", be32(1000000)}}));
    hooks().copy_node = [](devtree_node *d, prom_node *) {
        if (std::strcmp(d->dt_name, "esp") == 0) devtree_addprop(d, "instance", "2");
        if (std::strcmp(d->dt_name, "cpu") == 0) {
            // The copy is made before the old name is freed. If cfstrdup leaves through the jump
            // buffer, dt_name still points at a live string, which recovery can free once.
            char *n = cfstrdup("cpu-unit");
            free(d->dt_name);
            d->dt_name = n;
            devtree_addprop(d, "processor-id", "1");
        }
    };
    ASSERT_FALSE(run());
    // Kept as text, since the tree itself is freed on the next line.
    std::string want = dump(rootp_cur);
    devtree_recover();

    for (bool persistent : {false, true}) {
        long n = each_allocation_failing(
            persistent, [] {}, [&] { return run(); },
            [&](long) {
                // Each failed run leaves a partial tree in rootp_cur, and the next run would stop
                // at the assertion if it were still there.
                devtree_recover();
                ASSERT_EQ(rootp_cur, nullptr);
            });
        // Guards against a loop that passes because hardly any allocation was made to fail.
        EXPECT_GT(n, 20);
        // The tree now in rootp_cur was built from the same boards and firmware nodes as all the
        // failed runs, so equality also shows that those left their input unchanged.
        EXPECT_EQ(dump(rootp_cur), want);
        devtree_recover();
    }
}

}  // namespace
