// Change detection: the name table, the comparison of consecutive samples,
// the removal scan, duplicate and long path names, and the recovery of an
// abandoned comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "configd/devtree.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "internal.h"
#include "testhost.h"
#include "treecheck.h"

namespace {

// The table stores plain pointers, so destroying it needs this adapter to free the nodes it still
// holds.
void release(void *p) { free_devtree_node(static_cast<devtree_node *>(p)); }

// What post-processing does for these tests: path names (kept when preset),
// child and node counts, sorted properties; then the tree is sorted.
void postprocess(devtree_node *n) {
    // Siblings are walked in the loop and children by recursion. A node gets its path name before
    // its children do, because theirs begin with it: part below a node preset to sd(3) becomes
    // sd(3).part. The child count is raised on the parent as each child is visited.
    for (; n; n = n->dt_next) {
        if (!n->dt_pathname) n->dt_pathname = make_nodepathname(n);
        if (n->dt_parent) n->dt_parent->dt_childcnt++;
        total_node_cnt++;
        postprocess(n->dt_child);
        sort_props(n);
    }
}

// Builds a tree from lines "NAME [@PRESET-PATH] [KEY=VALUE]...", indented by
// one blank per level, and post-processes it.
devtree_node *build(const char *text) {
    // The stack holds the path from the root to the last node read, with the index as depth. A
    // line with two blanks takes stack[1] as its parent, and cutting the stack to the line's depth
    // afterwards removes the previous sibling and everything below it. A line may go only one
    // level deeper than the line before; otherwise at() throws.
    std::istringstream in(text);
    std::string line;
    std::vector<devtree_node *> stack;
    devtree_node *root = nullptr;
    while (std::getline(in, line)) {
        size_t depth = line.find_first_not_of(' ');
        // The raw strings begin with a line break, which gives an empty first line.
        if (depth == std::string::npos) continue;
        std::istringstream words(line.substr(depth));
        std::string name, w;
        words >> name;
        devtree_node *n;
        if (depth == 0) {
            n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
            n->dt_name = cfstrdup(name.c_str());
            root = n;
        } else {
            n = insert_devtree_node(stack.at(depth - 1), nullptr, name.c_str());
        }
        stack.resize(depth);
        stack.push_back(n);
        while (words >> w) {
            if (w[0] == '@') {
                n->dt_pathname = cfstrdup(w.c_str() + 1);
            } else {
                // The word is split at its first equals sign, so a value may contain further ones.
                // A word without any would become both the name and the value, since npos + 1 is
                // 0.
                size_t eq = w.find('=');
                devtree_addprop_append(n, w.substr(0, eq).c_str(), w.substr(eq + 1).c_str());
            }
        }
    }
    // The count starts again for every tree. The comparison relies on it: the removal scan
    // requires the table to hold exactly this many entries.
    total_node_cnt = 0;
    postprocess(root);
    sort_tree(root);
    return root;
}

const char *const MACHINE = R"(
system hostname=h timestamp=1
 board(0) type=cpu
  cpu-unit(0) status=online
  cpu-unit(1) status=online
 board(1) type=io
  sd(3) @sd(3) model=disk
)";

// Declared ahead of its definition because the fixture's static helpers already call it.
template <class F>
void each_node(devtree_node *n, F f);

// The code under test keeps its state in globals: the table, the current tree, the counters and
// ailmode. The fixture puts them back before and after each test, and its helpers run the steps of
// a sample one by one, so that a test can stop between them or make one fail.
class Change : public ::testing::Test {
protected:
    void SetUp() override { reset_store(); }
    void TearDown() override { reset_store(); }

