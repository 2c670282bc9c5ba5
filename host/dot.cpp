// dot.cpp - the tree for Graphviz.
#include "dot.h"

#include <map>
#include <vector>

#include "common/utf8.h"
#include "views.h"

namespace host {

namespace {

// The inside of a double-quoted dot string: a backslash starts an escape
// (\n, \l and the like) and a quote ends the string, so both are escaped. A
// line break (one in a value too) is `brk`: "\n" centres the line before it,
// "\l" puts it on the left.
std::string escaped(const std::string &s, const char *brk = "\\n") {
    std::string out;
    for (char c : configd_common::utf8_clean(s)) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (c == '\n')
            out += brk;
        else if (c == '\r')
            continue;
        else
            out += c;
    }
    return out;
}

std::string quoted(const std::string &s) { return "\"" + escaped(s) + "\""; }

struct Kind {
    const char *fill;
    bool cluster;  // drawn as a box around its subtree
};

// Colours by node type; types without an entry are drawn plain.
const Kind &kind_of(const std::string &type) {
    static const std::map<std::string, Kind> kinds = {
        {"system", {"#d9e4f5", false}},       {"board", {"#e8f0d8", true}},
        {"cpu-unit", {"#fbe3c8", false}},     {"dimm", {"#f4efc4", false}},
        {"io_controller", {"#dde8e8", true}}, {"disk", {"#e6dcf2", false}},
        {"tape", {"#f2dce6", false}},         {"network", {"#d5eedd", false}},
    };
    static const Kind plain = {"#ffffff", false};
    auto it = kinds.find(type);
    return it == kinds.end() ? plain : it->second;
}

}  // namespace

std::string tree_dot(const Snapshot &snap, const Sanitizer &san) {
    std::string out =
        "digraph configd {\n"
        "  graph [rankdir=LR, ranksep=0.25, nodesep=0.08, fontname=\"Helvetica\", fontsize=10];\n"
        "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=9, "
        "margin=\"0.08,0.03\"];\n"
        "  edge [arrowhead=none, color=\"#8a8a8a\"];\n";
    std::map<const Node *, size_t> id;
    for (size_t i = 0; i < snap.nodes.size(); ++i) id[snap.nodes[i].get()] = i;

    // Depth first from the root, with a stack of work instead of recursion
    // so that deep trees stay off the C stack. Inside a cluster dot stacks
    // nodes bottom-up in the order they are declared, outside it top-down;
    // children inside a cluster are declared last first, so that a node's
    // children read top-down in the library's order everywhere.
    struct Work {
        const Node *node;  // null: close the innermost cluster
        bool in_cluster;
    };
    std::vector<Work> todo;
    if (snap.root) todo.push_back({snap.root, false});
    int depth = 0;
    auto indent = [&] { return std::string(2 * (depth + 1), ' '); };
    while (!todo.empty()) {
        Work w = todo.back();
        todo.pop_back();
        if (!w.node) {
            --depth;
            out += indent() + "}\n";
            continue;
        }
        const Node &n = *w.node;
        size_t i = id[&n];
        const Kind &k = kind_of(n.type);
        bool inside = w.in_cluster || k.cluster;
        if (k.cluster) {
            out += indent() + "subgraph cluster_" + std::to_string(i) + " {\n";
            ++depth;
            out += indent() + "label=" + quoted(san.text(n.name)) +
                   "; style=\"rounded,filled\"; fillcolor=\"#f6f6f6\"; color=\"#b0b0b0\";\n";
            todo.push_back({nullptr, false});
        }
        // Left-justified lines, each ended by "\l".
        std::string label = escaped(san.text(n.name), "\\l") + "\\l";
        for (const std::string &p : node_view_props(n)) {
            auto it = n.props.find(p);
            if (it != n.props.end()) label += escaped(p + "=" + san.value(p, it->second), "\\l") + "\\l";
        }
        out += indent() + "n" + std::to_string(i) + " [label=\"" + label + "\", fillcolor=\"" + k.fill +
               "\"];\n";
        // The stack gives back last what is pushed first.
        if (inside)
            for (const Node *c : n.children) todo.push_back({c, true});
        else
            for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) todo.push_back({*it, false});
    }
    for (const auto &np : snap.nodes)
        for (const Node *c : np->children)
            out += "  n" + std::to_string(id[np.get()]) + " -> n" + std::to_string(id[c]) + ";\n";
    return out + "}\n";
}

}  // namespace host
