// bench_watch.cpp - how soon configd-host --native --watch reports a
// processor taken off line, and put back, on this machine (root only).
//
// One iteration is one trial: a processor other than cpu0 goes off line, the
// time until the host's --events line shows it offline is measured; after a
// quiet pause it goes back on line and the time until the line shows it
// online is measured. Both are measured from the moment the write to the
// processor's online file returns, which is when the kernel has done the
// change and announced it; the kernel's own time for the change (tens of
// milliseconds on a virtual machine) is given apart. The interval is 300 s, so every figure is the change
// descriptor's doing. The counters give the median and the 99th percentile
// of each. The processor is put back on line however the run ends.
//
//   build/bench/bench_watch --benchmark_min_warmup_time=0
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

bool write_sys(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// configd-host writing its lines into a pipe.
struct Host {
    pid_t pid = -1;
    int out = -1;
    std::string buf;

    bool start() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::string prog = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-host";
            execl(prog.c_str(), prog.c_str(), "--native", "--watch", "--interval", "300", "--events",
                  "--json", "--no-state", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return pid > 0;
    }
    // The next line, waiting up to `ms`; "" when none came.
    std::string line(int ms) {
        auto until = clock_type::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count());
            if (left <= 0) return "";
            struct pollfd pf = {out, POLLIN, 0};
            if (poll(&pf, 1, left) <= 0) continue;
            char chunk[65536];
            ssize_t k = read(out, chunk, sizeof chunk);
            if (k <= 0) return "";
            buf.append(chunk, static_cast<size_t>(k));
        }
    }
    ~Host() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// The number after `"key":` in a JSON line, or -1.
double field(const std::string &l, const std::string &key) {
    size_t at = l.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(l.c_str() + at + key.size() + 3);
}

// Milliseconds until a line shows the processor's status becoming `state`, or
// -1; *sample_ms: that sample's own "ms" (its sampling request's time).
double until_status(Host &h, clock_type::time_point t0, int cpu, const std::string &state,
                    double *sample_ms) {
    std::string node = "\"system/board(0)/cpu-unit(" + std::to_string(cpu) + ")\"";
    std::string status = "\"status\":{\"old\":";
    for (;;) {
        std::string l = h.line(10000);
        if (l.empty()) return -1;
        size_t at = l.find(node);
        if (at == std::string::npos) continue;
        size_t s = l.find(status, at);
        if (s != std::string::npos && l.find("\"new\":\"" + state + "\"", s) != std::string::npos) {
            double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
            *sample_ms = field(l, "ms");
            return ms;
        }
    }
}

// The one-minute load average, or -1: other programs' load shows in every figure.
double load_average() {
    double one = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = -1;
        std::fclose(f);
    }
    return one;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// The processor the trials take off line: the highest one but cpu0 (at most
// 14) that this process can, or -1.
int pick_processor() {
    for (int n = 14; n >= 1; --n)
        if (geteuid() == 0 &&
            access(("/sys/devices/system/cpu/cpu" + std::to_string(n) + "/online").c_str(), W_OK) == 0)
            return n;
    return -1;
}

