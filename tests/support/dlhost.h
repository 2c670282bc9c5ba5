// dlhost.h - libconfigd.so loaded with dlopen, as a host agent loads it, for
// the end-to-end tests' agent and the sample benchmark.
//
// The executable supplies the library's three imports itself (exported
// from it, tests/support/testhost.cpp or the benchmark's own). The library
// is loaded once per process and stays loaded. No GoogleTest here.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

namespace dlhost {

// The process's handle of the library, or null before open() succeeded.
inline void *&handle() {
    static void *h = nullptr;
    return h;
}

// Loads the library at `path` (the build's one unless told otherwise), with
// VELMOHOME set to the build's module home unless the caller chose one.
// Returns "" or what went wrong; a library already loaded is kept.
inline std::string open(const char *path = CONFIGD_LIB_PATH) {
    if (handle() != nullptr) return "";
    setenv("VELMOHOME", CONFIGD_MODULE_HOME, 0);
    handle() = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle() != nullptr) return "";
    const char *e = dlerror();
    return std::string("dlopen ") + path + ": " + (e ? e : "?");
}

// An exported name of the library as a T (a function or variable pointer);
// null when the library is not loaded or lacks it, and then the name is
// added to *missing.
template <class T>
T sym(const char *name, std::string *missing) {
    void *p = handle() != nullptr ? dlsym(handle(), name) : nullptr;
    if (p == nullptr && missing != nullptr) *missing += std::string("missing symbol ") + name + "; ";
    return reinterpret_cast<T>(p);
}

}  // namespace dlhost
