/*
 * generic.h - what a platform module takes from the generic module's
 * library (generic.c): the slots of DEFAULT.so.2, for a module to put in its
 * own vector or to call from its own slots, and the helpers over the
 * firmware copy that they are built on. docs/modules.md describes what each
 * slot does.
 *
 * The library is linked into each module that uses it and its names stay
 * inside that module. Each module defines generic_module_name, the name the
 * library's messages begin with.
 */
#ifndef CONFIGD_MODULES_GENERIC_H
#define CONFIGD_MODULES_GENERIC_H

#include <stddef.h>
#include <stdint.h>

#include "configd/configd.h"

/* None of these names leaves the module that links the library. */
#pragma GCC visibility push(hidden)

/* The module's name in the library's messages ("DEFAULT", "mirova"). */
extern const char generic_module_name[];

/* ---- the firmware copy ---------------------------------------------------- */

/*
 * The physical path of a node of the copy or of a board's copy (aux0 indexes
 * the module's path table): "" for the root, null when the node has none.
 * The text belongs to the table, which the next walk empties.
 */
const char *path_of(const prom_node *pn);
/* The property of that name, or null; unlike find_prop it prints nothing. */
prom_prop *prop_of(const prom_node *pn, const char *name);
/* Length of a value's text: up to its first NUL, never past its count. */
size_t text_len(const prom_buf *b);
/* 1 when the property's text (up to its first NUL) is exactly `text`, else 0. */
int prop_text_is(const prom_node *pn, const char *name, const char *text);
/* The first 32-bit cell of a property into *out: 1, or 0 when it has none. */
int first_cell(const prom_node *pn, const char *name, uint32_t *out);
/* Copies a property list into *to, linking each copy as it is made. */
void copy_prom_props(const prom_prop *from, prom_prop **to);
/* Copies a sibling list with everything below it into *to, linking as it goes. */
void copy_prom_list(const prom_node *from, prom_node **to);

/*
 * The firmware's memory description below root_node summed, in megabytes,
 * or -1 when there is none; memory_mb holds what slot 9 adds to
 * "total_memory" (-1: nothing).
 */
long long firmware_memory_mb(void);
extern long long memory_mb;

/*
 * Brings the instance table up to date with the instance file: 1 when it
 * changed (a new table was built or the old one emptied), 0 when it is as
 * before. May end the sample; the next call recovers.
 */
int refresh_table(void);

/* ---- the slots of DEFAULT.so.2 ------------------------------------------- */

int default_prom_first(int unused);                                 /* 1 */
int default_prom_first_done(void);                                  /* 2 */
int default_copy_node(devtree_node *dn, prom_node *pn);             /* 3 */
int default_io_prepare(devtree_node *root, int unused);             /* 4 */
int default_tree_preprocessed(devtree_node *root);                  /* 5 */
int default_root_info(devtree_node *root);                          /* 6 */
int default_sample_start(int unused);                               /* 8 */
int default_tree_prepare(devtree_node *root);                       /* 9 */
int default_io_done(devtree_node *root);                            /* 10 */
prom_node *default_prom_walk(int unused0, int rootid, int unused2); /* 11 */
int default_prom_show(prom_node *pn, int board);                    /* 12 */
int default_prom_done(void);                                        /* 15 */
char *default_controller_path(const char *devpath);                 /* 17 */

#pragma GCC visibility pop

#endif /* CONFIGD_MODULES_GENERIC_H */
