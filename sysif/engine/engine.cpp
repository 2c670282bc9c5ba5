/*
 * sysif/engine/engine.cpp - the request engine, and the sim backend that plays a loaded
 * machine with it.
 *
 * The engine answers every request from the Machine in force; the machine's
 * policy (engine.h) says which paths are its own, which backend table
 * serves it and what is read live. A machine without a policy is a
 * simulated one: the simulated clock and alarm below, and every path below
 * /dev, /devices, /etc, /var and /tmp in its private system root.
 *
 * A lazy root's device nodes and links (root.cpp) are answered from the
 * machine's tables: a path is followed through them in memory, and only
 * what is really on disk (directories, files) goes to the kernel. A node
 * opens as a descriptor of the engine's own, with no kernel file behind it
 * (see own_base).
 *
 * The machine in force is g_machine. Descriptors that lead to one of its
 * device nodes (and the datagram sockets it hands out) are remembered in
 * g_fds with the driver state that belongs to them: the firmware's current
 * node, the kernel memory position, the DLPI stream's attachment and queued
 * answers. Each entry holds the machine it was opened on, so a machine that
 * is replaced while descriptors are still open lives until they are closed.
 *
 * Time is simulated: sif_time reads g_now, sif_sleep advances it, and an
 * alarm expires when a call would have waited for it (a sleep that reaches
 * it, or a DLPI receive that gets no answer), running the SIGALRM handler
 * registered through sif_signal. No real signal is involved.
 *
 * Every entry point catches what it may throw; none lets an exception out,
 * and none keeps an object with a destructor alive while it runs a handler
 * that belongs to the library.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_set>

#include "configd/nlist.h"
#include "sysif/change.h"
#include "sysif/engine/engine.h"
#include "sysif/engine/machine_model.h"
#include "sysif/linux/native_policy.h"

namespace sysif {

unsigned long long engine_prop_steps = 0;

namespace {

// ---- state -------------------------------------------------------------------------

struct FdEntry {
    enum Kind { DEVICE, SOCKET } kind = DEVICE;
    std::shared_ptr<Machine> m;
    Device *dev = nullptr;
    dev_t st_dev = 0;
    ino_t st_ino = 0;
    int32_t prom_cur = 0;  /* the firmware driver's current node */
    int32_t prop_node = 0; /* the node of the property last answered, and its index */
    size_t prop_at = 0;
    uint64_t kpos = 0; /* kernel memory position; a node's offset (own descriptors) */
    /* A descriptor of the engine's own (a node of a lazy root): no kernel
       file stands behind its number; oflags are its open flags. */
    bool own = false;
    int oflags = 0;
    bool attached = false; /* DLPI style 2: a PPA is attached */
    uint32_t ppa = 0;
    std::deque<std::string> replies; /* DLPI answers not yet received */
    /* A socket of a machine with a policy: the interfaces it lists, read at
       its first interface request. */
    std::shared_ptr<std::vector<Interface>> ifs;
};

std::shared_ptr<Machine> g_machine;
std::unordered_map<int, FdEntry> g_fds;
std::unordered_map<di_node_t, int> g_snap_roots; /* handed-out roots, with counts */

bool g_clock_set = false;
long long g_now = 1000000000;
long long g_alarm_at = 0;       /* 0: no alarm pending */
long long g_alarm_interval = 0; /* seconds an expired alarm is re-armed for; 0: none */
sif_sighandler_t g_alrm = SIG_DFL;

char g_textdomain[256] = "messages";

constexpr const char *mapped_prefixes[] = {"dev", "devices", "etc", "var", "tmp"};

constexpr int morectl = 1;

Machine *mach() { return g_machine.get(); }

int fail(int e) {
    errno = e;
    return -1;
}

// ---- paths ------------------------------------------------------------------------------

/*
 * The machine's own form of an absolute path below a mapped prefix, with
 * "." and ".." resolved without climbing above the root; `mapped` tells
 * whether the path is one of the machine's. Relative and other absolute
 * paths come back unchanged, unless `always` asks for every absolute path
 * in plain form. False (errno ENAMETOOLONG) when it does not fit.
 */
bool machine_form(const char *path, char *out, size_t n, bool *mapped, bool always = false,
                  bool ask_policy = true) {
    *mapped = false;
    size_t len = strnlen(path, PATH_MAX + 1);
    if (len > PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    const Policy *pol = ask_policy && g_machine ? g_machine->policy.get() : nullptr;
    if (pol != nullptr && path[0] == '/') {
        // The policy decides on the plain form; a path it leaves to the
        // running system is passed on as written.
        if (!machine_form(path, out, n, mapped, true, false)) return false;
        *mapped = pol->maps(out);
        if (!*mapped && !always) {
            if (len + 1 > n) {
                errno = ENAMETOOLONG;
                return false;
            }
            memcpy(out, path, len + 1);
        }
        return true;
    }
    if (path[0] == '/') {
        const char *c = path + 1;
        size_t k = strcspn(c, "/");
        for (const char *p : mapped_prefixes)
            if (strlen(p) == k && strncmp(c, p, k) == 0) *mapped = true;
    }
    if (!*mapped && !(always && path[0] == '/')) {
        if (len + 1 > n) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(out, path, len + 1);
        return true;
    }
    // Component stack in place: out holds "/a/b", ends[] where each ends.
    size_t ends[PATH_MAX / 2 + 1];
    size_t depth = 0, o = 0;
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/') p++;
        if (*p == '\0') break;
        size_t k = strcspn(p, "/");
        if (k == 1 && p[0] == '.') {
            // nothing
        } else if (k == 2 && p[0] == '.' && p[1] == '.') {
            if (depth > 0) o = --depth > 0 ? ends[depth - 1] : 0;
        } else {
            if (o + 1 + k + 1 > n) {
                errno = ENAMETOOLONG;
                return false;
            }
            out[o++] = '/';
            memcpy(out + o, p, k);
            o += k;
            ends[depth++] = o;
        }
        p += k;
    }
    if (o == 0) out[o++] = '/';
    out[o] = '\0';
    return true;
}

/* The real path of a path the library names: the machine's paths inside its root. */
bool real_path(const char *path, char *out, size_t n, char *mform = nullptr, size_t mn = 0) {
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    // A path that already names something inside the root (built from
    // configd_machine_root()) is used as it stands, not mapped twice.
    const std::string &root = mach()->root;
    if (strncmp(path, root.c_str(), root.size()) == 0 &&
        (path[root.size()] == '/' || path[root.size()] == '\0')) {
        size_t len = strnlen(path, n);
        if (len >= n) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(out, path, len + 1);
        if (mform != nullptr && mn > 0)
            snprintf(mform, mn, "%s", path[root.size()] == '\0' ? "/" : path + root.size());
        return true;
    }
    char buf[PATH_MAX + 1];
    bool mapped;
    if (!machine_form(path, buf, sizeof buf, &mapped)) return false;
    if (mform != nullptr) snprintf(mform, mn, "%s", buf);
    if (!mapped) {
        if (strlen(buf) + 1 > n) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(out, buf, strlen(buf) + 1);
        return true;
    }
    if (root.size() + strlen(buf) + 1 > n) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, root.data(), root.size());
    memcpy(out + root.size(), buf, strlen(buf) + 1);
    return true;
}

#define REAL(var, path)                                                                                      \
    char var[PATH_MAX + 1];                                                                                  \
    if (!real_path((path), var, sizeof var)) return -1

Device *device_of(const Machine *m, const struct stat &st) {
    if (m == nullptr || st.st_dev != m->root_dev) return nullptr;
    auto it = m->by_ino.find(st.st_ino);
    return it != m->by_ino.end() ? it->second : nullptr;
}

void as_device(struct stat *st, const Device *d) {
    if (d != nullptr && d->chr) {
        st->st_mode = (st->st_mode & 07777) | S_IFCHR;
        st->st_size = 0;
    }
}

void fresh_fd(int fd);

// ---- a lazy root: its nodes and links answered from memory ----------------------------

/*
 * What a path names in a lazy root (Machine::lazy): one of its nodes or
 * links, answered from the machine's tables, or a real file (a directory,
 * a file, something that is not there) at `real`. plain is the machine path
 * it came to after the links it went through ("" when the path is not the
 * machine's: real is the path as given then).
 */
struct Where {
    enum Kind { REAL, NODE, LINK } kind = REAL;
    MemRef ref;
    Device *dev = nullptr;
    const Link *link = nullptr;
    char plain[PATH_MAX + 1];
};

// Links followed by one lookup before it gives up with ELOOP, as the kernel does.
constexpr int max_hops = 40;

