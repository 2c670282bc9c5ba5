// main.cpp - configd-host: a host agent for libconfigd.so.
//
// It loads the library, supplies its imports, drives samples through the
// property query and shows a person (or a script) the merged tree, the rows
// of one node type, the topology file and how the machine changes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedded.h"
#include "library.h"
#include "rows.h"
#include "sanitize.h"
#include "views.h"


namespace host {
namespace {

// Exit status: 0 success; 1 a sample ended in the library's fatal exit, or
// what was asked for is not there (the library, a node type, the topology
// file); 2 bad usage, including a machine description that does not load.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr char topology_dir[] = "/var/opt/VELMOagent/cfg/";
constexpr char topology_mirova[] = "Halvix-Mirova.tree";
constexpr char topology_default[] = "Halvixv7.tree";
constexpr char mirova_platform[] = "QXRT,Mirova";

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
};

void say(const std::string &msg) { std::fprintf(stderr, "configd-host: %s\n", msg.c_str()); }

// Identity of a description file, to notice that it was edited or replaced.
struct FileStamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long sec = 0, nsec = 0;
    bool operator==(const FileStamp &o) const {
        return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && sec == o.sec &&
               nsec == o.nsec;
    }
};

FileStamp stamp_of(const std::string &path) {
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return s;
    s.ok = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
    return s;
}

// The embedded description as a file the layer can open: an anonymous memory
// file when the system has them, else a private temporary file that is
// removed at exit. Returns "" with a message when neither works.
std::string embedded_machine_path(std::string &err) {
    int fd = memfd_create(embedded_machine_name, MFD_CLOEXEC);
    std::string path;
    static std::string temp_file;
    if (fd >= 0) {
        path = "/proc/self/fd/" + std::to_string(fd);
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/configd-host-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        fd = mkstemp(buf.data());
        if (fd < 0) {
            err = std::string("cannot make a file for the embedded machine: ") + std::strerror(errno);
            return "";
        }
        path = temp_file = buf.data();
        std::atexit([] { ::unlink(temp_file.c_str()); });
    }
    const unsigned char *p = embedded_machine;
    size_t left = embedded_machine_size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = std::string("cannot write the embedded machine: ") + std::strerror(errno);
            return "";
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The memory file stays open for the life of the process: its path is
    // the descriptor.
    if (path.compare(0, 6, "/proc/") != 0) ::close(fd);
    return path;
}

bool load_machine(const Library &lib, const std::string &path, std::string &err) {
    char buf[1024] = "";
    if (guarded_machine_load(lib, path.c_str(), buf, sizeof buf) == 0) return true;
    buf[sizeof buf - 1] = '\0';
    err = buf[0] ? buf : path + ": the machine description does not load";
    return false;
}

// The platform name a simulated machine reports (its description's
// "sysinfo"/"platform"), or "" when it reports none, as the running system
// does. The library names the topology file after it.
std::string description_platform(const std::string &text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("sysinfo") || !doc["sysinfo"].is_object()) return "";
    const json &p = doc["sysinfo"].value("platform", json());
    return p.is_string() ? p.get<std::string>() : "";
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The topology file of the last sample: inside the simulated machine's system
// root, named as the library names it from the system's platform.
std::string topology_path(const Library &lib, const std::string &platform_name) {
    const char *root = lib.machine_root();
    return std::string(root ? root : "") + topology_dir +
           (platform_name == mirova_platform ? topology_mirova : topology_default);
}

// Milliseconds with one decimal. Written by hand: the library sets the
// process's locale from the environment, which may change the decimal point.
std::string fmt_ms(double ms) {
    long tenths = std::lround(ms * 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

void sleep_interval(double seconds) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                    std::chrono::duration<double>(seconds));
    // Short steps, so that an interrupt ends the wait soon.
    while (!stop_requested && clock::now() < until)
        std::this_thread::sleep_for(std::min<clock::duration>(until - clock::now(),
                                                              std::chrono::milliseconds(100)));
}

