// hash.cpp - the string-keyed chained hash table behind every table of the
// library and of the modules.
//
// A table is known to its callers only by its bucket array (the handle). The
// registry of live descriptors, with a one-entry cache in front of it, turns
// a handle back into its descriptor, so that a handle never created or
// already destroyed is recognised without being dereferenced. One iteration
// cursor serves all tables.
//
// The buckets and their chains are placed by the character sum, and that
// placement is what a walk with h_next shows. The sum spreads keys that
// differ only in their digits over a few hundred buckets whatever the table's
// size, so lookups do not walk the chains: every table also keeps a lookup
// index, an open-addressing array of entry pointers placed by a hash that
// spreads, with linear probing and deletion by backward shift (no tombstones).
// The index is never more than half full; it doubles before an entry is added
// that would pass that, and the new array is made before anything changes,
// so exhausted memory leaves the table as it was.

#include "configd/hash.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "configd/internal.h"
#include "configd/misc.h"

/* ======================================================================== */
/* Types                                                                    */
/* ======================================================================== */

namespace {

// A table is one block: this header (the descriptor first, so a descriptor
// pointer is a block pointer), the chain heads, then the first lookup index.
// One allocation means a table is never left half-made by exhausted memory.
struct table_block {
    htable t;
    hash_entry **index;    // the lookup index: index_mask + 1 slots
    uint32_t index_mask;   // slots - 1; the slot count is a power of two
    uint32_t index_shift;  // 64 - log2(slots)
};

// An entry is one block: the public record, the private links of the index
// and the chain, then the key copy.
struct entry_block {
    hash_entry e;
    hash_entry **link;  // the pointer that points at this entry in its chain
    uint64_t spread;    // the index hash of the key
};

constexpr size_t HDR_SLOTS = (sizeof(table_block) + sizeof(hash_entry *) - 1) / sizeof(hash_entry *);
static_assert(alignof(table_block) <= alignof(hash_entry *), "descriptor fits the block's alignment");
static_assert(offsetof(table_block, t) == 0, "a descriptor pointer is its block's pointer");
static_assert(offsetof(entry_block, e) == 0, "an entry pointer is its block's pointer");

constexpr uint32_t MIN_INDEX_SLOTS = 16;

table_block *block_of(htable *t) { return reinterpret_cast<table_block *>(t); }
entry_block *ext_of(hash_entry *e) { return reinterpret_cast<entry_block *>(e); }
char *entry_key_area(hash_entry *e) { return reinterpret_cast<char *>(ext_of(e) + 1); }
// The first index lives inside the table's block, right after the buckets.
hash_entry **inline_index(table_block *b) { return b->t.buckets + b->t.size; }

/* ======================================================================== */
/* Module state                                                             */
/* ======================================================================== */

htable *h_table_list = nullptr;  // live descriptors, the newest first
htable *htable_cache = nullptr;  // what the last handle lookup found, or null

// The shared cursor. iter_table is the table whose chain iter_entry points
// into; it lets h_destroy drop a cursor that would otherwise point into freed
// entries. Until the first reset the cursor is exhausted.
uint32_t iter_bucket = UINT32_MAX;
hash_entry *iter_entry = nullptr;
htable *iter_table = nullptr;

/* ======================================================================== */
/* The lookup index                                                         */
/* ======================================================================== */

// 64-bit FNV-1a of the key; the slot is taken from the top bits of its
// product with an odd constant, which mixes every bit of it into them.
uint64_t spread_hash(const char *key, size_t *len) {
    uint64_t h = 0xcbf29ce484222325ull;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(key);
    for (; *p; ++p) h = (h ^ *p) * 0x100000001b3ull;
    *len = (size_t)(reinterpret_cast<const char *>(p) - key);
    return h;
}

uint32_t home_slot(const table_block *b, uint64_t spread) {
    return (uint32_t)((spread * 0x9e3779b97f4a7c15ull) >> b->index_shift) & b->index_mask;
}

uint32_t log2_of(uint64_t pow2) {
    uint32_t n = 0;
    while (pow2 > 1) {
        pow2 >>= 1;
        ++n;
    }
    return n;
}

// Slots for a table of nbuckets buckets: creators size a table to one or two
// buckets per expected entry, so half again the bucket count keeps the index
// at most half full without growing.
uint64_t index_slots_for(uint32_t nbuckets) {
    uint64_t want = (uint64_t)nbuckets + nbuckets / 2, slots = MIN_INDEX_SLOTS;
    while (slots < want) slots <<= 1;
    return slots;
}

void index_set(table_block *b, hash_entry **index, uint64_t slots) {
    b->index = index;
    b->index_mask = (uint32_t)(slots - 1);
    b->index_shift = 64 - log2_of(slots);
}

void index_put(table_block *b, hash_entry *e) {
    uint32_t i = home_slot(b, ext_of(e)->spread);
    while (b->index[i]) i = (i + 1) & b->index_mask;
    b->index[i] = e;
}

// The slot that holds key's entry, or -1.
int64_t index_find(const table_block *b, const char *key, uint64_t spread) {
    for (uint32_t i = home_slot(b, spread);; i = (i + 1) & b->index_mask) {
        hash_entry *e = b->index[i];
        if (!e) return -1;
        if (ext_of(e)->spread == spread && strcmp(e->key, key) == 0) return i;
    }
}

// Empties slot i and moves later entries of its probe run back, so that every
// entry stays reachable from its home slot without tombstones.
void index_erase(table_block *b, uint32_t i) {
    const uint32_t mask = b->index_mask;
    for (uint32_t j = (i + 1) & mask; b->index[j]; j = (j + 1) & mask) {
        uint32_t home = home_slot(b, ext_of(b->index[j])->spread);
        // The entry at j may fill the hole unless its home lies after the
        // hole, up to j, on the cycle.
        if (((j - home) & mask) >= ((j - i) & mask)) {
            b->index[i] = b->index[j];
            i = j;
        }
    }
    b->index[i] = nullptr;
}

void index_erase_entry(table_block *b, hash_entry *e) {
    uint32_t i = home_slot(b, ext_of(e)->spread);
    while (b->index[i] != e) i = (i + 1) & b->index_mask;
    index_erase(b, i);
}

// Makes room for one more entry. The larger array is allocated before the
// table changes: exhausted memory ends the sample with the table as it was.
void index_reserve_one(table_block *b) {
    uint64_t slots = (uint64_t)b->index_mask + 1;
    if (((uint64_t)b->t.entries + 1) * 2 <= slots) return;
    uint64_t grown = slots * 2;
    hash_entry **index = static_cast<hash_entry **>(cfcalloc((size_t)grown, sizeof(hash_entry *)));
    hash_entry **old = b->index;
    index_set(b, index, grown);
    for (uint64_t i = 0; i < slots; ++i)
        if (old[i]) index_put(b, old[i]);
    if (old != inline_index(b)) free(old);
}

/* ======================================================================== */
/* Chains                                                                   */
/* ======================================================================== */

void chain_push(hash_entry **head, hash_entry *e) {
    e->next = *head;
    if (e->next) ext_of(e->next)->link = &e->next;
    ext_of(e)->link = head;
    *head = e;
}

void chain_unlink(hash_entry *e) {
    *ext_of(e)->link = e->next;
    if (e->next) ext_of(e->next)->link = ext_of(e)->link;
}

void cursor_reset(htable *t) {
    iter_table = t;
    iter_bucket = 0;
    iter_entry = t->buckets[0];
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
    uint64_t slots = index_slots_for(size);
    void **block =
        static_cast<void **>(cfcalloc((size_t)(HDR_SLOTS + (uint64_t)size + slots), sizeof(hash_entry *)));
    table_block *b = reinterpret_cast<table_block *>(block);
    htable *t = &b->t;
    t->buckets = reinterpret_cast<hash_entry **>(block + HDR_SLOTS);
    t->size = size;
    t->entries = 0;
    index_set(b, inline_index(b), slots);
    t->next = h_table_list;
    h_table_list = t;
    return t->buckets;
}

void *h_lookup(htable_t h, const char *key) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return nullptr;
    table_block *b = block_of(t);
    size_t len;
    int64_t i = index_find(b, key, spread_hash(key, &len));
    return i < 0 ? nullptr : b->index[i]->data;
}

