// bench_sample: what one sample of a large machine costs, measured the way a
// host agent sees it, through libconfigd.so loaded with dlopen.
//
// For machines from the generator of about 1,000, 10,000 and 40,000 nodes
// (--nodes; attachment adds partitions, so they sample to about 1.2k, 12k and
// 50k nodes): the time of a first sample and of a steady-state sample, the
// time per node, the rows per second when iterating a type, the resident
// memory after many samples and its growth, and the floor every sample must
// pay: freeing the previous copies, then one deep copy of the merged tree,
// made as the library makes a tree (its node and property calls), plus the
// node-type cache's copy of it. At 10,000 nodes the steady sample is also
// timed at its 100th and its 2,000th sample in one process (aging of the
// heap), and the kernel time and system calls of a steady sample are counted.
// The steady samples of the 10,000 and 40,000 machines are then timed again
// in processes that alternate (A B A B), for their ratio.
// Every timed figure runs for at least CONFIGD_BENCH_MIN_TIME seconds (5 by
// default); the first sample is one by its nature. For the 10,000 and 40,000
// machines, callgrind also counts the instructions of a steady sample, which
// unlike wall time do not depend on what else the machine is doing.
//
// Each machine is measured in a process of its own, because the library
// keeps what the first sample set up (the name table is sized from the first
// tree) for the life of the process. The parent generates the machines, runs
// one child per size (this program again, with CONFIGD_BENCH_SIZE set), and
// under callgrind a second one, then prints a summary with the targets.
//
//   bench_sample [--benchmark_filter=...]          all sizes
//   bench_sample --write-docs[=FILE]               and the summary into FILE
//                                                  (docs/performance.md)
//   CONFIGD_BENCH_NODES=1000,10000 bench_sample    chosen sizes
//   CONFIGD_BENCH_RSS_SAMPLES=N                    samples of the memory figure
//   CONFIGD_BENCH_CALLGRIND=0                      no instruction counts
//   CONFIGD_BENCH_CALLGRIND_KEEP=DIR               keep the callgrind profiles in DIR
//   CONFIGD_BENCH_AGING=N                          the later aging sample (2000; 0: none)
//   CONFIGD_BENCH_PAIRS=N                          alternating pairs (2; 0: none)
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <setjmp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    return guarded(
        +[](void *p) { (*static_cast<F *>(p))(); }, static_cast<void *>(&f));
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
    FILE *(*sif_fopen)(const char *, const char *) = nullptr;
    void (*machine_native)() = nullptr;
    machinevec **machv = nullptr;
    // The toolkit the floor is built with.
    void *(*cfcalloc)(size_t, size_t) = nullptr;
    char *(*cfstrdup)(const char *) = nullptr;
    void (*free_devtree)(devtree_node *) = nullptr;
    devtree_node *(*insert_devtree_node)(devtree_node *, devtree_node *, const char *) = nullptr;
    devtree_prop *(*devtree_addprop)(devtree_node *, const char *, const char *) = nullptr;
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
        get(sif_fopen, "sif_fopen");
        get(machine_native, "configd_machine_native");
        get(machv, "machv");
        get(cfcalloc, "cfcalloc");
        get(cfstrdup, "cfstrdup");
        get(free_devtree, "free_devtree");
        get(insert_devtree_node, "insert_devtree_node");
        get(devtree_addprop, "devtree_addprop");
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

// Sets src's properties on n in src's order: devtree_addprop puts a new
// one at the head, so the list is walked from its end.
void copy_props_from_end(const devtree_prop *p, devtree_node *n) {
    if (p == nullptr) return;
    copy_props_from_end(p->dp_next, n);
    devtree_prop *q = lib.devtree_addprop(n, p->dp_name, p->dp_value);
    if (q != nullptr) q->dp_flags = p->dp_flags;
}

