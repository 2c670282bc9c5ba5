// bench_native: what a sample of the machine the benchmark runs on costs
// through the native backend, measured as a host agent sees it (libconfigd.so
// loaded with dlopen).
//
//   NativeSteadySample   a sample of the unchanged machine: the uevent
//                        counter stands still, so nothing is probed again
//   NativeProbeAndSample the backend dropped first (configd_machine_native),
//                        so each sample probes the machine and builds its
//                        shadow root again
//   WideNodeProbeAndSample/N   below a root prefix whose device tree has one
//                        node of N properties (1,000, 10,000, 100,000), the
//                        root chosen again before each sample: the probe
//                        reads the node, the engine answers the library's
//                        walk over it. Both are linear, so ten times the
//                        properties cost about ten times the time (a test
//                        counts the walk's work at the smaller sizes)
//
// The system calls of a steady sample are counted by bench/native_calls.sh
// (strace -c), which is the figure that does not vary with the load of a
// shared machine.
#include <dlfcn.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "configd/configd.h"

extern "C" {
__attribute__((visibility("default"))) jmp_buf configd_error_env;
__attribute__((visibility("default"))) int g_index;
__attribute__((visibility("default"))) int ddlPrintf(const char *level, const char *text);
}

namespace {
long log_errors = 0;
}

int ddlPrintf(const char *level, const char *) {
    if (level != nullptr && strcmp(level, "error") == 0) log_errors++;
    return 0;
}

namespace {

struct Library {
    void *h = nullptr;
    int (*get_properties)(char **, const char *, int, int, char **) = nullptr;
    void (*machine_native)() = nullptr;
    int (*sysroot)(const char *, char *, size_t) = nullptr;
    bool load() {
        setenv("VELMOHOME", CONFIGD_MODULE_HOME, 0);
        unsetenv("CONFIGD_MACHINE");
        h = dlopen(CONFIGD_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return false;
        get_properties = reinterpret_cast<decltype(get_properties)>(dlsym(h, "config_get_properties"));
        machine_native = reinterpret_cast<decltype(machine_native)>(dlsym(h, "configd_machine_native"));
        sysroot = reinterpret_cast<decltype(sysroot)>(dlsym(h, "configd_machine_sysroot"));
        return get_properties != nullptr && machine_native != nullptr && sysroot != nullptr;
    }
};

Library lib;

// Nothing with a destructor in this frame: a fatal exit jumps over it.
__attribute__((noinline)) bool sample() {
    char *res[16] = {};
    g_index = 0;
    if (setjmp(configd_error_env) != 0) return false;
    lib.get_properties(res, "system", 0, 0, nullptr);
    for (int i = 0; i < g_index && i < 16; i++) free(res[i]);
    return true;
}

bool ready(benchmark::State &state) {
    static bool loaded = lib.load();
    if (!loaded) {
        state.SkipWithError("libconfigd.so cannot be loaded");
        return false;
    }
    lib.machine_native();
    if (!sample()) {
        state.SkipWithError("the first native sample ended in a fatal exit");
        return false;
    }
    return true;
}

void NativeSteadySample(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state)
        if (!sample()) state.SkipWithError("a sample ended in a fatal exit");
    state.counters["errors_logged"] = static_cast<double>(log_errors);
}
BENCHMARK(NativeSteadySample)->Unit(benchmark::kMicrosecond);

void NativeProbeAndSample(benchmark::State &state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        lib.machine_native();
        if (!sample()) state.SkipWithError("a sample ended in a fatal exit");
    }
}
BENCHMARK(NativeProbeAndSample)->Unit(benchmark::kMicrosecond);

// The roots made for the wide node, removed with the program.
struct WideRoots {
    std::map<long, std::string> made;
    ~WideRoots() {
        for (const auto &[n, r] : made) {
            std::string cmd = "rm -rf '" + r + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", r.c_str());
        }
    }
} wide_roots;

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A root of one processor and a tree whose node "wide" has n properties; in
// memory where there is a memory file system, as sysfs and procfs are (a
// disk file system's own look-ups in a directory of 100,000 entries would
// be measured too).
std::string wide_root(long n) {
    if (wide_roots.made.count(n)) return wide_roots.made[n];
    struct stat st;
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp                  ? tmp
                                : stat("/dev/shm", &st) == 0 ? "/dev/shm"
                                                             : "/tmp") +
                    "/configd-bench-wide-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) return "";
    for (const char *d : {"/proc", "/proc/device-tree", "/proc/device-tree/wide"})
        mkdir((t + d).c_str(), 0755);
    put(t + "/proc/cpuinfo", "processor\t: 0\ncpu\t\t: e500v2\nclock\t\t: 800.000000MHz\n\ntimebase\t: 1\n"
                             "platform\t: bench\n");
    put(t + "/proc/device-tree/compatible", std::string("bench,wide\0", 11));
    for (long i = 0; i < n; i++)
        put(t + "/proc/device-tree/wide/p" + std::to_string(i), std::string("\0\0\0\1", 4));
    wide_roots.made[n] = t;
    return t;
}

void WideNodeProbeAndSample(benchmark::State &state) {
    if (!ready(state)) return;
    std::string root = wide_root(state.range(0));
    char err[1024];
    for (auto _ : state) {
        if (lib.sysroot(root.c_str(), err, sizeof err) != 0 || !sample()) {
            state.SkipWithError("the sample of the wide node failed");
            break;
        }
    }
    lib.machine_native();
    state.counters["properties"] = double(state.range(0));
}
BENCHMARK(WideNodeProbeAndSample)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
