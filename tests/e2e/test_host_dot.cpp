// configd-host --dot: the merged tree as a Graphviz graph. Where Graphviz is
// installed, dot itself reads what the program wrote.
#include <gtest/gtest.h>

#include <regex>

#include "dumps.h"
#include "host_program.h"

using namespace hostprog;
using nlohmann::json;

namespace {

int count_of(const std::string &text, const std::regex &re) {
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

struct Tree {
    int nodes = 0;
    int clusters = 0;  // boards, I/O controllers and controllers of several drives
};

Tree tree_of(const ScratchDir &dir, const std::vector<std::string> &machine) {
    std::vector<std::string> args = machine;
    args.push_back("--json");
    Result r = run_host(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    Tree t;
    t.nodes = doc["nodes"];
    std::vector<const json *> todo{&doc["tree"]};
    while (!todo.empty()) {
        const json &n = *todo.back();
        todo.pop_back();
        t.clusters += n["type"] == "board" || n["type"] == "io_controller" ||
                      (n["class"] == "storage" && n["children"].size() > 1);
        for (const json &c : n["children"]) todo.push_back(&c);
    }
    return t;
}

// What the graph draws: its boxes, the tree nodes they stand for (a box
// "NAME x N" for N of them), its visible edges and its clusters. Clusters
// of identical siblings are drawn once, so the count is at most the tree's.
struct Graph {
    int boxes = 0, stands_for = 0, edges = 0, clusters = 0;
};

Graph graph_of(const std::string &dot) {
    Graph g;
    std::regex box("\\n *n[0-9]+ \\[label=\"((?:[^\"\\\\]|\\\\.)*?)\\\\l");
    for (auto it = std::sregex_iterator(dot.begin(), dot.end(), box); it != std::sregex_iterator(); ++it) {
        ++g.boxes;
        std::smatch m;
        std::string first = (*it)[1];
        g.stands_for += std::regex_search(first, m, std::regex(" \xc3\x97 ([0-9]+)$")) ? std::stoi(m[1]) : 1;
    }
    g.edges = count_of(dot, std::regex("\\n *n[0-9]+ -> n[0-9]+;"));
    g.clusters = count_of(dot, std::regex("subgraph cluster_"));
    return g;
}

// Runs dot on the graph; its standard error must stay empty.
std::string render(const ScratchDir &dir, const std::string &dot, const std::string &graph_file,
                   const std::string &format = "-Tsvg") {
    Process p({dot, format}, dir / "picture", dir / "dot.err", graph_file);
    Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace

TEST(DotGraph, EveryNodeIsInABoxAloneOrGathered) {
    ScratchDir dir;
    Result r = run_host(dir, {"--machine", server_json, "--dot"});
    ASSERT_EQ(r.status, 0) << r.err;
    Tree t = tree_of(dir, {"--machine", server_json});
    EXPECT_EQ(r.out.rfind("digraph configd {\n", 0), 0u);
    Graph g = graph_of(r.out);
    EXPECT_EQ(g.stands_for, t.nodes);
    EXPECT_LT(g.boxes, t.nodes);
    EXPECT_EQ(g.edges, g.boxes - 1);
    EXPECT_LE(g.clusters, t.clusters);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), std::count(r.out.begin(), r.out.end(), '}'));
    // The two identical processors of the first board are one box; the two
    // of the second, one of them off line, are drawn apart.
    EXPECT_NE(r.out.find("cpu-unit(0,1) \xc3\x97 2\\lonline, vornv9, 400 MHz\\l"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cpu-unit(3)\\loffline, vornv9, 400 MHz\\l"), std::string::npos) << r.out;
}

TEST(DotGraph, DotDrawsTheServerAndAHostileMachine) {
    std::string dot = find_program("dot");
    if (dot.empty()) GTEST_SKIP() << "Graphviz is not installed (apt-get install graphviz)";
    ScratchDir dir;
    std::string hostile = dir / "hostile.json";
    write_hostile_machine(hostile);
    for (const std::string &machine : {server_json, hostile}) {
        Result r = run_host(dir, {"--machine", machine, "--dot"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::ofstream(dir / "graph.dot") << r.out;
        std::string svg = render(dir, dot, dir / "graph.dot");
        // Names and values that look like dot statements stay inside their
        // labels: the picture has the graph's boxes and edges, no more.
        Graph g = graph_of(r.out);
        EXPECT_EQ(g.stands_for, tree_of(dir, {"--machine", machine}).nodes) << machine;
        EXPECT_EQ(count_of(svg, std::regex("class=\"node\"")), g.boxes) << machine;
        EXPECT_EQ(count_of(svg, std::regex("class=\"edge\"")), g.edges) << machine;
        EXPECT_EQ(count_of(svg, std::regex("class=\"cluster\"")), g.clusters) << machine;
    }
}

// The shared dump of a 40-processor server with 30 PCI functions renders
// within 1600 by 1200 pixels at dot's defaults, every node in the picture.
TEST(DotGraph, ALargeServerFitsAScreen) {
    std::string dot = find_program("dot");
    if (dot.empty()) GTEST_SKIP() << "Graphviz is not installed (apt-get install graphviz)";
    std::string archive;
    for (const std::string &a : dumps::archives())
        if (a.find("/40intel64") != std::string::npos) archive = a;
    if (archive.empty()) GTEST_SKIP() << "no shared dump of the 40-processor server";
    ScratchDir dir;
    std::string root = dumps::unpack(archive, dir / "dump");
    ASSERT_NE(root, "");
    std::vector<std::string> native = {"/usr/bin/env", "-u", "CONFIGD_MACHINE", "CONFIGD_SYSROOT=" + root,
                                       host_program};
    auto run_native = [&](const std::string &opt) {
        std::vector<std::string> argv = native;
        argv.push_back(opt);
        return Process(argv, dir / (opt + ".out"), dir / (opt + ".err")).finish();
    };
    Result r = run_native("--dot");
    ASSERT_EQ(r.status, 0) << r.err;
    Result js = run_native("--json");
    ASSERT_EQ(js.status, 0) << js.err;
    Graph g = graph_of(r.out);
    EXPECT_EQ(g.stands_for, json::parse(js.out)["nodes"].get<int>());
    EXPECT_NE(r.out.find("cpu-unit(0..39) \xc3\x97 40\\l"), std::string::npos);
    std::ofstream(dir / "graph.dot") << r.out;
    std::string png = render(dir, dot, dir / "graph.dot", "-Tpng");
    // The size is in the image header: width and height, big-endian, at 16.
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png.compare(1, 3, "PNG"), 0);
    auto word = [&](size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_LE(word(16), 1600u);
    EXPECT_LE(word(20), 1200u);
}
