// Nodes and properties, natural order and path names of the device tree
// store, and the whole-tree checker that other suites rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "internal.h"
#include "testhost.h"
#include "treecheck.h"

namespace {

// Builds small device trees by hand, runs the store's functions on them and compares the outcome
// as flattened strings, pointers and checker verdicts. Store gives a test an empty root, a cleared
// log and allocation failures switched off. Its tests grow the tree with kids and read it back
// through child_names and prop_list. Calls expected to end fatally run inside th_fatal, after
// which assertion_logged searches the captured log for the assertion's text. Checker starts from a
// tree with counts and path names filled in, breaks one rule at a time and expects the tree
// checker to object.
class Store : public ::testing::Test {
protected:
    // Allocation failures are switched off before new_root because the root itself is allocated
    // through cfcalloc and cfstrdup.
    void SetUp() override {
        th_clear_log();
        configd_fail_alloc(0, 0);
        root = new_root("system");
    }
    // Frees what still hangs from root, so a test that detaches nodes or builds a separate tree
    // must release those itself. rootp_cur is merely cleared, not freed: a test that sets it has
    // to dispose of that tree first.
    void TearDown() override {
        configd_fail_alloc(0, 0);
        free_devtree(root);
        rootp_cur = nullptr;
    }

    // The zeroed block gives a node at level 0 with no parent, siblings, children, properties or
    // flags. The name is a heap copy because releasing the node frees it.
    static devtree_node *new_root(const char *name) {
        devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
        n->dt_name = cfstrdup(name);
        return n;
    }

    // Inserts the names in order (so they end up reversed) and returns the parent.
    static devtree_node *kids(devtree_node *parent, std::vector<const char *> names) {
        for (const char *n : names) insert_devtree_node(parent, nullptr, n);
        return parent;
    }

