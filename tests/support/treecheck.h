// treecheck.h - whole-tree consistency checks for tests.
//
// Both checks read only the records, never the library's functions, so that
// every kind of test (static, shared, dlopen) can use them.
#pragma once

#include <functional>
#include <string>

#include "configd/configd.h"

// Checks the tree whose first node is root (its sibling chain included):
// parent, child and sibling links and their back links agree (a first
// child's dt_prev is null, dt_next/dt_prev are symmetric, every child's
// dt_parent is its parent, no node is reached twice), every level is its
// parent's + 1 (with counted false, a deeper level is allowed, as lifted
// children keep theirs), dt_propcnt equals the length of the property list.
// With counted true (after post-processing) also: path names are set and
// unique, and dt_childcnt equals the number of children. Returns "" when
// consistent, else one line per fault found (at most 20).
std::string check_devtree(const devtree_node *root, bool counted);

// Checks that a name table holds exactly the tree at root: lookup(pathname)
// gives each node of the tree itself, and the table has as many entries as
// the tree has nodes. Returns "" or a description.
std::string check_nametable(const devtree_node *root, const std::function<const void *(const char *)> &lookup,
                            int entries);
