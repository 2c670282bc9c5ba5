// library.h - how configd-host reaches libconfigd.so: loading it with dlopen,
// the three imports the library takes from its host (the log, the jump buffer
// and the result counter), and guarded calls that come back to the host when
// a sample ends in the library's fatal exit.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// For the prototypes only: every name is resolved with dlsym, never linked.
#include "configd/cache.h"
#include "configd/configd.h"

namespace host {

// The library's entry points and option variables, resolved with dlsym.
struct Library {
    void *handle = nullptr;
    std::string path;
    decltype(&::config_get_properties) config_get_properties = nullptr;
    decltype(&::get_prom_changed_value) get_prom_changed_value = nullptr;
    decltype(&::configd_machine_load) machine_load = nullptr;
    decltype(&::configd_machine_native) machine_native = nullptr;
    decltype(&::configd_machine_root) machine_root = nullptr;
    decltype(&::config_tree_file) tree_file = nullptr;
    decltype(&::configd_sysroot_check) sysroot_check = nullptr;
    // Optional (null in a library without them): the change descriptor and
    // the native backend's instance number file.
    decltype(&::configd_machine_change_fd) change_fd = nullptr;
    decltype(&::configd_machine_change_drain) change_drain = nullptr;
    decltype(&::configd_machine_instance_file) instance_file = nullptr;
    decltype(&::Xflg) Xflg = nullptr;
    decltype(&::Tflg) Tflg = nullptr;
    decltype(&::ailmode) ailmode = nullptr;
    decltype(&::samplecount) samplecount = nullptr;
};

// Directory of the running program (from /proc/self/exe), or "" when unknown.
std::string program_dir();

// The library a host finds by itself: ../lib/libconfigd.so.1 beside the
// program (the build tree), the installation's library directory reached from
// the program, then from the configured install prefix, then the dynamic
// loader's own search.
std::string default_library_path();

// Loads the library and resolves every name the host uses. Returns false with
// a message naming the file and the missing piece in `err`.
bool load_library(const std::string &path, Library &lib, std::string &err);

// The bundled module home: <program>/../home in the build tree, the
// installation's module home (lib/configd below the prefix, or where the
// build was told) reached from the program, then from the configured prefix.
// Returns "" when none has a platform module directory (lib/platform/cfg).
std::string find_module_home();

// The directory of the bundled machine descriptions (share/configd/machines,
// in the build tree as in an installation), or "" when there is none.
std::string bundled_machines_dir();

// The library writes some messages of its own on standard output (a firmware
// node without properties, the debugging listings). While one of these is
// alive, the process's standard output goes to a capture file and what the
// library writes there reaches the log as "stdout" entries, one a line, when
// the outermost one ends; the host's own output is written before and after.
// They nest: an inner one (each guarded call below makes one) costs nothing.
// When the capture cannot be made, standard output stays as it is.
class LibraryOutputToLog {
public:
    LibraryOutputToLog();
    ~LibraryOutputToLog();
    LibraryOutputToLog(const LibraryOutputToLog &) = delete;
    LibraryOutputToLog &operator=(const LibraryOutputToLog &) = delete;
};

// Runs config_get_properties under the host's jump buffer. Returns true when
// the call ended in the fatal exit; otherwise stores its result in *rc.
bool guarded_query(const Library &lib, char **results, const char *type, int iterate, int nnames,
                   char **names, int *rc);

// configd_machine_load under the jump buffer. Returns the layer's result (0 or
// -1 with its message in err), or -1 with a note when the call ended fatally.
int guarded_machine_load(const Library &lib, const char *path, char *err, size_t errlen);

// The number of result texts the last query stored (the host's g_index).
int last_result_count();

// Where the library's log entries go. Each entry is written as "[LEVEL] TEXT"
// with the text's trailing newlines replaced by one. While `hold` is set the
// entries are kept back until flush_log(), so that a filter learned later (the
// sanitizer's host names) applies to them too.
struct LogSink {
    FILE *fp = stderr;
    bool hold = false;
    std::function<std::string(const std::string &)> filter;
};
LogSink &log_sink();
void flush_log();
// Number of "error" entries since the program started.
long log_error_count();

}  // namespace host