    devtree_node *root = nullptr;
};

// Follows dt_next alone, so the string proves forward order but says nothing about dt_prev; tests
// that care about the back links check them separately. No children gives an empty string.
std::string child_names(const devtree_node *parent) {
    std::string s;
    for (const devtree_node *c = parent->dt_child; c; c = c->dt_next)
        s += std::string(s.empty() ? "" : ",") + c->dt_name;
    return s;
}

// Lists properties in list order, for example "y=3,x=1", which lets one comparison cover names,
// values and positions.
std::string prop_list(const devtree_node *n) {
    std::string s;
    for (const devtree_prop *p = n->dt_props; p; p = p->dp_next)
        s += std::string(s.empty() ? "" : ",") + p->dp_name + "=" + p->dp_value;
    return s;
}

// The assertion message, without the file and line that follow the text.
bool assertion_logged(const char *text) {
    // The closing bracket is part of the prefix, so looking for "name" cannot match a longer
    // assertion that merely begins with it. rfind with position 0 tests the start of the message
    // and nothing further in.
    std::string want = std::string("Assertion failed [") + text + "], ";
    for (const auto &t : th_log_texts("error"))
        if (t.rfind(want, 0) == 0) return true;
    return false;
}

// ---- nodes -----------------------------------------------------------------

TEST_F(Store, InsertPutsEachChildFirstWithTheParentsLevelPlusOne) {
    // Starting at 4 instead of 0 shows that the level is taken from the parent: the children must
    // get 4 + 1 = 5.
    root->dt_level = 4;
    kids(root, {"a", "b", "c"});
    EXPECT_EQ(child_names(root), "c,b,a");
    for (devtree_node *c = root->dt_child; c; c = c->dt_next) {
        EXPECT_EQ(c->dt_level, 5u);
        EXPECT_EQ(c->dt_parent, root);
    }
    // Insertion leaves dt_childcnt alone. Tests whose calls depend on the count therefore set it
    // by hand, and the uncounted check below accepts 0 here despite three children.
    EXPECT_EQ(root->dt_childcnt, 0u);
    // Parent and children are lowered together, because the checker wants a child's level to be
    // greater than its parent's.
    root->dt_level = 0;
    for (devtree_node *c = root->dt_child; c; c = c->dt_next) c->dt_level = 1;
    EXPECT_EQ(check_devtree(root, false), "");
}

TEST_F(Store, InsertLinksAGivenNodeWithoutRenamingIt) {
    // Once inserted, the node belongs to the tree and is released with root, so it is not freed
    // here.
    devtree_node *n = new_root("given");
    EXPECT_EQ(insert_devtree_node(root, n, "ignored"), n);
    EXPECT_STREQ(n->dt_name, "given");
    EXPECT_EQ(root->dt_child, n);
    EXPECT_EQ(n->dt_parent, root);
}

TEST_F(Store, FailedPreconditionsEndTheCallWithTheirAssertionText) {
    // The lambdas capture nothing, which lets them convert to plain function pointers; the root
    // reaches them as an argument instead.
    struct Case {
        const char *text;
        void (*call)(devtree_node *root);
    } cases[] = {
        {"parent", [](devtree_node *) { insert_devtree_node(nullptr, nullptr, "x"); }},
        {"name", [](devtree_node *r) { insert_devtree_node(r, nullptr, nullptr); }},
        {"dnp", [](devtree_node *) { free_devtree_node(nullptr); }},
    };
    for (const Case &c : cases) {
        // Cleared for each case so that a message from an earlier one cannot satisfy the search.
        th_clear_log();
        devtree_node *r = root;
        EXPECT_TRUE(th_fatal([&] { c.call(r); })) << c.text;
        EXPECT_TRUE(assertion_logged(c.text)) << c.text;
    }
    // The "name" case passes a valid parent, so an empty child list shows that the check comes
    // before any linking.
    EXPECT_EQ(root->dt_child, nullptr);
}

// ---- properties --------------------------------------------------------------

// The name and the value of a property and a node's names are blocks of
// their own, as the records call them owned: a module may free each and put
// its own copy in its place, and the store's releases free what it put
// there (the sanitizer build checks that nothing is freed wrongly or leaks).
TEST_F(Store, OwnedTextsMayBeFreedAndReplaced) {
    // Takes the pointer by reference so that the record's own field ends up holding the new copy.
    // free accepts null, so a field that was never set can be replaced too.
    auto replace = [](char *&field, const char *text) {
        free(field);
        field = cfstrdup(text);
    };
    devtree_node *n = insert_devtree_node(root, nullptr, "disk");
    devtree_prop *p = devtree_addprop(n, "name", "c0t0d0");
    devtree_prop *q = devtree_addprop_append(n, "status", "ok");
    replace(p->dp_name, "label");
    replace(p->dp_value, "c0t1d0");
    replace(q->dp_value, "failed");
    replace(n->dt_name, "sd(3)");
    replace(n->dt_pathname, "sd(3)");
    add_sysmeter_datum(n, "temp", "40", 1);
    replace(n->dt_sysmeter->sm_value, "41");
    EXPECT_EQ(prop_list(n), "label=c0t1d0,status=failed");
    EXPECT_EQ(devtree_getprop(n, "label"), p);
    // Releases a property whose name and value were both swapped; remove_devtree below then does
    // the same for the swapped node name, path name, status value and sysmeter value.
    devtree_delprop(n, p);
    EXPECT_EQ(prop_list(n), "status=failed");
    remove_devtree(n);
    EXPECT_EQ(root->dt_child, nullptr);
}

TEST_F(Store, AddpropReplacesAValueInPlaceAndCountsANameOnce) {
    devtree_addprop(root, "x", "1");
    devtree_prop *y = devtree_addprop(root, "y", "2");
    // Set by hand so the checks below can tell a value replaced inside the same record from a
    // record that was rebuilt, which would lose the flags and the carried number.
    y->dp_flags = DP_VALUE_CHANGED;
    y->dp_carried = 77;
    EXPECT_EQ(devtree_addprop(root, "y", "3"), y);
    EXPECT_EQ(prop_list(root), "y=3,x=1");
    EXPECT_EQ(root->dt_propcnt, 2u);
    EXPECT_EQ(y->dp_flags, DP_VALUE_CHANGED);
    EXPECT_EQ(y->dp_carried, 77u);
}

TEST_F(Store, AddpropAndAppendRefuseNullsAndDifferOnlyInWhereANewOneGoes) {
    // Both functions share one signature, so the list holds function pointers and the same steps
    // run against each. Each round adds another child named "n"; duplicate sibling names are
    // accepted.
    for (auto add : {devtree_addprop, devtree_addprop_append}) {
        devtree_node *n = insert_devtree_node(root, nullptr, "n");
        EXPECT_EQ(add(n, "a", nullptr), nullptr);
        EXPECT_EQ(add(n, nullptr, "v"), nullptr);
        EXPECT_EQ(n->dt_props, nullptr);
        // Adding a, b, c at the head yields c,b,a, while appending yields a,b,c.
        for (const char *name : {"a", "b", "c"}) add(n, name, name);
        EXPECT_EQ(n->dt_propcnt, 3u);
    }
    // The first inserted node is now the second child.
    EXPECT_EQ(prop_list(root->dt_child->dt_next), "c=c,b=b,a=a");
    EXPECT_EQ(prop_list(root->dt_child), "a=a,b=b,c=c");
}

TEST_F(Store, LookupsFindExactNamesOnly) {
    devtree_addprop(root, "status", "ok");
    // Insertion at the head leaves "disk(0)" in front of "disk", so a lookup that matched by
    // prefix would return the wrong child first.
    kids(root, {"disk", "disk(0)"});
    EXPECT_EQ(devtree_getprop(root, "status"), root->dt_props);
    EXPECT_EQ(devtree_getprop(root, "stat"), nullptr);
    EXPECT_EQ(devtree_getprop(nullptr, "status"), nullptr);
    EXPECT_EQ(devtree_getprop(root, nullptr), nullptr);
    EXPECT_STREQ(devtree_getchild(root, "disk")->dt_name, "disk");
    EXPECT_EQ(devtree_getchild(root, "dis"), nullptr);
    EXPECT_EQ(devtree_getchild(root, nullptr), nullptr);
}

TEST_F(Store, DeletionUnlinksByIdentityOrNameAndKeepsTheCount) {
    // Each new property goes to the head, so inserting d, c, b, a gives the list a,b,c,d.
    for (const char *n : {"d", "c", "b", "a"}) devtree_addprop(root, n, "v");
    devtree_node *other = insert_devtree_node(root, nullptr, "other");
    // Shares its name with a property of root, so a deletion by pointer that compared names would
    // wrongly remove root's own "b".
    devtree_prop *foreign = devtree_addprop(other, "b", "v");

    devtree_delprop(root, foreign);  // not in root's list
    devtree_delpropn(root, "zz");
    devtree_delpropn(root, nullptr);
    devtree_delpropn(nullptr, "a");
    devtree_delprop(nullptr, foreign);
    devtree_delprop(root, nullptr);
    EXPECT_EQ(prop_list(root), "a=v,b=v,c=v,d=v");
    EXPECT_EQ(root->dt_propcnt, 4u);

    // Head, middle and tail are each removed once because they differ in which link has to change.
    // Three removals take the count from 4 to 1.
    devtree_delprop(root, devtree_getprop(root, "a"));  // head
    devtree_delpropn(root, "c");                        // middle
    devtree_delpropn(root, "d");                        // tail
    EXPECT_EQ(prop_list(root), "b=v");
    EXPECT_EQ(root->dt_propcnt, 1u);
    EXPECT_EQ(other->dt_propcnt, 1u);
}

TEST_F(Store, CopyPropsSetsExistingInPlaceAndPushesNewOnesReversed) {
    devtree_node *from = insert_devtree_node(root, nullptr, "from");
    devtree_node *to = insert_devtree_node(root, nullptr, "to");
    for (const char *n : {"a", "b", "c"}) devtree_addprop_append(from, n, "new");
    devtree_addprop(to, "b", "old");
    // Traced: "a" is new and goes to the head, giving a,b; "b" exists and changes in place; "c" is
    // new and goes to the head, giving c,a,b.
    copy_props(from, to);
    EXPECT_EQ(prop_list(to), "c=new,a=new,b=new");
    EXPECT_EQ(to->dt_propcnt, 3u);
    copy_props(nullptr, to);
    copy_props(from, nullptr);
    EXPECT_EQ(to->dt_propcnt, 3u);
}

TEST_F(Store, ChangeStatusAddsReplacesOrLeavesAnEqualValueAlone) {
    change_status(root, "online");
    ASSERT_EQ(prop_list(root), "status=online");
    // Remembers the address, not the text: a value that was freed and copied again would read the
    // same but normally sit elsewhere. It is compared before the status really changes, since that
    // replaces the value.
    const char *before = root->dt_props->dp_value;
    change_status(root, "online");
    EXPECT_EQ(root->dt_props->dp_value, before);  // not even re-copied
    change_status(root, "failed");
    EXPECT_EQ(prop_list(root), "status=failed");
    EXPECT_EQ(root->dt_propcnt, 1u);
}

TEST_F(Store, SysmeterDataArePushedAtTheHeadAndFreedWithTheNode) {
    add_sysmeter_datum(root, "temp", "40", 1);
    add_sysmeter_datum(root, "fan", "2000", 2);
    ASSERT_NE(root->dt_sysmeter, nullptr);
    EXPECT_STREQ(root->dt_sysmeter->sm_name, "fan");
    EXPECT_EQ(root->dt_sysmeter->sm_number, 2);
    EXPECT_STREQ(root->dt_sysmeter->sm_next->sm_value, "40");
    EXPECT_EQ(root->dt_sysmeter->sm_next->sm_next, nullptr);
}

// ---- removal and marking ---------------------------------------------------------

TEST_F(Store, RemovingAMiddleNodeLiftsItsChildrenIntoItsPlace) {
    // Reversed by insertion, so root's list reads prev,mid,next and mid's reads g1,g2.
    kids(root, {"next", "mid", "prev"});
    devtree_node *mid = root->dt_child->dt_next;
    kids(mid, {"g2", "g1"});
    remove_devtree_node(mid);
    EXPECT_EQ(child_names(root), "prev,g1,g2,next");
    std::vector<devtree_node *> v;
    for (devtree_node *c = root->dt_child; c; c = c->dt_next) v.push_back(c);
    // Stops the test here on a wrong size, because the lines below index the vector directly.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0]->dt_prev, nullptr);
    for (size_t i = 1; i < v.size(); i++) EXPECT_EQ(v[i]->dt_prev, v[i - 1]);
    EXPECT_EQ(v[1]->dt_parent, root);
    EXPECT_EQ(v[2]->dt_parent, root);
    EXPECT_EQ(v[1]->dt_level, 2u);  // lifted children keep their level
    // The lifted nodes sit at level 2 under a root at level 0. Without counting, a level merely
    // has to exceed the parent's, so the gap passes. The counted form rejects this tree: it wants
    // exactly one level more, and child counts and path names were not filled in either.
    EXPECT_EQ(check_devtree(root, false), "");
    EXPECT_NE(check_devtree(root, true), "");
}

TEST_F(Store, RemovingAFirstChildMovesTheParentsChildLink) {
    // Gives root the children a,b and a the children a1,a2. Removing "a" must then point root's
    // child link at a1, and removing the leaf a1 must move it on to a2.
    kids(root, {"b", "a"});
    kids(root->dt_child, {"a2", "a1"});
    remove_devtree_node(root->dt_child);  // with children
    EXPECT_EQ(child_names(root), "a1,a2,b");
    EXPECT_EQ(root->dt_child->dt_prev, nullptr);
    remove_devtree_node(root->dt_child);  // a leaf: as remove_devtree
    EXPECT_EQ(child_names(root), "a2,b");
    EXPECT_EQ(root->dt_child->dt_prev, nullptr);
    // Both removal functions accept null and do nothing.
    remove_devtree_node(nullptr);
    remove_devtree(nullptr);
}

TEST_F(Store, RemoveDevtreeFreesOneSubtreeAndFreeDevtreeTheLaterSiblingsToo) {
    kids(root, {"c", "b", "a"});
    kids(root->dt_child, {"a1"});
    remove_devtree(root->dt_child);  // a with a1
    EXPECT_EQ(child_names(root), "b,c");
    EXPECT_EQ(root->dt_child->dt_prev, nullptr);
    remove_devtree(root->dt_child->dt_next);  // last child
    EXPECT_EQ(child_names(root), "b");
    // b and everything after it go; the leak checker of the sanitizer build
    // shows that nothing of them is left.
    kids(root, {"z"});
    devtree_node *first = root->dt_child;
    // Cut before the release, because TearDown walks down from root and would otherwise reach the
    // freed nodes again. The chain being released is z,b.
    root->dt_child = nullptr;
    free_devtree(first);
}

TEST_F(Store, MarkingDownCoversLaterSiblingsAndMarkingUpOnlyAncestors) {
    kids(root, {"c", "b", "a"});
    // Root holds a,b,c in that order; b1 and leaf hang one below the other under b.
    devtree_node *a = root->dt_child, *b = a->dt_next, *c = b->dt_next;
    kids(b, {"b1"});
    devtree_node *b1 = b->dt_child;
    kids(b1, {"leaf"});

    // Marks the starting node as well as its ancestors up to root: leaf, b1, b and root. The
    // siblings a and c lie off that path.
    mark_devtree_up(b1->dt_child, DT_CHANGED_BELOW);
    for (devtree_node *n : {root, b, b1, b1->dt_child}) EXPECT_EQ(n->dt_flags, DT_CHANGED_BELOW);
    EXPECT_EQ(a->dt_flags, 0u);
    EXPECT_EQ(c->dt_flags, 0u);

    // Starting at b, the mark reaches b's subtree and the later sibling c, but neither the earlier
    // sibling a nor the parent.
    mark_devtree(b, DT_IO_DEVICE);
    EXPECT_EQ(a->dt_flags & DT_IO_DEVICE, 0u);
    EXPECT_EQ(root->dt_flags & DT_IO_DEVICE, 0u);
    for (devtree_node *n : {b, b1, b1->dt_child, c}) EXPECT_TRUE(n->dt_flags & DT_IO_DEVICE);
    mark_devtree(nullptr, 1);
    mark_devtree_up(nullptr, 1);
}

// ---- exhausted memory while building ---------------------------------------------

// Builds what an assembly step would: nodes, properties of both kinds, status
// and sysmeter data. Every allocation of it may be the one that fails.
void build_some(devtree_node *root) {
    devtree_node *b = insert_devtree_node(root, nullptr, "board(0)");
    devtree_addprop(b, "board-num", "0");
    devtree_addprop_append(b, "type", "cpu");
    // "type" already exists, so this takes the replacing path rather than adding a second entry,
    // and its allocation can fail while the property is already linked.
    devtree_addprop(b, "type", "io");
    change_status(b, "online");
    add_sysmeter_datum(b, "temp", "40", 3);
    devtree_node *c = insert_devtree_node(b, nullptr, "cpu-unit(0)");
    devtree_addprop(c, "status", "online");
    // The target already has "status", so one copy exercises both replacing a value and adding new
    // properties.
    copy_props(b, c);
}

TEST_F(Store, AFatalExitWhileBuildingLeavesNothingThatRecoveryDoesNotFree) {
    // Stays 0 until a build finishes without a failure, which ends the loop. Round n makes the nth
    // allocation fail, so successive rounds stop the build one allocation later.
    int completed_at = 0;
    for (int n = 1; n < 200 && !completed_at; n++) {
        // devtree_recover works on rootp_cur, so each round uses a tree of its own and leaves the
        // fixture's root out of it.
        rootp_cur = new_root("system");
        devtree_node *r = rootp_cur;
        th_clear_log();
        // Armed after the root exists, so the counting starts with the first allocation inside
        // build_some.
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { build_some(r); });
        // Switched off before the checks and the recovery, so that they run with normal
        // allocation.
        configd_fail_alloc(0, 0);
        if (!fatal) {
            completed_at = n;
            EXPECT_EQ(check_devtree(r, false), "");
            EXPECT_EQ(prop_list(r->dt_child), "status=online,board-num=0,type=io");
        } else {
            // A failed allocation must log exactly one error, and the partly built tree must still
            // have sound links, levels and property counts.
            ASSERT_EQ(th_log_texts("error").size(), 1u) << n;
            EXPECT_EQ(check_devtree(r, false), "") << n;
        }
        devtree_recover();  // no name table: the whole tree goes
        EXPECT_EQ(rootp_cur, nullptr);
    }
    // Guards against a loop that tests nothing: if the injected failures had no effect, the first
    // round would succeed and this would be 1.
    EXPECT_GT(completed_at, 10);
}

