// I/O marking and the topology file, over trees made by hand; the file is
// written inside a small simulated machine's system root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "asm_support.h"
#include "machine.h"
#include "testhost.h"

using namespace asmt;

namespace {

// Builds small device trees with dnode and checks two results: the flags and node_hierarchy paths
// that mark_io_nodes leaves on the nodes, and the colon-separated lines printed from the cache
// that cache_data fills. The marking tests look at the tree itself, the line tests print the
// global cache to a temporary stream, and the file tests first load a machine description so that
// paths resolve below a simulated root. The cache is shared by the whole process, so the fixtures
// that use it empty it before and after each test.
class Marking : public ::testing::Test {
protected:
    void TearDown() override { free_devtree(root); }
    devtree_node *root = nullptr;

    // ASSERT_FALSE returns from this helper only: after a failure here the calling test still goes
    // on to its own checks.
    void mark() {
        ASSERT_FALSE(th_fatal([this] { mark_io_nodes(root, 0); }));
    }
};

TEST_F(Marking, ControllerAndTheDevicesBelowIt) {
    root = dnode(nullptr, "system");
    devtree_node *b = dnode(root, "board(0)");
    devtree_node *pci = dnode(b, "pci(1f,0)");
    devtree_node *scsi = dnode(pci, "scsi(3)");
    devtree_node *disk = dnode(scsi, "disk(0)");
    devtree_node *net = dnode(pci, "network(0)");
    // A second controller after the first one's subtree starts a fresh path.
    devtree_node *sbus = dnode(b, "sbus(2)");
    devtree_node *esp = dnode(sbus, "esp(0)");
    // Controller names below a controller are ordinary devices there.
    devtree_node *inner = dnode(esp, "pci(9)");
    mark();

    // Nodes above a controller stay unflagged; marking starts at the controller, not at the root.
    EXPECT_EQ(root->dt_flags, 0u);
    EXPECT_EQ(b->dt_flags, 0u);
    EXPECT_EQ(pci->dt_flags, DT_IO_CONTROLLER);
    // The controller gets no path of its own, although its name is the first element of each path
    // below it.
    EXPECT_EQ(prop(pci, "node_hierarchy"), nullptr);
    EXPECT_EQ(scsi->dt_flags, DT_IO_DEVICE);
    EXPECT_STREQ(prop(scsi, "node_hierarchy"), "pci(1f,0).scsi(3)");
    EXPECT_STREQ(prop(disk, "node_hierarchy"), "pci(1f,0).scsi(3).disk(0)");
    EXPECT_STREQ(prop(net, "node_hierarchy"), "pci(1f,0).network(0)");
    EXPECT_EQ(sbus->dt_flags, DT_IO_CONTROLLER);
    EXPECT_STREQ(prop(esp, "node_hierarchy"), "sbus(2).esp(0)");
    // Comparing the whole flag word, not one bit, also proves that the controller flag is absent
    // here.
    EXPECT_EQ(inner->dt_flags, DT_IO_DEVICE);
    EXPECT_STREQ(prop(inner, "node_hierarchy"), "sbus(2).esp(0).pci(9)");
}

TEST_F(Marking, WhichNamesAreControllers) {
    root = dnode(nullptr, "system");
    // The near misses matter: "pci" and "sbi" alone are refused while "pci(1)" and "sbi(1)" are
    // taken, "pcisch" counts bare and also as the start of "pcischx(0)", and "sbusx" is not enough
    // for sbus.
    struct Case {
        const char *name;
        bool controller;
    } cases[] = {{"pci", false},    {"pci(1)", true}, {"pcisch", true}, {"pcischx(0)", true},
                 {"sbus(0)", true}, {"sbusx", false}, {"sbi(1)", true}, {"sbi", false},
                 {"isa(0)", false}, {"flagged", true}};
    std::vector<devtree_node *> nodes;
    for (const Case &c : cases) {
        devtree_node *n = dnode(root, c.name);
        // The child shows whether the marking went on below the node: it becomes a device only if
        // its parent counts as a controller.
        dnode(n, "dev");
        // This name matches no controller, so the flag set before marking has to be enough by
        // itself.
        if (std::string(c.name) == "flagged") n->dt_flags = DT_IO_CONTROLLER;
        nodes.push_back(n);
    }
    mark();
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_EQ((nodes[i]->dt_flags & DT_IO_CONTROLLER) != 0, cases[i].controller) << cases[i].name;
        EXPECT_EQ((nodes[i]->dt_child->dt_flags & DT_IO_DEVICE) != 0, cases[i].controller) << cases[i].name;
    }
}

