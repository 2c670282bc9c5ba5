// The host's SIGALRM around the interface scan's DLPI waits: the host's
// disposition and its pending alarm or interval timer (less the time the wait took) are back
// after every wait, a wait that timed out and a scan that ended in the fatal
// exit included. With a simulated machine SIGALRM and the alarm are the
// layer's own; the process's real SIGALRM must stay untouched then. On the
// running system the layer's signal() must give back the whole disposition
// that the host set with sigaction(), not only its handler.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "configd/internal.h"
#include "configd/networks.h"
#include "isolated.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

// hme0's attach is never answered (the wait lasts the whole 60 seconds of
// simulated time); hme1 answers at once.
const char machine[] = R"({"network": {"interfaces": [{"name": "hme0", "address": "10.1.2.3"},
      {"name": "hme1", "address": "10.1.2.4"}]},
      "devices": {"/dev/hme": {"dlpi": {"ppas": {"0": {"attach": "none"},
                                                 "1": {"address": "8:0:20:aa:bb:cd"}}}}}})";

int host_alarms = 0;
void host_handler(int) { host_alarms++; }

bool load_machine() {
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/host_alarm_machine.json";
    std::ofstream(path) << machine;
    char err[512] = "";
    int rc = configd_machine_load(path.c_str(), err, sizeof err);
    EXPECT_EQ(rc, 0) << err;
    return rc == 0;
}

// The disposition SIGALRM has now, left as it is.
sif_sighandler_t current_handler() {
    sif_sighandler_t h = sif_signal(SIGALRM, SIG_DFL);
    sif_signal(SIGALRM, h);
    return h;
}

TEST(HostAlarm, HandlerAndPendingAlarmComeBackAfterTheWaits) {
    struct Case {
        unsigned host_alarm;
        unsigned left_after;  // the 60-second time-out ran in between
    } cases[] = {{100, 40}, {61, 1}, {30, 1}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("host alarm " + std::to_string(c.host_alarm));
        run_isolated([&] {
            if (!load_machine()) return;
            sif_signal(SIGALRM, host_handler);
            sif_alarm(c.host_alarm);
            th_clear_log();
            ASSERT_EQ(network_search(0), 0);
            std::vector<std::string> log = th_log_texts();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front(), "attach failed: timeout waiting for attach acknowledgement\n");
            EXPECT_EQ(host_alarms, 0) << "the host's handler ran for the scan's own alarm";
            EXPECT_TRUE(current_handler() == host_handler) << "the host's handler is gone";
            unsigned left = sif_alarm(0);
            EXPECT_EQ(left, c.left_after);
            // An alarm that came due during the wait still reaches the host.
            if (left != 0) {
                sif_alarm(left);
                sif_sleep(left);
                EXPECT_EQ(host_alarms, 1);
            }
            free_network_data();
        });
    }
}

// An interval timer that came due during the 60-second wait: the host gets
// the missed expiry at once and the timer goes on in its old phase (due at
// 50 s, then every 20 s: next at 70 s, 10 s after the wait).
TEST(HostAlarm, IntervalTimerDueInTheWaitTicksAndKeepsItsPhase) {
    run_isolated([] {
        if (!load_machine()) return;
        sif_signal(SIGALRM, host_handler);
        struct itimerval t = {{20, 0}, {50, 0}}, off = {}, left;
        ASSERT_EQ(sif_setitimer(ITIMER_REAL, &t, nullptr), 0);
        ASSERT_EQ(network_search(0), 0);
        EXPECT_EQ(host_alarms, 1);
        EXPECT_TRUE(current_handler() == host_handler);
        ASSERT_EQ(sif_setitimer(ITIMER_REAL, &off, &left), 0);
        EXPECT_EQ(left.it_value.tv_sec, 10);
        EXPECT_EQ(left.it_interval.tv_sec, 20);
        free_network_data();
    });
}

// Each allocation of the scan fails in turn: right after the fatal exit,
// before any recovery, the host's handler is in place and its alarm has what
// it had less the simulated time the scan spent.
TEST(HostAlarm, FatalExitLeavesTheHostsAlarmInPlace) {
    run_isolated([] {
        int fatal_waits = 0;
        for (long n = 1;; n++) {
            ASSERT_LT(n, 1000);
            if (!load_machine()) return;
            sif_signal(SIGALRM, host_handler);
            sif_alarm(100);
            time_t start = sif_time(nullptr);
            configd_fail_alloc(n, 0);
            bool fatal = th_fatal([] { network_search(0); });
            configd_fail_alloc(0, 0);
            time_t spent = sif_time(nullptr) - start;
            if (fatal && spent > 0) fatal_waits++;
            EXPECT_TRUE(current_handler() == host_handler) << "allocation " << n;
            EXPECT_EQ(sif_alarm(0), unsigned(100 - spent)) << "allocation " << n;
            EXPECT_EQ(host_alarms, 0);
            networks_recover();
            free_network_data();
            if (!fatal) break;
        }
        EXPECT_GT(fatal_waits, 0) << "no fatal exit came after a wait";
    });
}

bool same_action(const struct sigaction &a, const struct sigaction &b) {
    if (a.sa_flags != b.sa_flags) return false;
    if ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler)
        return false;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
    return true;
}