// ---- natural order -----------------------------------------------------------

TEST_F(Store, SiblingsSortInNaturalOrderAndRelinkBothWays) {
    // The expected strings pin the ordering: plain numbers compare by value, so 9 precedes 10
    // although '1' sorts before '9' as text. A number with a letter behind it comes after the
    // plain ones, so "1f" follows both 10 and 100, and "a" comes last.
    struct Case {
        std::vector<const char *> inserted;  // end up reversed before the sort
        const char *sorted;
    } cases[] = {
        {{"dimm(a)", "dimm(1f)", "dimm(9)", "dimm(10)"}, "dimm(9),dimm(10),dimm(1f),dimm(a)"},
        {{"cpu(2)", "cpu(10)"}, "cpu(2),cpu(10)"},
        {{"unit1f", "unit100", "unit9"}, "unit9,unit100,unit1f"},
    };
    for (const Case &c : cases) {
        devtree_node *p = new_root("p");
        kids(p, c.inserted);
        // Insertion does not count children, and sorting more than one node asserts a parent whose
        // count is above 1.
        p->dt_childcnt = static_cast<uint32_t>(c.inserted.size());
        for (devtree_node *k = p->dt_child; k; k = k->dt_next) k->dt_level = 1;
        // Returns the new head, which must also have been stored in the parent's child link and
        // have no predecessor.
        devtree_node *first = sort_devtree_ll(p->dt_child);
        EXPECT_EQ(child_names(p), c.sorted);
        EXPECT_EQ(p->dt_child, first);
        EXPECT_EQ(first->dt_prev, nullptr);
        EXPECT_EQ(check_devtree(p, false), "") << c.sorted;
        // This parent is not attached to the fixture's root, so it has to be released here.
        free_devtree(p);
    }
}

