// agent.h - a host agent for the end-to-end tests: it loads libconfigd.so
// with dlopen, as an agent does, drives samples with "system" requests, reads
// the rows of every node type, the change counters and the topology file, and
// checks that what one sample published is one consistent tree.
//
// The library is never linked: every entry point and option variable is
// resolved with dlsym. The test executable itself supplies the library's
// imports (ddlPrintf, configd_error_env, g_index: tests/support/testhost.cpp).
//
// Library state lives as long as the process (modules stay loaded, the first
// sample happens once), so every scenario runs in a child process of its own
// (isolated() below); the test process itself never loads the library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "configd/configd.h"
#include "dlhost.h"
#include "isolated.h"
#include "testhost.h"
#include "treecheck.h"
#include "treewatch.h"

namespace e2e {

using json = nlohmann::ordered_json;  // keeps the firmware's property order
using Strings = std::vector<std::string>;

inline const std::string source_dir = CONFIGD_SOURCE_DIR;

// ---------------------------------------------------------------------------
// Files and machines
// ---------------------------------------------------------------------------

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline Strings split(const std::string &s, char sep) {
    Strings out(1);
    for (char c : s) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// A private directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        const char *t = getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/configd-e2e-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes text to NAME in the directory; returns the file's path.
    std::string write(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        return p;
    }

private:
    std::string path_;
};

// A machine description and where its topology file lies in its system root.
struct Machine {
    std::string name;  // for messages
    json desc;

    static Machine from_file(const std::string &name, const std::string &path) {
        Machine m{name, json::object()};
        std::ifstream in(path);
        if (in) m.desc = json::parse(in, nullptr, false);
        if (m.desc.is_discarded()) m.desc = json::object();
        return m;
    }
    static Machine bundled(const std::string &name) {
        return from_file(name, source_dir + "/machines/" + name + ".json");
    }
    bool empty() const { return desc.empty(); }

    // The platform the machine reports chooses the file (the library asks the
    // system, SI_PLATFORM, as the agent's console expects).
    std::string topology_file() const {
        return is_mirova() ? "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree"
                           : "/var/opt/VELMOagent/cfg/Halvixv7.tree";
    }
    // The topology file's own name, without its directory.
    std::string topology_name() const { return std::filesystem::path(topology_file()).filename().string(); }
    std::string other_topology_file() const {
        return is_mirova() ? "/var/opt/VELMOagent/cfg/Halvixv7.tree"
                           : "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree";
    }
    bool is_mirova() const { return sysinfo("platform", "") == "QXRT,Mirova"; }
    // A text the machine's sysinfo answers, or `absent` when it has none.
    std::string sysinfo(const char *key, const std::string &absent) const {
        auto s = desc.find("sysinfo");
        if (s == desc.end() || !s->is_object()) return absent;
        auto p = s->find(key);
        return p != s->end() && p->is_string() ? p->get<std::string>() : absent;
    }
};

// The bundled machines every end-to-end suite runs on.
inline const std::vector<std::string> &bundled_names() {
    static const std::vector<std::string> names = {"workstation", "server"};
    return names;
}

// ---------------------------------------------------------------------------
// The library as an agent sees it
// ---------------------------------------------------------------------------

// The strings and the result of one config_get_properties call.
struct Call {
    int rc = -2;
    bool fatal = false;
    int stored = 0;  // g_index after the call
    Strings s;
};

class Agent {
public:
    // The one library of this process, loaded on first use.
    static Agent &get() {
        static Agent a;
        return a;
    }
    static bool loaded() { return handle() != nullptr; }

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Loads (or replaces) the simulated machine; "" or the layer's message.
    std::string load(const std::string &path) {
        char err[2048] = "";
        return machine_load_(path.c_str(), err, sizeof(err)) == 0 ? std::string() : std::string(err);
    }
    std::string root() const {
        const char *r = machine_root_();
        return r ? r : "";
    }
    void native() {
        if (machine_native_ != nullptr) machine_native_();
    }

