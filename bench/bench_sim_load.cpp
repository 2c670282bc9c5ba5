// Loading simulated machines: the machines configd-genmachine writes for
// about 1,000, 10,000 and 40,000 nodes (--nodes N, written as the program
// writes them), read from a file the way a host loads them.
//
//   BM_ParseMachine/N   reading and checking the description alone (no root),
//                       from a text in memory (parse_machine copies it once
//                       to give the parser its padding)
//   BM_ReadMachine/N    the same from the file, as a load reads it
//   BM_FirstLoad/N      configd_machine_load with no machine loaded: read,
//                       check, build the system root
//   BM_ReplaceMachine/N configd_machine_load over a loaded machine: read,
//                       check, build the new root with carried files and
//                       moved modification times, drop the old root. The
//                       two machines it alternates between differ by one
//                       disk link and the instance file, the usual change
//                       between two samples.
//
// The figures that matter, for the 40,000-node machine (the 50k machine
// once sampled): a first load within 0.5 s and a replacement within 0.3 s;
// docs/performance.md ("Loading machines") holds the latest run and where
// the time goes.
//
//   bench_sim_load --benchmark_filter=Load
//   CONFIGD_BENCH_NODES=10000 bench_sim_load
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "configd/configd.h"
#include "configd/system.h"
#include "sysif/engine/machine_model.h"

#include "tools/gen_machine.h"

// The host imports the static core refers to; nothing here samples.
extern "C" {
int ddlPrintf(const char *, const char *) { return 0; }
jmp_buf configd_error_env;
int g_index;
}

namespace {

// One generated machine of a size, and a variant of it for replacement.
struct Files {
    std::string text;     // the machine's description
    std::string path;     // ... written to a file
    std::string variant;  // the same machine with one disk link less and a shorter instance file
};

std::string write_temp(const std::string &text) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/bench-machine-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return "";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) {
        unlink(name.data());
        return "";
    }
    return name.data();
}

std::map<long, Files> made;

const Files *files_for(long nodes) {
    auto it = made.find(nodes);
    if (it != made.end()) return it->second.path.empty() ? nullptr : &it->second;
    Files &f = made[nodes];
    genmachine::Params p;
    if (!genmachine::pick_for_nodes(nodes, genmachine::Count::Sample, p).empty()) return nullptr;
    genmachine::json m = genmachine::generate(p);
    f.text = m.dump(1);
    // A disk vanished: its last link and its instance line go.
    auto &links = m["links"];
    if (!links.empty()) links.erase(std::prev(links.end()).key());
    auto &inst = m["path_to_inst"];
    if (!inst.empty()) inst.erase(inst.size() - 1);
    std::string variant = m.dump(1);
    f.path = write_temp(f.text);
    f.variant = write_temp(variant);
    return f.path.empty() || f.variant.empty() ? nullptr : &f;
}

void BM_ParseMachine(benchmark::State &state) {
    const Files *f = files_for(state.range(0));
    if (f == nullptr) {
        state.SkipWithError("cannot generate the machine");
        return;
    }
    for (auto _ : state) {
        std::string err;
        auto m = sysif::parse_machine(f->text.data(), f->text.size(), "bench", &err);
        if (!m) {
            state.SkipWithError(err.c_str());
            break;
        }
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(f->text.size());
}

// The parse part of a load: the file read and checked as configd_machine_load
// reads it, without the system root.
void BM_ReadMachine(benchmark::State &state) {
    const Files *f = files_for(state.range(0));
    if (f == nullptr) {
        state.SkipWithError("cannot generate the machine");
        return;
    }
    for (auto _ : state) {
        std::string err;
        auto m = sysif::read_machine(f->path.c_str(), &err);
        if (!m) {
            state.SkipWithError(err.c_str());
            break;
        }
        benchmark::DoNotOptimize(m);
    }
}

void BM_FirstLoad(benchmark::State &state) {
    const Files *f = files_for(state.range(0));
    if (f == nullptr) {
        state.SkipWithError("cannot generate the machine");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        configd_machine_native();  // dropping the last machine is not a first load's cost
        state.ResumeTiming();
        char err[512];
        if (configd_machine_load(f->path.c_str(), err, sizeof err) != 0) {
            state.SkipWithError(err);
            break;
        }
    }
    configd_machine_native();
}

void BM_ReplaceMachine(benchmark::State &state) {
    const Files *f = files_for(state.range(0));
    char err[512];
    if (f == nullptr || configd_machine_load(f->path.c_str(), err, sizeof err) != 0) {
        state.SkipWithError("cannot load the machine");
        return;
    }
    // The host's own file in the old root, carried over every time. Written
    // through the layer as the library writes it: asking for the root's path
    // would put the lazy root's device entries on disk.
    int fd = sif_open("/var/opt/VELMOagent/cfg/Halvixv7.tree", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || sif_write(fd, "tree\n", 5) != 5) {
        state.SkipWithError("cannot write the host's file");
        return;
    }
    sif_close(fd);
    bool variant = true;
    for (auto _ : state) {
        const std::string &next = variant ? f->variant : f->path;
        if (configd_machine_load(next.c_str(), err, sizeof err) != 0) {
            state.SkipWithError(err);
            break;
        }
        variant = !variant;
    }
    configd_machine_native();
}

std::vector<long> sizes() {
    std::vector<long> out;
    const char *s = getenv("CONFIGD_BENCH_NODES");
    std::stringstream ss(s != nullptr && *s != '\0' ? s : "1000,10000,40000");
    std::string item;
    while (std::getline(ss, item, ','))
        if (atol(item.c_str()) > 0) out.push_back(atol(item.c_str()));
    return out;
}

void sized(benchmark::internal::Benchmark *b) {
    for (long n : sizes()) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Removes the machine files at exit.
struct Cleanup {
    ~Cleanup() {
        configd_machine_native();
        for (const auto &m : made) {
            if (!m.second.path.empty()) unlink(m.second.path.c_str());
            if (!m.second.variant.empty()) unlink(m.second.variant.c_str());
        }
    }
} cleanup;

}  // namespace

BENCHMARK(BM_ParseMachine)->Apply(sized);
BENCHMARK(BM_ReadMachine)->Apply(sized);
BENCHMARK(BM_FirstLoad)->Apply(sized);
BENCHMARK(BM_ReplaceMachine)->Apply(sized);
