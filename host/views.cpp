// views.cpp - the host's output.
#include "views.h"

#include "classes.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace host {

std::string json_text(const json &j, int indent) {
    return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

namespace {

// The properties a person looks for first, by node type. The I/O types are
// those the library's cache groups devices under.
const std::map<std::string, std::vector<std::string>> &view_table() {
    // Built once, at the first call, and not changed afterwards: view_props hands out references
    // into it.
    static const std::map<std::string, std::vector<std::string>> table = {
        {"system",
         {"platform", "machine", "hostname", "serial_number", "OS", "total_processors", "total_memory",
          "total_disks", "total_tape_devices", "total_network_devices"}},
        {"slot", {"slot-num"}},
        {"board", {"type", "state"}},
        {"cpu-unit", {"status", "cpu-type", "clock-frequency"}},
        {"io_controller", {"device_type", "model", "disk_count", "tape_count", "network_count"}},
        {"disk", {"device_type", "name", "model", "mounted_partitions"}},
        {"tape", {"name", "model", "status"}},
        {"network", {"name", "inet", "ether", "symbol"}},
        {"io_device", {"device_type", "name", "model", "status", "total_bytes", "percent_used"}},
    };
    return table;
}

// The fallback for types missing from view_table. It can be broad, because tree_text skips the
// properties a node does not have.
const std::vector<std::string> common_view = {"type",  "status",      "state",
                                              "model", "device_type", "clock-frequency"};

// The cast matters where char is signed: bytes from 0x80 up would be negative there, compare below
// 0x20, and make every non-ASCII letter count as a control character.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A value with blanks, quotes, control characters or nothing in it is
// quoted, so that the line still reads as name=value pairs and a value never
// starts a line of its own; inside the quotes control characters are written
// escaped.
std::string shown(const std::string &v) {
    // An empty value starts out as not plain, so it prints as a pair of quotes and not as a bare
    // "name=". A value such as my disk fails on its blank and prints as "my disk".
    bool plain = !v.empty();
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || is_control(c)) plain = false;
    if (plain) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"')
            q += "\\\"";
        else if (c == '\\' || is_control(c))
            q += escape_controls(std::string(1, c));
        else
            q += c;
    }
    return q + "\"";
}

// A node's name as the tree prints it: control characters escaped, so that
// one node is one line.
std::string shown_name(const std::string &name) {
    // Only a name that holds a control character goes through escape_controls; any other is
    // returned byte for byte.
    for (char c : name)
        if (is_control(c)) return escape_controls(name);
    return name;
}

// Each value is masked under its own property name, which lets the sanitizer decide by property. A
// node without properties gives an empty object, not null.
json props_json(const Node &n, const Sanitizer &san) {
    json p = json::object();
    for (const auto &[k, v] : n.props) p[k] = san.value(k, v);
    return p;
}

// Whether a change of this property counts, as the library's comparison
// decides it outside its all-changes mode.
bool change_counts(const Node &n, const std::string &prop, bool all_changes) {
    // The two property rules differ: "timestamp" counts anywhere in the name, "sample#" only as
    // the whole name. The last test is on the node's name, so a node named "led0" has all its
    // properties ignored; a name shorter than three letters simply compares unequal.
    if (all_changes) return true;
    if (prop.find("timestamp") != std::string::npos || prop == "sample#") return false;
    return n.name.compare(0, 3, "led") != 0;
}

}  // namespace

const std::vector<std::string> &view_props(const std::string &type) {
    auto it = view_table().find(type);
    return it == view_table().end() ? common_view : it->second;
}