    void reset_store() {
        // Allocation failures are switched off first, or the clean-up itself could hit one. The
        // recovery comes before the table is destroyed, because an abandoned tree may have nodes
        // on both sides: some already entered in the table, others reachable only from rootp_cur.
        configd_fail_alloc(0, 0);
        devtree_recover();
        h_destroy(node_byname, release);
        node_byname = nullptr;
        total_node_cnt = 0;
        newnodes = propname_changed = propval_changed = 0;
        node_removed = 0;
        ailmode = 0;
        // The table is gone, so the next sample has to count as a first one and create it again.
        first = true;
        th_clear_log();
    }

    // The store's steps of one sample, as the sampling cycle runs them.
    void steps(devtree_node *root) {
        // The root is recorded before anything can fail, since devtree_recover has to find the
        // tree of an abandoned comparison. The first scan enters the new nodes, and the second
        // removes the old ones that found no successor, so they cannot change places. The flag
        // first is cleared only after both, so an abandoned first sample is repeated as a first
        // sample.
        rootp_cur = root;
        if (first) create_nametable();
        scan_newdevtree(rootp_cur);
        scan_remove();
        first = false;
        free_devtree_data();
    }

    // Builds and compares one sample; its nodes belong to the table afterwards.
    // With compact set, the previous tree is first made compact, as the
    // sampling cycle does before it builds a tree.
    devtree_node *sample(const char *text) {
        devtree_node *root = build(text);
        if (compact) compact_previous_tree();
        steps(root);
        return root;
    }

    // What the comparison left: the counters, then each node's path name,
    // flags and carried word and its properties' flags and carried words;
    // with flags false, the path names and carried words alone.
    static std::string outcome(devtree_node *root, bool flags = true) {
        // The text serves to compare two runs as a whole. With flags false each flag is written as
        // 0 and the counters are left out, so such a text can only be compared with another made
        // the same way.
        std::ostringstream o;
        if (flags)
            o << newnodes << ' ' << propname_changed << ' ' << propval_changed << ' ' << node_removed << ' '
              << h_entries(node_byname) << '\n';
        each_node(root, [&](devtree_node *n) {
            o << n->dt_pathname << ' ' << (flags ? n->dt_flags : 0) << ' ' << n->dt_carried;
            for (devtree_prop *p = n->dt_props; p; p = p->dp_next)
                o << ' ' << p->dp_name << ':' << (flags ? p->dp_flags : 0) << ':' << p->dp_carried;
            o << '\n';
        });
        return o.str();
    }

    // Gives every node and property a carried word of its own, for the next sample to pass on.
    static void stamp(devtree_node *root, unsigned seed) {
        // With seed 0 the root of MACHINE gets 1 and its two properties get 14 and 21; the next
        // node gets 4 and its property 35. The same tree and seed give the same words again, which
        // lets separate runs be compared.
        unsigned k = seed;
        each_node(root, [&](devtree_node *n) {
            n->dt_carried = ++k;
            for (devtree_prop *p = n->dt_props; p; p = p->dp_next) p->dp_carried = ++k * 7;
        });
    }

    static devtree_node *byname(const char *path) {
        return static_cast<devtree_node *>(h_lookup(node_byname, path));
    }

    // Gives an empty text when the table and the tree agree, otherwise a text for the failure
    // message. The entry count is passed along so that leftovers which are not in the tree show up
    // as well.
    static std::string table_holds(const devtree_node *root) {
        return check_nametable(
            root, [](const char *k) -> const void * { return h_lookup(node_byname, k); },
            h_entries(node_byname));
    }

    bool first = true;
    // Not touched by reset_store, so it keeps its value when a test resets the store in a loop.
    // Each test has a fixture of its own and starts with false.
    bool compact = false;
};

bool assertion_logged(const char *text) {
    std::string want = std::string("Assertion failed [") + text + "], ";
    // rfind with position 0 is a prefix test, so whatever the log adds after the condition does
    // not matter.
    for (const auto &t : th_log_texts("error"))
        if (t.rfind(want, 0) == 0) return true;
    return false;
}

template <class F>
void each_node(devtree_node *n, F f) {
    // Parents come before their children, in the order of the tree. The links are read after f has
    // run, so f must not free the node.
    for (; n; n = n->dt_next) {
        f(n);
        each_node(n->dt_child, f);
    }
}

