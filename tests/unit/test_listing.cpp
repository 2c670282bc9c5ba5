// The tree listing on standard output: indentation or level numbers, line
// breaks before column 74, and the changed-nodes-only mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "testhost.h"

namespace {

// Runs f with the standard output sent to a temporary file; returns what it wrote.
template <class F>
std::string captured(F f) {
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;) out += static_cast<char>(c);
    fclose(tmp);
    return out;
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        Cflg = 0;
        fflg = 0;
        root = static_cast<devtree_node *>(cfcalloc(1, sizeof *root));
        root->dt_name = cfstrdup("system");
    }
    void TearDown() override {
        Cflg = 0;
        fflg = 0;
        free_devtree(root);
    }
    devtree_node *root = nullptr;
};

TEST_F(Listing, EachLevelOneNodeStartsAParagraphAndDepthIndents) {
    devtree_node *b = insert_devtree_node(root, nullptr, "b");
    insert_devtree_node(root, nullptr, "a");
    insert_devtree_node(b, nullptr, "b0");
    EXPECT_EQ(captured([&] { print_devtree(root, 0); }), "system\n\n a\n\n b\n  b0\n");
    EXPECT_EQ(captured([&] { print_devtree(nullptr, 0); }), "");
}

TEST_F(Listing, LevelNumbersReplaceIndentationWithFflg) {
    fflg = 1;
    devtree_node *bus = insert_devtree_node(root, nullptr, "bus(0)");
    devtree_addprop(bus, "model", "x");
    EXPECT_EQ(captured([&] { print_node(bus, 3); }), "3 bus(0) model=\"x\"\n");
    EXPECT_EQ(captured([&] { print_node(bus, 1); }), "\n1 bus(0) model=\"x\"\n");
}

TEST_F(Listing, ALineBreaksBeforeAPropertyThatWouldPassColumn74) {
    devtree_node *dev = insert_devtree_node(root, nullptr, "dev");
    // Column 5 after "  dev"; widths (name + value + 4) 19, 38, 12 reach exactly 74.
    devtree_addprop_append(dev, "alpha", "0123456789");
    devtree_addprop_append(dev, "beta", std::string(30, 'x').c_str());
    devtree_addprop_append(dev, "gamma", "yyy");
    devtree_addprop_append(dev, "d", "z");
    devtree_addprop_append(dev, "q", "a\"b");  // printed as it is
    EXPECT_EQ(captured([&] { print_node(dev, 2); }), "  dev alpha=\"0123456789\" beta=\"" +
                                                         std::string(30, 'x') +
                                                         "\" gamma=\"yyy\" \\\n\t   d=\"z\" q=\"a\"b\"\n");
}

TEST_F(Listing, TheStartingColumnDependsOnTheLayout) {
    // Width 71 starts at column 3 ("3 n" counts the digit, the blank and the
    // name) with fflg and at column 4 ("   n") without: 74 fits, 75 breaks.
    devtree_node *n = insert_devtree_node(root, nullptr, "n");
    std::string value(66, 'v');
    devtree_addprop(n, "p", value.c_str());
    fflg = 1;
    EXPECT_EQ(captured([&] { print_node(n, 3); }), "3 n p=\"" + value + "\"\n");
    fflg = 0;
    EXPECT_EQ(captured([&] { print_node(n, 3); }), "   n \\\n\t    p=\"" + value + "\"\n");
}

TEST_F(Listing, CflgListsOnlyTheChangedBranch) {
    devtree_node *b1 = insert_devtree_node(root, nullptr, "board(1)");
    devtree_node *b0 = insert_devtree_node(root, nullptr, "board(0)");
    insert_devtree_node(b0, nullptr, "cpu(0)");
    devtree_node *leaf = insert_devtree_node(b1, nullptr, "disk(0)");
    insert_devtree_node(b1, nullptr, "disk(1)");
    Cflg = 1;
    EXPECT_EQ(captured([&] { print_devtree(root, 0); }), "");
    mark_devtree_up(leaf, DT_CHANGED_BELOW);
    EXPECT_EQ(captured([&] { print_devtree(root, 0); }), "system\n\n board(1)\n  disk(0)\n");
    // Children of an unlisted node are still visited.
    root->dt_flags = b1->dt_flags = 0;
    EXPECT_EQ(captured([&] { print_devtree(root, 0); }), "  disk(0)\n");
}

}  // namespace