    // One config_get_properties call under the host's jump buffer. The
    // strings the call stored belong to the host and are freed here, fatal
    // exit or not.
    Call query(const char *type, int iterate, const std::vector<const char *> &names) {
        Call c;
        std::vector<char *> res(names.size() + 8, nullptr);
        std::vector<char *> nm;
        for (const char *n : names) nm.push_back(const_cast<char *>(n));
        auto fn = get_properties_;
        char **resp = res.data();
        char **nmp = nm.empty() ? nullptr : nm.data();
        int nn = static_cast<int>(nm.size());
        int rc = -2;
        g_index = -1;
        // Nothing with a destructor lives in the lambda's frame.
        c.fatal = th_fatal([&] { rc = fn(resp, type, iterate, nn, nmp); });
        c.rc = rc;
        c.stored = g_index;
        for (int i = 0; i < g_index && i < static_cast<int>(res.size()); i++) {
            c.s.emplace_back(res[i] ? res[i] : "(null)");
            free(res[i]);
        }
        return c;
    }

    // A "system" request, as an agent makes it: one sample, and the system
    // node's row with the values of row_names(). True when the sample
    // completed; then tree() is the merged tree it built and system_row() the
    // row. (Any "system" request samples, so the system node's row is read
    // here and nowhere else.)
    bool sample();
    const Call &system_row() const { return system_row_; }

    // The merged tree of the last completed sample, or null when it could not
    // be seen (the first sample runs before the module can be watched). The
    // library forgets the root at the end of a sample, but the nodes stay,
    // owned by the name table, until the next sample replaces them.
    const devtree_node *tree() const { return completed_tree_; }

    int model_changes() { return counter(0); }
    int config_changes() { return counter(5); }

    void fail_alloc(long n, int persistent) { fail_alloc_(n, persistent); }
    long alloc_count() { return alloc_count_(); }
    int &ailmode() { return *ailmode_; }
    int &samplecount() { return *samplecount_; }

    // Any further exported name; a missing one is noted in error().
    template <class T>
    T sym(const char *name) {
        return dlhost::sym<T>(name, &error_);
    }

private:
    Agent() {
        // The module home of the build, unless the caller chose one.
        error_ = dlhost::open();
        if (!error_.empty()) return;
        get_properties_ = sym<int (*)(char **, const char *, int, int, char **)>("config_get_properties");
        changed_ = sym<int (*)(int *, int)>("get_prom_changed_value");
        machine_load_ = sym<int (*)(const char *, char *, size_t)>("configd_machine_load");
        machine_native_ = sym<void (*)()>("configd_machine_native");
        machine_root_ = sym<const char *(*)()>("configd_machine_root");
        fail_alloc_ = sym<void (*)(long, int)>("configd_fail_alloc");
        alloc_count_ = sym<long (*)()>("configd_alloc_count");
        machv_ = sym<machinevec **>("machv");
        ailmode_ = sym<int *>("ailmode");
        samplecount_ = sym<int *>("samplecount");
    }

    static void *&handle() { return dlhost::handle(); }

    int counter(int selector) {
        int v = -1;
        EXPECT_EQ(changed_(&v, selector), 0);
        return v;
    }

    // The merged tree is watched through the selected module's mv_io_done
    // (tests/support/treewatch.h).
    static devtree_node *&last_tree() { return treewatch::tree(); }
    void wrap_module() { treewatch::install(machv_); }

    std::string error_;
    const devtree_node *completed_tree_ = nullptr;
    Call system_row_;
    int (*get_properties_)(char **, const char *, int, int, char **) = nullptr;
    int (*changed_)(int *, int) = nullptr;
    int (*machine_load_)(const char *, char *, size_t) = nullptr;
    void (*machine_native_)() = nullptr;
    const char *(*machine_root_)() = nullptr;
    void (*fail_alloc_)(long, int) = nullptr;
    long (*alloc_count_)() = nullptr;
    machinevec **machv_ = nullptr;
    int *ailmode_ = nullptr;
    int *samplecount_ = nullptr;
};

// ---------------------------------------------------------------------------
// What one sample published
// ---------------------------------------------------------------------------

// The property names every row asks for: the ones the scenarios look at, one
// that no node has, and a null entry (both answer "--").
inline const std::vector<const char *> &row_names() {
    static const std::vector<const char *> n = {
        "status",          "device_type", "model",         "instance", "node_hierarchy",   "fru",
        "clock-frequency", "timestamp",   "timestamp_raw", "sample#",  "no-such-property", nullptr};
    return n;
}

inline bool Agent::sample() {
    last_tree() = nullptr;
    completed_tree_ = nullptr;
    system_row_ = query("system", 0, row_names());
    if (system_row_.fatal) return false;
    completed_tree_ = last_tree();
    wrap_module();
    return true;
}

struct Row {
    std::string header;
    std::string name;
    int instance = 0;
    Strings values;  // one per row_names() entry
};

struct Snapshot {
    std::string file;                              // the topology file's text
    std::vector<Strings> lines;                    // its lines split at ':'
    std::map<std::string, std::vector<Row>> rows;  // every type of the file, iterated
    std::string faults;                            // what went wrong while reading

