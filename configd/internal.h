/*
 * internal.h - state and operations shared inside the library only.
 * Nothing declared here is exported.
 */
#ifndef CONFIGD_INTERNAL_H
#define CONFIGD_INTERNAL_H

#include "configd/configd.h"
#include "configd/hash.h"

CONFIGD_BEGIN_DECLS

/* ---- sampling cycle (cr) ---- */
extern int first_call;
extern int first_sample;
extern int reread_prom;
extern int tape_monitoring;
extern const char *tape_disable_file;
extern int node_removed;
extern int number_model_changed;
extern int number_config_changed;
void server_init(void);
void sample(void);
void find_if_changes(void);

/* ---- change detection (devtree_subr) ---- */
extern htable_t node_byname;
extern int total_node_cnt;

/* ---- hash internals ---- */
uint32_t h_hash(const char *key, uint32_t nbuckets);
htable *h_table_lookup(htable_t handle);

/* ---- stages whose Parts are built later; empty until then ---- */
void disk_search(void);
void tape_search(void);
void network_search(void);
void free_tape_data(void);

/* The RAID layer's inert hooks. */
int check_kelvara_status(void);
void check_kelvara(void);
void reset_kelvara(void);
void attach_kelvara_properties(devtree_node *node);

/*
 * Recovery after a sample that ended through the fatal exit. The sampling
 * cycle marks a sample in progress; when the next sample finds the mark
 * still set, it calls each of these before anything else. Each releases what
 * its stage left half-built and still owns, and resets its stage so that the
 * sample runs as it would have. Each is safe to call when nothing is left.
 */
void devtree_recover(void);    /* tree in rootp_cur not owned by node_byname */
void kdev_recover(void);       /* partial kernel copy, live snapshot */
void prom_recover(void);       /* open device, partial PROM copy and boards */
void cache_recover(void);      /* a half-built node-type cache */
void modules_recover(void);    /* directory and handles of an interrupted selection */
void misc_recover(void);       /* e.g. a working directory left changed */

CONFIGD_END_DECLS

#endif
