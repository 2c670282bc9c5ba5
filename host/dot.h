// dot.h - the merged tree as a Graphviz graph.
#pragma once

#include <string>

#include "rows.h"
#include "sanitize.h"

namespace host {

// A directed graph in the dot language: one box per node with its name and
// the properties the tree view shows, an edge from each node to its children,
// and each board and I/O controller drawn as a cluster around its subtree
// (clusters nest as the tree does). Node kinds have colours of their own.
// Values are masked by `san` and escaped, so any name or value gives a graph
// that dot accepts.
std::string tree_dot(const Snapshot &snap, const Sanitizer &san);

}  // namespace host
