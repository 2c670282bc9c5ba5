// state.cpp - the state file (state.h).
//
// JSON, written whole and renamed into place:
//   {"format": "configd-host state", "version": 1, "machine": "native",
//    "counters": {"model": 3, "config": 2, "usage": 40,
//                 "model_time": 1798000000.5, "config_time": 1797990000.1},
//    "nodes": [{"type": "system", "instance": 0, "name": "system", "path": "system",
//               "level": 0, "properties": {...}}, ...]}
// The nodes are the tree in pre-order, each with its level, so that the tree
// is rebuilt without recursion.
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/files.h"
#include "openmetrics.h"
#include "views.h"

namespace host {

namespace {

constexpr const char *state_format = "configd-host state";
constexpr int state_version = 1;
constexpr size_t state_limit = 1 << 28;  // far above a 10,000-node machine

// Makes dir and its missing parents with mode 0755 (whatever the umask).
bool make_dirs(const std::string &dir, std::string &err) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        err = dir + ": not a directory";
        return false;
    }
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash), err)) return false;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        err = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(dir.c_str(), 0755);
    return true;
}

bool counter(const nlohmann::json &c, const char *name, long &out) {
    auto it = c.find(name);
    if (it == c.end() || !it->is_number_integer() || it->get<long long>() < 0) return false;
    out = static_cast<long>(it->get<long long>());
    return true;
}

bool seconds(const nlohmann::json &c, const char *name, double &out) {
    auto it = c.find(name);
    if (it == c.end() || !it->is_number()) return false;
    out = it->get<double>();
    return std::isfinite(out) && out >= 0;
}

// What is wrong with the document, or "" with out filled.
std::string check(const nlohmann::json &doc, const std::string &machine, Stored &out) {
    if (!doc.is_object()) return "not a JSON object";
    if (doc.value("format", "") != state_format) return "not a configd-host state file";
    auto ver = doc.find("version");
    if (ver == doc.end() || !ver->is_number_integer() || *ver != state_version)
        return "a version this program does not read";
    auto m = doc.find("machine");
    if (m == doc.end() || !m->is_string()) return "no machine";
    if (*m != machine) return "the state of another machine (" + m->get<std::string>() + ")";
    auto c = doc.find("counters");
    if (c == doc.end() || !c->is_object()) return "no counters";
    Counters k;
    if (!counter(*c, "model", k.model) || !counter(*c, "config", k.config) ||
        !counter(*c, "usage", k.usage) || !seconds(*c, "model_time", k.model_time) ||
        !seconds(*c, "config_time", k.config_time))
        return "counters out of range";
    auto nodes = doc.find("nodes");
    if (nodes == doc.end() || !nodes->is_array() || nodes->empty()) return "no nodes";
    auto snap = std::make_unique<Snapshot>();
    std::vector<Node *> stack;  // the last node of each level
    for (const nlohmann::json &j : *nodes) {
        if (!j.is_object()) return "a node that is not an object";
        auto get_text = [&](const char *key, std::string &v) {
            auto it = j.find(key);
            if (it == j.end() || !it->is_string()) return false;
            v = it->get<std::string>();
            return true;
        };
        auto n = std::make_unique<Node>();
        auto inst = j.find("instance");
        auto level = j.find("level");
        auto props = j.find("properties");
        if (!get_text("type", n->type) || !get_text("name", n->name) || !get_text("path", n->path) ||
            inst == j.end() || !inst->is_number_integer() || level == j.end() ||
            !level->is_number_integer() || props == j.end() || !props->is_object())
            return "a node without its type, name, path, instance, level or properties";
        long long lv = level->get<long long>();
        // The first node is the root; each other is at most one level below
        // the one before it.
        if (lv < 0 || lv > static_cast<long long>(stack.size()) || (stack.empty() != (lv == 0)) ||
            (lv == 0 && snap->root))
            return "nodes out of order";
        n->level = static_cast<int>(lv);
        n->instance = static_cast<int>(inst->get<long long>());
        for (const auto &[k, v] : props->items()) {
            if (!v.is_string()) return "a property that is not text";
            n->props[k] = v.get<std::string>();
        }
        stack.resize(static_cast<size_t>(lv));
        if (lv > 0) stack.back()->children.push_back(n.get());
        stack.push_back(n.get());
        if (lv == 0) snap->root = n.get();
        snap->nodes.push_back(std::move(n));
    }
    out.counters = k;
    out.last = std::move(snap);
    out.present = true;
    return "";
}

