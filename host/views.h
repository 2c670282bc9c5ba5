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

// The indented tree: one line per node with its name and the view's
// properties that it has, then the change counters.
std::string tree_text(const Snapshot &snap, const Sanitizer &san);
json tree_json(const Snapshot &snap, const Sanitizer &san);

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
