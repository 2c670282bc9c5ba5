// dot.cpp - the tree for Graphviz.
#include "dot.h"

#include <algorithm>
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

// Boards and buses are framed, and so is a controller of several disks or
// tapes: its frame is the bus its drives sit on. (One drive needs no frame:
// the line to it says as much, in less room.)
bool framed(const Node &n) {
    return kind_of(n.type).cluster || (n.cls == "storage" && n.children.size() > 1);
}

// The lines of a box below its name: the values of the view's properties
// the node has, packed into lines of about box_width characters ("online,
// x86_64, 2394 MHz"), a value longer than a line cut with "...". The class
// says what device_type would, and a PCI function's device name says more
// than its model (its ids and driver), so neither is repeated; nor is an
// interface's host name ("symbol"), which names its address again. A picture is
// an overview: --json and the tree hold every value whole.
constexpr size_t box_width = 28;

std::string box_lines(const Node &n, const Sanitizer &san) {
    std::string lines, line;
    bool named = n.props.count("device-name") != 0;
    for (const std::string &p : node_view_props(n)) {
        if (p == "device_type" || p == "symbol" || (p == "model" && named)) continue;
        auto it = n.props.find(p);
        if (it == n.props.end() || it->second.empty()) continue;
        std::string v = configd_common::utf8_clean(san.value(p, it->second));
        if (v.size() > box_width) {
            size_t cut = box_width - 3;
            while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xc0) == 0x80)
                --cut;  // not inside a character
            v = v.substr(0, cut) + "...";
        }
        if (!line.empty() && line.size() + 2 + v.size() > box_width) {
            lines += escaped(line, "\\l") + "\\l";
            line.clear();
        }
        line += (line.empty() ? "" : ", ") + v;
    }
    if (!line.empty()) lines += escaped(line, "\\l") + "\\l";
    return lines;
}

// "BASE(N)" into base and N; false for a name without an instance.
bool split_instance(const std::string &name, std::string &base, long &inst) {
    size_t open = name.rfind('(');
    if (open == std::string::npos || name.empty() || name.back() != ')' || open + 2 > name.size() - 1)
        return false;
    std::string digits = name.substr(open + 1, name.size() - open - 2);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    base = name.substr(0, open);
    inst = std::stol(digits);
    return true;
}

std::string base_name(const std::string &name) {
    std::string base;
    long inst = 0;
    return split_instance(name, base, inst) ? base : name;
}

// The name of a box that stands for several identical siblings: their
// instance numbers as ranges ("cpu-unit(0..39)"), else the first one's name.
std::string gathered_name(const std::vector<const Node *> &members) {
    std::string base;
    std::vector<long> insts;
    for (const Node *m : members) {
        std::string b;
        long i = 0;
        if (!split_instance(m->name, b, i) || (!base.empty() && b != base)) return members.front()->name;
        base = b;
        insts.push_back(i);
    }
    std::sort(insts.begin(), insts.end());
    std::string ranges;
    for (size_t i = 0; i < insts.size();) {
        size_t j = i;
        while (j + 1 < insts.size() && insts[j + 1] == insts[j] + 1) ++j;
        // Three or more in a row are a range; two are listed.
        if (j == i + 1) j = i;
        ranges += (ranges.empty() ? "" : ",") + std::to_string(insts[i]) +
                  (j > i ? ".." + std::to_string(insts[j]) : "");
        i = j + 1;
    }
    return base + "(" + ranges + ")";
}

// Trees of more nodes than this are drawn to fit a screen.
constexpr size_t large_tree = 150;

// Leaf siblings beyond this many are laid out in several columns.
constexpr size_t column_rows = 4;

}  // namespace

namespace {

// The boxes to draw: siblings whose subtrees read the same (the same kinds
// of node with the same lines, whatever their instance numbers) are drawn
// once: the first of them stands for all, named for all of them, and its box
// and each box below it say how many nodes of the tree they stand for
// ("x 40"); a member that differs is drawn apart.
struct Drawing {
    std::map<const Node *, size_t> id;                          // pre-order number
    std::map<const Node *, std::string> lines;                  // a box's lines below its name
    std::map<const Node *, std::vector<const Node *>> members;  // the drawn one -> all it stands for
    std::map<const Node *, long> times;                         // nodes of the tree a box stands for
    std::map<const Node *, std::vector<const Node *>> shown;    // the drawn children of a node
};

// The signatures are made bottom-up over the pre-order list, so deep trees
// need no recursion.
Drawing gather_siblings(const Snapshot &snap, const Sanitizer &san) {
    Drawing d;
    for (size_t i = 0; i < snap.nodes.size(); ++i) d.id[snap.nodes[i].get()] = i;
    std::map<const Node *, std::string> sig;
    for (const auto &np : snap.nodes) d.lines[np.get()] = box_lines(*np, san);
    for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it) {
        const Node &n = **it;
        std::vector<std::string> below;
        for (const Node *c : n.children) below.push_back(sig[c]);
        std::sort(below.begin(), below.end());
        std::string s = n.type + '\x01' + base_name(n.name) + '\x01' + d.lines[&n] + '\x02';
        for (const std::string &b : below) s += b + '\x03';
        sig[&n] = s + '\x04';
    }
    if (snap.root) d.times[snap.root] = 1;
    for (const auto &np : snap.nodes) {
        const Node *n = np.get();
        if (!d.times.count(n)) continue;  // below a sibling drawn in another's place
        std::map<std::string, const Node *> first;
        for (const Node *c : n->children) {
            auto [it, fresh] = first.emplace(sig[c], c);
            d.members[it->second].push_back(c);
            if (fresh) d.shown[n].push_back(c);
        }
        for (const Node *c : d.shown[n]) d.times[c] = d.times[n] * static_cast<long>(d.members[c].size());
    }
    return d;
}

