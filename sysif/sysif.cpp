/*
 * sysif.cpp - the entry points of the system interface layer.
 *
 * Each sif_* call goes to the backend in force: the sim backend while a
 * machine is loaded, the native backend otherwise. The choice is made per
 * call, so that a machine loaded or dropped between samples takes effect at
 * the next call. The snapshot accessors (sif_di_*) work on the layer's own
 * snapshot records whichever backend made them.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "sysif/backend.h"
#include "sysif/engine/machine_model.h"

namespace sysif {

// Returns the size the whole answer needs, terminator included, however little was copied, so a
// caller sees truncation when the result exceeds count. With text "sparc" and count 4, buf
// receives "spa" and a NUL, and the result is 6. A null buf or a count of 0 or less copies nothing
// and only asks for the size.
long copy_sysinfo_answer(const char *text, char *buf, long count) {
    size_t len = strlen(text);
    if (buf != nullptr && count > 0) {
        // One byte of count is kept for the terminator, so count 1 stores just the NUL. The casts
        // rely on the count > 0 test above: a negative count would turn into a huge size_t.
        size_t n = len < static_cast<size_t>(count - 1) ? len : static_cast<size_t>(count - 1);
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return static_cast<long>(len) + 1;
}

namespace {

/* Set before any sample runs (the library's load) and read after: a plain
   pointer, constant-initialised, so no order of static initialisation
   matters. */
sif_log_fn g_log = nullptr;

}  // namespace

void log_line(const char *level, const char *line) {
    if (g_log != nullptr)
        g_log(level, line);
    else
        fputs(line, stderr);
}

}  // namespace sysif

void sif_set_log(sif_log_fn log) { sysif::g_log = log; }

using sysif::backend;

extern "C" {

int sif_open(const char *path, int flags, ...) {
    // The backend's open takes a mode on every call; 0 is passed when the caller supplied none.
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        // Variable arguments arrive promoted, so the mode is fetched as an int and then narrowed
        // to mode_t.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return backend()->open(path, flags, mode);
}

int sif_close(int fd) {
    if (sysif::forget_fd(fd)) return 0;
    return backend()->close(fd);
}
ssize_t sif_read(int fd, void *buf, size_t n) { return backend()->read(fd, buf, n); }
ssize_t sif_write(int fd, const void *buf, size_t n) { return backend()->write(fd, buf, n); }
off_t sif_lseek(int fd, off_t off, int whence) { return backend()->lseek(fd, off, whence); }
int sif_fstat(int fd, struct stat *st) { return backend()->fstat(fd, st); }
int sif_stat(const char *path, struct stat *st) { return backend()->stat(path, st); }
int sif_lstat(const char *path, struct stat *st) { return backend()->lstat(path, st); }
ssize_t sif_readlink(const char *path, char *buf, size_t n) { return backend()->readlink(path, buf, n); }
int sif_chdir(const char *path) { return backend()->chdir(path); }
int sif_fchdir(int fd) { return backend()->fchdir(fd); }
char *sif_getcwd(char *buf, size_t n) { return backend()->getcwd(buf, n); }
DIR *sif_opendir(const char *path) { return backend()->opendir(path); }
struct dirent *sif_readdir(DIR *dir) {
    if (sysif::own_listing(dir)) return sysif::sim_backend.readdir(dir);
    return backend()->readdir(dir);
}
int sif_closedir(DIR *dir) {
    return sysif::own_listing(dir) ? sysif::sim_backend.closedir(dir) : backend()->closedir(dir);
}
int sif_unlink(const char *path) { return backend()->unlink(path); }
int sif_rename(const char *from, const char *to) { return backend()->rename(from, to); }
FILE *sif_fopen(const char *path, const char *mode) { return backend()->fopen(path, mode); }
int sif_lockf(int fd, int cmd, off_t len) { return backend()->lockf(fd, cmd, len); }

unsigned sif_sleep(unsigned seconds) { return backend()->sleep(seconds); }
time_t sif_time(time_t *t) { return backend()->time(t); }
char *sif_ctime_r(const time_t *t, char *buf) { return backend()->ctime_r(t, buf); }
sif_sighandler_t sif_signal(int sig, sif_sighandler_t handler) { return backend()->signal(sig, handler); }
unsigned sif_alarm(unsigned seconds) { return backend()->alarm(seconds); }
int sif_setitimer(int which, const struct itimerval *value, struct itimerval *old) {
    return backend()->setitimer(which, value, old);
}
int sif_raise(int sig) { return backend()->raise(sig); }

long sif_sysinfo(int command, char *buf, long count) { return backend()->sysinfo(command, buf, count); }
char *sif_setlocale(int category, const char *locale) { return backend()->setlocale(category, locale); }
char *sif_textdomain(const char *domain) { return backend()->textdomain(domain); }

int sif_ioctl(int fd, unsigned long request, void *arg) { return backend()->ioctl(fd, request, arg); }

di_node_t sif_di_init(const char *phys_path, unsigned flags) { return backend()->di_init(phys_path, flags); }
// Does not ask backend(), because a machine may have been loaded or dropped since sif_di_init made
// this snapshot.
void sif_di_fini(di_node_t root) { sysif::release_snapshot(root); }

int sif_processor_info(int id, processor_info_t *info) { return backend()->processor_info(id, info); }
int sif_nlist(const char *file, struct nlist *nl) { return backend()->nlist(file, nl); }
char *sif_volmgt_symname(const char *path) { return backend()->volmgt_symname(path); }
int sif_statvfs(const char *path, sif_statvfs_t *st) { return backend()->statvfs(path, st); }

int sif_socket(int domain, int type, int protocol) { return backend()->socket(domain, type, protocol); }
int sif_putmsg(int fd, const struct strbuf *ctl, const struct strbuf *data, int flags) {
    return backend()->putmsg(fd, ctl, data, flags);
}
int sif_getmsg(int fd, struct strbuf *ctl, struct strbuf *data, int *flags) {
    return backend()->getmsg(fd, ctl, data, flags);
}
struct hostent *sif_gethostbyaddr(const void *addr, int len, int type) {
    return backend()->gethostbyaddr(addr, len, type);
}

// Address text does not depend on the machine, so this and the next two helpers bypass the
// backend.
char *sif_inet_ntoa(struct in_addr in) { return inet_ntoa(in); }
uint32_t sif_inet_addr(const char *text) { return text != nullptr ? inet_addr(text) : INADDR_NONE; }
char *sif_ether_ntoa(const unsigned char addr[6]) {
    // Sized for the longest result: six two-digit bytes, five colons and the NUL make 18. Bytes
    // are not zero-padded, so 08 00 20 0a 0b 0c reads "8:0:20:a:b:c". The buffer is shared by all
    // callers, so copy the text before converting a second address.
    static char text[18];
    snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    return text;
}

}  // extern "C"
