// The firmware tree reader: the device and its requests against small
// simulated machines, the lookups and the board list over hand-made copies,
// and the recovery after a read that ended fatally.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "configd/configd.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "internal.h"
#include "machine.h"
#include "sysif/engine/engine.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

// ---- machines ----------------------------------------------------------------

void load_machine(const std::string &json) { ASSERT_EQ(load_machine_text(json), ""); }

// A small firmware tree: the root's properties come in the order name, a, b, c.
std::string machine(const std::string &firmware_extra = "", const std::string &sbus_extra = "") {
    return R"({"firmware": {)" + firmware_extra + R"("root": {
        "props": {"name": "testbox", "a": "one", "b": [1, 2], "c": true},
        "children": [
          {"props": {"name": "cpu", "device_type": "cpu", "cpuid": 0}},
          {"props": {"name": "sbus", "reg": ["0x1f", 0]}, )" +
           sbus_extra + R"("children": [
             {"props": {"name": "esp", "reg": [14, "0x8800000"]}},
             {"props": {"name": "le", "reg": [14, "0x8c00000"]}}]},
          {"props": {"name": "memory", "reg": [0, 0, "0x4000000"]}}]}}})";
}

int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// ---- a platform module of the test's own --------------------------------------

struct Calls {
    int walk = 0, done = 0;
    int args[3] = {-1, -1, -1};
    std::string shown;
} calls;

void walk_below(prom_node *pn, int id) {
    prom_node **link = &pn->child;
    for (int c = child(id); c != 0; c = next(c)) {
        prom_node *n = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
        *link = n;  // linked before its properties are read
        link = &n->sibling;
        dump_node(n);
        walk_below(n, c);
    }
}

prom_node *test_walk(int a, int rootid, int c) {
    calls.walk++;
    calls.args[0] = a;
    calls.args[1] = rootid;
    calls.args[2] = c;
    prom_node *root = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    root_node = root;
    dump_node(root);
    walk_below(root, rootid);
    return root;
}

int test_done(void) {
    calls.done++;
    // The device is still open here: the walk's toolkit still answers.
    EXPECT_NE(next(0), 0);
    return 0;
}

int test_show(prom_node *node, int board) {
    calls.shown += "[" + std::to_string(board) + (node ? ":node" : ":null") + "]";
    return 0;
}

machinevec test_vec = [] {
    machinevec v{};
    v.mv_prom_walk = test_walk;
    v.mv_prom_done = test_done;
    v.mv_prom_show = test_show;
    return v;
}();

// ---- hand-made copies ------------------------------------------------------------

prom_buf *block(const std::string &bytes) {
    prom_buf *b = static_cast<prom_buf *>(malloc(sizeof(prom_buf) + bytes.size() + 1));
    b->oprom_size = uint32_t(bytes.size());
    memcpy(b->oprom_array, bytes.data(), bytes.size());
    b->oprom_array[bytes.size()] = '\0';
    return b;
}

// A node with text properties given as name, value pairs (values stored with their NUL).
prom_node *node(std::vector<std::pair<std::string, std::string>> props) {
    prom_node *n = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    for (auto it = props.rbegin(); it != props.rend(); ++it) {
        prom_prop *p = static_cast<prom_prop *>(calloc(1, sizeof(prom_prop)));
        p->name = block(it->first);
        p->value = block(it->second + std::string(1, '\0'));
        p->next = n->props;
        n->props = p;
    }
    return n;
}

std::string text_of(prom_node *n, const char *name) {
    prom_prop *p = find_prop(n, name);
    return p ? std::string(p->value->oprom_array, strnlen(p->value->oprom_array, p->value->oprom_size))
             : "<none>";
}

std::vector<std::string> prop_names(prom_node *n) {
    std::vector<std::string> v;
    for (prom_prop *p = n->props; p; p = p->next) v.push_back(p->name->oprom_array);
    return v;
}

int count_nodes(prom_node *n) {
    int c = 0;
    for (; n; n = n->sibling) c += 1 + count_nodes(n->child);
    return c;
}

class Prom : public ::testing::Test {
protected:
    void SetUp() override {
        machv = &test_vec;
        calls = Calls();
        free_prom_data();
        first_sample = 0;
        reread_prom = 0;
        th_clear_log();
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        prom_recover();
        free_prom_data();
        machv = nullptr;
        first_sample = 1;
        reread_prom = 0;
        configd_machine_native();
    }
    static bool read_fatal() {
        return th_fatal([] { do_prominfo(0); });
    }
};

