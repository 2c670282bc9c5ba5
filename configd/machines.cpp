/*
 * machines.cpp - platform module selection.
 *
 * Exactly one platform module serves the running machine. The candidates are
 * the ".so.2" files of the platform directories: that of each module home
 * named by CONFIGD_MODULE_PATH, in the order it names them, then that below
 * VELMOHOME (the installed home); each directory in the order it lists its
 * entries. Each candidate is loaded and asked through its machinevec's
 * mv_probe whether it supports the platform model string, and the first that
 * accepts stays loaded for the life of the process. When none accepts,
 * DEFAULT.so.2 of VELMOHOME's directory is taken without asking (Xflg), or
 * the sample ends. One "info" entry in the log then names the module chosen
 * and every candidate refused, with why.
 *
 * Modules are code that runs inside an agent that usually runs as root, so a
 * module file or directory that someone other than root and this process's
 * user could change is refused, with a message that names it.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "configd/configd.h"
#include "configd/misc.h"
#include "internal.h"
#include "sysif/sysif.h"

machinevec *machv = nullptr;
char *platform = nullptr;
char *machinetype = nullptr;

namespace {

constexpr char platform_subdir[] = "/lib/platform/cfg";
constexpr char module_suffix[] = ".so.2";
constexpr size_t module_suffix_len = sizeof module_suffix - 1;
constexpr char default_module[] = "DEFAULT.so.2";
constexpr char vector_name[] = "machinevec";
constexpr char test_platform[] = "Corvane-Server-X";
constexpr char test_machine[] = "vorn7";

/*
 * The names asked of the system. They are static rather than on the stack
 * because a probe receives a pointer to the platform string and a module may
 * keep it.
 */
char machine_buf[256];
char platform_buf[256];

/*
 * What a selection in progress holds. A fatal exit (a probe that ends the
 * sample, exhausted memory) leaves them set; modules_recover releases them.
 */
char **sel_dirs = nullptr; /* the platform directories, in search order */
int sel_ndirs = 0;
const char *sel_dir_path = nullptr; /* the one being read: an entry of sel_dirs */
DIR *sel_dir = nullptr;
/*
 * The selection's note for the log: the candidates refused so far, with why.
 * A fixed buffer, so that a fatal exit leaves nothing to release; a note too
 * long for it ends in "...".
 */
char sel_note[2048];
size_t sel_note_len = 0;
void *sel_candidate = nullptr;
/* The handle of the chosen module, for a selection that has to be redone. */
void *machv_handle = nullptr;
/* The copies stored in platform and machinetype; only these are released. */
char *platform_copy = nullptr;
char *machinetype_copy = nullptr;

/* Adds "what (why)" to the selection's note, cut to the buffer. */
void note_refused(const char *what, const char *why) {
    if (sel_note_len + 4 >= sizeof sel_note) return;
    int n = snprintf(sel_note + sel_note_len, sizeof sel_note - sel_note_len, "%s%s (%s)",
                     sel_note_len > 0 ? ", " : "", what, why);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof sel_note - sel_note_len) {
        /* Cut: the note ends in "..." within its buffer. */
        strcpy(sel_note + sizeof sel_note - 4, "...");
        sel_note_len = sizeof sel_note;
        return;
    }
    sel_note_len += static_cast<size_t>(n);
}

