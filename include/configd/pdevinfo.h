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

CONFIGD_BEGIN_DECLS

/* OpenPROM requests. */
#define OPROMNEXT 0x4F05
#define OPROMCHILD 0x4F06
#define OPROMGETPROP 0x4F07
#define OPROMNXTPROP 0x4F08
#define OPROMGETCONS 0x4F0A
/* Console flag: an OpenPROM is present. */
#define OPROMCONS_OPENPROM 0x04

CONFIGD_API int do_prominfo(int unused);
CONFIGD_API int promopen(int oflags);
CONFIGD_API void promclose(void);
CONFIGD_API int is_openprom(void);
CONFIGD_API int next(int id);
CONFIGD_API int child(int id);
CONFIGD_API void dump_node(prom_node *node);
CONFIGD_API prom_prop *find_prop(prom_node *node, const char *name);
CONFIGD_API prom_node *dev_find_node(prom_node *node, const char *name);
CONFIGD_API prom_node *dev_find_type(prom_node *node, const char *type);
CONFIGD_API prom_node *dev_next_node(prom_node *node, const char *name);
CONFIGD_API prom_node *find_failed_node(prom_node *node);
CONFIGD_API prom_node *next_failed_node(prom_node *node);
CONFIGD_API board_node *insert_board_opt(int board, int in_slot, const char *name);
CONFIGD_API board_node *insert_board(int board);
CONFIGD_API board_node *find_board(int board);
CONFIGD_API void show_prom_tree(void);
CONFIGD_API void free_prom_data(void);
CONFIGD_API void free_prom_node(prom_node *node);
CONFIGD_API void free_props(prom_prop *prop);
CONFIGD_API void free_board_node(board_node *board);

CONFIGD_END_DECLS

#endif