    // The value of a row_names() property of the node named `name`.
    std::string value(const std::string &name, const char *prop) const {
        size_t k = 0;
        while (k < row_names().size() && (row_names()[k] == nullptr || strcmp(row_names()[k], prop) != 0))
            k++;
        for (const auto &t : rows)
            for (const Row &r : t.second)
                if (r.name == name && k < r.values.size()) return r.values[k];
        return "(no such node)";
    }
    bool has_node(const std::string &name) const {
        for (const auto &t : rows)
            for (const Row &r : t.second)
                if (r.name == name) return true;
        return false;
    }
    size_t node_count() const {
        size_t n = 0;
        for (const auto &t : rows) n += t.second.size();
        return n;
    }
    // Everything in one text, for comparing two samples.
    std::string text() const {
        std::string s = file;
        for (const auto &t : rows)
            for (const Row &r : t.second) {
                s += t.first + "#" + std::to_string(r.instance) + " " + r.header + " " + r.name;
                for (const auto &v : r.values) s += " |" + v;
                s += "\n";
            }
        return s;
    }
};

// Reads the topology file of the current machine and every row of every
// type it names, iterating; the non-iterating row of each type must be the
// first iterated one. The system node's row is the one the sample's own
// request returned.
inline Snapshot publish(Agent &a, const Machine &m) {
    Snapshot p;
    auto fault = [&](const std::string &f) { p.faults += f + "\n"; };
    std::string root = a.root();
    p.file = slurp(root + m.topology_file());
    struct stat st;
    if (::stat((root + m.other_topology_file()).c_str(), &st) == 0)
        fault("the other platform's topology file " + m.other_topology_file() + " exists too");
    if (p.file.empty()) fault("the topology file " + m.topology_file() + " is missing or empty");
    if (!p.file.empty() && p.file.back() != '\n') fault("the topology file does not end with a newline");
    std::stringstream ss(p.file);
    std::string line;
    std::set<std::string> types;
    while (std::getline(ss, line)) {
        p.lines.push_back(split(line, ':'));
        types.insert(p.lines.back()[0]);
    }
    const auto &names = row_names();
    const Call &sys = a.system_row();
    if (sys.fatal || sys.rc != 0 || sys.stored != static_cast<int>(names.size()) + 2) {
        fault("the system request gave " + std::to_string(sys.rc) + " with " + std::to_string(sys.stored) +
              " strings");
    } else {
        p.rows["system"].push_back({sys.s[0], sys.s[1], 1, Strings(sys.s.begin() + 2, sys.s.end())});
    }
    for (const std::string &t : types) {
        if (t == "system") continue;  // a query for it would sample again
        std::vector<Row> &rows = p.rows[t];
        for (;;) {
            Call c = a.query(t.c_str(), 1, names);
            if (c.fatal) {
                fault(t + ": a row query ended in the fatal exit");
                break;
            }
            if (c.rc == -1) {
                if (c.stored != 0) fault(t + ": the end of the iteration stored strings");
                break;
            }
            if (c.rc != 1 || c.stored != static_cast<int>(names.size()) + 3) {
                fault(t + ": iterating gave " + std::to_string(c.rc) + " with " + std::to_string(c.stored) +
                      " strings");
                break;
            }
            rows.push_back({c.s[0], c.s[1], std::atoi(c.s[2].c_str()), Strings(c.s.begin() + 3, c.s.end())});
            if (rows.size() > 10000000) break;
        }
        Call first = a.query(t.c_str(), 0, names);
        if (rows.empty()) {
            fault(t + ": the file names the type but iterating returns no row");
        } else if (first.rc != 0 || first.stored != static_cast<int>(names.size()) + 2) {
            fault(t + ": the non-iterating query gave " + std::to_string(first.rc) + " with " +
                  std::to_string(first.stored) + " strings");
        } else {
            Strings want{rows[0].header, rows[0].name};
            want.insert(want.end(), rows[0].values.begin(), rows[0].values.end());
            if (first.s != want) fault(t + ": the non-iterating row is not the first iterated row");
        }
    }
    return p;
}

// Checks that a snapshot is one tree: the file's lines and the rows' headers
// describe the same nodes with the same links, every link names a node that
// exists, walking from ("system", 1) reaches every node exactly once and in
// the file's order, instances of each type run 1, 2, 3 ..., and the display
// fields agree. With the merged tree at hand (tree non-null), the tree itself
// is checked and its pre-order names must be the file's names. Returns "" or
// the faults found.
inline std::string check(const Snapshot &p, const devtree_node *tree) {
    std::string faults = p.faults;
    auto fault = [&](const std::string &f) {
        if (faults.size() < 4000) faults += f + "\n";
    };
    using Key = std::pair<std::string, int>;
    auto key_text = [](const Key &k) { return "(" + k.first + ", " + std::to_string(k.second) + ")"; };
    struct Node {
        std::string name;
        Key child, sibling;
        Strings display;
    };
    std::map<Key, Node> from_file, from_rows;
    std::vector<Key> file_order;

    for (const Strings &l : p.lines) {
        if (l.size() != 14) {
            fault("a topology line has " + std::to_string(l.size()) + " fields: " + l[0]);
            continue;
        }
        Key k{l[0], std::atoi(l[1].c_str())};
        if (l[2] != "\"" + l[1] + "\"") fault(key_text(k) + ": field 3 is " + l[2]);
        if (from_file.count(k)) fault(key_text(k) + " has two lines");
        from_file[k] = {l[3],
                        {l[4], std::atoi(l[6].c_str())},
                        {l[5], std::atoi(l[7].c_str())},
                        Strings(l.begin() + 8, l.end())};
        file_order.push_back(k);
    }
    if (file_order.empty() || file_order[0] != Key{"system", 1}) fault("the first line is not (system, 1)");

    for (const auto &[t, rows] : p.rows) {
        if (t.find('(') != std::string::npos) fault("type name " + t + " holds a parenthesis");
        int want = 1;
        for (const Row &r : rows) {
            Key k{t, r.instance};
            if (r.instance != want)
                fault(key_text(k) + ": came where instance " + std::to_string(want) + " was due");
            want++;
            Strings h = split(r.header, ':');
            if (h.size() != 11) {
                fault(key_text(k) + ": the header has " + std::to_string(h.size()) + " fields");
                continue;
            }
            if (h[0] != r.name) fault(key_text(k) + ": the header names " + h[0] + ", the row " + r.name);
            if (r.values.size() != row_names().size()) fault(key_text(k) + ": wrong number of values");
            for (size_t i = 0; i < r.values.size() && i < row_names().size(); i++)
                if (row_names()[i] == nullptr && r.values[i] != "--")
                    fault(key_text(k) + ": a null property name gave " + r.values[i]);
            from_rows[k] = {r.name,
                            {h[1], std::atoi(h[3].c_str())},
                            {h[2], std::atoi(h[4].c_str())},
                            Strings(h.begin() + 5, h.end())};
        }
    }

    // Links: to an existing node, or "null" with 0.
    for (const auto *table : {&from_file, &from_rows}) {
        const char *what = table == &from_file ? "line" : "row";
        for (const auto &[k, n] : *table)
            for (const Key *l : {&n.child, &n.sibling}) {
                if (l->first == "null") {
                    if (l->second != 0)
                        fault(key_text(k) + ": its " + what + " links to null with instance " +
                              std::to_string(l->second));
                } else if (!table->count(*l)) {
                    fault(key_text(k) + ": its " + what + " links to " + key_text(*l) +
                          ", which does not exist");
                }
            }
    }

    // The file's tree, walked in pre-order from the system node.
    std::set<Key> seen;
    std::vector<Key> walk;
    std::vector<Key> stack{{"system", 1}};
    while (!stack.empty()) {
        Key k = stack.back();
        stack.pop_back();
        if (k.first == "null") continue;
        auto it = from_file.find(k);
        if (it == from_file.end()) continue;  // reported above
        if (!seen.insert(k).second) {
            fault(key_text(k) + " is reached twice");
            continue;
        }
        walk.push_back(k);
        stack.push_back(it->second.sibling);
        stack.push_back(it->second.child);
    }
    if (walk.size() != from_file.size())
        fault("walking from system reaches " + std::to_string(walk.size()) + " of " +
              std::to_string(from_file.size()) + " lines");
    if (walk != file_order && walk.size() == file_order.size()) fault("the lines are not in pre-order");

    // Rows and lines: the same nodes, names, links and display properties.
    if (from_rows.size() != from_file.size())
        fault(std::to_string(from_rows.size()) + " rows but " + std::to_string(from_file.size()) + " lines");
    for (const auto &[k, l] : from_file) {
        auto it = from_rows.find(k);
        if (it == from_rows.end()) {
            fault(key_text(k) + " has a line but no row");
            continue;
        }
        const Node &r = it->second;
        if (r.name != l.name) fault(key_text(k) + ": the row names " + r.name + ", the line " + l.name);
        if (r.child != l.child || r.sibling != l.sibling)
            fault(key_text(k) + ": row and line link differently");
        if (r.display != l.display) fault(key_text(k) + ": row and line differ in display properties");
    }

    if (tree != nullptr) {
        std::string t = check_devtree(tree, true);
        if (!t.empty()) fault("the merged tree: " + t);
        std::vector<std::string> names;
        std::vector<const devtree_node *> st{tree};
        while (!st.empty() && names.size() <= from_file.size()) {
            const devtree_node *n = st.back();
            st.pop_back();
            names.push_back(n->dt_name ? n->dt_name : "(unnamed)");
            if (n->dt_next) st.push_back(n->dt_next);
            if (n->dt_child) st.push_back(n->dt_child);
        }
        std::vector<std::string> file_names;
        for (const Key &k : file_order) file_names.push_back(from_file[k].name);
        if (names != file_names)
            fault("the merged tree has " + std::to_string(names.size()) + " nodes in pre-order, the file " +
                  std::to_string(file_names.size()) + ", and they differ");
    }
    return faults;
}

// ---------------------------------------------------------------------------
// The topology file on disk
// ---------------------------------------------------------------------------

// Identity of a file: a rewrite gives a new inode (written beside and
// renamed) or at least a new modification time.
struct FileId {
    bool exists = false;
    ino_t ino = 0;
    struct timespec mtime {};
    bool operator==(const FileId &o) const {
        return exists == o.exists && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

inline FileId file_id(const std::string &path) {
    FileId f;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        f.exists = true;
        f.ino = st.st_ino;
        f.mtime = st.st_mtim;
    }
    return f;
}

// Gives the file a modification time in the past that no write can produce,
// so that a rewrite within the same clock tick is still seen.
inline void age_file(const std::string &path) {
    struct timespec ts[2];
    ts[0].tv_sec = 1000000000;
    ts[0].tv_nsec = 123456789;
    ts[1] = ts[0];
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// The names in the topology file's directory: only the file itself may stay
// there (a temporary file left behind would be a fault).
inline std::set<std::string> cfg_dir_entries(const std::string &root) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root + "/var/opt/VELMOagent/cfg", ec))
        out.insert(e.path().filename().string());
    return out;
}

