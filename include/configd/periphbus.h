/*
 * periphbus.h - peripheral bus slots: a platform module registers buses,
 * their slots and the cards in them, ties them to device nodes, and has the
 * tree below each bus rebuilt so that every slot is a node of its own and
 * each occupied slot holds a board node with the cards' device nodes.
 *
 * Two kinds of registration live side by side:
 *  - by identifier (a nonzero id of the module's own): outlives the device
 *    tree; each bus and card must be tied to the current tree's node with
 *    check_periphbus_slot before fixup_periph_slots runs on that tree,
 *    because a dnode link set for an earlier tree points at freed nodes;
 *  - by device node (id 0): belongs to one tree and is removed with
 *    free_periphbus_devtree_nodes before that tree goes.
 * Identifier 0 therefore never names a bus or card registered by identifier.
 *
 * The records are the library's (allocated with the cf* allocators); a
 * module reads them but does not free or relink them. Lists are newest
 * first.
 */
#ifndef CONFIGD_PERIPHBUS_H
#define CONFIGD_PERIPHBUS_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

typedef struct periphbus_card {
    struct periphbus_card *next; /* next card in the same slot */
    int id;                      /* the module's identifier; 0: registered by node */
    devtree_node *dnode;         /* the card's device node; null until known */
} periphbus_card;

typedef struct periphbus_slot {
    struct periphbus_slot *next; /* next slot of the same bus */
    periphbus_card *cards;       /* newest first */
    int slot_no;
} periphbus_slot;

typedef struct periphbus_node {
    struct periphbus_node *next; /* next bus */
    periphbus_slot *slots;       /* newest first */
    int id;                      /* the module's identifier; 0: registered by node */
    devtree_node *dnode;         /* the bus's device node; null until known */
} periphbus_node;

/* Every registered bus, newest first; empty at start, kept for the process. */
CONFIGD_API extern periphbus_node *periphbus_list;

/*
 * Registers slot slot_no of the bus with identifier bus_id, and, when
 * card_id is nonzero, a further card card_id in that slot (the same card
 * identifier twice makes two cards). Bus and slot records are created when
 * missing. A bus_id of 0 registers nothing, since 0 marks a registration by
 * device node. Ends the sample on exhausted memory, keeping what it had
 * registered before.
 */
CONFIGD_API void add_periphbus_node(int bus_id, int card_id, int slot_no);

/*
 * As add_periphbus_node, keyed by device node: the bus is found by bus_node,
 * and a non-null card_node becomes a card of the slot. A null bus_node
 * registers nothing. The nodes are not owned; the registration must be
 * removed (free_periphbus_devtree_nodes) before their tree is freed.
 */
CONFIGD_API void add_periphbus_devtree_node(devtree_node *bus_node, devtree_node *card_node, int slot_no);

/*
 * Ties node to the bus or card registered under the nonzero identifier id:
 * buses in list order, and for each bus whose id differs, its cards slot by
 * slot; the first match gets node as its dnode. An identifier that matches
 * nothing, and id 0, change nothing. Never ends the sample.
 */
CONFIGD_API void check_periphbus_slot(devtree_node *node, int id);

/*
 * Rebuilds the tree below every registered bus that has a device node
 * (named B): for each slot N a first child "B-slot(N)" with "slot-num" = N,
 * and in an occupied slot a board "B-board(N)" below it ("board-num" = N,
 * "type" = "<unknown>", "fru" = "yes", "state" = "active", and "model" from
 * the earliest-registered card that has one), to which the cards' device
 * nodes move from the bus node. Slot and board nodes end up in registration
 * order ahead of the bus's other children. B is cut to its first 57
 * characters in these names, so that the suffix and slot number always
 * stand. A bus without a device node is left out; a card without one is
 * skipped (its slot still gets its board).
 *
 * A card whose device node is not a child of its bus's device node fails
 * the assertion "pbnode->dnode == sc->dnode->dt_parent" and ends the
 * sample, as does exhausted memory; the tree stays consistently linked,
 * with the slots rebuilt so far.
 */
CONFIGD_API void fixup_periph_slots(void);

/*
 * Removes every registration made by device node: buses with id 0 with all
 * their slots and cards, and cards with id 0 from the other buses, whose
 * slots stay even when left empty. Links of registrations by identifier stay
 * as they are. Never ends the sample.
 */
CONFIGD_API void free_periphbus_devtree_nodes(void);

CONFIGD_END_DECLS

#endif
