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
    char *key;                    /* owned copy */
    void *data;                   /* the caller's; not owned */
    struct hash_entry *next;      /* next entry of the same chain */
} hash_entry;

/* The handle of a table: the address of its bucket array. */
typedef hash_entry **htable_t;

typedef struct htable {
    hash_entry **buckets;         /* the handle */
    uint32_t size;                /* number of buckets, always odd */
    uint32_t entries;
    struct htable *next;          /* registry link */
} htable;

/* Release function for stored data; may be null wherever one is taken. */
typedef void (*h_release_fn)(void *data);

/* New table with the requested count made odd (0 -> 1). Allocation may end the sample. */
CONFIGD_API htable_t h_create(int nbuckets);
/* The data under key, or null (absent key or unregistered handle). */
CONFIGD_API void *h_lookup(htable_t h, const char *key);
/*
 * Stores data under key: 1, or 0 for an unregistered handle. A present key
 * has its old data released (when rel is given) and replaced in place.
 */
CONFIGD_API int h_enter(htable_t h, const char *key, void *data, h_release_fn rel);
/* Removes key's entry, releasing its data, and resets the shared cursor. */
CONFIGD_API void h_remove(htable_t h, const char *key, h_release_fn rel);
/* Number of entries, or -1 for an unregistered handle. */
CONFIGD_API int h_entries(htable_t h);
/*
 * 0 resets the cursor to this table and returns null; nonzero returns the
 * next entry's data or null when exhausted. An unregistered handle gives
 * (void *)-1 (all bits set).
 */
CONFIGD_API void *h_next(htable_t h, int more);
/* Releases every entry (with rel when given) and the table; null/unregistered is a no-op. */
CONFIGD_API void h_destroy(htable_t h, h_release_fn rel);

CONFIGD_END_DECLS

#endif