TEST_F(Marking, PathsLongerThan255CharactersAreKeptWhole) {
    root = dnode(nullptr, "system");
    devtree_node *n = dnode(root, "pci(0)");
    std::string want = "pci(0)";
    for (int i = 0; i < 40; i++) {
        std::string name = "device-number-" + std::to_string(i);
        n = dnode(n, name.c_str());
        want += "." + name;
    }
    // A sibling of device-number-0, visited after the deep branch: its path must be back to
    // "pci(0)" plus its own name, with nothing left over from the 40 levels.
    devtree_node *after = dnode(root->dt_child, "short");
    mark();
    // The length is 6 for "pci(0)", 40 dots, 10 names of 15 characters and 30 of 16, so 676 in
    // all.
    ASSERT_GT(want.size(), 600u);
    EXPECT_EQ(prop(n, "node_hierarchy"), want);
    EXPECT_STREQ(prop(after, "node_hierarchy"), "pci(0).short");
}

// ---------------------------------------------------------------------------

std::string print_lines(cache_node *cn) {
    FILE *fp = std::tmpfile();
    recur_print_tree_file(cn, fp);
    // A C stream opened for update needs a reposition between writing and reading; rewind does
    // that and returns to the first byte.
    std::rewind(fp);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    std::fclose(fp);
    return out;
}

class Lines : public ::testing::Test {
protected:
    void SetUp() override { free_list_node(); }
    void TearDown() override {
        free_list_node();
        free_devtree(root);
    }
    devtree_node *root = nullptr;
};

TEST_F(Lines, OneNodeTree) {
    // The hostname property is set but must leave no trace in the printed line.
    root = dnode(nullptr, "system", {{"hostname", "h"}});
    ASSERT_FALSE(th_fatal([this] { cache_data(root); }));
    EXPECT_EQ(print_lines(global_cache->nt_first),
              "system:1:\"1\":system:null:null:0:0:null:null:null:null:null:null\n");
}

// Fields five to eight are the first child's type, the next sibling's type, then their two
// numbers: board(0) prints cpu:board:1:2 for cpu number 1 below it and board number 2 after it.
// The last six are image_name, pdistr, view_points, pv_parent, link_to and has_menu, with null for
// an absent one.
TEST_F(Lines, PreOrderWithLinksAndDisplayProperties) {
    root = dnode(nullptr, "system");
    devtree_node *b = dnode(root, "board(0)", {{"image_name", "brd"}, {"link_to", "l"}});
    devtree_node *c0 =
        dnode(b, "cpu(0)", {{"pdistr", "p"}, {"view_points", "v"}, {"pv_parent", "pp"}, {"has_menu", "m"}});
    dnode(c0, "cache(0)");
    dnode(b, "cpu(1)");
    dnode(root, "board(1)");
    ASSERT_FALSE(th_fatal([this] { cache_data(root); }));
    EXPECT_EQ(print_lines(global_cache->nt_first),
              "system:1:\"1\":system:board:null:1:0:null:null:null:null:null:null\n"
              "board:1:\"1\":board(0):cpu:board:1:2:brd:null:null:null:l:null\n"
              "cpu:1:\"1\":cpu(0):cache:cpu:1:2:null:p:v:pp:null:m\n"
              "cache:1:\"1\":cache(0):null:null:0:0:null:null:null:null:null:null\n"
              "cpu:2:\"2\":cpu(1):null:null:0:0:null:null:null:null:null:null\n"
              "board:2:\"2\":board(1):null:null:0:0:null:null:null:null:null:null\n");
}

// ---------------------------------------------------------------------------

const char v7_file[] = "/var/opt/VELMOagent/cfg/Halvixv7.tree";
// Both names are paths inside the simulated machine; real() puts its root in front before a test
// touches the host's files.
const char mirova_file[] = "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree";

class TreeFile : public ::testing::Test {
protected:
    void SetUp() override { free_list_node(); }
    void TearDown() override {
        free_list_node();
        free_devtree(root);
        // Some tests call TearDown by hand and gtest calls it again at the end; clearing the
        // pointer keeps the same tree from being freed twice.
        root = nullptr;
        configd_machine_native();
    }
    devtree_node *root = nullptr;