// ---- reading ---------------------------------------------------------------------

TEST_F(Prom, ReadsTheTreeThroughTheModule) {
    load_machine(machine());
    int fds = open_fds();
    ASSERT_FALSE(read_fatal());
    EXPECT_EQ(calls.walk, 1);
    EXPECT_EQ(calls.done, 1);
    // The walk gets 0, the root's identifier and 0.
    EXPECT_EQ(calls.args[0], 0);
    EXPECT_NE(calls.args[1], 0);
    EXPECT_EQ(calls.args[2], 0);
    EXPECT_EQ(open_fds(), fds);  // the device is closed again
    EXPECT_TRUE(th_log().empty());

    ASSERT_NE(root_node, nullptr);
    EXPECT_EQ(count_nodes(root_node), 6);
    // The driver enumerates name, a, b, c; the list is in the reverse order.
    EXPECT_EQ(prop_names(root_node), (std::vector<std::string>{"c", "b", "a", "name"}));

    // Values are the driver's bytes, trimmed to their count.
    prom_prop *a = find_prop(root_node, "a");
    EXPECT_EQ(a->value->oprom_size, 4u);
    EXPECT_EQ(std::string(a->value->oprom_array, 4), std::string("one\0", 4));
    prom_prop *b = find_prop(root_node, "b");
    EXPECT_EQ(b->value->oprom_size, 8u);
    EXPECT_EQ(std::string(b->value->oprom_array, 8), std::string("\0\0\0\x01\0\0\0\x02", 8));
    EXPECT_EQ(find_prop(root_node, "c")->value->oprom_size, 0u);
    // Name blocks count the name and hold it terminated.
    EXPECT_EQ(find_prop(root_node, "name")->name->oprom_size, 4u);
    EXPECT_EQ(find_prop(root_node, "name")->name->oprom_array[4], '\0');

    prom_node *sbus = dev_find_node(root_node, "sbus");
    ASSERT_NE(sbus, nullptr);
    EXPECT_EQ(text_of(sbus->child, "name"), "esp");
    EXPECT_EQ(text_of(sbus->child->sibling, "name"), "le");
}

TEST_F(Prom, BusyDeviceIsWaitedForInStepsOfFiveSeconds) {
    load_machine(machine(R"("busy_tries": 3, )"));
    time_t before = sif_time(nullptr);
    ASSERT_FALSE(read_fatal());
    EXPECT_EQ(sif_time(nullptr) - before, 15);
    EXPECT_NE(root_node, nullptr);
    EXPECT_TRUE(th_log().empty());
}

TEST_F(Prom, ChildRequestFailingEndsOnlyThatBranch) {
    load_machine(machine("", R"("errors": {"OPROMCHILD": "EIO"}, )"));
    ASSERT_FALSE(read_fatal());
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"OPROMCHILD: Input/output error\n"}));
    prom_node *sbus = dev_find_node(root_node, "sbus");
    ASSERT_NE(sbus, nullptr);
    EXPECT_EQ(sbus->child, nullptr);
    // The walk went on after the failed branch.
    EXPECT_NE(dev_find_node(root_node, "memory"), nullptr);
}

struct FatalCase {
    const char *what;
    std::string firmware_extra;
    std::string sbus_extra;
    bool whole_machine;  // the case's machine replaces machine() entirely
    std::vector<std::string> log;
};

