// rows.cpp - query rows and the rebuilt tree.
#include "rows.h"

#include <cstdlib>
#include <set>
#include <utility>

namespace host {

// Turns the rows the library answers into a tree of nodes, and holds the text coding this needs.
// Reader::call makes one guarded query and Reader::all repeats it until a type is exhausted;
// build_snapshot parses each row's header record and follows the child and sibling links down from
// the system row it is given. Rows of other types are fetched a whole type at a time, when a link
// first names the type, and kept for the rest of the build. Malformed rows and broken links go to
// snap.problems and leave a smaller tree, while a fatal exit passes up through build_snapshot as
// FatalExit.
const char *const display_names[6] = {"image_name", "pdistr",  "view_points",
                                      "pv_parent",  "link_to", "has_menu"};

namespace {

// A library that keeps answering 1 would keep the host iterating forever;
// no machine has this many nodes of one type.
constexpr long max_iteration = 10000000;

// The whole text must be a decimal number in the range of a 32-bit int: "12" gives 12, while "",
// "12x" and "2147483648" return false and leave out as it was.
bool parse_int(const std::string &s, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
    out = static_cast<int>(v);
    return true;
}

// Empty pieces are kept, so the result has one piece more than there are separators: "a::b" gives
// "a", "" and "b", and an empty text gives one empty piece. parse_header relies on this to find
// fields by position.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::string encode_field(const std::string &s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that those from 0x80 up are not taken for negative numbers
    // below 0x20; UTF-8 text thus passes unchanged. A colon, 0x3A, becomes "%3A", and '%' is coded
    // too so that decoding can tell it from the start of a code.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == ':' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string decode_field(const std::string &s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' counts as a code only when two hexadecimal digits follow; otherwise it is kept as
        // plain text. In "%3A", hi is 3 and lo is 10, giving 58, the colon; "50%" and "%zz" come
        // out as they went in.
        int hi = s[i] == '%' && i + 2 < s.size() ? digit(s[i + 1]) : -1;
        int lo = hi >= 0 ? digit(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escape_controls(const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Unsigned here as well, so that bytes from 0x80 up miss the control test and are kept; the
    // escape byte 0x1b becomes "\x1b".
    for (unsigned char c : s) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// Tries the known name in its encoded form, then as plain text, and only then cuts at the first
// colon. Matching the known name first matters when it was written with raw colons: for the name
// "a:b", the record "a:b:disk:..." would otherwise be cut after "a" and every later field would
// shift by one.
bool parse_header(const std::string &header, const std::string &name, Header &out) {
    std::string rest;
    const std::string encoded = encode_field(name);
    if (!name.empty() && header.compare(0, encoded.size() + 1, encoded + ":") == 0) {
        out.name = name;
        rest = header.substr(encoded.size() + 1);
    } else if (!name.empty() && header.compare(0, name.size() + 1, name + ":") == 0) {
        out.name = name;  // a library that wrote the name as it is
        rest = header.substr(name.size() + 1);
    } else {
        size_t colon = header.find(':');
        if (colon == std::string::npos) return false;
        out.name = decode_field(header.substr(0, colon));
        rest = header.substr(colon + 1);
    }
    // Split first and decode afterwards, so that a colon coded as "%3A" inside a field is not
    // taken for a separator. After the name come ten fields: two types, two instance numbers and
    // six display values.
    std::vector<std::string> f = split(rest, ':');
    if (f.size() < 10) return false;
    for (std::string &field : f) field = decode_field(field);
    out.child_type = f[0];
    out.sibling_type = f[1];
    if (!parse_int(f[2], out.child_instance) || !parse_int(f[3], out.sibling_instance)) return false;
    // Only a library that wrote display values as they are leaves colons in
    // them, and more than six fields; the extra ones belong to the last value,
    // has_menu being the shortest-lived guess.
    for (int i = 0; i < 5; ++i) out.display[i] = f[4 + i];
    // With twelve fields, for instance, the last value becomes f[9], f[10] and f[11] joined again
    // by colons.
    std::string last = f[9];
    for (size_t i = 10; i < f.size(); ++i) last += ":" + f[i];
    out.display[5] = last;
    return true;
}

QueryRow Reader::call(const char *type, bool iterate, const std::vector<std::string> &names) {
    // Room for the header, the name, the instance and one text per name; the
    // slots start null so that whatever the library stored, even in a call
    // that ended fatally, can be told apart and freed.
    std::vector<char *> results(3 + names.size(), nullptr);
    std::vector<char *> name_ptrs;
    name_ptrs.reserve(names.size());
    // These pointers lead into the caller's strings, which must stay unchanged until the query
    // returns.
    for (const std::string &n : names) name_ptrs.push_back(const_cast<char *>(n.c_str()));
    int rc = -1;
    bool fatal =
        guarded_query(lib_, results.data(), type, iterate ? 1 : 0, static_cast<int>(name_ptrs.size()),
                      name_ptrs.empty() ? nullptr : name_ptrs.data(), &rc);
    QueryRow row;
    row.rc = rc;
    int stored = last_result_count();
    // The count is held within the slots that exist, so the copy loop cannot run past the end of
    // results.
    if (stored < 0) stored = 0;
    if (stored > static_cast<int>(results.size())) stored = static_cast<int>(results.size());
    for (int i = 0; i < stored && !fatal; ++i) row.strings.emplace_back(results[i] ? results[i] : "");
    // All slots are freed, not just the counted ones, and before the throw, so a fatal call does
    // not leak what it had already stored. Slots left null are harmless to free.
    for (char *p : results) std::free(p);  // each text is the host's to free
    if (fatal) throw FatalExit{};
    return row;
}

// An answer of 1 is a row with more to ask for, 0 is a row that ends the iteration, and any other
// answer carries no row. If a call throws FatalExit, the rows gathered so far are lost with it.
std::vector<QueryRow> Reader::all(const std::string &type, const std::vector<std::string> &names) {
    std::vector<QueryRow> rows;
    const char *next_type = type == "system" ? nullptr : type.c_str();
    QueryRow row = call(type.c_str(), true, names);
    for (long n = 0; row.rc == 1 && n < max_iteration; ++n) {
        rows.push_back(std::move(row));
        row = call(next_type, true, names);
    }
    if (row.rc == 0) rows.push_back(std::move(row));
    return rows;
}

const std::vector<std::string> &row_names() {
    static const std::vector<std::string> names = {
        // the system node
        "platform", "machine", "hostname", "serial_number", "OS", "OS_version", "architecture",
        "total_processors", "total_memory", "total_disks", "total_tape_devices", "total_network_devices",
        "timestamp", "sample#",
        // boards, slots and processors
        "board-num", "slot-num", "type", "type-int", "state", "fru", "processor-id", "cpu-type",
        "clock-frequency",
        // what the firmware copy keeps
        "device_type", "model", "status", "alias", "chip", "bank-0-status", "bank-1-status", "device-id",
        "board#", "compatible0",
        // I/O devices, disks, partitions, tapes and interfaces
        "name", "instance", "target", "disk_count", "tape_count", "network_count", "mounted_partitions",
        "total_bytes", "used_bytes", "avail_bytes", "percent_used", "inet", "ether", "symbol",
        "node_hierarchy",
        // what the Linux platform module adds to disks, partitions, PCI
        // functions and processors
        "linux-name", "size", "vendor", "pci-address", "vendor-name", "device-name", "mounted-on",
        "size-bytes", "blocks", "block-size", "revision", "serial", "wwn", "removable", "rotational",
        "mounted", "number", "start", "vendor-id", "pci-device-id", "subsystem-vendor-id",
        "subsystem-device-id", "class-code", "link-speed", "link-width", "numa-node", "slot", "driver",
        "infiniband-device", "node-guid", "sys-image-guid", "infiniband-node-type", "infiniband-firmware",
        "drm-card", "hardware-address", "package", "cluster", "core", "max-mhz", "cpus", "cores", "level",
        "cache-type", "line-bytes", "ways", "memory-bytes", "memory", "distances", "memory-type", "speed-mts",
        "configured-speed-mts", "manufacturer", "part-number", "rank", "locator", "bank", "form-factor",
        "data-width", "version", "date", "release", "chassis-type", "chassis-type-code", "asset-tag",
        "product-vendor", "product-name", "product-version", "product-serial", "product-uuid",
        "product-family", "product-sku", "product-id", "product", "usb-class", "usb-version", "speed-mbps",
        "port", "phys-state", "rate", "lid", "gid", "link-layer",
        // display properties of the agent's console
        "image_name", "pdistr", "view_points", "pv_parent", "link_to", "has_menu"};
    return names;
}

namespace {

using TypeRows = std::map<int, std::pair<Header, std::map<std::string, std::string>>>;

// Values are matched to names by position: first_value is 2 for the system row, after header and
// name, and 3 for other rows, which also carry an instance number. A value of "--" is treated as
// absent and gets no entry, and a short row simply leaves its last names out.
void fill_props(const QueryRow &row, size_t first_value, const std::vector<std::string> &names,
                std::map<std::string, std::string> &props) {
    for (size_t i = 0; i < names.size() && first_value + i < row.strings.size(); ++i) {
        const std::string &v = row.strings[first_value + i];
        if (v != "--") props.emplace(names[i], v);  // the first request of a name wins
    }
}

}  // namespace

namespace {

// The rows of each type, fetched once, and the nodes made from them.
struct TreeBuilder {
    Reader &reader;
    Snapshot &snap;
    const std::vector<std::string> &names = row_names();
    std::map<std::string, TypeRows> fetched;
    std::set<std::pair<std::string, int>> seen{{"system", 1}};

    TreeBuilder(Reader &r, Snapshot &s) : reader(r), snap(s) {}

    // A type's rows; "system" is never fetched again, since asking for it
    // runs a sample.
    TypeRows &rows_of(const std::string &type) {
        auto it = fetched.find(type);
        if (it != fetched.end()) return it->second;
        TypeRows &tr = fetched[type];
        if (type == "system") return tr;
        for (const QueryRow &row : reader.all(type, names)) {
            int inst = 0;
            if (row.strings.size() < 3 || !parse_int(row.strings[2], inst)) {
                snap.problems.push_back("a row of type " + type + " has no instance number");
                continue;
            }
            Header h;
            if (!parse_header(row.strings[0], row.strings[1], h)) {
                snap.problems.push_back("row " + type + " " + row.strings[2] + ": malformed header \"" +
                                        row.strings[0] + "\"");
                continue;
            }
            h.name = row.strings[1];
            std::map<std::string, std::string> props;
            fill_props(row, 3, names, props);
            tr.emplace(inst, std::make_pair(std::move(h), std::move(props)));
        }
        return tr;
    }

    // The node of a row below parent; null, with the problem said, for a node
    // reached twice or without a row.
    Node *make(const std::string &type, int inst, Node *parent) {
        if (!seen.insert({type, inst}).second) {
            snap.problems.push_back("node " + type + " " + std::to_string(inst) +
                                    " is reached twice; the second link is dropped");
            return nullptr;
        }
        TypeRows &tr = rows_of(type);
        auto it = tr.find(inst);
        if (it == tr.end()) {
            snap.problems.push_back("no row for node " + type + " " + std::to_string(inst));
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->type = type;
        node->instance = inst;
        // Each row makes one node at most (seen above): its texts move.
        node->header = std::move(it->second.first);
        node->name = node->header.name;
        node->props = std::move(it->second.second);
        node->level = parent ? parent->level + 1 : 0;
        Node *raw = node.get();
        snap.nodes.push_back(std::move(node));
        return raw;
    }

    // Depth first, children in the library's sibling order. A stack of nodes
    // whose children are still to be read keeps deep trees off the C stack.
    void link_children() {
        std::vector<Node *> pending{snap.root};
        while (!pending.empty()) {
            Node *n = pending.back();
            pending.pop_back();
            std::string type = n->header.child_type;
            int inst = n->header.child_instance;
            std::map<std::string, int> name_uses;
            while (type != "null" && !type.empty()) {
                Node *c = make(type, inst, n);
                if (!c) break;
                int uses = ++name_uses[c->name];
                c->path = n->path + "/" + c->name + (uses > 1 ? "#" + std::to_string(uses) : "");
                n->children.push_back(c);
                type = c->header.sibling_type;
                inst = c->header.sibling_instance;
            }
            for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) pending.push_back(*it);
        }
    }
};

// The system node from the root row, as the snapshot's root.
void make_root(const QueryRow &root_row, const std::vector<std::string> &root_names, Snapshot &snap) {
    auto root = std::make_unique<Node>();
    root->type = "system";
    root->instance = 1;
    if (root_row.strings.size() < 2 ||
        !parse_header(root_row.strings[0], root_row.strings[1], root->header)) {
        snap.problems.push_back("the system row is malformed");
        root->name = root_row.strings.size() > 1 ? root_row.strings[1] : "system";
    } else {
        root->name = root_row.strings[1];
    }
    root->header.name = root->name;
    fill_props(root_row, 2, root_names, root->props);
    root->path = root->name;
    snap.root = root.get();
    snap.nodes.push_back(std::move(root));
}

// The nodes in pre-order, as the views print them.
void pre_order(Snapshot &snap) {
    std::vector<std::unique_ptr<Node>> ordered;
    std::map<Node *, std::unique_ptr<Node> *> owner;
    for (auto &p : snap.nodes) owner[p.get()] = &p;
    std::vector<Node *> walk{snap.root};
    while (!walk.empty()) {
        Node *n = walk.back();
        walk.pop_back();
        ordered.push_back(std::move(*owner[n]));
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) walk.push_back(*it);
    }
    snap.nodes = std::move(ordered);
}

}  // namespace

void build_snapshot(Reader &reader, const QueryRow &root_row, const std::vector<std::string> &root_names,
                    Snapshot &snap) {
    make_root(root_row, root_names, snap);
    TreeBuilder tree(reader, snap);
    tree.link_children();
    pre_order(snap);
}

}  // namespace host
