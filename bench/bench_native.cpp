// bench_native: what a sample of the machine the benchmark runs on costs
// through the native backend, measured as a host agent sees it (libconfigd.so
// loaded with dlopen).
//
//   NativeSteadySample   a sample of the unchanged machine: the uevent
//                        counter stands still, so nothing is probed again
//   NativeProbeAndSample the backend dropped first (configd_machine_native),
//                        so each sample probes the machine and builds its
//                        shadow root again
//
// The system calls of a steady sample are counted by bench/native_calls.sh
// (strace -c), which is the figure that does not vary with the load of a
// shared machine.
#include <dlfcn.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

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
    bool load() {
        setenv("VELMOHOME", CONFIGD_MODULE_HOME, 0);
        unsetenv("CONFIGD_MACHINE");
        h = dlopen(CONFIGD_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return false;
        get_properties = reinterpret_cast<decltype(get_properties)>(dlsym(h, "config_get_properties"));
        machine_native = reinterpret_cast<decltype(machine_native)>(dlsym(h, "configd_machine_native"));
        return get_properties != nullptr && machine_native != nullptr;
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

}  // namespace
