/*
 * hash.h - the string-keyed chained hash table behind every table.
 *
 * A table is identified by its bucket array (the handle). A registry of live
 * tables maps handles to descriptors, so an unregistered handle (never
 * created, or destroyed) is detected and gives the documented "nothing"
 * results. One iteration cursor is shared by all tables: a walk begins with
 * h_next(h, 0), and a removal from any table restarts it.
 */
#ifndef CONFIGD_HASH_H
#define CONFIGD_HASH_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

typedef struct hash_entry {
    char *key;               /* owned copy */
    void *data;              /* the caller's; not owned */
    struct hash_entry *next; /* next entry of the same chain */
} hash_entry;

/* The handle of a table: the address of its bucket array. */
typedef hash_entry **htable_t;

typedef struct htable {
    hash_entry **buckets; /* the handle */
    uint32_t size;        /* number of buckets, always odd */
    uint32_t entries;
    struct htable *next; /* registry link */
} htable;

/* Release function for stored data; may be null wherever one is taken. */
typedef void (*h_release_fn)(void *data);

/*
 * A new, empty table with the requested bucket count made odd (n | 1: 0 gives
 * 1, 10 gives 11, 7 stays 7); a negative request counts as 0. Returns its
 * handle, which the caller keeps and ends with h_destroy. Exhausted memory
 * ends the sample.
 */
CONFIGD_API htable_t h_create(int nbuckets);
/*
 * The data stored under key, or null when the key is absent, the handle is
 * unregistered or the key is null. The data stays the caller's.
 */
CONFIGD_API void *h_lookup(htable_t h, const char *key);
/*
 * Stores data under key and returns 1; returns 0 and changes nothing for an
 * unregistered handle or a null key. A present key keeps its entry: the new
 * data is stored, then the old data is released with rel when rel is given
 * and the old data is not the new data itself. A new key gets a private copy
 * at the head of its chain. Exhausted memory ends the sample (the table is
 * unchanged then). The table never owns data; rel is the caller's policy.
 */
CONFIGD_API int h_enter(htable_t h, const char *key, void *data, h_release_fn rel);
/*
 * Removes key's entry, releases its data with rel (when given) after the
 * entry is unlinked and freed, and restarts the shared cursor at the start
 * of this table. An unregistered handle, a null key or an absent key changes
 * nothing, the cursor included. Never ends the sample itself.
 */
CONFIGD_API void h_remove(htable_t h, const char *key, h_release_fn rel);
/* Number of entries, or -1 for an unregistered handle. */
CONFIGD_API int h_entries(htable_t h);
/*
 * With more = 0: restarts the shared cursor at bucket 0 of this table and
 * returns null. Otherwise: the next entry's data in bucket order (newest
 * first within a bucket), or null when the table is exhausted. An
 * unregistered handle gives (void *)-1 (all bits set), neither null nor data.
 */
CONFIGD_API void *h_next(htable_t h, int more);
/*
 * Releases every entry's data with rel (when given), frees every entry, the
 * bucket array and the descriptor, and unregisters the handle; a cursor
 * inside this table is dropped (exhausted). A null or unregistered handle
 * changes nothing.
 */
CONFIGD_API void h_destroy(htable_t h, h_release_fn rel);

CONFIGD_END_DECLS

#endif
