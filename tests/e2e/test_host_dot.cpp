// configd-host --dot: the merged tree as a Graphviz graph. Where Graphviz is
// installed, dot itself reads what the program wrote.
#include <gtest/gtest.h>

#include <regex>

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
    int clusters = 0;  // boards and I/O controllers
};

Tree tree_of(const ScratchDir &dir, const std::string &machine) {
    Result r = run_host(dir, {"--machine", machine, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    Tree t;
    t.nodes = doc["nodes"];
    std::vector<const json *> todo{&doc["tree"]};
    while (!todo.empty()) {
        const json &n = *todo.back();
        todo.pop_back();
        t.clusters += n["type"] == "board" || n["type"] == "io_controller";
        for (const json &c : n["children"]) todo.push_back(&c);
    }
    return t;
}

// Runs dot on the graph; its standard error must stay empty.
std::string render(const ScratchDir &dir, const std::string &dot, const std::string &graph_file) {
    Process p({dot, "-Tsvg"}, dir / "svg", dir / "dot.err", graph_file);
    Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace

TEST(DotGraph, OneBoxPerNodeAnEdgePerLinkAndAClusterPerBoardAndController) {
    ScratchDir dir;
    Result r = run_host(dir, {"--machine", server_json, "--dot"});
    ASSERT_EQ(r.status, 0) << r.err;
    Tree t = tree_of(dir, server_json);
    EXPECT_EQ(r.out.rfind("digraph configd {\n", 0), 0u);
    EXPECT_EQ(count_of(r.out, std::regex("\\n *n[0-9]+ \\[label=")), t.nodes);
    EXPECT_EQ(count_of(r.out, std::regex("\\n *n[0-9]+ -> n[0-9]+;")), t.nodes - 1);
    EXPECT_EQ(count_of(r.out, std::regex("subgraph cluster_")), t.clusters);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), std::count(r.out.begin(), r.out.end(), '}'));
    // Each box shows the node's key properties.
    EXPECT_NE(r.out.find("cpu-unit(0)\\lstatus=online\\lcpu-type="), std::string::npos);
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
        // labels: the picture has the tree's boxes and edges, no more.
        Tree t = tree_of(dir, machine);
        EXPECT_EQ(count_of(svg, std::regex("class=\"node\"")), t.nodes) << machine;
        EXPECT_EQ(count_of(svg, std::regex("class=\"edge\"")), t.nodes - 1) << machine;
        EXPECT_EQ(count_of(svg, std::regex("class=\"cluster\"")), t.clusters) << machine;
    }
}