// The machine path a link's target leads to from the link at `at`.
bool follow_target(const Link &l, std::string_view at, char *out, size_t n) {
    char joined[2 * PATH_MAX + 2];
    std::string_view dir = at.substr(0, at.rfind('/'));
    if (l.target[0] == '/') {
        snprintf(joined, sizeof joined, "%s", l.target.c_str());
    } else if (dir.size() + 1 + l.target.size() + 1 <= sizeof joined) {
        memcpy(joined, dir.data(), dir.size());
        joined[dir.size()] = '/';
        memcpy(joined + dir.size() + 1, l.target.c_str(), l.target.size() + 1);
    } else {
        errno = ENAMETOOLONG;
        return false;
    }
    bool mapped;
    return machine_form(joined, out, n, &mapped, true, false);
}

/*
 * Finds what path names in the lazy root of m: the nodes and links from the
 * tables (following links, the last one too when `follow`), everything else
 * on disk. A relative path is taken from the current directory, which the
 * kernel is asked for. Lookups never climb above the root. False with errno.
 */
bool lazy_find(Machine *m, const char *path, bool follow, Where *w, char *real, size_t n) {
    w->kind = Where::REAL;
    w->plain[0] = '\0';
    const std::string &root = m->root;
    char *p = w->plain;
    bool inside = false;
    size_t len = strnlen(path, PATH_MAX + 1);
    if (len > PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    bool mapped = false;
    if (strncmp(path, root.c_str(), root.size()) == 0 &&
        (path[root.size()] == '/' || path[root.size()] == '\0')) {
        // Inside the root already (built from configd_machine_root()).
        if (!machine_form(path[root.size()] == '\0' ? "/" : path + root.size(), p, sizeof w->plain, &mapped,
                          true, false))
            return false;
        inside = true;
    } else if (path[0] == '/') {
        if (!machine_form(path, p, sizeof w->plain, &mapped)) return false;
        inside = mapped;
    } else {
        char cwd[PATH_MAX + 1];
        if (::getcwd(cwd, sizeof cwd) != nullptr && strncmp(cwd, root.c_str(), root.size()) == 0 &&
            (cwd[root.size()] == '/' || cwd[root.size()] == '\0')) {
            char joined[2 * PATH_MAX + 2];
            snprintf(joined, sizeof joined, "%s/%s", cwd + root.size(), path);
            if (!machine_form(joined, p, sizeof w->plain, &mapped, true, false)) return false;
            inside = true;
        }
    }
    if (!inside) {
        w->plain[0] = '\0';
        if (len + 1 > n) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(real, path, len + 1);
        return true;
    }
    int hops = 0;
    for (;;) {
        std::string_view at(p);
        auto hit = m->mem.find(at);
        if (hit != m->mem.end()) {
            w->ref = hit->second;
            if (hit->second.kind == MemRef::NODE) {
                w->kind = Where::NODE;
                w->dev = &m->devices[hit->second.index];
                break;
            }
            const Link &l = m->links[hit->second.index];
            if (!follow) {
                w->kind = Where::LINK;
                w->link = &l;
                break;
            }
            if (++hops > max_hops) {
                errno = ELOOP;
                return false;
            }
            char next[PATH_MAX + 1];
            if (!follow_target(l, at, next, sizeof next)) return false;
            memcpy(p, next, strlen(next) + 1);
            continue;
        }
        // Inside a known directory: a real file, or none. Else a node or
        // link may stand for one of the directories on the way.
        std::string_view up = at.substr(0, at.rfind('/'));
        if (at == "/" || m->dir_paths.count(up) != 0) break;
        bool again = false;
        for (size_t k = 1; k < at.size() && !again; k++) {
            if (at[k] != '/') continue;
            auto q = m->mem.find(at.substr(0, k));
            if (q == m->mem.end()) continue;
            if (q->second.kind == MemRef::NODE) {
                errno = ENOTDIR;
                return false;
            }
            if (++hops > max_hops) {
                errno = ELOOP;
                return false;
            }
            char next[2 * PATH_MAX + 2];
            if (!follow_target(m->links[q->second.index], at.substr(0, k), next, PATH_MAX + 1)) return false;
            size_t nl = strlen(next);
            if (nl + (at.size() - k) + 1 > sizeof w->plain) {
                errno = ENAMETOOLONG;
                return false;
            }
            memmove(p + nl, p + k, at.size() - k + 1);  // the rest, after the target
            memcpy(p, next, nl);
            again = true;
        }
        if (!again) break;
    }
    size_t pl = strcmp(p, "/") == 0 ? 0 : strlen(p);
    if (root.size() + pl + 1 > n) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(real, root.data(), root.size());
    memcpy(real + root.size(), p, pl);
    real[root.size() + pl] = '\0';
    return true;
}

/* What path names: from a lazy root's tables, else the real path (plain then is the machine form). */
bool find(const char *path, bool follow, Where *w, char *real, size_t n) {
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    Machine *m = mach();
    if (m->lazy) return lazy_find(m, path, follow, w, real, n);
    w->kind = Where::REAL;
    return real_path(path, real, n, w->plain, sizeof w->plain);
}

// The status of a lazy root's node or link, as a root on disk would give it.
void mem_stat(const Machine &m, const Where &w, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_dev = m.root_dev;
    st->st_ino = mem_ino(w.ref);
    st->st_nlink = 1;
    st->st_uid = m.root_uid;
    st->st_gid = m.root_gid;
    st->st_blksize = 4096;
    long long t = w.kind == Where::NODE ? w.dev->mtime : w.link->mtime;
    st->st_atim.tv_sec = static_cast<time_t>(t);
    st->st_mtim.tv_sec = static_cast<time_t>(t);
    st->st_ctim.tv_sec = static_cast<time_t>(m.built_at);
    if (w.kind == Where::NODE) {
        st->st_mode = (w.dev->chr ? S_IFCHR : S_IFREG) | m.node_mode;
    } else {
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(w.link->target.size());
    }
}

/*
 * Makes the lazy root's entries on disk, for a request that changes them or
 * needs a kernel file behind them. False with errno (EIO) and the reason
 * said once.
 */
bool materialise(Machine *m) {
    if (!m->lazy) return true;
    std::string err;
    if (materialise_root(*m, &err)) return true;
    try {
        log_line("error", ("configd: " + err + "\n").c_str());
    } catch (...) {
    }
    errno = EIO;
    return false;
}

// ---- descriptors of the engine's own ----------------------------------------------------

/*
 * A node of a lazy root is opened without the kernel: its descriptor is a
 * number the kernel never hands out (at or above the largest descriptor
 * limit the process could ever be given), so that a kernel call made on it
 * by mistake fails with EBADF and never reaches another file. The engine
 * answers fstat, read, write, lseek, ioctl, lockf, the DLPI exchange and
 * close on it. 0 when there is no room for such numbers.
 */
int own_base() {
    static int base = -1;
    if (base >= 0) return base;
    long long top = 1 << 20;  // the kernel's default ceiling
    int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[32];
        ssize_t k = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (k > 0) {
            buf[k] = '\0';
            top = std::max(top, atoll(buf));
        }
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        top = rl.rlim_max == RLIM_INFINITY ? LLONG_MAX : std::max(top, static_cast<long long>(rl.rlim_max));
    constexpr long long room = 1 << 20;
    base = top <= INT_MAX - room ? static_cast<int>(top) : 0;
    return base;
}

std::vector<int> g_own_free; /* own numbers closed, to be given again */
int g_own_next = 0;          /* own numbers given so far */

// A fresh own number, or -1 (EMFILE).
int take_own() {
    int base = own_base();
    if (base == 0) return fail(EMFILE);
    if (!g_own_free.empty()) {
        int fd = g_own_free.back();
        g_own_free.pop_back();
        return fd;
    }
    if (g_own_next >= (1 << 20)) return fail(EMFILE);
    return base + g_own_next++;
}

void give_back_own(int fd) {
    try {
        g_own_free.push_back(fd);
    } catch (...) {
        // the number is not given again
    }
}

// Open flags an own descriptor serves: any access, nothing that changes the node.
bool own_flags(int flags) {
    return (flags & ~(O_ACCMODE | O_NONBLOCK | O_NDELAY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_LARGEFILE |
                      O_APPEND | O_CREAT | O_SYNC | O_DSYNC)) == 0 &&
           (flags & O_ACCMODE) != O_ACCMODE;
}

// ---- listings of a lazy root's directories -----------------------------------------------

/*
 * The listing of a directory that holds nodes or links: what is on disk
 * merged with the tables, in the order a root with them on disk lists it
 * (the newest first, as memory file systems do): what was made since the
 * build, then the planned entries from the last made to the first. The
 * caller gets the real directory stream (its descriptor is the directory's),
 * read to its end; its entries come from here.
 */
struct Listing {
    std::vector<std::string> names;
    std::vector<ino_t> inos;
    std::vector<unsigned char> types;
    size_t at = 0;
    struct dirent ent;
};

std::unordered_map<const DIR *, std::unique_ptr<Listing>> g_listings;

DIR *open_listing(const char *real, const MemDir &md) {
    DIR *d = ::opendir(real);
    if (d == nullptr) return nullptr;
    fresh_fd(::dirfd(d));
    try {
        struct Real {
            std::string name;
            ino_t ino;
            unsigned char type;
        };
        std::vector<Real> found;
        errno = 0;
        while (struct dirent *e = ::readdir(d)) found.push_back(Real{e->d_name, e->d_ino, e->d_type});
        if (errno != 0) {
            int e = errno;
            ::closedir(d);
            errno = e;
            return nullptr;
        }
        auto l = std::make_unique<Listing>();
        std::unordered_set<std::string_view> planned;
        for (const MemChild &c : md.kids) planned.insert(c.name);
        std::unordered_map<std::string_view, const Real *> present;
        auto add = [&](std::string_view name, ino_t ino, unsigned char type) {
            l->names.emplace_back(name);
            l->inos.push_back(ino);
            l->types.push_back(type);
        };
        for (const Real &r : found) {
            if (r.name == "." || r.name == "..")
                add(r.name, r.ino, r.type);
            else if (planned.count(r.name) == 0)
                add(r.name, r.ino, r.type);
            else
                present.emplace(r.name, &r);
        }
        for (size_t i = md.kids.size(); i-- > 0;) {
            const MemChild &c = md.kids[i];
            if (c.kind == MemChild::NODE || c.kind == MemChild::LINK) {
                MemRef r{c.kind == MemChild::NODE ? MemRef::NODE : MemRef::LINK, c.index};
                add(c.name, mem_ino(r), c.kind == MemChild::NODE ? DT_REG : DT_LNK);
            } else if (auto it = present.find(c.name); it != present.end()) {
                add(c.name, it->second->ino, it->second->type);
            }
        }
        g_listings[d] = std::move(l);
    } catch (...) {
        ::closedir(d);
        errno = ENOMEM;
        return nullptr;
    }
    return d;
}

struct dirent *read_listing(Listing *l) {
    if (l->at >= l->names.size()) return nullptr;
    size_t i = l->at++;
    memset(&l->ent, 0, sizeof l->ent);
    l->ent.d_ino = l->inos[i];
    l->ent.d_off = static_cast<off_t>(l->at);
    l->ent.d_reclen = sizeof l->ent;
    l->ent.d_type = l->types[i];
    snprintf(l->ent.d_name, sizeof l->ent.d_name, "%s", l->names[i].c_str());
    return &l->ent;
}

Listing *listing_of(const DIR *dir) {
    if (g_listings.empty()) return nullptr;
    auto it = g_listings.find(dir);
    return it != g_listings.end() ? it->second.get() : nullptr;
}

/*
 * The entry of a descriptor the engine handed out, or null.
 *
 * A request does not ask the kernel again whether the descriptor still is
 * the file it was opened on: the engine sees every descriptor it hands out
 * and every close that goes through it, and a number that comes back from
 * any of its opens (fresh_fd) loses whatever entry it had, so an entry is
 * never taken for a file that reused the number of one closed behind the
 * layer's back. fstat, which asks the kernel anyway, checks the identity as
 * well (entry_checked).
 */
FdEntry *entry(int fd) {
    auto it = g_fds.find(fd);
    return it != g_fds.end() ? &it->second : nullptr;
}

// As entry(), with the descriptor's own fstat result at hand: an entry for
// another file is dropped (its descriptor was closed behind the layer's
// back and the number reused).
FdEntry *entry_checked(int fd, const struct stat &st) {
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return nullptr;
    if (st.st_dev != it->second.st_dev || st.st_ino != it->second.st_ino) {
        g_fds.erase(it);
        return nullptr;
    }
    return &it->second;
}

// A descriptor number the kernel has just handed out again: no entry of a
// descriptor closed behind the layer's back may stay with it.
void fresh_fd(int fd) {
    if (fd >= 0) g_fds.erase(fd);
}

// ---- time ------------------------------------------------------------------------------

// Runs the registered SIGALRM handler. Only plain values are alive in the
// callers' frames when this runs.
void deliver_alarm() {
    g_alarm_at = g_alarm_interval != 0 ? g_now + g_alarm_interval : 0;
    sif_sighandler_t h = g_alrm;
    if (h != SIG_DFL && h != SIG_IGN && h != SIG_ERR) h(SIGALRM);
}

unsigned s_sleep(unsigned seconds) {
    long long until = g_now + seconds;
    if (g_alarm_at != 0 && g_alarm_at <= until) {
        unsigned left = static_cast<unsigned>(until - g_alarm_at);
        g_now = std::max(g_now, g_alarm_at);
        deliver_alarm();
        return left;
    }
    g_now = until;
    return 0;
}

time_t s_time(time_t *t) {
    time_t now = static_cast<time_t>(g_now);
    if (t != nullptr) *t = now;
    return now;
}

// ctime's text, in UTC so that a machine's times read the same everywhere.
char *s_ctime_r(const time_t *t, char *buf) {
    static constexpr const char days[] = "SunMonTueWedThuFriSat";
    static constexpr const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm tm;
    if (t == nullptr || buf == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (gmtime_r(t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
        errno = EOVERFLOW;
        return nullptr;
    }
    // The classic 26-byte form: "Thu Jan  1 00:00:00 1970\n".
    // The year is checked above, so the text fits the caller's 26 bytes; it is
    // formatted in a roomier buffer first only because the compiler cannot see that.
    char text[64];
    snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days + 3 * tm.tm_wday,
             months + 3 * tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    size_t len = strnlen(text, 25);
    memcpy(buf, text, len);
    buf[len] = '\0';
    return buf;
}

sif_sighandler_t s_signal(int sig, sif_sighandler_t handler) {
    if (sig != SIGALRM) return ::signal(sig, handler);
    sif_sighandler_t old = g_alrm;
    g_alrm = handler;
    return old;
}

unsigned s_alarm(unsigned seconds) {
    unsigned left = g_alarm_at > g_now ? static_cast<unsigned>(g_alarm_at - g_now) : 0;
    g_alarm_at = seconds != 0 ? g_now + seconds : 0;
    g_alarm_interval = 0;  // as alarm() does, it ends an interval timer
    return left;
}

// Whole simulated seconds of a timer value, a part of a second counting as one.
long long whole_seconds(const struct timeval &tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0 || tv.tv_usec >= 1000000) return -1;
    return static_cast<long long>(tv.tv_sec) + (tv.tv_usec != 0 ? 1 : 0);
}

int s_setitimer(int which, const struct itimerval *v, struct itimerval *old) {
    long long value = v != nullptr ? whole_seconds(v->it_value) : 0;
    long long interval = v != nullptr ? whole_seconds(v->it_interval) : 0;
    if (which != ITIMER_REAL || value < 0 || interval < 0) return fail(EINVAL);
    if (old != nullptr) {
        old->it_value.tv_sec = static_cast<time_t>(g_alarm_at > g_now ? g_alarm_at - g_now : 0);
        old->it_value.tv_usec = 0;
        old->it_interval.tv_sec = static_cast<time_t>(g_alarm_interval);
        old->it_interval.tv_usec = 0;
    }
    if (v != nullptr) {
        g_alarm_at = value != 0 ? g_now + value : 0;
        g_alarm_interval = value != 0 ? interval : 0;
    }
    return 0;
}

// SIGALRM runs the recorded handler; other signals are the process's.
int s_raise(int sig) {
    if (sig != SIGALRM) return ::raise(sig);
    sif_sighandler_t h = g_alrm;
    if (h != SIG_DFL && h != SIG_IGN && h != SIG_ERR) h(SIGALRM);
    return 0;
}

// ---- files ------------------------------------------------------------------------------

/*
 * Whether an open may go to the kernel before the engine knows which node it
 * names: a read-only open that creates and truncates nothing changes no file,
 * so a device that refuses it (an open error, a busy firmware device) can be
 * told from the descriptor and the descriptor closed again. The disk and tape
 * scans open every device entry this way, so each costs one path walk (the
 * open) instead of two (a stat, then the open). Any other open is checked on
 * the path first, so that a refused open never creates or truncates a file.
 */
bool open_before_check(int flags) {
    return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC | O_EXCL)) == 0;
}