TEST_F(Store, EqualNamesKeepTheirOrder) {
    // The list becomes x,a,x,x. The three equal nodes are told apart by address, recorded in their
    // order before the sort.
    kids(root, {"x", "x", "a", "x"});
    root->dt_childcnt = 4;
    std::vector<devtree_node *> xs;
    for (devtree_node *c = root->dt_child; c; c = c->dt_next)
        if (strcmp(c->dt_name, "x") == 0) xs.push_back(c);
    sort_devtree_ll(root->dt_child);
    std::vector<devtree_node *> after;
    // Skips the head, which is "a" once sorted; the remaining nodes must be the recorded ones in
    // unchanged order.
    for (devtree_node *c = root->dt_child->dt_next; c; c = c->dt_next) after.push_back(c);
    EXPECT_EQ(after, xs);
}

TEST_F(Store, SortingAChainNeedsAParentWithMoreThanOneCountedChild) {
    EXPECT_EQ(sort_devtree_ll(nullptr), nullptr);
    kids(root, {"only"});
    EXPECT_EQ(sort_devtree_ll(root->dt_child), root->dt_child);  // one node: no check

    // Two nodes are now linked while the count below says 1, so the sort must stop at its
    // assertion.
    kids(root, {"a"});
    root->dt_childcnt = 1;  // not counted yet
    EXPECT_TRUE(th_fatal([&] { sort_devtree_ll(root->dt_child); }));
    EXPECT_TRUE(assertion_logged("head->dt_parent->dt_childcnt > 1"));

    // A parentless chain fails the same assertion instead of being dereferenced.
    th_clear_log();
    devtree_node *loose = new_root("b");
    devtree_node *loose2 = new_root("a");
    loose->dt_next = loose2;
    loose2->dt_prev = loose;
    EXPECT_TRUE(th_fatal([&] { sort_devtree_ll(loose); }));
    EXPECT_TRUE(assertion_logged("head->dt_parent->dt_childcnt > 1"));
    EXPECT_EQ(loose->dt_next, loose2);
    // Also releases loose2, which follows it as a later sibling.
    free_devtree(loose);
}

