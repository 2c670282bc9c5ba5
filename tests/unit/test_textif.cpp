// The text node format: entry lines, depths, names and properties, the
// attachment of nodes by depth, the messages for malformed text, and the
// release of what an interrupted conversion had built.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/textif.h"
#include "internal.h"
#include "testhost.h"
#include "treecheck.h"

namespace {

// One node as "name@level[p=v,...]{children}", the row of siblings joined by " ".
std::string render(const devtree_node *n) {
    std::string s;
    for (; n; n = n->dt_next) {
        if (!s.empty()) s += " ";
        s += std::string(n->dt_name) + "@" + std::to_string(n->dt_level);
        if (n->dt_props) {
            s += "[";
            for (const devtree_prop *p = n->dt_props; p; p = p->dp_next)
                s += std::string(p != n->dt_props ? "," : "") + p->dp_name + "=" + p->dp_value;
            s += "]";
        }
        if (n->dt_child) s += "{" + render(n->dt_child) + "}";
    }
    return s;
}

devtree_node *new_node(const char *name, uint32_t level) {
    devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
    n->dt_name = cfstrdup(name);
    n->dt_level = level;
    return n;
}

class TextIf : public ::testing::Test {
protected:
    void SetUp() override {
        th_clear_log();
        configd_fail_alloc(0, 0);
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        for (devtree_node *t : trees) free_devtree(t);
    }

    // Converts a private, writable copy of text; the result is freed after the test.
    devtree_node *convert(const std::string &text) {
        buf.assign(text.begin(), text.end());
        buf.push_back('\0');
        char *p = buf.data();
        devtree_node *root = t_convertdata(&p);
        EXPECT_EQ(p, buf.data()) << "the text pointer moved";
        if (root) {
            trees.push_back(root);
            EXPECT_EQ(check_devtree(root, false), "");
        }
        return root;
    }

    std::string converted(const std::string &text) {
        devtree_node *root = convert(text);
        return root ? render(root) : "(null)";
    }