/* -1 with errno set when the device refuses the open, else 0. */
int device_refuses(Machine *m, const Device *d, const char *mform) {
    if (d == nullptr && !m->fw.present && strcmp(mform, "/dev/openprom") == 0)
        return fail(ENXIO);  // no firmware device on this machine
    if (d == nullptr) return 0;
    if (d->open_error != 0) return fail(d->open_error);
    if (d->kind == DEV_OPENPROM) {
        if (m->busy_left > 0) {
            m->busy_left--;
            return fail(EAGAIN);
        }
        if (m->fw.open_error != 0) return fail(m->fw.open_error);
    }
    return 0;
}

// Opens a lazy root's node as a descriptor of the engine's own (see own_base).
int open_own(Machine *m, Device *d, int flags) {
    int fd = take_own();
    if (fd < 0) return -1;
    try {
        FdEntry e;
        e.kind = FdEntry::DEVICE;
        e.m = g_machine;
        e.dev = d;
        e.own = true;
        e.oflags = flags;
        e.prom_cur = m->fw.nodes.empty() ? 0 : m->fw.nodes[0].id;
        g_fds[fd] = std::move(e);
    } catch (...) {
        give_back_own(fd);
        return fail(ENOMEM);
    }
    return fd;
}

int s_open(const char *path, int flags, mode_t mode) {
    Machine *m = mach();
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, (flags & O_NOFOLLOW) == 0, &w, real, sizeof real)) return -1;
    if (w.kind == Where::LINK) return fail(ELOOP);  // O_NOFOLLOW, and the last is a link
    if (w.kind == Where::NODE) {
        if ((flags & O_DIRECTORY) != 0) return fail(ENOTDIR);
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
        if (own_flags(flags) && own_base() != 0) {
            if (device_refuses(m, w.dev, w.plain) != 0) return -1;
            return open_own(m, w.dev, flags);
        }
        // A request that changes the node: the kernel's, on the entries made on disk.
        if (!materialise(m) || !find(path, true, &w, real, sizeof real)) return -1;
    }
    const char *mform = w.plain[0] != '\0' ? w.plain : path;
    struct stat st;
    Device *d = nullptr;
    int fd = -1;
    if (open_before_check(flags)) {
        fd = ::open(real, flags, mode);
        fresh_fd(fd);
        if (fd < 0) {
            int err = errno;
            // A firmware device the machine lacks is ENXIO, whatever the root holds.
            return device_refuses(m, nullptr, mform) != 0 ? -1 : fail(err);
        }
        d = ::fstat(fd, &st) == 0 ? device_of(m, st) : nullptr;
        if (device_refuses(m, d, mform) != 0) {
            int err = errno;
            ::close(fd);
            return fail(err);
        }
    } else {
        d = ::stat(real, &st) == 0 ? device_of(m, st) : nullptr;
        if (device_refuses(m, d, mform) != 0) return -1;
        fd = ::open(real, flags, mode);
        fresh_fd(fd);
    }
    if (fd < 0 || d == nullptr) return fd;
    // The node is the one stat (or fstat) found: the private root changes
    // only when this process rebuilds it, which it does not do between the two.
    try {
        FdEntry e;
        e.kind = FdEntry::DEVICE;
        e.m = g_machine;
        e.dev = d;
        e.st_dev = st.st_dev;
        e.st_ino = st.st_ino;
        e.prom_cur = m->fw.nodes.empty() ? 0 : m->fw.nodes[0].id;
        g_fds[fd] = std::move(e);
    } catch (...) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

