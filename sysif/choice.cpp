/*
 * sysif/choice.cpp - which backend is in force, and everything that decides it.
 *
 * At each sif_* call (backend()), in this order:
 *  - a machine in force: a simulated one plays through the request engine
 *    (sim_backend); the native policy's machine of the running system or a
 *    root prefix through the policy's own table, which is the engine's with
 *    the running system's clock, signals, sockets and live files;
 *  - CONFIGD_MACHINE, looked at once, at the first call, unless an API call
 *    came first: the description it names is loaded; when it cannot be, every
 *    call fails (broken_backend) until an API call chooses again, rather than
 *    sampling another machine than the one asked for;
 *  - else the native backend, started once on its root (the one
 *    configd_machine_sysroot gave, else CONFIGD_SYSROOT, else "/"); a root
 *    that cannot be read leaves the plain pass-through (native_backend), whose
 *    services are then absent as on a system without them.
 *
 * The API calls (configd/machine.h) change the choice between samples. The
 * state that records it is all here; the engine keeps the machine in force,
 * the native policy the probed machine and its reader.
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "sysif/backend.h"
#include "sysif/change.h"
#include "sysif/engine/engine.h"
#include "sysif/linux/native_policy.h"
#include "sysif/linux/probe.h"

namespace sysif {

namespace {

struct Choice {
    bool env_checked = false;     // CONFIGD_MACHINE looked at, or an API call made it moot
    bool broken = false;          // CONFIGD_MACHINE named a machine that could not be loaded
    std::string last_path;        // the description file loaded last, for configd_machine_reload
    bool native_started = false;  // the native policy was started (or failed to start) on its root
    bool root_given = false;      // configd_machine_sysroot chose the root
    std::string root;             // that root
};

Choice g_choice;

bool load(const char *path, std::string *err) {
    if (!engine_load(path, err)) return false;
    try {
        g_choice.last_path = path;
    } catch (...) {
        g_choice.last_path.clear();
    }
    g_choice.broken = false;
    return true;
}

const Backend *native_choice() {
    if (!g_choice.native_started) {
        g_choice.native_started = true;
        try {
            std::string err;
            std::string root = g_choice.root_given ? g_choice.root : native_default_root();
            if (!native_start(root, &err))
                native_say_once("the running system cannot be read (" + err + "); its services are absent");
        } catch (...) {
        }
    }
    return &native_backend;
}

void report(const std::string &msg, char *err, size_t errlen) {
    if (err != nullptr && errlen > 0) snprintf(err, errlen, "%s", msg.c_str());
}

// A new choice by an API call: CONFIGD_MACHINE no longer counts, and what
// watched the machine before starts over.
void chosen_by_call() {
    g_choice.env_checked = true;
    change_machine_replaced();
}

}  // namespace

const Backend *backend() {
    if (!g_choice.env_checked) {
        g_choice.env_checked = true;
        const char *p = getenv("CONFIGD_MACHINE");
        if (p != nullptr && p[0] != '\0') {
            std::string err;
            if (!load(p, &err)) {
                fprintf(stderr, "configd: CONFIGD_MACHINE: %s\n", err.c_str());
                g_choice.broken = true;
            }
        }
    }
    Machine *m = engine_machine();
    if (m == nullptr && !g_choice.broken) {
        const Backend *b = native_choice();
        m = engine_machine();  // the native policy's machine, when it started
        if (m == nullptr) return b;
    }
    if (m != nullptr) return m->policy ? m->policy->table() : &sim_backend;
    return &broken_backend;
}

std::string chosen_machine_file() {
    Machine *m = engine_machine();
    return m != nullptr && !m->policy ? g_choice.last_path : std::string();
}

}  // namespace sysif

using namespace sysif;

extern "C" {

SIF_API int configd_machine_load(const char *path, char *err, size_t errlen) {
    chosen_by_call();
    std::string msg;
    if (load(path, &msg)) return 0;
    report(msg, err, errlen);
    return -1;
}

SIF_API int configd_machine_reload(char *err, size_t errlen) {
    g_choice.env_checked = true;
    Machine *m = engine_machine();
    if (m == nullptr || m->policy || g_choice.last_path.empty()) {
        report("no simulated machine is loaded", err, errlen);
        return -1;
    }
    std::string msg;
    try {
        // A copy: a successful load replaces last_path while it reads it.
        std::string path = g_choice.last_path;
        if (load(path.c_str(), &msg)) return 0;
    } catch (...) {
        msg = "out of memory";
    }
    report(msg, err, errlen);
    return -1;
}

SIF_API void configd_machine_native(void) {
    chosen_by_call();
    g_choice.broken = false;
    engine_drop();
    engine_clear_alarm();
    // Started again, on the default root, at the next call.
    g_choice.native_started = false;
    g_choice.root_given = false;
    native_stop();
}

SIF_API int configd_machine_sysroot(const char *root, char *err, size_t errlen) {
    chosen_by_call();
    g_choice.broken = false;
    engine_clear_alarm();
    std::string msg;
    try {
        std::string r = root != nullptr && root[0] != '\0' ? root : native_default_root();
        engine_drop();
        native_stop();
        g_choice.native_started = true;
        g_choice.root_given = true;
        g_choice.root = r;
        if (native_start(r, &msg)) return 0;
    } catch (...) {
        msg = "out of memory";
    }
    report(msg, err, errlen);  // it names the root
    return -1;
}

SIF_API int configd_sysroot_check(const char *root, char *err, size_t errlen) {
    std::string msg;
    try {
        std::string r = root != nullptr && root[0] != '\0' ? root : native_default_root();
        if (root_holds_machine(r, &msg)) return 0;
    } catch (...) {
        msg = "out of memory";
    }
    report(msg, err, errlen);
    return -1;
}

SIF_API const char *configd_machine_root(void) {
    // The shadow root of the running system is the layer's own business.
    Machine *m = engine_machine();
    if (m == nullptr || m->policy) return nullptr;
    // Whoever asks for the root looks at it on disk: the device nodes and
    // links a lazy root keeps in memory are made there first.
    std::string err;
    if (!engine_materialise(&err)) {
        try {
            log_line("error", ("configd: " + err + "\n").c_str());
        } catch (...) {
        }
    }
    return m->root.c_str();
}

}  // extern "C"
