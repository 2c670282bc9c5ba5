/*
 * native.cpp - the native backend's pass-through services: the running
 * Linux system as it is. The native policy (sysif/linux/native_policy.cpp) serves the machine
 * probed from it with the request engine and uses these for what passes
 * straight through; they answer alone when no machine could be probed.
 *
 * Files, sockets, time and names pass straight through. sysinfo answers from
 * uname and the host name; the interface requests are translated into the
 * layer's 32-byte records. Services this system does not have report
 * themselves absent with the errno that leads to the library's stated failure
 * for that service: the firmware device does not exist (ENXIO), there is no
 * device-information snapshot (ENXIO), the disk and tape requests are unknown
 * to every device (ENOTTY), no descriptor is a STREAMS device (ENOSTR), and
 * there is no kernel symbol table to look names up in.
 */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sysif/backend.h"

namespace sysif {
namespace {

// ---- files ----------------------------------------------------------------

int n_open(const char *path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;  // open() is declared to take no null path
        return -1;
    }
    if (strcmp(path, "/dev/openprom") == 0) {
        errno = ENXIO;  // no firmware device on this system
        return -1;
    }
    return ::open(path, flags, mode);
}

// ---- system information ---------------------------------------------------

long n_sysinfo(int command, char *buf, long count) {
    struct utsname u;
    if (uname(&u) != 0) return -1;
    switch (command) {
    case SI_SYSNAME:
        return copy_sysinfo_answer(u.sysname, buf, count);
    case SI_HOSTNAME: {
        char host[256];
        if (gethostname(host, sizeof host) != 0) return -1;
        host[sizeof host - 1] = '\0';
        return copy_sysinfo_answer(host, buf, count);
    }
    case SI_RELEASE:
        return copy_sysinfo_answer(u.release, buf, count);
    case SI_VERSION:
        return copy_sysinfo_answer(u.version, buf, count);
    case SI_MACHINE:
    case SI_ARCHITECTURE:
        return copy_sysinfo_answer(u.machine, buf, count);
    default:
        // No platform name or hardware serial number here.
        errno = EINVAL;
        return -1;
    }
}

// ---- interface requests ---------------------------------------------------

// Lists the system's interfaces into a heap array of Linux records; returns
// the count or -1. The caller frees *out.
int linux_ifaces(int fd, struct ifreq **out) {
    *out = nullptr;
    for (int cap = 16; cap <= 65536; cap *= 2) {
        struct ifreq *v = static_cast<struct ifreq *>(calloc(cap, sizeof *v));
        if (v == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        struct ifconf ic;
        ic.ifc_len = static_cast<int>(cap * sizeof *v);
        ic.ifc_req = v;
        if (::ioctl(fd, SIOCGIFCONF, &ic) != 0) {
            int e = errno;
            free(v);
            errno = e;
            return -1;
        }
        int n = ic.ifc_len / static_cast<int>(sizeof *v);
        if (n < cap) {
            *out = v;
            return n;
        }
        free(v);  // may have been cut short: grow
    }
    errno = ENOBUFS;
    return -1;
}

void to_sif_addr(sif_ifreq *r, const struct sockaddr *sa) {
    memset(&r->ir_addr, 0, sizeof r->ir_addr);
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        r->ir_addr.sin_family = AF_INET;
        r->ir_addr.sin_port = in->sin_port;
        r->ir_addr.sin_addr = in->sin_addr.s_addr;
    } else {
        r->ir_addr.sin_family = sa->sa_family;
    }
}

int n_ioctl(int fd, unsigned long request, void *arg) {
    switch (request) {
    case SIF_SIOCGIFNUM: {
        if (arg == nullptr) {
            errno = EINVAL;
            return -1;
        }
        struct ifreq *v;
        int n = linux_ifaces(fd, &v);
        free(v);
        if (n < 0) return -1;
        *static_cast<int *>(arg) = n;
        return 0;
    }
    case SIF_SIOCGIFCONF: {
        sif_ifconf *ic = static_cast<sif_ifconf *>(arg);
        if (ic == nullptr || ic->ic_len < 0 || (ic->ic_len > 0 && ic->ic_buf == nullptr)) {
            errno = EINVAL;
            return -1;
        }
        struct ifreq *v;
        int n = linux_ifaces(fd, &v);
        if (n < 0) return -1;
        int room = ic->ic_len / static_cast<int>(sizeof(sif_ifreq));
        int used = 0;
        for (int i = 0; i < n && used < room; i++, used++) {
            sif_ifreq r;
            memset(&r, 0, sizeof r);
            snprintf(r.ir_name, sizeof r.ir_name, "%.*s", (int)(sizeof r.ir_name - 1), v[i].ifr_name);
            to_sif_addr(&r, &v[i].ifr_addr);
            memcpy(ic->ic_buf + used * sizeof(sif_ifreq), &r, sizeof r);
        }
        free(v);
        ic->ic_len = used * static_cast<int>(sizeof(sif_ifreq));
        return 0;
    }
    case SIF_SIOCGIFADDR: {
        sif_ifreq *r = static_cast<sif_ifreq *>(arg);
        if (r == nullptr) {
            errno = EINVAL;
            return -1;
        }
        struct ifreq lr;
        memset(&lr, 0, sizeof lr);
        static_assert(sizeof lr.ifr_name == SIF_IFNAMSIZ, "interface names are 16 bytes");
        memcpy(lr.ifr_name, r->ir_name, sizeof lr.ifr_name);
        lr.ifr_name[sizeof lr.ifr_name - 1] = '\0';
        if (::ioctl(fd, SIOCGIFADDR, &lr) != 0) return -1;
        to_sif_addr(r, &lr.ifr_addr);
        return 0;
    }
    default:
        // The firmware, disk controller and tape requests have no meaning
        // for this system's devices; never hand them to a real driver.
        errno = ENOTTY;
        return -1;
    }
}

// ---- absent services ------------------------------------------------------

di_node_t n_di_init(const char *, unsigned) {
    errno = ENXIO;
    return DI_NODE_NIL;
}

int n_processor_info(int id, processor_info_t *info) {
    // Only what this system can tell for certain: a configured processor
    // is online unless its "online" file says 0.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    if (info == nullptr || id < 0 || id >= n) {
        errno = EINVAL;
        return -1;
    }
    memset(info, 0, sizeof *info);
    info->pi_state = P_ONLINE;
    char path[96];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/online", id);
    if (FILE *f = ::fopen(path, "r")) {
        int c = fgetc(f);
        if (c == '0') info->pi_state = P_OFFLINE;
        fclose(f);
    }
    struct utsname u;
    if (uname(&u) == 0)
        snprintf(info->pi_processor_type, sizeof info->pi_processor_type, "%.*s",
                 (int)(sizeof info->pi_processor_type - 1), u.machine);
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", id);
    if (FILE *f = ::fopen(path, "r")) {
        long khz = 0;
        if (fscanf(f, "%ld", &khz) == 1 && khz > 0 && khz / 1000 < 1000000)
            info->pi_clock = static_cast<int>(khz / 1000);
        fclose(f);
    }
    return 0;
}

