// bench_sample: what one sample of a large machine costs, measured the way a
// host agent sees it, through libconfigd.so loaded with dlopen.
//
// For machines from the generator of about 1,000, 10,000 and 40,000 nodes:
// the time of a first sample and of a steady-state sample, the time per node,
// the rows per second when iterating a type, the resident memory after many
// samples (1,000 unless CONFIGD_BENCH_RSS_SAMPLES says otherwise), and the
// floor every sample must pay: one deep copy of the merged tree plus the
// node-type cache's copy of it.
//
// Each machine is measured in a process of its own, because the library
// keeps what the first sample set up (the name table is sized from the first
// tree) for the life of the process. The parent generates the machines, runs
// one child per size (this program again, with CONFIGD_BENCH_SIZE set), and
// prints a summary with the targets: a steady-state 10k sample at most 3
// times the 10k floor, the 40k sample at most 4.4 times the 10k sample,
// resident memory below 2 KiB per node and not growing.
//
//   bench_sample [--benchmark_filter=...]      all sizes
//   CONFIGD_BENCH_NODES=1000,10000 bench_sample   chosen sizes
#include <malloc.h>
#include <setjmp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "configd/configd.h"

#include "tests/support/dlhost.h"
#include "tests/support/treewatch.h"
#include "tools/gen_machine.h"

// ---------------------------------------------------------------------------
// The host's imports
// ---------------------------------------------------------------------------

extern "C" {
__attribute__((visibility("default"))) jmp_buf configd_error_env;
__attribute__((visibility("default"))) int g_index;
__attribute__((visibility("default"))) int ddlPrintf(const char *level, const char *text);
}

namespace {

long log_errors = 0;
std::string first_error;

}  // namespace

int ddlPrintf(const char *level, const char *text) {
    if (level != nullptr && strcmp(level, "error") == 0) {
        if (log_errors++ == 0 && text != nullptr) first_error = text;
    }
    return 0;
}

namespace {

// Runs fn(arg) under the jump buffer; false when it ended in the fatal exit.
// The frame holds nothing with a destructor.
__attribute__((noinline)) bool guarded(void (*fn)(void *), void *arg) {
    if (setjmp(configd_error_env) != 0) return false;
    fn(arg);
    return true;
}

template <class F>
bool guarded(F &&f) {
    return guarded(+[](void *p) { (*static_cast<F *>(p))(); }, static_cast<void *>(&f));
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes the allocator has handed out and not had back.
long heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>(mi.uordblks + mi.hblkhd);
}

// Resident memory of this process in KiB.
long rss_kib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---------------------------------------------------------------------------
// The library, as a host reaches it
// ---------------------------------------------------------------------------

struct Library {
    void *h = nullptr;
    int (*get_properties)(char **, const char *, int, int, char **) = nullptr;
    int (*machine_load)(const char *, char *, size_t) = nullptr;
    const char *(*machine_root)() = nullptr;
    void (*machine_native)() = nullptr;
    machinevec **machv = nullptr;
    // The toolkit the floor is built with.
    void *(*cfcalloc)(size_t, size_t) = nullptr;
    char *(*cfstrdup)(const char *) = nullptr;
    void (*free_devtree)(devtree_node *) = nullptr;
    void (*cache_data)(devtree_node *) = nullptr;
    void (*free_list_node)() = nullptr;
    std::string missing;