// ---- the name table --------------------------------------------------------------

TEST_F(Change, TheTableIsSizedOnceFromTheFirstTree) {
    total_node_cnt = 10;
    create_nametable();
    htable_t h = node_byname;
    EXPECT_EQ(h_table_lookup(h)->size, 15u);
    // Repeating the step (a first sample that was abandoned) keeps the table.
    total_node_cnt = 7;
    create_nametable();
    EXPECT_EQ(node_byname, h);

    // The table from above still exists here, so the count is checked even when there is nothing
    // to create.
    total_node_cnt = 0;
    EXPECT_TRUE(th_fatal([] { create_nametable(); }));
    EXPECT_TRUE(assertion_logged("total_node_cnt > 0"));
}

// ---- samples -------------------------------------------------------------------

TEST_F(Change, TheFirstSampleMarksEveryNodeNew) {
    devtree_node *root = sample(MACHINE);
    EXPECT_EQ(newnodes, 6);
    EXPECT_EQ(propname_changed + propval_changed + node_removed, 0);
    each_node(root, [](devtree_node *n) {
        // A new node carries the changed-below flag for itself too, not only for changes in its
        // children.
        EXPECT_EQ(n->dt_flags, DT_NEW | DT_PRESENT | DT_CHANGED_BELOW) << n->dt_pathname;
    });
    EXPECT_EQ(table_holds(root), "");
    EXPECT_EQ(check_devtree(root, true), "");
    // The preset path name is the key here, not system.board(1).sd(3), which the position in the
    // tree would give.
    EXPECT_STREQ(byname("sd(3)")->dt_name, "sd(3)");
    EXPECT_EQ(byname("system.board(0).cpu-unit(1)")->dt_parent, byname("system.board(0)"));
}

TEST_F(Change, AnUnchangedSampleReplacesEveryNodeAndCountsNothing) {
    sample(MACHINE);
    devtree_node *root = sample(MACHINE);
    EXPECT_EQ(newnodes + propname_changed + propval_changed + node_removed, 0);
    each_node(root, [](devtree_node *n) { EXPECT_EQ(n->dt_flags, DT_PRESENT) << n->dt_pathname; });
    // The second tree has as many nodes as the first, so an entry still pointing at an old node
    // would leave the count right. The comparison with the new root finds it.
    EXPECT_EQ(table_holds(root), "");  // the first tree's nodes are all gone
    EXPECT_EQ(h_entries(node_byname), 6);
}

TEST_F(Change, CarriedWordsPassToTheSuccessorUnlessTheNameListChanged) {
    sample(MACHINE);
    devtree_node *b0 = byname("system.board(0)");
    b0->dt_carried = 5;
    b0->dt_props->dp_carried = 9;  // "type"
    sample(MACHINE);
    // The node has to be looked up again: the second sample replaced the first one's nodes, and
    // the old pointer is no longer valid.
    b0 = byname("system.board(0)");
    EXPECT_EQ(b0->dt_carried, 5u);
    EXPECT_EQ(b0->dt_props->dp_carried, 9u);

    // The board gains a property: the node's word still passes, the properties' do not.
    devtree_node *root = sample(R"(
system hostname=h timestamp=1
 board(0) type=cpu fru=yes
  cpu-unit(0) status=online
  cpu-unit(1) status=online
 board(1) type=io
  sd(3) @sd(3) model=disk
)");
    b0 = byname("system.board(0)");
    EXPECT_EQ(b0->dt_carried, 5u);
    // Even type, whose name and value are the same as before, starts again at 0, because one
    // gained property changes the name list as a whole.
    for (devtree_prop *p = b0->dt_props; p; p = p->dp_next) EXPECT_EQ(p->dp_carried, 0u);
    EXPECT_EQ(propname_changed, 1);
    EXPECT_EQ(propval_changed, 0);
    EXPECT_EQ(newnodes, 0);
    EXPECT_EQ(b0->dt_flags, DT_PRESENT | DT_NAMES_CHANGED | DT_CHANGED_BELOW);
    // The root only learns that something changed below it. Its own properties are equal, so it
    // has neither of the flags for names and values.
    EXPECT_EQ(root->dt_flags, DT_PRESENT | DT_CHANGED_BELOW);
    EXPECT_EQ(byname("system.board(1)")->dt_flags, DT_PRESENT);
    EXPECT_EQ(byname("system.board(0).cpu-unit(0)")->dt_flags, DT_PRESENT);
}