int h_enter(htable_t h, const char *key, void *data, h_release_fn rel) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return 0;
    table_block *b = block_of(t);
    size_t klen;
    uint64_t spread = spread_hash(key, &klen);
    int64_t i = index_find(b, key, spread);
    if (i >= 0) {
        // The new data is stored before the old is released, and data entered
        // again under its own key is not released: the table never keeps a
        // pointer to what it has just handed to the release function.
        hash_entry *e = b->index[i];
        void *old = e->data;
        e->data = data;
        if (rel && old != data) rel(old);
        return 1;
    }
    // Both allocations come before the table changes.
    index_reserve_one(b);
    hash_entry *e = static_cast<hash_entry *>(cfmalloc(sizeof(entry_block) + klen + 1));
    e->key = entry_key_area(e);
    memcpy(e->key, key, klen + 1);
    e->data = data;
    ext_of(e)->spread = spread;
    chain_push(&t->buckets[h_hash(key, t->size)], e);
    index_put(b, e);
    t->entries++;
    return 1;
}

void h_remove(htable_t h, const char *key, h_release_fn rel) {
    htable *t = h_table_lookup(h);
    if (!t || !key) return;
    table_block *b = block_of(t);
    size_t len;
    int64_t i = index_find(b, key, spread_hash(key, &len));
    if (i < 0) return;
    hash_entry *e = b->index[i];
    index_erase(b, (uint32_t)i);
    chain_unlink(e);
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
    table_block *b = block_of(t);

    // A cursor inside this table would point into freed entries.
    if (iter_table == t) {
        iter_table = nullptr;
        iter_entry = nullptr;
        iter_bucket = UINT32_MAX;
    }
    // Bucket by bucket; each entry leaves its chain and the index before its
    // data is released, so a release that ends the sample leaves a smaller
    // but still consistent, registered table.
    for (uint32_t i = 0; i < t->size; ++i) {
        while (hash_entry *e = t->buckets[i]) {
            index_erase_entry(b, e);
            chain_unlink(e);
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
    if (b->index != inline_index(b)) free(b->index);
    free(b);  // the block holds the bucket array and the first index too
}
