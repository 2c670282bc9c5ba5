// bench_wide_node: a native sample of a machine whose device tree has one
// node of many properties (1,000, 10,000 and 100,000), below a root prefix:
// the probe reads the node, the engine answers the library's walk over its
// properties. Both are linear, so ten times the properties cost about ten
// times the time (the test of the firmware walk counts the work at the
// smaller sizes; this measures the larger ones).
//
//   WideNodeProbeAndSample/N   the root chosen again before each sample, so
//                              each one probes it and builds its machine
#include <dlfcn.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

int ddlPrintf(const char *, const char *) { return 0; }

namespace {

struct Library {
    void *h = nullptr;
    int (*get_properties)(char **, const char *, int, int, char **) = nullptr;
    int (*sysroot)(const char *, char *, size_t) = nullptr;
    bool load() {
        setenv("VELMOHOME", CONFIGD_MODULE_HOME, 0);
        unsetenv("CONFIGD_MACHINE");
        h = dlopen(CONFIGD_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return false;
        get_properties = reinterpret_cast<decltype(get_properties)>(dlsym(h, "config_get_properties"));
        sysroot = reinterpret_cast<decltype(sysroot)>(dlsym(h, "configd_machine_sysroot"));
        return get_properties != nullptr && sysroot != nullptr;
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

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::map<long, std::string> made;

// The roots go with the program.
struct Cleanup {
    ~Cleanup() {
        for (const auto &[n, r] : made) {
            std::string cmd = "rm -rf '" + r + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", r.c_str());
        }
    }
} cleanup;

// A root of one processor and a tree whose node "wide" has n properties.
std::string make_root(long n) {
    if (made.count(n)) return made[n];
    // In memory where there is a memory file system, as sysfs and procfs
    // are: a disk file system's own lookups in a directory of 100,000
    // entries would be measured too.
    struct stat st;
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    std::string t = base + "/configd-bench-wide-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) return "";
    std::string r = t;
    for (const char *d : {"/proc", "/proc/device-tree", "/proc/device-tree/wide"})
        mkdir((r + d).c_str(), 0755);
    put(r + "/proc/cpuinfo", "processor\t: 0\ncpu\t\t: e500v2\nclock\t\t: 800.000000MHz\n\ntimebase\t: 1\n"
                             "platform\t: bench\n");
    put(r + "/proc/device-tree/compatible", std::string("bench,wide\0", 11));
    for (long i = 0; i < n; i++)
        put(r + "/proc/device-tree/wide/p" + std::to_string(i), std::string("\0\0\0\1", 4));
    made[n] = r;
    return r;
}

void WideNodeProbeAndSample(benchmark::State &state) {
    static bool loaded = lib.load();
    if (!loaded) {
        state.SkipWithError("libconfigd.so cannot be loaded");
        return;
    }
    std::string root = make_root(state.range(0));
    char err[1024];
    for (auto _ : state) {
        if (lib.sysroot(root.c_str(), err, sizeof err) != 0 || !sample()) {
            state.SkipWithError("the sample of the wide node failed");
            return;
        }
    }
    state.counters["properties"] = double(state.range(0));
}

BENCHMARK(WideNodeProbeAndSample)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
