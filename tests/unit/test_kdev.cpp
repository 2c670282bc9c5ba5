// The kernel device copy over a simulated machine's device-information
// snapshot: the copy's shape, the kept properties and their texts, the
// search, the printer, the fatal case and the allocation failure loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "allocloop.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "internal.h"
#include "machine.h"
#include "testhost.h"

namespace {

const char *const kernel_machine = R"({
  "kernel": { "root": { "binding": "rootnex", "instance": 5, "bus_addr": "top",
    "children": [
      { "binding": "sbus", "bus_addr": "1f,0", "instance": 0,
        "children": [
          { "binding": "esp", "bus_addr": "e,8800000", "instance": 0,
            "children": [
              { "binding": "sd", "bus_addr": "3,0", "instance": 3,
                "props": { "target": 3, "ids": [7, 8, 9], "vendor": ["SEAGATE", "x"],
                           "removable-media": true, "blob": { "bytes": "dead beef" },
                           "odd": { "unknown": "00 01" }, "strange": { "type": 9, "bytes": "" },
                           "": 1, "noints": { "ints": [] }, "nostrings": { "strings": [] } } },
              { "binding": "st", "bus_addr": "4,0", "instance": 0, "driver": false,
                "props": { "target": 4 } },
              { "binding": "esp", "bus_addr": "x", "instance": 1, "props": { "target": 1 } }
            ] }
        ] },
      { "binding": null, "instance": -1,
        "children": [ { "binding": "sd", "instance": 7 } ] },
      { "binding": "sd", "instance": 1,
        "children": [ { "binding": "sd", "instance": 9 } ] },
      { "binding": "pseudo", "instance": 0,
        "children": [ { "binding": "clone", "instance": 0 }, { "binding": "sd", "instance": 11 } ] },
      { "binding": "ssd", "instance": 2, "props": { "x": "y" } }
    ] } }
})";

[[maybe_unused]] std::string write_temp(const std::string &text) { return temp_file(text, "configd-kdev"); }

void load(const std::string &text) { ASSERT_EQ(load_machine_text(text), ""); }

// The copy as text: one line per node (binding, address, instance, driver
// attached), then its properties; children indented.
void dump_into(std::string &out, const kdev_node *n, int depth) {
    for (; n != nullptr; n = n->kd_sibling) {
        out += std::string(size_t(depth) * 2, ' ') + (n->kd_binding ? n->kd_binding : "(null)") + "@" +
               (n->kd_busaddr ? n->kd_busaddr : "-") + " #" + std::to_string(n->kd_instance) +
               (n->kd_drvops ? "" : " detached");
        for (const kdev_prop *p = n->kd_props; p; p = p->next)
            out += std::string(" ") + p->name + "=" + p->value;
        out += "\n";
        EXPECT_TRUE(n->kd_child == nullptr || n->kd_child->kd_parent == n);
        dump_into(out, n->kd_child, depth + 1);
    }
}
std::string dump(const kdev_node *n) {
    std::string s;
    dump_into(s, n, 0);
    return s;
}

class Kdev : public ::testing::Test {
protected:
    void SetUp() override {
        kdev_recover();
        th_clear_log();
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        kdev_recover();
        configd_machine_native();
    }
    static bool copy() {
        return th_fatal([] { do_kdevinfo(); });
    }
};

TEST_F(Kdev, CopyShapeAndProperties) {
    load(kernel_machine);
    ASSERT_FALSE(copy());
    EXPECT_EQ(di_root_node, nullptr);
    ASSERT_NE(kdev_root_node, nullptr);
    EXPECT_EQ(kdev_root_node->kd_parent, nullptr);
    EXPECT_EQ(dump(kdev_root_node),
              "rootnex@top #0\n"  // the root always carries instance 0
              "  sbus@1f,0 #0\n"
              "    esp@e,8800000 #0\n"
              "      sd@3,0 #3 target=3 ids=7 vendor=SEAGATE removable-media=Boolean Value "
              "blob=Byte Value odd=unknown strange=unknown noints= nostrings=\n"
              "      st@4,0 #0 detached target=4\n"
              "      esp@x #1\n"
              "  (null)@- #-1\n"
              "    sd@- #7\n"
              "  sd@- #1\n"
              "    sd@- #9\n"
              "  pseudo@- #0\n"
              "  ssd@- #2 x=y\n");
}

