/*
 * devtree.h - the merged device tree: nodes and properties, ordering, path
 * names and change detection, listing, the kernel device copy and assembly.
 *
 * Ownership: a node owns its texts, property list and sysmeter list; all
 * texts are private copies. Between samples the previous tree's nodes are
 * owned by the name table of change detection, never by a tree.
 */
#ifndef CONFIGD_DEVTREE_H
#define CONFIGD_DEVTREE_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/* ---- nodes and properties ---------------------------------------------- */

/* Links node (created with a copy of name when null) as parent's first child. */
CONFIGD_API devtree_node *insert_devtree_node(devtree_node *parent, devtree_node *node,
                                              const char *name);
/* Sets name=value; a new property goes to the head. Null name or value: null. */
CONFIGD_API devtree_prop *devtree_addprop(devtree_node *node, const char *name,
                                          const char *value);
/* As devtree_addprop, but a new property goes to the tail. */
CONFIGD_API devtree_prop *devtree_addprop_append(devtree_node *node, const char *name,
                                                 const char *value);
CONFIGD_API devtree_prop *devtree_getprop(devtree_node *node, const char *name);
CONFIGD_API devtree_node *devtree_getchild(devtree_node *node, const char *name);
CONFIGD_API void devtree_delprop(devtree_node *node, devtree_prop *prop);
CONFIGD_API void devtree_delpropn(devtree_node *node, const char *name);
CONFIGD_API void copy_props(devtree_node *from, devtree_node *to);
CONFIGD_API void change_status(devtree_node *node, const char *status);
CONFIGD_API void add_sysmeter_datum(devtree_node *node, const char *name,
                                    const char *value, int number);
/* Unlinks and frees node with its subtree. */
CONFIGD_API void remove_devtree(devtree_node *node);
/* Frees node alone; its children take its place among its siblings. */
CONFIGD_API void remove_devtree_node(devtree_node *node);
/* Frees node, its subtree and its later siblings with theirs. */
CONFIGD_API void free_devtree(devtree_node *node);
/* Frees one node's own storage; links are not touched. */
CONFIGD_API void free_devtree_node(devtree_node *node);
CONFIGD_API void free_kdevprops(devtree_prop *prop);
CONFIGD_API void mark_devtree(devtree_node *node, unsigned bits);
CONFIGD_API void mark_devtree_up(devtree_node *node, unsigned bits);
/* Releases the kernel copy and forgets rootp_cur (nodes stay with the name table). */
CONFIGD_API void free_devtree_data(void);

/* ---- ordering, path names, change detection ---------------------------- */

CONFIGD_API void sort_tree(devtree_node *node);
CONFIGD_API devtree_node *sort_devtree_ll(devtree_node *head);
CONFIGD_API void sort_props(devtree_node *node);
/* A new text: parent's path name "." name, or the name for a root. */
CONFIGD_API char *make_nodepathname(devtree_node *node);
CONFIGD_API void create_nametable(void);
/* Change bits: 4 (names differ), 8 (a value that matters differs). */
CONFIGD_API int compare_prop_lists(devtree_node *prev, devtree_node *node);
CONFIGD_API void scan_newdevtree(devtree_node *root);
CONFIGD_API void update_nametable(devtree_node *node);
CONFIGD_API void scan_remove(void);

/* ---- listing ------------------------------------------------------------ */

CONFIGD_API void print_devtree(devtree_node *node, int level);
CONFIGD_API void print_node(devtree_node *node, int level);

/* ---- kernel device copy -------------------------------------------------- */

/*
 * Copies the kernel's device tree into kdev_root_node (a copy still there is
 * released first); every text in it is the copy's own. "di_init fails" and
 * exhausted memory end the sample, leaving a partial copy that the next
 * sample's recovery releases. The copy lives until free_devtree_data.
 */
CONFIGD_API void do_kdevinfo(void);
/*
 * The first node in pre-order from `from` (its siblings included) bound as
 * `binding` with `instance`; a node with a negative instance hides its
 * subtree, and so does another instance of the same driver. Null for a null
 * node or binding, or when nothing matches. A pointer into the copy.
 */
CONFIGD_API kdev_node *kdev_search(kdev_node *from, const char *binding, int instance);
/* Frees a copy with its texts and properties (null is ignored); the caller clears kdev_root_node. */
CONFIGD_API void free_kdevinfo_data(kdev_node *root);
/* Prints node, its subtree and its later siblings on standard output, 4 blanks per depth. */
CONFIGD_API void walk_devs(kdev_node *node, int depth);

/* ---- assembly ------------------------------------------------------------ */

/*
 * Builds the sample's merged tree in rootp_cur and returns 0. Ends the
 * sample when rootp_cur is not null on entry, when there are no boards, on
 * a "cpu-unit" without "processor-id" and on exhausted memory; the partial
 * tree stays in rootp_cur for the next sample's recovery.
 */
CONFIGD_API int combine_data(void);
/* Adds the system node's identity and totals (after the module's mv_root_info). */
CONFIGD_API void attach_root_info(devtree_node *root);
/*
 * Fills `node` (created and parented by the caller) from the firmware node,
 * then creates its children and later siblings; prev is its previous sibling.
 */
CONFIGD_API void walk_and_copy(devtree_node *node, prom_node *pnode, devtree_node *prev);
/*
 * Names an unnamed node after the firmware "name" ("unnamed" without a usable
 * one) and copies the selected firmware properties, whole and bounded by the
 * blocks' counts.
 */
CONFIGD_API void copy_properties(devtree_node *node, prom_node *pnode);
/* Live processor state for every "cpu-unit" with a numeric "processor-id". */
CONFIGD_API void preprocess_tree(devtree_node *node);
/* Final names, path names, "fru", child and node counts, sorted properties. */
CONFIGD_API void postprocess_tree(devtree_node *node);
/* I/O device attachment; a later stage fills it in. */
CONFIGD_API void attach_iodevices(devtree_node *root);

CONFIGD_END_DECLS

#endif