    void load(const std::string &json) { ASSERT_EQ(load_machine_text(json), ""); }
    static std::string real(const char *path) { return std::string(configd_machine_root()) + path; }
    // lstat looks at the name itself, so a symbolic link counts as present even when its target is
    // missing.
    static bool exists(const char *path) {
        struct stat st;
        return lstat(real(path).c_str(), &st) == 0;
    }
    // A missing file also reads as an empty string, so a test that expects an empty file has to
    // call exists() as well.
    static std::string read(const char *path) {
        std::ifstream in(real(path));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Overwrites root, so a test that calls this twice must run TearDown in between.
    void cache_small_tree() {
        root = dnode(nullptr, "system");
        dnode(root, "board(0)");
        ASSERT_FALSE(th_fatal([this] { cache_data(root); }));
    }
    static void update() {
        ASSERT_FALSE(th_fatal([] { update_tree_config(); }));
    }
};

const char small_tree_lines[] = "system:1:\"1\":system:board:null:1:0:null:null:null:null:null:null\n"
                                "board:1:\"1\":board(0):null:null:0:0:null:null:null:null:null:null\n";

TEST_F(TreeFile, PlatformChoosesTheFile) {
    // The platform must match as a whole: "QXRT,Mirova-2" falls to the v7 file, as does a
    // description without a platform.
    struct Case {
        const char *json;
        const char *file;
    } cases[] = {
        {R"({ "sysinfo": { "platform": "QXRT,Mirova" } })", mirova_file},
        {R"({ "sysinfo": { "platform": "QXRT,Other" } })", v7_file},
        {R"({ "sysinfo": { "platform": "QXRT,Mirova-2" } })", v7_file},
        {R"({})", v7_file},
    };
    for (const Case &c : cases) {
        load(c.json);
        cache_small_tree();
        update();
        EXPECT_EQ(read(c.file), small_tree_lines) << c.json;
        // Comparing pointers is enough, because c.file holds the address of one of these two
        // arrays.
        const char *other = c.file == v7_file ? mirova_file : v7_file;
        EXPECT_FALSE(exists(other)) << c.json;
        std::string tmp = std::string(c.file) + ".tmp";
        EXPECT_FALSE(exists(tmp.c_str()));
        // Each case needs an empty cache and a new tree, so the fixture is cycled by hand inside
        // the loop.
        TearDown();
        SetUp();
    }
}

TEST_F(TreeFile, CacheWithoutSystemGivesAnEmptyFile) {
    load("{}");
    update();
    EXPECT_TRUE(exists(v7_file));
    EXPECT_EQ(read(v7_file), "");
    // This time the cache is filled, but from a root called "top": without a system node there is
    // still nothing to print.
    root = dnode(nullptr, "top");
    ASSERT_FALSE(th_fatal([this] { cache_data(root); }));
    update();
    EXPECT_EQ(read(v7_file), "");
}

TEST_F(TreeFile, ReplacesTheOldContentWhole) {
    load(R"({ "files": { "/var/opt/VELMOagent/cfg/Halvixv7.tree": "old content that is longer\n" } })");
    cache_small_tree();
    update();
    EXPECT_EQ(read(v7_file), small_tree_lines);
}

TEST_F(TreeFile, WhenItCannotBeWrittenTheOldFileStays) {
    // The temporary file's name is taken by a directory: nothing can be written.
    load(R"({ "files": { "/var/opt/VELMOagent/cfg/Halvixv7.tree": "old\n" },
              "dirs": ["/var/opt/VELMOagent/cfg/Halvixv7.tree.tmp"] })");
    cache_small_tree();
    // Drops what loading and caching may have logged, so that the check below covers update()
    // alone.
    th_clear_log();
    update();
    EXPECT_EQ(read(v7_file), "old\n");
    EXPECT_TRUE(th_log().empty());
    TearDown();
    SetUp();
    // No directory at all.
    load(R"({ "standard_dirs": false })");
    cache_small_tree();
    update();
    EXPECT_FALSE(exists(v7_file));
}

TEST_F(TreeFile, StaleOrPlantedTemporaryFileIsReplacedNotFollowed) {
    load(R"({ "files": { "/var/opt/VELMOagent/cfg/Halvixv7.tree.tmp": "stale\n",
                         "/etc/victim": "precious\n" } })");
    cache_small_tree();
    update();
    EXPECT_EQ(read(v7_file), small_tree_lines);
    // The name must also be free for the symlink call below, which fails when its path already
    // exists.
    EXPECT_FALSE(exists("/var/opt/VELMOagent/cfg/Halvixv7.tree.tmp"));
    // A link planted under the temporary name is removed, its target untouched.
    ASSERT_EQ(symlink(real("/etc/victim").c_str(), real("/var/opt/VELMOagent/cfg/Halvixv7.tree.tmp").c_str()),
              0);
    update();
    // Had the write gone through the link, this file would now hold the tree lines.
    EXPECT_EQ(read("/etc/victim"), "precious\n");
    EXPECT_EQ(read(v7_file), small_tree_lines);
}

}  // namespace
