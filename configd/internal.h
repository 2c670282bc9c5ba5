/*
 * internal.h - state and operations shared inside the library only.
 * Nothing declared here is exported.
 */
#ifndef CONFIGD_INTERNAL_H
#define CONFIGD_INTERNAL_H

#include <dirent.h>
#include <string.h>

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
/*
 * Replaces the previous tree's nodes in node_byname by compact records of
 * what change detection compares and carries (names, values, carried words;
 * one block for all of them) and frees the nodes. The sampling cycle calls
 * it before the kernel copy and the new tree are made; scan_remove releases
 * the block once the new tree has replaced or removed every record. Until
 * then the table's entries of the previous tree are not nodes.
 */
void compact_previous_tree(void);

/* ---- node-type cache (cache) ---- */
/* Head of the type list; null when the cache is empty. Owned by the cache. */
extern node_type *global_cache;

/* ---- record arenas (misc) ---- */
/*
 * The arenas the sample's records come from: the tree's nodes and
 * properties, the kernel copy, the node-type cache. Each arena cuts its
 * records from chunks of its own; emptied chunks go back to one pool that
 * all arenas share, so memory one of them gave back serves another.
 */
enum { CF_ARENA_TREE, CF_ARENA_KDEV, CF_ARENA_CACHE, CF_ARENA_COUNT };
/*
 * A zero-filled record of size bytes from the arena. Counted by the
 * failure hook as one allocation, and a new chunk as another; exhausted
 * memory ends the sample with cfcalloc's message. Never null. Release it
 * with cf_free_record.
 */
void *cf_arena_calloc(int arena, size_t size);
/*
 * Releases a record: one an arena gave back to its chunk, any other (a
 * record a module made with cfcalloc, say) with free(). Null: nothing.
 */
void cf_free_record(void *p);
/* 1 when p lies in an arena's chunk, else 0; constant time. */
int cf_arena_owns(const void *p);
/* Chunks made so far (none is ever unmapped; emptied ones are reused). */
long cf_arena_chunks(void);
/*
 * A large block of n bytes that lives for part of a sample, mapped on its
 * own so that its pages go back to the system when it is released instead
 * of leaving a hole in the malloc heap (under the sanitizers a malloc
 * block, which their checks see). Counted by the failure hook as one
 * allocation; exhausted memory ends the sample. Never null. Release it with
 * cf_block_free and the same n; a null p is ignored.
 */
void *cf_block_alloc(size_t n);
void cf_block_free(void *p, size_t n);
/*
 * When set, every record is a block of its own from cfcalloc (the default
 * of sanitizer builds, whose checks then see each record); tests clear it
 * to run the arenas themselves.
 */
extern int cf_arena_direct;

/* ---- hash internals ---- */
uint32_t h_hash(const char *key, uint32_t nbuckets);
htable *h_table_lookup(htable_t handle);

/* ---- text helpers (misc) ---- */
/*
 * The physical-name form of a full path, as get_physical_name gives it: a
 * leading "/devices" dropped, then, when "/ssm" occurs, the first path
 * component dropped. Writes at most outsize bytes to out, always terminated.
 */
void physical_path_trim(const char *full, char *out, size_t outsize);

/* ---- texts formed by hand (misc) ---- */
/*
 * Decimal numbers and joined names where the system formatter would be the
 * cost (texts made for many nodes of every sample). A text_buf appends to
 * buf, which holds cap bytes (cap > 0): what does not fit is cut as snprintf
 * cuts, and buf always stays terminated. A piece may lie in buf only at or
 * after the place it is written to (a text moved to buf's start).
 */
