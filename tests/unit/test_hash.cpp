// The chained hash table: sizing, the character-sum hash, entering and
// replacing, removal and the shared cursor, the registry of handles, and
// exhausted memory.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "configd/hash.h"
#include "configd/misc.h"
#include "internal.h"
#include "testhost.h"

namespace {

void *const ALL_ONES = reinterpret_cast<void *>(UINTPTR_MAX);

// Records what a release function was given.
std::vector<void *> released;
void record_release(void *p) { released.push_back(p); }

class Hash : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        th_clear_log();
        configd_fail_alloc(0, 0);
    }
    void TearDown() override { configd_fail_alloc(0, 0); }
};

// Every data pointer a full walk hands out, in order.
std::vector<void *> walk(htable_t h) {
    std::vector<void *> out;
    EXPECT_EQ(h_next(h, 0), nullptr);
    while (void *d = h_next(h, 1)) out.push_back(d);
    return out;
}

TEST_F(Hash, BucketCountIsMadeOdd) {
    struct {
        int request;
        uint32_t size;
    } cases[] = {{10, 11}, {7, 7}, {0, 1}, {1, 1}, {-5, 1}};
    for (auto c : cases) {
        htable_t h = h_create(c.request);
        htable *t = h_table_lookup(h);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->buckets, h);
        EXPECT_EQ(t->size, c.size) << c.request;
        EXPECT_EQ(h_entries(h), 0);
        h_destroy(h, nullptr);
    }
}

TEST_F(Hash, CharacterSumHash) {
    struct {
        const char *key;
        uint32_t nbuckets, bucket;
    } cases[] = {
        {"AB", 11, 1},                                 // 33 + 34 = 67
        {"", 11, 0},      {"", 1, 0}, {"\xe0", 7, 3},  // -32 - 32 = -64, reduced as 4294967232
        {"A\xe0", 11, 6},                              // 33 - 64 = -31, reduced as 4294967265
        {"\xff", 11, 4},                               // -1 - 32 = -33
        {" ", 5, 0},                                   // the blank counts 0
    };
    for (auto c : cases) EXPECT_EQ(h_hash(c.key, c.nbuckets), c.bucket) << c.key;
}

TEST_F(Hash, EnterLookupAndReplace) {
    htable_t h = h_create(10);
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(h_enter(h, "sd0", &a, record_release), 1);
    EXPECT_EQ(h_enter(h, "sd1", &b, record_release), 1);
    EXPECT_EQ(h_lookup(h, "sd0"), &a);
    EXPECT_EQ(h_lookup(h, "sd1"), &b);
    EXPECT_EQ(h_lookup(h, "sd2"), nullptr);
    EXPECT_EQ(h_lookup(h, "sd"), nullptr);

    // The same key again: the first data is released once, one entry stays.
    EXPECT_EQ(h_enter(h, "sd0", &c, record_release), 1);
    EXPECT_EQ(released, (std::vector<void *>{&a}));
    EXPECT_EQ(h_lookup(h, "sd0"), &c);
    EXPECT_EQ(h_entries(h), 2);

    // Entering the stored data again under its own key does not release it.
    EXPECT_EQ(h_enter(h, "sd0", &c, record_release), 1);
    EXPECT_EQ(released.size(), 1u);
    EXPECT_EQ(h_lookup(h, "sd0"), &c);

    // Without a release function the old data is simply replaced.
    EXPECT_EQ(h_enter(h, "sd1", &a, nullptr), 1);
    EXPECT_EQ(h_lookup(h, "sd1"), &a);
    EXPECT_EQ(released.size(), 1u);

    // The key is copied: the caller's buffer may change.
    char key[] = "st4";
    h_enter(h, key, &b, nullptr);
    key[2] = '5';
    EXPECT_EQ(h_lookup(h, "st4"), &b);
    EXPECT_EQ(h_lookup(h, "st5"), nullptr);

    // A null key is never stored.
    EXPECT_EQ(h_enter(h, nullptr, &a, nullptr), 0);
    EXPECT_EQ(h_lookup(h, nullptr), nullptr);
    h_remove(h, nullptr, record_release);
    EXPECT_EQ(h_entries(h), 3);

    released.clear();
    h_destroy(h, record_release);
    std::multiset<void *> got(released.begin(), released.end());
    EXPECT_EQ(got, (std::multiset<void *>{&c, &a, &b}));
}

