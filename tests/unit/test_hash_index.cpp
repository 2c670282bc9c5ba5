// The table's lookup index: lookups stay right through many enters and
// removals, the walk keeps the character-sum order, growth under exhausted
// memory leaves the table whole, and a release that ends the sample during
// destruction leaves a table that still finds what it holds.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "configd/hash.h"
#include "configd/internal.h"
#include "configd/misc.h"
#include "testhost.h"

namespace {

class HashIndex : public ::testing::Test {
protected:
    void SetUp() override {
        th_clear_log();
        configd_fail_alloc(0, 0);
    }
    void TearDown() override { configd_fail_alloc(0, 0); }
};

// What the table must hold and show: the data per key, and each bucket's
// chain newest first, placed by the character sum.
struct Model {
    uint32_t size;
    std::map<std::string, void *> data;
    std::vector<std::vector<std::string>> chains;

    explicit Model(uint32_t n) : size(n), chains(n) {}
    void enter(const std::string &k, void *d) {
        if (!data.count(k)) {
            auto &c = chains[h_hash(k.c_str(), size)];
            c.insert(c.begin(), k);
        }
        data[k] = d;
    }
    void remove(const std::string &k) {
        if (!data.erase(k)) return;
        auto &c = chains[h_hash(k.c_str(), size)];
        c.erase(std::find(c.begin(), c.end(), k));
    }
    std::vector<void *> walk() const {
        std::vector<void *> out;
        for (const auto &c : chains)
            for (const auto &k : c) out.push_back(data.at(k));
        return out;
    }
};

std::vector<void *> walk(htable_t h) {
    std::vector<void *> out;
    EXPECT_EQ(h_next(h, 0), nullptr);
    while (void *d = h_next(h, 1)) out.push_back(d);
    return out;
}

void expect_same(htable_t h, const Model &m, const std::vector<std::string> &probe) {
    ASSERT_EQ(h_entries(h), (int)m.data.size());
    for (const auto &k : probe) {
        auto it = m.data.find(k);
        ASSERT_EQ(h_lookup(h, k.c_str()), it == m.data.end() ? nullptr : it->second) << k;
    }
    EXPECT_EQ(walk(h), m.walk());
}

// Keys that differ only in their digits: their character sums crowd into a
// few buckets, the case the index is for.
std::string disk_key(int i) { return "system.board(0).pci(3).glm(7).sd(" + std::to_string(i) + ")"; }

TEST_F(HashIndex, LookupsAndWalkOrderThroughManyEntersAndRemovals) {
    // Small, odd and large bucket counts; the small ones make the index grow.
    for (int buckets : {0, 10, 4000}) {
        SCOPED_TRACE(buckets);
        htable_t h = h_create(buckets);
        Model m(h_table_lookup(h)->size);
        const int N = 6000;
        std::vector<std::string> keys;
        for (int i = 0; i < N; ++i) keys.push_back(disk_key(i));
        static int cell[N];
        std::mt19937 rng(buckets + 7);

        for (int i = 0; i < N; ++i) {
            ASSERT_EQ(h_enter(h, keys[i].c_str(), &cell[i], nullptr), 1);
            m.enter(keys[i], &cell[i]);
        }
        expect_same(h, m, keys);
        // Remove a random two thirds, replace some data, enter some again.
        for (int round = 0; round < 3; ++round) {
            for (int j = 0; j < N; ++j) {
                int i = (int)(rng() % N);
                switch (rng() % 3) {
                case 0:
                    h_remove(h, keys[i].c_str(), nullptr);
                    m.remove(keys[i]);
                    break;
                case 1:
                    h_enter(h, keys[i].c_str(), &cell[(i + 1) % N], nullptr);
                    m.enter(keys[i], &cell[(i + 1) % N]);
                    break;
                default:
                    h_remove(h, keys[i].c_str(), nullptr);
                    m.remove(keys[i]);
                    h_remove(h, keys[(i + 1) % N].c_str(), nullptr);
                    m.remove(keys[(i + 1) % N]);
                    break;
                }
            }
            expect_same(h, m, keys);
        }
        // Empty it completely and fill it again: nothing of the past remains.
        for (const auto &k : keys) h_remove(h, k.c_str(), nullptr);
        for (const auto &k : keys) m.remove(k);
        expect_same(h, m, keys);
        for (int i = N - 1; i >= 0; i -= 3) {
            h_enter(h, keys[i].c_str(), &cell[i], nullptr);
            m.enter(keys[i], &cell[i]);
        }
        expect_same(h, m, keys);
        h_destroy(h, nullptr);
    }
}

TEST_F(HashIndex, KeysWithTheSameSumAndPrefixesStayApart) {
    htable_t h = h_create(1);
    // "ab" and "ba" have the same sum; "a" is a prefix of "ab"; "" is a key.
    static int d[5];
    const char *keys[] = {"ab", "ba", "a", "", "\xe9t\xe9"};
    for (int i = 0; i < 5; ++i) h_enter(h, keys[i], &d[i], nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h_lookup(h, keys[i]), &d[i]) << i;
    EXPECT_EQ(h_lookup(h, "b"), nullptr);
    EXPECT_EQ(h_lookup(h, "abc"), nullptr);
    h_remove(h, "ab", nullptr);
    EXPECT_EQ(h_lookup(h, "ba"), &d[1]);
    EXPECT_EQ(h_lookup(h, "ab"), nullptr);
    EXPECT_EQ(walk(h), (std::vector<void *>{&d[4], &d[3], &d[2], &d[1]}));
    h_destroy(h, nullptr);
}

// A table of one bucket starts with an index of 16 slots and grows when the
// ninth entry comes. Fail each allocation of that enter in turn: the table
// keeps its eight entries, their order and their lookups.
TEST_F(HashIndex, ExhaustedMemoryWhileGrowingLeavesTheTableWhole) {
    static int d[9];
    std::vector<std::string> keys;
    for (int i = 0; i < 9; ++i) keys.push_back("sd" + std::to_string(i));
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 5);
        htable_t h = h_create(1);
        Model m(1);
        for (int i = 0; i < 8; ++i) {
            h_enter(h, keys[i].c_str(), &d[i], nullptr);
            m.enter(keys[i], &d[i]);
        }
        th_clear_log();
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { h_enter(h, keys[8].c_str(), &d[8], nullptr); });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            EXPECT_EQ(n, 3);  // the larger index, then the entry
            m.enter(keys[8], &d[8]);
            expect_same(h, m, keys);
            h_destroy(h, nullptr);
            break;
        }
        EXPECT_EQ(th_log_texts().size(), 1u);
        expect_same(h, m, keys);
        // The table goes on working after the failure.
        h_remove(h, keys[3].c_str(), nullptr);
        m.remove(keys[3]);
        h_enter(h, keys[8].c_str(), &d[8], nullptr);
        m.enter(keys[8], &d[8]);
        expect_same(h, m, keys);
        h_destroy(h, nullptr);
    }
}

int releases_before_exit = 0;
void exit_on_release(void *) {
    if (--releases_before_exit == 0) do_exit(_error2("release failed\n"));
}

TEST_F(HashIndex, ReleaseEndingTheSampleDuringDestroyLeavesAConsistentTable) {
    htable_t h = h_create(3);
    std::vector<std::string> keys;
    static int d[40];
    for (int i = 0; i < 40; ++i) keys.push_back(disk_key(i));
    for (int i = 0; i < 40; ++i) h_enter(h, keys[i].c_str(), &d[i], nullptr);
    releases_before_exit = 10;
    EXPECT_TRUE(th_fatal([&] { h_destroy(h, exit_on_release); }));
    ASSERT_EQ(h_entries(h), 30);
    std::vector<void *> left = walk(h);
    ASSERT_EQ(left.size(), 30u);
    for (int i = 0; i < 40; ++i) {
        void *got = h_lookup(h, keys[i].c_str());
        bool kept = std::find(left.begin(), left.end(), &d[i]) != left.end();
        EXPECT_EQ(got, kept ? &d[i] : nullptr) << keys[i];
    }
    h_destroy(h, nullptr);
    EXPECT_EQ(h_entries(h), -1);
}

}  // namespace