TEST_F(Store, SortTreeSortsEveryLevel) {
    // These two already stand in order after insertion, whereas each child list below starts as
    // cpu(1),cpu(10),cpu(2). The real reordering therefore happens on the second level.
    kids(root, {"b(1)", "b(0)"});
    root->dt_childcnt = 2;
    for (devtree_node *b = root->dt_child; b; b = b->dt_next) {
        kids(b, {"cpu(2)", "cpu(10)", "cpu(1)"});
        b->dt_childcnt = 3;
    }
    sort_tree(root);
    EXPECT_EQ(child_names(root), "b(0),b(1)");
    for (devtree_node *b = root->dt_child; b; b = b->dt_next)
        EXPECT_EQ(child_names(b), "cpu(1),cpu(2),cpu(10)");
    sort_tree(nullptr);
}

TEST_F(Store, AFailedSortAllocationLeavesTheChainAsItWas) {
    kids(root, {"a", "b", "c"});
    root->dt_childcnt = 3;
    // Makes the sort's first allocation fail. The chain must still read c,b,a afterwards, so no
    // link may change before that memory is obtained.
    configd_fail_alloc(1, 0);
    EXPECT_TRUE(th_fatal([&] { sort_tree(root->dt_child); }));
    configd_fail_alloc(0, 0);
    EXPECT_EQ(child_names(root), "c,b,a");
}

