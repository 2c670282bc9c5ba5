/*
 * backend.h - what a backend of the system interface layer provides.
 *
 * sysif.cpp holds the sif_* entry points; each one asks which backend is in
 * force and calls through this table. The sim backend (sysif/engine/engine.cpp) plays a
 * loaded machine with the request engine; the native backend is the running
 * system: the native policy (sysif/linux/native_policy.cpp) serves the machine probed from it with
 * the same engine, and native.cpp passes straight through. All are
 * plain C-style tables so that no exception or destructor can cross into the
 * library's frames: every entry catches what it may throw itself.
 */
#ifndef CONFIGD_SYSIF_BACKEND_H
#define CONFIGD_SYSIF_BACKEND_H

#include "sysif/sysif.h"

#include <string>

namespace sysif {

struct Backend {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t n);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    off_t (*lseek)(int fd, off_t off, int whence);
    int (*fstat)(int fd, struct stat *st);
    int (*stat)(const char *path, struct stat *st);
    int (*lstat)(const char *path, struct stat *st);
    ssize_t (*readlink)(const char *path, char *buf, size_t n);
    int (*chdir)(const char *path);
    int (*fchdir)(int fd);
    char *(*getcwd)(char *buf, size_t n);
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    int (*unlink)(const char *path);
    int (*rename)(const char *from, const char *to);
    FILE *(*fopen)(const char *path, const char *mode);
    int (*lockf)(int fd, int cmd, off_t len);

    unsigned (*sleep)(unsigned seconds);
    time_t (*time)(time_t *t);
    char *(*ctime_r)(const time_t *t, char *buf);
    sif_sighandler_t (*signal)(int sig, sif_sighandler_t handler);
    unsigned (*alarm)(unsigned seconds);

    long (*sysinfo)(int command, char *buf, long count);
    char *(*setlocale)(int category, const char *locale);
    char *(*textdomain)(const char *domain);
    int (*ioctl)(int fd, unsigned long request, void *arg);

    di_node_t (*di_init)(const char *phys_path, unsigned flags);

    int (*processor_info)(int id, processor_info_t *info);
    int (*nlist)(const char *file, struct nlist *nl);
    char *(*volmgt_symname)(const char *path);
    int (*statvfs)(const char *path, sif_statvfs_t *st);

    int (*socket)(int domain, int type, int protocol);
    int (*putmsg)(int fd, const struct strbuf *ctl, const struct strbuf *data, int flags);
    int (*getmsg)(int fd, struct strbuf *ctl, struct strbuf *data, int *flags);
    struct hostent *(*gethostbyaddr)(const void *addr, int len, int type);
    int (*setitimer)(int which, const struct itimerval *value, struct itimerval *old);
    int (*raise)(int sig);
};

extern const Backend native_backend; /* sysif/native.cpp: the running system, passed through */
extern const Backend sim_backend;    /* sysif/engine/engine.cpp: the request engine */
/* Every call fails with EIO: CONFIGD_MACHINE named a machine that cannot be read. */
extern const Backend broken_backend;

/* The backend in force for this call (sysif/choice.cpp, where everything
 * that decides it is kept). */
const Backend *backend();

/* The description file of the simulated machine in force, or "" when the
 * machine in force is none or the running system's. */
std::string chosen_machine_file();

/* Forgets what the sim backend remembers about a descriptor that is being
 * closed, whichever backend is in force now. True when the descriptor was
 * one of the engine's own (no kernel file behind it): it is closed then. */
bool forget_fd(int fd);

/* Whether a listing is one the engine made itself (a lazy root's directory):
 * the sim backend reads and closes it, whichever backend is in force now. */
bool own_listing(DIR *dir);

/* Releases a snapshot root that sif_di_init handed out; anything else
 * (including a root released already) is ignored. */
void release_snapshot(di_node_t root);

/* Copies `text` into buf as sysinfo does: returns strlen + 1, copies at most
 * count - 1 bytes and terminates when count > 0. */
long copy_sysinfo_answer(const char *text, char *buf, long count);

/* One line of what the layer has to say (a machine that cannot be probed, a
 * file it could not read) at `level` ("info", "error"): to the log the
 * library gave with sif_set_log, else to standard error. `line` ends with a
 * newline. Never fails. */
void log_line(const char *level, const char *line);

}  // namespace sysif

#endif
