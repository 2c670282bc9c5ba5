/*
 * devtree_subr.cpp - the device tree store: nodes and properties, their
 * natural order, node path names, the name table and the comparison of
 * consecutive samples, and the tree listing.
 *
 * Ownership: a node owns its texts, its property list and its sysmeter data.
 * The tree of the current sample owns its nodes through the child and sibling
 * links until update_nametable hands each node over to node_byname, which
 * owns the nodes of the last tree between samples. Nodes of the previous tree
 * are freed one at a time (free_devtree_node), never as a tree: their links
 * may point into nodes that are already gone.
 *
 * Everything here may reach the fatal exit through the cf* allocators or an
 * assertion, so no frame holds an object with a destructor.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configd/devtree.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "internal.h"

/* ------------------------------------------------------------------------ */
/* State                                                                     */
/* ------------------------------------------------------------------------ */

devtree_node *rootp_cur = nullptr;
int newnodes = 0;
int propname_changed = 0;
int propval_changed = 0;
htable_t node_byname = nullptr;
int total_node_cnt = 0;

namespace {

/*
 * Records that have been allocated but not yet linked where their owner can
 * find them. Each is set right after its allocation and cleared once the
 * record is linked, so that a fatal exit in the allocations that fill it
 * (name and value copies) leaves it here for devtree_recover instead of
 * leaking it.
 */
devtree_node *pending_node = nullptr;
devtree_prop *pending_prop = nullptr;
sysmeter_datum *pending_datum = nullptr;

/* Change bits of compare_prop_lists; they are also the node flag bits. */
constexpr int CMP_NAMES = 4;
constexpr int CMP_VALUES = 8;
static_assert(CMP_NAMES == DT_NAMES_CHANGED && CMP_VALUES == DT_VALUES_CHANGED,
              "the comparison's result bits are added to dt_flags as they are");

/* Listing lines are broken before a property that would pass this column. */
constexpr int LIST_WIDTH = 74;

/* Later nodes of one tree that share an earlier node's path name get "#2", "#3"... */
constexpr const char *DUP_SUFFIX_FMT = "%s#%d";

/* The all-ones pointer that h_next gives for an unregistered table. */
void *const H_UNREGISTERED = reinterpret_cast<void *>(~static_cast<uintptr_t>(0));

/* ---- the previous tree in compact form ---------------------------------- */

/*
 * While a sample builds its tree, the previous tree is kept only as far as
 * change detection needs it: for each node its name, its carried word and,
 * in list order, its properties' names, values and carried words. All of it
 * lies in one block (records first, then the texts), and each name table
 * entry of the previous tree points at its record instead of at a node.
 * Texts are offsets into the text area; NO_TEXT stands for a null text.
 */
struct prev_prop {
    uint32_t name;
    uint32_t value;
    uint32_t carried;
};
struct prev_node {
    uint32_t name;
    uint32_t carried;
    uint32_t nprops;
    /* nprops prev_prop records follow */
};
static_assert(sizeof(prev_prop) % alignof(prev_node) == 0 && sizeof(prev_node) % alignof(prev_prop) == 0,
              "records follow one another without padding");

constexpr uint32_t NO_TEXT = UINT32_MAX;

char *prev_block = nullptr; /* the block, or null when no entry is compact */
size_t prev_records = 0;    /* bytes of records at its start; the texts follow */
size_t prev_size = 0;       /* bytes of the whole block */
int prev_live = 0;          /* table entries that still point into it */

bool is_prev(const void *data) {
    const char *p = static_cast<const char *>(data);
    return prev_block != nullptr && p >= prev_block && p < prev_block + prev_records;
}

const prev_node *as_prev(const void *data) { return static_cast<const prev_node *>(data); }
const prev_prop *prev_props(const prev_node *r) { return reinterpret_cast<const prev_prop *>(r + 1); }
const char *prev_text(uint32_t off) { return off == NO_TEXT ? nullptr : prev_block + prev_records + off; }

/* The previous node's carried word, from either form. */
uint32_t carried_of(const void *data) {
    return is_prev(data) ? as_prev(data)->carried : static_cast<const devtree_node *>(data)->dt_carried;
}

/* A table entry made by this comparison: a node of the new tree, marked present. */
bool is_present(const void *data) {
    return !is_prev(data) && (static_cast<const devtree_node *>(data)->dt_flags & DT_PRESENT);
}

void release_node(void *data) {
    if (is_prev(data))
        prev_live--;
    else
        free_devtree_node(static_cast<devtree_node *>(data));
}

/* The compact block goes once no entry points into it. */
void release_prev_block(void) {
    if (prev_live != 0) return;
    cf_block_free(prev_block, prev_size);
    prev_block = nullptr;
    prev_records = prev_size = 0;
}

/* Walks a property list of either form in step with the other side. */
struct prop_walk {
    const devtree_prop *p;
    const prev_prop *r, *end;
    bool more() const { return r ? r != end : p != nullptr; }
    const char *name() const { return r ? prev_text(r->name) : p->dp_name; }
    const char *value() const { return r ? prev_text(r->value) : p->dp_value; }
    uint32_t carried() const { return r ? r->carried : p->dp_carried; }
    void next() {
        if (r)
            ++r;
        else
            p = p->dp_next;
    }
};

prop_walk walk_of(const void *data) {
    if (is_prev(data)) {
        const prev_node *r = as_prev(data);
        return prop_walk{nullptr, prev_props(r), prev_props(r) + r->nprops};
    }
    return prop_walk{static_cast<const devtree_node *>(data)->dt_props, nullptr, nullptr};
}

/*
 * The comparison of compare_prop_lists, with the previous node in either
 * form: prev_name is its name, p0 walks its properties.
 */
int compare_with(const char *prev_name, prop_walk p0, devtree_node *dnp1);

/* The next entry of a table walk; an unregistered table simply ends the walk. */
devtree_node *table_next(htable_t table) {
    void *d = h_next(table, 1);
    return d == H_UNREGISTERED ? nullptr : static_cast<devtree_node *>(d);
}

/* Null texts (possible only in records built by hand) order first. */
int name_cmp(const char *a, const char *b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return strnumcmp(a, b);
}

devtree_prop *prop_by_name(devtree_node *node, const char *name) {
    // The first characters are compared in place: most names of a list
    // differ there, and then no call is made.
    for (devtree_prop *p = node->dt_props; p; p = p->dp_next)
        if (p->dp_name && p->dp_name[0] == name[0] && strcmp(p->dp_name, name) == 0) return p;
    return nullptr;
}

/*
 * A new zero-filled property holding copies of name and value, not yet
 * linked. It stays in pending_prop until the caller links it. The name and
 * the value are blocks of their own: a module may free either and put its
 * own copy in its place, as their being owned allows.
 */
devtree_prop *new_prop(const char *name, const char *value) {
    devtree_prop *p = static_cast<devtree_prop *>(cf_arena_calloc(CF_ARENA_TREE, sizeof *p));
    pending_prop = p;
    p->dp_name = cfstrdup(name);
    p->dp_value = cfstrdup(value);
    return p;
}

/* Replaces a property's value; the copy is made before the old text is released. */
void set_value(devtree_prop *p, const char *value) {
    char *v = cfstrdup(value);
    free(p->dp_value);
    p->dp_value = v;
}

/*
 * Length of the path name that make_nodepathname gives node, without the
 * NUL. A parent whose path name is not set yet contributes the path name it
 * would get, so a path is never built from a missing text.
 */
size_t pathname_len(const devtree_node *node) {
    size_t n = node->dt_name ? strlen(node->dt_name) : 0;
    const devtree_node *parent = node->dt_parent;
    if (!parent) return n;
    return (parent->dt_pathname ? strlen(parent->dt_pathname) : pathname_len(parent)) + 1 + n;
}

/* Writes that path name at buf, which holds pathname_len(node) + 1 bytes. */
char *pathname_write(const devtree_node *node, char *buf) {
    const devtree_node *parent = node->dt_parent;
    char *p = buf;
    if (parent) {
        if (parent->dt_pathname) {
            size_t l = strlen(parent->dt_pathname);
            memcpy(p, parent->dt_pathname, l);
            p += l;
        } else {
            p = pathname_write(parent, p);
        }
        *p++ = '.';
    }
    if (node->dt_name) {
        size_t l = strlen(node->dt_name);
        memcpy(p, node->dt_name, l);
        p += l;
    }
    *p = '\0';
    return p;
}

/*
 * Gives node, whose path name an earlier node of the same tree already holds,
 * the first free name of the form PATH#2, PATH#3, ... A name is free when the
 * table has no node of it, or only a node of the previous tree (flags cleared
 * by scan_newdevtree), which is then the renamed node's predecessor: the same
 * tree gives its duplicates the same suffixes sample after sample. Returns the
 * table's node for the new name, or null.
 */
void *rename_duplicate(devtree_node *node) {
    const size_t len = strlen(node->dt_pathname) + 16;
    char *name = static_cast<char *>(cfmalloc(len));
    void *found = nullptr;
    for (int i = 2;; i++) {
        snprintf(name, len, DUP_SUFFIX_FMT, node->dt_pathname, i);
        found = h_lookup(node_byname, name);
        if (!found || !is_present(found)) break;
    }
    free(node->dt_pathname);
    node->dt_pathname = name;
    return found;
}

/* Compares and registers one node of the new tree (steps 1 to 4 of update_nametable). */
void register_node(devtree_node *node) {
    node->dt_flags |= DT_PRESENT;
    /* A node without a path name was added after post-processing; it gets the ordinary one. */
    if (!node->dt_pathname) node->dt_pathname = make_nodepathname(node);

    void *prev = h_lookup(node_byname, node->dt_pathname);
    if (prev == node) return; /* already registered in this comparison */
    if (prev && is_present(prev)) prev = rename_duplicate(node);

    if (!prev) {
        node->dt_flags |= DT_NEW;
        mark_devtree_up(node, DT_CHANGED_BELOW);
        h_enter(node_byname, node->dt_pathname, node, nullptr);
        newnodes++;
        return;
    }

    int bits = is_prev(prev) ? compare_with(prev_text(as_prev(prev)->name), walk_of(prev), node)
                             : compare_prop_lists(static_cast<devtree_node *>(prev), node);
    if (bits) {
        if (bits & CMP_NAMES) propname_changed++;
        if (bits & CMP_VALUES) propval_changed++;
        node->dt_flags |= static_cast<uint32_t>(bits);
        mark_devtree_up(node, DT_CHANGED_BELOW);
    }
    node->dt_carried = carried_of(prev);
    if (!(bits & CMP_NAMES)) {
        prop_walk pp = walk_of(prev);
        for (devtree_prop *np = node->dt_props; pp.more() && np; pp.next(), np = np->dp_next)
            np->dp_carried = pp.carried();
    }
    /* The table releases the predecessor; the entry keeps its key and now holds node. */
    h_enter(node_byname, node->dt_pathname, node, release_node);
}

/*
 * Frees the nodes of an abandoned tree that the name table does not hold.
 * Every link is read before its node is freed; a node the table holds is
 * kept, with its links cleared, because the nodes they lead to may be gone.
 */
void recover_chain(devtree_node *node) {
    while (node) {
        devtree_node *next = node->dt_next;
        recover_chain(node->dt_child);
        bool owned = node->dt_pathname && node_byname && h_lookup(node_byname, node->dt_pathname) == node;
        if (owned) {
            node->dt_parent = node->dt_child = node->dt_prev = node->dt_next = nullptr;
        } else {
            free_devtree_node(node);
        }
        node = next;
    }
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Nodes and properties                                                      */
/* ------------------------------------------------------------------------ */

/*
 * Links node as parent's first child and gives it the level below parent;
 * with a null node, a zero-filled node named by a copy of name is created
 * first. Returns the node. A null parent, or a null node with a null name,
 * fails an assertion ("parent", "name") and ends the sample, as does
 * exhausted memory. The parent's dt_childcnt is left alone; the tree owns the
 * node.
 */
devtree_node *insert_devtree_node(devtree_node *parent, devtree_node *node, const char *name) {
    CONFIGD_ASSERT(parent);
    if (!node) {
        CONFIGD_ASSERT(name);
        node = static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof *node));
        pending_node = node;
        node->dt_name = cfstrdup(name);
    }
    if (parent->dt_child) parent->dt_child->dt_prev = node;
    node->dt_next = parent->dt_child;
    parent->dt_child = node;
    node->dt_parent = parent;
    node->dt_level = parent->dt_level + 1;
    pending_node = nullptr;
    return node;
}

