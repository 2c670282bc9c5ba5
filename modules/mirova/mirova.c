/*
 * mirova.c - mirova.so.2, the platform module of the multi-board server
 * platform "QXRT,Mirova".
 *
 * It is the generic module (the library in modules/generic, which it links)
 * with the platform's own knowledge on top:
 *
 *  - boards: every firmware node below the root that carries "board#" sits
 *    on the board in that slot; each board gets a copy of its own nodes and
 *    its type from its board controller's "model";
 *  - peripheral bus slots: the cards of the SBus and PCI buses are placed in
 *    slot and board nodes below their bus;
 *  - the power supplies and fan trays of the chassis, which the firmware
 *    does not describe, are given as text and added below the system node;
 *  - the system node counts its network interfaces.
 *
 * docs/modules.md describes it. Written in C; every toolkit call may end the
 * sample with a longjmp, so all working state is file-scope and is released
 * or reset by the next sample.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "configd/periphbus.h"
#include "configd/textif.h"

#include "generic.h"

const char generic_module_name[] = "mirova";

/* The one platform this module serves. */
static const char mirova_platform[] = "QXRT,Mirova";

/* Board numbers from "board#" are slot numbers of the chassis; larger ones are refused. */
#define MV_MAX_BOARD 63
/* Slot numbers of a bus card (its first "reg" cell); larger ones are not slots. */
#define MV_MAX_SLOT 255
/* Longest board type text kept from a board controller's "model". */
#define MV_MAX_TYPE_LEN 255

/*
 * aux1 of a firmware node (the generic base does not use it): a bus carries
 * MV_AUX_BUS with its bus identifier, a card of a bus MV_AUX_CARD with its
 * slot number. The board copies keep aux1, so mv_copy_node sees the marks.
 */
#define MV_AUX_BUS 0x80000000u
#define MV_AUX_CARD 0x40000000u
#define MV_AUX_VALUE 0x0000ffffu

/* ======================================================================== */
/* Board types                                                              */
/* ======================================================================== */

typedef struct board_type {
    const char *model; /* the board controller's "model" */
    int code;          /* board_node.type_code */
} board_type;

/* The boards of the chassis; a model not listed keeps its text and code -1. */
static const board_type board_types[] = {
    {"cpu/memory board", 1},
    {"sbus i/o board", 2},
    {"pci i/o board", 3},
};

/* The board number of a firmware node into *num: 1, or 0 when it carries no usable "board#". */
static int board_number(const prom_node *pn, int *num) {
    uint32_t v;
    if (!first_cell(pn, "board#", &v)) return 0;
    if (v > MV_MAX_BOARD) {
        const char *path = path_of(pn);
        _error2("mirova: %s: board# %u is not a slot of the chassis; node not placed on a board\n",
                path && *path ? path : "?", v);
        return 0;
    }
    *num = (int)v;
    return 1;
}

/* Board type from the board controller's "model"; the first controller of a board wins. */
static void set_board_type(board_node *b, const prom_node *ctlr) {
    prom_prop *model = prop_of(ctlr, "model");
    if (b->type_name != NULL || model == NULL || model->value == NULL) return;
    size_t n = text_len(model->value);
    if (n == 0) return;
    if (n > MV_MAX_TYPE_LEN) n = MV_MAX_TYPE_LEN;
    b->type_name = cfstrndup(model->value->oprom_array, n);
    for (size_t i = 0; i < sizeof(board_types) / sizeof(board_types[0]); i++)
        if (strcmp(b->type_name, board_types[i].model) == 0) b->type_code = board_types[i].code;
}

/* ======================================================================== */
/* Bus identifiers                                                          */
/* ======================================================================== */

/*
 * A bus is registered with the peripheral bus toolkit under an identifier
 * that stays the same for its physical path for the life of the process, so
 * that a firmware re-read finds the registration of the read before and
 * adds no second one. The table only grows; it holds one entry per bus ever
 * seen.
 */
static char **bus_paths; /* owned copies */
static uint32_t bus_count;
static uint32_t bus_cap;

/* Identifiers are MV_BUS_ID_BASE + index; no other registration uses this range. */
#define MV_BUS_ID_BASE 0x4d00
#define MV_MAX_BUSES 0xff

