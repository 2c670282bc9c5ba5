/*
 * cache.h - publication: the node-type cache, the property query, I/O
 * marking and the topology file.
 *
 * config_get_properties(results, type, iterate, nnames, names) stores, in
 * results[0 .. g_index-1], newly malloc'ed 256-byte texts that the host
 * frees: the header record, the node name, the instance number (only when
 * iterating) and one value per requested name ("--" when absent). It returns
 * 1 (a node, the iteration goes on), 0 (a node, not iterating) or -1
 * (nothing). A request for "system" first empties the cache and runs one
 * sample, which may end through the host's jump buffer.
 */
#ifndef CONFIGD_CACHE_H
#define CONFIGD_CACHE_H

#include <stdio.h>

#include "configd.h"

CONFIGD_BEGIN_DECLS

CONFIGD_API void cache_data(devtree_node *root);
CONFIGD_API void free_list_node(void);
CONFIGD_API void free_cache_node(cache_node *node);
CONFIGD_API void free_prop_node(devtree_prop *prop);
CONFIGD_API int eq_node_type(const char *type, const char *name);
CONFIGD_API char *dup_node_type(const char *name);
CONFIGD_API const char *find_io_table(devtree_node *node);

CONFIGD_API void mark_io_nodes(devtree_node *node, int inside);
CONFIGD_API void update_tree_config(void);
CONFIGD_API void recur_print_tree_file(cache_node *node, FILE *fp);
CONFIGD_API void print_cache_entry_file(cache_node *node, FILE *fp);

CONFIGD_END_DECLS

#endif