TEST_F(Store, PropertiesSortByNameAndNeedACountAboveOne) {
    // Appending keeps the order given here, with clock(10) ahead of clock(9), so the result shows
    // that properties follow the same natural order as nodes.
    for (const char *n : {"reg", "model", "clock(10)", "clock(9)"}) devtree_addprop_append(root, n, "v");
    sort_props(root);
    EXPECT_EQ(prop_list(root), "clock(9)=v,clock(10)=v,model=v,reg=v");
    EXPECT_EQ(root->dt_propcnt, 4u);

    devtree_node *one = insert_devtree_node(root, nullptr, "one");
    // Lists of zero or one property are returned from before the count is asserted, so neither
    // call is fatal.
    sort_props(one);  // none
    devtree_addprop(one, "z", "v");
    sort_props(one);  // one
    EXPECT_EQ(prop_list(one), "z=v");

    devtree_addprop(one, "a", "v");
    one->dt_propcnt = 1;  // a count that does not match the list
    EXPECT_TRUE(th_fatal([&] { sort_props(one); }));
    EXPECT_TRUE(assertion_logged("dnp->dt_propcnt > 1"));
    // Restores the true count of the two linked properties before the tree is released.
    one->dt_propcnt = 2;
}

// ---- path names ------------------------------------------------------------------