int s_close(int fd) {
    auto it = g_fds.find(fd);
    if (it != g_fds.end() && it->second.own) {
        g_fds.erase(it);
        give_back_own(fd);
        return 0;
    }
    if (it != g_fds.end()) g_fds.erase(it);
    return ::close(fd);
}

// An own descriptor's node reads as an empty file (kernel memory is read from
// the description); what is written to any of them is taken and dropped.
bool own_plain(const FdEntry *e) { return e != nullptr && e->own && e->dev->kind != DEV_KMEM; }

ssize_t s_read(int fd, void *buf, size_t n) {
    FdEntry *e = entry(fd);
    if (own_plain(e)) return (e->oflags & O_ACCMODE) == O_WRONLY ? fail(EBADF) : 0;
    if (e == nullptr || e->dev == nullptr || e->dev->kind != DEV_KMEM) return ::read(fd, buf, n);
    const std::vector<KmemSegment> &segs = e->m->kmem;
    auto it = std::upper_bound(segs.begin(), segs.end(), e->kpos,
                               [](uint64_t a, const KmemSegment &s) { return a < s.address; });
    if (it == segs.begin() || e->kpos >= (it - 1)->address + (it - 1)->bytes.size()) {
        errno = EFAULT;
        return -1;
    }
    const KmemSegment &s = *(it - 1);
    size_t off = static_cast<size_t>(e->kpos - s.address);
    size_t k = std::min(n, s.bytes.size() - off);
    if (k > static_cast<size_t>(SSIZE_MAX)) k = SSIZE_MAX;
    memcpy(buf, s.bytes.data() + off, k);
    e->kpos += k;
    return static_cast<ssize_t>(k);
}

off_t s_lseek(int fd, off_t off, int whence) {
    FdEntry *e = entry(fd);
    bool plain = own_plain(e);
    if (!plain && (e == nullptr || e->dev == nullptr || e->dev->kind != DEV_KMEM))
        return ::lseek(fd, off, whence);
    long long pos;
    if (whence == SEEK_SET || (plain && whence == SEEK_END))  // the node is empty
        pos = off;
    else if (whence == SEEK_CUR && off <= LLONG_MAX - static_cast<long long>(e->kpos))
        pos = static_cast<long long>(e->kpos) + off;
    else
        pos = -1;
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    e->kpos = static_cast<uint64_t>(pos);
    return static_cast<off_t>(pos);
}

int s_fstat(int fd, struct stat *st) {
    if (FdEntry *e = entry(fd); e != nullptr && e->own) {
        if (st == nullptr) return fail(EFAULT);
        Where w;
        w.kind = Where::NODE;
        w.dev = e->dev;
        w.ref = MemRef{MemRef::NODE, static_cast<uint32_t>(e->dev - e->m->devices.data())};
        mem_stat(*e->m, w, st);
        st->st_ino = e->dev->ino;  // the file's, once the entries are made on disk
        return 0;
    }
    if (::fstat(fd, st) != 0) return -1;
    if (FdEntry *e = entry_checked(fd, *st)) {
        if (e->kind == FdEntry::SOCKET)
            st->st_mode = (st->st_mode & 07777) | S_IFSOCK;
        else
            as_device(st, e->dev);
    } else {
        as_device(st, device_of(mach(), *st));
    }
    return 0;
}

int stat_as(const char *path, struct stat *st, bool follow) {
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, follow, &w, real, sizeof real)) return -1;
    if (w.kind != Where::REAL) {
        if (st == nullptr) return fail(EFAULT);
        mem_stat(*mach(), w, st);
        return 0;
    }
    if ((follow ? ::stat(real, st) : ::lstat(real, st)) != 0) return -1;
    as_device(st, device_of(mach(), *st));
    return 0;
}

int s_stat(const char *path, struct stat *st) { return stat_as(path, st, true); }

int s_lstat(const char *path, struct stat *st) { return stat_as(path, st, false); }

ssize_t s_readlink(const char *path, char *buf, size_t n) {
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, false, &w, real, sizeof real)) return -1;
    if (w.kind == Where::NODE) return fail(EINVAL);
    if (w.kind == Where::LINK) {
        if (buf == nullptr) return fail(EFAULT);
        size_t k = std::min(n, w.link->target.size());
        memcpy(buf, w.link->target.data(), k);
        return static_cast<ssize_t>(k);
    }
    return ::readlink(real, buf, n);
}

int s_chdir(const char *path) {
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, true, &w, real, sizeof real)) return -1;
    if (w.kind != Where::REAL) return fail(ENOTDIR);
    return ::chdir(real);
}

char *s_getcwd(char *buf, size_t n) {
    char cwd[PATH_MAX + 1];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    const std::string &root = mach()->root;
    const char *shown = cwd;
    if (strncmp(cwd, root.c_str(), root.size()) == 0 && (cwd[root.size()] == '/' || cwd[root.size()] == '\0'))
        shown = cwd[root.size()] == '\0' ? "/" : cwd + root.size();
    size_t len = strlen(shown);
    if (buf == nullptr) {
        // As the running system does: a buffer of its own, at least n bytes.
        size_t size = std::max(n, len + 1);
        buf = static_cast<char *>(malloc(size));
        if (buf == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        n = size;
    }
    if (n == 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (len + 1 > n) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buf, shown, len + 1);
    return buf;
}

DIR *s_opendir(const char *path) {
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, true, &w, real, sizeof real)) return nullptr;
    if (w.kind != Where::REAL) {
        errno = ENOTDIR;
        return nullptr;
    }
    Machine *m = mach();
    if (m->lazy && w.plain[0] != '\0') {
        auto md =
            m->mem_dirs.find(strcmp(w.plain, "/") == 0 ? std::string_view() : std::string_view(w.plain));
        if (md != m->mem_dirs.end()) return open_listing(real, md->second);
    }
    DIR *d = ::opendir(real);
    if (d != nullptr) {
        fresh_fd(::dirfd(d));
        g_listings.erase(d);  // one closed behind the layer's back had this address
    }
    return d;
}