/* The identifier of the bus at path, made when new; 0 when the table is full. */
static int bus_id_for(const char *path) {
    for (uint32_t i = 0; i < bus_count; i++)
        if (strcmp(bus_paths[i], path) == 0) return MV_BUS_ID_BASE + (int)i;
    if (bus_count >= MV_MAX_BUSES) return 0;
    if (bus_count == bus_cap) {
        uint32_t cap = bus_cap ? bus_cap * 2 : 8;
        char **grown = (char **)cfcalloc(cap, sizeof(char *));
        if (bus_count) memcpy(grown, bus_paths, bus_count * sizeof(char *));
        free(bus_paths);
        bus_paths = grown;
        bus_cap = cap;
    }
    /* The copy is made before the count grows: a failed copy leaves no empty entry. */
    bus_paths[bus_count] = cfstrdup(path);
    return MV_BUS_ID_BASE + (int)bus_count++;
}

static int is_my_bus_id(int id) { return id >= MV_BUS_ID_BASE && id < MV_BUS_ID_BASE + (int)bus_count; }

static int is_bus(const prom_node *pn) {
    return prop_text_is(pn, "device_type", "sbus") || prop_text_is(pn, "device_type", "pci");
}

/*
 * Marks a board-level bus and its cards in aux1 and registers the bus with
 * the slots its cards occupy. A card's slot is its first "reg" cell: the
 * SBus slot, or the PCI device number. A child without "reg" is not a card.
 * Slots stay registered after a card goes, so an emptied slot is still
 * shown, without a board.
 */
static void mark_bus(prom_node *bus) {
    const char *path = path_of(bus);
    int id = path != NULL ? bus_id_for(path) : 0;
    if (id == 0) return;
    bus->aux1 = MV_AUX_BUS | (uint32_t)id;
    for (prom_node *c = bus->child; c != NULL; c = c->sibling) {
        uint32_t slot;
        if (!first_cell(c, "reg", &slot) || slot > MV_MAX_SLOT) continue;
        c->aux1 = MV_AUX_CARD | slot;
        add_periphbus_node(id, 0, (int)slot);
    }
}

/* ======================================================================== */
/* The boards (slot 15)                                                     */
/* ======================================================================== */

/* Copies one node with its subtree (not its siblings) to *to. */
static void copy_prom_one(const prom_node *from, prom_node **to) {
    prom_node *n = (prom_node *)cfcalloc(1, sizeof(prom_node));
    *to = n;
    n->aux0 = from->aux0;
    n->aux1 = from->aux1;
    copy_prom_props(from->props, &n->props);
    copy_prom_list(from->child, &n->child);
}

static int any_board_node(void) {
    for (prom_node *n = root_node ? root_node->child : NULL; n != NULL; n = n->sibling)
        if (prop_of(n, "board#") != NULL) return 1;
    return 0;
}

/*
 * One board per board number found, in a slot of its own, holding copies of
 * its nodes in firmware order. Nodes of the root without "board#" (options,
 * aliases, the firmware's own packages, the memory description) belong to no
 * board and are not copied; the memory description is still summed. A
 * firmware that marks no node at all is laid out as the generic module does
 * it, on one board 0, so that such a machine still has boards.
 */
static int mirova_prom_done(void) {
    if (!any_board_node()) return default_prom_done();
    for (prom_node *n = root_node->child; n != NULL; n = n->sibling) {
        int num;
        if (!board_number(n, &num)) continue;
        /* Marked before it is copied: the copy keeps the marks. */
        if (is_bus(n)) mark_bus(n);
        board_node *b = find_board(num);
        if (b == NULL) b = insert_board(num);
        prom_node **tail = &b->prom;
        while (*tail != NULL) tail = &(*tail)->sibling;
        copy_prom_one(n, tail);
        if (prop_text_is(n, "device_type", "board-controller")) set_board_type(b, n);
    }
    memory_mb = firmware_memory_mb();
    refresh_table();
    return 0;
}

/* ======================================================================== */
/* Assembly slots                                                           */
/* ======================================================================== */

static int mirova_probe(const char *name) { return name != NULL && strcmp(name, mirova_platform) == 0; }

/*
 * Slot 6, the start of every assembly. Bus links set for the previous tree
 * point at freed nodes, so they are cleared before this tree's buses are
 * tied; registrations by device node that a sample abandoned before its
 * mv_io_done are dropped. The system node gets the interface count that
 * interface attachment raises.
 */
static int mirova_root_info(devtree_node *root) {
    free_periphbus_devtree_nodes();
    for (periphbus_node *b = periphbus_list; b != NULL; b = b->next)
        if (is_my_bus_id(b->id)) b->dnode = NULL;
    default_root_info(root);
    if (root != NULL) devtree_addprop(root, "total_network_devices", "0");
    return 0;
}