namespace {

/* devtree_addprop and devtree_addprop_append: a new property at the head of
   the list, or with at_tail at its tail. */
devtree_prop *add_or_set(devtree_node *node, const char *name, const char *value, bool at_tail) {
    if (!name || !value) return nullptr;
    devtree_prop *p = prop_by_name(node, name);
    if (p) {
        set_value(p, value);
        return p;
    }
    p = new_prop(name, value);
    devtree_prop **at = &node->dt_props;
    if (at_tail)
        while (*at) at = &(*at)->dp_next;
    p->dp_next = *at;
    *at = p;
    node->dt_propcnt++;
    pending_prop = nullptr;
    return p;
}

}  // namespace

/*
 * Sets name=value on node. An existing property of that name gets a copy of
 * the value in place (position, flags and carried word stay); otherwise a new
 * property goes to the head of the list. Returns the property, or null (and
 * changes nothing) for a null name or value. Exhausted memory ends the
 * sample. The node owns the property.
 */
devtree_prop *devtree_addprop(devtree_node *node, const char *name, const char *value) {
    return add_or_set(node, name, value, false);
}

/* As devtree_addprop, except that a new property goes to the tail of the list. */
devtree_prop *devtree_addprop_append(devtree_node *node, const char *name, const char *value) {
    return add_or_set(node, name, value, true);
}