struct text_buf {
    char *buf;
    size_t cap;
    size_t len; /* characters in buf, the NUL not counted */
};
inline text_buf text_start(char *buf, size_t cap) {
    buf[0] = '\0';
    return text_buf{buf, cap, 0};
}
inline void text_put(text_buf &t, const char *s, size_t n) {
    size_t room = t.cap - 1 - t.len;
    if (n > room) n = room;
    memmove(t.buf + t.len, s, n);
    t.len += n;
    t.buf[t.len] = '\0';
}
inline void text_str(text_buf &t, const char *s) { text_put(t, s, strlen(s)); }
/* v as "%llu" writes it. */
inline void text_unum(text_buf &t, unsigned long long v) {
    char d[20];
    char *p = d + sizeof d;
    do *--p = (char)('0' + v % 10);
    while ((v /= 10) != 0);
    text_put(t, p, (size_t)(d + sizeof d - p));
}
/* v as "%lld" (or "%d", "%ld") writes it. */
inline void text_num(text_buf &t, long long v) {
    if (v < 0) text_put(t, "-", 1);
    text_unum(t, v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v);
}

/* ---- stages whose Parts are built later; empty until then ---- */
/* Each takes one ignored int and returns 0 (-1 when its directory or list cannot be read). */
int disk_search(int unused);
int tape_search(int unused);
int network_search(int unused);
void free_tape_data(void);

/* ---- module loading (machines, storage) ---- */
/* The module home when VELMOHOME is not set. */
constexpr char module_default_home[] = "/opt/VELMOagent";
/* Module homes searched before VELMOHOME's, separated by ':'. */
constexpr char module_path_variable[] = "CONFIGD_MODULE_PATH";
/* Module paths are formed in a buffer of this size. */
constexpr size_t module_path_max = 1024;
/*
 * A new copy of VELMOHOME (or the default home) followed directly by subdir
 * ("/lib/platform/cfg", "/lib/storage/cfg"); the caller frees it. Ends the
 * sample only on exhausted memory.
 */
char *module_directory(const char *subdir);
/*
 * The module directories of one kind in search order: subdir below each home
 * of CONFIGD_MODULE_PATH (empty entries skipped), then module_directory(subdir).
 * Stores a new array of new strings in *dirs and returns their count (1 or
 * more); free_module_directories releases them. Ends the sample only on
 * exhausted memory; the array is in *dirs from its allocation on and ends
 * with a null entry, so that free_module_directories releases a part-filled
 * one too (the count the caller had not yet received is not needed).
 */
int module_directories(const char *subdir, char ***dirs);
void free_module_directories(char **dirs, int n);
/* Ends a walk over module directories, finished or not: closes *dir (when
   open), releases *dirs and clears all four. */
void end_module_walk(DIR **dir, const char **dir_path, char ***dirs, int *ndirs);
/* The loader's last error text, or "unknown error" when it has none. */
const char *dl_text(void);
/* Nonzero when a directory entry names a module file: longer than ".so.2" and ending in it. */
int module_name_taken(const char *name);
/* "dir/name" into buf; 0 (nothing usable in buf) when it does not fit. */
int module_path(char *buf, size_t size, const char *dir, const char *name);
/*
 * Why other users could change the module file ("owned by another user",
 * "writable by other users"), after a message naming the file; null when
 * they cannot.
 */
const char *module_file_refused(const char *path);
/* The same for an open module directory (fd of the directory stream). */
int module_dir_refused(int fd, const char *path);
/* Releases what an interrupted storage module load holds, and the loaded list. */
void storage_modules_recover(void);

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
void devtree_recover(void);  /* tree in rootp_cur not owned by node_byname */
void kdev_recover(void);     /* partial kernel copy, live snapshot */
void prom_recover(void);     /* open device, partial PROM copy and boards */
void cache_recover(void);    /* a half-built node-type cache */
void modules_recover(void);  /* directory and handles of an interrupted selection */
void misc_recover(void);     /* e.g. a working directory left changed */
void textif_recover(void);   /* nodes of a text conversion a module had under way */
void networks_recover(void); /* socket, DLPI stream, buffers, SIGALRM and unlisted records of a scan */
void disks_recover(void);    /* directory read or disk record of an interrupted disk scan */
void tapes_recover(void);    /* working directory and stream of an interrupted tape scan
                                * (its records go with free_tape_data) */

/* Test hook: disk discovery as at load (records, tables, lists and scan state released). */
void disks_reset(void);

CONFIGD_END_DECLS

#endif
