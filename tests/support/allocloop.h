// allocloop.h - the allocation failure loop of the fault tests: allocation
// 1, 2, ... of an operation fails in turn until the operation completes,
// and each failure must end in the jump buffer with the allocator's message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "testhost.h"

// Success when the log holds exactly one error entry and it is an
// allocator's message ("calloc ...", "malloc ...", "strdup (malloc) ...").
inline ::testing::AssertionResult one_allocation_message() {
    std::vector<std::string> errs = th_log_texts();
    if (errs.size() != 1) return ::testing::AssertionFailure() << errs.size() << " error entries";
    const std::string &e = errs[0];
    if (e.rfind("calloc", 0) == 0 || e.rfind("malloc", 0) == 0 || e.rfind("strdup (malloc)", 0) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not an allocator's message: " << e;
}

// Runs `attempt` (which says whether it ended in the fatal exit, as
// th_fatal does) with allocation n = 1, 2, ... failing (and every later one
// too when `persistent`) until a run ends without the fatal exit. `before`
// sets the stage of each run; after each fatal one the log must hold one
// allocation message and `after(n)` checks the recovery. Stops at the first
// fatal failure of a check. Returns the n of the run that completed (the
// number of allocations the operation makes, plus one).
inline long each_allocation_failing(bool persistent, const std::function<void()> &before,
                                    const std::function<bool()> &attempt,
                                    const std::function<void(long)> &after) {
    long n = 1;
    for (;; n++) {
        before();
        th_clear_log();
        configd_fail_alloc(n, persistent ? 1 : 0);
        bool fatal = attempt();
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        EXPECT_TRUE(one_allocation_message()) << "allocation " << n;
        after(n);
        if (::testing::Test::HasFatalFailure()) break;
    }
    return n;
}
