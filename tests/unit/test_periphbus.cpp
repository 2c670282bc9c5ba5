// Peripheral bus slots: registration by identifier and by device node, tying
// identifiers to nodes, the rebuilt slot and board nodes, the removal of
// registrations by node, and a rebuild that ends in the fatal exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/periphbus.h"
#include "internal.h"
#include "testhost.h"
#include "treecheck.h"

namespace {

// Children as "name[p=v,...]{...}", siblings joined by " "; properties in list order.
std::string render(const devtree_node *n) {
    // Siblings are walked in the loop and only children recurse, so the result covers the given
    // node and its later siblings, never earlier ones. The tests therefore pass a parent's
    // dt_child to get its whole child list; null gives an empty string.
    std::string s;
    for (; n; n = n->dt_next) {
        if (!s.empty()) s += " ";
        s += n->dt_name;
        if (n->dt_props) {
            s += "[";
            // The head of the list is recognised by its pointer, so the comma goes before each
            // property but the first, even when two names are equal.
            for (const devtree_prop *p = n->dt_props; p; p = p->dp_next)
                s += std::string(p != n->dt_props ? "," : "") + p->dp_name + "=" + p->dp_value;
            s += "]";
        }
        if (n->dt_child) s += "{" + render(n->dt_child) + "}";
    }
    return s;
}

// The registry as "bus(id,node)<slot:cards ...>" per bus, in list order.
std::string registry() {
    // Order is part of what gets compared: buses, slots and cards each stand newest first. An
    // untied bus shows "-", while an untied card shows its bare identifier, as in "5=n(0),5" for
    // two cards 5 of which one is tied.
    std::string s;
    for (const periphbus_node *b = periphbus_list; b; b = b->next) {
        s += (s.empty() ? "" : " ") + std::to_string(b->id) + "(" + (b->dnode ? b->dnode->dt_name : "-") +
             ")<";
        for (const periphbus_slot *sl = b->slots; sl; sl = sl->next) {
            s += (sl != b->slots ? " " : "") + std::to_string(sl->slot_no) + ":";
            for (const periphbus_card *c = sl->cards; c; c = c->next)
                s += (c != sl->cards ? "," : "") + std::to_string(c->id) +
                     (c->dnode ? std::string("=") + c->dnode->dt_name : "");
        }
        s += ">";
    }
    return s;
}

// Each element is unlinked before it is freed, so the walk never reads released memory. The dnode
// pointers are left alone, because the nodes belong to the device tree, which is freed separately.
void free_registry() {
    while (periphbus_list) {
        periphbus_node *b = periphbus_list;
        periphbus_list = b->next;
        while (b->slots) {
            periphbus_slot *s = b->slots;
            b->slots = s->next;
            while (s->cards) {
                periphbus_card *c = s->cards;
                s->cards = c->next;
                free(c);
            }
            free(s);
        }
        free(b);
    }
}

// Gives each test an empty registry, an empty log and a tree holding just the root "system", so
// expected strings can name everything that exists.
class PeriphBus : public ::testing::Test {
protected:
    void SetUp() override {
        th_clear_log();
        // Disarmed before the root is allocated, so that a failure still armed cannot strike the
        // setup.
        configd_fail_alloc(0, 0);
        free_registry();
        root = static_cast<devtree_node *>(cfcalloc(1, sizeof *root));
        root->dt_name = cfstrdup("system");
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        free_registry();
        free_devtree(root);
    }

    // A new child goes to the front of its parent's list: adding other, qec and esp in that order
    // leaves esp as sbus->dt_child. Code that reaches nodes through dt_child depends on this.
    devtree_node *add(devtree_node *parent, const char *name) {
        return insert_devtree_node(parent, nullptr, name);
    }