volatile sig_atomic_t real_signo = 0;
void real_handler(int sig, siginfo_t *info, void *) { real_signo = info != nullptr ? info->si_signo : -sig; }

struct sigaction host_action() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = real_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    return sa;
}

// With a simulated machine the scan's waits and time-outs never touch the
// process's real SIGALRM: a real three-argument handler and a real pending
// timer of the host are exactly as they were.
TEST(HostAlarm, SimulatedWaitsLeaveTheRealSignalAndTimerAlone) {
    run_isolated([] {
        if (!load_machine()) return;
        struct sigaction set = host_action(), sa, after;
        ASSERT_EQ(sigaction(SIGALRM, &set, &sa), 0);
        ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);  // as the system reports it
        struct itimerval t = {{0, 0}, {50, 0}}, left;
        ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
        ASSERT_EQ(network_search(0), 0);
        ASSERT_EQ(sigaction(SIGALRM, nullptr, &after), 0);
        EXPECT_TRUE(same_action(sa, after));
        ASSERT_EQ(getitimer(ITIMER_REAL, &left), 0);
        EXPECT_GE(left.it_value.tv_sec, 45);
        alarm(0);
        free_network_data();
    });
}

// On the running system the layer's signal() is the process's own. The wait
// replaces the host's disposition and puts back the handler it was given;
// the whole disposition must come back (a three-argument handler with its
// flags and mask), and the host's real alarm with it.
TEST(HostAlarm, RunningSystemGetsTheWholeDispositionBack) {
    run_isolated([] {
        configd_machine_native();
        struct sigaction set = host_action(), sa, after;
        ASSERT_EQ(sigaction(SIGALRM, &set, &sa), 0);
        ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);  // as the system reports it
        alarm(100);

        // What the scan does around one wait, through the layer.
        unsigned host_left = sif_alarm(0);
        sif_sighandler_t host = sif_signal(SIGALRM, [](int) {});
        sif_alarm(60);
        sif_alarm(0);
        sif_signal(SIGALRM, host);
        sif_alarm(host_left);

        ASSERT_EQ(sigaction(SIGALRM, nullptr, &after), 0);
        EXPECT_TRUE(same_action(sa, after)) << "flags " << std::hex << after.sa_flags;
        unsigned left = alarm(0);
        EXPECT_GE(left, 99u);
        EXPECT_LE(left, 100u);
        raise(SIGALRM);
        EXPECT_EQ(real_signo, SIGALRM) << "the handler did not get its siginfo";
    });
}

volatile sig_atomic_t ticks = 0;
void tick_handler(int) { ticks = ticks + 1; }

long long monotonic_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long long usec(const struct timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec; }

// A host ticking every 200 ms with setitimer: after interface scans of the
// running system and of a simulated machine its timer still has its
// interval, and its next expiry is where the old phase puts it (the ticks
// come at the first expiry plus whole intervals), to the millisecond. The
// readings are the host's own timer; the clock only places them.
TEST(HostAlarm, IntervalTimerKeepsItsIntervalAndPhase) {
    constexpr long long interval = 200000, first = 150000, tolerance = 1000;
    for (bool native : {true, false}) {
        SCOPED_TRACE(native ? "running system" : "simulated machine");
        run_isolated([&] {
            if (native)
                configd_machine_native();
            else if (!load_machine())
                return;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = tick_handler;
            sa.sa_flags = SA_RESTART;
            sigemptyset(&sa.sa_mask);
            ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
            struct itimerval t = {{0, interval}, {0, first}}, now;
            long long start = monotonic_usec();
            ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
            for (int i = 0; i < 3; i++) {
                ASSERT_EQ(network_search(0), 0);
                free_network_data();
            }
            ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
            long long at = monotonic_usec();
            struct itimerval off = {};
            setitimer(ITIMER_REAL, &off, nullptr);
            EXPECT_EQ(usec(now.it_interval), interval);
            long long since_first = at - (start + first);
            long long expected = since_first < 0 ? -since_first : interval - since_first % interval;
            long long drift = usec(now.it_value) - expected;
            // A reading just before an expiry and one just after it differ by a whole interval.
            if (drift > interval / 2) drift -= interval;
            if (drift < -interval / 2) drift += interval;
            EXPECT_LE(drift < 0 ? -drift : drift, tolerance)
                << "left " << usec(now.it_value) << " us, expected " << expected << " us";
        });
    }
}

// A host's one-shot alarm on the running system is left as alarm() set it:
// still pending for what it had left, and no interval.
TEST(HostAlarm, AOneShotAlarmOfTheHostStaysOnTheRunningSystem) {
    run_isolated([] {
        configd_machine_native();
        sif_signal(SIGALRM, host_handler);
        alarm(100);
        ASSERT_EQ(network_search(0), 0);
        free_network_data();
        struct itimerval now;
        ASSERT_EQ(getitimer(ITIMER_REAL, &now), 0);
        unsigned left = alarm(0);
        EXPECT_GE(left, 99u);
        EXPECT_LE(left, 100u);
        EXPECT_EQ(usec(now.it_interval), 0);
        EXPECT_EQ(host_alarms, 0);
    });
}

}  // namespace
