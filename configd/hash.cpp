// hash.cpp - the string-keyed chained hash table behind every table of the
// library and of the modules.
//
// A table is known to its callers only by its bucket array (the handle). The
// registry of live descriptors, with a one-entry cache in front of it, turns
// a handle back into its descriptor, so that a handle never created or
// already destroyed is recognised without being dereferenced. One iteration
// cursor serves all tables.

#include "configd/hash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "configd/internal.h"
#include "configd/misc.h"

/* ======================================================================== */
/* Module state                                                             */
/* ======================================================================== */

namespace {

htable *h_table_list = nullptr;  // live descriptors, the newest first
htable *htable_cache = nullptr;  // what the last handle lookup found, or null

// The shared cursor. iter_table is the table whose chain iter_entry points
// into; it lets h_destroy drop a cursor that would otherwise point into freed
// entries. Until the first reset the cursor is exhausted.
uint32_t iter_bucket = UINT32_MAX;
hash_entry *iter_entry = nullptr;
htable *iter_table = nullptr;

// The descriptor and its bucket array are one block: the descriptor first,
// then the chain heads. One allocation means a table is never left half-made
// by exhausted memory.
constexpr size_t HDR_SLOTS = (sizeof(htable) + sizeof(hash_entry *) - 1) / sizeof(hash_entry *);
static_assert(alignof(htable) <= alignof(hash_entry *), "descriptor fits the block's alignment");

// Likewise an entry carries its key copy right behind it.
char *entry_key_area(hash_entry *e) { return reinterpret_cast<char *>(e + 1); }

void cursor_reset(htable *t) {
    iter_table = t;
    iter_bucket = 0;
    iter_entry = t->buckets[0];
}

hash_entry *find_entry(const htable *t, const char *key) {
    for (hash_entry *e = t->buckets[h_hash(key, t->size)]; e; e = e->next)
        if (strcmp(e->key, key) == 0) return e;
    return nullptr;
}

}  // namespace

/* ======================================================================== */
/* Internals                                                                */
/* ======================================================================== */

uint32_t h_hash(const char *key, uint32_t nbuckets) {
    if (!key || nbuckets == 0) return 0;
    // Each character counts as a signed 8-bit value minus 32; the sum is kept
    // in unsigned 32-bit arithmetic, which wraps exactly as the 32-bit signed
    // sum would, and is reduced as an unsigned number.
    uint32_t sum = 0;
    for (const char *p = key; *p; ++p) sum += (uint32_t)((int32_t)(signed char)*p - 32);
    return sum % nbuckets;
}

htable *h_table_lookup(htable_t handle) {
    if (!handle) return nullptr;
    if (htable_cache && htable_cache->buckets == handle) return htable_cache;
    htable *t = h_table_list;
    while (t && t->buckets != handle) t = t->next;
    htable_cache = t;
    return t;
}

/* ======================================================================== */
/* API                                                                      */
/* ======================================================================== */

htable_t h_create(int nbuckets) {
    // A negative request is taken as 0, so it yields one bucket.
    uint32_t size = (uint32_t)(nbuckets > 0 ? nbuckets : 0) | 1u;
    void **block = static_cast<void **>(cfcalloc(HDR_SLOTS + (size_t)size, sizeof(hash_entry *)));
    htable *t = reinterpret_cast<htable *>(block);
    t->buckets = reinterpret_cast<hash_entry **>(block + HDR_SLOTS);
    t->size = size;
    t->entries = 0;
    t->next = h_table_list;
    h_table_list = t;
    return t->buckets;
}

void *h_lookup(htable_t h, const char *key) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return nullptr;
    hash_entry *e = find_entry(t, key);
    return e ? e->data : nullptr;
}

int h_enter(htable_t h, const char *key, void *data, h_release_fn rel) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return 0;
    hash_entry *e = find_entry(t, key);
    if (e) {
        // The new data is stored before the old is released, and data entered
        // again under its own key is not released: the table never keeps a
        // pointer to what it has just handed to the release function.
        void *old = e->data;
        e->data = data;
        if (rel && old != data) rel(old);
        return 1;
    }
    size_t klen = strlen(key);
    e = static_cast<hash_entry *>(cfmalloc(sizeof(hash_entry) + klen + 1));
    e->key = entry_key_area(e);
    memcpy(e->key, key, klen + 1);
    e->data = data;
    hash_entry **head = &t->buckets[h_hash(key, t->size)];
    e->next = *head;
    *head = e;
    t->entries++;
    return 1;
}

void h_remove(htable_t h, const char *key, h_release_fn rel) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return;
    hash_entry **link = &t->buckets[h_hash(key, t->size)];
    while (*link && strcmp((*link)->key, key) != 0) link = &(*link)->next;
    hash_entry *e = *link;
    if (!e) return;
    *link = e->next;
    t->entries--;
    // The cursor restarts before the entry goes, so it never points at it.
    cursor_reset(t);
    void *data = e->data;
    free(e);
    // The entry is gone before the release runs, so a release that ends the
    // sample leaves the table consistent.
    if (rel) rel(data);
}

int h_entries(htable_t h) {
    htable *t = h_table_lookup(h);
    return t ? (int)t->entries : -1;
}

void *h_next(htable_t h, int more) {
    htable *t = h_table_lookup(h);
    if (!t) return reinterpret_cast<void *>(UINTPTR_MAX);
    if (!more) {
        cursor_reset(t);
        return nullptr;
    }
    if (iter_bucket >= t->size) return nullptr;
    for (;;) {
        if (iter_entry) {
            hash_entry *e = iter_entry;
            iter_entry = e->next;
            return e->data;
        }
        if (++iter_bucket >= t->size) return nullptr;
        iter_entry = t->buckets[iter_bucket];
        iter_table = t;
    }
}

void h_destroy(htable_t h, h_release_fn rel) {
    if (!h) return;
    // The registry itself is walked, not the cache.
    htable **link = &h_table_list;
    while (*link && (*link)->buckets != h) link = &(*link)->next;
    htable *t = *link;
    if (!t) return;

    // A cursor inside this table would point into freed entries.
    if (iter_table == t) {
        iter_table = nullptr;
        iter_entry = nullptr;
        iter_bucket = UINT32_MAX;
    }
    // Bucket by bucket; each entry leaves its chain before its data is
    // released, so a release that ends the sample leaves a smaller but still
    // consistent, registered table.
    for (uint32_t b = 0; b < t->size; ++b) {
        while (hash_entry *e = t->buckets[b]) {
            t->buckets[b] = e->next;
            t->entries--;
            void *data = e->data;
            free(e);
            if (rel) rel(data);
        }
    }
    // A release function may have created or destroyed other tables, so the
    // registry link is found again.
    for (link = &h_table_list; *link != t; link = &(*link)->next) {
    }
    *link = t->next;
    if (htable_cache == t) htable_cache = nullptr;
    free(t);  // the block holds the bucket array too
}