/* The first property named name (exact match), or null; null node or name: null. */
devtree_prop *devtree_getprop(devtree_node *node, const char *name) {
    if (!node || !name) return nullptr;
    return prop_by_name(node, name);
}

/* The first child named name, or null; a null name finds nothing. */
devtree_node *devtree_getchild(devtree_node *node, const char *name) {
    if (!name) return nullptr;
    for (devtree_node *c = node->dt_child; c; c = c->dt_next)
        if (c->dt_name && strcmp(c->dt_name, name) == 0) return c;
    return nullptr;
}

/* Unlinks and frees prop when it is in node's list (by identity); else nothing. */
void devtree_delprop(devtree_node *node, devtree_prop *prop) {
    if (!node || !prop) return;
    for (devtree_prop **pp = &node->dt_props; *pp; pp = &(*pp)->dp_next) {
        if (*pp != prop) continue;
        *pp = prop->dp_next;
        prop->dp_next = nullptr;
        free_kdevprops(prop);
        node->dt_propcnt--;
        return;
    }
}

/* Unlinks and frees the first property named name; null node or name, or none: nothing. */
void devtree_delpropn(devtree_node *node, const char *name) {
    if (!node || !name) return;
    devtree_delprop(node, prop_by_name(node, name));
}

/*
 * Sets every property of from on to, in from's order (devtree_addprop: new
 * ones end up reversed at the head). Either node null: nothing. Exhausted
 * memory ends the sample.
 */