TEST_F(Hash, WalkIsBucketOrderNewestFirst) {
    htable_t h = h_create(10);  // 11 buckets
    static char A[] = "A", B[] = "B", C[] = "C", AB[] = "AB";
    // A: 33 -> bucket 0; B: 34 -> 1; AB: 67 -> 1; C: 35 -> 2.
    for (char *k : {A, B, C, AB}) h_enter(h, k, k, nullptr);
    EXPECT_EQ(walk(h), (std::vector<void *>{A, AB, B, C}));
    // An exhausted walk stays exhausted.
    EXPECT_EQ(h_next(h, 1), nullptr);
    EXPECT_EQ(h_next(h, 1), nullptr);
    h_destroy(h, nullptr);

    htable_t empty = h_create(3);
    EXPECT_TRUE(walk(empty).empty());
    h_destroy(empty, nullptr);
}

TEST_F(Hash, RemoveReleasesAndRestartsTheCursor) {
    htable_t h = h_create(1);  // one chain: newest first
    static int d[3];
    h_enter(h, "k0", &d[0], nullptr);
    h_enter(h, "k1", &d[1], nullptr);
    h_enter(h, "k2", &d[2], nullptr);

    EXPECT_EQ(h_next(h, 0), nullptr);
    EXPECT_EQ(h_next(h, 1), &d[2]);
    // An absent key changes nothing, the cursor included.
    h_remove(h, "k9", record_release);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(h_next(h, 1), &d[1]);

    h_remove(h, "k1", record_release);
    EXPECT_EQ(released, (std::vector<void *>{&d[1]}));
    EXPECT_EQ(h_entries(h), 2);
    EXPECT_EQ(h_lookup(h, "k1"), nullptr);
    // The walk starts again from the first bucket.
    EXPECT_EQ(h_next(h, 1), &d[2]);
    EXPECT_EQ(h_next(h, 1), &d[0]);
    EXPECT_EQ(h_next(h, 1), nullptr);
    h_destroy(h, nullptr);
}

// The removal scan of change detection: remove as you walk; every removal
// restarts the walk, which still ends with exactly the kept entries.
TEST_F(Hash, WalkThatRemovesEverySecondEntryEnds) {
    htable_t h = h_create(7);
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) keys.push_back("node" + std::to_string(i));
    for (auto &k : keys) h_enter(h, k.c_str(), &k, nullptr);

    std::set<std::string> removed;
    int met = 0, steps = 0;
    h_next(h, 0);
    while (auto *k = static_cast<std::string *>(h_next(h, 1))) {
        ASSERT_LT(++steps, 10000);
        if (++met % 2 == 0) {
            removed.insert(*k);
            h_remove(h, k->c_str(), nullptr);
        }
    }
    EXPECT_FALSE(removed.empty());
    EXPECT_EQ(h_entries(h), (int)(keys.size() - removed.size()));
    std::set<std::string> left;
    for (void *p : walk(h)) left.insert(*static_cast<std::string *>(p));
    for (auto &k : keys) EXPECT_EQ(left.count(k) == 1, removed.count(k) == 0) << k;
    h_destroy(h, nullptr);
}

TEST_F(Hash, UnregisteredHandlesGiveNothing) {
    hash_entry *never[3] = {nullptr, nullptr, nullptr};
    htable_t dead = h_create(5);
    int x = 0;
    h_enter(dead, "k", &x, nullptr);
    h_destroy(dead, nullptr);

    for (htable_t h : {static_cast<htable_t>(never), dead, static_cast<htable_t>(nullptr)}) {
        EXPECT_EQ(h_table_lookup(h), nullptr);
        EXPECT_EQ(h_entries(h), -1);
        EXPECT_EQ(h_next(h, 0), ALL_ONES);
        EXPECT_EQ(h_next(h, 1), ALL_ONES);
        EXPECT_EQ(h_lookup(h, "k"), nullptr);
        EXPECT_EQ(h_enter(h, "k", &x, record_release), 0);
        h_remove(h, "k", record_release);
        h_destroy(h, record_release);
    }
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(never[0], nullptr);  // the foreign array was not touched
}

