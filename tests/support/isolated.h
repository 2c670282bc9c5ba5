// isolated.h - runs a test body in a child process of its own.
//
// Some library state lives for the life of a process: the first-sample
// flags, the name table, loaded modules. A body run through run_isolated
// starts from the state the test program had before it and leaves nothing
// behind. GoogleTest failures inside the child are printed by the child; the
// parent fails when the child reports any, crashes, exits some other way or
// (sanitizer builds) leaks.
//
// isolation::spawn and isolation::verdict are the two halves, for a caller
// that runs several children at once (the end-to-end agent's isolated_each)
// or that drops its machine another way (a library loaded with dlopen).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "configd/configd.h"

#if defined(__SANITIZE_ADDRESS__)
#define ISOLATED_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ISOLATED_LEAK_CHECK 1
#endif
#endif
#ifdef ISOLATED_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace isolation {

// The largest value a child can hand back.
constexpr int max_value = 154;

// Failed checks so far in the running test.
inline int failed_checks() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    if (t == nullptr) return 0;
    const ::testing::TestResult *r = t->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); i++) n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

// Starts body in a child process and returns its pid (-1: fork failed). In
// the child, `drop_machine` runs after the body: a simulated machine's system
// root is removed when the machine is dropped, and _exit skips the process's
// exit handlers, which belong to the parent's test run.
inline pid_t spawn(const std::function<int()> &body, const std::function<void()> &drop_machine) {
    int failed_before = failed_checks();
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Nothing may leave the child's body: an exception caught by the test
    // runner would go on to run the remaining tests in the child.
    int value = 0;
    bool failed = false;
    try {
        value = body();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "isolated child: exception: %s\n", e.what());
        failed = true;
    } catch (...) {
        std::fprintf(stderr, "isolated child: unknown exception\n");
        failed = true;
    }
    if (!failed && (value < 0 || value > max_value)) {
        std::fprintf(stderr, "isolated child: value %d is not 0..%d\n", value, max_value);
        failed = true;
    }
    failed = failed || failed_checks() != failed_before;
    if (drop_machine) drop_machine();
#ifdef ISOLATED_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "isolated child: leaks found\n");
        failed = true;
    }
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    // Exit statuses 100 + value carry the value; anything else (a stray
    // exit, a sanitizer's report, an abort) is a failure.
    _exit(failed ? 255 : 100 + value);
}

// The child's value from its wait status, or -1 after recording a failure
// whose message begins with `what` when that is not empty.
inline int verdict(int status, const std::string &what) {
    std::string w = what.empty() ? "" : what + ": ";
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << w << "the isolated child died of signal " << WTERMSIG(status);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        ADD_FAILURE() << w << "the isolated child reported failures (see above)";
        return -1;
    }
    if (WEXITSTATUS(status) < 100) {
        ADD_FAILURE() << w << "the isolated child exited with status " << WEXITSTATUS(status)
                      << " (see above)";
        return -1;
    }
    return WEXITSTATUS(status) - 100;
}

// spawn and verdict for one child, waited for.
inline int run(const std::function<int()> &body, const std::function<void()> &drop_machine,
               const std::string &what = "") {
    pid_t pid = spawn(body, drop_machine);
    if (pid < 0) {
        ADD_FAILURE() << (what.empty() ? "" : what + ": ") << "fork: " << strerror(errno);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return verdict(status, what);
}

}  // namespace isolation

// Runs body in a child of a test program linked with the library; returns
// its result (0..154). The parent records a failure when the child fails,
// crashes or leaks, and then returns -1.
inline int run_isolated_value(const std::function<int()> &body) {
    return isolation::run(body, [] { configd_machine_native(); });
}

inline void run_isolated(const std::function<void()> &body) {
    run_isolated_value([&] {
        body();
        return 0;
    });
}