void copy_props(devtree_node *from, devtree_node *to) {
    if (!from || !to) return;
    for (devtree_prop *p = from->dt_props; p; p = p->dp_next) devtree_addprop(to, p->dp_name, p->dp_value);
}

/* Sets "status" to a copy of status unless it already holds that text. */
void change_status(devtree_node *node, const char *status) {
    devtree_prop *p = devtree_getprop(node, "status");
    if (!p) {
        devtree_addprop(node, "status", status);
    } else if (!p->dp_value || strcmp(p->dp_value, status) != 0) {
        set_value(p, status);
    }
}

/* Pushes a datum with copies of name and value at the head of node's sysmeter list. */
void add_sysmeter_datum(devtree_node *node, const char *name, const char *value, int number) {
    sysmeter_datum *d = static_cast<sysmeter_datum *>(cfcalloc(1, sizeof *d));
    pending_datum = d;
    d->sm_name = cfstrdup(name);
    d->sm_value = cfstrdup(value);
    d->sm_number = number;
    d->sm_next = node->dt_sysmeter;
    node->dt_sysmeter = d;
    pending_datum = nullptr;
}

/*
 * Unlinks node from its siblings (and from its parent's dt_child when it is
 * the first child) and frees it with its subtree. Null: nothing. No count is
 * changed.
 */
void remove_devtree(devtree_node *node) {
    if (!node) return;
    if (node->dt_prev)
        node->dt_prev->dt_next = node->dt_next;
    else if (node->dt_parent)
        node->dt_parent->dt_child = node->dt_next;
    if (node->dt_next) node->dt_next->dt_prev = node->dt_prev;
    node->dt_next = nullptr;
    free_devtree(node);
}

/*
 * Frees node alone; its children take its place among its siblings, get its
 * parent and keep their own levels. Null: nothing.
 */
void remove_devtree_node(devtree_node *node) {
    if (!node) return;
    devtree_node *first = node->dt_child;
    if (!first) {
        remove_devtree(node);
        return;
    }
    first->dt_prev = node->dt_prev;
    if (node->dt_prev)
        node->dt_prev->dt_next = first;
    else if (node->dt_parent)
        node->dt_parent->dt_child = first;
    devtree_node *last = first;
    for (devtree_node *c = first; c; c = c->dt_next) {
        c->dt_parent = node->dt_parent;
        last = c;
    }
    last->dt_next = node->dt_next;
    if (node->dt_next) node->dt_next->dt_prev = last;
    node->dt_child = nullptr;
    node->dt_next = nullptr;
    free_devtree_node(node);
}