int n_nlist(const char *, struct nlist *) {
    errno = ENOENT;  // no kernel symbol table to read
    return -1;
}

char *n_volmgt_symname(const char *) { return nullptr; }

int n_putmsg(int, const struct strbuf *, const struct strbuf *, int) {
    errno = ENOSTR;
    return -1;
}

int n_getmsg(int, struct strbuf *, struct strbuf *, int *) {
    errno = ENOSTR;
    return -1;
}

/*
 * signal() on the running system. signal() alone would lose what sigaction()
 * set beside the handler (flags, the mask, a three-argument handler) when a
 * caller replaces a disposition for a while and then puts back the handler it
 * was given, as the library does around each DLPI wait. So the disposition
 * each call replaces is kept per signal, and putting back exactly that
 * handler restores it whole.
 */
struct sigaction replaced_action[NSIG];
bool replaced_kept[NSIG];

sif_sighandler_t handler_of(const struct sigaction &sa) {
    if (sa.sa_flags & SA_SIGINFO)
        return reinterpret_cast<sif_sighandler_t>(reinterpret_cast<void (*)(void)>(sa.sa_sigaction));
    return sa.sa_handler;
}

sif_sighandler_t n_signal(int sig, sif_sighandler_t h) {
    struct sigaction now;
    if (sig <= 0 || sig >= NSIG || sigaction(sig, nullptr, &now) != 0) return ::signal(sig, h);
    if (replaced_kept[sig] && h == handler_of(replaced_action[sig])) {
        replaced_kept[sig] = false;
        if (sigaction(sig, &replaced_action[sig], nullptr) != 0) return SIG_ERR;
        return handler_of(now);
    }
    sif_sighandler_t previous = ::signal(sig, h);
    if (previous != SIG_ERR) {
        replaced_action[sig] = now;
        replaced_kept[sig] = true;
    }
    return previous;
}
FILE *n_fopen(const char *path, const char *mode) { return ::fopen(path, mode); }
struct hostent *n_gethostbyaddr(const void *a, int len, int type) {
    return ::gethostbyaddr(a, static_cast<socklen_t>(len), type);
}
char *n_ctime_r(const time_t *t, char *buf) { return ::ctime_r(t, buf); }
char *n_setlocale(int c, const char *l) { return ::setlocale(c, l); }
char *n_textdomain(const char *d) { return ::textdomain(d); }
int n_statvfs(const char *path, sif_statvfs_t *st) {
    struct statvfs v;
    if (st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::statvfs(path, &v) != 0) return -1;
    st->f_frsize = v.f_frsize;
    st->f_blocks = v.f_blocks;
    st->f_bfree = v.f_bfree;
    st->f_bavail = v.f_bavail;
    return 0;
}
int n_stat(const char *p, struct stat *st) { return ::stat(p, st); }
int n_setitimer(int which, const struct itimerval *v, struct itimerval *old) {
    if (which != ITIMER_REAL) {
        errno = EINVAL;
        return -1;
    }
    return ::setitimer(ITIMER_REAL, v, old);
}
int n_lstat(const char *p, struct stat *st) { return ::lstat(p, st); }
int n_fstat(int fd, struct stat *st) { return ::fstat(fd, st); }

}  // namespace

const Backend native_backend = {
    n_open,     ::close,          ::read,      ::write,          ::lseek,     n_fstat,      n_stat,
    n_lstat,    ::readlink,       ::chdir,     ::fchdir,         ::getcwd,    ::opendir,    ::readdir,
    ::closedir, ::unlink,         ::rename,    n_fopen,          ::lockf,     ::sleep,      ::time,
    n_ctime_r,  n_signal,         ::alarm,     n_sysinfo,        n_setlocale, n_textdomain, n_ioctl,
    n_di_init,  n_processor_info, n_nlist,     n_volmgt_symname, n_statvfs,   ::socket,     n_putmsg,
    n_getmsg,   n_gethostbyaddr,  n_setitimer, ::raise,
};

}  // namespace sysif