void print(const std::string &s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

int run(const Options &opt) {
    Sanitizer san;
    san.enabled = opt.sanitize;

    LogSink &sink = log_sink();
    if (!opt.log.empty()) {
        sink.fp = std::fopen(opt.log.c_str(), "a");
        if (!sink.fp) {
            say("cannot open the log file " + opt.log + ": " + std::strerror(errno));
            return exit_usage;
        }
    }
    if (opt.sanitize) {
        // Entries wait until the sample's rows have told which names to hide.
        sink.hold = true;
        sink.filter = [&san](const std::string &t) { return san.text(t); };
        char name[256] = "";
        if (::gethostname(name, sizeof name - 1) == 0) san.learn_hostname(name);
    }

    // Machine selection comes first, so that a bad description is reported
    // before anything is loaded.
    std::string machine = opt.machine;
    if (machine.empty() && !opt.native) {
        const char *env = std::getenv("CONFIGD_MACHINE");
        if (env && *env) machine = env;
    }
    if (opt.reload && machine.empty()) {
        say("--reload needs a description file (--machine FILE or CONFIGD_MACHINE)");
        return exit_usage;
    }
    if (machine.empty() && !opt.native && embedded_machine_size == 0) {
        say("this build has no embedded default machine; use --machine FILE or --native");
        return exit_usage;
    }

    const char *home = std::getenv("VELMOHOME");
    if (!home || !*home) {
        std::string found = find_module_home();
        if (!found.empty())
            ::setenv("VELMOHOME", found.c_str(), 1);
        else
            say("no bundled module home beside the program; set VELMOHOME");
    }

    Library lib;
    std::string err;
    std::string libpath = opt.library.empty() ? default_library_path() : opt.library;
    if (!load_library(libpath, lib, err)) {
        say(err);
        return exit_failed;
    }
    *lib.Tflg = opt.test_mode ? 1 : 0;
    if (opt.no_default_module) *lib.Xflg = 0;
    *lib.ailmode = opt.all_changes ? 1 : 0;

    std::string source, platform_name;
    if (opt.native) {
        lib.machine_native();
        source = "native";
    } else if (!machine.empty()) {
        if (!load_machine(lib, machine, err)) {
            flush_log();
            say(san.text(err));
            return exit_usage;
        }
        source = machine;
        platform_name = description_platform(file_text(machine));
    } else {
        std::string path = embedded_machine_path(err);
        if (path.empty() || !load_machine(lib, path, err)) {
            flush_log();
            say("the embedded machine " + std::string(embedded_machine_name) + ": " + san.text(err));
            return exit_failed;
        }
        source = embedded_machine_name;
        platform_name = description_platform(std::string(
            reinterpret_cast<const char *>(embedded_machine), embedded_machine_size));
    }
    FileStamp stamp = opt.reload ? stamp_of(machine) : FileStamp{};

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    const bool want_query = !opt.query.empty();
    const std::string qtype = want_query ? opt.query[0] : "";
    const std::vector<std::string> qnames(want_query ? opt.query.begin() + 1 : opt.query.end(),
                                          opt.query.end());
    const bool query_system = want_query && qtype == "system";
    const bool per_sample = opt.samples != 1 || opt.events;
    // A "system" query is answered by the sampling request itself, since
    // asking for "system" again would run another sample.
    const std::vector<std::string> &root_names = query_system ? qnames : row_names();

    Reader reader(lib);
    std::unique_ptr<Snapshot> prev;
    std::vector<QueryRow> system_rows;
    bool any_fatal = false, last_fatal = false, reloaded = false;
    for (long i = 1; (opt.samples == 0 || i <= opt.samples) && !stop_requested; ++i) {
        if (opt.reload && i > 1) {
            FileStamp now = stamp_of(machine);
            if (now.ok && !(now == stamp)) {
                stamp = now;
                if (load_machine(lib, machine, err)) {
                    reloaded = true;
                    platform_name = description_platform(file_text(machine));
                } else {
                    flush_log();
                    say("reload: " + san.text(err) + "; the previous machine stays");
                }
            }
        }
        *lib.samplecount = static_cast<int>(i);
        auto snap = std::make_unique<Snapshot>();
        system_rows.clear();
        auto t0 = std::chrono::steady_clock::now();
        double ms = 0;
        last_fatal = false;
        try {
            bool iterate = query_system && opt.all;
            QueryRow root = reader.call("system", iterate, root_names);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            system_rows.push_back(root);
            // An iteration over "system" is ended before other types are read.
            if (iterate && root.rc == 1) system_rows.push_back(reader.call(nullptr, true, root_names));
            if (root.rc == -1) {
                flush_log();
                say("the sample left no system node");
                last_fatal = true;
            } else {
                build_snapshot(reader, root, root_names, *snap);
            }
        } catch (const FatalExit &) {
            last_fatal = true;
        }
        if (!last_fatal) {
            lib.get_prom_changed_value(&snap->model_changes, 0);
            lib.get_prom_changed_value(&snap->config_changes, 1);
            learn_identities(*snap, san);
        }
        flush_log();
        any_fatal |= last_fatal;
        if (!last_fatal)
            for (const std::string &p : snap->problems) say("warning: " + san.text(p));

        if (last_fatal && !per_sample) say("the sample ended in a fatal exit (see the log)");
        if (per_sample) {
            json line = {{"sample", i}};
            if (last_fatal) {
                line["fatal"] = true;
                if (opt.json || opt.events)
                    print(line.dump() + "\n");
                else
                    print("sample " + std::to_string(i) + ": ended in a fatal exit (see the log)\n");
            } else {
                line["nodes"] = snap->nodes.size();
                line["model_changes"] = snap->model_changes;
                line["config_changes"] = snap->config_changes;
                line["ms"] = static_cast<double>(std::lround(ms * 10)) / 10;
                if (!opt.json)
                    print("sample " + std::to_string(i) + ": " + std::to_string(snap->nodes.size()) +
                          " nodes, model changes " + std::to_string(snap->model_changes) +
                          ", configuration changes " + std::to_string(snap->config_changes) + ", " +
                          fmt_ms(ms) + " ms\n");
                if (opt.events) {
                    Changes ch = diff_snapshots(prev.get(), *snap, opt.all_changes, san);
                    if (reloaded) line["reloaded"] = true;
                    line["appeared"] = std::move(ch.appeared);
                    line["disappeared"] = std::move(ch.disappeared);
                    line["changed"] = std::move(ch.changed);
                }
                if (opt.json || opt.events) print(line.dump() + "\n");
            }
        }
        if (!last_fatal) {
            prev = std::move(snap);
            reloaded = false;
        }
        if ((opt.samples == 0 || i < opt.samples) && opt.interval > 0) sleep_interval(opt.interval);
    }

    if (last_fatal || !prev) return exit_failed;
    int status = any_fatal ? exit_failed : exit_ok;

    if (want_query) {
        std::vector<QueryRow> rows;
        try {
            if (query_system) {
                for (const QueryRow &r : system_rows)
                    if (r.rc != -1) rows.push_back(r);
            } else if (opt.all) {
                rows = reader.all(qtype, qnames);
            } else {
                QueryRow r = reader.call(qtype.c_str(), false, qnames);
                if (r.rc != -1) rows.push_back(r);
            }
        } catch (const FatalExit &) {
            flush_log();
            return exit_failed;
        }
        flush_log();
        if (rows.empty()) {
            say("no node of type " + qtype + " (a node type is a name without its instance, as in cpu-unit)");
            return exit_failed;
        }
        print(opt.json ? rows_json(qtype, opt.all, qnames, rows, san).dump(2) + "\n" : rows_text(rows, opt.all, qnames, san));
    }
    if (opt.topology) {
        std::string path = topology_path(lib, platform_name);
        std::ifstream in(path);
        if (!in) {
            say("no topology file at " + path);
            return exit_failed;
        }
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(san.record(line));
        if (opt.json) {
            print(json({{"path", path}, {"lines", lines}}).dump(2) + "\n");
        } else {
            std::string out;
            for (const std::string &l : lines) out += l + "\n";
            print(out);
        }
    }
    if (!want_query && !opt.topology && !per_sample) {
        if (opt.json) {
            json doc = tree_json(*prev, san);
            doc["machine"] = san.text(source);
            print(doc.dump(2) + "\n");
        } else {
            print(tree_text(*prev, san));
        }
    }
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

int main(int argc, char **argv) {
    host::Options opt;
    CLI::App app{
        "configd-host: samples a machine's hardware configuration through libconfigd.so and\n"
        "prints the merged device tree, the rows of a node type or the topology file.\n"
        "Without options it samples the embedded default machine once and prints its tree."};
    app.set_version_flag("--version", std::string("configd-host ") + CONFIGD_HOST_VERSION);
    app.footer(
        "Environment: VELMOHOME names the module home (found beside the program when unset);\n"
        "CONFIGD_MACHINE names a description file to sample when neither --machine nor --native\n"
        "is given.\n"
        "Exit status: 0 success; 1 a sample ended in a fatal exit (the log says why), or the\n"
        "library, the node type or the topology file is not there; 2 bad usage or a machine\n"
        "description that does not load.");

    auto *machine = app.add_option("--machine", opt.machine, "Sample the machine described by FILE")
                        ->type_name("FILE");
    auto *native = app.add_flag("--native", opt.native, "Sample this machine (the running system)");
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
    app.add_flag("--all-changes", opt.all_changes,
                 "Count every value change, timestamps included (ailmode)");
    app.add_option("--log", opt.log, "Append the library's log to FILE (default: standard error)")
        ->type_name("FILE");
    app.add_option("--library", opt.library, "Load this libconfigd.so instead of the bundled one")
        ->type_name("PATH");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? host::exit_ok : host::exit_usage;
    }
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
