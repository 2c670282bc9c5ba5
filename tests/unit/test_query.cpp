// The property query: over a cache built by hand, the strings of one call,
// the header record, iteration and its state, results longer than the
// contract's 256 bytes, a failing allocation in the middle of a row and a
// cache abandoned half-built; over a small simulated machine with a platform
// vector of the test's own, the "system" requests that run a sample.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "asm_support.h"
#include "isolated.h"
#include "machine.h"
#include "testhost.h"

using namespace asmt;

namespace {

struct Row {
    int rc = 0;
    std::vector<std::string> s;
};

// One query; the strings are copied and the host's buffers released.
Row query(const char *type, int iterate, std::vector<const char *> names = {}) {
    char *res[32] = {};
    Row r;
    std::vector<char *> nm;
    for (const char *n : names) nm.push_back(const_cast<char *>(n));
    g_index = -7;
    bool fatal = th_fatal([&] {
        r.rc = config_get_properties(res, type, iterate, int(nm.size()), nm.empty() ? nullptr : nm.data());
    });
    EXPECT_FALSE(fatal);
    for (int i = 0; i < g_index; i++) {
        EXPECT_GE(malloc_usable_size(res[i]), 256u);
        r.s.emplace_back(res[i]);
        free(res[i]);
    }
    return r;
}

class Query : public ::testing::Test {
protected:
    void SetUp() override {
        free_list_node();
        // Ends any iteration left by an earlier test.
        while (query("system-none", 1).rc != -1) {
        }
        root = dnode(
            nullptr, "top",
            {{"hostname", "h"}, {"image_name", "first"}, {"image_name", "second"}, {"has_menu", "yes"}});
        // devtree_addprop_append replaces in place: make a real duplicate by hand.
        devtree_prop *dup = static_cast<devtree_prop *>(cfcalloc(1, sizeof(devtree_prop)));
        dup->dp_name = cfstrdup("image_name");
        dup->dp_value = cfstrdup("last");
        dup->dp_next = root->dt_props->dp_next->dp_next;
        root->dt_props->dp_next->dp_next = dup;
        root->dt_propcnt++;
        devtree_node *cpu0 = dnode(root, "cpu(0)", {{"status", "online"}, {"model", "X"}});
        dnode(cpu0, "cache(0)");
        dnode(root, "cpu(1)", {{"status", "offline"}});
        EXPECT_FALSE(th_fatal([this] { cache_data(root); }));
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        free_list_node();
        free_devtree(root);
    }
    devtree_node *root = nullptr;
};

TEST_F(Query, NonIteratingCallReturnsTheFirstNode) {
    Row r = query("cpu", 0, {"status", "absent", nullptr, "model"});
    EXPECT_EQ(r.rc, 0);
    std::vector<std::string> want = {
        "cpu(0):cache:cpu:1:2:null:null:null:null:null:null", "cpu(0)", "online", "--", "--", "X"};
    EXPECT_EQ(r.s, want);
    // Again: still the first node.
    EXPECT_EQ(query("cpu", 0).s[1], "cpu(0)");
}

TEST_F(Query, HeaderFieldsAndDisplayProperties) {
    // The last occurrence of a display property counts; the others are "null".
    Row r = query("top", 0, {"image_name", "hostname"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.s, (std::vector<std::string>{"top:cpu:null:1:0:last:null:null:null:null:yes", "top", "second",
                                             "h"}));
    // A leaf without a next sibling and without display properties.
    EXPECT_EQ(query("cache", 0).s[0], "cache(0):null:null:0:0:null:null:null:null:null:null");
}

TEST_F(Query, IterationReturnsEveryNodeThenEnds) {
    Row a = query("cpu", 1, {"status"});
    Row b = query("cpu", 1, {"status"});
    Row c = query("cpu", 1, {"status"});
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.s, (std::vector<std::string>{"cpu(0):cache:cpu:1:2:null:null:null:null:null:null", "cpu(0)",
                                             "1", "online"}));
    EXPECT_EQ(b.rc, 1);
    EXPECT_EQ(b.s, (std::vector<std::string>{"cpu(1):null:null:0:0:null:null:null:null:null:null", "cpu(1)",
                                             "2", "offline"}));
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(c.s.empty());
    // A fourth call starts again.
    Row d = query("cpu", 1);
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.s.size(), 3u);
    EXPECT_EQ(d.s[1], "cpu(0)");
}

TEST_F(Query, IterationInProgressIgnoresTheNextTypeName) {
    EXPECT_EQ(query("cpu", 1).s[1], "cpu(0)");
    // Another type, iterating: the iteration goes on.
    Row r = query("cache", 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.s[1], "cpu(1)");
    // Restart, then a non-iterating call returns the cursor's node and ends the iteration.
    EXPECT_EQ(query("x", 1).rc, -1);
    EXPECT_EQ(query("cpu", 1).s[1], "cpu(0)");
    Row n = query("cache", 0);
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.s[1], "cpu(1)");
    EXPECT_EQ(query("cache", 0).s[1], "cache(0)");
}

