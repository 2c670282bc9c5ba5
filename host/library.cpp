// library.cpp - loading libconfigd.so and the host side of its boundary.
#include "library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The library resolves these three names from its host when it is loaded, so
// they are exported from the program (ENABLE_EXPORTS) with default visibility.
extern "C" {
__attribute__((visibility("default"))) jmp_buf configd_error_env;
__attribute__((visibility("default"))) int g_index;
__attribute__((visibility("default"))) int ddlPrintf(const char *level, const char *text);
}

namespace host {

namespace {

struct HeldEntry {
    std::string level;
    std::string text;
};

std::vector<HeldEntry> &held_entries() {
    static std::vector<HeldEntry> entries;
    return entries;
}

long error_entries = 0;

void write_entry(const std::string &level, const std::string &text) {
    LogSink &sink = log_sink();
    std::string body = sink.filter ? sink.filter(text) : text;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    std::fprintf(sink.fp, "[%s] %s\n", level.c_str(), body.c_str());
    std::fflush(sink.fp);
}

bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// dlsym of a name the host cannot do without; notes the first missing one.
template <class T>
void resolve(void *handle, const char *name, T &slot, std::string &missing) {
    slot = reinterpret_cast<T>(dlsym(handle, name));
    if (!slot && missing.empty()) missing = name;
}

// The capture of the library's standard output: a file of the process's own
// (made once, emptied after each drain), the descriptor that was standard
// output before the outermost capture began (-1: none was open) and how many
// captures are alive.
int capture_fd = -1;
int saved_stdout = -1;
int capture_depth = 0;
bool capturing = false;

int capture_file() {
    if (capture_fd < 0) capture_fd = ::memfd_create("configd-stdout", MFD_CLOEXEC);
    return capture_fd;
}

// Each line the library wrote since the capture began becomes one log entry.
void drain_capture() {
    off_t end = ::lseek(capture_fd, 0, SEEK_CUR);
    if (end <= 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while (at < end && (n = ::pread(capture_fd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    if (::ftruncate(capture_fd, 0) == 0) ::lseek(capture_fd, 0, SEEK_SET);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t stop = nl == std::string::npos ? text.size() : nl;
        ddlPrintf("stdout", text.substr(start, stop - start).c_str());
        start = stop + 1;
    }
}

}  // namespace

LibraryOutputToLog::LibraryOutputToLog() {
    if (capture_depth++ != 0) return;
    std::fflush(stdout);
    if (capture_file() < 0) return;
    saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(capture_fd, STDOUT_FILENO) < 0) {
        if (saved_stdout >= 0) ::close(saved_stdout);
        saved_stdout = -1;
        return;
    }
    capturing = true;
}

LibraryOutputToLog::~LibraryOutputToLog() {
    if (--capture_depth != 0 || !capturing) return;
    std::fflush(stdout);
    if (saved_stdout >= 0) {
        ::dup2(saved_stdout, STDOUT_FILENO);
        ::close(saved_stdout);
    } else {
        ::close(STDOUT_FILENO);
    }
    saved_stdout = -1;
    capturing = false;
    drain_capture();
}

LogSink &log_sink() {
    static LogSink sink;
    return sink;
}

void flush_log() {
    for (const HeldEntry &e : held_entries()) write_entry(e.level, e.text);
    held_entries().clear();
}

long log_error_count() { return error_entries; }

std::string program_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The installation's places: relative to the program's own directory first,
// so that a moved installation (or a DESTDIR staging) still finds itself,
// then where the prefix says.
static std::vector<std::string> install_places(const std::string &below_prefix) {
    std::vector<std::string> out;
    std::string dir = program_dir();
    std::string up = "..";
    for (const char *p = CONFIGD_INSTALL_BINDIR; *p; ++p)
        if (*p == '/') up += "/..";
    if (!dir.empty()) out.push_back(dir + "/" + up + "/" + below_prefix);
    out.push_back(std::string(CONFIGD_INSTALL_PREFIX) + "/" + below_prefix);
    return out;
}

std::string default_library_path() {
    std::string dir = program_dir();
    // The build tree keeps the library in lib/ beside bin/.
    if (!dir.empty() && is_file(dir + "/../lib/libconfigd.so.1")) return dir + "/../lib/libconfigd.so.1";
    for (const std::string &d : install_places(CONFIGD_INSTALL_LIBDIR))
        if (is_file(d + "/libconfigd.so.1")) return d + "/libconfigd.so.1";
    return "libconfigd.so.1";
}

std::string find_module_home() {
    std::vector<std::string> candidates;
    std::string dir = program_dir();
    if (!dir.empty()) candidates.push_back(dir + "/../home");
    for (const std::string &d : install_places(CONFIGD_INSTALL_MODULEHOME)) candidates.push_back(d);
    for (const std::string &c : candidates) {
        if (!is_dir(c + "/lib/platform/cfg")) continue;
        char real[4096];
        if (::realpath(c.c_str(), real)) return real;
        return c;
    }
    return "";
}

std::string bundled_machines_dir() {
    for (const std::string &d : install_places(CONFIGD_MACHINES_SUBDIR)) {
        if (!is_dir(d)) continue;
        char real[4096];
        if (::realpath(d.c_str(), real)) return real;
        return d;
    }
    return "";
}

bool load_library(const std::string &path, Library &lib, std::string &err) {
    // RTLD_GLOBAL lets the modules that the library loads later bind to this
    // very copy even by name; they also link it, so either way there is one.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        const char *why = dlerror();
        err = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    std::string missing;
    lib.handle = h;
    lib.path = path;
    resolve(h, "config_get_properties", lib.config_get_properties, missing);
    resolve(h, "get_prom_changed_value", lib.get_prom_changed_value, missing);
    resolve(h, "configd_machine_load", lib.machine_load, missing);
    resolve(h, "configd_machine_native", lib.machine_native, missing);
    resolve(h, "configd_machine_root", lib.machine_root, missing);
    resolve(h, "config_tree_file", lib.tree_file, missing);
    resolve(h, "configd_sysroot_check", lib.sysroot_check, missing);
    lib.change_fd = reinterpret_cast<decltype(lib.change_fd)>(dlsym(h, "configd_machine_change_fd"));
    lib.change_drain = reinterpret_cast<decltype(lib.change_drain)>(dlsym(h, "configd_machine_change_drain"));
    lib.instance_file =
        reinterpret_cast<decltype(lib.instance_file)>(dlsym(h, "configd_machine_instance_file"));
    resolve(h, "Xflg", lib.Xflg, missing);
    resolve(h, "Tflg", lib.Tflg, missing);
    resolve(h, "ailmode", lib.ailmode, missing);
    resolve(h, "samplecount", lib.samplecount, missing);
    if (!missing.empty()) {
        err = path + ": the library does not export " + missing;
        return false;
    }
    return true;
}

// The frames below hold the jump buffer. They are kept out of line and hold
// nothing with a destructor, so that a fatal exit lands in a frame that it can
// leave by an ordinary return; the variables they keep are not changed between
// setjmp and the call.
__attribute__((noinline)) static int query_frame(decltype(&::config_get_properties) fn, char **results,
                                                 const char *type, int iterate, int nnames, char **names,
                                                 int *rc) {
    if (setjmp(configd_error_env) != 0) return 1;
    *rc = fn(results, type, iterate, nnames, names);
    return 0;
}

__attribute__((noinline)) static int load_frame(decltype(&::configd_machine_load) fn, const char *path,
                                                char *err, size_t errlen, int *rc) {
    if (setjmp(configd_error_env) != 0) return 1;
    *rc = fn(path, err, errlen);
    return 0;
}

bool guarded_query(const Library &lib, char **results, const char *type, int iterate, int nnames,
                   char **names, int *rc) {
    LibraryOutputToLog quiet;
    return query_frame(lib.config_get_properties, results, type, iterate, nnames, names, rc) != 0;
}

int guarded_machine_load(const Library &lib, const char *path, char *err, size_t errlen) {
    LibraryOutputToLog quiet;
    int rc = -1;
    if (load_frame(lib.machine_load, path, err, errlen, &rc) != 0) {
        std::snprintf(err, errlen, "%s: loading the machine ended in a fatal exit (see the log)", path);
        return -1;
    }
    return rc;
}

int last_result_count() { return g_index; }

}  // namespace host

// The host's log. The library passes finished texts; nothing here may leave
// by an exception, since the caller is a C frame of the library.
int ddlPrintf(const char *level, const char *text) {
    try {
        std::string lv = level ? level : "(null)";
        std::string tx = text ? text : "(null)";
        if (lv == "error") ++host::error_entries;
        if (host::log_sink().hold)
            host::held_entries().push_back({std::move(lv), std::move(tx)});
        else
            host::write_entry(lv, tx);
    } catch (...) {
        // Out of memory while logging: the entry is lost, the sample goes on.
    }
    return 0;
}