TEST_F(Change, AChangedValueIsCountedAndMarkedUpToTheRoot) {
    sample(MACHINE);
    devtree_node *root = sample(R"(
system hostname=h timestamp=2
 board(0) type=cpu
  cpu-unit(0) status=online
  cpu-unit(1) status=offline
 board(1) type=io
  sd(3) @sd(3) model=disk
)");
    devtree_node *cpu1 = byname("system.board(0).cpu-unit(1)");
    EXPECT_EQ(propval_changed, 1);  // the timestamp does not count
    EXPECT_EQ(propname_changed + newnodes + node_removed, 0);
    EXPECT_EQ(cpu1->dt_flags, DT_PRESENT | DT_VALUES_CHANGED | DT_CHANGED_BELOW);
    EXPECT_EQ(cpu1->dt_props->dp_flags, DP_VALUE_CHANGED);
    EXPECT_EQ(cpu1->dt_parent->dt_flags, DT_PRESENT | DT_CHANGED_BELOW);
    EXPECT_EQ(root->dt_flags, DT_PRESENT | DT_CHANGED_BELOW);
    // The root's timestamp went from 1 to 2, but an ignored change must not mark the property
    // either.
    for (devtree_prop *p = root->dt_props; p; p = p->dp_next) EXPECT_EQ(p->dp_flags, 0u) << p->dp_name;
    EXPECT_EQ(byname("system.board(0).cpu-unit(0)")->dt_flags, DT_PRESENT);
}

TEST_F(Change, AGoneDeviceIsFreedByTheRemovalScan) {
    sample(MACHINE);
    devtree_node *root = build(R"(
system hostname=h timestamp=1
 board(0) type=cpu
  cpu-unit(0) status=online
 board(1) type=io
  sd(3) @sd(3) model=disk
)");
    create_nametable();  // a no-op now
    // The steps are called one by one so that the state between the two scans can be seen. Five
    // nodes have been replaced by then, and the old cpu-unit(1) is still in the table without its
    // present flag, which makes the six entries below.
    scan_newdevtree(root);
    devtree_node *gone = byname("system.board(0).cpu-unit(1)");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->dt_flags & DT_PRESENT, 0u);
    EXPECT_EQ(h_entries(node_byname), 6);
    // This frees the node that gone points to, so the pointer must not be used after it; the
    // lookup by name takes its place.
    scan_remove();
    EXPECT_EQ(node_removed, 1);
    EXPECT_EQ(newnodes, 0);
    EXPECT_EQ(byname("system.board(0).cpu-unit(1)"), nullptr);
    EXPECT_EQ(table_holds(root), "");
}