TEST_F(Prom, EveryFatalFailureEndsInTheJumpBufferAndIsRecovered) {
    const std::vector<FatalCase> cases = {
        {"no device", "", "", true, {"openeepr device open failed: No such device or address\n"}},
        {"open error", R"("open_error": "EIO", )", "", false, {"open(/dev/openprom): Input/output error\n"}},
        {"not an OpenPROM", R"("console_flags": 0, )", "", false, {"is openprom?\n"}},
        {"GETCONS fails",
         R"("request_errors": {"OPROMGETCONS": "EIO"}, )",
         "",
         false,
         {"OPROMGETCONS: Input/output error\n"}},
        {"no root",
         R"("request_errors": {"OPROMNEXT": "EIO"}, )",
         "",
         false,
         {"OPROMNEXT: Input/output error\n", "Can't read PROM\n"}},
        {"NXTPROP fails",
         R"("request_errors": {"OPROMNXTPROP": "EIO"}, )",
         "",
         false,
         {"OPROMNXTPROP: Input/output error\n"}},
        {"GETPROP fails",
         R"("request_errors": {"OPROMGETPROP": "EIO"}, )",
         "",
         false,
         {"OPROMGETPROP: Input/output error\n"}},
        // Half-way through the walk: the root and the cpu are copied already.
        {"GETPROP fails inside",
         "",
         R"("errors": {"OPROMGETPROP": "EIO"}, )",
         false,
         {"OPROMGETPROP: Input/output error\n"}},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.what);
        load_machine(c.whole_machine ? "{}" : machine(c.firmware_extra, c.sbus_extra));
        th_clear_log();
        int fds = open_fds();
        EXPECT_TRUE(read_fatal());
        EXPECT_EQ(th_log_texts(), c.log);

        // A re-read that ended fatally: the partial copy and the device go,
        // and the re-read is asked for again.
        first_sample = 0;
        reread_prom = 0;
        prom_recover();
        EXPECT_EQ(root_node, nullptr);
        EXPECT_EQ(board_list, nullptr);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(reread_prom, 1);

        // The next read gives a whole copy.
        load_machine(machine());
        ASSERT_FALSE(read_fatal());
        EXPECT_EQ(count_nodes(root_node), 6);
        free_prom_data();
    }
}

// The running system's backend on a root prefix that holds nothing: no
// firmware device, as on a Linux system before it had a firmware image.
// Reading a node of n properties costs the driver work in proportion to n:
// ten times the properties, about ten times the name comparisons (a search
// per request would make it a hundred). The bound of one node is 131,072.
TEST_F(Prom, ANodesPropertiesAreReadInLinearWork) {
    auto node_of = [](size_t n) {
        std::string props = R"("name": "wide")";
        for (size_t i = 0; i < n; i++) props += R"(, "p)" + std::to_string(i) + R"(": 1)";
        return R"({"firmware": {"root": {"props": {)" + props + "}}}}";
    };
    unsigned long long work[2];
    const size_t sizes[2] = {1000, 10000};
    for (int k = 0; k < 2; k++) {
        SetUp();
        load_machine(node_of(sizes[k]));
        unsigned long long before = sysif::engine_prop_steps;
        ASSERT_FALSE(read_fatal());
        work[k] = sysif::engine_prop_steps - before;
        ASSERT_NE(root_node, nullptr);
        EXPECT_EQ(prop_names(root_node).size(), sizes[k] + 1);
        EXPECT_EQ(text_of(root_node, "name"), "wide");
        prom_recover();
        free_prom_data();
    }
    EXPECT_LE(work[1], 12 * work[0]) << work[0] << " then " << work[1];
    EXPECT_NE(load_machine_text(node_of(131072)), "");  // with "name": one more than a node may have
    EXPECT_NE(load_machine_text(node_of(131072)).find("more than 131072 properties in one node"),
              std::string::npos);
}

TEST_F(Prom, AnEmptyRootHasNoFirmwareDevice) {
    char empty[] = "/tmp/configd-prom-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    char err[256] = "";
    ASSERT_EQ(configd_machine_sysroot(empty, err, sizeof err), 0) << err;
    th_clear_log();
    int fds = open_fds();
    EXPECT_TRUE(read_fatal());
    EXPECT_EQ(th_log_texts(),
              (std::vector<std::string>{"openeepr device open failed: No such device or address\n"}));
    prom_recover();
    EXPECT_EQ(open_fds(), fds);
    rmdir(empty);
}

TEST_F(Prom, ExhaustedMemoryAnywhereInTheReadIsRecovered) {
    load_machine(machine());
    int fds = open_fds();
    long n = 1;
    for (;; n++) {
        th_clear_log();
        configd_fail_alloc(n, 0);
        bool fatal = read_fatal();
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        ASSERT_FALSE(th_log_texts().empty());
        first_sample = 1;  // an abandoned first sample reads again
        prom_recover();
        ASSERT_EQ(root_node, nullptr) << "allocation " << n;
        ASSERT_EQ(open_fds(), fds) << "allocation " << n;
        ASSERT_LT(n, 10000);
    }
    // Every property of the six nodes costs three allocations.
    EXPECT_GT(n, 3 * 10);
    EXPECT_EQ(count_nodes(root_node), 6);
}

