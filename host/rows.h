// rows.h - reading the library's query rows and rebuilding the merged tree
// from them.
//
// The host sees the configuration only through config_get_properties: one
// node at a time, as a header record that names the node's first child and
// next sibling by (type, instance), the node's name, and the values of the
// properties it asks for by name. A snapshot is the tree rebuilt by walking
// those links from the "system" node.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "library.h"

namespace host {

// What one config_get_properties call gave back.
struct QueryRow {
    int rc = -1;                       // 1, 0 or -1, as the library returned it
    std::vector<std::string> strings;  // the texts it stored, in order
};

// The fields of the header record: "%s:%s:%s:%d:%d:%s:%s:%s:%s:%s:%s".
struct Header {
    std::string name;
    std::string child_type = "null";
    std::string sibling_type = "null";
    int child_instance = 0;
    int sibling_instance = 0;
    std::string display[6];  // image_name, pdistr, view_points, pv_parent, link_to, has_menu
};
extern const char *const display_names[6];

// The library writes each field of a header record (and of a topology line)
// with the control characters, ':' and '%' as '%' and two hexadecimal digits,
// every other byte as it is. encode_field does the same; decode_field turns a
// field back into its text.
std::string encode_field(const std::string &s);
std::string decode_field(const std::string &s);

// A text made fit for a line of its own: a backslash becomes "\\", newline,
// carriage return and tab "\n", "\r" and "\t", other control characters
// "\xHH"; everything else is kept.
std::string escape_controls(const std::string &s);

// Splits a header record, decoding its fields. The node's name is known
// from the row's second text and taken off the front first. Returns false when the
// record does not have the eleven fields.
bool parse_header(const std::string &header, const std::string &name, Header &out);

// A query failed because a sample ended in the library's fatal exit.
struct FatalExit {};

// Makes config_get_properties calls with std:: containers on the host side
// only; every call goes through guarded_query.
class Reader {
public:
    explicit Reader(const Library &lib) : lib_(lib) {}
    // One call. Throws FatalExit when it ended in the fatal exit; the result
    // texts are copied and freed here either way.
    QueryRow call(const char *type, bool iterate, const std::vector<std::string> &names);
    // Every node of a type, by iterating until the library answers -1. A
    // "system" iteration is continued with a null type name, since naming
    // "system" again would run another sample.
    std::vector<QueryRow> all(const std::string &type, const std::vector<std::string> &names);

private:
    const Library &lib_;
};

// One node of a rebuilt tree.
struct Node {
    std::string type;
    int instance = 0;
    std::string name;
    std::string path;  // names from "system" down, joined by "/"
    Header header;
    std::map<std::string, std::string> props;  // requested properties that the node has
    std::vector<Node *> children;
    int level = 0;
    std::string cls;  // what the node is (classes.h), set once the tree is whole
};

struct Snapshot {
    std::vector<std::unique_ptr<Node>> nodes;  // pre-order
    Node *root = nullptr;
    int model_changes = 0;
    int config_changes = 0;
    std::vector<std::string> problems;  // links that led nowhere, and the like
};

// The property names every row asks for: the ones the views show, the
// display properties and the library's own counts. Change reports compare
// these; a change in a property outside the list shows only in the counters.
const std::vector<std::string> &row_names();

// Builds a snapshot from an answered "system" request (root_row, asked with
// `root_names`) by fetching the rows of every type that the links name.
// Throws FatalExit when a call ends in the fatal exit.
void build_snapshot(Reader &reader, const QueryRow &root_row, const std::vector<std::string> &root_names,
                    Snapshot &snap);

}  // namespace host
