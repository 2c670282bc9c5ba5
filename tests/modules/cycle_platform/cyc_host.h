/*
 * cyc_host.h - what the test modules ask of the test program that loads
 * them. Both calls are weak: in any other host they are absent and the
 * modules fall back to fixed answers.
 *
 * A module names itself by the file it was loaded from (its base name), so
 * one module copied under several names gives distinct candidates.
 */
#ifndef CYC_HOST_H
#define CYC_HOST_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

/* Records that the module `module` saw the call `what` (with a text, or null). */
extern void cyc_event(const char *module, const char *what, const char *arg) __attribute__((weak));
/* The answer the test wants from `module` for `what`; fallback when there is no test. */
extern int cyc_answer(const char *module, const char *what, int fallback) __attribute__((weak));

/* What a probe answer asks beyond accept (nonzero) or refuse (0). */
#define CYC_END_SAMPLE 99

static const char *cyc_self(void) {
    Dl_info info;
    if (dladdr((void *)&cyc_self, &info) == 0 || info.dli_fname == NULL) return "?";
    const char *slash = strrchr(info.dli_fname, '/');
    return slash != NULL ? slash + 1 : info.dli_fname;
}

static void cyc_note(const char *what, const char *arg) {
    if (cyc_event) cyc_event(cyc_self(), what, arg);
}

static int cyc_ask(const char *what, int fallback) {
    return cyc_answer ? cyc_answer(cyc_self(), what, fallback) : fallback;
}

#endif
