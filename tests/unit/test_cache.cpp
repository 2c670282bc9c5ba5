// The node-type cache: grouping by type, instance numbers, the links that
// mirror the tree, copies independent of the tree, the type rules, and the
// allocation failure loop with recovery.
#include <gtest/gtest.h>

#include <string>

#include "asm_support.h"
#include "testhost.h"

using namespace asmt;

namespace {

// A link is written as type and instance, such as "cpu:2", not as an address, so that dumps taken
// from different runs compare equal as text.
std::string ref(const cache_node *cn) {
    if (cn == nullptr) return "-";
    return std::string(cn->cn_type->nt_name) + ":" + std::to_string(cn->cn_instance);
}

// The whole cache as text: each type with its count, then its nodes with
// their instance, links and properties.
std::string dump_cache() {
    // The three lists (types, nodes of a type, properties) are walked in their stored order, so a
    // comparison of two dumps checks the order of the chains as well as their contents.
    std::string out;
    for (node_type *t = global_cache; t != nullptr; t = t->nt_next) {
        out += std::string(t->nt_name) + " count=" + std::to_string(t->nt_count) + "\n";
        for (cache_node *cn = t->nt_first; cn != nullptr; cn = cn->cn_next) {
            // The child and sibling links are printed but not followed. A node therefore appears
            // once, under its type, even when a link leads to a node of another type.
            out += "  " + std::string(cn->cn_name) + " #" + std::to_string(cn->cn_instance) +
                   " child=" + ref(cn->cn_child) + " sib=" + ref(cn->cn_sibling) +
                   " n=" + std::to_string(cn->cn_propcnt);
            for (devtree_prop *p = cn->cn_props; p != nullptr; p = p->dp_next)
                out += std::string(" ") + p->dp_name + "=" + p->dp_value + "/" + std::to_string(p->dp_flags);
            out += "\n";
            // The back pointer has to name the type whose chain holds the node. An EXPECT is used
            // because the ASSERT forms work only in functions that return void.
            EXPECT_EQ(cn->cn_type, t);
        }
    }
    return out;
}

class Cache : public ::testing::Test {
protected:
    // The cache hangs off a global, so it is emptied first; leftovers of an earlier test would
    // shift the counts and instance numbers.
    void SetUp() override { free_list_node(); }
    // Failure injection is switched off before the cleanup. The cache and the tree are released
    // separately because neither owns the other.
    void TearDown() override {
        configd_fail_alloc(0, 0);
        free_list_node();
        free_devtree(root);
    }
    // TearDown frees this tree, so a test that frees it earlier must set the pointer back to null
    // or the nodes would be freed twice.
    devtree_node *root = nullptr;