// Copies first and its later siblings, with their subtrees, under parent as
// the library makes a tree: nodes by insert_devtree_node, properties by
// devtree_addprop (the library's records, each text a block of its own).
// Both insert at the head, so each chain is walked from its end and keeps
// its order.
void copy_chain(const devtree_node *first, devtree_node *parent) {
    const devtree_node *last = first;
    while (last != nullptr && last->dt_next != nullptr) last = last->dt_next;
    for (const devtree_node *src = last; src != nullptr; src = src == first ? nullptr : src->dt_prev) {
        devtree_node *n = lib.insert_devtree_node(parent, nullptr, src->dt_name);
        n->dt_pathname = lib.cfstrdup(src->dt_pathname);
        n->dt_flags = src->dt_flags;
        n->dt_childcnt = src->dt_childcnt;
        copy_props_from_end(src->dt_props, n);
        copy_chain(src->dt_child, n);
    }
}

// The copy of a whole tree: made below a scratch parent, which is then
// dropped, so the copy's roots have no parent, as the tree's have none.
devtree_node *deep_copy(const devtree_node *tree) {
    auto *scratch = static_cast<devtree_node *>(lib.cfcalloc(1, sizeof(devtree_node)));
    copy_chain(tree, scratch);
    devtree_node *copy = scratch->dt_child;
    for (devtree_node *n = copy; n != nullptr; n = n->dt_next) n->dt_parent = nullptr;
    free(scratch);
    return copy;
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

// The topology file the first sample wrote, read through the layer by its
// machine path: asking for the root's path would make the device entries a
// lazy root keeps in memory, and the steady samples would then walk them.
std::string topology_text() {
    for (const char *path :
         {"/var/opt/VELMOagent/cfg/Halvix-Mirova.tree", "/var/opt/VELMOagent/cfg/Halvixv7.tree"}) {
        FILE *f = lib.sif_fopen(path, "r");
        if (f == nullptr) continue;
        std::string text;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
        return text;
    }
    return "";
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
    std::istringstream in(topology_text());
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
        benchmark::Counter(static_cast<double>(child.nodes),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FirstSample(benchmark::State &state) {
    for (auto _ : state) state.SetIterationTime(child.first_s);
    per_node(state);
}

double kernel_s() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

void BM_SteadySample(benchmark::State &state) {
    double t0 = now_s(), k0 = kernel_s();
    long n = 0;
    for (auto _ : state) {
        if (!sample()) {
            state.SkipWithError("a sample ended fatally");
            break;
        }
        n++;
    }
    if (n > 0) {
        note("steady_s", (now_s() - t0) / static_cast<double>(n));
        note("steady_kernel_s", (kernel_s() - k0) / static_cast<double>(n));
        note("steady_n", static_cast<double>(n));
    }
    per_node(state);
}

// The mean time of samples from-9 .. from, the samples being counted from
// the process's first; samples before them run untimed.
long samples_done = 1;  // the first sample of child_setup
bool timed_ten_up_to(long from, double *mean) {
    while (samples_done < from - 10) {
        if (!sample()) return false;
        samples_done++;
    }
    double t0 = now_s();
    long n = 0;
    for (; samples_done < from; samples_done++, n++)
        if (!sample()) return false;
    *mean = n > 0 ? (now_s() - t0) / static_cast<double>(n) : 0;
    return true;
}

// Aging: the steady sample at the 100th sample and at the later one.
void BM_Aging(benchmark::State &state) {
    long later = state.range(0);
    for (auto _ : state) {
        double at100 = 0, atlater = 0;
        if (!timed_ten_up_to(100, &at100) || !timed_ten_up_to(later, &atlater)) {
            state.SkipWithError("a sample ended fatally");
            return;
        }
        state.SetIterationTime(atlater);
        state.counters["at_100_ms"] = at100 * 1000;
        state.counters["at_later_ms"] = atlater * 1000;
        note("aging_100_s", at100);
        note("aging_later_s", atlater);
        note("aging_later_n", static_cast<double>(later));
    }
}

// The floor: the frees of the previous copy and cache, one copy of the
// tree as the library makes one, and the cache's copy of it.
void BM_Floor(benchmark::State &state) {
    const devtree_node *tree = last_tree;
    if (tree == nullptr && sample()) tree = last_tree;
    if (tree == nullptr) {
        state.SkipWithError("no merged tree to copy");
        return;
    }
    lib.free_list_node();  // the cache holds only the copy's entries
    devtree_node *copy = nullptr;
    double spent = 0, copying = 0;
    long n = 0;
    for (auto _ : state) {
        double t0 = now_s(), t1 = t0;
        bool ok = guarded([&] {
            lib.free_devtree(copy);
            copy = nullptr;
            lib.free_list_node();
            copy = deep_copy(tree);
            t1 = now_s();
            lib.cache_data(copy);
        });
        spent += now_s() - t0;
        copying += t1 - t0;
        n++;
        if (!ok) {
            state.SkipWithError("the copy ended fatally");
            break;
        }
    }
    lib.free_devtree(copy);
    lib.free_list_node();
    if (n > 0) {
        note("floor_s", spent / static_cast<double>(n));
        note("floor_n", static_cast<double>(n));
        state.counters["frees_and_copy_ms"] = 1000 * copying / static_cast<double>(n);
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

// Resident memory over many samples: a warm-up of a tenth of them (at least
// 10, at most 100), then the samples themselves; the growth is what the
// process gained between the end of the warm-up and the last sample.
void BM_Memory(benchmark::State &state) {
    long samples = 1000;
    if (const char *s = getenv("CONFIGD_BENCH_RSS_SAMPLES")) samples = std::max(10L, atol(s));
    long warmup = std::min(100L, std::max(10L, samples / 10));
    for (auto _ : state) {
        for (long i = 0; i < warmup; i++)
            if (!sample()) {
                state.SkipWithError("a sample ended fatally");
                return;
            }
        long at_start = rss_kib();
        double t0 = now_s();
        for (long i = 0; i < samples; i++) {
            if (!sample()) {
                state.SkipWithError("a sample ended fatally");
                return;
            }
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
        state.counters["growth_kib"] = static_cast<double>(at_end - at_start);
        note("rss_samples", static_cast<double>(samples));
        note("rss_kib", static_cast<double>(at_end));
        note("rss_loaded_kib", static_cast<double>(child.rss_loaded));
        note("lib_heap_bytes", heap);
        note("rss_growth_kib", static_cast<double>(at_end - at_start));
    }
}

}  // namespace

// The steady samples that callgrind counts (--toggle-collect names this
// function): nothing else of the process is in the count.
extern "C" __attribute__((noinline, visibility("default"))) long bench_counted_samples(long n) {
    long done = 0;
    for (long i = 0; i < n; i++)
        if (sample()) done++;
    return done;
}

namespace {

double min_time() {
    const char *s = getenv("CONFIGD_BENCH_MIN_TIME");
    double t = s != nullptr ? atof(s) : 5.0;
    return t > 0 ? t : 5.0;
}

// Runs the benchmarks registered, hands the results to the parent and
// removes the machine's system root.
int run_registered(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    write_results();
    lib.machine_native();
    return 0;
}

int run_child(int argc, char **argv) {
    child.size = atol(getenv("CONFIGD_BENCH_SIZE"));
    child.machine = getenv("CONFIGD_BENCH_MACHINE") ? getenv("CONFIGD_BENCH_MACHINE") : "";
    if (!child_setup()) return 1;
    if (const char *cg = getenv("CONFIGD_BENCH_COUNTED")) {
        // Under callgrind: one more sample to settle, then the counted ones.
        long n = std::max(1L, atol(cg));
        sample();
        note("counted_samples", static_cast<double>(bench_counted_samples(n)));
        write_results();
        lib.machine_native();
        return 0;
    }
    std::string n = "/" + std::to_string(child.size);
    double t = min_time();
    if (getenv("CONFIGD_BENCH_ONLY_STEADY") != nullptr) {
        // One process of an alternating pair: a few settling samples, the steady sample alone.
        for (int i = 0; i < 10; i++) sample();
        benchmark::RegisterBenchmark(("steady_sample" + n).c_str(), BM_SteadySample)
            ->MinTime(t)
            ->Unit(benchmark::kMillisecond);
        return run_registered(argc, argv);
    }
    long aging = child.size == 10000 ? 2000 : 0;
    if (const char *a = getenv("CONFIGD_BENCH_AGING")) aging = child.size == 10000 ? atol(a) : 0;
    benchmark::RegisterBenchmark(("first_sample" + n).c_str(), BM_FirstSample)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // Aging first, counted from the process's first sample.
    if (aging > 100)
        benchmark::RegisterBenchmark(("steady_aging" + n).c_str(), BM_Aging)
            ->Arg(aging)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    // Memory next: the floor's extra copies would raise the high-water mark.
    benchmark::RegisterBenchmark(("memory_after_samples" + n).c_str(), BM_Memory)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark(("steady_sample" + n).c_str(), BM_SteadySample)
        ->MinTime(t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("floor_copy_and_cache" + n).c_str(), BM_Floor)
        ->MinTime(t)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("rows_iterate" + n).c_str(), BM_Rows)
        ->MinTime(t)
        ->Unit(benchmark::kMillisecond);
    return run_registered(argc, argv);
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

// The instructions callgrind counted ("totals:" or "summary:" line), or 0.
double callgrind_total(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("totals:", 0) == 0) total = atof(line.c_str() + 7);
        if (total == 0 && line.rfind("summary:", 0) == 0) total = atof(line.c_str() + 8);
    }
    return total;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof(b), f, ap);
    va_end(ap);
    return b;
}

std::string ms(double s) { return s >= 1 ? fmt("%.2f s", s) : fmt("%.1f ms", s * 1000); }

// Digits in groups of three: 1234567 -> 1,234,567.
std::string grouped(double v) {
    std::string d = fmt("%.0f", v), out;
    for (size_t i = 0; i < d.size(); i++) {
        if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

std::string first_line_of(const char *cmd) {
    std::string out;
    if (FILE *f = popen(cmd, "r")) {
        char b[256];
        if (fgets(b, sizeof(b), f) != nullptr) out = b;
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a;
    in >> a;
    return a;
}

using Results = std::map<long, std::map<std::string, double>>;

// The summary in Markdown: the run, the figures, the instruction counts and
// every target with what this run measured.
std::string summary(const Results &all, const std::string &when, const std::string &load_before) {
    auto get = [&](long size, const char *k) {
        auto it = all.find(size);
        if (it == all.end()) return 0.0;
        auto v = it->second.find(k);
        return v != it->second.end() ? v->second : 0.0;
    };
    auto nodes_of = [&](long size) { return get(size, "nodes"); };
    auto label = [&](long size) { return fmt("%.1fk", nodes_of(size) / 1000); };
    std::string commit = first_line_of("git -C " CONFIGD_SOURCE_DIR " rev-parse --short HEAD 2>/dev/null");
    std::string dirty =
        first_line_of("git -C " CONFIGD_SOURCE_DIR " status --porcelain --untracked-files=no 2>/dev/null");
    std::string o;
    o += fmt("Run of %s, commit %s%s, on %s (%ld processors; load average %s before the run, %s after).\n\n",
             when.c_str(), commit.empty() ? "unknown" : commit.c_str(),
             dirty.empty() ? "" : " with local changes", cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN),
             load_before.c_str(), load_average().c_str());
    o +=
        "| machine | nodes | first | steady (samples) | per node | floor (copies) | steady ÷ floor | rows/s |"
        " library KiB/node | heap KiB/node | growth |\n";
    o += "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto &[size, r] : all) {
        double nodes = nodes_of(size);
        if (nodes <= 0) continue;
        double steady = get(size, "steady_s"), floor = get(size, "floor_s");
        o += fmt("| --nodes %ld | %s | %s | %s (%.0f) | %.1f µs | %s (%.0f) | %.2f | %s | %.2f | %.2f | "
                 "%+.0f KiB over %.0f |\n",
                 size, grouped(nodes).c_str(), ms(get(size, "first_s")).c_str(), ms(steady).c_str(),
                 get(size, "steady_n"), steady / nodes * 1e6, ms(floor).c_str(), get(size, "floor_n"),
                 floor > 0 ? steady / floor : 0.0, grouped(get(size, "rows_per_s")).c_str(),
                 (get(size, "rss_kib") - get(size, "rss_loaded_kib")) / nodes,
                 get(size, "lib_heap_bytes") / 1024 / nodes, get(size, "rss_growth_kib"),
                 get(size, "rss_samples"));
    }
    bool any_cg = false;
    for (const auto &[size, r] : all)
        if (r.count("instructions")) any_cg = true;
    if (any_cg) {
        o += "\nInstructions of one steady sample (callgrind, the sample alone):\n\n";
        o += "| machine | nodes | instructions | per node |\n|---|---:|---:|---:|\n";
        for (const auto &[size, r] : all)
            if (r.count("instructions"))
                o += fmt("| --nodes %ld | %s | %s | %s |\n", size, grouped(nodes_of(size)).c_str(),
                         grouped(r.at("instructions")).c_str(),
                         grouped(r.at("instructions") / nodes_of(size)).c_str());
    }

    const long S = 1000, M = 10000, L = 40000;
    if (get(M, "aging_100_s") > 0)
        o += fmt("\nAging, the %s machine in one process: the steady sample at the 100th sample %s, at the "
                 "%.0fth %s.\n",
                 label(M).c_str(), ms(get(M, "aging_100_s")).c_str(), get(M, "aging_later_n"),
                 ms(get(M, "aging_later_s")).c_str());
    if (get(M, "steady_kernel_s") > 0 || get(M, "steady_syscalls") > 0)
        o += fmt("\nA steady %s sample spends %s in the kernel (of %s) and makes %s system calls (strace -c, "
                 "six counted samples against one).\n",
                 label(M).c_str(), ms(get(M, "steady_kernel_s")).c_str(), ms(get(M, "steady_s")).c_str(),
                 grouped(get(M, "steady_syscalls")).c_str());
    if (get(M, "pair_mean_s") > 0 && get(L, "pair_mean_s") > 0) {
        o += fmt("\nAlternating processes (A B A B), the steady sample alone: %s", label(M).c_str());
        for (int i = 0; get(M, fmt("pair_%d_s", i).c_str()) > 0; i++)
            o += " " + ms(get(M, fmt("pair_%d_s", i).c_str()));
        o += fmt("; %s", label(L).c_str());
        for (int i = 0; get(L, fmt("pair_%d_s", i).c_str()) > 0; i++)
            o += " " + ms(get(L, fmt("pair_%d_s", i).c_str()));
        o += ".\n";
    }
    if (get(L, "pinned_load_s") > 0)
        o += fmt("\nThe first load of the 40,000-node description on processors 0 and 1 (taskset -c 0,1, "
                 "bench_sim_load, mean of 3): %s.\n",
                 ms(get(L, "pinned_load_s")).c_str());

    o += "\nTargets:\n\n";
    auto target = [&](const std::string &what, double v, double limit, bool at_most, const char *unit) {
        bool met = at_most ? v <= limit : v >= limit;
        o += fmt("- %s: %s%s, %s\n", what.c_str(), v >= 1e5 ? grouped(v).c_str() : fmt("%.2f", v).c_str(),
                 unit, met ? "met" : "**missed**");
    };
    if (get(M, "aging_100_s") > 0)
        target(fmt("steady %s at its %.0fth sample ≤ 1.1 × at its 100th", label(M).c_str(),
                   get(M, "aging_later_n")),
               get(M, "aging_later_s") / get(M, "aging_100_s"), 1.1, true, " ×");
    if (get(M, "floor_s") > 0)
        target(fmt("steady %s sample ≤ 2.5 × its floor", label(M).c_str()),
               get(M, "steady_s") / get(M, "floor_s"), 2.5, true, " ×");
    if (get(M, "pair_mean_s") > 0 && get(L, "pair_mean_s") > 0)
        target(fmt("steady %s ÷ %s ≤ 4.4 in wall time, alternating processes", label(L).c_str(),
                   label(M).c_str()),
               get(L, "pair_mean_s") / get(M, "pair_mean_s"), 4.4, true, " ×");
    if (get(M, "steady_s") > 0 && get(L, "steady_s") > 0)
        target(fmt("steady %s ÷ %s ≤ 4.4 in wall time, one run after the other", label(L).c_str(),
                   label(M).c_str()),
               get(L, "steady_s") / get(M, "steady_s"), 4.4, true, " ×");
    if (get(M, "instructions") > 0 && get(L, "instructions") > 0)
        target(fmt("steady %s ÷ %s ≤ 4.2 in instructions", label(L).c_str(), label(M).c_str()),
               get(L, "instructions") / get(M, "instructions"), 4.2, true, " ×");
    if (get(S, "steady_s") > 0 && get(M, "steady_s") > 0)
        target(fmt("steady %s ÷ %s ≤ 11 in wall time", label(M).c_str(), label(S).c_str()),
               get(M, "steady_s") / get(S, "steady_s"), 11, true, " ×");
    for (long size : {M, L}) {
        if (nodes_of(size) <= 0 || get(size, "rss_kib") <= 0) continue;
        target(fmt("library resident memory at %s ≤ 2 KiB per node", label(size).c_str()),
               (get(size, "rss_kib") - get(size, "rss_loaded_kib")) / nodes_of(size), 2, true, " KiB");
    }
    for (const auto &[size, r] : all)
        if (r.count("rss_growth_kib"))
            target(
                fmt("growth at %s ≤ 64 KiB over %.0f samples", label(size).c_str(), get(size, "rss_samples")),
                r.at("rss_growth_kib"), 64, true, " KiB");
    if (get(M, "steady_syscalls") > 0)
        target(fmt("system calls of a steady %s sample ≤ 1,000", label(M).c_str()), get(M, "steady_syscalls"),
               1000, true, "");
    if (get(L, "pinned_load_s") > 0)
        target("first load of the 40,000-node description on 2 processors ≤ 0.5 s", get(L, "pinned_load_s"),
               0.5, true, " s");
    for (const auto &[size, r] : all)
        if (r.count("rows_per_s"))
            target(fmt("disk rows with three properties at %s ≥ 3 million/s", label(size).c_str()),
                   r.at("rows_per_s"), 3e6, false, "/s");
    return o;
}

const char docs_begin[] = "<!-- bench_sample summary: begin (written by bench_sample --write-docs) -->";
const char docs_end[] = "<!-- bench_sample summary: end -->";

// Puts text between the two markers of file; false (and the file unchanged)
// when they are missing.
bool write_docs(const std::string &file, const std::string &text) {
    std::ifstream in(file);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    size_t b = doc.find(docs_begin), e = doc.find(docs_end);
    if (b == std::string::npos || e == std::string::npos || e < b) return false;
    b += strlen(docs_begin);
    std::string out = doc.substr(0, b) + "\n" + text + doc.substr(e);
    std::string tmp = file + ".tmp";
    {
        std::ofstream o(tmp);
        o << out;
        if (!o) return false;
    }
    return rename(tmp.c_str(), file.c_str()) == 0;
}

// Runs this program as one size's child, with env set; with tool_out
// given, under callgrind (its profile there) or, with strace set, under
// strace -c (its counts there), counting `counted` steady samples. False
// when it failed.
bool run_one(char **argv, long size, const std::string &machine, const std::string &results,
             const std::string &tool_out, long counted, bool strace = false) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CONFIGD_BENCH_SIZE", std::to_string(size).c_str(), 1);
        setenv("CONFIGD_BENCH_MACHINE", machine.c_str(), 1);
        setenv("CONFIGD_BENCH_RESULTS", results.c_str(), 1);
        if (tool_out.empty()) {
            execv("/proc/self/exe", argv);
            perror("execv");
            _exit(127);
        }
        setenv("CONFIGD_BENCH_COUNTED", std::to_string(counted).c_str(), 1);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) _exit(127);
        self[n] = '\0';
        std::string out = "--callgrind-out-file=" + tool_out;
        const char *cg[] = {"valgrind",
                            "--tool=callgrind",
                            "--quiet",
                            "--collect-atstart=no",
                            "--toggle-collect=bench_counted_samples",
                            out.c_str(),
                            self,
                            nullptr};
        const char *st[] = {"strace", "-f", "-qq", "-c", "-o", tool_out.c_str(), self, nullptr};
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        execvp(strace ? st[0] : cg[0], const_cast<char **>(strace ? st : cg));
        perror(strace ? st[0] : cg[0]);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The system calls strace counted over a whole process ("total" line), or -1.
double strace_total(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> tok;
        for (std::string t; ls >> t;) tok.push_back(t);
        // "% time  seconds  usecs/call  calls  [errors]  total"
        if (tok.size() >= 5 && tok.back() == "total") return atof(tok[3].c_str());
    }
    return -1;
}

// This program as one size's child under strace -c, counting `counted`
// steady samples after its set-up; the calls of the whole process, or -1.
double strace_calls(char **argv, long size, const std::string &machine, const std::string &dir,
                    long counted) {
    std::string out = dir + "/strace-" + std::to_string(size) + "-" + std::to_string(counted);
    std::string results = dir + "/strace-results";
    double calls = run_one(argv, size, machine, results, out, counted, true) ? strace_total(out) : -1;
    unlink(out.c_str());
    unlink(results.c_str());
    return calls;
}

// The first load of the 40,000-node machine on two processors: bench_sim_load
// beside this program, under taskset -c 0,1; its mean in seconds, or 0.
double pinned_load_s() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 0;
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string cmd = "CONFIGD_BENCH_NODES=40000 taskset -c 0,1 '" + dir +
                      "/bench_sim_load' --benchmark_filter='BM_FirstLoad/40000/' --benchmark_repetitions=3 "
                      "--benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null";
    double ms = 0;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char b[512];
        while (fgets(b, sizeof(b), f) != nullptr) {
            std::string line = b;
            // name,iterations,real_time,cpu_time,time_unit,...
            if (line.find("_mean\"") == std::string::npos) continue;
            std::vector<std::string> f2;
            std::stringstream ss(line);
            for (std::string t; std::getline(ss, t, ',');) f2.push_back(t);
            if (f2.size() > 4) ms = atof(f2[2].c_str()) * (f2[4] == "ms" ? 1 : f2[4] == "s" ? 1000 : 1e-6);
        }
        pclose(f);
    }
    return ms / 1000;
}