TEST_F(Store, PathNamesJoinTheParentsPathAndTheName) {
    devtree_node *board = insert_devtree_node(root, nullptr, "board(1)");
    devtree_node *cpu = insert_devtree_node(board, nullptr, "cpu-unit(0)");
    // A node without a parent gets its bare name. Paths are stored from the top down so that the
    // child's path can start from its parent's.
    root->dt_pathname = make_nodepathname(root);
    EXPECT_STREQ(root->dt_pathname, "system");
    board->dt_pathname = make_nodepathname(board);
    // The returned string belongs to the caller: it is either stored in a node, which then owns
    // it, or freed as here.
    char *p = make_nodepathname(cpu);
    EXPECT_STREQ(p, "system.board(1).cpu-unit(0)");
    free(p);

    // A parent with a preset short path name lends that one.
    free(board->dt_pathname);
    // The parent's stored path is used as it stands, so "system" no longer appears in the child's
    // path.
    board->dt_pathname = cfstrdup("sd(3)");
    p = make_nodepathname(cpu);
    EXPECT_STREQ(p, "sd(3).cpu-unit(0)");
    free(p);

    // A parent not named yet contributes the path name it would get.
    free(board->dt_pathname);
    // Null is what marks the parent as unnamed; leaving the freed pointer here would make the next
    // call read released memory.
    board->dt_pathname = nullptr;
    p = make_nodepathname(cpu);
    EXPECT_STREQ(p, "system.board(1).cpu-unit(0)");
    free(p);
}

TEST_F(Store, ALongPathNameIsKeptWholeSoSiblingsStayDistinct) {
    devtree_node *deep = insert_devtree_node(root, nullptr, "deep");
    // With a 5000-character parent path, each child's path has 5008 characters and they differ
    // only near the very end. Cutting both at a fixed length below that would make them equal.
    deep->dt_pathname = cfstrdup(std::string(5000, 'p').c_str());
    devtree_node *a = insert_devtree_node(deep, nullptr, "disk(0)");
    devtree_node *b = insert_devtree_node(deep, nullptr, "disk(1)");
    char *pa = make_nodepathname(a);
    char *pb = make_nodepathname(b);
    EXPECT_EQ(std::string(pa), std::string(5000, 'p') + ".disk(0)");
    EXPECT_STRNE(pa, pb);
    free(pa);
    free(pb);
}

}  // namespace

// The checker's cases build their trees by hand so that every fault is exact.
class Checker : public ::testing::Test {
protected:
    // Inserting b before a gives the sibling order a,b, which the broken cases rely on. Parents
    // are created before children, so each path name can build on a finished one. The levels are 0
    // for root, 1 for a and b, and 2 for a1.
    void SetUp() override {
        root = node("system", nullptr);
        b = node("b", root);
        a = node("a", root);
        a1 = node("a1", a);
        devtree_addprop(a1, "p", "v");
    }
    void TearDown() override { free_devtree(root); }

    // Keeps the parent's child count in step, since insertion does not. The path name is made last
    // because it needs the parent link that insertion sets.
    devtree_node *node(const char *name, devtree_node *parent) {
        devtree_node *n;
        if (parent) {
            n = insert_devtree_node(parent, nullptr, name);
            parent->dt_childcnt++;
        } else {
            n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
            n->dt_name = cfstrdup(name);
        }
        n->dt_pathname = make_nodepathname(n);
        return n;
    }

    // Only root is released in TearDown; the other three point into its tree and go with it.
    devtree_node *root, *a, *b, *a1;
};

TEST_F(Checker, AConsistentTreePassesBothWays) {
    EXPECT_EQ(check_devtree(root, true), "");
    EXPECT_EQ(check_devtree(root, false), "");
    EXPECT_EQ(check_devtree(nullptr, true), "");
}