/* Other users may change what st describes: the reason, or null when they may not. */
const char *foreign_reason(const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by other users";
    return nullptr;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Helpers shared with the storage loader                                    */
/* ------------------------------------------------------------------------ */

int module_directories(const char *subdir, char ***dirs) {
    const char *path = getenv(module_path_variable);
    int n = 1;
    for (const char *p = path; p != nullptr && *p != '\0'; ++p)
        if (*p == ':') ++n;
    if (path != nullptr && *path != '\0') ++n;
    /* Null-ended and stored at once: an exit in a later copy loses nothing. */
    char **out = static_cast<char **>(cfcalloc(static_cast<size_t>(n) + 1, sizeof *out));
    *dirs = out;
    int k = 0;
    /* Each home of the list, empty entries skipped. */
    for (const char *p = path; p != nullptr && *p != '\0';) {
        const char *end = strchr(p, ':');
        size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        if (len > 0) {
            size_t size = len + strlen(subdir) + 1;
            out[k] = static_cast<char *>(cfmalloc(size));
            snprintf(out[k], size, "%.*s%s", static_cast<int>(len), p, subdir);
            ++k;
        }
        p = end != nullptr ? end + 1 : p + len;
    }
    out[k++] = module_directory(subdir);
    return k;
}

void free_module_directories(char **dirs, int n) {
    (void)n; /* the array's null end marks what was filled */
    for (int i = 0; dirs != nullptr && dirs[i] != nullptr; ++i) free(dirs[i]);
    free(dirs);
}

void end_module_walk(DIR **dir, const char **dir_path, char ***dirs, int *ndirs) {
    if (*dir != nullptr) closedir(*dir);
    *dir = nullptr;
    *dir_path = nullptr;
    free_module_directories(*dirs, *ndirs);
    *dirs = nullptr;
    *ndirs = 0;
}

char *module_directory(const char *subdir) {
    const char *home = getenv("VELMOHOME");
    if (home == nullptr) home = module_default_home;
    size_t n = strlen(home) + strlen(subdir) + 1;
    char *dir = static_cast<char *>(cfmalloc(n));
    snprintf(dir, n, "%s%s", home, subdir);
    return dir;
}

const char *dl_text(void) {
    const char *e = dlerror();
    return e != nullptr ? e : "unknown error";
}

int module_name_taken(const char *name) {
    size_t n = strlen(name);
    return n > module_suffix_len && strcmp(name + n - module_suffix_len, module_suffix) == 0;
}

int module_path(char *buf, size_t size, const char *dir, const char *name) {
    int n = snprintf(buf, size, "%s/%s", dir, name);
    /* A cut path would name another file; such an entry is not loaded at all. */
    return n >= 0 && static_cast<size_t>(n) < size;
}

const char *module_file_refused(const char *path) {
    /*
     * stat follows links, so a link is judged by the file it leads to. A file
     * that cannot be examined is left to the loader, which reports it.
     */
    struct stat st;
    if (stat(path, &st) != 0) return nullptr;
    const char *why = foreign_reason(st);
    if (why == nullptr) return nullptr;
    _error2("%s: refused, %s\n", path, why);
    return why;
}

int module_dir_refused(int fd, const char *path) {
    /* The open directory itself is examined, so it cannot be swapped in between. */
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    const char *why = foreign_reason(st);
    if (why == nullptr) return 0;
    _error2("%s: refused, %s\n", path, why);
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Selection                                                                 */
/* ------------------------------------------------------------------------ */

namespace {

/* Closes and frees what an interrupted selection left; a completed one stays. */
void release_selection(void) {
    end_module_walk(&sel_dir, &sel_dir_path, &sel_dirs, &sel_ndirs);
    if (sel_candidate != nullptr) dlclose(sel_candidate);
    sel_candidate = nullptr;
}

/*
 * The platform model string and the machine string into *plat and *mach:
 * fixed names in test mode, else the system's (the machine name when the
 * system has no platform name). Ends the sample without a machine name.
 */
void find_machine_names(const char **plat, const char **mach) {
    if (Tflg) {
        *plat = test_platform;
        *mach = test_machine;
        return;
    }
    if (sif_sysinfo(SI_MACHINE, machine_buf, sizeof machine_buf) < 0) do_exit(_error("can't get machine"));
    machine_buf[sizeof machine_buf - 1] = '\0';
    *mach = machine_buf;
    *plat = machine_buf;
    if (sif_sysinfo(SI_PLATFORM, platform_buf, sizeof platform_buf) > 0) {
        platform_buf[sizeof platform_buf - 1] = '\0';
        *plat = platform_buf;
    }
}

/*
 * Opens platform directory i into sel_dir_path and sel_dir. VELMOHOME's (the
 * last) must open, or the sample ends; one of CONFIGD_MODULE_PATH that does
 * not open, or that other users could change, is noted and passed over.
 * Returns whether sel_dir is open.
 */
bool open_platform_directory(int i) {
    sel_dir_path = sel_dirs[i];
    sel_dir = opendir(sel_dir_path);
    int err = errno;
    if (sel_dir != nullptr && module_dir_refused(dirfd(sel_dir), sel_dir_path)) {
        closedir(sel_dir);
        sel_dir = nullptr;
        err = EACCES;
    }
    if (sel_dir != nullptr) return true;
    if (i == sel_ndirs - 1) {
        errno = err;
        do_exit(_error("Error opening configd platform support directory '%s'", sel_dir_path));
    }
    note_refused(sel_dir_path, err == EACCES ? "a directory other users could change" : strerror(err));
    return false;
}

/*
 * Loads the module file `name` of the platform directory into *handle and
 * returns its vector. Returns null, with *handle null, after a message when
 * the path does not fit, other users could change the file, the loader
 * refuses it or it has no machinevec. `sep` goes between a loader message
 * and the loader's own text: the scan's messages break the line there, the
 * default module's have a tab only.
 */
machinevec *load_platform_module(const char *name, const char *sep, void **handle) {
    char path[module_path_max];
    if (!module_path(path, sizeof path, sel_dir_path, name)) {
        _error2("%s/%s: module path too long\n", sel_dir_path, name);
        return nullptr;
    }
    if (const char *why = module_file_refused(path)) {
        note_refused(path, why);
        return nullptr;
    }
    *handle = dlopen(path, RTLD_LAZY);
    if (*handle == nullptr) {
        _error2("dlopen of '%s' failed:%s%s\n", path, sep, dl_text());
        note_refused(path, "does not load");
        return nullptr;
    }
    dlerror();
    machinevec *vec = static_cast<machinevec *>(dlsym(*handle, vector_name));
    if (vec == nullptr) {
        _error2("dlsym for library '%s' failed:%s%s\n", path, sep, dl_text());
        note_refused(path, "no machinevec");
        dlclose(*handle);
        *handle = nullptr;
    }
    return vec;
}

/*
 * Asks each candidate of the open platform directory, in listing order, and
 * returns the vector of the first that accepts `plat` (its handle kept in
 * machv_handle), or null when none does. Rejected candidates are unloaded;
 * DEFAULT.so.2 is not a candidate. Closes the directory.
 */
machinevec *probe_candidates(const char *plat) {
    machinevec *vec = nullptr;
    struct dirent *de;
    while (vec == nullptr && (de = readdir(sel_dir)) != nullptr) {
        if (!module_name_taken(de->d_name) || strcmp(de->d_name, default_module) == 0) continue;
        machinevec *cand = load_platform_module(de->d_name, "\n\t", &sel_candidate);
        if (cand == nullptr) continue;
        /* A vector without a probe cannot accept anything. */
        if (cand->mv_probe != nullptr && cand->mv_probe(plat) != 0) {
            vec = cand;
            machv_handle = sel_candidate;
        } else {
            char path[module_path_max];
            if (module_path(path, sizeof path, sel_dir_path, de->d_name))
                note_refused(path, cand->mv_probe != nullptr ? "does not serve this platform" : "no probe");
            dlclose(sel_candidate);
        }
        sel_candidate = nullptr;
    }
    closedir(sel_dir);
    sel_dir = nullptr;
    return vec;
}

}  // namespace

void machine_config(void) {
    /* A host may call this again after a selection that ended fatally. */
    release_selection();
    sel_note_len = 0;
    sel_note[0] = '\0';

    const char *plat;
    const char *mach;
    find_machine_names(&plat, &mach);
    sel_ndirs = module_directories(platform_subdir, &sel_dirs);
    machinevec *vec = nullptr;
    for (int i = 0; i < sel_ndirs && vec == nullptr; ++i)
        if (open_platform_directory(i)) vec = probe_candidates(plat);
    char chosen[module_path_max] = "";
    if (vec == nullptr) {
        if (!Xflg) do_exit(_error2("%s not a supported platform\n", plat));
        /* The fallback is taken without asking it, from the installed home. */
        sel_dir_path = sel_dirs[sel_ndirs - 1];
        vec = load_platform_module(default_module, "\t", &machv_handle);
        if (vec == nullptr) do_exit(1);
        snprintf(chosen, sizeof chosen, "%s/%s (the fallback)", sel_dir_path, default_module);
    } else {
        Dl_info where;
        snprintf(chosen, sizeof chosen, "%s",
                 dladdr(vec, &where) != 0 && where.dli_fname != nullptr ? where.dli_fname : sel_dir_path);
    }
    char note[module_path_max + sizeof sel_note + 128];
    snprintf(note, sizeof note, "configd: platform module %s chosen for %s%s%s", chosen, plat,
             sel_note_len > 0 ? "; refused: " : "", sel_note);
    ddlPrintf("info", note);

    if (Xflg) platform = platform_copy = cfstrdup(plat);
    machinetype = machinetype_copy = cfstrdup(mach);
    machv = vec;
    free_module_directories(sel_dirs, sel_ndirs);
    sel_dirs = nullptr;
    sel_ndirs = 0;
    sel_dir_path = nullptr;
}

/*
 * Initialisation that ended fatally runs again from its start, both loaders
 * included. Everything a selection opened or kept is released here, the
 * chosen module too, so that the repeated selection starts as the first one
 * did.
 */
void modules_recover(void) {
    release_selection();
    machv = nullptr;
    if (machv_handle != nullptr) dlclose(machv_handle);
    machv_handle = nullptr;
    free(platform_copy);
    free(machinetype_copy);
    platform = platform_copy = nullptr;
    machinetype = machinetype_copy = nullptr;
    storage_modules_recover();
}
