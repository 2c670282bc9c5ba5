// asm_support.h - small builders shared by the assembly and publication
// tests: firmware nodes made by hand (as a platform module makes them), merged
// trees made by hand, a recording machine vector and a tree printer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "configd/cache.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "internal.h"

namespace asmt {

// ---- firmware nodes --------------------------------------------------------

inline prom_buf *pbuf(const std::string &bytes, uint32_t count) {
    prom_buf *b = static_cast<prom_buf *>(std::calloc(1, 4 + bytes.size() + 1));
    b->oprom_size = count;
    std::memcpy(b->oprom_array, bytes.data(), bytes.size());
    return b;
}

// A text value as the driver returns it: the bytes and their NUL.
inline std::string text(const std::string &s) { return s + std::string(1, '\0'); }

// 32-bit big-endian words.
inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = char(v >> 24);
    s[1] = char(v >> 16);
    s[2] = char(v >> 8);
    s[3] = char(v);
    return s;
}

using Props = std::vector<std::pair<std::string, std::string>>;

// A firmware node with the given properties in the given list order. Names
// count their characters; values count every byte given.
inline prom_node *pnode(const Props &props) {
    prom_node *n = static_cast<prom_node *>(std::calloc(1, sizeof(prom_node)));
    prom_prop **tail = &n->props;
    for (const auto &[name, value] : props) {
        prom_prop *p = static_cast<prom_prop *>(std::calloc(1, sizeof(prom_prop)));
        p->name = pbuf(text(name), uint32_t(name.size()));
        p->value = pbuf(value, uint32_t(value.size()));
        *tail = p;
        tail = &p->next;
    }
    return n;
}

inline prom_node *pnamed(const std::string &name, Props more = {}) {
    more.insert(more.begin(), {"name", text(name)});
    return pnode(more);
}

// Links children under a firmware node in the given order.
inline prom_node *pkids(prom_node *parent, std::vector<prom_node *> kids) {
    prom_node **slot = &parent->child;
    for (prom_node *k : kids) {
        *slot = k;
        slot = &k->sibling;
    }
    return parent;
}

// ---- merged trees by hand -------------------------------------------------

// A node appended as the last child of parent (null: a root), with its
// properties appended in the given order.
inline devtree_node *dnode(devtree_node *parent, const char *name,
                           const std::vector<std::pair<const char *, const char *>> &props = {}) {
    devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
    n->dt_name = cfstrdup(name);
    if (parent != nullptr) {
        n->dt_parent = parent;
        n->dt_level = parent->dt_level + 1;
        devtree_node **slot = &parent->dt_child;
        devtree_node *prev = nullptr;
        while (*slot != nullptr) {
            prev = *slot;
            slot = &(*slot)->dt_next;
        }
        *slot = n;
        n->dt_prev = prev;
        parent->dt_childcnt++;
    }
    for (const auto &[k, v] : props) devtree_addprop_append(n, k, v);
    return n;
}

// ---- recording machine vector ---------------------------------------------

inline std::vector<std::string> &mv_calls() {
    static std::vector<std::string> calls;
    return calls;
}

// A vector whose every slot records its call; mv_copy_node records the
// node's name at that point. Hooks let a test change what a slot does.
struct Hooks {
    void (*root_info)(devtree_node *) = nullptr;
    void (*copy_node)(devtree_node *, prom_node *) = nullptr;
    void (*io_done)(devtree_node *) = nullptr;
};
inline Hooks &hooks() {
    static Hooks h;
    return h;
}

inline machinevec recording_vector() {
    machinevec v{};
    v.mv_probe = [](const char *) { return 1; };
    v.mv_prom_first = [](int) { return 0; };
    v.mv_prom_first_done = []() { return 0; };
    v.mv_copy_node = [](devtree_node *d, prom_node *p) {
        mv_calls().push_back(std::string("copy_node:") + (d->dt_name ? d->dt_name : "(null)"));
        if (hooks().copy_node) hooks().copy_node(d, p);
        return 0;
    };
    v.mv_io_prepare = [](devtree_node *, int) {
        mv_calls().push_back("io_prepare");
        return 0;
    };
    v.mv_tree_preprocessed = [](devtree_node *) {
        mv_calls().push_back("tree_preprocessed");
        return 0;
    };
    v.mv_root_info = [](devtree_node *r) {
        mv_calls().push_back("root_info");
        if (hooks().root_info) hooks().root_info(r);
        return 0;
    };
    v.mv_sample_start = [](int) { return 0; };
    v.mv_tree_prepare = [](devtree_node *) {
        mv_calls().push_back("tree_prepare");
        return 0;
    };
    v.mv_io_done = [](devtree_node *r) {
        mv_calls().push_back("io_done");
        if (hooks().io_done) hooks().io_done(r);
        return 0;
    };
    v.mv_prom_walk = [](int, int, int) -> prom_node * { return nullptr; };
    v.mv_prom_show = [](prom_node *, int) { return 0; };
    v.mv_prom_done = []() { return 0; };
    return v;
}

// ---- printing -------------------------------------------------------------

// One line per node: indentation by depth, name, path name, then the
// properties in list order. Two trees print alike exactly when they have the
// same shape, names, path names and properties.
inline void dump_into(std::string &out, const devtree_node *n, int depth) {
    for (; n != nullptr; n = n->dt_next) {
        out += std::string(size_t(depth) * 2, ' ') + (n->dt_name ? n->dt_name : "(null)") + " [" +
               (n->dt_pathname ? n->dt_pathname : "-") + "]";
        for (const devtree_prop *p = n->dt_props; p != nullptr; p = p->dp_next)
            out += std::string(" ") + p->dp_name + "=" + p->dp_value;
        out += "\n";
        dump_into(out, n->dt_child, depth + 1);
    }
}
inline std::string dump(const devtree_node *n) {
    std::string out;
    dump_into(out, n, 0);
    return out;
}

inline const char *prop(const devtree_node *n, const char *name) {
    for (const devtree_prop *p = n ? n->dt_props : nullptr; p != nullptr; p = p->dp_next)
        if (std::strcmp(p->dp_name, name) == 0) return p->dp_value;
    return nullptr;
}

inline devtree_node *child(devtree_node *n, const char *name) {
    for (devtree_node *c = n ? n->dt_child : nullptr; c != nullptr; c = c->dt_next)
        if (std::strcmp(c->dt_name, name) == 0) return c;
    return nullptr;
}

inline int count_nodes(const devtree_node *n) {
    int c = 0;
    for (; n != nullptr; n = n->dt_next) c += 1 + count_nodes(n->dt_child);
    return c;
}

}  // namespace asmt