int run_parent(int argc, char **argv) {
    // --write-docs[=FILE] is this program's own; the rest goes to the children.
    std::string docs;
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--write-docs") == 0)
            docs = CONFIGD_SOURCE_DIR "/docs/performance.md";
        else if (strncmp(argv[i], "--write-docs=", 13) == 0)
            docs = argv[i] + 13;
        else
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    char dir[] = "/tmp/configd-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    time_t start = time(nullptr);
    char when[64];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M UTC", gmtime(&start));
    std::string load_before = load_average();
    const char *cg_env = getenv("CONFIGD_BENCH_CALLGRIND");
    bool callgrind = !(cg_env != nullptr && strcmp(cg_env, "0") == 0) &&
                     system("valgrind --version > /dev/null 2>&1") == 0;
    Results all;
    int failed = 0;
    std::map<long, std::string> machines;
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
        if (!run_one(args.data(), size, machine, out, "", 0)) {
            fprintf(stderr, "bench_sample: the %ld-node run failed\n", size);
            failed++;
        }
        all[size] = read_results(out);
        unlink(out.c_str());
        if (callgrind && size >= 10000) {
            std::string cg = std::string(dir) + "/callgrind-" + std::to_string(size);
            long counted = size >= 40000 ? 2 : 3;
            printf("bench_sample: counting the instructions of %ld steady samples of the %ld-node machine\n",
                   counted, size);
            if (run_one(args.data(), size, machine, out, cg, counted)) {
                double samples = read_results(out)["counted_samples"];
                double total = callgrind_total(cg);
                if (samples > 0 && total > 0) all[size]["instructions"] = total / samples;
            } else {
                fprintf(stderr, "bench_sample: the %ld-node callgrind run failed\n", size);
                failed++;
            }
            unlink(out.c_str());
            // CONFIGD_BENCH_CALLGRIND_KEEP=DIR keeps the profiles for callgrind_annotate.
            const char *keep = getenv("CONFIGD_BENCH_CALLGRIND_KEEP");
            std::string kept =
                keep != nullptr && *keep ? std::string(keep) + "/callgrind-" + std::to_string(size) : "";
            if (kept.empty() || rename(cg.c_str(), kept.c_str()) != 0) unlink(cg.c_str());
        }
        if (size == 10000 && system("strace -V > /dev/null 2>&1") == 0) {
            // System calls of a steady sample: six counted samples against one.
            printf("bench_sample: counting the system calls of steady samples of the %ld-node machine\n",
                   size);
            double six = strace_calls(args.data(), size, machine, dir, 6),
                   one = strace_calls(args.data(), size, machine, dir, 1);
            if (six >= 0 && one >= 0) all[size]["steady_syscalls"] = (six - one) / 5;
        }
        machines[size] = machine;
    }
    // Alternating processes, A B A B, the steady sample alone in each.
    long pairs = 2;
    if (const char *pe = getenv("CONFIGD_BENCH_PAIRS")) pairs = atol(pe);
    if (pairs > 0 && machines.count(10000) && machines.count(40000)) {
        printf("bench_sample: %ld alternating pairs of the 10,000- and 40,000-node machines\n", pairs);
        setenv("CONFIGD_BENCH_ONLY_STEADY", "1", 1);
        double sum[2] = {0, 0};
        long got[2] = {0, 0};
        for (long i = 0; i < pairs; i++)
            for (int k = 0; k < 2; k++) {
                long size = k == 0 ? 10000 : 40000;
                std::string out = std::string(dir) + "/pair-" + std::to_string(size);
                if (run_one(args.data(), size, machines[size], out, "", 0)) {
                    double v = read_results(out)["steady_s"];
                    if (v > 0) {
                        sum[k] += v;
                        got[k]++;
                        all[size][fmt("pair_%ld_s", i)] = v;
                    }
                }
                unlink(out.c_str());
            }
        unsetenv("CONFIGD_BENCH_ONLY_STEADY");
        if (got[0] > 0 && got[1] > 0) {
            all[10000]["pair_mean_s"] = sum[0] / static_cast<double>(got[0]);
            all[40000]["pair_mean_s"] = sum[1] / static_cast<double>(got[1]);
        }
    }
    for (const auto &[size, machine] : machines) unlink(machine.c_str());
    rmdir(dir);
    if (system("taskset -V > /dev/null 2>&1") == 0 && getenv("CONFIGD_BENCH_NO_LOAD") == nullptr) {
        printf("bench_sample: the 40,000-node first load on processors 0 and 1\n");
        double s = pinned_load_s();
        if (s > 0) all[40000]["pinned_load_s"] = s;
    }

    std::string text = summary(all, when, load_before);
    printf("\n%s", text.c_str());
    if (!docs.empty()) {
        if (failed > 0) {
            fprintf(stderr, "bench_sample: a run failed; %s is left as it was\n", docs.c_str());
            return 1;
        }
        if (!write_docs(docs, text)) {
            fprintf(stderr, "bench_sample: %s: no summary markers, or it cannot be written\n", docs.c_str());
            return 1;
        }
        printf("bench_sample: the summary is in %s\n", docs.c_str());
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (getenv("CONFIGD_BENCH_SIZE") != nullptr) return run_child(argc, argv);
    return run_parent(argc, argv);
}