// The boxes, depth first from the root, with a stack of work instead of
// recursion so that deep trees stay off the C stack. Inside a cluster dot
// stacks nodes bottom-up in the order they are declared, outside it
// top-down; children inside a cluster are declared last first, so that a
// node's children read top-down in the library's order everywhere.
void draw_boxes(const Snapshot &snap, const Sanitizer &san, Drawing &d, std::string &out) {
    auto label_of = [&](const Node &n) {
        const std::vector<const Node *> &all = d.members[&n];
        std::string name = san.text(all.size() > 1 ? gathered_name(all) : n.name);
        if (d.times[&n] > 1) name += " \u00d7 " + std::to_string(d.times[&n]);
        return escaped(name, "\\l") + "\\l" + d.lines[&n];
    };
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
        size_t i = d.id[&n];
        const Kind &k = kind_of(n.type);
        bool frame = framed(n);
        bool inside = w.in_cluster || frame;
        if (frame) {
            out += indent() + "subgraph cluster_" + std::to_string(i) + " {\n";
            ++depth;
            out += indent() + "label=" + quoted(san.text(n.name)) +
                   "; style=\"rounded,filled\"; fillcolor=\"#f6f6f6\"; color=\"#b0b0b0\";\n";
            todo.push_back({nullptr, false});
        }
        // Left-justified lines, each ended by "\l".
        out += indent() + "n" + std::to_string(i) + " [label=\"" + label_of(n) + "\", fillcolor=\"" + k.fill +
               "\"];\n";
        // The stack gives back last what is pushed first.
        const std::vector<const Node *> &kids = d.shown[&n];
        if (inside)
            for (const Node *c : kids) todo.push_back({c, true});
        else
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back({*it, false});
    }
}

// The edges, parents in pre-order (not in the order of their addresses, so
// that a tree is drawn in the same text each time).
void draw_edges(const Snapshot &snap, Drawing &d, std::string &out) {
    for (const auto &np : snap.nodes) {
        auto found = d.shown.find(np.get());
        if (found == d.shown.end()) continue;
        const Node *parent = found->first;
        std::vector<const Node *> leaves;
        for (const Node *c : found->second) {
            out += "  n" + std::to_string(d.id[parent]) + " -> n" + std::to_string(d.id[c]) + ";\n";
            if (d.shown[c].empty()) leaves.push_back(c);
        }
        // Many leaves of one node stand in columns of column_rows, each
        // column one step to the right of the one before, so that a bus of
        // thirty functions is not one long column.
        if (leaves.size() > column_rows) {
            size_t rows = column_rows;
            for (size_t k = 0; k + rows < leaves.size(); ++k)
                out += "  n" + std::to_string(d.id[leaves[k]]) + " -> n" +
                       std::to_string(d.id[leaves[k + rows]]) + " [style=invis];\n";
        }
    }
}

}  // namespace

std::string tree_dot(const Snapshot &snap, const Sanitizer &san) {
    // A large tree is drawn to fit a screen of 1600 by 1200 pixels at dot's
    // 96 dots an inch (its size attribute scales a bigger drawing down), so
    // that a large machine gives a picture that shows whole; a smaller tree
    // keeps its natural size, where the text reads best.
    std::string fit = snap.nodes.size() > large_tree ? "size=\"16.6,12.4\", ratio=compress, " : "";
    std::string out = "digraph configd {\n"
                      "  graph [rankdir=LR, " +
                      fit +
                      "ranksep=0.25, nodesep=0.05, fontname=\"Helvetica\", fontsize=10];\n"
                      "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=9, "
                      "margin=\"0.08,0.03\"];\n"
                      "  edge [arrowhead=none, color=\"#8a8a8a\"];\n";
    Drawing d = gather_siblings(snap, san);
    draw_boxes(snap, san, d, out);
    draw_edges(snap, d, out);
    return out + "}\n";
}

}  // namespace host