TEST_F(Kdev, Search) {
    load(kernel_machine);
    ASSERT_FALSE(copy());
    struct Case {
        const char *binding;
        int instance;
        const char *busaddr;  // of the node found, or null for none
    } cases[] = {
        {"sd", 3, "3,0"},     // below controllers
        {"st", 0, "4,0"},     // a detached driver is still found
        {"esp", 1, nullptr},  // nested below another instance of the same driver
        {"sd", 7, nullptr},   // an ancestor without an instance hides it
        {"sd", 9, nullptr},   // below sd(1)
        {"sd", 11, nullptr},  // pseudo's children are not copied
        {"sd", 4, nullptr},  {"rootnex", 0, "top"}, {nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        kdev_node *k = kdev_search(kdev_root_node, c.binding, c.instance);
        if (c.busaddr == nullptr) {
            EXPECT_EQ(k, nullptr) << (c.binding ? c.binding : "(null)") << c.instance;
        } else {
            ASSERT_NE(k, nullptr) << c.binding << c.instance;
            EXPECT_STREQ(k->kd_busaddr, c.busaddr);
        }
    }
    EXPECT_NE(kdev_search(kdev_root_node, "sd", 1), nullptr);
    EXPECT_EQ(kdev_search(nullptr, "sd", 3), nullptr);
}

TEST_F(Kdev, FreeOfNullAndARepeatedCopy) {
    free_kdevinfo_data(nullptr);
    load(kernel_machine);
    ASSERT_FALSE(copy());
    ASSERT_FALSE(copy());  // the first copy is released, not leaked
    EXPECT_NE(kdev_root_node, nullptr);
}

TEST_F(Kdev, SnapshotFailureIsFatal) {
    load(R"({ "kernel": { "di_init_error": "ENOMEM", "root": { "binding": "r" } } })");
    EXPECT_TRUE(copy());
    EXPECT_EQ(th_log_texts(),
              std::vector<std::string>{"di_init fails: " + std::string(strerror(ENOMEM)) + "\n"});
    EXPECT_EQ(kdev_root_node, nullptr);
    EXPECT_EQ(di_root_node, nullptr);
}

TEST_F(Kdev, WalkDevsPrintsTheTree) {
    load(R"({ "kernel": { "root": { "binding": "rootnex", "instance": 0, "children": [
              { "binding": "sbus", "instance": 0, "children": [ { "instance": 2, "driver": false } ] },
              { "binding": "pseudo", "instance": 0 } ] } } })");
    ASSERT_FALSE(copy());
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    walk_devs(kdev_root_node, 1);
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::rewind(tmp);
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, tmp);
    std::fclose(tmp);
    EXPECT_EQ(std::string(buf, n), "    rootnex, instance #0\n"
                                   "        sbus, instance #0\n"
                                   "            (no binding name), instance #2 (driver not attached)\n"
                                   "        pseudo, instance #0\n");
}

// A kernel node's binding name and bus address and its kept properties'
// texts are blocks of their own, as the record calls them owned: a module
// may free each and put its own copy (or nothing) in its place, and the
// copy's release frees what it put there (the sanitizer build checks that
// nothing is freed wrongly or leaks).
TEST_F(Kdev, OwnedTextsMayBeFreedAndReplaced) {
    auto replace = [](char *&field, const char *text) {
        free(field);
        field = text != nullptr ? strdup(text) : nullptr;
    };
    load(kernel_machine);
    ASSERT_FALSE(copy());
    kdev_node *sbus = kdev_root_node->kd_child;
    ASSERT_NE(sbus, nullptr);
    EXPECT_STREQ(sbus->kd_binding, "sbus");
    EXPECT_STREQ(sbus->kd_busaddr, "1f,0");
    replace(sbus->kd_binding, "sbus-renamed");
    kdev_node *esp = sbus->kd_child;
    replace(esp->kd_busaddr, "e,0");
    replace(esp->kd_binding, nullptr);
    kdev_node *sd = kdev_search(kdev_root_node, "sd", 3);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->kd_parent, esp);
    ASSERT_NE(sd->kd_props, nullptr);
    replace(sd->kd_props->name, "renamed");
    replace(sd->kd_props->value, "7");
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
}

// Every allocation of the copy fails in turn, once and from then on: each run
// ends in the jump buffer with the allocator's message, the recovery releases
// the snapshot and the partial copy (LeakSanitizer checks), and the copy made
// afterwards equals a clean one.
TEST_F(Kdev, AllocationFailureLoop) {
    load(kernel_machine);
    ASSERT_FALSE(copy());
    std::string want = dump(kdev_root_node);
    kdev_recover();
    for (bool persistent : {false, true}) {
        long n = each_allocation_failing(
            persistent, [] {}, [&] { return copy(); },
            [&](long) {
                EXPECT_NE(di_root_node, nullptr);  // the snapshot was still open
                kdev_recover();
                ASSERT_EQ(di_root_node, nullptr);
                ASSERT_EQ(kdev_root_node, nullptr);
            });
        EXPECT_GT(n, 30);
        EXPECT_EQ(dump(kdev_root_node), want);
        kdev_recover();
    }
}

}  // namespace