/*
 * Frees node, its subtree and its later siblings with theirs. Null: nothing.
 * The sibling chain is walked in a loop (a long chain costs no stack); each
 * node's next sibling is read before the node is freed.
 */
void free_devtree(devtree_node *node) {
    while (node) {
        devtree_node *next = node->dt_next;
        free_devtree(node->dt_child);
        free_devtree_node(node);
        node = next;
    }
}

/*
 * Frees one node's texts, properties, sysmeter data and the node itself;
 * links are not touched. A null node fails the assertion "dnp" and ends the
 * sample.
 */
void free_devtree_node(devtree_node *dnp) {
    CONFIGD_ASSERT(dnp);
    free_kdevprops(dnp->dt_props);
    free(dnp->dt_name);
    free(dnp->dt_pathname);
    for (sysmeter_datum *d = dnp->dt_sysmeter; d;) {
        sysmeter_datum *next = d->sm_next;
        free(d->sm_value);
        free(d->sm_name);
        free(d);
        d = next;
    }
    cf_free_record(dnp);
}

/* Frees every property from prop on along dp_next. Null: nothing. */
void free_kdevprops(devtree_prop *prop) {
    while (prop) {
        devtree_prop *next = prop->dp_next;
        free(prop->dp_name);
        free(prop->dp_value);
        cf_free_record(prop);
        prop = next;
    }
}

/* ORs bits into node, its subtree and its later siblings with theirs. */
void mark_devtree(devtree_node *node, unsigned bits) {
    for (; node; node = node->dt_next) {
        node->dt_flags |= bits;
        mark_devtree(node->dt_child, bits);
    }
}

/* ORs bits into node and every ancestor. */
void mark_devtree_up(devtree_node *node, unsigned bits) {
    for (; node; node = node->dt_parent) node->dt_flags |= bits;
}

/*
 * Ends the sample's use of the kernel copy (released) and of the current
 * tree (forgotten: its nodes belong to node_byname by now).
 */
