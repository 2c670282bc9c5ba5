/*
 * storage.cpp - storage modules: loading and the dispatchers.
 *
 * Every ".so.2" file of the storage directories that exports a storagevec is
 * loaded and put at the head of storagevec_list, so the list holds the
 * modules in the reverse of the order they were found. The directories are
 * those of the module homes of CONFIGD_MODULE_PATH, in its order, then that
 * below VELMOHOME, each in its listing order; a file name found once is not
 * loaded again from a later directory, so that an author's build of a module
 * takes the place of the installed one. Loading
 * never ends the sample; its complaints go to the standard error stream,
 * except the refusal of a file or directory that other users could change,
 * which goes to the host's log. The dispatchers walk the list in order and
 * skip a null vector or a null slot.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/configd.h"
#include "configd/misc.h"
#include "configd/storage.h"
#include "internal.h"

storagevec_entry *storagevec_list = nullptr;

namespace {

constexpr char storage_subdir[] = "/lib/storage/cfg";
constexpr char vector_name[] = "storagevec";

/*
 * One loaded module. The list entry comes first, so that the list that
 * modules see is made of plain storagevec_entry records; the handle and the
 * chain of everything this loader made stay private.
 */
struct storage_module {
    storagevec_entry entry;
    void *handle;
    storage_module *loaded_next;
};
static_assert(offsetof(storage_module, entry) == 0, "the list entry leads the record");

storage_module *loaded_modules = nullptr;

/* What a load in progress holds; storage_modules_recover releases it. */
char **load_dirs = nullptr; /* the storage directories, in search order */
int load_ndirs = 0;
const char *load_dir_path = nullptr; /* the one being read: an entry of load_dirs */
DIR *load_dir = nullptr;
void *load_handle = nullptr;

/*
 * The file names loaded so far, for the later directories. Fixed, so that a
 * fatal exit leaves nothing to release; past its size a name is not
 * remembered and a later directory may load its own copy too.
 */
constexpr int loaded_names_max = 64;
char loaded_names[loaded_names_max][256];
int loaded_count = 0;

bool name_loaded(const char *name) {
    for (int i = 0; i < loaded_count; ++i)
        if (strcmp(loaded_names[i], name) == 0) return true;
    return false;
}

void remember_name(const char *name) {
    if (loaded_count == loaded_names_max || strlen(name) >= sizeof loaded_names[0]) return;
    snprintf(loaded_names[loaded_count++], sizeof loaded_names[0], "%s", name);
}

/*
 * Empties storagevec_list and unloads what this loader loaded. Entries that
 * someone else linked into the list are not this loader's and are left alone.
 */
void release_storage_modules(void) {
    storagevec_list = nullptr;
    while (loaded_modules != nullptr) {
        storage_module *m = loaded_modules;
        loaded_modules = m->loaded_next;
        if (m->handle != nullptr) dlclose(m->handle);
        free(m);
    }
}

void finish_load(void) { end_module_walk(&load_dir, &load_dir_path, &load_dirs, &load_ndirs); }

/*
 * A storage module that cannot be taken is reported on standard error, where
 * hosts have always found it, and with the same text in the host's log at
 * "error" level, for hosts whose standard error goes nowhere.
 */
CONFIGD_PRINTF(1, 2) void report_refused(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    char text[2048];
    vsnprintf(text, sizeof text, fmt, again);
    va_end(again);
    /* Every report ends its line; the log's own format carries the newline. */
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
    _error2("%s\n", text);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Loading                                                                   */
/* ------------------------------------------------------------------------ */

namespace {

/* Loads the storage modules of the open directory load_dir. */
void load_directory(void) {
    char path[module_path_max];
    struct dirent *de;
    while ((de = readdir(load_dir)) != nullptr) {
        if (!module_name_taken(de->d_name) || name_loaded(de->d_name)) continue;
        if (!module_path(path, sizeof path, load_dir_path, de->d_name)) {
            report_refused("%s/%s: module path too long\n", load_dir_path, de->d_name);
            continue;
        }
        if (module_file_refused(path)) continue;
        load_handle = dlopen(path, RTLD_LAZY);
        if (load_handle == nullptr) {
            report_refused("dlopen of '%s' failed:\n\t%s\n", path, dl_text());
            continue;
        }
        dlerror();
        storagevec *vec = static_cast<storagevec *>(dlsym(load_handle, vector_name));
        if (vec == nullptr) {
            report_refused("dlsym for library '%s' failed:\n\t%s\n", path, dl_text());
            dlclose(load_handle);
            load_handle = nullptr;
            continue;
        }
        storage_module *m = static_cast<storage_module *>(cfcalloc(1, sizeof *m));
        m->entry.vec = vec;
        m->entry.next = storagevec_list;
        m->handle = load_handle;
        m->loaded_next = loaded_modules;
        load_handle = nullptr;
        storagevec_list = &m->entry;
        loaded_modules = m;
        remember_name(de->d_name);
    }
}

}  // namespace

void storage_config(void) {
    /* What an earlier load left, interrupted or complete, is replaced. */
    storage_modules_recover();

    load_ndirs = module_directories(storage_subdir, &load_dirs);
    for (int i = 0; i < load_ndirs; ++i) {
        load_dir_path = load_dirs[i];
        load_dir = opendir(load_dir_path);
        /* A directory that does not open, or that others could change, adds nothing. */
        if (load_dir != nullptr && !module_dir_refused(dirfd(load_dir), load_dir_path)) load_directory();
        if (load_dir != nullptr) closedir(load_dir);
        load_dir = nullptr;
    }
    finish_load();
}

void storage_modules_recover(void) {
    if (load_handle != nullptr) dlclose(load_handle);
    load_handle = nullptr;
    finish_load();
    release_storage_modules();
    loaded_count = 0;
}

/* ------------------------------------------------------------------------ */
/* Lookups and dispatchers                                                   */
/* ------------------------------------------------------------------------ */

storagevec *find_storage_by_prop(const char *name, const char *value) {
    if (name == nullptr || value == nullptr) return nullptr;
    for (storagevec_entry *e = storagevec_list; e != nullptr; e = e->next) {
        storagevec *v = e->vec;
        if (v != nullptr && v->sv_prop_name != nullptr && v->sv_prop_value != nullptr &&
            strcmp(v->sv_prop_name, name) == 0 && strcmp(v->sv_prop_value, value) == 0)
            return v;
    }
    return nullptr;
}

void search_storage_devices(void) {
    for (storagevec_entry *e = storagevec_list; e != nullptr; e = e->next)
        if (e->vec != nullptr && e->vec->sv_search != nullptr) e->vec->sv_search();
}

void attach_storage_devices(devtree_node *root) {
    for (storagevec_entry *e = storagevec_list; e != nullptr; e = e->next)
        if (e->vec != nullptr && e->vec->sv_attach != nullptr) e->vec->sv_attach(root);
}

int disk_owned_by_storage_device(devtree_node *ctlr, struct disk_info *disk, const char *name, int unit) {
    for (storagevec_entry *e = storagevec_list; e != nullptr; e = e->next)
        if (e->vec != nullptr && e->vec->sv_owns_disk != nullptr &&
            e->vec->sv_owns_disk(ctlr, disk, name, unit) != 0)
            return 1;
    return 0;
}
