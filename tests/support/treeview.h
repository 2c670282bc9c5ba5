// treeview.h - reading a merged tree in tests: a node's properties, the
// node at a path of names, every node with a property or a name, the tree
// as text. Reads the records only, so every kind of test can use it.
#pragma once

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "configd/configd.h"

namespace treeview {

// The value of the node's property, or null (also for a null node).
inline const char *prop(const devtree_node *n, const char *name) {
    for (devtree_prop *p = n ? n->dt_props : nullptr; p; p = p->dp_next)
        if (strcmp(p->dp_name, name) == 0) return p->dp_value;
    return nullptr;
}

// The value, or "<none>".
inline std::string propv(const devtree_node *n, const char *name) {
    const char *v = prop(n, name);
    return v ? v : "<none>";
}

// The node at a path of names below root ("board(0)/pci(0)"), or null.
inline const devtree_node *at(const devtree_node *root, const std::string &path) {
    const devtree_node *n = root;
    size_t i = 0;
    while (n && i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        const devtree_node *c = n->dt_child;
        while (c && (!c->dt_name || part != c->dt_name)) c = c->dt_next;
        n = c;
        i = j + 1;
    }
    return n;
}

// Calls f for root, its subtree and its later siblings, in pre-order.
inline void each(const devtree_node *root, const std::function<void(const devtree_node *)> &f) {
    for (const devtree_node *n = root; n; n = n->dt_next) {
        f(n);
        each(n->dt_child, f);
    }
}

// Every node whose property has the value.
inline std::vector<const devtree_node *> with_prop(const devtree_node *root, const char *name,
                                                   const std::string &value) {
    std::vector<const devtree_node *> out;
    each(root, [&](const devtree_node *n) {
        const char *v = prop(n, name);
        if (v && value == v) out.push_back(n);
    });
    return out;
}

// Every node whose name begins with prefix.
inline std::vector<const devtree_node *> named(const devtree_node *root, const std::string &prefix) {
    std::vector<const devtree_node *> out;
    each(root, [&](const devtree_node *n) {
        if (n->dt_name && strncmp(n->dt_name, prefix.c_str(), prefix.size()) == 0) out.push_back(n);
    });
    return out;
}

// The tree as text, a line a node: indented name, with_path its path name
// in brackets, then name=value for each property but those named in skip.
inline std::string text(const devtree_node *root, bool with_path = false,
                        const std::vector<std::string> &skip = {}) {
    std::string out;
    std::function<void(const devtree_node *, int)> walk = [&](const devtree_node *n, int depth) {
        for (; n; n = n->dt_next) {
            out += std::string(size_t(depth) * 2, ' ') + (n->dt_name ? n->dt_name : "?");
            if (with_path) out += std::string(" [") + (n->dt_pathname ? n->dt_pathname : "-") + "]";
            for (devtree_prop *p = n->dt_props; p; p = p->dp_next)
                if (std::find(skip.begin(), skip.end(), p->dp_name) == skip.end())
                    out += std::string(" ") + p->dp_name + "=" + p->dp_value;
            out += "\n";
            walk(n->dt_child, depth + 1);
        }
    };
    walk(root, 0);
    return out;
}

}  // namespace treeview