    devtree_node *root = nullptr;
};

// ---- rebuilding ---------------------------------------------------------------

TEST_F(PeriphBus, CardsMoveIntoABoardInTheirSlot) {
    devtree_node *sbus = add(root, "sbus(0)");
    devtree_node *other = add(sbus, "other(0)");
    devtree_node *c12 = add(sbus, "qec(0)");
    devtree_node *c11 = add(sbus, "esp(0)");
    add(c11, "sd(0)");
    add(sbus->dt_child->dt_child, "x(0)");  // below sd(0): two levels under the card

    add_periphbus_node(7, 11, 2);
    // Card 12 is registered last and so is listed first. The rebuild puts each moved card at the
    // front of the board, which turns the order round again: esp (11) ends up before qec (12).
    add_periphbus_node(7, 12, 2);
    check_periphbus_slot(sbus, 7);
    check_periphbus_slot(c11, 11);
    check_periphbus_slot(c12, 12);
    EXPECT_EQ(registry(), "7(sbus(0))<2:12=qec(0),11=esp(0)>");
    fixup_periph_slots();

    EXPECT_EQ(render(sbus->dt_child),
              "sbus(0)-slot(2)[slot-num=2]{sbus(0)-board(2)[state=active,fru=yes,type=<unknown>,"
              "board-num=2]{esp(0){sd(0){x(0)}} qec(0)}} other(0)");
    devtree_node *board = sbus->dt_child->dt_child;
    EXPECT_EQ(c11->dt_parent, board);
    // The slot node went in front of the one child that was not a card, so that child's back link
    // has to follow.
    EXPECT_EQ(other->dt_prev, sbus->dt_child);
    // Moved cards and everything below them sit one level under their new parent.
    EXPECT_EQ(c11->dt_level, 4u);
    // Levels count from the root at 0: sbus is 1, the slot 2 and the board 3. The card esp thus
    // goes from 2 to 4, and the two nodes below it must shift by the same two.
    EXPECT_EQ(c11->dt_child->dt_level, 5u);
    EXPECT_EQ(c11->dt_child->dt_child->dt_level, 6u);
    EXPECT_EQ(check_devtree(root, false), "");
    EXPECT_TRUE(th_log().empty());
}

TEST_F(PeriphBus, SlotsComeInRegistrationOrderAndOnlyCardsMakeABoard) {
    devtree_node *bus = add(root, "pci(1)");
    devtree_node *card = add(bus, "card(0)");
    // Card identifier 0 registers the slot alone. Slots 1 and 4 therefore get no board, while slot
    // 0, an ordinary slot number, gets one through card 9.
    add_periphbus_node(3, 0, 1);
    add_periphbus_node(3, 0, 4);
    add_periphbus_node(3, 9, 0);
    add_periphbus_node(3, 0, 4);  // a slot already known is not made twice
    check_periphbus_slot(bus, 3);
    check_periphbus_slot(card, 9);
    fixup_periph_slots();
    EXPECT_EQ(render(bus->dt_child),
              "pci(1)-slot(1)[slot-num=1] pci(1)-slot(4)[slot-num=4] "
              "pci(1)-slot(0)[slot-num=0]{pci(1)-board(0)[state=active,fru=yes,type=<unknown>,"
              "board-num=0]{card(0)}}");
    EXPECT_EQ(check_devtree(root, false), "");
}

TEST_F(PeriphBus, TheBoardTakesTheModelOfTheEarliestCardThatHasOne) {
    devtree_node *bus = add(root, "sbus(1)");
    devtree_node *a = add(bus, "a(0)"), *b = add(bus, "b(0)"), *c = add(bus, "c(0)");
    devtree_addprop(b, "model", "QXRT,first");
    devtree_addprop(c, "model", "QXRT,second");
    // Registration order decides, not list order: a has no model, so b supplies it, although c
    // also has one and stands first in the registry.
    add_periphbus_devtree_node(bus, a, 5);
    add_periphbus_devtree_node(bus, b, 5);
    add_periphbus_devtree_node(bus, c, 5);
    fixup_periph_slots();
    devtree_node *board = bus->dt_child->dt_child;
    ASSERT_NE(devtree_getprop(board, "model"), nullptr);
    EXPECT_STREQ(devtree_getprop(board, "model")->dp_value, "QXRT,first");
    EXPECT_EQ(render(board->dt_child), "a(0) b(0)[model=QXRT,first] c(0)[model=QXRT,second]");
    // All three children were cards of slot 5, so the slot node is all that remains directly under
    // the bus.
    EXPECT_EQ(bus->dt_child->dt_next, nullptr);
}

TEST_F(PeriphBus, LongBusNamesAreCutSoThatTheSuffixStays) {
    // The bus name is cut at 57 characters whatever the suffix needs. The longest case here is 57
    // plus the 13 of "-board(12345)", 70 in all; the 70-character name keeps 57 even before the
    // short "-slot(-1)".
    std::string name57(57, 'b'), name70(70, 'b');
    devtree_node *bus57 = add(root, name57.c_str());
    devtree_node *bus70 = add(root, name70.c_str());
    add_periphbus_devtree_node(bus57, add(bus57, "c"), 12345);
    add_periphbus_devtree_node(bus70, add(bus70, "c"), -1);
    fixup_periph_slots();
    EXPECT_EQ(std::string(bus57->dt_child->dt_name), name57 + "-slot(12345)");
    EXPECT_EQ(std::string(bus57->dt_child->dt_child->dt_name), name57 + "-board(12345)");
    EXPECT_EQ(std::string(bus70->dt_child->dt_name), name57 + "-slot(-1)");
    EXPECT_EQ(std::string(bus70->dt_child->dt_child->dt_name), name57 + "-board(-1)");
}

TEST_F(PeriphBus, WhatHasNoNodeYetIsLeftOut) {
    devtree_node *bus = add(root, "sbus(2)");
    add_periphbus_node(4, 0, 1);   // bus 4 is never tied
    add_periphbus_node(5, 51, 1);  // card 51 is never tied
    check_periphbus_slot(bus, 5);
    // Bus 4 leaves no trace, but bus 5 gets both its slot and a board: a registered card is enough
    // to make the board, even with no node to move into it.
    fixup_periph_slots();
    EXPECT_EQ(render(root->dt_child),
              "sbus(2){sbus(2)-slot(1)[slot-num=1]{sbus(2)-board(1)[state=active,fru=yes,"
              "type=<unknown>,board-num=1]}}");
}

TEST_F(PeriphBus, ACardOutsideItsBusEndsTheSampleWithATreeStillWhole) {
    devtree_node *bus = add(root, "sbus(3)");
    devtree_node *stray = add(root, "stray(0)");
    // Registration accepts a card whose parent is not the bus; the mismatch only comes out in the
    // rebuild, before the stray node is moved.
    add_periphbus_devtree_node(bus, stray, 1);
    EXPECT_TRUE(th_fatal([] { fixup_periph_slots(); }));
    EXPECT_EQ(th_log_texts("error"),
              std::vector<std::string>{
                  "Assertion failed [pbnode->dnode == sc->dnode->dt_parent], periphbus, line 168\n"});
    EXPECT_EQ(stray->dt_parent, root);
    EXPECT_EQ(check_devtree(root, false), "");
}

// ---- registration and ties ---------------------------------------------------------

TEST_F(PeriphBus, AnIdentifierTiesTheFirstMatchInListOrder) {
    devtree_node *n = add(root, "n(0)");
    add_periphbus_node(5, 0, 0);  // bus 5, older: later in the list
    add_periphbus_node(1, 5, 0);  // bus 1 with a card 5, newer: searched first
    add_periphbus_node(1, 5, 0);  // the same card again is a further card
    // Bus 1 is searched first and its card 5 matches, so the search stops before bus 5 and before
    // the second card 5.
    check_periphbus_slot(n, 5);
    EXPECT_EQ(registry(), "1(-)<0:5=n(0),5> 5(-)<0:>");
    // A node already tied to a card can be tied to a bus as well, and the unknown identifier 99
    // changes nothing.
    check_periphbus_slot(n, 1);
    check_periphbus_slot(n, 99);
    EXPECT_EQ(registry(), "1(n(0))<0:5=n(0),5> 5(-)<0:>");
}

TEST_F(PeriphBus, IdentifierZeroNamesNothing) {
    devtree_node *bus = add(root, "bus(0)"), *other = add(root, "other(0)");
    add_periphbus_devtree_node(bus, add(bus, "card(0)"), 1);
    // Registrations by node carry identifier 0 for bus and card alike. If 0 were accepted as a
    // key, this call or the check below could hit the bus or card made above, so each of the three
    // calls must leave the registry as it was.
    add_periphbus_node(0, 3, 1);
    add_periphbus_devtree_node(nullptr, other, 1);
    check_periphbus_slot(other, 0);
    EXPECT_EQ(registry(), "0(bus(0))<1:0=card(0)>");
}

TEST_F(PeriphBus, RemovingNodeRegistrationsKeepsThoseByIdentifier) {
    devtree_node *b1 = add(root, "b1"), *b2 = add(root, "b2");
    devtree_node *k = add(b1, "k"), *m = add(b1, "m"), *r = add(b1, "r"), *q = add(b2, "q");
    add_periphbus_node(8, 81, 1);
    check_periphbus_slot(b1, 8);
    check_periphbus_slot(k, 81);
    add_periphbus_devtree_node(b1, m, 1);  // found by its node: bus 8 gets a node card
    add_periphbus_devtree_node(b1, r, 4);
    add_periphbus_devtree_node(b2, q, 2);  // a bus of its own, by node
    EXPECT_EQ(registry(), "0(b2)<2:0=q> 8(b1)<4:0=r 1:0=m,81=k>");
    // Cards m and r go, and so does bus b2 with its slot. Slot 4 stays although it is now empty,
    // and card 81 keeps its node. The second call finds nothing more to remove.
    free_periphbus_devtree_nodes();
    EXPECT_EQ(registry(), "8(b1)<4: 1:81=k>");
    free_periphbus_devtree_nodes();
    EXPECT_EQ(registry(), "8(b1)<4: 1:81=k>");
}

// ---- exhausted memory ----------------------------------------------------------------

// Every allocation of registering and rebuilding fails in turn; each failure
// ends in the jump buffer with a tree that is still consistently linked and
// a registry that owns all it made, so freeing both leaves nothing behind.
TEST_F(PeriphBus, AnInterruptedRebuildLeavesAConsistentTree) {
    int completed_at = 0;
    for (int n = 1; n < 200 && !completed_at; n++) {
        // The subtree is built before the failure is armed, so n counts just the allocations of
        // the calls inside th_fatal. Round n fails at the nth of them, and the first round that
        // needs fewer than n completes and ends the loop.
        devtree_node *bus = add(root, "sbus(0)");
        devtree_node *c1 = add(bus, "c1"), *c2 = add(bus, "c2");
        devtree_addprop(c2, "model", "m2");
        th_clear_log();
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] {
            add_periphbus_node(1, 10, 0);
            add_periphbus_node(1, 20, 3);
            check_periphbus_slot(bus, 1);
            check_periphbus_slot(c1, 10);
            check_periphbus_slot(c2, 20);
            fixup_periph_slots();
        });
        // Disarmed before the checks, since in the completing round the armed failure has not
        // struck yet.
        configd_fail_alloc(0, 0);
        EXPECT_EQ(check_devtree(root, false), "") << n;
        if (!fatal) {
            completed_at = n;
            // Slot 0's card has no model, so its board has no model property at all; where there
            // is one, it comes first.
            EXPECT_EQ(render(bus->dt_child),
                      "sbus(0)-slot(0)[slot-num=0]{sbus(0)-board(0)[state=active,fru=yes,"
                      "type=<unknown>,board-num=0]{c1}} "
                      "sbus(0)-slot(3)[slot-num=3]{sbus(0)-board(3)[model=m2,state=active,fru=yes,"
                      "type=<unknown>,board-num=3]{c2[model=m2]}}");
        } else {
            EXPECT_EQ(th_log_texts("error").size(), 1u) << n;
        }
        devtree_recover();  // a property half copied is the store's
        // Takes away the bus with whatever was rebuilt under it, so the next round starts from a
        // bare root again.
        remove_devtree(bus);
        free_registry();
    }
    // Guards against a sweep that proves nothing: completed_at stays 0 if no round completes, and
    // a small value would mean that hardly any allocation was made to fail.
    EXPECT_GT(completed_at, 10);
}

}  // namespace