TEST_F(Checker, EachBrokenInvariantIsReported) {
    // Each case pairs one fault with its exact repair, because the cases share a single tree. The
    // counted field selects the stricter check for faults that the looser one tolerates.
    struct Case {
        const char *what;
        bool counted;
        void (*breakit)(devtree_node *root, devtree_node *a, devtree_node *b, devtree_node *a1);
        void (*mend)(devtree_node *root, devtree_node *a, devtree_node *b, devtree_node *a1);
    } cases[] = {
        {"first child with dt_prev", false, [](auto, auto a, auto b, auto) { a->dt_prev = b; },
         [](auto, auto a, auto, auto) { a->dt_prev = nullptr; }},
        {"asymmetric sibling links", false, [](auto, auto, auto b, auto) { b->dt_prev = nullptr; },
         [](auto, auto a, auto b, auto) { b->dt_prev = a; }},
        {"wrong parent", false, [](auto, auto a, auto b, auto) { b->dt_parent = a; },
         [](auto root, auto, auto b, auto) { b->dt_parent = root; }},
        {"level not below parent", false, [](auto, auto, auto, auto a1) { a1->dt_level = 1; },
         [](auto, auto, auto, auto a1) { a1->dt_level = 2; }},
        {"lifted level when counted", true, [](auto, auto, auto, auto a1) { a1->dt_level = 3; },
         [](auto, auto, auto, auto a1) { a1->dt_level = 2; }},
        {"property count", false, [](auto, auto, auto, auto a1) { a1->dt_propcnt = 2; },
         [](auto, auto, auto, auto a1) { a1->dt_propcnt = 1; }},
        {"child count", true, [](auto root, auto, auto, auto) { root->dt_childcnt = 3; },
         [](auto root, auto, auto, auto) { root->dt_childcnt = 2; }},
        {"leaf child count", true, [](auto, auto, auto b, auto) { b->dt_childcnt = 1; },
         [](auto, auto, auto b, auto) { b->dt_childcnt = 0; }},
        {"missing path name", true,
         [](auto, auto, auto b, auto) {
             // Freed before being cleared, since the node held the only pointer to it.
             free(b->dt_pathname);
             b->dt_pathname = nullptr;
         },
         [](auto, auto, auto b, auto) { b->dt_pathname = make_nodepathname(b); }},
        {"duplicate path name", true,
         [](auto, auto a, auto b, auto) {
             free(b->dt_pathname);
             // A copy rather than a's own pointer, so the two nodes never own the same block and
             // both can be freed.
             b->dt_pathname = cfstrdup(a->dt_pathname);
         },
         [](auto, auto, auto b, auto) {
             free(b->dt_pathname);
             b->dt_pathname = make_nodepathname(b);
         }},
        {"sibling loop", false, [](auto, auto a, auto b, auto) { b->dt_next = a; },
         [](auto, auto, auto b, auto) { b->dt_next = nullptr; }},
    };
    for (const Case &c : cases) {
        c.breakit(root, a, b, a1);
        // Only the checker runs while the tree is broken. In the "sibling loop" case the chain
        // goes a, b, a and so on, so the checker has to detect the cycle to return at all.
        EXPECT_NE(check_devtree(root, c.counted), "") << c.what;
        c.mend(root, a, b, a1);
        // The strict form is used whatever the case asked for, and a failure ends the test,
        // because later cases would otherwise start from a tree that is already wrong.
        ASSERT_EQ(check_devtree(root, true), "") << "after mending " << c.what;
    }
    // What only counted trees promise is not asked of uncounted ones.
    a1->dt_level = 3;
    root->dt_childcnt = 0;
    free(b->dt_pathname);
    b->dt_pathname = nullptr;
    EXPECT_EQ(check_devtree(root, false), "");
    a1->dt_level = 2;
    root->dt_childcnt = 2;
    b->dt_pathname = make_nodepathname(b);
}

TEST_F(Checker, TheNameTableCheckWantsExactlyTheTreesNodes) {
    std::vector<devtree_node *> all{root, a, b, a1};
    auto lookup_in = [](std::vector<devtree_node *> v) {
        return [v](const char *key) -> const void * {
            for (devtree_node *n : v)
                if (strcmp(n->dt_pathname, key) == 0) return n;
            return nullptr;
        };
    };
    EXPECT_EQ(check_nametable(root, lookup_in(all), 4), "");
    // Every node is found, but five entries for four nodes means the table holds something outside
    // the tree.
    EXPECT_NE(check_nametable(root, lookup_in(all), 5), "");
    // The number is right, but a1 cannot be found, so a matching count alone is not enough.
    EXPECT_NE(check_nametable(root, lookup_in({root, a, b}), 4), "");
}