// ---------------------------------------------------------------------------
// Scenarios in a process of their own
// ---------------------------------------------------------------------------

// Runs body in a child process: it loads the library afresh, and whatever
// the library keeps for the life of a process dies with the child. GoogleTest
// failures inside the child are printed by the child; the parent fails when
// the child reports any, crashes, exits otherwise or (sanitizer builds)
// leaks. Returns the body's value (0..154), or -1 after a failure. The child
// drops its machine through the library it loaded (tests/support/isolated.h).
using isolation::failed_checks;

namespace detail {

inline void drop_machine() {
    if (Agent::loaded()) Agent::get().native();
}

inline pid_t spawn(const std::function<int()> &body) { return isolation::spawn(body, drop_machine); }

inline int verdict(int status, const std::string &what) { return isolation::verdict(status, what); }

}  // namespace detail

inline int isolated_value(const std::function<int()> &body, const std::string &what = "") {
    return isolation::run(body, detail::drop_machine, what);
}

// Runs body(k) for every k of `points`, each in a child of its own, up to
// `jobs` children at a time. Returns each point's value (-1: failed). Stops
// starting children once `max_failures` have failed.
inline std::map<long, int> isolated_each(const std::vector<long> &points,
                                         const std::function<int(long)> &body,
                                         const std::function<std::string(long)> &what, int jobs,
                                         int max_failures = 10) {
    std::map<long, int> out;
    std::map<pid_t, long> running;
    size_t next = 0;
    int failures = 0;
    while (next < points.size() || !running.empty()) {
        while (next < points.size() && static_cast<int>(running.size()) < std::max(1, jobs) &&
               failures < max_failures) {
            long k = points[next++];
            pid_t pid = detail::spawn([&] { return body(k); });
            if (pid < 0) {
                ADD_FAILURE() << what(k) << ": fork: " << strerror(errno);
                out[k] = -1;
                failures++;
                continue;
            }
            running[pid] = k;
        }
        if (running.empty()) break;
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        int v = detail::verdict(status, what(it->second));
        out[it->second] = v;
        if (v < 0) failures++;
        running.erase(it);
    }
    return out;
}