/*
 * The real path of a path that a request changes: a node or link of a lazy
 * root (the path itself, not where it leads) has its entries made on disk
 * first, so that the kernel changes them as it would any file.
 */
bool changed_path(const char *path, char *real, size_t n) {
    Where w;
    if (!find(path, false, &w, real, n)) return false;
    if (w.kind == Where::REAL) return true;
    return materialise(mach()) && real_path(path, real, n);
}

int s_unlink(const char *path) {
    char real[PATH_MAX + 1];
    if (!changed_path(path, real, sizeof real)) return -1;
    return ::unlink(real);
}

int s_rename(const char *from, const char *to) {
    char rfrom[PATH_MAX + 1], rto[PATH_MAX + 1];
    if (!changed_path(from, rfrom, sizeof rfrom) || !changed_path(to, rto, sizeof rto)) return -1;
    return ::rename(rfrom, rto);
}

FILE *s_fopen(const char *path, const char *mode) {
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, true, &w, real, sizeof real)) return nullptr;
    // A stream needs a kernel file behind it.
    if (w.kind != Where::REAL && (!materialise(mach()) || !find(path, true, &w, real, sizeof real)))
        return nullptr;
    FILE *f = ::fopen(real, mode);
    if (f != nullptr) fresh_fd(::fileno(f));
    return f;
}

