// End-to-end: a sample that runs out of memory at any allocation point must
// end in the host's jump buffer with the allocator's message, and must not
// stop the library: the next sample gives exactly the rows, topology file and
// counters of a clean run, and nothing leaks (LeakSanitizer in the sanitizer
// build).
//
// Two loops per bundled machine, each with the failure once (persistent 0)
// and from then on (persistent 1):
// - the first sample, which also initialises the library, loads the modules
//   and reads the firmware: one fresh process per allocation point;
// - a steady-state sample after two clean ones: one process, every point in
//   turn.
// Every point is tried for the workstation. For the larger server the first-
// sample loop takes the first 64 points, then every SERVER_STRIDE-th, then the
// last few; CONFIGD_E2E_FULL=1 (the nightly run) takes every point. The
// first-sample points run in parallel children (CONFIGD_E2E_JOBS, default
// the processors, at most 8).
#include <cerrno>
#include <cstring>

#include "agent.h"

namespace {

using namespace e2e;

constexpr long SERVER_STRIDE = 7;

// CONFIGD_E2E_POINT=N tries allocation N only (to look into one failure).
long only_point() {
    const char *p = getenv("CONFIGD_E2E_POINT");
    return p != nullptr ? atol(p) : 0;
}

bool full_run() {
    const char *f = getenv("CONFIGD_E2E_FULL");
    return f != nullptr && *f != '\0' && strcmp(f, "0") != 0;
}

// The messages an allocator leaves when it cannot have the memory.
bool is_allocator_message(const std::string &text) {
    std::string tail = std::string(": ") + strerror(ENOMEM) + "\n";
    for (const char *what : {"malloc", "calloc", "strdup (malloc)"})
        if (text == what + tail) return true;
    return false;
}

// One failed sample: checks how it ended. Returns false when the sample
// completed instead (n passed its allocation count).
bool fail_one(Agent &a, long n, int persistent, const std::string &where) {
    th_clear_log();
    a.fail_alloc(n, persistent);
    bool completed = a.sample();
    long count = a.alloc_count();
    a.fail_alloc(0, 0);
    if (completed) {
        EXPECT_LT(count, n) << where << ": completed although allocation " << n << " failed";
        return false;
    }
    // The failed allocation was the last one: the road to the jump buffer
    // allocates nothing more.
    EXPECT_EQ(count, n) << where;
    Strings errors = th_log_texts("error");
    EXPECT_TRUE(!errors.empty() && is_allocator_message(errors.back()))
        << where << ": the last message is " << (errors.empty() ? "(none)" : errors.back());
    return true;
}

// The sample after a failed one: exactly the clean run's result.
void expect_recovered(Agent &a, const Machine &m, const Clean &clean, const std::string &where) {
    th_clear_log();
    ASSERT_TRUE(a.sample()) << where << ": the sample after the failed one ended fatally";
    EXPECT_EQ(th_log_texts("error"), Strings{}) << where;
    Snapshot p = publish(a, m);
    EXPECT_EQ(check(p, a.tree()), "") << where;
    EXPECT_EQ(p.text(), clean.text) << where << ": rows or topology file differ from a clean run";
    EXPECT_EQ(a.model_changes(), clean.model) << where;
    EXPECT_EQ(a.config_changes(), clean.config) << where;
    EXPECT_EQ(cfg_dir_entries(a.root()), std::set<std::string>{m.topology_name()})
        << where << ": something besides the topology file was left behind";
}

class Failures : public ::testing::TestWithParam<std::tuple<std::string, int>> {
protected:
    Machine m = Machine::bundled(std::get<0>(GetParam()));
    int persistent = std::get<1>(GetParam());
};

// The first "system" request of a fresh library, failing at allocation n;
// the points run in parallel children.
TEST_P(Failures, FirstSample) {
    Clean clean = clean_run(m, 1);
    ASSERT_GT(clean.first_allocs, 0);
    long stride = (m.name == "workstation" || full_run()) ? 1 : SERVER_STRIDE;
    std::vector<long> points;
    for (long n = 1; n <= clean.first_allocs + 1;
         n += (n < 64 || n + stride > clean.first_allocs) ? 1 : stride)
        if (only_point() == 0 || n == only_point()) points.push_back(n);
    auto where = [&](long n) { return m.name + " first sample, allocation " + std::to_string(n); };
    std::map<long, int> results = isolated_each(
        points,
        [&](long n) {
            TempDir tmp;
            Agent *a = start(m, tmp);
            if (a == nullptr) return 0;
            if (!fail_one(*a, n, persistent, where(n))) return 3;
            expect_recovered(*a, m, clean, where(n));
            return 0;
        },
        where, parallel_jobs());
    // Every point but the one past the end fails; that one completes.
    for (const auto &[n, v] : results) {
        if (v >= 0) {
            EXPECT_EQ(v, n > clean.first_allocs ? 3 : 0) << where(n);
        }
    }
    printf("%s: the first sample makes %ld allocations; %zu points tried\n", m.name.c_str(),
           clean.first_allocs, results.size());
}

// A steady-state sample failing at allocation n, in one process.
TEST_P(Failures, SteadySample) {
    Clean clean = clean_run(m, 3);
    ASSERT_GT(clean.last_allocs, 0);
    isolated([&] {
        TempDir tmp;
        Agent *a = start(m, tmp);
        if (a == nullptr) return;
        ASSERT_TRUE(a->sample());
        ASSERT_TRUE(a->sample());
        long n = 1;
        int bad = 0;
        for (; bad < 10; n++) {
            if (only_point() > 0 && n != only_point()) {
                if (n > only_point()) break;
                continue;
            }
            std::string where = m.name + " steady sample, allocation " + std::to_string(n);
            int before = failed_checks();
            if (!fail_one(*a, n, persistent, where)) break;
            expect_recovered(*a, m, clean, where);
            if (failed_checks() != before) bad++;
        }
        if (only_point() == 0) {
            EXPECT_EQ(n, clean.last_allocs + 1) << "the sample completed before its last allocation failed";
        }
    });
    printf("%s: a steady-state sample makes %ld allocations\n", m.name.c_str(), clean.last_allocs);
}

INSTANTIATE_TEST_SUITE_P(Machines, Failures,
                         ::testing::Combine(::testing::ValuesIn(bundled_names()), ::testing::Values(0, 1)),
                         [](const auto &info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "_persistent" : "_once");
                         });

}  // namespace