TEST_F(Change, ANewDeepLeafMarksItsAncestorsOnly) {
    sample(MACHINE);
    devtree_node *root = sample(R"(
system hostname=h timestamp=1
 board(0) type=cpu
  cpu-unit(0) status=online
  cpu-unit(1) status=online
 board(1) type=io
  sd(3) @sd(3) model=disk
   c0t3d0s0 @c0t3d0s0 device_type=partition
)");
    EXPECT_EQ(newnodes, 1);
    EXPECT_EQ(node_removed, 0);
    EXPECT_EQ(byname("c0t3d0s0")->dt_flags, DT_NEW | DT_PRESENT | DT_CHANGED_BELOW);
    // The leaf and its parent have preset path names that say nothing about their position. The
    // marks still reach board(1) and the root, so they must follow the parent links, not the
    // names.
    for (const char *p : {"sd(3)", "system.board(1)", "system"})
        EXPECT_EQ(byname(p)->dt_flags, DT_PRESENT | DT_CHANGED_BELOW) << p;
    for (const char *p : {"system.board(0)", "system.board(0).cpu-unit(0)", "system.board(0).cpu-unit(1)"})
        EXPECT_EQ(byname(p)->dt_flags, DT_PRESENT) << p;
    EXPECT_EQ(table_holds(root), "");
}

TEST_F(Change, TheRemovalScanChecksTheCount) {
    sample(MACHINE);
    devtree_node *root = build(MACHINE);
    scan_newdevtree(root);
    // The new tree leaves six entries in the table, and six is not five, so the scan has to stop
    // with its assertion.
    total_node_cnt = 5;  // not what the tree has
    EXPECT_TRUE(th_fatal([] { scan_remove(); }));
    EXPECT_TRUE(assertion_logged("h_entries(node_byname) == total_node_cnt"));
}

// ---- comparing two nodes -------------------------------------------------------

struct PropSpec {
    const char *name;
    const char *value;  // null: a value that is missing
};

// Builds a single node outside any tree. The properties stay in the order given, since nothing
// sorts them here, and the comparison walks both lists in that order.
devtree_node *with_props(const char *name, std::vector<PropSpec> props) {
    devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
    n->dt_name = cfstrdup(name);
    for (const PropSpec &p : props) {
        devtree_prop *d = devtree_addprop_append(n, p.name, p.value ? p.value : "");
        if (!p.value) {
            // A property is always added with a text, so a missing value is made afterwards by
            // freeing that text.
            free(d->dp_value);
            d->dp_value = nullptr;
        }
    }
    return n;
}

TEST_F(Change, PropertyListsCompareInStep) {
    // Bit 4 means that the name lists differ, bit 8 that a value differs, and 12 is both. For the
    // gained and changed case, a matches, b goes from 2 to 3 and gives 8 with a flag, and c has no
    // partner and gives 4. Once two names differ the walk ends, so the changed z of a later case
    // is neither counted nor flagged.
    struct Case {
        const char *what;
        std::vector<PropSpec> prev, next;
        int bits;
        const char *flagged;  // properties of next with DP_VALUE_CHANGED, in order
    } cases[] = {
        {"both empty", {}, {}, 0, ""},
        {"equal", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}, 0, ""},
        {"one lost", {{"a", "1"}}, {}, 4, ""},
        {"one gained and one changed",
         {{"a", "1"}, {"b", "2"}},
         {{"a", "1"}, {"b", "3"}, {"c", "4"}},
         12,
         "b"},
        {"changed, then a different name", {{"a", "1"}, {"b", "2"}}, {{"a", "9"}, {"c", "2"}}, 12, "a"},
        {"names differ first: the walk stops", {{"a", "1"}, {"z", "1"}}, {{"b", "1"}, {"z", "2"}}, 4, ""},
        {"missing values differ", {{"a", nullptr}}, {{"a", nullptr}}, 8, "a"},
        {"a missing value against a value", {{"a", nullptr}}, {{"a", "1"}}, 8, "a"},
    };
    for (const Case &c : cases) {
        devtree_node *p = with_props("n", c.prev), *n = with_props("n", c.next);
        EXPECT_EQ(compare_prop_lists(p, n), c.bits) << c.what;
        std::string flagged;
        for (devtree_prop *d = n->dt_props; d; d = d->dp_next)
            if (d->dp_flags & DP_VALUE_CHANGED) flagged += d->dp_name;
        // Only the new node's properties may be marked; the previous node is left as it was.
        for (devtree_prop *d = p->dt_props; d; d = d->dp_next) EXPECT_EQ(d->dp_flags, 0u) << c.what;
        EXPECT_EQ(flagged, c.flagged) << c.what;
        free_devtree_node(p);
        free_devtree_node(n);
    }
    EXPECT_TRUE(th_fatal([] { compare_prop_lists(nullptr, nullptr); }));
    EXPECT_TRUE(assertion_logged("dnp0 && dnp1"));
}