int s_lockf(int fd, int cmd, off_t len) {
    if (int e = mach()->faults[F_LOCKF]) {
        errno = e;
        return -1;
    }
    if (FdEntry *e = entry(fd); e != nullptr && e->own) {
        // No other process sees the node: a lock is always had; one that
        // writes needs a descriptor open for writing, as the kernel says.
        if ((cmd == F_LOCK || cmd == F_TLOCK) && (e->oflags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
        return cmd == F_LOCK || cmd == F_TLOCK || cmd == F_ULOCK || cmd == F_TEST ? 0 : fail(EINVAL);
    }
    return ::lockf(fd, cmd, len);
}

// ---- system information ---------------------------------------------------------------

long s_sysinfo(int command, char *buf, long count) {
    int k;
    switch (command) {
    case SI_HOSTNAME:
        k = SK_HOSTNAME;
        break;
    case SI_MACHINE:
        k = SK_MACHINE;
        break;
    case SI_PLATFORM:
        k = SK_PLATFORM;
        break;
    case SI_HW_SERIAL:
        k = SK_HW_SERIAL;
        break;
    case SI_ARCHITECTURE:
        k = SK_ARCHITECTURE;
        break;
    case SI_VERSION:
        k = SK_VERSION;
        break;
    case SI_SYSNAME:
        k = SK_SYSNAME;
        break;
    case SI_RELEASE:
        k = SK_RELEASE;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    const Machine *m = mach();
    if (!m->has_sysinfo[k]) {
        errno = EINVAL;
        return -1;
    }
    return copy_sysinfo_answer(m->sysinfo[k].c_str(), buf, count);
}

// A simulated machine never changes the process's locale: the answers must
// not depend on the host's environment.
char *s_setlocale(int, const char *) {
    static char c_locale[] = "C";
    return c_locale;
}

char *s_textdomain(const char *domain) {
    if (domain != nullptr) snprintf(g_textdomain, sizeof g_textdomain, "%s", domain);
    return g_textdomain;
}

int s_processor_info(int id, processor_info_t *info) {
    const Machine *m = mach();
    auto it = m->processors.find(id);
    if (info == nullptr || it == m->processors.end()) {
        errno = EINVAL;
        return -1;
    }
    memset(info, 0, sizeof *info);
    info->pi_state = it->second.state;
    snprintf(info->pi_processor_type, sizeof info->pi_processor_type, "%s", it->second.type.c_str());
    snprintf(info->pi_fputypes, sizeof info->pi_fputypes, "%s", it->second.fpu.c_str());
    info->pi_clock = it->second.clock_mhz;
    return 0;
}

int s_nlist(const char *file, struct nlist *nl) {
    const Machine *m = mach();
    char mform[PATH_MAX + 1];
    bool mapped;
    if (file == nullptr || nl == nullptr || !machine_form(file, mform, sizeof mform, &mapped) ||
        !m->has_ksyms || strcmp(mform, "/dev/ksyms") != 0) {
        errno = ENOENT;
        return -1;
    }
    int unknown = 0;
    try {
        for (struct nlist *p = nl; p->n_name != nullptr; p++) {
            auto it = m->ksyms.find(p->n_name);
            p->n_value = it != m->ksyms.end() ? it->second : 0;
            p->n_type = it != m->ksyms.end() ? 1 : 0;
            if (it == m->ksyms.end()) unknown++;
        }
    } catch (...) {
        return fail(ENOMEM);
    }
    return unknown;
}

char *s_volmgt_symname(const char *path) {
    char real[PATH_MAX + 1];
    struct stat st;
    Where w;
    if (!find(path, true, &w, real, sizeof real)) return nullptr;
    const Device *d = w.kind == Where::NODE ? w.dev : nullptr;
    if (w.kind == Where::REAL && ::stat(real, &st) == 0) d = device_of(mach(), st);
    if (d == nullptr || !d->has_volname) return nullptr;
    return strdup(d->volname.c_str());
}

// The first mount of the list at a mount point, or null. The index is made
// at the first question; without memory for it the list is searched.
const Mount *mount_at(Machine *m, const char *point) {
    try {
        if (!m->mounts_indexed) {
            m->mount_by_point.reserve(m->mounts.size());
            for (const Mount &mt : m->mounts) m->mount_by_point.emplace(mt.mount_point, &mt);
            m->mounts_indexed = true;
        }
        auto it = m->mount_by_point.find(point);
        return it != m->mount_by_point.end() ? it->second : nullptr;
    } catch (...) {
        m->mount_by_point.clear();
        m->mounts_indexed = false;
        for (const Mount &mt : m->mounts)
            if (mt.mount_point == point) return &mt;
        return nullptr;
    }
}

int s_statvfs(const char *path, sif_statvfs_t *st) {
    char mform[PATH_MAX + 1];
    bool mapped;
    if (path == nullptr || st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Mount points need not be the machine's own paths ("/usr"); any
    // absolute path is compared in its plain form.
    if (!machine_form(path, mform, sizeof mform, &mapped, true)) return -1;
    const Mount *mt = mount_at(mach(), mform);
    if (mt == nullptr) {
        errno = ENOENT;
        return -1;
    }
    st->f_frsize = mt->block_size;
    st->f_blocks = mt->blocks;
    st->f_bfree = mt->bfree;
    st->f_bavail = mt->bavail;
    return 0;
}

// ---- device requests ---------------------------------------------------------------------

// The index of property `name` of node n (n.props.size() when it has none).
// A node's properties are walked in order: next-property from the name the
// last answer gave, then get-property of that name. So the property this
// descriptor answered last, and the one after it, are looked at before any
// search, and a walk over a node of n properties costs n, not n².
size_t find_prop(FdEntry &e, const PromNode &n, const char *name) {
    size_t len = strlen(name);
    auto is = [&](size_t k) {
        engine_prop_steps++;
        return k < n.props.size() && n.props[k].name.size() == len &&
               memcmp(n.props[k].name.data(), name, len) == 0;
    };
    if (e.prop_node == n.id) {
        if (is(e.prop_at)) return e.prop_at;
        if (is(e.prop_at + 1)) return e.prop_at + 1;
    }
    size_t k = 0;
    while (k < n.props.size() && !is(k)) k++;
    return k;
}

int oprom_request(FdEntry &e, unsigned long request, sif_oprom *op) {

    const Firmware &fw = e.m->fw;
    int r;
    switch (request) {
    case OPROMNEXT:
        r = PR_NEXT;
        break;
    case OPROMCHILD:
        r = PR_CHILD;
        break;
    case OPROMGETPROP:
        r = PR_GETPROP;
        break;
    case OPROMNXTPROP:
        r = PR_NXTPROP;
        break;
    case OPROMGETCONS:
        r = PR_GETCONS;
        break;
    default:
        return fail(ENOTTY);
    }
    if (op == nullptr) return fail(EFAULT);
    uint32_t cap = op->oprom_size;  // the caller's capacity
    if (cap > OPROMMAXPARAM) return fail(EINVAL);
    if (fw.request_errors[r] != 0) return fail(fw.request_errors[r]);
    if (r == PR_GETCONS) {
        if (cap < 1) return fail(EINVAL);
        op->oprom_array[0] = static_cast<char>(fw.console_flags);
        op->oprom_size = 1;
        return 0;
    }
    if (r == PR_NEXT || r == PR_CHILD) {
        int32_t id;
        if (cap < sizeof id) return fail(EINVAL);
        memcpy(&id, op->oprom_array, sizeof id);
        int32_t result = 0;
        if (id == 0) {
            if (r == PR_NEXT && !fw.nodes.empty()) result = fw.nodes[0].id;
        } else {
            auto it = fw.by_id.find(id);
            if (it == fw.by_id.end()) return fail(EINVAL);
            const PromNode &n = fw.nodes[it->second];
            if (n.errors[r] != 0) return fail(n.errors[r]);
            int k = r == PR_NEXT ? n.sibling : n.child;
            result = k >= 0 ? fw.nodes[k].id : 0;
        }
        if (result != 0) e.prom_cur = result;
        memcpy(op->oprom_array, &result, sizeof result);
        op->oprom_size = sizeof result;
        return 0;
    }
    auto cur = fw.by_id.find(e.prom_cur);
    if (cur == fw.by_id.end()) return fail(EINVAL);
    const PromNode &n = fw.nodes[cur->second];
    if (n.errors[r] != 0) return fail(n.errors[r]);
    // The name in the block must end inside what the caller gave.
    const char *name = op->oprom_array;
    if (cap == 0 || memchr(name, '\0', cap) == nullptr) return fail(EINVAL);
    size_t k = 0;
    if (r == PR_NXTPROP) {
        if (name[0] != '\0') k = find_prop(e, n, name) + 1;  // the one after it; past the end when unknown
        if (k >= n.props.size()) {
            op->oprom_array[0] = '\0';
            op->oprom_size = 0;
            return 0;
        }
        const std::string &next = n.props[k].name;
        if (next.size() + 1 > cap) return fail(EINVAL);
        memcpy(op->oprom_array, next.c_str(), next.size() + 1);
        op->oprom_size = static_cast<uint32_t>(next.size());
        e.prop_node = n.id;
        e.prop_at = k;
        return 0;
    }
    k = find_prop(e, n, name);
    if (k == n.props.size()) {
        op->oprom_size = 0;  // no such property: nothing to give
        return 0;
    }
    e.prop_node = n.id;
    e.prop_at = k;
    const std::string &v = n.props[k].value;
    if (v.size() > cap) return fail(EINVAL);
    memcpy(op->oprom_array, v.data(), v.size());
    op->oprom_size = static_cast<uint32_t>(v.size());
    return 0;
}

int interface_request(FdEntry &e, unsigned long request, void *arg) {
    const Machine &m = *e.m;
    if (arg == nullptr) return fail(EINVAL);  // as the layer's header says for interface requests
    // A machine with a policy lists what its policy reads, once per socket,
    // so that one socket's requests agree with each other.
    const std::vector<Interface> *list = &m.interfaces;
    if (m.policy) {
        if (!e.ifs) {
            try {
                auto v = std::make_shared<std::vector<Interface>>();
                if (!m.policy->interfaces(m, v.get())) return -1;
                e.ifs = std::move(v);
            } catch (...) {
                return fail(ENOMEM);
            }
        }
        list = e.ifs.get();
    }
    const std::vector<Interface> &interfaces = *list;
    if (request == SIF_SIOCGIFNUM) {
        if (m.faults[F_IFNUM] != 0) return fail(m.faults[F_IFNUM]);
        *static_cast<int *>(arg) = static_cast<int>(interfaces.size());
        return 0;
    }
    if (request == SIF_SIOCGIFCONF) {
        if (m.faults[F_IFCONF] != 0) return fail(m.faults[F_IFCONF]);
        sif_ifconf *ic = static_cast<sif_ifconf *>(arg);
        if (ic->ic_len < 0 || (ic->ic_len > 0 && ic->ic_buf == nullptr)) return fail(EINVAL);
        size_t room = static_cast<size_t>(ic->ic_len) / sizeof(sif_ifreq);
        size_t used = 0;
        for (; used < room && used < interfaces.size(); used++) {
            const Interface &i = interfaces[used];
            sif_ifreq r;
            memset(&r, 0, sizeof r);
            snprintf(r.ir_name, sizeof r.ir_name, "%s", i.name.c_str());
            r.ir_addr.sin_family = AF_INET;
            r.ir_addr.sin_addr = i.has_addr ? i.addr : 0;
            memcpy(ic->ic_buf + used * sizeof r, &r, sizeof r);
        }
        ic->ic_len = static_cast<int>(used * sizeof(sif_ifreq));
        return 0;
    }
    sif_ifreq *r = static_cast<sif_ifreq *>(arg);
    if (memchr(r->ir_name, '\0', sizeof r->ir_name) == nullptr) return fail(EINVAL);
    for (const Interface &i : interfaces) {
        if (i.name != r->ir_name) continue;
        if (i.addr_error != 0) return fail(i.addr_error);
        if (!i.has_addr) return fail(EADDRNOTAVAIL);
        memset(&r->ir_addr, 0, sizeof r->ir_addr);
        r->ir_addr.sin_family = AF_INET;
        r->ir_addr.sin_addr = i.addr;
        return 0;
    }
    return fail(ENXIO);
}

int device_request(FdEntry &e, unsigned long request, void *arg) {
    const Device &d = *e.dev;
    if (d.kind == DEV_OPENPROM && e.m->fw.present)
        return oprom_request(e, request, static_cast<sif_oprom *>(arg));
    switch (request) {
    case DKIOCINFO:
        if (!d.has_dkinfo) return fail(ENOTTY);
        if (d.dkinfo_error != 0) return fail(d.dkinfo_error);
        if (arg == nullptr) return fail(EFAULT);
        memcpy(arg, d.dkinfo, sizeof d.dkinfo);
        return 0;
    case SIF_MTIOCGET:
        if (!d.has_mtget) return fail(ENOTTY);
        if (d.mtget_error != 0) return fail(d.mtget_error);
        if (arg == nullptr) return fail(EFAULT);
        memcpy(arg, d.mtget, sizeof d.mtget);
        return 0;
    case MTIOCGETDRIVETYPE: {
        if (!d.has_drivetype) return fail(ENOTTY);
        if (d.drivetype_error != 0) return fail(d.drivetype_error);
        sif_mtdrivetype_request *q = static_cast<sif_mtdrivetype_request *>(arg);
        if (q == nullptr || q->mtdtp == nullptr || q->size <= 0) return fail(EINVAL);
        memset(q->mtdtp, 0, static_cast<size_t>(q->size));
        size_t k = std::min(d.drivetype.size(), static_cast<size_t>(q->size) - 1);
        memcpy(q->mtdtp, d.drivetype.data(), k);
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

int s_ioctl(int fd, unsigned long request, void *arg) {
    FdEntry *e = entry(fd);
    // Requests of the platform this machine plays never reach a real driver.
    if (e == nullptr) return fail(ENOTTY);
    if (e->kind == FdEntry::SOCKET) {
        if (request == SIF_SIOCGIFNUM || request == SIF_SIOCGIFCONF || request == SIF_SIOCGIFADDR)
            return interface_request(*e, request, arg);
        return fail(ENOTTY);
    }
    return device_request(*e, request, arg);
}

// ---- snapshot -----------------------------------------------------------------------------

di_node_t s_di_init(const char *phys_path, unsigned flags) {
    Machine *m = mach();
    if (m->faults[F_DI_INIT] != 0) {
        errno = m->faults[F_DI_INIT];
        return DI_NODE_NIL;
    }
    if (!m->has_kernel || m->snap == nullptr || m->snap->nodes.empty()) {
        errno = ENXIO;
        return DI_NODE_NIL;
    }
    // The image is always the whole tree with its minor nodes and properties;
    // a request for less would read more than the system would give.
    if (phys_path == nullptr || strcmp(phys_path, "/") != 0 || (flags & DINFOCPYALL) != DINFOCPYALL) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    di_node_t root = &m->snap->nodes[0];
    try {
        g_snap_roots[root]++;
    } catch (...) {
        errno = ENOMEM;
        return DI_NODE_NIL;
    }
    m->snap->handles++;
    return root;
}

// ---- sockets and STREAMS -------------------------------------------------------------------

int s_socket(int domain, int type, int protocol) {
    Machine *m = mach();
    if (m->faults[F_SOCKET] != 0) return fail(m->faults[F_SOCKET]);
    if (domain != AF_INET) return fail(EAFNOSUPPORT);
    if ((type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) != SOCK_DGRAM || (protocol != 0 && protocol != IPPROTO_UDP))
        return fail(EPROTONOSUPPORT);
    // A descriptor of its own, so that close and fstat work as usual.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!engine_adopt_socket(fd)) {
        int e = errno == ENOMEM ? ENOMEM : EMFILE;
        ::close(fd);
        return fail(e);
    }
    return fd;
}

void put_word(std::string &s, size_t at, uint32_t v) {
    if (s.size() < at + 4) return;
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
}

std::string words(std::initializer_list<uint32_t> w) {
    std::string s(4 * w.size(), '\0');
    size_t i = 0;
    for (uint32_t v : w) {
        put_word(s, i, v);
        i += 4;
    }
    return s;
}

// The answer a reply description gives, built on the normal answer. False:
// no answer at all.
bool answer(const DlpiReply &r, uint32_t prim, std::string normal, std::string *out) {
    switch (r.kind) {
    case DlpiReply::NONE:
        return false;
    case DlpiReply::ERROR_ACK:
        *out = words({DL_ERROR_ACK, prim, r.dl_errno, r.unix_errno});
        return true;
    case DlpiReply::RAW:
        *out = r.raw;
        return true;
    case DlpiReply::OK:
        break;
    }
    if (r.set_prim) put_word(normal, 0, r.prim);
    if (r.set_ackprim || r.set_len) put_word(normal, 4, r.set_len ? r.len : r.ackprim);
    if (r.set_off) put_word(normal, 8, r.off);
    if (r.short_n >= 0 && static_cast<size_t>(r.short_n) < normal.size())
        normal.resize(static_cast<size_t>(r.short_n));
    *out = std::move(normal);
    return true;
}

bool modified(const DlpiReply &r) {
    return r.set_prim || r.set_ackprim || r.set_len || r.set_off || r.short_n >= 0;
}

int putmsg_answer(FdEntry *e, const struct strbuf *ctl);

int s_putmsg(int fd, const struct strbuf *ctl, const struct strbuf *, int) {
    FdEntry *e = entry(fd);
    if (e == nullptr || e->dev == nullptr || !e->dev->dlpi) return fail(ENOSTR);
    const Dlpi &dl = *e->dev->dlpi;
    if (dl.putmsg_error != 0) return fail(dl.putmsg_error);
    if (ctl == nullptr || ctl->len < 4 || ctl->buf == nullptr) return fail(EINVAL);
    try {
        return putmsg_answer(e, ctl);
    } catch (...) {
        return fail(ENOSR);
    }
}

// Queues the provider's answer to one request.
int putmsg_answer(FdEntry *e, const struct strbuf *ctl) {
    const Dlpi &dl = *e->dev->dlpi;
    const unsigned char *b = reinterpret_cast<const unsigned char *>(ctl->buf);
    auto word_at = [&](int i) {
        return static_cast<uint32_t>(b[4 * i]) << 24 | static_cast<uint32_t>(b[4 * i + 1]) << 16 |
               static_cast<uint32_t>(b[4 * i + 2]) << 8 | b[4 * i + 3];
    };
    uint32_t prim = word_at(0);
    std::string reply;
    bool has_reply = true;
    if (prim == DL_ATTACH_REQ && ctl->len >= 8) {
        uint32_t ppa = word_at(1);
        auto it = dl.ppas.find(ppa);
        if (dl.style != 2) {
            reply = words({DL_ERROR_ACK, prim, DL_OUTSTATE, 0});
        } else if (it == dl.ppas.end()) {
            reply = words({DL_ERROR_ACK, prim, DL_BADPPA, 0});
        } else {
            const DlpiReply &r = it->second.attach;
            has_reply = answer(r, prim, words({DL_OK_ACK, DL_ATTACH_REQ}), &reply);
            if (r.kind == DlpiReply::OK) {
                e->attached = true;
                e->ppa = ppa;
            }
        }
    } else if (prim == DL_PHYS_ADDR_REQ && ctl->len >= 8) {
        const DlpiPpa *p = nullptr;
        if (dl.style == 1) {
            p = &dl.self;
        } else if (e->attached) {
            auto it = dl.ppas.find(e->ppa);
            p = it != dl.ppas.end() ? &it->second : nullptr;
        }
        // The address is the description's, or what the policy reads now.
        bool has_addr = p != nullptr && p->has_addr;
        uint8_t addr[6] = {};
        if (p != nullptr && e->m->policy)
            has_addr = e->m->policy->hardware_address(*e->m, *e->dev, e->ppa, addr);
        else if (has_addr)
            memcpy(addr, p->addr, sizeof addr);
        if (p == nullptr) {
            reply = words({DL_ERROR_ACK, prim, DL_OUTSTATE, 0});
        } else if (!has_addr && p->phys.kind == DlpiReply::OK && !modified(p->phys)) {
            reply = words({DL_ERROR_ACK, prim, DL_NOTSUPPORTED, 0});
        } else {
            std::string normal = words({DL_PHYS_ADDR_ACK, 6, 12});
            normal.append(reinterpret_cast<const char *>(addr), 6);
            has_reply = answer(p->phys, prim, std::move(normal), &reply);
        }
    } else {
        reply = words({DL_ERROR_ACK, prim, DL_BADPRIM, 0});
    }
    if (has_reply) e->replies.push_back(std::move(reply));
    return 0;
}

int s_getmsg(int fd, struct strbuf *ctl, struct strbuf *data, int *flags) {
    FdEntry *e = entry(fd);
    if (e == nullptr || e->dev == nullptr || !e->dev->dlpi) return fail(ENOSTR);
    if (e->dev->dlpi->getmsg_error != 0) return fail(e->dev->dlpi->getmsg_error);
    if (ctl == nullptr || (ctl->maxlen > 0 && ctl->buf == nullptr)) return fail(EINVAL);
    if (e->replies.empty()) {
        // Nothing will come: the wait lasts until the alarm, which in
        // simulated time is now. (A machine with a policy answers every
        // request at once, so its streams never wait.)
        if (!e->m->policy && g_alarm_at != 0) {
            g_now = std::max(g_now, g_alarm_at);
            deliver_alarm();
        }
        return fail(EINTR);
    }
    const std::string &r = e->replies.front();
    size_t room = ctl->maxlen > 0 ? static_cast<size_t>(ctl->maxlen) : 0;
    size_t k = std::min(room, r.size());
    if (k > 0)  // a buffer of no room may be null
        memcpy(ctl->buf, r.data(), k);
    ctl->len = static_cast<int>(k);
    int more = k < r.size() ? morectl : 0;
    e->replies.pop_front();
    if (data != nullptr) data->len = -1;
    if (flags != nullptr) *flags = 0;
    return more;
}

struct hostent *s_gethostbyaddr(const void *addr, int len, int type) {
    static struct hostent he;
    static char name[256];
    static char *aliases[1];
    static uint32_t address;
    static char *addrs[2];
    if (addr == nullptr || len != 4 || type != AF_INET) {
        h_errno = NO_RECOVERY;
        return nullptr;
    }
    uint32_t a;
    memcpy(&a, addr, sizeof a);
    const Machine *m = mach();
    auto it = m->hosts.find(a);
    if (it == m->hosts.end()) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    snprintf(name, sizeof name, "%s", it->second.c_str());
    aliases[0] = nullptr;
    address = a;
    addrs[0] = reinterpret_cast<char *>(&address);
    addrs[1] = nullptr;
    he.h_name = name;
    he.h_aliases = aliases;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addrs;
    return &he;
}

ssize_t s_write(int fd, const void *buf, size_t n) {
    FdEntry *e = entry(fd);
    if (e != nullptr && e->own)
        return (e->oflags & O_ACCMODE) == O_RDONLY ? fail(EBADF) : static_cast<ssize_t>(n);
    return ::write(fd, buf, n);
}
int s_fchdir(int fd) {
    FdEntry *e = entry(fd);
    return e != nullptr && e->own ? fail(ENOTDIR) : ::fchdir(fd);
}
struct dirent *s_readdir(DIR *d) {
    Listing *l = listing_of(d);
    return l != nullptr ? read_listing(l) : ::readdir(d);
}
int s_closedir(DIR *d) {
    if (listing_of(d) != nullptr) g_listings.erase(d);
    return ::closedir(d);
}

// ---- the broken backend: CONFIGD_MACHINE named a machine that cannot be read ----------

int b_int() { return fail(EIO); }
int b_open(const char *, int, mode_t) { return b_int(); }
int b_fd(int) { return b_int(); }
ssize_t b_read(int, void *, size_t) { return b_int(); }
ssize_t b_write(int, const void *, size_t) { return b_int(); }
off_t b_lseek(int, off_t, int) { return b_int(); }
int b_fstat(int, struct stat *) { return b_int(); }
int b_stat(const char *, struct stat *) { return b_int(); }
ssize_t b_readlink(const char *, char *, size_t) { return b_int(); }
int b_path(const char *) { return b_int(); }
char *b_getcwd(char *, size_t) {
    errno = EIO;
    return nullptr;
}
DIR *b_opendir(const char *) {
    errno = EIO;
    return nullptr;
}
struct dirent *b_readdir(DIR *) {
    errno = EIO;
    return nullptr;
}
int b_closedir(DIR *d) { return s_closedir(d); }
int b_rename(const char *, const char *) { return b_int(); }
FILE *b_fopen(const char *, const char *) {
    errno = EIO;
    return nullptr;
}
int b_lockf(int, int, off_t) { return b_int(); }
long b_sysinfo(int, char *, long) { return b_int(); }
char *b_setlocale(int, const char *) { return nullptr; }
char *b_textdomain(const char *) { return nullptr; }
int b_ioctl(int, unsigned long, void *) { return b_int(); }
di_node_t b_di_init(const char *, unsigned) {
    errno = EIO;
    return DI_NODE_NIL;
}
int b_processor_info(int, processor_info_t *) { return b_int(); }
int b_nlist(const char *, struct nlist *) { return b_int(); }
char *b_volmgt_symname(const char *) { return nullptr; }
int b_statvfs(const char *, sif_statvfs_t *) { return b_int(); }
int b_socket(int, int, int) { return b_int(); }
int b_putmsg(int, const struct strbuf *, const struct strbuf *, int) { return b_int(); }
int b_getmsg(int, struct strbuf *, struct strbuf *, int *) { return b_int(); }
struct hostent *b_gethostbyaddr(const void *, int, int) {
    h_errno = NO_RECOVERY;
    return nullptr;
}

}  // namespace

const Backend broken_backend = {
    b_open,          s_close,          b_read,       b_write,   b_lseek,   b_fstat,
    b_stat,          b_stat,           b_readlink,   b_path,    b_fd,      b_getcwd,
    b_opendir,       b_readdir,        b_closedir,   b_path,    b_rename,  b_fopen,
    b_lockf,         s_sleep,          s_time,       s_ctime_r, s_signal,  s_alarm,
    b_sysinfo,       b_setlocale,      b_textdomain, b_ioctl,   b_di_init, b_processor_info,
    b_nlist,         b_volmgt_symname, b_statvfs,    b_socket,  b_putmsg,  b_getmsg,
    b_gethostbyaddr, s_setitimer,      s_raise,
};

// ---- loading -----------------------------------------------------------------------------------

bool engine_load(const char *path, std::string *err) {
    try {
        std::unique_ptr<Machine> m = read_machine(path, err);
        if (!m) return false;
        long long now = m->clock_now;
        if (g_clock_set) now = m->clock_given ? std::max(g_now, m->clock_now) : g_now;
        const Machine *prev = g_machine && !g_machine->policy ? g_machine.get() : nullptr;
        if (!build_root(*m, prev, now, err)) return false;
        std::shared_ptr<Machine> next(std::move(m));
        g_machine = std::move(next);  // the old machine goes when its last descriptor does
        g_now = now;
        g_clock_set = true;
        return true;
    } catch (...) {
        // Building the message may fail too; nothing may leave this frame.
        try {
            *err = std::string(path != nullptr ? path : "(null)") + ": out of memory";
        } catch (...) {
            err->clear();
        }
        return false;
    }
}

const Backend sim_backend = {
    s_open,     s_close,          s_read,      s_write,          s_lseek,     s_fstat,      s_stat,
    s_lstat,    s_readlink,       s_chdir,     s_fchdir,         s_getcwd,    s_opendir,    s_readdir,
    s_closedir, s_unlink,         s_rename,    s_fopen,          s_lockf,     s_sleep,      s_time,
    s_ctime_r,  s_signal,         s_alarm,     s_sysinfo,        s_setlocale, s_textdomain, s_ioctl,
    s_di_init,  s_processor_info, s_nlist,     s_volmgt_symname, s_statvfs,   s_socket,     s_putmsg,
    s_getmsg,   s_gethostbyaddr,  s_setitimer, s_raise,
};

Machine *engine_machine() { return g_machine.get(); }

bool engine_install(std::unique_ptr<Machine> m, long long now, std::string *err) {
    try {
        // A root is built over the old one only within one policy: files
        // written into the native policy's shadow root (its mount table) are
        // not a simulated machine's, nor the other way round.
        const Machine *prev = g_machine && g_machine->policy == m->policy ? g_machine.get() : nullptr;
        if (!build_root(*m, prev, now, err)) return false;
        g_machine = std::shared_ptr<Machine>(std::move(m));
        return true;
    } catch (...) {
        *err = "out of memory";
        return false;
    }
}

void engine_drop() { g_machine.reset(); }

void engine_clear_alarm() {
    g_alarm_at = 0;
    g_alarm_interval = 0;
}

bool engine_plain(const char *path, char *out, size_t n, bool *mapped) {
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    return machine_form(path, out, n, mapped, true);
}

bool engine_real_path(const char *path, char *out, size_t n) { return g_machine && real_path(path, out, n); }

const Device *engine_device_for(const char *path) {
    if (!g_machine || path == nullptr) return nullptr;
    char real[PATH_MAX + 1];
    Where w;
    if (!find(path, true, &w, real, sizeof real)) return nullptr;
    if (w.kind == Where::NODE) return w.dev;
    struct stat st;
    return w.kind == Where::REAL && ::stat(real, &st) == 0 ? device_of(g_machine.get(), st) : nullptr;
}

bool engine_materialise(std::string *err) {
    try {
        return !g_machine || materialise_root(*g_machine, err);
    } catch (...) {
        return false;
    }
}

bool engine_adopt_socket(int fd) {
    struct stat st;
    if (!g_machine || ::fstat(fd, &st) != 0) return false;
    try {
        FdEntry e;
        e.kind = FdEntry::SOCKET;
        e.m = g_machine;
        e.st_dev = st.st_dev;
        e.st_ino = st.st_ino;
        g_fds[fd] = std::move(e);
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

bool forget_fd(int fd) {
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return false;
    bool own = it->second.own;
    g_fds.erase(it);
    if (own) give_back_own(fd);
    return own;
}

bool own_listing(DIR *dir) { return listing_of(dir) != nullptr; }

void release_snapshot(di_node_t root) {
    auto it = g_snap_roots.find(root);
    if (it == g_snap_roots.end()) return;  // not ours, or released already
    if (--it->second == 0) g_snap_roots.erase(it);
    Snapshot *s = root->snap;
    if (--s->handles == 0 && !s->machine_alive) delete s;
}

}  // namespace sysif

using namespace sysif;

extern "C" {

SIF_API int sif_backend_file(const char *path) {
    if (!g_machine || !g_machine->policy || path == nullptr) return 0;
    int saved = errno;  // asked after a failed open, whose errno the caller may still read
    char plain[PATH_MAX + 1];
    bool mapped = false;
    bool ok = machine_form(path, plain, sizeof plain, &mapped, true);
    errno = saved;
    return ok && mapped ? 1 : 0;
}

// ---- snapshot accessors: the layer's records, whichever backend made them ----------------

char *sif_di_binding_name(di_node_t node) { return node != nullptr ? node->binding : nullptr; }
char *sif_di_bus_addr(di_node_t node) { return node != nullptr ? node->bus_addr : nullptr; }
int sif_di_instance(di_node_t node) { return node != nullptr ? node->instance : -1; }

void *sif_di_driver_ops(di_node_t node) {
    // Only ever tested for null: any non-null handle means "attached".
    return node != nullptr && node->driver ? static_cast<void *>(node) : nullptr;
}

di_node_t sif_di_child_node(di_node_t node) {
    if (node == nullptr) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    if (node->child == nullptr) errno = ENXIO;
    return node->child;
}

di_node_t sif_di_sibling_node(di_node_t node) {
    if (node == nullptr) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    if (node->sibling == nullptr) errno = ENXIO;
    return node->sibling;
}

di_prop_t sif_di_prop_next(di_node_t node, di_prop_t prev) {
    if (node == nullptr) {
        errno = EINVAL;
        return DI_PROP_NIL;
    }
    di_prop_t p = prev == DI_PROP_NIL ? node->props : prev->next;
    if (p == nullptr) errno = ENXIO;
    return p;
}

char *sif_di_prop_name(di_prop_t prop) { return prop != nullptr ? prop->name : nullptr; }
int sif_di_prop_type(di_prop_t prop) { return prop != nullptr ? prop->type : DI_PROP_TYPE_UNKNOWN; }

int sif_di_prop_ints(di_prop_t prop, int **values) {
    if (prop == nullptr || values == nullptr || prop->nints < 0 ||
        (prop->type != DI_PROP_TYPE_INT && prop->type != DI_PROP_TYPE_BOOLEAN)) {
        errno = EINVAL;
        return -1;
    }
    *values = prop->ints;
    return prop->nints;
}

int sif_di_prop_strings(di_prop_t prop, char **values) {
    if (prop == nullptr || values == nullptr || prop->nstrings < 0 ||
        (prop->type != DI_PROP_TYPE_STRING && prop->type != DI_PROP_TYPE_BOOLEAN)) {
        errno = EINVAL;
        return -1;
    }
    *values = prop->strings;
    return prop->nstrings;
}

}  // extern "C"
