/*
 * cache.h - publication: the node-type cache, the property query, I/O
 * marking and the topology file.
 *
 * config_get_properties(results, type, iterate, nnames, names) stores, in
 * results[0 .. g_index-1], newly malloc'ed texts that the host frees with
 * free(): the header record, the node name, the instance number (only when
 * iterating) and one value per requested name ("--" when absent). Each
 * buffer holds at least 256 bytes, more when the text is longer: nothing is
 * cut. It returns 1 (a node, the iteration goes on), 0 (a node, not
 * iterating) or -1 (nothing; also for a null results array). A request for
 * "system" first empties the cache and runs one sample, which may end
 * through the host's jump buffer; so may exhausted memory while a row is
 * stored, and then the texts stored so far are still the host's, counted by
 * g_index. A cache left half-built by an abandoned sample is never served.
 *
 * The cache's records belong to the cache until free_list_node; the type
 * names find_io_table returns are constants.
 */
#ifndef CONFIGD_CACHE_H
#define CONFIGD_CACHE_H

#include <stdio.h>

#include "configd.h"

CONFIGD_BEGIN_DECLS

/* Adds the tree under root to the cache; exhausted memory ends the sample. */
CONFIGD_API void cache_data(devtree_node *root);
/* Empties the cache and ends any iteration of the query. */
CONFIGD_API void free_list_node(void);
/*
 * Frees node and every node after it on its cn_next chain (the chain of one
 * node type), each with its name and its properties as free_prop_node does.
 * The nodes must be off any list the cache still walks (free_list_node
 * empties the whole cache this way). A null node does nothing; never ends
 * the sample.
 */
CONFIGD_API void free_cache_node(cache_node *node);
/*
 * Frees prop and every property after it on its dp_next chain, each with its
 * name and value. A null prop does nothing; never ends the sample.
 */
CONFIGD_API void free_prop_node(devtree_prop *prop);
/* 1 when both names are the same up to their first "(" (null: 0). */
CONFIGD_API int eq_node_type(const char *type, const char *name);
/* The type name for a node name, newly malloc'ed ("dup_node_type (malloc)" is fatal). */
CONFIGD_API char *dup_node_type(const char *name);
/*
 * The cache's type for an I/O node (node not null): "io_controller" for a
 * node flagged DT_IO_CONTROLLER, else by its "device_type": "disk" (disk,
 * CD-ROM), "tape" (tape drive), "network" (network), "io_device" for any
 * other or none. A constant text; never ends the sample.
 */
CONFIGD_API const char *find_io_table(devtree_node *node);

/*
 * The topology file's name follows the platform name the system reports: the
 * multi-board server's platform has a file of its own, every other platform
 * (or none) shares the common one. Hosts that read the file ask the library
 * with config_tree_file (the system row's "platform" is the one the library
 * started with, which a reloaded machine may not share).
 */
#define CONFIGD_TREE_PLATFORM_MIROVA "QXRT,Mirova"
#define CONFIGD_TREE_FILE_MIROVA "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree"
#define CONFIGD_TREE_FILE_DEFAULT "/var/opt/VELMOagent/cfg/Halvixv7.tree"

/*
 * The system path of the topology file that update_tree_config writes for the
 * machine in force, from the platform name that machine reports now: one of
 * the two texts above (static; never null). With a simulated machine the path
 * lies below the machine's private root (configd_machine_root). Never ends
 * the sample.
 */
CONFIGD_API const char *config_tree_file(void);

/*
 * Walks node, its subtree and its later siblings: outside a controller
 * (inside 0) a node whose name starts as a controller's does is flagged
 * DT_IO_CONTROLLER; every node below one (inside 1 for the nodes given) is
 * flagged DT_IO_DEVICE and gets "node_hierarchy", the names from its
 * controller down joined by '.' ("pci(0).glm(0).sd(3)"). A null node does
 * nothing. Exhausted memory (a property added) ends the sample; what was
 * added stays in the tree.
 */
CONFIGD_API void mark_io_nodes(devtree_node *node, int inside);
/*
 * Rewrites the topology file from the cache through a temporary file renamed
 * over it; when it cannot be written the old file stays. Never fatal, silent.
 */
CONFIGD_API void update_tree_config(void);
/*
 * print_cache_entry_file writes node's line of the topology file to fp (its
 * type and instance, then the header record's fields, ':'-separated, ending
 * in a newline) and flushes fp; recur_print_tree_file writes the line of node,
 * then of its subtree, then of its later siblings (cn_child, cn_sibling), in
 * that order. Write errors are left in fp's error indicator for the caller's
 * ferror. Neither ends the sample.
 */
CONFIGD_API void recur_print_tree_file(cache_node *node, FILE *fp);
CONFIGD_API void print_cache_entry_file(cache_node *node, FILE *fp);

CONFIGD_END_DECLS

#endif