    template <class T>
    void get(T &f, const char *name) {
        f = dlhost::sym<T>(name, &missing);
    }
    bool load() {
        missing = dlhost::open();
        if (!missing.empty()) return false;
        h = dlhost::handle();
        get(get_properties, "config_get_properties");
        get(machine_load, "configd_machine_load");
        get(machine_root, "configd_machine_root");
        get(machine_native, "configd_machine_native");
        get(machv, "machv");
        get(cfcalloc, "cfcalloc");
        get(cfstrdup, "cfstrdup");
        get(free_devtree, "free_devtree");
        get(cache_data, "cache_data");
        get(free_list_node, "free_list_node");
        return missing.empty();
    }
};

Library lib;

// One query; the host frees the strings. rc, or -2 after a fatal exit.
int query(const char *type, int iterate, int nnames, char **names) {
    char *res[16] = {};
    int rc = -2;
    auto fn = lib.get_properties;
    g_index = 0;
    bool ok = guarded([&] { rc = fn(res, type, iterate, nnames, names); });
    for (int i = 0; i < g_index && i < 16; i++) free(res[i]);
    return ok ? rc : -2;
}

bool sample() { return query("system", 0, 0, nullptr) != -2; }

// The merged tree of the last sample, noted through the platform module's
// mv_io_done (tests/support/treewatch.h: the library forgets the root at the
// end of the sample, the name table keeps the nodes until the next sample).
devtree_node *&last_tree = treewatch::tree();

void watch_tree() { treewatch::install(lib.machv); }

// ---------------------------------------------------------------------------
// The floor: a deep copy of the merged tree and the cache's copy of it
// ---------------------------------------------------------------------------

// Copies node, its subtree and its later siblings under parent with the
// library's allocators, keeping the order of children and properties.
devtree_node *deep_copy(const devtree_node *src, devtree_node *parent) {
    devtree_node *first = nullptr, *prev = nullptr;
    for (; src != nullptr; src = src->dt_next) {
        auto *n = static_cast<devtree_node *>(lib.cfcalloc(1, sizeof(devtree_node)));
        n->dt_name = lib.cfstrdup(src->dt_name);
        n->dt_pathname = lib.cfstrdup(src->dt_pathname);
        n->dt_flags = src->dt_flags;
        n->dt_level = src->dt_level;
        n->dt_childcnt = src->dt_childcnt;
        n->dt_parent = parent;
        n->dt_prev = prev;
        if (prev != nullptr)
            prev->dt_next = n;
        else
            first = n;
        prev = n;
        devtree_prop *last = nullptr;
        for (const devtree_prop *p = src->dt_props; p != nullptr; p = p->dp_next) {
            auto *q = static_cast<devtree_prop *>(lib.cfcalloc(1, sizeof(devtree_prop)));
            q->dp_name = lib.cfstrdup(p->dp_name);
            q->dp_value = lib.cfstrdup(p->dp_value);
            q->dp_flags = p->dp_flags;
            if (last != nullptr)
                last->dp_next = q;
            else
                n->dt_props = q;
            last = q;
            n->dt_propcnt++;
        }
        n->dt_child = deep_copy(src->dt_child, n);
    }
    return first;
}

// ---------------------------------------------------------------------------
// Results, handed from each child to the parent
// ---------------------------------------------------------------------------

std::map<std::string, double> results;

void note(const std::string &key, double v) { results[key] = v; }

void write_results() {
    const char *f = getenv("CONFIGD_BENCH_RESULTS");
    if (f == nullptr) return;
    std::ofstream out(f);
    for (const auto &[k, v] : results) out << k << " " << v << "\n";
}

// ---------------------------------------------------------------------------
// The child: every measurement of one machine
// ---------------------------------------------------------------------------

struct Child {
    long size = 0;
    std::string machine;
    long nodes = 0;
    double first_s = 0;
    long rss_loaded = 0;   // KiB after the machine was loaded, before any sample
    long heap_loaded = 0;  // bytes in use then
    std::string big_type;  // the type with most nodes
};

Child child;

std::string topology_file() {
    const char *root = lib.machine_root();
    std::string base = root ? root : "";
    std::string mirova = base + "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree";
    std::ifstream m(mirova);
    return m ? mirova : base + "/var/opt/VELMOagent/cfg/Halvixv7.tree";
}

bool child_setup() {
    if (!lib.load()) {
        fprintf(stderr, "bench_sample: %s: missing%s\n", CONFIGD_LIB_PATH, lib.missing.c_str());
        return false;
    }
    char err[1024] = "";
    if (lib.machine_load(child.machine.c_str(), err, sizeof(err)) != 0) {
        fprintf(stderr, "bench_sample: %s\n", err);
        return false;
    }
    // What loading the description left free goes back first, so that the
    // memory the samples add is the library's own.
    malloc_trim(0);
    child.rss_loaded = rss_kib();
    child.heap_loaded = heap_in_use();
    double t0 = now_s();
    bool ok = sample();
    child.first_s = now_s() - t0;
    if (!ok) {
        fprintf(stderr, "bench_sample: the first sample ended fatally: %s", first_error.c_str());
        return false;
    }
    watch_tree();
    // Nodes and the biggest type from the topology file's lines.
    std::ifstream in(topology_file());
    std::map<std::string, long> per_type;
    std::string line;
    while (std::getline(in, line)) {
        child.nodes++;
        per_type[line.substr(0, line.find(':'))]++;
    }
    long best = 0;
    for (const auto &[t, c] : per_type)
        if (t != "system" && c > best) {
            best = c;
            child.big_type = t;
        }
    note("nodes", static_cast<double>(child.nodes));
    note("first_s", child.first_s);
    note("rows_type_nodes", static_cast<double>(best));
    return child.nodes > 0;
}

void per_node(benchmark::State &state) {
    state.counters["nodes"] = static_cast<double>(child.nodes);
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(child.nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

void BM_FirstSample(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(child.first_s);
    per_node(state);
}

void BM_SteadySample(benchmark::State &state) {
    double t0 = now_s();
    long n = 0;
    for (auto _ : state) {
        if (!sample()) {
            state.SkipWithError("a sample ended fatally");
            break;
        }
        n++;
    }
    if (n > 0) note("steady_s", (now_s() - t0) / static_cast<double>(n));
    per_node(state);
}

void BM_Floor(benchmark::State &state) {
    const devtree_node *tree = last_tree;
    if (tree == nullptr && sample()) tree = last_tree;
    if (tree == nullptr) {
        state.SkipWithError("no merged tree to copy");
        return;
    }
    double spent = 0, copying = 0;
    long n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.free_list_node();  // the cache holds only the copy's entries
        state.ResumeTiming();
        double t0 = now_s(), t1 = t0;
        devtree_node *copy = nullptr;
        bool ok = guarded([&] {
            copy = deep_copy(tree, nullptr);
            t1 = now_s();
            lib.cache_data(copy);
        });
        spent += now_s() - t0;
        copying += t1 - t0;
        n++;
        state.PauseTiming();
        lib.free_devtree(copy);
        lib.free_list_node();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the copy ended fatally");
            break;
        }
    }
    if (n > 0) {
        note("floor_s", spent / static_cast<double>(n));
        state.counters["copy_ms"] = 1000 * copying / static_cast<double>(n);
        state.counters["cache_ms"] = 1000 * (spent - copying) / static_cast<double>(n);
    }
    per_node(state);
    // The library's own cache comes back with the next sample.
    sample();
}

void BM_Rows(benchmark::State &state) {
    char status[] = "status", model[] = "model", type[] = "device_type";
    char *names[] = {status, model, type};
    long rows = 0;
    double t0 = now_s();
    for (auto _ : state) {
        int rc;
        while ((rc = query(child.big_type.c_str(), 1, 3, names)) == 1) rows++;
        if (rc != -1) {
            state.SkipWithError("iterating ended badly");
            break;
        }
    }
    double spent = now_s() - t0;
    state.SetItemsProcessed(rows);
    state.SetLabel(child.big_type);
    if (spent > 0) note("rows_per_s", static_cast<double>(rows) / spent);
}

void BM_Memory(benchmark::State &state) {
    long samples = 1000;
    if (const char *s = getenv("CONFIGD_BENCH_RSS_SAMPLES")) samples = std::max(10L, atol(s));
    for (auto _ : state) {
        long at_tenth = 0;
        double t0 = now_s();
        for (long i = 1; i <= samples; i++) {
            if (!sample()) {
                state.SkipWithError("a sample ended fatally");
                return;
            }
            if (i == samples / 10) at_tenth = rss_kib();
        }
        state.SetIterationTime(now_s() - t0);
        long at_end = rss_kib();
        double nodes = static_cast<double>(child.nodes);
        double heap = static_cast<double>(heap_in_use() - child.heap_loaded);
        state.counters["samples"] = static_cast<double>(samples);
        state.counters["rss_kib"] = static_cast<double>(at_end);
        state.counters["B_per_node"] = 1024.0 * static_cast<double>(at_end) / nodes;
        state.counters["lib_B_per_node"] = 1024.0 * static_cast<double>(at_end - child.rss_loaded) / nodes;
        state.counters["lib_heap_B_per_node"] = heap / nodes;
        state.counters["growth_kib"] = static_cast<double>(at_end - at_tenth);
        note("rss_samples", static_cast<double>(samples));
        note("rss_kib", static_cast<double>(at_end));
        note("rss_loaded_kib", static_cast<double>(child.rss_loaded));
        note("lib_heap_bytes", heap);
        note("rss_growth_kib", static_cast<double>(at_end - at_tenth));
    }
}

int run_child(int argc, char **argv) {
    child.size = atol(getenv("CONFIGD_BENCH_SIZE"));
    child.machine = getenv("CONFIGD_BENCH_MACHINE") ? getenv("CONFIGD_BENCH_MACHINE") : "";
    if (!child_setup()) return 1;
    std::string n = "/" + std::to_string(child.size);
    benchmark::RegisterBenchmark(("first_sample" + n).c_str(), BM_FirstSample)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Memory first: the floor's extra copies would raise the high-water mark.
    benchmark::RegisterBenchmark(("memory_after_samples" + n).c_str(), BM_Memory)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("steady_sample" + n).c_str(), BM_SteadySample)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("floor_copy_and_cache" + n).c_str(), BM_Floor)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("rows_iterate" + n).c_str(), BM_Rows)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    write_results();
    lib.machine_native();  // removes the machine's system root
    return 0;
}