TEST_F(Query, NothingToReturn) {
    EXPECT_EQ(query("cpu(0)", 0).rc, -1);  // a full name is not a type
    EXPECT_EQ(query(nullptr, 0).rc, -1);
    EXPECT_EQ(query("nosuch", 1).rc, -1);
    free_list_node();
    EXPECT_EQ(query("cpu", 0).rc, -1);
    g_index = 3;
    EXPECT_EQ(config_get_properties(nullptr, "cpu", 0, 0, nullptr), -1);
    EXPECT_EQ(g_index, 0);
}

TEST_F(Query, EmptyingTheCacheEndsTheIteration) {
    EXPECT_EQ(query("cpu", 1).s[1], "cpu(0)");
    free_list_node();  // the cursor pointed into the cache
    ASSERT_FALSE(th_fatal([this] { cache_data(root); }));
    EXPECT_EQ(query("cpu", 1).s[1], "cpu(0)");
}

TEST_F(Query, ZeroNamesGiveTwoOrThreeStrings) {
    EXPECT_EQ(query("cpu", 0).s.size(), 2u);
    EXPECT_EQ(query("cpu", 1).s.size(), 3u);
}

TEST_F(Query, LongResultsAreReturnedWhole) {
    std::string longv(1000, 'v');
    std::string longn(300, 'n');
    devtree_node *r2 = dnode(nullptr, "long", {{"k", longv.c_str()}});
    free(r2->dt_name);
    r2->dt_name = strdup((longn + "(0)").c_str());
    ASSERT_FALSE(th_fatal([r2] { cache_data(r2); }));
    Row r = query(longn.c_str(), 0, {"k"});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.s[0], longn + "(0):null:null:0:0:null:null:null:null:null:null");
    EXPECT_EQ(r.s[1], longn + "(0)");
    EXPECT_EQ(r.s[2], longv);
    free_devtree(r2);
}

// Texts on both sides of the 256-byte buffer come back whole; names that
// only look like display properties, or share their first letter, are not.
TEST_F(Query, RowTextsAtTheBufferSizeAndLookalikeDisplayNames) {
    for (size_t len : {0u, 1u, 254u, 255u, 256u, 257u, 600u}) {
        std::string v(len, 'x');
        std::string name(len > 230 ? len - 230 : 1, 'n');
        devtree_node *r2 = dnode(nullptr, "t",
                                 {{"v", v.c_str()},
                                  {"pv_parentx", "a"},
                                  {"p", "b"},
                                  {"", "c"},
                                  {"link_to", "%s%d"},
                                  {"has_men", "d"}});
        free(r2->dt_name);
        r2->dt_name = strdup((name + "(0)").c_str());
        free_list_node();
        EXPECT_FALSE(th_fatal([&] { cache_data(r2); }));
        Row r = query(name.c_str(), 1, {"v", "link_to"});
        ASSERT_EQ(r.s.size(), 5u) << len;
        // The header encodes '%' (its escape character); the value itself comes back as it is.
        EXPECT_EQ(r.s[0], name + "(0):null:null:0:0:null:null:null:null:%25s%25d:null") << len;
        EXPECT_EQ(r.s[1], name + "(0)");
        EXPECT_EQ(r.s[2], "1");
        EXPECT_EQ(r.s[3], v) << len;
        EXPECT_EQ(r.s[4], "%s%d");
        EXPECT_EQ(query(name.c_str(), 1).rc, -1);
        free_list_node();
        free_devtree(r2);
    }
}

// An allocation that fails in the middle of a row ends in the jump buffer;
// the strings already stored are the host's, counted by g_index, and the
// cursor has not moved, so asking again returns the same node.
TEST_F(Query, FailedAllocationInARow) {
    for (long n = 1;; n++) {
        char *res[8] = {};
        char *names[] = {const_cast<char *>("status")};
        int rc = -2;
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { rc = config_get_properties(res, "cpu", 1, 1, names); });
        configd_fail_alloc(0, 0);
        for (int i = 0; i < g_index; i++) free(res[i]);
        if (!fatal) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(n, 5);  // four strings
            break;
        }
        EXPECT_EQ(g_index, n - 1);
    }
    EXPECT_EQ(query("cpu", 1).s[1], "cpu(1)");
}

