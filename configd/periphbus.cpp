/*
 * periphbus.cpp - peripheral bus slots: the registry of buses, slots and
 * cards that a platform module fills, and the rebuilding of the tree below
 * each bus into slot and board nodes.
 *
 * Every record is linked into the registry right after its one allocation,
 * so a fatal exit on exhausted memory leaves the registry complete up to the
 * record that could not be made; nothing is left unowned. The rebuilding
 * edits the caller's tree only through linked nodes (insert_devtree_node
 * links each new node before its properties are copied), so an abandoned
 * rebuild leaves a consistent tree that its owner frees as usual.
 */
#include <cstdio>
#include <cstdlib>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/periphbus.h"
#include "internal.h"

periphbus_node *periphbus_list = nullptr;

namespace {

/* ------------------------------------------------------------------------ */
/* Names                                                                     */
/* ------------------------------------------------------------------------ */

/*
 * Slot and board names are formed in a 64-byte buffer. The bus name is cut
 * to 57 characters there, so that the longer suffix ("-board") and the NUL
 * always fit and the name keeps saying what the node is.
 */
constexpr size_t PB_NAMEBUF = 64;
constexpr int PB_BUSNAME_MAX = 57;
static_assert(PB_BUSNAME_MAX + sizeof("-board") <= PB_NAMEBUF, "the board suffix must fit");

/* Where the card check has always reported its failure. */
constexpr const char *PB_ASSERT_FILE = "periphbus";
constexpr int PB_ASSERT_LINE = 168;

struct fixed_prop {
    const char *name;
    const char *value;
};

/* The board's own properties besides "board-num"; a card's "model" may follow. */
constexpr fixed_prop board_props[] = {
    {"type", "<unknown>"},
    {"fru", "yes"},
    {"state", "active"},
};

/* "B-slot(N)" or "B-board(N)" in the shared key buffer, which the caller copies at once. */
const char *slot_node_name(const char *pattern_suffix, const char *bus_name, int slot_no) {
    char buf[PB_NAMEBUF];
    snprintf(buf, sizeof(buf), "%.*s%s", PB_BUSNAME_MAX, bus_name ? bus_name : "", pattern_suffix);
    return make_devname(buf, itoa(slot_no));
}

/* ------------------------------------------------------------------------ */
/* Registry                                                                  */
/* ------------------------------------------------------------------------ */

periphbus_node *new_bus(int id, devtree_node *dnode) {
    periphbus_node *b = static_cast<periphbus_node *>(cfcalloc(1, sizeof *b));
    b->id = id;
    b->dnode = dnode;
    b->next = periphbus_list;
    periphbus_list = b;
    return b;
}

/* The bus's slot slot_no, created at the head of its slot list when missing. */
periphbus_slot *bus_slot(periphbus_node *bus, int slot_no) {
    for (periphbus_slot *s = bus->slots; s; s = s->next)
        if (s->slot_no == slot_no) return s;
    periphbus_slot *s = static_cast<periphbus_slot *>(cfcalloc(1, sizeof *s));
    s->slot_no = slot_no;
    s->next = bus->slots;
    bus->slots = s;
    return s;
}

void add_card(periphbus_slot *slot, int id, devtree_node *dnode) {
    periphbus_card *c = static_cast<periphbus_card *>(cfcalloc(1, sizeof *c));
    c->id = id;
    c->dnode = dnode;
    c->next = slot->cards;
    slot->cards = c;
}

void free_cards(periphbus_card *c) {
    while (c) {
        periphbus_card *next = c->next;
        free(c);
        c = next;
    }
}

void free_bus(periphbus_node *bus) {
    for (periphbus_slot *s = bus->slots; s;) {
        periphbus_slot *next = s->next;
        free_cards(s->cards);
        free(s);
        s = next;
    }
    free(bus);
}

/* ------------------------------------------------------------------------ */
/* Rebuilding                                                                */
/* ------------------------------------------------------------------------ */

/* Takes node out of its parent's child list; the node keeps its subtree. */
void unlink_child(devtree_node *node) {
    if (node->dt_prev) {
        node->dt_prev->dt_next = node->dt_next;
    } else if (node->dt_parent) {
        node->dt_parent->dt_child = node->dt_next;
    }
    if (node->dt_next) node->dt_next->dt_prev = node->dt_prev;
    node->dt_prev = node->dt_next = nullptr;
    node->dt_parent = nullptr;
}

/*
 * Gives every node below top the level one below its parent, after top was
 * moved deeper. Walks in pre-order through the links, without recursion.
 */
void relevel_below(devtree_node *top) {
    devtree_node *n = top->dt_child;
    while (n) {
        n->dt_level = n->dt_parent->dt_level + 1;
        if (n->dt_child) {
            n = n->dt_child;
            continue;
        }
        while (n != top && !n->dt_next) n = n->dt_parent;
        if (n == top) break;
        n = n->dt_next;
    }
}

void fixup_slot(periphbus_node *pbnode, periphbus_slot *slot) {
    devtree_node *bus = pbnode->dnode;
    devtree_node *slot_node =
        insert_devtree_node(bus, nullptr, slot_node_name("-slot", bus->dt_name, slot->slot_no));
    devtree_addprop(slot_node, "slot-num", itoa(slot->slot_no));
    if (!slot->cards) return;

    devtree_node *board =
        insert_devtree_node(slot_node, nullptr, slot_node_name("-board", bus->dt_name, slot->slot_no));
    devtree_addprop(board, "board-num", itoa(slot->slot_no));
    for (const fixed_prop &p : board_props) devtree_addprop(board, p.name, p.value);

    for (periphbus_card *sc = slot->cards; sc; sc = sc->next) {
        if (!sc->dnode) continue;
        if (pbnode->dnode != sc->dnode->dt_parent)
            assfail("pbnode->dnode == sc->dnode->dt_parent", PB_ASSERT_FILE, PB_ASSERT_LINE);
        unlink_child(sc->dnode);
        insert_devtree_node(board, sc->dnode, nullptr);
        relevel_below(sc->dnode);
        devtree_prop *model = devtree_getprop(sc->dnode, "model");
        if (model) devtree_addprop(board, "model", model->dp_value);
    }
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* API                                                                       */
/* ------------------------------------------------------------------------ */

void add_periphbus_node(int bus_id, int card_id, int slot_no) {
    if (bus_id == 0) return;
    periphbus_node *bus = periphbus_list;
    while (bus && bus->id != bus_id) bus = bus->next;
    if (!bus) bus = new_bus(bus_id, nullptr);
    periphbus_slot *slot = bus_slot(bus, slot_no);
    if (card_id != 0) add_card(slot, card_id, nullptr);
}

void add_periphbus_devtree_node(devtree_node *bus_node, devtree_node *card_node, int slot_no) {
    if (!bus_node) return;
    periphbus_node *bus = periphbus_list;
    while (bus && bus->dnode != bus_node) bus = bus->next;
    if (!bus) bus = new_bus(0, bus_node);
    periphbus_slot *slot = bus_slot(bus, slot_no);
    if (card_node) add_card(slot, 0, card_node);
}

void check_periphbus_slot(devtree_node *node, int id) {
    if (id == 0) return;
    for (periphbus_node *bus = periphbus_list; bus; bus = bus->next) {
        if (bus->id == id) {
            bus->dnode = node;
            return;
        }
        for (periphbus_slot *s = bus->slots; s; s = s->next) {
            for (periphbus_card *c = s->cards; c; c = c->next) {
                if (c->id == id) {
                    c->dnode = node;
                    return;
                }
            }
        }
    }
}

void fixup_periph_slots(void) {
    for (periphbus_node *pbnode = periphbus_list; pbnode; pbnode = pbnode->next) {
        /* A bus whose node this tree has not shown yet has no place for its slots. */
        if (!pbnode->dnode) continue;
        for (periphbus_slot *slot = pbnode->slots; slot; slot = slot->next) fixup_slot(pbnode, slot);
    }
}

void free_periphbus_devtree_nodes(void) {
    periphbus_node **link = &periphbus_list;
    while (*link) {
        periphbus_node *bus = *link;
        if (bus->id == 0) {
            *link = bus->next;
            free_bus(bus);
            continue;
        }
        for (periphbus_slot *s = bus->slots; s; s = s->next) {
            periphbus_card **cl = &s->cards;
            while (*cl) {
                periphbus_card *c = *cl;
                if (c->id == 0) {
                    *cl = c->next;
                    free(c);
                } else {
                    cl = &c->next;
                }
            }
        }
        link = &bus->next;
    }
}