TEST_F(Prom, RecoveryKeepsAWholeCopyOfALaterSample) {
    load_machine(machine());
    ASSERT_FALSE(read_fatal());
    prom_node *copy = root_node;
    board_node *b = insert_board(0);
    // A sample that ended after its read (first_sample clear): the copy stays.
    prom_recover();
    EXPECT_EQ(root_node, copy);
    EXPECT_EQ(board_list, b);
    EXPECT_EQ(reread_prom, 0);
    // A first sample that ended after its read repeats the read, so its copy goes.
    first_sample = 1;
    prom_recover();
    EXPECT_EQ(root_node, nullptr);
    EXPECT_EQ(board_list, nullptr);
    EXPECT_EQ(board_cnt, 0);
    EXPECT_EQ(reread_prom, 0);
}

TEST_F(Prom, ListingShowsTheBoardsThenTheRoot) {
    load_machine(machine());
    ASSERT_FALSE(read_fatal());
    board_node *b = insert_board_opt(2, 0, nullptr);
    b->type_name = strdup("cpu-board");
    b->prom = node({{"name", "x"}});
    insert_board_opt(1, 0, nullptr);
    testing::internal::CaptureStdout();
    show_prom_tree();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n-------------------\nboard 1 ():\n\nboard 2 (cpu-board):\n\n\n-------- prom root node "
              "---------\n");
    EXPECT_EQ(calls.shown, "[1:null][1:node][0:node]");
}

// ---- lookups ---------------------------------------------------------------------

// root
//   a (name "disk", status "ok")
//     a1 (name "leaf")
//     a2 (name "disk", device_type "block", status "disabled-failure")
//   b (name "net", device_type "network")
class Lookups : public ::testing::Test {
protected:
    prom_node *root, *a, *a1, *a2, *b;
    void SetUp() override {
        root = node({{"name", "root"}});
        a = node({{"name", "disk"}, {"status", "ok"}});
        a1 = node({{"name", "leaf"}});
        a2 = node({{"name", "disk2"}, {"device_type", "block"}, {"status", "disabled-failure"}});
        b = node({{"name", "net"}, {"device_type", "network"}});
        root->child = a;
        a->sibling = b;
        a->child = a1;
        a1->sibling = a2;
    }
    void TearDown() override { free_prom_node(root); }
};

TEST_F(Lookups, FindProp) {
    EXPECT_EQ(text_of(a, "status"), "ok");
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_prop(a, nullptr), nullptr);  // scans the list, matches nothing
    EXPECT_EQ(find_prop(nullptr, "name"), nullptr);
    EXPECT_EQ(find_prop(a, "Status"), nullptr);  // case matters
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    prom_node *bare = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(find_prop(bare, "name"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Prom node has no properties\n");
    // The searches look at every node, a null name included, so each of them
    // meets the bare node and says so.
    a1->sibling = bare;
    bare->sibling = a2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_find_node(root, nullptr), nullptr);
    EXPECT_EQ(dev_find_type(root, nullptr), nullptr);
    EXPECT_EQ(dev_find_type(root, "network"), b);
    const std::string once = "Prom node has no properties\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), once + once + once);
    a1->sibling = a2;
    bare->sibling = nullptr;
    free_prom_node(bare);
}

TEST_F(Lookups, SearchesCoverTheSubtreeAndLaterSiblings) {
    EXPECT_EQ(dev_find_node(root, "disk2"), a2);
    EXPECT_EQ(dev_find_node(root, "net"), b);
    // From a leaf the search also reaches the leaf's later siblings, not its parent's.
    EXPECT_EQ(dev_find_node(a1, "disk2"), a2);
    EXPECT_EQ(dev_find_node(a2, "leaf"), nullptr);
    EXPECT_EQ(dev_find_node(root, nullptr), nullptr);
    EXPECT_EQ(dev_find_node(root, "dis"), nullptr);  // whole texts only
    EXPECT_EQ(dev_find_type(root, "network"), b);
    EXPECT_EQ(dev_find_type(root, "block"), a2);
    EXPECT_EQ(dev_find_type(root, nullptr), nullptr);
}

TEST_F(Lookups, NextNodeTellsTheBranch) {
    // The named node lies under the child: the child itself is returned.
    EXPECT_EQ(dev_next_node(root, "disk2"), a);
    EXPECT_EQ(dev_next_node(a, "net"), b);
    EXPECT_EQ(dev_next_node(a1, "disk2"), a2);
    EXPECT_EQ(dev_next_node(b, "disk"), nullptr);
    EXPECT_EQ(dev_next_node(nullptr, "disk"), nullptr);
}