TEST_F(Query, CacheAbandonedHalfBuiltIsNeverServed) {
    free_list_node();
    configd_fail_alloc(6, 0);
    EXPECT_TRUE(th_fatal([this] { cache_data(root); }));
    configd_fail_alloc(0, 0);
    ASSERT_NE(global_cache, nullptr);  // the part built so far
    EXPECT_EQ(query("top", 0).rc, -1);
    EXPECT_EQ(global_cache, nullptr);  // released by the query
}

// ---------------------------------------------------------------------------
// "system" requests run a sample
// ---------------------------------------------------------------------------

int g_samples = 0;
bool g_fail_sample = false;

void walk_into(prom_node **slot, int id) {
    prom_node *node = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    *slot = node;
    dump_node(node);
    int c = child(id);
    if (c != 0) walk_into(&node->child, c);
    int s = next(id);
    if (s != 0) walk_into(&node->sibling, s);
}

machinevec sampling_vector() {
    machinevec v = recording_vector();
    v.mv_sample_start = [](int) {
        g_samples++;
        if (g_fail_sample) do_exit(_error2("test: this sample fails\n"));
        return 0;
    };
    v.mv_prom_walk = [](int, int rootid, int) {
        prom_node *root = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
        dump_node(root);
        board_node *b = insert_board_opt(0, 0, nullptr);
        int c = child(rootid);
        if (c != 0) walk_into(&b->prom, c);
        return root;
    };
    return v;
}
machinevec g_vector;

const char sampling_machine[] = R"({
  "firmware": { "root": { "props": { "name": "box" }, "children": [
      { "props": { "name": "cpu", "model": "c1" } },
      { "props": { "name": "cpu", "model": "c2" } } ] } },
  "kernel": { "root": { "binding": "rootnex", "instance": 0 } }
})";

void start_sampling() {
    ASSERT_EQ(load_machine_text(sampling_machine), "");
    first_call = 0;
    g_vector = sampling_vector();
    machv = &g_vector;
    free_list_node();
    while (query("none", 0).rc != -1) {
    }
}

TEST(QuerySystem, SystemRequestRunsASampleAndReturnsTheRoot) {
    run_isolated([] {
        start_sampling();
        Row r = query("system", 0, {"hostname"});
        EXPECT_EQ(g_samples, 1);
        EXPECT_EQ(r.rc, 0);
        ASSERT_EQ(r.s.size(), 3u);
        EXPECT_EQ(r.s[0], "system:board:null:1:0:null:null:null:null:null:null");
        EXPECT_EQ(r.s[1], "system");
        // The cache holds exactly the latest tree: one system node, two cpus.
        EXPECT_EQ(query("system", 1).rc, 1);
        EXPECT_EQ(g_samples, 2);
        EXPECT_EQ(global_cache->nt_count, 1);
        std::vector<std::string> cpus;
        for (Row c = query("cpu", 1); c.rc == 1; c = query("cpu", 1)) cpus.push_back(c.s[1]);
        EXPECT_TRUE(cpus.empty());  // the iteration over "system" was still due its end
        for (Row c = query("cpu", 1); c.rc == 1; c = query("cpu", 1)) cpus.push_back(c.s[1]);
        EXPECT_EQ(cpus, (std::vector<std::string>{"cpu", "cpu"}));
    });
}

TEST(QuerySystem, IteratingSystemEndsAfterTheRootWhateverTheNextTypeIs) {
    run_isolated([] {
        start_sampling();
        EXPECT_EQ(query("system", 1).rc, 1);
        EXPECT_EQ(query("cpu", 1).rc, -1);
        EXPECT_EQ(g_samples, 1);
        // Naming "system" again runs a further sample first, then ends.
        EXPECT_EQ(query("system", 1).rc, 1);
        Row end = query("system", 1);
        EXPECT_EQ(end.rc, -1);
        EXPECT_EQ(g_samples, 3);
        EXPECT_EQ(query("system", 1).rc, 1);
    });
}

TEST(QuerySystem, FatalSampleLeavesNothingToQueryUntilASampleCompletes) {
    run_isolated([] {
        start_sampling();
        EXPECT_EQ(query("cpu", 0).rc, -1);  // nothing sampled yet
        EXPECT_EQ(query("system", 0).rc, 0);
        EXPECT_EQ(query("cpu", 0).rc, 0);

        g_fail_sample = true;
        char *res[4] = {};
        g_index = 9;
        EXPECT_TRUE(th_fatal([&] { config_get_properties(res, "system", 0, 0, nullptr); }));
        EXPECT_EQ(g_index, 0);  // no string was stored
        EXPECT_EQ(query("cpu", 0).rc, -1);
        EXPECT_EQ(query("system-not", 0).rc, -1);

        g_fail_sample = false;
        Row r = query("system", 0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(query("cpu", 0).rc, 0);
        EXPECT_EQ(global_cache->nt_count, 1);
    });
}

}  // namespace
