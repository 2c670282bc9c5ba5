// testhost.h - a small host for tests: it supplies the library's three
// imports (ddlPrintf, configd_error_env, g_index), records every log entry so
// that messages can be asserted exactly, and runs a call under the host's
// jump buffer to report whether it ended in a fatal exit.
#pragma once

#include <string>
#include <vector>

struct LogEntry {
    std::string level;
    std::string text;
    bool operator==(const LogEntry &o) const { return level == o.level && text == o.text; }
};

// Every ddlPrintf call since the last th_clear_log(), in order.
const std::vector<LogEntry> &th_log();
void th_clear_log();
// The texts of the log entries with the given level, in order.
std::vector<std::string> th_log_texts(const char *level = "error");
// When set, log entries are also echoed to standard error (debugging aid).
void th_echo_log(bool on);

// Runs fn(arg) with configd_error_env established. Returns true when the call
// ended through the fatal exit, false when it returned normally. The frame
// that holds the jump buffer has nothing to destroy; fn must not keep objects
// with destructors alive across a call that may end the sample.
bool th_fatal(void (*fn)(void *), void *arg);

template <class F>
bool th_fatal(F &&f) {
    return th_fatal(
        +[](void *p) { (*static_cast<F *>(p))(); }, static_cast<void *>(&f));
}
