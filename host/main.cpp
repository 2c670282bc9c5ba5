// main.cpp - configd-host: a host agent for libconfigd.so.
//
// It loads the library, supplies its imports, drives samples through the
// property query and shows a person (or a script) the merged tree, the rows
// of one node type, the topology file and how the machine changes.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classes.h"
#include "common/files.h"
#include "configd/cache.h"
#include "dot.h"
#include "library.h"
#include "openmetrics.h"
#include "rows.h"
#include "sanitize.h"
#include "source.h"
#include "state.h"
#include "views.h"
#include "watch.h"

namespace host {
namespace {

// Exit status: 0 success; 1 a sample ended in the library's fatal exit, or
// what was asked for is not there (the library, a node type, the topology
// file); 2 bad usage, including a machine description that does not load.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop_signal(int) { stop_requested = 1; }

struct Options {
    std::string machine;
    bool native = false;
    int samples = 1;
    double interval = 1.0;
    bool events = false;
    bool reload = false;
    std::vector<std::string> query;
    bool all = false;
    bool json = false;
    bool topology = false;
    bool sanitize = false;
    bool test_mode = false;
    bool no_default_module = false;
    bool all_changes = false;
    std::string log;
    std::string library;
    std::string openmetrics;
    bool openmetrics_identities = false;
    bool dot = false;
    bool short_list = false;
    std::string cls;
    bool watch = false;
    std::string state_dir;
    bool no_state = false;
};

void say(const std::string &msg) { std::fprintf(stderr, "configd-host: %s\n", msg.c_str()); }

void print(const std::string &s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Milliseconds with one decimal. Written by hand: the library sets the
// process's locale from the environment, which may change the decimal point.
std::string fmt_ms(double ms) {
    long tenths = std::lround(ms * 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

void sleep_interval(double seconds) {
    using clock = std::chrono::steady_clock;
    auto until =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    // Short steps, so that an interrupt ends the wait soon.
    while (!stop_requested && clock::now() < until)
        std::this_thread::sleep_for(
            std::min<clock::duration>(until - clock::now(), std::chrono::milliseconds(100)));
}

// What the options ask for, worked out once.
struct Plan {
    bool want_query = false;
    std::string qtype;
    std::vector<std::string> qnames;
    // A "system" query is answered by the sampling request itself, since
    // asking for "system" again would run another sample.
    bool query_system = false;
    bool per_sample = false;  // a line (or event) per sample instead of one final view
    // The names the sampling request asks for: the rows' names, or for a
    // "system" query its names followed by "platform", which the host takes
    // off the rows it prints.
    std::vector<std::string> root_names;
};

Plan make_plan(const Options &opt) {
    Plan p;
    p.want_query = !opt.query.empty();
    if (p.want_query) {
        p.qtype = opt.query[0];
        p.qnames.assign(opt.query.begin() + 1, opt.query.end());
    }
    p.query_system = p.want_query && p.qtype == "system";
    p.per_sample = opt.samples != 1 || opt.events;
    if (p.query_system) {
        p.root_names = p.qnames;
        p.root_names.push_back("platform");
    } else {
        p.root_names = row_names();
    }
    return p;
}

// Everything a run works with.
struct Session {
    const Options &opt;
    Plan plan;
    Sanitizer san;
    Library lib;
    MachineChoice machine;  // what is sampled
    std::string source;     // what the JSON tree names as its machine
    std::string tree_file;  // the topology file the last good sample wrote, as the library names it
    FileStamp stamp;
    MetricsState metrics;
    StateDir state;  // where what outlives the run is kept ("" : nowhere)
    Stored stored;   // what the previous run left
    Counters kept;   // the counters the state file holds
    bool state_written = false;
    int lib_model = 0, lib_config = 0;  // the library's counters after the last good sample

    explicit Session(const Options &o) : opt(o), plan(make_plan(o)) { san.enabled = o.sanitize; }
};

// Sends the library's log where --log says; with --sanitize, entries wait
// until the sample's rows have told which names to hide.
bool open_log(Session &s) {
    LogSink &sink = log_sink();
    if (!s.opt.log.empty()) {
        sink.fp = std::fopen(s.opt.log.c_str(), "a");
        if (!sink.fp) {
            say("cannot open the log file " + s.opt.log + ": " + std::strerror(errno));
            return false;
        }
    }
    if (s.opt.sanitize) {
        sink.hold = true;
        sink.filter = [&san = s.san](const std::string &t) { return san.text(t); };
        char name[256] = "";
        if (::gethostname(name, sizeof name - 1) == 0) s.san.learn_hostname(name);
    }
    return true;
}

// What to sample: --machine (a bundled machine's name or a description
// file), else --native, else CONFIGD_MACHINE, else this machine. Machine
// selection comes before anything is loaded, so that bad usage is reported
// first.
bool choose_machine(Session &s) {
    std::string value = s.opt.machine, origin = "--machine", err;
    if (value.empty() && !s.opt.native) {
        const char *env = std::getenv("CONFIGD_MACHINE");
        if (env && *env) value = env, origin = "CONFIGD_MACHINE";
    }
    if (!value.empty() && !resolve_machine(value, origin, s.machine, err)) {
        say(err);
        return false;
    }
#ifndef __linux__
    if (value.empty()) {
        say("this system has no native backend; name a machine (--machine server, --machine FILE)");
        return false;
    }
#endif
    if (s.opt.reload && s.machine.kind == MachineChoice::native) {
        say("--reload needs a description file (--machine NAME|FILE or CONFIGD_MACHINE)");
        return false;
    }
    return true;
}

// VELMOHOME, when unset, names the bundled module home beside the program.
// A VELMOHOME that names no directory is bad usage, said with the variable's
// name: the library would only find no module in it.
bool find_home() {
    const char *home = std::getenv("VELMOHOME");
    if (home && *home) {
        struct stat st;
        std::string why;
        if (::stat(home, &st) != 0)
            why = std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            why = "not a directory";
        if (why.empty()) return true;
        say(std::string("VELMOHOME=") + home + ": " + why +
            " (it names the module home, the directory above lib/platform/cfg)");
        return false;
    }
    std::string found = find_module_home();
    if (!found.empty())
        ::setenv("VELMOHOME", found.c_str(), 1);
    else
        say("no bundled module home beside the program; set VELMOHOME");
    return true;
}

bool open_library(Session &s) {
    std::string err;
    std::string path = s.opt.library.empty() ? default_library_path() : s.opt.library;
    if (!load_library(path, s.lib, err)) {
        say(err);
        return false;
    }
    *s.lib.Tflg = s.opt.test_mode ? 1 : 0;
    if (s.opt.no_default_module) *s.lib.Xflg = 0;
    *s.lib.ailmode = s.opt.all_changes ? 1 : 0;
    return true;
}

// Points the layer at the machine to sample. Returns an exit status: a
// description that does not load (a bundled one too) is bad usage.
int select_machine(Session &s) {
    std::string err;
    if (s.machine.kind == MachineChoice::native) {
        // A mistyped CONFIGD_SYSROOT is said as such before any sample,
        // not as the absent services of a machine without files.
        char why[1024] = "";
        if (s.lib.sysroot_check(nullptr, why, sizeof why) != 0) {
            flush_log();
            // The root comes from the environment, and the message says so.
            const char *root = std::getenv("CONFIGD_SYSROOT");
            say(std::string(root && *root ? "CONFIGD_SYSROOT: " : "") + why);
            return exit_failed;
        }
        s.lib.machine_native();
        s.source = "native";
    } else {
        if (!load_machine(s.lib, s.machine.path, err)) {
            flush_log();
            std::string from = s.machine.origin == "CONFIGD_MACHINE" ? "CONFIGD_MACHINE=" : "";
            say(from + s.san.text(err));
            return exit_usage;
        }
        s.source = s.machine.kind == MachineChoice::bundled ? s.machine.name : s.machine.path;
    }
    if (s.opt.reload || s.opt.watch) s.stamp = stamp_of(s.machine.path);
    return exit_ok;
}

// The state directory: --state-dir, else (for an agent that watches or
// publishes this machine) the topology directory. A simulated machine's
// topology directory lives in its private root, which goes with the process,
// and a root prefix is a copy of another machine: neither keeps anything
// unless --state-dir says where. Nothing kept is a warning, never a failure.
void open_state(Session &s) {
    const Options &opt = s.opt;
    std::string dir = opt.state_dir;
    if (opt.no_state) return;
    if (dir.empty()) {
        const char *root = std::getenv("CONFIGD_SYSROOT");
        bool this_machine =
            s.machine.kind == MachineChoice::native && (!root || !*root || std::string(root) == "/");
        if (!this_machine || (!opt.watch && opt.openmetrics.empty())) return;
        std::string topo = CONFIGD_TREE_FILE_DEFAULT;
        dir = topo.substr(0, topo.rfind('/'));
    }
    std::string err;
    if (!open_state_dir(dir, s.state, err)) {
        say("warning: " + err + "; nothing is kept across runs");
        return;
    }
    if (s.lib.instance_file) s.lib.instance_file(s.state.instance_file().c_str());
    std::string warning;
    if (!read_state(s.state.state_file(), s.source, s.stored, warning)) {
        flush_log();
        say("warning: " + warning);
    }
}

// After a good sample: the counters and the configuration, for the next run.
// Written when a counter moved (and after the run's first sample), not at
// every sample: a sample that changed nothing leaves the file as it stands.
void keep_state(Session &s, const Snapshot &last) {
    if (s.state.dir.empty() || (s.state_written && s.kept == s.metrics.counters)) return;
    std::string err;
    if (write_state(s.state.state_file(), s.source, s.metrics.counters, last, err)) {
        s.kept = s.metrics.counters;
        s.state_written = true;
    } else {
        say("warning: the state is not kept: " + err);
    }
}

// With --reload: loads the description again when the file changed. Returns
// whether a new machine is in place; one that does not load leaves the old.
bool reload_if_changed(Session &s) {
    FileStamp now = stamp_of(s.machine.path);
    if (!now.ok || now == s.stamp) return false;
    s.stamp = now;
    std::string err;
    if (load_machine(s.lib, s.machine.path, err)) return true;
    flush_log();
    say("reload: " + s.san.text(err) + "; the previous machine stays");
    return false;
}

// One sample: the "system" request that runs it and the rows of the tree.
struct Sample {
    std::unique_ptr<Snapshot> snap = std::make_unique<Snapshot>();
    std::vector<QueryRow> system_rows;  // the sampling request's rows, for a "system" query
    double ms = 0;                      // how long the sampling request took
    double ended = 0;                   // Unix time in seconds when the sample's rows were read
    bool fatal = false;
};

Sample take_sample(Session &s, Reader &reader, long number) {
    const Plan &plan = s.plan;
    Sample smp;
    *s.lib.samplecount = static_cast<int>(number);
    auto t0 = std::chrono::steady_clock::now();
    try {
        LibraryOutputToLog quiet;  // one capture for the whole sample's calls
        bool iterate = plan.query_system && s.opt.all;
        QueryRow root = reader.call("system", iterate, plan.root_names);
        smp.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        smp.system_rows.push_back(root);
        // An iteration over "system" is ended before other types are read.
        if (iterate && root.rc == 1) smp.system_rows.push_back(reader.call(nullptr, true, plan.root_names));
        if (root.rc == -1) {
            flush_log();
            say("the sample left no system node");
            smp.fatal = true;
        } else {
            build_snapshot(reader, root, plan.root_names, *smp.snap);
            classify(*smp.snap);
            s.tree_file = s.lib.tree_file();
        }
    } catch (const FatalExit &) {
        smp.fatal = true;
    }
    if (!smp.fatal) {
        s.lib.get_prom_changed_value(&smp.snap->model_changes, 0);
        s.lib.get_prom_changed_value(&smp.snap->config_changes, 1);
        learn_identities(*smp.snap, s.san);
    }
    smp.ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    flush_log();
    if (!smp.fatal)
        for (const std::string &p : smp.snap->problems) say("warning: " + s.san.text(p));
    return smp;
}

// The line (and with --events, the changes) printed after each sample.
// previous_run: prev is the configuration the previous run published.
void report_sample(const Session &s, long number, const Sample &smp, const Snapshot *prev, bool reloaded,
                   bool previous_run) {
    const Options &opt = s.opt;
    json line = {{"sample", number}};
    if (smp.fatal) {
        line["fatal"] = true;
        if (opt.json || opt.events)
            print(json_text(line) + "\n");
        else
            print("sample " + std::to_string(number) + ": ended in a fatal exit (see the log)\n");
        return;
    }
    const Snapshot &snap = *smp.snap;
    const Counters &counters = s.metrics.counters;
    line["nodes"] = snap.nodes.size();
    line["model_changes"] = counters.model;
    line["config_changes"] = counters.config;
    line["ms"] = static_cast<double>(std::lround(smp.ms * 10)) / 10;
    if (!opt.json)
        print("sample " + std::to_string(number) + ": " + std::to_string(snap.nodes.size()) +
              " nodes, model changes " + std::to_string(counters.model) + ", configuration changes " +
              std::to_string(counters.config) + ", " + fmt_ms(smp.ms) + " ms\n");
    if (opt.events) {
        Changes ch = diff_snapshots(prev, snap, opt.all_changes, s.san);
        if (reloaded) line["reloaded"] = true;
        if (previous_run) line["since"] = "previous run";
        line["appeared"] = std::move(ch.appeared);
        line["disappeared"] = std::move(ch.disappeared);
        line["changed"] = std::move(ch.changed);
    }
    if (opt.json || opt.events) print(json_text(line) + "\n");
}

// What the samples left for the views that follow them.
struct Outcome {
    std::unique_ptr<Snapshot> last;     // the last good sample's tree
    std::vector<QueryRow> system_rows;  // the last sample's sampling rows
    bool any_fatal = false, last_fatal = false;
    bool metrics_failed = false;  // the last metrics file could not be written
};

// With --openmetrics: the file after a sample. A failed sample is counted and
// the last good sample's figures are written again with the new count.
bool publish_metrics(Session &s, const Sample &smp, const Snapshot *last) {
    if (smp.fatal) {
        ++s.metrics.failures;
    } else {
        s.metrics.sample_time = smp.ended;
        s.metrics.sample_seconds = smp.ms / 1000;
    }
    std::string err;
    std::string text = metrics_text(last, s.metrics, s.opt.openmetrics_identities, s.san);
    // Serial numbers, addresses and host names are for the exporter's group only.
    mode_t mode = s.opt.openmetrics_identities ? 0640 : 0644;
    if (configd_common::write_file_atomically(s.opt.openmetrics, text, &err, mode)) return true;
    say("openmetrics: " + err);
    return false;
}

// Counts a good sample with the host's counters. prev: the configuration
// before it (this run's, or the previous run's).
void count(Session &s, const Sample &smp, const Snapshot *prev, bool previous_run) {
    const Snapshot &snap = *smp.snap;
    int dm = snap.model_changes - s.lib_model, dc = snap.config_changes - s.lib_config;
    s.lib_model = snap.model_changes;
    s.lib_config = snap.config_changes;
    count_sample(s.metrics.counters, prev, snap, previous_run, dm, dc, s.opt.all_changes, smp.ended);
}

// Takes the samples the options ask for, until the count is reached or an
// interrupt arrives. With --watch the next sample comes when the machine
// changes, or at the latest after the interval.
Outcome sample_loop(Session &s, Reader &reader) {
    const Options &opt = s.opt;
    Outcome out;
    bool reloaded = false;
    // The previous run's configuration stands for the one before the first sample.
    bool from_previous_run = s.stored.present;
    if (s.stored.present) s.metrics.counters = s.stored.counters;
    int fd = -1;
    if (opt.watch && s.lib.change_fd && s.lib.change_drain) {
        fd = s.lib.change_fd();
        if (fd < 0 && errno != ENODEV)
            say(std::string("warning: no change descriptor (") + std::strerror(errno) +
                "); samples come at the interval only");
        if (fd >= 0) s.lib.change_drain();  // what came before the first sample is in it
    }
    Watch watch(fd, s.lib.change_drain);
    if (opt.watch) keep_heap();
    long samples = opt.samples;
    for (long i = 1; (samples == 0 || i <= samples) && !stop_requested; ++i) {
        if ((opt.reload || opt.watch) && s.machine.kind != MachineChoice::native && i > 1)
            reloaded |= reload_if_changed(s);
        watch.sampling();
        Sample smp = take_sample(s, reader, i);
        out.last_fatal = smp.fatal;
        out.any_fatal |= smp.fatal;
        if (smp.fatal && !s.plan.per_sample) say("the sample ended in a fatal exit (see the log)");
        const Snapshot *prev = from_previous_run ? s.stored.last.get() : out.last.get();
        if (!smp.fatal) count(s, smp, prev, from_previous_run);
        if (s.plan.per_sample) report_sample(s, i, smp, prev, reloaded, from_previous_run && !smp.fatal);
        out.system_rows = std::move(smp.system_rows);
        if (!smp.fatal) {
            out.last = std::move(smp.snap);
            reloaded = false;
            if (from_previous_run) s.stored.last.reset();
            from_previous_run = false;
            keep_state(s, *out.last);
        }
        if (!opt.openmetrics.empty()) out.metrics_failed = !publish_metrics(s, smp, out.last.get());
        if (samples != 0 && i >= samples) break;
        if (opt.watch) {
            if (!watch.wait(opt.interval, stop_requested)) break;
        } else if (opt.interval > 0) {
            sleep_interval(opt.interval);
        }
    }
    return out;
}

// The rows of --query: for "system" those of the sampling request (without
// the host's own "platform"), else newly asked for.
// The node types and the classes of a tree, each once, sorted: what a
// refusal lists.
std::string types_of(const Snapshot &snap, bool classes) {
    std::set<std::string> seen;
    for (const auto &n : snap.nodes) seen.insert(classes ? n->cls : n->type);
    std::string out;
    for (const std::string &t : seen) out += (out.empty() ? "" : ", ") + t;
    return out;
}

// The class of the node a row of `type` is about, from the last tree.
std::string class_of_row(const Snapshot &snap, const std::string &type, const QueryRow &r, bool iterate) {
    int inst = -1;
    if (iterate && r.strings.size() >= 3) inst = std::atoi(r.strings[2].c_str());
    for (const auto &n : snap.nodes)
        if (n->type == type &&
            (inst < 0 ? r.strings.size() >= 2 && n->name == r.strings[1] : n->instance == inst))
            return n->cls;
    return "";
}

int show_query(const Session &s, Reader &reader, const Outcome &out) {
    const Plan &plan = s.plan;
    std::vector<QueryRow> rows;
    try {
        if (plan.query_system) {
            for (QueryRow r : out.system_rows) {
                if (r.rc == -1) continue;
                if (r.strings.size() == (s.opt.all ? 3 : 2) + plan.root_names.size()) r.strings.pop_back();
                rows.push_back(std::move(r));
            }
        } else if (s.opt.all) {
            rows = reader.all(plan.qtype, plan.qnames);
        } else {
            QueryRow r = reader.call(plan.qtype.c_str(), false, plan.qnames);
            if (r.rc != -1) rows.push_back(r);
        }
    } catch (const FatalExit &) {
        flush_log();
        return exit_failed;
    }
    flush_log();
    if (rows.empty()) {
        say("no node of type " + plan.qtype +
            " (a node type is a name without its instance, as in cpu-unit); the types there are: " +
            types_of(*out.last, false));
        return exit_failed;
    }
    if (!s.opt.cls.empty()) {
        std::vector<QueryRow> kept;
        for (QueryRow &r : rows)
            if (class_of_row(*out.last, plan.qtype, r, s.opt.all) == s.opt.cls) kept.push_back(std::move(r));
        if (kept.empty()) {
            say("no node of type " + plan.qtype + " is of class " + s.opt.cls);
            return exit_failed;
        }
        rows = std::move(kept);
    }
    print(s.opt.json ? json_text(rows_json(plan.qtype, s.opt.all, plan.qnames, rows, s.san), 2) + "\n"
                     : rows_text(rows, s.opt.all, plan.qnames, s.san));
    return exit_ok;
}

// The topology file of the last sample, as the library named it for the
// machine it read: inside the simulated machine's system root.
std::string topology_path(const Session &s) {
    const char *root = s.lib.machine_root();
    return std::string(root ? root : "") + s.tree_file;
}

int show_topology(const Session &s) {
    std::string path = topology_path(s);
    std::ifstream in(path);
    if (!in) {
        say("no topology file at " + path);
        return exit_failed;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(s.san.record(line));
    if (s.opt.json) {
        print(json_text(json({{"path", path}, {"lines", lines}}), 2) + "\n");
    } else {
        std::string text;
        for (const std::string &l : lines) text += l + "\n";
        print(text);
    }
    return exit_ok;
}

int show_tree(const Session &s, const Snapshot &snap) {
    const std::string &cls = s.opt.cls;
    if (!cls.empty() &&
        std::none_of(snap.nodes.begin(), snap.nodes.end(), [&](const auto &n) { return n->cls == cls; })) {
        say("no node of class " + cls + " on this machine; the classes there are: " + types_of(snap, true));
        return exit_failed;
    }
    if (s.opt.json) {
        json doc = tree_json(snap, s.san, cls);
        doc["machine"] = s.san.text(s.source);
        print(json_text(doc, 2) + "\n");
    } else if (s.opt.short_list) {
        print(s.san.text(machine_line(s.machine)) + "\n" + short_text(snap, s.san, cls));
    } else {
        print(s.san.text(machine_line(s.machine)) + "\n" + tree_text(snap, s.san, cls));
    }
    return exit_ok;
}

int run(const Options &opt) {
    Session s(opt);
    if (!open_log(s) || !choose_machine(s) || !find_home()) return exit_usage;
    if (!open_library(s)) return exit_failed;
    if (int st = select_machine(s); st != exit_ok) return st;
    open_state(s);

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    Reader reader(s.lib);
    Outcome out = sample_loop(s, reader);
    if (out.last_fatal || !out.last) return exit_failed;

    int status = out.any_fatal || out.metrics_failed ? exit_failed : exit_ok;
    if (s.plan.want_query)
        if (int st = show_query(s, reader, out); st != exit_ok) return st;
    if (opt.topology)
        if (int st = show_topology(s); st != exit_ok) return st;
    if (opt.dot)
        print(tree_dot(*out.last, s.san));
    else if (!s.plan.want_query && !opt.topology && !s.plan.per_sample && opt.openmetrics.empty())
        if (int st = show_tree(s, *out.last); st != exit_ok) return st;
    return status;
}

}  // namespace
}  // namespace host

// Counts and durations: a number of 0 or more, with a message that says so.
const CLI::Validator zero_or_more(
    [](std::string &s) -> std::string {
        double v = 0;
        if (!CLI::detail::lexical_cast(s, v)) return "not a number: " + s;
        if (!(v >= 0)) return "must be 0 or more, not " + s;
        return {};
    },
    "");

// The command line: every option with its help text, bound to opt.
static void define_options(CLI::App &app, host::Options &opt) {
    app.set_version_flag("--version", std::string("configd-host ") + CONFIGD_HOST_VERSION);
    app.footer("Environment: VELMOHOME names the module home (found beside the program when unset);\n"
               "CONFIGD_MACHINE names a bundled machine or a description file to sample when neither\n"
               "--machine nor --native is given; CONFIGD_SYSROOT reads a copy of /sys and /proc below a\n"
               "directory in place of this machine's.\n"
               "Exit status: 0 success; 1 a sample ended in a fatal exit (the log says why), the last\n"
               "--openmetrics file could not be written, or the library, the node type or the topology\n"
               "file is not there; 2 bad usage or a machine description that does not load.");

    auto *machine = app.add_option("--machine", opt.machine,
                                   "Sample a bundled simulated machine by NAME (server, workstation) or "
                                   "the machine described by FILE")
                        ->type_name("NAME|FILE");
    auto *native =
        app.add_flag("--native", opt.native, "Sample this machine, the running system (the default)");
    machine->excludes(native);
    app.add_option("--samples", opt.samples,
                   "Take N samples, printing a line for each (0: until interrupted)")
        ->type_name("N")
        ->check(zero_or_more);
    app.add_option("--interval", opt.interval, "Seconds between samples (default 1)")
        ->type_name("SECONDS")
        ->check(zero_or_more);
    app.add_flag("--events", opt.events,
                 "Print one JSON line per sample with the nodes that appeared, disappeared or changed");
    app.add_flag("--reload", opt.reload, "Load the description file again when it changes between samples");
    app.add_flag("--watch", opt.watch,
                 "Sample again as soon as the machine changes (a device, processor, interface, address or "
                 "mount; a description file: when it is saved), at the latest after --interval; until "
                 "interrupted unless --samples is given");
    auto *state_dir = app.add_option("--state-dir", opt.state_dir,
                                     "Keep the last configuration, the change counters and the native "
                                     "backend's instance numbers in DIR across runs (default when this "
                                     "machine is watched or published: the topology directory)")
                          ->type_name("DIR");
    app.add_flag("--no-state", opt.no_state, "Keep nothing across runs")->excludes(state_dir);
    auto *query = app.add_option("--query", opt.query,
                                 "Print the rows of one node type with the values of PROPERTY ... "
                                 "as the library returns them")
                      ->type_name("TYPE [PROPERTY ...]")
                      ->expected(1, 1 << 20);
    app.add_flag("--all", opt.all, "With --query: every node of the type, not only the first")->needs(query);
    app.add_flag("--json", opt.json, "Print the tree, the rows or the per-sample lines as JSON");
    app.add_flag("--topology", opt.topology, "Print the topology file that the sample wrote");
    app.add_flag("--sanitize", opt.sanitize,
                 "Mask serial numbers, Ethernet and IP addresses and host names in all output");
    app.add_flag("--test-mode", opt.test_mode, "Set the library's test mode (Tflg)");
    app.add_flag("--no-default-module", opt.no_default_module,
                 "Do not fall back to the default platform module (Xflg 0)");
    app.add_flag("--all-changes", opt.all_changes, "Count every value change, timestamps included (ailmode)");
    app.add_option("--log", opt.log, "Append the library's log to FILE (default: standard error)")
        ->type_name("FILE");
    auto *metrics = app.add_option("--openmetrics", opt.openmetrics,
                                   "After each sample write FILE (atomically) for node_exporter's textfile "
                                   "collector, instead of printing the tree")
                        ->type_name("FILE");
    app.add_flag("--openmetrics-identities", opt.openmetrics_identities,
                 "With --openmetrics: serial numbers, addresses and host names as labels too")
        ->needs(metrics);
    app.add_flag("--short", opt.short_list,
                 "Print one line per node: its path, Linux device, class and a description");
    std::string classes;
    for (const std::string &c : host::class_names()) classes += (classes.empty() ? "" : ", ") + c;
    app.add_option("--class", opt.cls,
                   "Only the nodes of CLASS, in the tree, --short, --json and --query (" + classes + ")")
        ->type_name("CLASS")
        ->check(CLI::Validator(
            [](std::string &v) -> std::string {
                const auto &names = host::class_names();
                if (std::find(names.begin(), names.end(), v) != names.end()) return {};
                std::string list;
                for (const std::string &c : names) list += (list.empty() ? "" : ", ") + c;
                return "no class " + v + "; the classes are " + list;
            },
            ""));
    app.add_flag("--dot", opt.dot, "Print the merged tree as a Graphviz graph (dot -Tsvg draws it)");
    app.add_option("--library", opt.library, "Load this libconfigd.so instead of the bundled one")
        ->type_name("PATH");
}

int main(int argc, char **argv) {
    host::Options opt;
    CLI::App app{"configd-host: samples a machine's hardware configuration through libconfigd.so and\n"
                 "prints the merged device tree, the rows of a node type or the topology file, draws the\n"
                 "tree for Graphviz or writes it for node_exporter's textfile collector.\n"
                 "Without options it samples this machine once and prints its tree.",
                 "configd-host"};
    define_options(app, opt);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? host::exit_ok : host::exit_usage;
    }
    // A watch goes on until interrupted unless a count is given.
    if (opt.watch && app.count("--samples") == 0) opt.samples = 0;
    int status;
    try {
        status = host::run(opt);
    } catch (const std::exception &e) {
        host::say(std::string("unexpected failure: ") + e.what());
        status = host::exit_failed;
    }
    host::flush_log();
    return status;
}
