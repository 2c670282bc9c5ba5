#include "testhost.h"

#include <setjmp.h>

#include <cstdio>

extern "C" {
// The host's imports, exported from the test executable so that a library
// loaded with dlopen resolves them here too.
__attribute__((visibility("default"))) jmp_buf configd_error_env;
__attribute__((visibility("default"))) int g_index;
__attribute__((visibility("default"))) int ddlPrintf(const char *level, const char *text);
}

namespace {
std::vector<LogEntry> &log_store() {
    static std::vector<LogEntry> entries;
    return entries;
}
bool echo = false;
}  // namespace

int ddlPrintf(const char *level, const char *text) {
    log_store().push_back({level ? level : "(null)", text ? text : "(null)"});
    if (echo) std::fprintf(stderr, "[%s] %s%s", level, text, "\n");
    return 0;
}

const std::vector<LogEntry> &th_log() { return log_store(); }
void th_clear_log() { log_store().clear(); }
void th_echo_log(bool on) { echo = on; }

std::vector<std::string> th_log_texts(const char *level) {
    std::vector<std::string> out;
    for (const auto &e : log_store())
        if (e.level == level) out.push_back(e.text);
    return out;
}

// Kept out of line so that the setjmp frame is this small one and nothing
// else: it holds no object with a destructor.
__attribute__((noinline)) bool th_fatal(void (*fn)(void *), void *arg) {
    if (setjmp(configd_error_env) != 0) return true;
    fn(arg);
    return false;
}
