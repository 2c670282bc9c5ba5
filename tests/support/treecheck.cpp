/*
 * Checks a tree by following its raw links and gathers the faults as text, so an empty string
 * means that none was found. check_devtree hands the root to a Checker, whose chain and node call
 * each other: chain follows the siblings, node goes down to the children, and both share the fault
 * count and the sets for the whole walk. check_nametable instead flattens the tree with collect
 * and then compares each node with what lookup gives for its path name.
 */
#include "treecheck.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Limits the lines written, not the counting: with 23 faults check_devtree prints 20 of them and
// then "... 3 more".
constexpr int MAX_FAULTS = 20;

struct Checker {
    bool counted;
    std::ostringstream out;
    int faults = 0;
    // Shared by all chains, so a child link that leads back to an ancestor is caught as well as a
    // loop among siblings.
    std::set<const devtree_node *> seen;
    std::set<std::string> paths;

    static std::string label(const devtree_node *n) {
        if (n->dt_pathname) return n->dt_pathname;
        return std::string("(no path) ") + (n->dt_name ? n->dt_name : "(unnamed)");
    }

    void fault(const devtree_node *n, const std::string &what) {
        if (faults++ < MAX_FAULTS) out << label(n) << ": " << what << "\n";
    }

    // Walks the sibling chain that starts at first, whose nodes all have parent.
    void chain(const devtree_node *first, const devtree_node *parent) {
        if (first->dt_prev) fault(first, "first of its chain but dt_prev is set");
        unsigned count = 0;
        for (const devtree_node *n = first; n; n = n->dt_next) {
            // Stopping here is what ends the walk on a looped tree. It also skips the child count
            // check below, since the count is incomplete.
            if (!seen.insert(n).second) {
                fault(n, "reached twice (a link loops)");
                return;
            }
            count++;
            node(n, parent);
            if (n->dt_next && n->dt_next->dt_prev != n)
                fault(n->dt_next, "dt_prev does not lead back to its previous sibling");
        }
        if (counted && parent && parent->dt_childcnt != count)
            fault(parent, "dt_childcnt is " + std::to_string(parent->dt_childcnt) + ", it has " +
                              std::to_string(count) + " children");
    }

    void node(const devtree_node *n, const devtree_node *parent) {
        if (n->dt_parent != parent) fault(n, "dt_parent is not the node whose child it is");
        if (parent) {
            // Under a parent of level 2, level 3 passes both ways, level 5 only with counted
            // false, and level 2 fails both ways.
            if (counted ? n->dt_level != parent->dt_level + 1 : n->dt_level <= parent->dt_level)
                fault(n, "level " + std::to_string(n->dt_level) + " under a parent of level " +
                             std::to_string(parent->dt_level));
        } else if (counted && n->dt_level != 0) {
            fault(n, "a node without a parent has level " + std::to_string(n->dt_level));
        }
        unsigned props = 0;
        // The bound keeps a looped list from running forever. With dt_propcnt 3 the count stops at
        // 5, so a list of 4 is reported as "4" and a longer or looped one as "more".
        for (const devtree_prop *p = n->dt_props; p && props <= n->dt_propcnt + 1u; p = p->dp_next) props++;
        if (props != n->dt_propcnt)
            fault(n, "dt_propcnt is " + std::to_string(n->dt_propcnt) + ", the list has " +
                         (props > n->dt_propcnt + 1u ? "more" : std::to_string(props)));
        if (counted) {
            if (!n->dt_pathname)
                fault(n, "no path name");
            else if (!paths.insert(n->dt_pathname).second)
                fault(n, "path name used by another node too");
        }
        if (n->dt_child) {
            chain(n->dt_child, n);
        } else if (counted && n->dt_childcnt != 0) {
            // chain compares the count only where there is a child to start from, so a childless
            // node is checked here.
            fault(n, "dt_childcnt is " + std::to_string(n->dt_childcnt) + ", it has no children");
        }
    }
};

// Lists each node before its children and gives up a chain at the first node already seen, so
// damaged links cannot make it run forever.
void collect(const devtree_node *n, std::vector<const devtree_node *> &all,
             std::set<const devtree_node *> &seen) {
    for (; n && seen.insert(n).second; n = n->dt_next) {
        all.push_back(n);
        collect(n->dt_child, all, seen);
    }
}

}  // namespace

std::string check_devtree(const devtree_node *root, bool counted) {
    if (!root) return "";
    Checker c{counted, {}, 0, {}, {}};
    if (root->dt_parent && root->dt_parent->dt_child != root)
        c.fault(root, "its parent's dt_child is another node");
    // root may lie inside a larger tree, so its real parent is passed and the links, level and
    // child count are checked against it.
    c.chain(root, root->dt_parent);
    if (c.faults > MAX_FAULTS) c.out << "... " << (c.faults - MAX_FAULTS) << " more\n";
    return c.out.str();
}

std::string check_nametable(const devtree_node *root, const std::function<const void *(const char *)> &lookup,
                            int entries) {
    std::vector<const devtree_node *> all;
    std::set<const devtree_node *> seen;
    collect(root, all, seen);
    std::ostringstream out;
    int bad = 0;
    for (const devtree_node *n : all) {
        if (!n->dt_pathname) {
            if (bad++ < MAX_FAULTS)
                out << "a node named " << (n->dt_name ? n->dt_name : "(unnamed)") << " has no path name\n";
        } else if (lookup(n->dt_pathname) != n) {
            if (bad++ < MAX_FAULTS) out << n->dt_pathname << ": the table holds another node or none\n";
        }
    }
    // Catches entries for nodes that are not in the tree, which the lookups above cannot find
    // because they start from the tree's own nodes.
    if (static_cast<int>(all.size()) != entries)
        out << "the table has " << entries << " entries, the tree " << all.size() << " nodes\n";
    return out.str();
}