TEST_F(Change, SomeValueChangesOnlyCountInAilmode) {
    // The pairs show how the names are matched. A property with timestamp inside its name is
    // ignored, sample# is ignored but sample#2 is not, and color is ignored for led0 but not for
    // xled.
    struct Case {
        const char *node, *prop;
        int bits_normal;  // with ailmode 1 every case gives 8
    } cases[] = {
        {"x", "last_timestamp", 0}, {"x", "timestamp_raw", 0}, {"x", "sample#", 0}, {"x", "sample#2", 8},
        {"led0", "color", 0},       {"xled", "color", 8},      {"x", "status", 8},
    };
    for (int ail : {0, 1}) {
        for (const Case &c : cases) {
            ailmode = ail;
            devtree_node *p = with_props(c.node, {{c.prop, "1"}}), *n = with_props(c.node, {{c.prop, "2"}});
            int want = ail ? 8 : c.bits_normal;
            EXPECT_EQ(compare_prop_lists(p, n), want) << c.node << " " << c.prop << " ailmode " << ail;
            // The property's flag must agree with the result, so an ignored change leaves no trace
            // in either.
            EXPECT_EQ(n->dt_props->dp_flags, want ? DP_VALUE_CHANGED : 0u) << c.prop;
            free_devtree_node(p);
            free_devtree_node(n);
        }
    }
}

// ---- path names that are not unique or long ----------------------------------------

const char *const DUPLICATES = R"(
system
 board(0)
  sd(3) @sd(3) unit=a
   part
 board(1)
  sd(3) @sd(3) unit=b
   part
  sd(3) @sd(3) unit=c
)";

TEST_F(Change, LaterNodesOfADuplicatePathNameGetNumberedSuffixes) {
    devtree_node *root = sample(DUPLICATES);
    EXPECT_EQ(newnodes, 8);
    EXPECT_EQ(h_entries(node_byname), total_node_cnt);
    EXPECT_EQ(check_devtree(root, true), "");
    EXPECT_EQ(table_holds(root), "");
    // Pre-order of the sorted tree decides: the first keeps the name. Equal
    // sibling names keep their order, the reverse of their insertion.
    EXPECT_STREQ(byname("sd(3)")->dt_props->dp_value, "a");
    // Under board(1) the unit c was inserted last and so comes first. It meets the name taken by a
    // and becomes #2, and b becomes #3.
    EXPECT_STREQ(byname("sd(3)#2")->dt_props->dp_value, "c");
    EXPECT_STREQ(byname("sd(3)#3")->dt_props->dp_value, "b");
    EXPECT_EQ(byname("sd(3).part")->dt_parent, byname("sd(3)"));
    // The name sd(3).part was made before its parent was renamed, so it collides with the first
    // part and gets a suffix of its own. It does not turn into sd(3)#3.part.
    EXPECT_EQ(byname("sd(3).part#2")->dt_parent, byname("sd(3)#3"));

    // The same tree gets the same suffixes, so its next sample changes nothing.
    root = sample(DUPLICATES);
    EXPECT_EQ(newnodes + propname_changed + propval_changed + node_removed, 0);
    EXPECT_EQ(table_holds(root), "");
}