    std::vector<char> buf;
    std::vector<devtree_node *> trees;
};

// ---- well-formed texts -------------------------------------------------------

TEST_F(TextIf, EntriesBecomeATreeInPreOrder) {
    struct Case {
        const char *text;
        const char *tree;
    } cases[] = {
        {"0 system\n1 cpu(0) clock=\"400\"\n1 cpu(1)\n", "system@0{cpu(0)@1[clock=400] cpu(1)@1}"},
        {"0 r\n1 a\n2 a1\n1 b\n", "r@0{a@1{a1@2} b@1}"},
        {"0 r\n1 a\n2 b\n3 c\n1 d\n2 e\n", "r@0{a@1{b@2{c@3}} d@1{e@2}}"},
        // A later depth 0 starts a further top-level tree beside the root.
        {"0 r\n1 a\n0 s\n1 b\n", "r@0{a@1} s@0{b@1}"},
        // Names are taken whole, parentheses and all; a value may hold blanks and "=".
        {"0 sbus(0)@1,0 reg=\"1 2 = 3\"\n", "sbus(0)@1,0@0[reg=1 2 = 3]"},
        // Whatever is attached to the depth is part of its word and ignored.
        {"0x r\n1abc  \t a\n", "r@0{a@1}"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(converted(c.text), c.tree) << c.text;
        EXPECT_TRUE(th_log().empty()) << c.text;
        th_clear_log();
    }
    const devtree_node *sys = trees[0];
    EXPECT_EQ(sys->dt_parent, nullptr);
    EXPECT_EQ(sys->dt_child->dt_propcnt, 1u);
    EXPECT_EQ(sys->dt_child->dt_next->dt_prev, sys->dt_child);
    const devtree_node *row = trees[3];
    EXPECT_EQ(row->dt_next->dt_parent, nullptr);
    EXPECT_EQ(row->dt_next->dt_prev, row);
}

TEST_F(TextIf, OnlyLinesThatBeginWithADigitAreEntries) {
    struct Case {
        const char *text;
        const char *tree;
    } cases[] = {
        // The first line may not lead with white space, even before a depth...
        {" 0 a\n0 b\n", "b@0"},
        // ...later lines may; blank lines and text lines are skipped.
        {"# a comment\n0 r\n\n   \t1 a\n* 1 x\n\n\n\t\n1 b\n", "r@0{a@1 b@1}"},
        {"0 r\n-1 x\n+1 y\n1 a\n", "r@0{a@1}"},
    };
    for (const Case &c : cases) EXPECT_EQ(converted(c.text), c.tree) << c.text;
    EXPECT_TRUE(th_log().empty());
}

TEST_F(TextIf, PropertiesKeepTextOrderAndARepeatedNameItsFirstPlace) {
    struct Case {
        const char *text;
        const char *tree;
    } cases[] = {
        {"0 a x=\"1\" y=\"2\" x=\"3\"\n", "a@0[x=3,y=2]"},
        {"0 a x=\"1\"y=\"2\"\t z=\"3\"\n", "a@0[x=1,y=2,z=3]"},
        {"0 a a-b_c?d#9=\"v\"\n", "a@0[a-b_c?d#9=v]"},
        // A value runs to the next double quote, newlines included.
        {"0 a x=\"1\n1 b\" y=\"2\"\n1 c\n", "a@0[x=1\n1 b,y=2]{c@1}"},
    };
    for (const Case &c : cases) EXPECT_EQ(converted(c.text), c.tree) << c.text;
    EXPECT_TRUE(th_log().empty());
}

TEST_F(TextIf, ABackslashBeforeANewlineContinuesTheEntry) {
    EXPECT_EQ(converted("0 a x=\"1\" \\\n   y=\"2\"\\\nz=\"3\"\n1 b\n"), "a@0[x=1,y=2,z=3]{b@1}");
    EXPECT_TRUE(th_log().empty());

    char text[] = "a\\\nb\nc\\\\\n";
    EXPECT_EQ(t_preparse(text), 2);
    EXPECT_STREQ(text, "a  b\nc\\  ");
    char empty[] = "";
    EXPECT_EQ(t_preparse(empty), 0);
    EXPECT_EQ(t_preparse(nullptr), 0);
    char one[] = "0 a";
    EXPECT_EQ(t_preparse(one), 1);
}

TEST_F(TextIf, NothingToConvertGivesNullQuietly) {
    for (const char *text : {"", "\n\n", "# only a comment\n", " 0 a\n", "x\n  y\n"})
        EXPECT_EQ(converted(text), "(null)") << text;
    EXPECT_EQ(t_convertdata(nullptr), nullptr);
    char *none = nullptr;
    EXPECT_EQ(t_convertdata(&none), nullptr);
    EXPECT_TRUE(th_log().empty());
}

// ---- malformed texts -----------------------------------------------------------

TEST_F(TextIf, MalformedTextIsReportedAndConversionEndsAsDocumented) {
    const std::string N511(511, 'n'), N512(512, 'n');
    const std::string P255(255, 'p'), P256(256, 'p');
    struct Case {
        std::string text;
        std::string tree;
        std::vector<std::string> log;
    } cases[] = {
        // A bad property ends that entry's properties; later entries still come.
        {"0 a x = \"1\" y=\"2\"\n1 b\n",
         "a@0{b@1}",
         {"txt_to_dnode: property format error: [x = \"1\" y=\"2\"\n1 b\n...]\n"}},
        {"0 a x=\"1\" y=\"\" z=\"3\"\n",
         "a@0[x=1]",
         {"txt_to_dnode: property format error: [y=\"\" z=\"3\"\n...]\n"}},
        {"0 a x=\"1\" y.z=\"2\"\n", "a@0[x=1]", {"txt_to_dnode: property format error: [y.z=\"2\"\n...]\n"}},
        {"0 a x=\"open\n1 b\n", "a@0{b@1}", {"txt_to_dnode: property format error: [x=\"open\n1 b\n...]\n"}},
        // The text ending where a property could begin reads as a bad property.
        {"0 a\n1 b p=\"1\"", "a@0{b@1[p=1]}", {"txt_to_dnode: property format error: [...]\n"}},
        {"0 a\r\n1 b\n", "a@0{b@1}", {"txt_to_dnode: property format error: [\r\n1 b\n...]\n"}},
        // No name after the depth: conversion stops with what it has.
        {"0 a\n1 b\n1", "a@0{b@1}", {"txt_to_dnode: bad node name\n"}},
        {"0 a\n1  \n\n", "a@0", {"txt_to_dnode: bad node name\n"}},
        {"0 a\n1 " + N512 + "\n1 c\n", "a@0", {"txt_to_dnode: bad node name\n"}},
        {"0 a\n1 " + N511 + "\n", "a@0{" + N511 + "@1}", {}},
        // Names and values past 255 characters are malformed, not cut.
        {"0 a " + P255 + "=\"" + P255 + "\"\n", "a@0[" + P255 + "=" + P255 + "]", {}},
        {"0 a x=\"1\" " + P256 + "=\"v\"\n",
         "a@0[x=1]",
         {"txt_to_dnode: property format error: [" + P255.substr(0, 20) + "...]\n"}},
        {"0 a x=\"" + P256 + "\"\n",
         "a@0",
         {"txt_to_dnode: property format error: [x=\"" + P255.substr(0, 17) + "...]\n"}},
        // Errors that give no tree at all.
        {"1 a\n0 b\n", "(null)", {"t_convertdata(): bad input [\n0 b\n...]\n"}},
        {"0 a\n2 b\n", "(null)", {"t_attach_dnode: invalid ordering of tree data: [b...]\n"}},
        {"0 a\n1 b\n1 c\n3 " + N511 + "\n",
         "(null)",
         {"t_attach_dnode: invalid ordering of tree data: [" + N511.substr(0, 20) + "...]\n"}},
        {"0 a\n1 b\n99999999999 c\n", "(null)", {"t_attach_dnode: invalid ordering of tree data: [c...]\n"}},
    };
    for (const Case &c : cases) {
        th_clear_log();
        EXPECT_EQ(converted(c.text), c.tree) << c.text;
        EXPECT_EQ(th_log_texts("error"), c.log) << c.text;
        EXPECT_EQ(th_log().size(), c.log.size()) << c.text;
    }
}

TEST_F(TextIf, ProgramNameLeadsTheMessages) {
    static const char prog[] = "/opt/bin/agentd";
    setprogname(prog);
    EXPECT_EQ(converted("0 a\n2 b\n"), "(null)");
    setprogname(nullptr);
    EXPECT_EQ(th_log_texts("error"),
              std::vector<std::string>{"agentd: t_attach_dnode: invalid ordering of tree data: [b...]\n"});
}

// ---- the steps one by one --------------------------------------------------------

TEST_F(TextIf, NextEntryIsFoundFromAnyPosition) {
    char text[] = "0 a\n  # x\n \t\n  12 b\nz\n";
    char *b = strstr(text, "12");
    EXPECT_EQ(t_ptrto_nextentry(text, 1), text);
    EXPECT_EQ(t_ptrto_nextentry(text, 0), b);
    EXPECT_EQ(t_ptrto_nextentry(text + 1, 1), b);
    EXPECT_EQ(t_ptrto_nextentry(b, 1), b);
    EXPECT_EQ(t_ptrto_nextentry(b, 0), nullptr);      // "z" is no entry, and the text ends
    EXPECT_EQ(t_ptrto_nextentry(b + 6, 0), nullptr);  // at the last newline
    EXPECT_EQ(t_ptrto_nextentry(text + strlen(text), 1), nullptr);
    EXPECT_EQ(t_ptrto_nextentry(nullptr, 1), nullptr);
    char trailing[] = "0 a\n   ";
    EXPECT_EQ(t_ptrto_nextentry(trailing, 0), nullptr);
}

TEST_F(TextIf, ParsingAnEntryReadsDepthNameAndStopsAtTheNewline) {
    struct Case {
        const char *text;
        uint32_t level;
        const char *name;
        size_t stop;  // offset where the position is left
    } cases[] = {
        {"  3 disk x=\"1\"\nrest", 3, "disk", 14},
        {"\n\t2\n\nname\n", 2, "name", 9},
        {"+2 a\n", 2, "a", 4},
        {"-1 a\n", 0xFFFFFFFFu, "a", 4},
        {"99999999999 a\n", 0x7FFFFFFFu, "a", 13},
        {"-99999999999 a\n", 0x80000000u, "a", 14},
    };
    for (const Case &c : cases) {
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        char *pos = text.data();
        devtree_node *n = t_txt_to_dnode(&pos);
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->dt_level, c.level) << c.text;
        EXPECT_STREQ(n->dt_name, c.name);
        EXPECT_EQ(pos - text.data(), (ptrdiff_t)c.stop) << c.text;
        EXPECT_EQ(n->dt_parent, nullptr);
        EXPECT_EQ(n->dt_next, nullptr);
        free_devtree(n);
    }
    EXPECT_TRUE(th_log().empty());

    for (const char *bad : {"x 1 a", "- 1 a", "", "  \n"}) {
        std::vector<char> text(bad, bad + strlen(bad) + 1);
        char *pos = text.data();
        th_clear_log();
        EXPECT_EQ(t_txt_to_dnode(&pos), nullptr) << bad;
        EXPECT_EQ(pos, text.data());
        EXPECT_EQ(th_log_texts("error"), std::vector<std::string>{"txt_to_dnode: bad depth number\n"});
    }
    EXPECT_EQ(t_txt_to_dnode(nullptr), nullptr);
}

TEST_F(TextIf, AttachingLinksByDepthAndRefusesWhatDoesNotFit) {
    devtree_node *r = new_node("r", 0);
    trees.push_back(r);
    devtree_node *a = new_node("a", 1), *b = new_node("b", 2), *c = new_node("c", 1);
    EXPECT_EQ(t_attach_dnode(r, a), a);
    EXPECT_EQ(t_attach_dnode(a, b), b);
    EXPECT_EQ(t_attach_dnode(b, c), c);
    EXPECT_EQ(render(r), "r@0{a@1{b@2} c@1}");

    // A later sibling that the caller linked before stays behind the new node.
    devtree_node *d = new_node("d", 1);
    EXPECT_EQ(t_attach_dnode(a, d), d);
    EXPECT_EQ(render(r), "r@0{a@1{b@2} d@1 c@1}");
    EXPECT_EQ(check_devtree(r, false), "");
    EXPECT_TRUE(th_log().empty());

    devtree_node *lone = new_node("lone", 3), *up = new_node("up", 1);
    EXPECT_EQ(t_attach_dnode(lone, up), nullptr);
    EXPECT_EQ(th_log_texts("error"),
              std::vector<std::string>{"t_attach_dnode: invalid tree data: [up...]\n"});
    EXPECT_EQ(up->dt_parent, nullptr);
    EXPECT_EQ(lone->dt_next, nullptr);
    EXPECT_EQ(t_attach_dnode(nullptr, up), nullptr);
    EXPECT_EQ(t_attach_dnode(lone, nullptr), nullptr);
    free_devtree(lone);
    free_devtree(up);
}

// ---- exhausted memory --------------------------------------------------------------

// Every allocation of a conversion fails in turn: each failure ends in the
// jump buffer with one message, and what was built is released (the
// sanitizer build's leak check holds this), either by the recovery hook or
// by the next conversion itself.
TEST_F(TextIf, AnInterruptedConversionLeavesNothingBehind) {
    static const char text[] =
        "0 system banner=\"x\"\n1 cpu(0) clock=\"400\" clock=\"500\"\n2 cache l=\"1\"\n"
        "1 cpu(1)\n0 other k=\"v\"\n";
    int completed_at = 0;
    for (int n = 1; n < 200 && !completed_at; n++) {
        std::vector<char> copy(text, text + sizeof text);
        char *p = copy.data();
        devtree_node *root = nullptr;
        th_clear_log();
        configd_fail_alloc(n, 0);
        bool fatal = th_fatal([&] { root = t_convertdata(&p); });
        configd_fail_alloc(0, 0);
        if (!fatal) {
            completed_at = n;
            ASSERT_NE(root, nullptr);
            trees.push_back(root);
            EXPECT_EQ(render(root),
                      "system@0[banner=x]{cpu(0)@1[clock=500]{cache@2[l=1]} cpu(1)@1} other@0[k=v]");
            break;
        }
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(th_log_texts("error").size(), 1u) << n;
        devtree_recover();  // a property half copied is the store's
        if (n % 2) {
            textif_recover();
        } else {
            char empty[] = "";
            char *e = empty;
            EXPECT_EQ(t_convertdata(&e), nullptr);  // releases the leftovers first
        }
    }
    EXPECT_GT(completed_at, 10);
}

TEST_F(TextIf, AnInterruptedParseIsReleasedByTheNextParse) {
    char text[] = "0 a x=\"1\" y=\"2\"\n";
    char *pos = text;
    configd_fail_alloc(3, 0);  // node, name, then the first property
    EXPECT_TRUE(th_fatal([&] { t_txt_to_dnode(&pos); }));
    configd_fail_alloc(0, 0);
    EXPECT_EQ(pos, text);
    devtree_recover();
    devtree_node *n = t_txt_to_dnode(&pos);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(render(n), "a@0[x=1,y=2]");
    free_devtree(n);
    textif_recover();  // nothing left: harmless
}

}  // namespace