void free_devtree_data(void) {
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
    rootp_cur = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Natural order                                                             */
/* ------------------------------------------------------------------------ */

/*
 * Sorts the sibling chain that starts at head by name in natural order
 * (strnumcmp) and relinks it under its parent. Returns the new first node;
 * a null head or a single node is returned as it is. The chain must have a
 * parent whose dt_childcnt is above 1: otherwise the assertion
 * "head->dt_parent->dt_childcnt > 1" fails and the sample ends (a chain
 * without a parent fails it too rather than being dereferenced). Nodes of
 * equal names keep their order, so the same tree always sorts the same way.
 * Exhausted memory ends the sample.
 */
devtree_node *sort_devtree_ll(devtree_node *head) {
    if (!head || !head->dt_next) return head;
    devtree_node *parent = head->dt_parent;
    /* Spelled out: the assertion below would read through the missing parent. */
    if (!parent) assfail("head->dt_parent->dt_childcnt > 1", __FILE__, __LINE__);
    CONFIGD_ASSERT(head->dt_parent->dt_childcnt > 1);

    /* The array is sized by the chain itself, not by dt_childcnt. */
    size_t n = 0;
    for (devtree_node *c = head; c; c = c->dt_next) n++;
    devtree_node **v = static_cast<devtree_node **>(cfcalloc(n, sizeof *v));
    size_t i = 0;
    for (devtree_node *c = head; c; c = c->dt_next) v[i++] = c;
    std::stable_sort(v, v + n, [](const devtree_node *a, const devtree_node *b) {
        return name_cmp(a->dt_name, b->dt_name) < 0;
    });

    parent->dt_child = v[0];
    v[0]->dt_prev = nullptr;
    for (i = 0; i + 1 < n; i++) {
        v[i]->dt_next = v[i + 1];
        v[i + 1]->dt_prev = v[i];
    }
    v[n - 1]->dt_next = nullptr;
    devtree_node *first = v[0];
    free(v);
    return first;
}

/* Sorts the chain starting at node, then, in the new order, every node's children. */
void sort_tree(devtree_node *node) {
    for (devtree_node *c = sort_devtree_ll(node); c; c = c->dt_next) sort_tree(c->dt_child);
}

/*
 * Sorts node's property list by name in natural order; equal names keep
 * their order. A list of fewer than two properties is left alone; a longer
 * one needs dt_propcnt above 1 (assertion "dnp->dt_propcnt > 1", fatal).
 * Exhausted memory ends the sample.
 */
void sort_props(devtree_node *dnp) {
    if (!dnp->dt_props || !dnp->dt_props->dp_next) return;
    CONFIGD_ASSERT(dnp->dt_propcnt > 1);

    size_t n = 0;
    for (devtree_prop *p = dnp->dt_props; p; p = p->dp_next) n++;
    devtree_prop **v = static_cast<devtree_prop **>(cfcalloc(n, sizeof *v));
    size_t i = 0;
    for (devtree_prop *p = dnp->dt_props; p; p = p->dp_next) v[i++] = p;
    std::stable_sort(v, v + n, [](const devtree_prop *a, const devtree_prop *b) {
        return name_cmp(a->dp_name, b->dp_name) < 0;
    });
    dnp->dt_props = v[0];
    for (i = 0; i + 1 < n; i++) v[i]->dp_next = v[i + 1];
    v[n - 1]->dp_next = nullptr;
    free(v);
}

/* ------------------------------------------------------------------------ */
/* Path names                                                                */
/* ------------------------------------------------------------------------ */

/*
 * Returns a new text, the caller's: the parent's path name, "." and the
 * node's name, or the name alone for a node without a parent. A parent whose
 * path name is not set yet contributes the path name it would get; a missing
 * name counts as empty. The text is built in a buffer of its own length, so
 * a long path is never cut (a cut could make two nodes' names equal).
 * Exhausted memory ends the sample.
 */
char *make_nodepathname(devtree_node *node) {
    char *buf = static_cast<char *>(cfmalloc(pathname_len(node) + 1));
    pathname_write(node, buf);
    return buf;
}

/* ------------------------------------------------------------------------ */
/* Name table and change detection                                           */
/* ------------------------------------------------------------------------ */

/*
 * Creates node_byname with total_node_cnt + total_node_cnt / 2 buckets.
 * total_node_cnt must be above 0 (assertion "total_node_cnt > 0", fatal).
 * A table that already exists is kept: a first sample that was abandoned
 * after creating it repeats this step, and its table still owns nodes.
 */
void create_nametable(void) {
    CONFIGD_ASSERT(total_node_cnt > 0);
    if (h_entries(node_byname) >= 0) return;
    node_byname = h_create(total_node_cnt + total_node_cnt / 2);
}

/*
 * Compares the previous sample's node dnp0 with its successor dnp1 property
 * by property, in step. Returns 0 when the lists agree, else bit 4 (the
 * name lists differ; the walk stops at the first differing name) and/or
 * bit 8 (a value that matters differs; the successor's property gets
 * DP_VALUE_CHANGED). While ailmode is 0, values of properties whose name
 * contains "timestamp" or is "sample#", and all values of a node whose name
 * begins with "led", do not matter. Both nodes must be non-null (assertion
 * "dnp0 && dnp1", fatal).
 */
int compare_prop_lists(devtree_node *dnp0, devtree_node *dnp1) {
    CONFIGD_ASSERT(dnp0 && dnp1);
    if (dnp0->dt_props == dnp1->dt_props) return 0;
    return compare_with(dnp0->dt_name, walk_of(dnp0), dnp1);
}

namespace {

int compare_with(const char *prev_name, prop_walk p0, devtree_node *dnp1) {
    const bool led = prev_name && strncmp(prev_name, "led", 3) == 0;
    int result = 0;
    devtree_prop *p1 = dnp1->dt_props;
    for (; p0.more() && p1; p0.next(), p1 = p1->dp_next) {
        const char *name0 = p0.name(), *value0 = p0.value();
        if (!name0 || !p1->dp_name || strcmp(name0, p1->dp_name) != 0) return result | CMP_NAMES;
        if (value0 && p1->dp_value && strcmp(value0, p1->dp_value) == 0) continue;
        const bool ignored =
            ailmode == 0 && (strstr(p1->dp_name, "timestamp") || strcmp(p1->dp_name, "sample#") == 0 || led);
        if (ignored) continue;
        p1->dp_flags |= DP_VALUE_CHANGED;
        result |= CMP_VALUES;
    }
    if (p0.more() || p1) result |= CMP_NAMES;
    return result;
}

/* Bytes a text takes in the compact block (none for a null one). */
size_t text_bytes(const char *s) { return s ? strlen(s) + 1 : 0; }

/* Appends a text to the compact block's text area at *at; its offset. */
uint32_t put_text(char *texts, size_t *at, const char *s) {
    if (!s) return NO_TEXT;
    size_t n = strlen(s) + 1;
    memcpy(texts + *at, s, n);
    uint32_t off = static_cast<uint32_t>(*at);
    *at += n;
    return off;
}

}  // namespace

/*
 * Puts the previous tree held by node_byname into its compact form and
 * frees its nodes, so that the sample's new tree is built beside a few
 * hundred bytes per node instead of a whole tree. Entries that are compact
 * already (a sample abandoned during change detection left them) move into
 * the new block. The one allocation comes before anything changes: exhausted
 * memory ends the sample with the table as it was. A tree too large for the
 * block's 32-bit offsets stays as it is.
 */
void compact_previous_tree(void) {
    htable *t = h_table_lookup(node_byname);
    if (!t || t->entries == 0) return;
    size_t records = 0, texts = 0;
    for (uint32_t b = 0; b < t->size; b++)
        for (hash_entry *e = t->buckets[b]; e; e = e->next) {
            size_t props = 0;
            if (is_prev(e->data)) {
                const prev_node *r = as_prev(e->data);
                props = r->nprops;
                texts += text_bytes(prev_text(r->name));
                for (const prev_prop *q = prev_props(r); q != prev_props(r) + r->nprops; ++q)
                    texts += text_bytes(prev_text(q->name)) + text_bytes(prev_text(q->value));
            } else {
                const devtree_node *n = static_cast<const devtree_node *>(e->data);
                texts += text_bytes(n->dt_name);
                for (const devtree_prop *p = n->dt_props; p; p = p->dp_next, props++)
                    texts += text_bytes(p->dp_name) + text_bytes(p->dp_value);
            }
            records += sizeof(prev_node) + props * sizeof(prev_prop);
        }
    if (texts >= NO_TEXT || records + texts < records) return;

    char *block = static_cast<char *>(cf_block_alloc(records + texts));
    char *text_area = block + records;
    size_t rec_at = 0, text_at = 0;
    for (uint32_t b = 0; b < t->size; b++)
        for (hash_entry *e = t->buckets[b]; e; e = e->next) {
            prev_node *r = reinterpret_cast<prev_node *>(block + rec_at);
            prev_prop *q = reinterpret_cast<prev_prop *>(r + 1);
            prop_walk w = walk_of(e->data);
            const char *name = is_prev(e->data) ? prev_text(as_prev(e->data)->name)
                                                : static_cast<devtree_node *>(e->data)->dt_name;
            r->name = put_text(text_area, &text_at, name);
            r->carried = carried_of(e->data);
            r->nprops = 0;
            for (; w.more(); w.next(), q++, r->nprops++) {
                q->name = put_text(text_area, &text_at, w.name());
                q->value = put_text(text_area, &text_at, w.value());
                q->carried = w.carried();
            }
            rec_at += sizeof(prev_node) + r->nprops * sizeof(prev_prop);
        }
    /*
     * Every entry now points at its record (the entries are walked in the
     * same order), and the nodes go. is_prev still tells the old block's
     * records from nodes until the block is replaced.
     */
    rec_at = 0;
    for (uint32_t b = 0; b < t->size; b++)
        for (hash_entry *e = t->buckets[b]; e; e = e->next) {
            void *old = e->data;
            prev_node *r = reinterpret_cast<prev_node *>(block + rec_at);
            e->data = r;
            rec_at += sizeof(prev_node) + r->nprops * sizeof(prev_prop);
            if (!is_prev(old)) free_devtree_node(static_cast<devtree_node *>(old));
        }
    cf_block_free(prev_block, prev_size);
    prev_block = block;
    prev_records = records;
    prev_size = records + texts;
    prev_live = static_cast<int>(t->entries);
}

/*
 * Compares the new tree at root with the previous one held by node_byname:
 * clears the flags of every node in the table, zeroes newnodes,
 * propname_changed and propval_changed, and runs update_nametable on root.
 * Exhausted memory ends the sample (devtree_recover then frees what the
 * table did not take).
 */
void scan_newdevtree(devtree_node *root) {
    h_next(node_byname, 0);
    for (void *d; (d = h_next(node_byname, 1)) != nullptr && d != H_UNREGISTERED;)
        if (!is_prev(d)) static_cast<devtree_node *>(d)->dt_flags = 0;
    newnodes = 0;
    propname_changed = 0;
    propval_changed = 0;
    update_nametable(root);
}

/*
 * For node, its subtree and its later siblings, in pre-order: marks it
 * present, compares it with the previous node of its path name and enters
 * it in node_byname, which frees the predecessor. Meant to run inside
 * scan_newdevtree, which clears the flags that tell the previous tree's
 * nodes from this tree's. A node whose path name an earlier node of this
 * tree already holds is renamed PATH#2 (#3, ...) first, so that the earlier
 * node, still linked, stays in the table. A node without a path name gets
 * make_nodepathname's. Exhausted memory ends the sample.
 */
void update_nametable(devtree_node *node) {
    for (; node; node = node->dt_next) {
        register_node(node);
        update_nametable(node->dt_child);
    }
}

/*
 * Removes and frees the nodes of the previous tree that no node of the new
 * tree replaced (those without DT_PRESENT) and sets node_removed for them.
 * Afterwards the table must hold total_node_cnt nodes (assertion
 * "h_entries(node_byname) == total_node_cnt", fatal).
 */
void scan_remove(void) {
    /* Compact records that no node replaced are removed by their keys, as their entries give them. */
    if (htable *t = prev_live > 0 ? h_table_lookup(node_byname) : nullptr) {
        for (uint32_t b = 0; b < t->size; b++)
            for (hash_entry *e = t->buckets[b], *next; e; e = next) {
                next = e->next;
                if (!is_prev(e->data)) continue;
                h_remove(node_byname, e->key, nullptr);
                prev_live--;
                node_removed = 1;
            }
    }
    release_prev_block();
    if (newnodes == 0 && h_entries(node_byname) == total_node_cnt) return;
    h_next(node_byname, 0);
    for (devtree_node *d; (d = table_next(node_byname)) != nullptr;) {
        if (d->dt_flags & DT_PRESENT) continue;
        /* Only a node that is found under its own path name can be removed by it. */
        if (h_lookup(node_byname, d->dt_pathname) != d) continue;
        /* The key is the node's own text, so the node is freed only after the removal. */
        h_remove(node_byname, d->dt_pathname, nullptr); /* restarts the walk */
        free_devtree_node(d);
        node_removed = 1;
    }
    CONFIGD_ASSERT(h_entries(node_byname) == total_node_cnt);
}

/* ------------------------------------------------------------------------ */
/* Recovery                                                                  */
/* ------------------------------------------------------------------------ */

/*
 * After an abandoned sample: frees the records that were being filled when
 * it ended, and the nodes of the tree in rootp_cur that node_byname does not
 * hold (a node is the table's when looking up its path name yields the node
 * itself), then forgets the tree. The kernel copy is kdev_recover's.
 */
void devtree_recover(void) {
    if (pending_node) free_devtree_node(pending_node);
    if (pending_prop) free_kdevprops(pending_prop);
    if (pending_datum) {
        free(pending_datum->sm_name);
        free(pending_datum->sm_value);
        free(pending_datum);
    }
    pending_node = nullptr;
    pending_prop = nullptr;
    pending_datum = nullptr;
    recover_chain(rootp_cur);
    rootp_cur = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Listing                                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Lists node, its subtree (one level deeper) and its later siblings on the
 * standard output; with Cflg set, only nodes marked DT_CHANGED_BELOW, though
 * the children of an unlisted node are still visited.
 */
void print_devtree(devtree_node *node, int level) {
    for (; node; node = node->dt_next) {
        if (Cflg == 0 || (node->dt_flags & DT_CHANGED_BELOW)) print_node(node, level);
        print_devtree(node->dt_child, level + 1);
    }
}

/*
 * Lists one node: its name, indented by level blanks (or led by the level
 * number when fflg is set), then its properties as name="value", breaking
 * the line before a property that would pass column 74. A node of level 1
 * starts with an empty line. Values are printed as they are.
 */
void print_node(devtree_node *node, int level) {
    const char *prefix = level == 1 ? "\n" : "";
    const char *name = node->dt_name ? node->dt_name : "";
    int col;
    if (fflg) {
        printf("%s%d %s", prefix, level, name);
        col = static_cast<int>(strlen(itoa(level)) + strlen(name)) + 1;
    } else {
        printf("%s%*s%s", prefix, level, "", name);
        col = level + static_cast<int>(strlen(name));
    }
    fflush(stdout);
    for (devtree_prop *p = node->dt_props; p; p = p->dp_next) {
        const char *pn = p->dp_name ? p->dp_name : "";
        const char *pv = p->dp_value ? p->dp_value : "";
        int width = static_cast<int>(strlen(pn) + strlen(pv)) + 4;
        if (width + col > LIST_WIDTH) {
            printf(" \\\n\t%*s", level, "");
            col = level + 8;
        }
        printf(" %s=\"%s\"", pn, pv);
        col += width;
    }
    printf("\n");
    fflush(stdout);
}