TEST_F(Change, LongPathNamesStayDistinctInTheTable) {
    // Both disks share their first 5000 characters and differ only in the digit near the end, so a
    // key cut to some fixed length would make them one.
    std::string deep = std::string(5000, 'p');
    std::string text = "system\n bus @" + deep + "\n  disk(0)\n  disk(1)\n";
    devtree_node *root = sample(text.c_str());
    EXPECT_EQ(newnodes, 4);
    EXPECT_NE(byname((deep + ".disk(0)").c_str()), nullptr);
    EXPECT_NE(byname((deep + ".disk(1)").c_str()), nullptr);
    EXPECT_EQ(table_holds(root), "");
}

TEST_F(Change, ANodeAddedAfterNamingGetsItsPathNameWhenCompared) {
    // The tree is already post-processed, so the node added next has no path name and is not
    // counted. The count is raised by hand to match what the removal scan will find, and steps is
    // called directly because sample would build another tree.
    devtree_node *root = build(MACHINE);
    insert_devtree_node(root->dt_child, nullptr, "late");  // under board(0)
    total_node_cnt++;
    steps(root);
    EXPECT_NE(byname("system.board(0).late"), nullptr);
    EXPECT_EQ(table_holds(root), "");
}

// ---- an abandoned comparison -----------------------------------------------------

TEST_F(Change, AnAbandonedFirstComparisonIsRecoveredAtEveryAllocation) {
    // Each round makes a later allocation fail, starting with the first, until a round gets
    // through without a fatal error. The round that completes then tells how many allocations the
    // comparison makes: one fewer than its number.
    int completed_at = 0;
    for (int n = 1; n < 100 && !completed_at; n++) {
        reset_store();
        // The tree is built before the failure is armed, so only allocations of the comparison
        // itself are hit.
        devtree_node *root = build(DUPLICATES);
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { steps(root); });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            completed_at = n;
            EXPECT_EQ(table_holds(root), "");
            break;
        }
        ASSERT_EQ(th_log_texts("error").size(), 1u) << n;
        devtree_recover();
        EXPECT_EQ(rootp_cur, nullptr);
        // The same input must now work as a first sample. Its table check would show nodes of the
        // abandoned tree that were left behind.
        root = sample(DUPLICATES);
        EXPECT_EQ(table_holds(root), "") << "after failing allocation " << n;
        EXPECT_EQ(check_devtree(root, true), "") << n;
    }
    EXPECT_GT(completed_at, 8);  // the table, the entries and the renames
}

TEST_F(Change, AnAbandonedLaterComparisonIsRecoveredAtEveryAllocation) {
    const char *changed = R"(
system hostname=h timestamp=2
 board(0) type=cpu
  cpu-unit(0) status=offline
 board(1) type=io
  sd(3) @sd(3) model=disk
  sd(3) @sd(3) model=disk
  sd(4) @sd(4) model=disk
)";
    int completed_at = 0;
    for (int n = 1; n < 100 && !completed_at; n++) {
        reset_store();
        sample(MACHINE);
        devtree_node *root = build(changed);
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { steps(root); });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            // Compared with MACHINE, the second sd(3) and sd(4) are new, cpu-unit(1) is gone, and
            // cpu-unit(0) went offline. The timestamp changed as well but does not count, which
            // leaves one changed value.
            completed_at = n;
            EXPECT_EQ(newnodes, 2);
            EXPECT_EQ(node_removed, 1);
            EXPECT_EQ(propval_changed, 1);
            EXPECT_EQ(table_holds(root), "");
            break;
        }
        devtree_recover();
        // Part of the table may already come from the abandoned tree, so the repeated sample can
        // count other changes than an undisturbed one. Only the table and the tree are checked
        // here, not the counters.
        root = sample(changed);
        EXPECT_EQ(table_holds(root), "") << "after failing allocation " << n;
        EXPECT_EQ(check_devtree(root, true), "") << n;
    }
    EXPECT_GT(completed_at, 2);
}

// ---- the compact previous tree --------------------------------------------------

