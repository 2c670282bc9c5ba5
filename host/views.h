// views.h - what configd-host prints: the indented tree, the query rows, the
// per-sample line and the change events, as text or JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rows.h"
#include "sanitize.h"

namespace host {

// JSON keeps keys in the order they are written, so that output reads in a
// natural order (the sample number first, a node's name before its children).
using json = nlohmann::ordered_json;

// The JSON text of a view (indent as json::dump takes it: -1 one line). Names
// and values are the machine's bytes, which need not be UTF-8: each byte
// sequence that is not valid UTF-8 is written as U+FFFD, the replacement
// character, so that one odd value cannot make the view fail.
std::string json_text(const json &j, int indent = -1);

// The properties the tree view shows for a node of a type, in this order;
// types without a table of their own get a common one.
const std::vector<std::string> &view_props(const std::string &type);

// The properties the tree view shows for a node: its type's, then its
// class's (classes.h class_props) that the type's do not hold.
std::vector<std::string> node_view_props(const Node &n);

// A node's path below the system node ("/board(0)/cpu-unit(3)"; "/" for the
// system node itself), as --short and a one-class view print it.
std::string short_path(const Node &n);

// The indented tree: one line per node with its name and the view's
// properties that it has, then the change counters. With a class, only the
// nodes of that class, each named by its path, not indented. The JSON tree
// gives each node its class; with a class it holds their count ("nodes") and
// a list of those nodes, each with its path ("list").
std::string tree_text(const Snapshot &snap, const Sanitizer &san, const std::string &cls = "");
json tree_json(const Snapshot &snap, const Sanitizer &san, const std::string &cls = "");

// The short listing: a header line, then one line per node (of the class,
// when one is given): its path, its Linux device name, its class and a
// description, in columns.
std::string short_text(const Snapshot &snap, const Sanitizer &san, const std::string &cls = "");

// Query rows as returned: text prints each string on a line of its own and a
// blank line after each node; JSON keeps the strings and adds their meaning.
std::string rows_text(const std::vector<QueryRow> &rows, bool iterate, const std::vector<std::string> &names,
                      const Sanitizer &san);
json rows_json(const std::string &type, bool iterate, const std::vector<std::string> &names,
               const std::vector<QueryRow> &rows, const Sanitizer &san);

// Lets the sanitizer learn the identities a snapshot carries.
void learn_identities(const Snapshot &snap, Sanitizer &san);

// The difference between two samples, keyed by each node's type and path of
// names. Properties whose changes the library itself ignores (names holding
// "timestamp", "sample#", nodes whose name begins with "led") are left out
// unless all_changes is set, as the library's all-changes mode does.
struct Changes {
    json appeared = json::array();
    json disappeared = json::array();
    json changed = json::array();
};
Changes diff_snapshots(const Snapshot *before, const Snapshot &after, bool all_changes, const Sanitizer &san);

}  // namespace host