TEST_F(Hash, RegistryFollowsCreationAndDestruction) {
    htable_t a = h_create(3), b = h_create(3);
    int da = 1, db = 2;
    h_enter(a, "k", &da, nullptr);
    h_enter(b, "k", &db, nullptr);
    // Alternating handles go past the one-entry cache each time.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h_lookup(a, "k"), &da);
        EXPECT_EQ(h_lookup(b, "k"), &db);
    }
    h_destroy(a, nullptr);
    EXPECT_EQ(h_entries(a), -1);
    EXPECT_EQ(h_lookup(b, "k"), &db);

    // A new table, possibly at the destroyed one's address, is its own.
    htable_t c = h_create(3);
    EXPECT_EQ(h_entries(c), 0);
    EXPECT_EQ(h_lookup(c, "k"), nullptr);
    EXPECT_EQ(h_table_lookup(c)->buckets, c);
    if (c != a) {
        EXPECT_EQ(h_entries(a), -1);
    }
    h_destroy(c, nullptr);
    h_destroy(b, nullptr);
}

TEST_F(Hash, DestroyDropsACursorInsideTheTable) {
    htable_t a = h_create(3), b = h_create(3);
    int d = 0;
    h_enter(a, "k", &d, nullptr);
    h_enter(b, "k", &d, nullptr);
    h_next(a, 0);
    h_destroy(a, nullptr);
    // Without a reset the cursor is exhausted, not pointing into freed entries.
    EXPECT_EQ(h_next(b, 1), nullptr);
    EXPECT_EQ(walk(b), (std::vector<void *>{&d}));
    h_destroy(b, nullptr);
}

TEST_F(Hash, ExhaustedMemoryEndsTheSampleAndLeavesTablesWhole) {
    const std::string calloc_msg = "calloc: " + std::string(strerror(ENOMEM)) + "\n";
    const std::string malloc_msg = "malloc: " + std::string(strerror(ENOMEM)) + "\n";

    configd_fail_alloc(1, 0);
    htable_t h = nullptr;
    EXPECT_TRUE(th_fatal([&] { h = h_create(5); }));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{calloc_msg}));

    // Fail each allocation of "create, then enter five keys" in turn until the
    // sequence completes; a table left by a failure is whole and is destroyed.
    static int d[5];
    static const char *const keys[] = {"a", "b", "c", "d", "e"};
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 20);
        th_clear_log();
        h = nullptr;
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] {
            h = h_create(4);
            for (int i = 0; i < 5; ++i) h_enter(h, keys[i], &d[i], nullptr);
        });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            EXPECT_EQ(n, 7);  // one allocation for the table, one per key
            EXPECT_EQ(h_entries(h), 5);
            h_destroy(h, nullptr);
            break;
        }
        EXPECT_EQ(th_log_texts(), (std::vector<std::string>{n == 1 ? calloc_msg : malloc_msg}));
        if (n == 1) {
            EXPECT_EQ(h, nullptr);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h_entries(h), (int)n - 2);
        for (long i = 0; i < n - 2; ++i) EXPECT_EQ(h_lookup(h, keys[i]), &d[i]);
        EXPECT_EQ(h_lookup(h, keys[n - 2]), nullptr);
        h_destroy(h, nullptr);
    }
    // Replacing data allocates nothing.
    h = h_create(3);
    h_enter(h, "k", &d[0], nullptr);
    configd_fail_alloc(1, 1);
    EXPECT_FALSE(th_fatal([&] { h_enter(h, "k", &d[1], nullptr); }));
    configd_fail_alloc(0, 0);
    EXPECT_EQ(h_lookup(h, "k"), &d[1]);
    h_destroy(h, nullptr);
}

}  // namespace