// How many children isolated_each may run at once: CONFIGD_E2E_JOBS, else
// the processors available, at most 8.
inline int parallel_jobs() {
    const char *j = getenv("CONFIGD_E2E_JOBS");
    if (j != nullptr && atoi(j) > 0) return atoi(j);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::max(1L, std::min(8L, n)));
}

// The same for a body without a value (it may use ASSERT_*).
inline bool isolated(const std::function<void()> &body) {
    return isolated_value([&] {
               body();
               return 0;
           }) == 0;
}

// The library of this (child) process with `m` loaded; fails the test and
// returns null when either cannot be had.
inline Agent *start(const Machine &m, TempDir &tmp) {
    if (m.empty()) {
        ADD_FAILURE() << "machine " << m.name << " is not available";
        return nullptr;
    }
    Agent &a = Agent::get();
    if (!a.ok()) {
        ADD_FAILURE() << a.error();
        return nullptr;
    }
    std::string err = a.load(tmp.write(m.name + ".json", m.desc.dump(1)));
    if (!err.empty()) {
        ADD_FAILURE() << m.name << ": " << err;
        return nullptr;
    }
    return &a;
}

// What an agent that starts on machine m sees after `samples` samples: the
// snapshot's text, the two counters and the allocations of the first and of
// the last sample. It runs in a child of its own; setup (may be empty) runs
// before the first sample. Fails the test and returns an empty text when the
// run goes wrong.
struct Clean {
    std::string text;
    int model = 0, config = 0;
    long first_allocs = 0, last_allocs = 0;
};

