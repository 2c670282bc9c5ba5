// dot.h - the merged tree as a Graphviz graph.
#pragma once

#include <string>

#include "rows.h"
#include "sanitize.h"

namespace host {

// A directed graph in the dot language: a box per node with its name and the
// values of the properties the tree view shows (sizes, models, PCI device
// names and addresses among them), an edge from each node to its children,
// and each board, I/O controller and controller of several drives drawn as a
// cluster around its subtree (clusters nest as the tree does). Siblings
// whose subtrees read the same are drawn once, in a box that says how many
// nodes it stands for ("cpu-unit(0..39) × 40"); many leaves of one node
// stand in columns; a tree of more than 150 nodes is drawn to fit 1600 by
// 1200 pixels. Node kinds have colours of their own. Values are masked by
// `san` and escaped, so any name or value gives a graph that dot accepts.
std::string tree_dot(const Snapshot &snap, const Sanitizer &san);

}  // namespace host