TEST_F(Lookups, FailedNodes) {
    // "fail" inside a longer word is found; "ok" is not a failure.
    EXPECT_EQ(find_failed_node(root), a2);
    EXPECT_EQ(find_failed_node(b), nullptr);
    EXPECT_EQ(next_failed_node(a), a2);  // the found node, not the branch
    EXPECT_EQ(next_failed_node(a2), nullptr);
    EXPECT_EQ(next_failed_node(nullptr), nullptr);
}

TEST(PromValues, UnterminatedValueTextsEndAtTheirCount) {
    prom_node *n = node({});
    prom_prop *p = static_cast<prom_prop *>(calloc(1, sizeof(prom_prop)));
    p->name = block("name");
    // "netX" with a count of 3: the text is "net", whatever follows the count.
    p->value = block("netX");
    p->value->oprom_size = 3;
    n->props = p;
    EXPECT_EQ(dev_find_node(n, "net"), n);
    EXPECT_EQ(dev_find_node(n, "netX"), nullptr);
    free_prom_node(n);
}

TEST(PromSiblings, LongSiblingChainsAreSearchedAndFreed) {
    // Searched and freed without nesting a frame per sibling.
    prom_node *first = node({{"name", "n"}});
    prom_node *last = first;
    for (int i = 0; i < 200000; i++) {
        last->sibling = node({{"name", "n"}});
        last = last->sibling;
    }
    last->sibling = node({{"name", "end"}});
    EXPECT_EQ(dev_find_node(first, "end"), last->sibling);
    EXPECT_EQ(find_failed_node(first), nullptr);
    free_prom_node(first);
}

// ---- boards ----------------------------------------------------------------------

std::vector<int> board_numbers() {
    std::vector<int> v;
    for (board_node *b = board_list; b; b = b->next) v.push_back(b->board_num);
    return v;
}

class Boards : public ::testing::Test {
protected:
    void SetUp() override { free_prom_data(); }
    void TearDown() override { free_prom_data(); }
};

TEST_F(Boards, InsertedInAscendingOrder) {
    board_node *b3 = insert_board(3);
    insert_board(1);
    insert_board(2);
    EXPECT_EQ(board_numbers(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(board_cnt, 3);
    EXPECT_EQ(b3->in_slot, 1);
    EXPECT_EQ(b3->type_code, -1);
    EXPECT_EQ(b3->name, nullptr);
    EXPECT_EQ(find_board(3), b3);
    EXPECT_EQ(find_board(4), nullptr);

    // An equal number never displaces the first board: it goes right after it.
    board_node *first1 = board_list;
    board_node *again = insert_board_opt(1, 0, "io");
    EXPECT_EQ(board_list, first1);
    EXPECT_EQ(first1->next, again);
    EXPECT_STREQ(again->name, "io");
    EXPECT_EQ(again->in_slot, 0);
    EXPECT_EQ(board_cnt, 4);  // duplicates count
    EXPECT_EQ(find_board(1), first1);
}

TEST_F(Boards, EqualNumberGoesInFrontOfTheExistingOnesElsewhere) {
    insert_board(0);
    board_node *old1 = insert_board(1);
    board_node *new1 = insert_board(1);
    EXPECT_EQ(board_list->next, new1);
    EXPECT_EQ(new1->next, old1);
    EXPECT_EQ(find_board(1), new1);
}

TEST_F(Boards, FreeingReleasesBoardsAndTheirCopies) {
    free_prom_data();  // on an empty copy
    EXPECT_EQ(root_node, nullptr);
    EXPECT_EQ(board_list, nullptr);
    EXPECT_EQ(board_cnt, 0);

    board_node *b = insert_board_opt(0, 0, "main");
    b->type_name = strdup("system-board");
    b->prom = node({{"name", "x"}});
    b->prom->child = node({{"name", "y"}});
    root_node = node({{"name", "root"}});
    free_prom_data();  // the sanitizer build reports anything left
    EXPECT_EQ(root_node, nullptr);
    EXPECT_EQ(board_list, nullptr);
    EXPECT_EQ(board_cnt, 0);
    free_prom_node(nullptr);
    free_board_node(nullptr);
    free_props(nullptr);
}

}  // namespace