inline Clean clean_run(const Machine &m, int samples = 1, const std::function<void(Agent &)> &setup = {}) {
    Clean c;
    TempDir out;
    std::string file = out.path() + "/clean";
    int v = isolated_value(
        [&] {
            TempDir tmp;
            Agent *a = start(m, tmp);
            if (a == nullptr) return 0;
            if (setup) setup(*a);
            Snapshot p;
            long first = 0, last = 0;
            for (int i = 1; i <= samples; i++) {
                a->fail_alloc(0, 0);  // restarts the count
                EXPECT_TRUE(a->sample()) << m.name << ": clean sample " << i;
                last = a->alloc_count();
                if (i == 1) first = last;
                p = publish(*a, m);
                EXPECT_EQ(check(p, a->tree()), "") << m.name << ": clean sample " << i;
            }
            std::ofstream(file) << first << " " << last << " " << a->model_changes() << " "
                                << a->config_changes() << "\n"
                                << p.text();
            return 0;
        },
        m.name + ": clean run");
    std::string all = slurp(file);
    if (v != 0 || all.empty()) return c;
    std::istringstream in(all);
    in >> c.first_allocs >> c.last_allocs >> c.model >> c.config;
    c.text = all.substr(all.find('\n') + 1);
    return c;
}

}  // namespace e2e
