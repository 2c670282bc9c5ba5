// isolated.h - runs a test body in a child process of its own.
//
// Some library state lives for the life of a process: the first-sample
// flags, the name table, loaded modules. A body run through run_isolated
// starts from the state the test program had before it and leaves nothing
// behind. GoogleTest failures inside the child are printed by the child; the
// parent fails when the child reports any. In sanitizer builds the child runs
// the leak check before it exits.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>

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

namespace isolated_detail {
[[noreturn]] inline void finish_child(int value, bool failed) {
    // A simulated machine's system root is removed when the machine is
    // dropped; _exit below skips the removal that exit() would do.
    configd_machine_native();
#ifdef ISOLATED_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "leaks found in the isolated child\n");
        failed = true;
    }
#endif
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failed ? 255 : value);
}
}  // namespace isolated_detail

// Runs body in a child; returns its int result (0..254). The parent records
// a failure when the child fails, crashes or leaks, and then returns -1.
inline int run_isolated_value(const std::function<int()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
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
        isolated_detail::finish_child(value & 0xff, failed || ::testing::Test::HasFailure());
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "isolated child died of signal " << WTERMSIG(status);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        ADD_FAILURE() << "isolated child reported failures (see above)";
        return -1;
    }
    return WEXITSTATUS(status);
}

inline void run_isolated(const std::function<void()> &body) {
    run_isolated_value([&] {
        body();
        return 0;
    });
}