    // Returns true when caching ended in a fatal error, so ASSERT_FALSE(cache(root)) is the check
    // for success.
    static bool cache(devtree_node *r) {
        return th_fatal([r] { cache_data(r); });
    }
};

TEST_F(Cache, TypesInstancesAndLinks) {
    root = dnode(nullptr, "system", {{"hostname", "h"}});
    devtree_node *cpu0 = dnode(root, "cpu(0)", {{"status", "online"}, {"model", "m"}});
    dnode(cpu0, "cache(0)");
    dnode(root, "cpu(1)");
    // One property is flagged before caching to show that flags are copied too: the dump then has
    // status=online/1 beside model=m/0.
    cpu0->dt_props->dp_flags = DP_VALUE_CHANGED;
    ASSERT_FALSE(cache(root));

    // Types stand in the order in which the tree first shows them. Instances count from 1 within a
    // type, so cpu(0) is cpu:1 and cpu(1) is cpu:2, whatever the number in the name.
    EXPECT_EQ(dump_cache(), "system count=1\n"
                            "  system #1 child=cpu:1 sib=- n=1 hostname=h/0\n"
                            "cpu count=2\n"
                            "  cpu(0) #1 child=cache:1 sib=cpu:2 n=2 status=online/1 model=m/0\n"
                            "  cpu(1) #2 child=- sib=- n=0\n"
                            "cache count=1\n"
                            "  cache(0) #1 child=- sib=- n=0\n");
    ASSERT_NE(global_cache->nt_first->cn_child, nullptr);
    EXPECT_EQ(global_cache->nt_first->cn_child->cn_props != nullptr, true);

    // The cache holds copies: freeing the tree changes nothing in it.
    std::string before = dump_cache();
    // A text or link that still pointed into the tree would be read after its release by the next
    // dump.
    free_devtree(root);
    root = nullptr;
    EXPECT_EQ(dump_cache(), before);
}

// Every text of a cache node and of its copied properties is a block of its
// own, as the record calls it owned: a module may free one and put its own
// copy in its place, and free_list_node frees what it put there (the
// sanitizer build checks that nothing is freed wrongly or leaks).
TEST_F(Cache, OwnedTextsMayBeFreedAndReplaced) {
    root = dnode(nullptr, "system", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ASSERT_FALSE(cache(root));
    auto replace = [](char *&field, const char *text) {
        free(field);
        field = cfstrdup(text);
    };
    cache_node *cn = global_cache->nt_first;
    replace(cn->cn_name, "renamed");
    devtree_prop *a = cn->cn_props, *b = a->dp_next, *c = b->dp_next;
    replace(a->dp_value, "one");
    replace(b->dp_name, "bee");
    replace(c->dp_name, "see");
    replace(c->dp_value, "three");
    EXPECT_EQ(dump_cache(), "system count=1\n  renamed #1 child=- sib=- n=3 a=one/0 bee=2/0 see=three/0\n");
    free_list_node();
    EXPECT_EQ(global_cache, nullptr);
}

// A second run adds to the existing chains instead of replacing them. The cpu chain becomes
// cpu(0), cpu(1), cpu(0), cpu(1) with instances 1 to 4, so its third node is cpu(0) with instance
// 3.
TEST_F(Cache, CachingTwiceDoublesEveryChain) {
    root = dnode(nullptr, "system");
    dnode(root, "cpu(0)");
    dnode(root, "cpu(1)");
    ASSERT_FALSE(cache(root));
    ASSERT_FALSE(cache(root));
    node_type *cpu = global_cache->nt_next;
    ASSERT_STREQ(cpu->nt_name, "cpu");
    EXPECT_EQ(cpu->nt_count, 4);
    EXPECT_EQ(global_cache->nt_count, 2);
    EXPECT_EQ(cpu->nt_first->cn_next->cn_next->cn_instance, 3);
    EXPECT_STREQ(cpu->nt_first->cn_next->cn_next->cn_name, "cpu(0)");
    EXPECT_EQ(cpu->nt_next, nullptr);  // no second type of the same name
}

// Rows with flags are typed by dt_flags and device_type, so sd(6) with "CD-ROM" becomes a disk and
// an unknown or absent device_type gives io_device. Rows without flags are typed by their name:
// diskette(0) falls under disk, while disk_fan(2) keeps its own type.
TEST_F(Cache, IoNodesAreGroupedByWhatTheyAre) {
    root = dnode(nullptr, "system");
    struct Case {
        const char *name;
        unsigned flags;
        const char *device_type;
        const char *type;
    } cases[] = {
        {"pci(1f,0)", DT_IO_CONTROLLER, "pci", "io_controller"},
        {"sd(0)", DT_IO_DEVICE, "disk", "disk"},
        {"sd(6)", DT_IO_DEVICE, "CD-ROM", "disk"},
        {"st(0)", DT_IO_DEVICE, "tape drive", "tape"},
        {"hme(0)", DT_IO_DEVICE, "network", "network"},
        {"x(0)", DT_IO_DEVICE, "block", "io_device"},
        {"y(0)", DT_IO_DEVICE, nullptr, "io_device"},
        {"disk_backplane(0)", 0, nullptr, "disk_backplane"},
        {"disk_fan(2)", 0, nullptr, "disk_fan"},
        {"disk(1)", 0, nullptr, "disk"},
        {"diskette(0)", 0, nullptr, "disk"},
        {"diskette(1)", 0, nullptr, "disk"},
        {"cpux(0)", 0, nullptr, "cpux"},
        {"plain", 0, nullptr, "plain"},
    };
    for (const Case &c : cases) {
        devtree_node *n = dnode(root, c.name);
        n->dt_flags = c.flags;
        if (c.device_type) devtree_addprop(n, "device_type", c.device_type);
        // For a node without flags find_io_table answers "io_device", yet the cached node lands in
        // the type its name gives. Its answer is therefore no guide to the type of an ordinary
        // node.
        EXPECT_STREQ(find_io_table(n), c.flags ? c.type : "io_device") << c.name;
    }
    ASSERT_FALSE(cache(root));
    // Each node landed in its type; no type name appears twice.
    for (cache_node *cn = global_cache->nt_first->cn_child; cn != nullptr; cn = cn->cn_sibling) {
        // Without this mark a cached node whose name matches no row would pass unchecked.
        bool found = false;
        for (const Case &c : cases)
            if (std::string(c.name) == cn->cn_name) {
                EXPECT_STREQ(cn->cn_type->nt_name, c.type) << c.name;
                found = true;
            }
        EXPECT_TRUE(found);
    }
    std::vector<std::string> names;
    for (node_type *t = global_cache; t; t = t->nt_next) {
        for (const auto &seen : names) EXPECT_NE(seen, t->nt_name);
        names.push_back(t->nt_name);
    }
    // disk: sd(0), sd(6), disk(1), diskette(0), diskette(1), numbered 1 to 5.
    for (node_type *t = global_cache; t; t = t->nt_next)
        if (std::string(t->nt_name) == "disk") {
            // The five nodes reach this type by two routes, two through device_type and three
            // through their names, and still share one chain and one numbering.
            EXPECT_EQ(t->nt_count, 5);
            int i = 1;
            for (cache_node *cn = t->nt_first; cn; cn = cn->cn_next) EXPECT_EQ(cn->cn_instance, i++);
        }
}

TEST_F(Cache, TypeRules) {
    // Names are compared up to the first parenthesis and must match in full there: "cpu" equals
    // "cpu(3)" but not "cpux(0)" or "cp". An empty name equals "(x)", and a null name does not
    // equal "cpu".
    struct Eq {
        const char *a, *b;
        int want;
    } eqs[] = {{"cpu", "cpu(3)", 1}, {"cpu(0)", "cpu(1)", 1}, {"cpu", "cpux(0)", 0}, {"cpu", "cpu", 1},
               {"", "(x)", 1},       {"cpu", "cp", 0},        {nullptr, "cpu", 0}};
    for (const Eq &e : eqs) EXPECT_EQ(eq_node_type(e.a, e.b), e.want) << e.a << " " << e.b;

    // The type is the text before the first parenthesis, so "a(b(c)" gives "a". Names beginning
    // with "disk" shrink to "disk", as "diskette" does, except for the backplane and fan names.
    struct Dup {
        const char *in, *want;
    } dups[] = {{"cpu(0)", "cpu"},
                {"cpu", "cpu"},
                {"disk(3)", "disk"},
                {"diskette", "disk"},
                {"disk_backplane(0)", "disk_backplane"},
                {"disk_fan", "disk_fan"},
                {"a(b(c)", "a"},
                {"", ""}};
    for (const Dup &d : dups) {
        char *t = nullptr;
        // The result is a block of its own that the caller has to free.
        ASSERT_FALSE(th_fatal([&] { t = dup_node_type(d.in); }));
        EXPECT_STREQ(t, d.want) << d.in;
        free(t);
    }
}

TEST_F(Cache, FreeListNodeOnEmptyCache) {
    free_list_node();
    free_list_node();
    EXPECT_EQ(global_cache, nullptr);
}

// Every allocation of caching fails in turn; recovery releases the half-built
// cache (LeakSanitizer checks) and caching afterwards gives the same cache.
TEST_F(Cache, AllocationFailureLoop) {
    root = dnode(nullptr, "system", {{"a", "1"}, {"b", "2"}});
    devtree_node *c0 = dnode(root, "cpu(0)", {{"status", "online"}});
    dnode(c0, "cache(0)", {{"size", "1"}});
    dnode(root, "cpu(1)");
    devtree_node *pci = dnode(root, "pci(1)");
    pci->dt_flags = DT_IO_CONTROLLER;
    ASSERT_FALSE(cache(root));
    std::string want = dump_cache();
    // The cache is emptied after the reference dump because the next run would otherwise append to
    // it.
    free_list_node();

    for (int persistent = 0; persistent <= 1; persistent++) {
        long n = 1;
        // The failing allocation moves on by one until a run completes, so the loop needs no
        // knowledge of how many allocations caching makes.
        for (;; n++) {
            th_clear_log();
            configd_fail_alloc(n, persistent);
            bool fatal = cache(root);
            // Injection ends before recovery and the dump, so a failure can only fall inside the
            // caching itself.
            configd_fail_alloc(0, 0);
            if (!fatal) break;
            ASSERT_EQ(th_log_texts().size(), 1u);
            cache_recover();
            // Recovery must leave nothing behind, or the next round would add its nodes to the
            // remains.
            ASSERT_EQ(global_cache, nullptr) << n;
        }
        // Guards against an injection that does nothing: the loop would then end at n = 1 and
        // prove nothing. More than 10 means at least ten failed and recovered runs.
        EXPECT_GT(n, 10);
        EXPECT_EQ(dump_cache(), want);
        // A whole cache is not discarded by recovery.
        cache_recover();
        EXPECT_EQ(dump_cache(), want);
        free_list_node();
    }
}

}  // namespace
