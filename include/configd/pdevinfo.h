/*
 * pdevinfo.h - the firmware (PROM) tree: device access for the platform
 * module's walk, the lookups over the copy, and the board list.
 *
 * next(), child() and dump_node() work only while do_prominfo() holds the
 * device open, that is from inside mv_prom_walk and mv_prom_done; dump_node()
 * reads the node that the last next() or child() call reached.
 */
#ifndef CONFIGD_PDEVINFO_H
#define CONFIGD_PDEVINFO_H

#include "configd.h"
#include "openprom.h"

CONFIGD_BEGIN_DECLS

/*
 * Reads the PROM copy: opens the device, checks it, lets the platform
 * module's mv_prom_walk build root_node (and the boards), calls mv_prom_done
 * and closes the device. Returns 0. Ends the sample when the device is
 * missing ("openeepr device open failed"), cannot be opened or closed, is not
 * an OpenPROM ("is openprom?"), has no root ("Can't read PROM"), when a
 * request fails or memory runs out. A busy device is waited for in steps of
 * 5 seconds, without limit.
 */
CONFIGD_API int do_prominfo(int unused);
/* Opens the device: 0, or -1 when it does not exist (ENXIO); other errors end the sample. */
CONFIGD_API int promopen(int oflags);
/* Closes the device; a failing close ends the sample. */
CONFIGD_API void promclose(void);
/* 1 when the console reports an OpenPROM, else 0; a failing request ends the sample. */
CONFIGD_API int is_openprom(void);
/*
 * The node after id (0: the root), or the first child of id; 0 when there is
 * none or the request fails (reported, not fatal). Both move the driver's
 * current node.
 */
CONFIGD_API int next(int id);
CONFIGD_API int child(int id);
/*
 * Replaces node->props (without freeing an old list) with the properties of
 * the driver's current node, in the reverse of the driver's order. Names and
 * values are new blocks owned by the node. Counts above the 32768-byte block
 * are clamped to it; names are cut to 32767 bytes and always terminated. A
 * failing request or exhausted memory ends the sample; what was read so far
 * stays on the node.
 */
CONFIGD_API void dump_node(prom_node *node);
/*
 * The first property of the node named `name`, or null (null node, null
 * name, no such property). A node without any property prints "Prom node
 * has no properties" on standard output. The result belongs to the node.
 */
CONFIGD_API prom_prop *find_prop(prom_node *node, const char *name);
/*
 * Searches the node, its descendants and its later siblings with theirs, in
 * depth-first pre-order: the first node whose "name" (dev_find_node) or
 * "device_type" (dev_find_type) value text equals the argument, or whose
 * "status" contains "fail" (find_failed_node); null when none matches. A
 * null name or type matches nothing, though the search still runs (and
 * find_prop prints its message for each node without properties). Value
 * texts end at their first NUL or at their count. Never ends the sample.
 */
CONFIGD_API prom_node *dev_find_node(prom_node *node, const char *name);
CONFIGD_API prom_node *dev_find_type(prom_node *node, const char *type);
/* node->child when the named node lies below it, else node->sibling when it lies there, else null. */
CONFIGD_API prom_node *dev_next_node(prom_node *node, const char *name);
CONFIGD_API prom_node *find_failed_node(prom_node *node);
/* The first failed node below node->child's chain, else in node->sibling's; null if none. */
CONFIGD_API prom_node *next_failed_node(prom_node *node);
/*
 * Inserts a new zeroed board (type_code -1, a copy of name or null) in
 * ascending board_num order and counts it in board_cnt; an equal number goes
 * in front of the boards of that number, except that the first board of the
 * list stays first. The board belongs to board_list. Exhausted memory ends
 * the sample. insert_board(n) is insert_board_opt(n, 1, NULL).
 */
CONFIGD_API board_node *insert_board_opt(int board, int in_slot, const char *name);
CONFIGD_API board_node *insert_board(int board);
/* The first board of that number, or null. */
CONFIGD_API board_node *find_board(int board);
/* Prints the boards and the root through mv_prom_show on standard output. */
CONFIGD_API void show_prom_tree(void);
/* Frees the copy and the board list; root_node, board_list null, board_cnt 0. */
CONFIGD_API void free_prom_data(void);
/* Frees a node (null allowed), its subtree and its later siblings with theirs. */
CONFIGD_API void free_prom_node(prom_node *node);
/* Frees a property list with its name and value blocks. */
CONFIGD_API void free_props(prom_prop *prop);
/* Frees a board list with each board's name, type_name and PROM subtree. */
CONFIGD_API void free_board_node(board_node *board);

CONFIGD_END_DECLS

#endif