std::vector<std::string> node_view_props(const Node &n) {
    // A copy, because the class's properties are appended below and must not grow the shared
    // table. Searching the growing list also drops a name that class_props gives twice.
    std::vector<std::string> out = view_props(n.type);
    for (const std::string &p : class_props(n.cls))
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

std::string short_path(const Node &n) {
    // Cuts off everything before the first slash, the system node's own name:
    // "host/board(0)/cpu-unit(3)" becomes "/board(0)/cpu-unit(3)". A path without a slash is the
    // system node itself.
    size_t slash = n.path.find('/');
    return slash == std::string::npos ? "/" : n.path.substr(slash);
}

std::string tree_text(const Snapshot &snap, const Sanitizer &san, const std::string &cls) {
    std::string out;
    for (const auto &np : snap.nodes) {
        const Node &n = *np;
        if (!cls.empty() && n.cls != cls) continue;
        // One class alone: each node on a line of its own with its path in
        // place of the indentation, which would say nothing.
        if (cls.empty()) {
            // Two blanks a level, so a node at level 3 is indented by 6. The indentation alone
            // shows the tree, which relies on snap.nodes listing each parent before its children.
            // The level must not be negative, as the cast would turn it into a huge count.
            out.append(static_cast<size_t>(n.level) * 2, ' ');
            out += shown_name(san.text(n.name));
        } else {
            out += shown_name(san.text(short_path(n)));
        }
        for (const std::string &p : node_view_props(n)) {
            auto it = n.props.find(p);
            if (it == n.props.end()) continue;
            // Masked first and quoted second, so that the quoting fits the text that is really
            // printed.
            out += "  " + p + "=" + shown(san.value(p, it->second));
        }
        out += "\n";
    }
    // These figures describe the whole snapshot, also when a class limits the lines above.
    out += "\nnodes: " + std::to_string(snap.nodes.size()) + "\n";
    out += "model changes: " + std::to_string(snap.model_changes) + "\n";
    out += "configuration changes: " + std::to_string(snap.config_changes) + "\n";
    return out;
}

json tree_json(const Snapshot &snap, const Sanitizer &san, const std::string &cls) {
    if (!cls.empty()) {
        // One class alone: the nodes in a list, each with its path.
        json list = json::array();
        for (const auto &np : snap.nodes) {
            const Node &n = *np;
            if (n.cls != cls) continue;
            list.push_back({{"path", san.text(n.path)},
                            {"name", san.text(n.name)},
                            {"type", n.type},
                            {"class", n.cls},
                            {"instance", n.instance},
                            {"properties", props_json(n, san)}});
        }
        // Taken before the list is moved into the result, which leaves it without its elements.
        size_t count = list.size();
        return {{"class", cls}, {"nodes", count}, {"list", std::move(list)}};
    }
    // Built bottom-up over the pre-order list, so deep trees need no recursion.
    std::map<const Node *, json> done;
    // Walked backwards, the list gives every child before its parent. For system, board, cpu-unit:
    // the cpu-unit is finished first and waits in `done`, the board takes it in, and the system
    // takes the board. This needs each child to stand in snap.nodes after its parent.
    for (auto it = snap.nodes.rbegin(); it != snap.nodes.rend(); ++it) {
        const Node &n = **it;
        json j = {{"name", san.text(n.name)},
                  {"type", n.type},
                  {"class", n.cls},
                  {"instance", n.instance},
                  {"properties", props_json(n, san)},
                  {"children", json::array()}};
        // The children are taken in their own forward order, so the arrays keep the tree's order
        // although the nodes are visited in reverse. Moving them avoids copying a subtree again at
        // each level, and erasing leaves in `done` only subtrees still waiting for a parent.
        for (const Node *c : n.children) {
            j["children"].push_back(std::move(done[c]));
            done.erase(c);
        }
        done[&n] = std::move(j);
    }
    // A snapshot without a root gives a null tree.
    json tree = snap.root ? std::move(done[snap.root]) : json(nullptr);
    return {{"nodes", snap.nodes.size()},
            {"model_changes", snap.model_changes},
            {"config_changes", snap.config_changes},
            {"tree", std::move(tree)}};
}

std::string short_text(const Snapshot &snap, const Sanitizer &san, const std::string &cls) {
    struct Line {
        std::string path, device, cls, what;
    };
    // The titles are an ordinary first row, so they count in the widths and no column is narrower
    // than its title.
    std::vector<Line> lines = {{"path", "device", "class", "description"}};
    for (const auto &np : snap.nodes) {
        const Node &n = *np;
        if (!cls.empty() && n.cls != cls) continue;
        // Values are masked by the property they come from.
        std::string dev = device_of(n);
        std::string from = n.props.count("linux-name") ? "linux-name" : "name";
        lines.push_back({escape_controls(san.text(short_path(n))), escape_controls(san.value(from, dev)),
                         n.cls, escape_controls(san.text(describe(n)))});
    }
    // Measured on the masked and escaped texts, since those are what is printed. The description
    // comes last and needs no width.
    size_t wp = 0, wd = 0, wc = 0;
    for (const Line &l : lines) {
        wp = std::max(wp, l.path.size());
        wd = std::max(wd, l.device.size());
        wc = std::max(wc, l.cls.size());
    }
    std::string out;
    // The width is the largest size in the column, so the subtraction cannot wrap below zero.
    // "path" in a column 9 wide gets 9 - 4 + 2 = 7 blanks.
    auto pad = [](const std::string &s, size_t w) { return s + std::string(w - s.size() + 2, ' '); };
    for (const Line &l : lines) {
        std::string line = pad(l.path, wp) + pad(l.device, wd) + pad(l.cls, wc) + l.what;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// The texts of a row as printed: the header field by field, values masked by
// the property they belong to, the rest as text.
static std::vector<std::string> shown_strings(const QueryRow &r, bool iterate,
                                              const std::vector<std::string> &names, const Sanitizer &san) {
    std::vector<std::string> out;
    // A row holds the header, the name, the instance when iterating, and then the values in the
    // order of `names`. When iterating with two names, strings 3 and 4 are the values; anything
    // after them is masked as plain text.
    size_t first_value = iterate ? 3 : 2;
    for (size_t i = 0; i < r.strings.size(); ++i) {
        if (i == 0)
            out.push_back(san.record(r.strings[i]));
        else if (i >= first_value && i - first_value < names.size())
            out.push_back(san.value(names[i - first_value], r.strings[i]));
        else
            out.push_back(san.text(r.strings[i]));
    }
    return out;
}

std::string rows_text(const std::vector<QueryRow> &rows, bool iterate, const std::vector<std::string> &names,
                      const Sanitizer &san) {
    std::string out;
    for (const QueryRow &r : rows) {
        // Escaping keeps a line break inside a string from looking like the next string or the
        // blank line that ends a row.
        for (const std::string &s : shown_strings(r, iterate, names, san)) out += escape_controls(s) + "\n";
        out += "\n";
    }
    return out;
}

json rows_json(const std::string &type, bool iterate, const std::vector<std::string> &names,
               const std::vector<QueryRow> &rows, const Sanitizer &san) {
    json jrows = json::array();
    for (const QueryRow &r : rows) {
        json jr = {{"return", r.rc}};
        size_t first_value = iterate ? 3 : 2;
        json strings = shown_strings(r, iterate, names, san);
        jr["strings"] = strings;
        // Parsed from the raw strings, because masking could change what the parser reads; the
        // name and display fields are masked one by one afterwards. A row with fewer than two
        // strings, or a header that does not parse, gets no "header" key.
        Header h;
        if (r.strings.size() >= 2 && parse_header(r.strings[0], r.strings[1], h)) {
            json jh = {{"name", san.text(h.name)},
                       {"child_type", h.child_type},
                       {"sibling_type", h.sibling_type},
                       {"child_instance", h.child_instance},
                       {"sibling_instance", h.sibling_instance}};
            for (int i = 0; i < 6; ++i) jh[display_names[i]] = san.text(h.display[i]);
            jr["header"] = jh;
        }
        if (r.strings.size() >= 2) jr["name"] = san.text(r.strings[1]);
        if (iterate && r.strings.size() >= 3) jr["instance"] = r.strings[2];
        json values = json::object();
        // Stops at the shorter of the names and the strings returned. When a name was asked for
        // twice, the first value stays under "values" and the later one is found only in
        // "strings".
        for (size_t i = 0; i < names.size() && first_value + i < r.strings.size(); ++i)
            if (!values.contains(names[i])) values[names[i]] = strings[first_value + i];
        jr["values"] = values;
        jrows.push_back(std::move(jr));
    }
    return {{"type", type}, {"iterate", iterate}, {"names", names}, {"rows", jrows}};
}

// The views only read the sanitizer, so this has to run on a snapshot before that snapshot is
// printed for its identities to be known.
void learn_identities(const Snapshot &snap, Sanitizer &san) {
    for (const auto &n : snap.nodes)
        for (const auto &[k, v] : n->props) san.learn(k, v);
}

Changes diff_snapshots(const Snapshot *before, const Snapshot &after, bool all_changes,
                       const Sanitizer &san) {
    using Key = std::pair<std::string, std::string>;  // type, path
    // Points into `before`, which must outlive the call. As the type is part of the key, a node
    // that changes type at the same path is reported as one disappeared and one appeared. With a
    // null `before` the map stays empty and every node appears.
    std::map<Key, const Node *> old_nodes;
    if (before)
        for (const auto &n : before->nodes) old_nodes.emplace(Key{n->type, n->path}, n.get());
    Changes ch;
    std::set<Key> kept;
    for (const auto &np : after.nodes) {
        const Node &n = *np;
        Key key{n.type, n.path};
        auto it = old_nodes.find(key);
        if (it == old_nodes.end()) {
            ch.appeared.push_back({{"path", san.text(n.path)},
                                   {"type", n.type},
                                   {"instance", n.instance},
                                   {"properties", props_json(n, san)}});
            continue;
        }
        kept.insert(key);
        const Node &o = *it->second;
        json diffs = json::object();
        // The union of both sides' names, so that a property which was added or removed is
        // compared as well.
        std::set<std::string> names;
        for (const auto &kv : o.props) names.insert(kv.first);
        for (const auto &kv : n.props) names.insert(kv.first);
        for (const std::string &p : names) {
            if (!change_counts(o, p, all_changes)) continue;
            auto a = o.props.find(p);
            auto b = n.props.find(p);
            json va = a == o.props.end() ? json(nullptr) : json(san.value(p, a->second));
            json vb = b == n.props.end() ? json(nullptr) : json(san.value(p, b->second));
            // The raw values are compared, not the masked ones, so a change still shows when both
            // sides are masked to the same text. Presence is tested first: once it is equal,
            // finding the old value means the new one exists too, and b can be dereferenced.
            bool differ = (a == o.props.end()) != (b == n.props.end()) ||
                          (a != o.props.end() && a->second != b->second);
            if (differ) diffs[p] = {{"old", va}, {"new", vb}};
        }
        if (!diffs.empty())
            ch.changed.push_back({{"path", san.text(n.path)}, {"type", n.type}, {"changes", diffs}});
    }
    // Goes through the old snapshot's list instead of the map, so these events come in tree order
    // and not sorted by type.
    if (before)
        for (const auto &n : before->nodes)
            if (!kept.count(Key{n->type, n->path}))
                ch.disappeared.push_back({{"path", san.text(n->path)}, {"type", n->type}});
    return ch;
}

}  // namespace host