void BM_ProcessorOffAndOnLine(benchmark::State &state) {
    int cpu = pick_processor();
    if (cpu < 0) {
        state.SkipWithError("no processor that this process can take off line");
        return;
    }
    std::string file = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
    Host h;
    if (!h.start() || h.line(30000).empty()) {
        state.SkipWithError("configd-host did not start");
        return;
    }
    struct Guard {
        std::string f;
        ~Guard() { write_sys(f, "1"); }
    } guard{file};
    std::vector<double> off, on, kernel_off, kernel_on, own_off, own_on;
    double load_before = load_average();
    auto quiet = [&] {
        // Longer than the host's gathering time, so each change meets a quiet machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        while (!h.line(1).empty()) {
        }
    };
    for (auto _ : state) {
        auto ms_since = [](clock_type::time_point t) {
            return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
        };
        auto t0 = clock_type::now();
        if (!write_sys(file, "0")) {
            state.SkipWithError("cannot take the processor off line");
            break;
        }
        kernel_off.push_back(ms_since(t0));
        t0 = clock_type::now();
        double own_a = -1, own_b = -1;
        double a = until_status(h, t0, cpu, "offline", &own_a);
        quiet();
        t0 = clock_type::now();
        write_sys(file, "1");
        kernel_on.push_back(ms_since(t0));
        t0 = clock_type::now();
        double b = until_status(h, t0, cpu, "online", &own_b);
        quiet();
        if (a < 0 || b < 0) {
            state.SkipWithError("a change was not reported within 10 s");
            break;
        }
        off.push_back(a);
        on.push_back(b);
        own_off.push_back(own_a);
        own_on.push_back(own_b);
    }
    state.counters["off_p50_ms"] = percentile(off, 0.50);
    state.counters["off_p99_ms"] = percentile(off, 0.99);
    state.counters["on_p50_ms"] = percentile(on, 0.50);
    state.counters["on_p99_ms"] = percentile(on, 0.99);
    std::printf(
        "processor %d, %zu trials: off line p50 %.1f ms, p99 %.1f ms; on line p50 %.1f ms, p99 %.1f ms\n",
        cpu, off.size(), percentile(off, 0.5), percentile(off, 0.99), percentile(on, 0.5),
        percentile(on, 0.99));
    std::printf("the kernel's own time for the change: off line p50 %.1f ms, p99 %.1f ms; "
                "on line p50 %.1f ms, p99 %.1f ms\n",
                percentile(kernel_off, 0.5), percentile(kernel_off, 0.99), percentile(kernel_on, 0.5),
                percentile(kernel_on, 0.99));
    // How long the sample that showed the change took the host itself, apart
    // from when it began: the part of each figure that is the sample's work.
    std::printf("the showing sample's own \"ms\": off line p50 %.1f ms, p99 %.1f ms; on line p50 %.1f ms, "
                "p99 %.1f ms\n",
                percentile(own_off, 0.5), percentile(own_off, 0.99), percentile(own_on, 0.5),
                percentile(own_on, 0.99));
    std::printf("load average %.1f before, %.1f after\n", load_before, load_average());
}
BENCHMARK(BM_ProcessorOffAndOnLine)->Iterations(100)->Unit(benchmark::kMillisecond);

// What a process pays to read memory of its own that it wrote earlier, right
// after a processor came on line, against right after one went off line: one
// byte of each of 400 pages (about what the host's sample touches of its
// own), read as soon as the write to the online file returns. No host runs.
void BM_OwnPagesAfterChange(benchmark::State &state) {
    int cpu = pick_processor();
    if (cpu < 0) {
        state.SkipWithError("no processor that this process can take off line");
        return;
    }
    std::string file = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
    struct Guard {
        std::string f;
        ~Guard() { write_sys(f, "1"); }
    } guard{file};
    constexpr size_t pages = 400, page = 4096;
    std::vector<char> mem(pages * page, 1);
    auto read_all = [&] {
        auto t0 = clock_type::now();
        volatile char sum = 0;
        for (size_t i = 0; i < pages; ++i) sum = static_cast<char>(sum + mem[i * page]);
        return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count() / pages;
    };
    std::vector<double> off, on;
    double load_before = load_average();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (!write_sys(file, "0")) {
            state.SkipWithError("cannot take the processor off line");
            break;
        }
        off.push_back(read_all());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        write_sys(file, "1");
        on.push_back(read_all());
    }
    state.counters["off_us_per_page"] = percentile(off, 0.5);
    state.counters["on_us_per_page"] = percentile(on, 0.5);
    std::printf("processor %d, %zu trials, %zu pages: read after off line p50 %.2f us a page, p99 %.2f; "
                "after on line p50 %.2f us a page, p99 %.2f\n",
                cpu, off.size(), pages, percentile(off, 0.5), percentile(off, 0.99), percentile(on, 0.5),
                percentile(on, 0.99));
    std::printf("load average %.1f before, %.1f after\n", load_before, load_average());
}
BENCHMARK(BM_OwnPagesAfterChange)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