// ---------------------------------------------------------------------------
// The parent: machines, children, summary
// ---------------------------------------------------------------------------

std::vector<long> sizes() {
    std::vector<long> out;
    const char *s = getenv("CONFIGD_BENCH_NODES");
    std::stringstream ss(s && *s ? s : "1000,10000,40000");
    std::string item;
    while (std::getline(ss, item, ','))
        if (atol(item.c_str()) > 0) out.push_back(atol(item.c_str()));
    return out;
}

std::map<std::string, double> read_results(const std::string &path) {
    std::map<std::string, double> r;
    std::ifstream in(path);
    std::string k;
    double v;
    while (in >> k >> v) r[k] = v;
    return r;
}

std::string ms(double s) {
    char b[32];
    snprintf(b, sizeof(b), "%.1f ms", s * 1000);
    return b;
}

int run_parent(int argc, char **argv) {
    char dir[] = "/tmp/configd-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::map<long, std::map<std::string, double>> all;
    for (long size : sizes()) {
        genmachine::Params p;
        std::string why = genmachine::pick_for_nodes(size, genmachine::Count::Sample, p);
        if (!why.empty()) {
            fprintf(stderr, "bench_sample: %ld nodes: %s\n", size, why.c_str());
            continue;
        }
        std::string machine = std::string(dir) + "/machine-" + std::to_string(size) + ".json";
        std::string out = std::string(dir) + "/results-" + std::to_string(size);
        std::ofstream(machine) << genmachine::generate(p).dump();
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("CONFIGD_BENCH_SIZE", std::to_string(size).c_str(), 1);
            setenv("CONFIGD_BENCH_MACHINE", machine.c_str(), 1);
            setenv("CONFIGD_BENCH_RESULTS", out.c_str(), 1);
            execv("/proc/self/exe", argv);
            perror("execv");
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fprintf(stderr, "bench_sample: the %ld-node run failed\n", size);
        all[size] = read_results(out);
        unlink(out.c_str());
        unlink(machine.c_str());
    }
    rmdir(dir);

    // The summary, and the targets.
    printf("\n%-8s %8s %12s %12s %10s %12s %8s %12s %10s %8s %10s %10s %10s\n", "machine", "nodes", "first",
           "steady", "per node", "floor", "x floor", "rows/s", "RSS KiB", "B/node", "lib B/node", "heap B/node",
           "growth");
    for (const auto &entry : all) {
        long size = entry.first;
        const std::map<std::string, double> &r = entry.second;
        double nodes = r.count("nodes") ? r.at("nodes") : 0;
        auto get = [&](const char *k) { return r.count(k) ? r.at(k) : 0.0; };
        printf("%-8ld %8.0f %12s %12s %7.1f us %12s %8.2f %12.0f %10.0f %8.0f %10.0f %10.0f %7.0f KiB\n", size, nodes,
               ms(get("first_s")).c_str(), ms(get("steady_s")).c_str(),
               nodes > 0 ? get("steady_s") / nodes * 1e6 : 0.0, ms(get("floor_s")).c_str(),
               get("floor_s") > 0 ? get("steady_s") / get("floor_s") : 0.0, get("rows_per_s"), get("rss_kib"),
               nodes > 0 ? 1024 * get("rss_kib") / nodes : 0.0,
               nodes > 0 ? 1024 * (get("rss_kib") - get("rss_loaded_kib")) / nodes : 0.0,
               nodes > 0 ? get("lib_heap_bytes") / nodes : 0.0, get("rss_growth_kib"));
    }
    auto value = [&](long size, const char *k) {
        return all.count(size) && all[size].count(k) ? all[size][k] : 0.0;
    };
    printf("\ntargets:\n");
    if (value(10000, "floor_s") > 0) {
        double x = value(10000, "steady_s") / value(10000, "floor_s");
        printf("  steady 10k sample <= 3 x floor: %.2f x  %s\n", x, x <= 3 ? "met" : "MISSED");
    }
    if (value(10000, "steady_s") > 0 && value(40000, "steady_s") > 0) {
        double x = value(40000, "steady_s") / value(10000, "steady_s");
        printf("  steady 40k sample <= 4.4 x the 10k one: %.2f x  %s\n", x, x <= 4.4 ? "met" : "MISSED");
    }
    // The library's memory is what the process holds after the samples
    // beyond what it held with the simulated machine loaded (and the
    // loader's garbage trimmed) and no sample taken: the simulated machine
    // itself (its description and tables, which a real system keeps in its
    // kernel) is not the library's.
    for (const auto &[size, r] : all) {
        if (!r.count("rss_kib") || !r.count("nodes") || r.at("nodes") <= 0) continue;
        double per = (r.at("rss_kib") - r.at("rss_loaded_kib")) / r.at("nodes");
        double growth = r.at("rss_growth_kib");
        printf("  %ld: the library's resident memory < 2 KiB/node: %.2f KiB/node  %s (heap held between samples"
               " %.2f KiB/node, whole process %.2f KiB/node)\n",
               size, per, per < 2 ? "met" : "MISSED",
               r.count("lib_heap_bytes") ? r.at("lib_heap_bytes") / 1024 / r.at("nodes") : 0.0,
               r.at("rss_kib") / r.at("nodes"));
        double samples = r.count("rss_samples") ? r.at("rss_samples") : 0.0;
        printf("  %ld: not growing from sample %.0f to %.0f: %+.0f KiB  %s\n", size, samples / 10, samples, growth,
               growth <= std::max(64.0, 0.01 * r.at("rss_kib")) ? "met" : "MISSED");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (getenv("CONFIGD_BENCH_SIZE") != nullptr) return run_child(argc, argv);
    return run_parent(argc, argv);
}
