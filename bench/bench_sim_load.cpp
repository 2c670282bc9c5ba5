// Loading simulated machines: a generated machine of N nodes (firmware and
// kernel trees of N/2 nodes each, a disk device node and link for every
// tenth kernel node, interfaces and an instance file), parsed, checked and
// given its system root. The figure that matters: 10,000 nodes well under a
// second.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "configd/configd.h"
#include "sysif/sim.h"

// The host imports the static core refers to; nothing here samples.
extern "C" {
int ddlPrintf(const char *, const char *) { return 0; }
jmp_buf configd_error_env;
int g_index;
}

namespace {

using json = nlohmann::ordered_json;

// A machine of about n nodes with the usual shape: boards of controllers of
// disks, so that the trees are a few levels deep and wide.
std::string generate(int n)
{
    json fw_root = {{"props", {{"name", "QXRT,Mirova"}, {"banner-name", "bench"}}}, {"children", json::array()}};
    json k_root = {{"binding", "rootnex"}, {"instance", 0}, {"children", json::array()}};
    json devices = json::object(), links = json::object(), inst = json::array();
    int made = 0, disk = 0;
    for (int b = 0; made < n; b++) {
        std::string bus = "sbus@" + std::to_string(b) + ",0";
        json fb = {{"props", {{"name", "sbus"}, {"reg", {b, 0}}}}, {"children", json::array()}};
        json kb = {{"binding", "sbus"}, {"bus_addr", std::to_string(b) + ",0"}, {"instance", b},
                   {"children", json::array()}};
        made += 2;
        for (int c = 0; c < 8 && made < n; c++) {
            std::string ctl = "esp@" + std::to_string(c) + ",800000";
            json fc = {{"props", {{"name", "esp"}, {"reg", {c, 0x800000}}, {"device_type", "scsi"}}},
                       {"children", json::array()}};
            json kc = {{"binding", "esp"}, {"bus_addr", std::to_string(c) + ",800000"},
                       {"instance", b * 8 + c}, {"children", json::array()}};
            made += 2;
            for (int t = 0; t < 8 && made < n; t++, disk++) {
                fc["children"].push_back({{"props", {{"name", "sd"}, {"reg", {t, 0}}}}});
                kc["children"].push_back({{"binding", "sd"}, {"bus_addr", std::to_string(t) + ",0"},
                                          {"instance", disk}, {"props", {{"target", t}, {"lun", 0}}}});
                made += 2;
                if (disk % 5 == 0) {
                    std::string phys = "/" + bus + "/" + ctl + "/sd@" + std::to_string(t) + ",0";
                    std::string node = "/devices" + phys + ":c,raw";
                    devices[node] = {{"dkinfo", {{"controller", "esp"}, {"type", 4}, {"drive", "sd"}, {"unit", disk}}}};
                    links["/dev/rdsk/c" + std::to_string(b * 8 + c) + "t" + std::to_string(t) + "d0s2"] =
                        "../../devices" + phys + ":c,raw";
                    inst.push_back({phys, disk, "sd"});
                }
            }
            fb["children"].push_back(std::move(fc));
            kb["children"].push_back(std::move(kc));
        }
        fw_root["children"].push_back(std::move(fb));
        k_root["children"].push_back(std::move(kb));
    }
    json m = {{"sysinfo", {{"hostname", "bench"}, {"platform", "QXRT,Mirova"}}},
              {"firmware", {{"root", fw_root}}},
              {"kernel", {{"root", k_root}}},
              {"devices", devices},
              {"links", links},
              {"path_to_inst", inst},
              {"network", {{"interfaces", {{{"name", "lo0"}, {"address", "127.0.0.1"}},
                                           {{"name", "hme0"}, {"address", "10.0.0.1"}}}}}}};
    return m.dump();
}

void BM_ParseMachine(benchmark::State &state)
{
    std::string text = generate(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string err;
        auto m = sysif::parse_machine(text.data(), text.size(), "bench", &err);
        if (!m)
            state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(m);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

// The whole load as a host sees it: read the file, check it, build the root,
// drop the machine it replaces.
void BM_LoadMachine(benchmark::State &state)
{
    std::string text = generate(static_cast<int>(state.range(0)));
    char path[] = "/tmp/bench-machine-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the machine file");
        return;
    }
    close(fd);
    for (auto _ : state) {
        char err[512];
        if (configd_machine_load(path, err, sizeof err) != 0) {
            state.SkipWithError(err);
            break;
        }
    }
    configd_machine_native();
    unlink(path);
}

} // namespace

BENCHMARK(BM_ParseMachine)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMachine)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