/* Placeholders are replaced by attachment, so they cannot be cards. */
static int is_placeholder(devtree_node *dn) {
    devtree_prop *t = devtree_getprop(dn, "device_type");
    return t != NULL && t->dp_value != NULL &&
           (strcmp(t->dp_value, "block") == 0 || strcmp(t->dp_value, "disk") == 0 ||
            strcmp(t->dp_value, "byte") == 0);
}

/*
 * Slot 3: the generic naming, then the slot marks. A bus is tied to its
 * node in this tree. Its cards are copied after it, as its children, and
 * are registered by device node in their slots; mv_io_done rebuilds the
 * slots and drops those registrations before the tree goes.
 */
static int mirova_copy_node(devtree_node *dn, prom_node *pn) {
    if (dn == NULL || pn == NULL) return 0;
    default_copy_node(dn, pn);
    if (pn->aux1 & MV_AUX_BUS) {
        check_periphbus_slot(dn, (int)(pn->aux1 & MV_AUX_VALUE));
    } else if ((pn->aux1 & MV_AUX_CARD) && dn->dt_parent != NULL && dn->dt_name != NULL &&
               !is_placeholder(dn)) {
        add_periphbus_devtree_node(dn->dt_parent, dn, (int)(pn->aux1 & MV_AUX_VALUE));
    }
    return 0;
}

/*
 * The chassis parts that the firmware does not describe, one entry each in
 * the text node format. They are fixed for the platform: two power supplies
 * and two fan trays. Nothing here reads their state, so they carry no
 * "status"; post-processing names them by "instance" (power-supply(0)).
 */
static const char environment_text[] =
    "0 power-supply instance=\"0\" device_type=\"power-supply\" model=\"QXRT,Mirova-4000 power supply\"\n"
    "0 power-supply instance=\"1\" device_type=\"power-supply\" model=\"QXRT,Mirova-4000 power supply\"\n"
    "0 fan-tray instance=\"0\" device_type=\"fan-tray\" model=\"QXRT,Mirova-4000 fan tray\" fru=\"yes\"\n"
    "0 fan-tray instance=\"1\" device_type=\"fan-tray\" model=\"QXRT,Mirova-4000 fan tray\" fru=\"yes\"\n";

/* The converter's working copy; a conversion that ended the sample leaves it here. */
static char *environment_buf;

static void add_environment(devtree_node *root) {
    free(environment_buf);
    environment_buf = NULL;
    environment_buf = cfstrdup(environment_text);
    devtree_node *row = t_convertdata(&environment_buf);
    free(environment_buf);
    environment_buf = NULL;
    /* Each entry is a tree of its own; each goes below the system node. */
    while (row != NULL) {
        devtree_node *n = row;
        row = n->dt_next;
        if (row != NULL) row->dt_prev = NULL;
        n->dt_next = n->dt_prev = n->dt_parent = NULL;
        insert_devtree_node(root, n, NULL);
    }
}

/* Slot 9: the memory total, then the chassis parts. */
static int mirova_tree_prepare(devtree_node *root) {
    default_tree_prepare(root);
    if (root != NULL) add_environment(root);
    return 0;
}

/* Slot 10: the bus slots of this tree are rebuilt, then its registrations by node dropped. */
static int mirova_io_done(devtree_node *root) {
    default_io_done(root);
    fixup_periph_slots();
    free_periphbus_devtree_nodes();
    return 0;
}

/* ======================================================================== */
/* The vector                                                               */
/* ======================================================================== */

/*
 * Slots 7, 13 and 16 are reserved; 14 and 18 are null, as in the generic
 * module, which re-reads the firmware itself in mv_sample_start.
 */
__attribute__((visibility("default"))) machinevec mirova_machinevec __asm__("machinevec") = {
    mirova_probe,              /* 0 */
    default_prom_first,        /* 1 */
    default_prom_first_done,   /* 2 */
    mirova_copy_node,          /* 3 */
    default_io_prepare,        /* 4 */
    default_tree_preprocessed, /* 5 */
    mirova_root_info,          /* 6 */
    NULL,                      /* 7, reserved */
    default_sample_start,      /* 8 */
    mirova_tree_prepare,       /* 9 */
    mirova_io_done,            /* 10 */
    default_prom_walk,         /* 11 */
    default_prom_show,         /* 12 */
    NULL,                      /* 13, reserved */
    NULL,                      /* 14, mv_kdev_done */
    mirova_prom_done,          /* 15 */
    NULL,                      /* 16, reserved */
    default_controller_path,   /* 17 */
    NULL,                      /* 18, mv_sample_done */
};