// Samples that change values (one ignored, one of an "led" node), name lists,
// duplicates, and add and remove nodes.
const char *const SEQUENCE[] = {
    MACHINE,
    R"(
system hostname=h timestamp=2
 board(0) type=cpu
  cpu-unit(0) status=online
  cpu-unit(1) status=offline
  led(0) state=on
 board(1) type=io
  sd(3) @sd(3) model=disk
  sd(3) @sd(3) model=tape
)",
    R"(
system hostname=h timestamp=3
 board(0) type=cpu fru=yes
  cpu-unit(1) status=offline
  led(0) state=off
 board(1) type=io
  sd(3) @sd(3) model=disk
  sd(5) @sd(5) model=disk
)",
    R"(
system hostname=h timestamp=3
 board(0) type=cpu fru=yes
  cpu-unit(1) status=offline
  led(0) state=off
 board(1) type=io
  sd(3) @sd(3) model=disk
  sd(5) @sd(5) model=disk
)",     MACHINE,
};

TEST_F(Change, ACompactPreviousTreeComparesAsTheWholeTreeDoes) {
    for (int ail : {0, 1}) {
        std::vector<std::string> results[2];
        for (bool c : {false, true}) {
            // This also sets ailmode to 0, so the mode has to be set after it.
            reset_store();
            ailmode = ail;
            compact = c;
            unsigned seed = 0;
            for (const char *text : SEQUENCE) {
                devtree_node *root = sample(text);
                results[c].push_back(outcome(root));
                // The words are written after the outcome was taken, so the next outcome shows
                // whether they were passed on. The step of 100 gives the nodes of each sample
                // other words, so one left from an older sample would be noticed.
                stamp(root, seed += 100);
            }
        }
        ASSERT_EQ(results[0].size(), std::size(SEQUENCE));
        for (size_t i = 0; i < results[0].size(); i++)
            EXPECT_EQ(results[1][i], results[0][i]) << "sample " << i << ", ailmode " << ail;
    }
}

// An abandoned comparison leaves the table part compact records, part new
// nodes; the next sample makes both compact and compares as if nothing had
// been abandoned.
TEST_F(Change, AComparisonAbandonedAfterCompactingIsRecoveredAtEveryAllocation) {
    compact = true;
    stamp(sample(SEQUENCE[0]), 0);
    // An undisturbed run supplies the expected texts. Each round below repeats the same stamping
    // with seed 0, otherwise the carried words could not match.
    devtree_node *root = sample(SEQUENCE[1]);
    const std::string want = outcome(root), want_carried = outcome(root, false);
    int completed_at = 0;
    for (int n = 1; n < 100 && !completed_at; n++) {
        reset_store();
        compact = true;
        stamp(sample(SEQUENCE[0]), 0);
        root = build(SEQUENCE[1]);
        rootp_cur = root;  // the recovery's, should the compaction itself be abandoned
        configd_fail_alloc(n, 0);
        // The compaction is called here by itself, not through sample, so that the counted
        // failures cover it together with the comparison.
        bool fatal = th_fatal([&] {
            compact_previous_tree();
            steps(root);
        });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            completed_at = n;
            EXPECT_EQ(outcome(root), want);
            break;
        }
        devtree_recover();
        // The repeated sample's flags are its own (part of its predecessor is
        // the abandoned tree), but every carried word reaches it.
        root = sample(SEQUENCE[1]);
        // The flag compact is still set, so the repeated sample made a mixed table compact before
        // it compared.
        EXPECT_EQ(table_holds(root), "") << "after failing allocation " << n;
        EXPECT_EQ(outcome(root, false), want_carried) << "after failing allocation " << n;
    }
    EXPECT_GT(completed_at, 2);
}

TEST_F(Change, RecoveryWithoutATreeOrTableChangesNothing) {
    devtree_recover();
    EXPECT_EQ(rootp_cur, nullptr);
    sample(MACHINE);
    // After a completed sample the nodes belong to the table, and a recovery that finds nothing
    // abandoned must leave all six of them there.
    devtree_recover();
    EXPECT_EQ(h_entries(node_byname), 6);
}

}  // namespace