// Figures that move with the use of the machine, not its hardware: a mounted
// file system's usage, and the sample's own number and time.
bool usage_prop(const std::string &p) {
    return p == "used_bytes" || p == "avail_bytes" || p == "percent_used" || p == "sample#" ||
           p == "timestamp";
}

}  // namespace

void count_sample(Counters &c, const Snapshot *prev, const Snapshot &now, bool previous_run, int lib_model,
                  int lib_config, bool all_changes, double when) {
    bool model = false, config = false, usage = false;
    // The differences from prev: nodes that came or went, other hardware
    // figures, usage figures.
    bool nodes = false, hardware = false, used = false;
    auto weigh = [&] {
        Changes ch = diff_snapshots(prev, now, all_changes, Sanitizer{});
        nodes = !ch.appeared.empty() || !ch.disappeared.empty();
        hardware = nodes;
        for (const auto &n : ch.changed)
            for (const auto &[prop, diff] : n["changes"].items()) (usage_prop(prop) ? used : hardware) = true;
    };
    if (previous_run && prev) {
        weigh();
        config = nodes;
        model = hardware;
        usage = !hardware && used;
    } else if (lib_model > 0) {
        config = lib_config > 0;
        model = true;
        if (!config && prev) {
            weigh();
            // A change in a property the rows do not show is the library's
            // word alone, and counts as it says.
            model = hardware || !used;
            usage = !model;
        }
    }
    if (model) {
        ++c.model;
        c.model_time = when;
    }
    if (config) {
        ++c.config;
        c.config_time = when;
    }
    if (usage) ++c.usage;
}

bool open_state_dir(const std::string &dir, StateDir &out, std::string &err) {
    if (!make_dirs(dir, err)) return false;
    std::string lock = dir + "/.configd-host.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        err = "cannot write in " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        err = e == EWOULDBLOCK ? "another configd-host keeps its state in " + dir
                               : "cannot lock " + lock + ": " + std::strerror(e);
        return false;
    }
    out.dir = dir;
    out.lock_fd = fd;  // held until the process ends
    return true;
}

bool read_state(const std::string &path, const std::string &machine, Stored &out, std::string &warning) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    std::string what, text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    configd_common::Got got =
        fd < 0 ? configd_common::Got::failed : configd_common::read_fd(fd, &text, state_limit);
    if (got == configd_common::Got::failed) what = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (got == configd_common::Got::cut) {
        what = "too large";
    } else if (got == configd_common::Got::whole) {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        what = doc.is_discarded() ? "not JSON" : check(doc, machine, out);
        if (what.empty()) return true;
    }
    out = Stored{};
    std::string aside = path + ".bad";
    bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
    warning = "the state file " + path + " cannot be used (" + what + "); " +
              (moved ? "set aside as " + aside : std::string("left in place")) + ", this run starts afresh";
    return false;
}

bool write_state(const std::string &path, const std::string &machine, const Counters &counters,
                 const Snapshot &last, std::string &err) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto &n : last.nodes) {
        nlohmann::json props = nlohmann::json::object();
        for (const auto &[k, v] : n->props) props[k] = v;
        nodes.push_back({{"type", n->type},
                         {"instance", n->instance},
                         {"name", n->name},
                         {"path", n->path},
                         {"level", n->level},
                         {"properties", std::move(props)}});
    }
    nlohmann::json doc = {{"format", state_format},
                          {"version", state_version},
                          {"machine", machine},
                          {"counters",
                           {{"model", counters.model},
                            {"config", counters.config},
                            {"usage", counters.usage},
                            {"model_time", counters.model_time},
                            {"config_time", counters.config_time}}},
                          {"nodes", std::move(nodes)}};
    // Bytes that are not UTF-8 (a hostile model string) are written as
    // U+FFFD rather than making the dump fail.
    // Readable by the agent alone: the tree holds serial numbers, host names
    // and addresses, some of which the system shows to root only.
    return configd_common::write_file_atomically(
        path, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", &err, 0600);
}

}  // namespace host
