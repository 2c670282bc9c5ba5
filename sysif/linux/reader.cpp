/*
 * sysif/linux/reader.cpp - the probe's one way to the files of a machine.
 *
 * Every call puts the root prefix in front of the machine path, counts one
 * system call and, when the path is listed in `inject`, fails with that errno
 * without touching the file system, so that tests can make any file vanish or
 * refuse itself.
 *
 * A path is opened once, as a descriptor that names the file without opening
 * it (O_PATH: no driver is asked, no pipe waited on), and what that
 * descriptor names is checked with fstat. Only then is a regular file or a
 * directory opened for reading, from that same descriptor, so that nothing
 * swapped into its place after the check is read. The kernel's sysfs and
 * procfs hold nothing else to find, so a path that stays inside one of them
 * is opened for reading at once (see open_kernel_file).
 */
#include "sysif/linux/probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "common/files.h"

namespace sysif {

namespace {

/* "/a/b/../c/./d" -> "/a/c/d"; ".." never climbs above "/". */
std::string normalise(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

/* ---- staying inside the root -------------------------------------------------

   Below a root prefix the files are the machine's, and the links in them are
   the machine's too: a link's absolute text starts at the root, and ".."
   stops there, as if the process had the root as its own "/". Each path is
   opened from a descriptor of the root with openat2's in-root resolution;
   where the kernel has no openat2 (before 5.6, or a filter forbids it) the
   same walk is done here a component at a time. Either way nothing outside
   the root is ever opened, whatever the links of a copied or hostile tree
   say. */

constexpr int max_links = 40; /* as the kernel's own limit */

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

void close_keep_errno(int fd) {
    int e = errno;
    ::close(fd);
    errno = e;
}

/* The directory `names` below the root (each a real directory, no link). */
int open_dirs(int rootfd, const std::vector<std::string> &names) {
    int fd = ::openat(rootfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const std::string &n : names) {
        if (fd < 0) return -1;
        int next = ::openat(fd, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close_keep_errno(fd);
        fd = next;
    }
    return fd;
}

/* The walk done here: `flags` as open's; O_NOFOLLOW refuses a link as the
   last component (ELOOP), as open does, but gives the link itself with
   O_PATH. */
int walk_beneath(int rootfd, const std::string &path, int flags) {
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end()); /* next component at the back */
    std::vector<std::string> at;            /* directories walked so far */
    int cur = open_dirs(rootfd, at);
    int links = 0;
    while (cur >= 0) {
        if (todo.empty()) {
            /* The root itself, or a path ending in "..". */
            int fd = ::openat(cur, ".", flags | O_CLOEXEC);
            close_keep_errno(cur);
            return fd;
        }
        std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (!at.empty()) at.pop_back();
            ::close(cur);
            cur = open_dirs(rootfd, at);
            continue;
        }
        bool last = todo.empty();
        int fd = ::openat(cur, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) close_keep_errno(fd);
            close_keep_errno(cur);
            return -1;
        }
        if (S_ISLNK(st.st_mode) && last && (flags & O_PATH) && (flags & O_NOFOLLOW)) {
            ::close(cur);
            return fd; /* the link itself */
        }
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = (last && (flags & O_NOFOLLOW)) || ++links > max_links
                            ? (errno = ELOOP, -1)
                            : ::readlinkat(fd, "", buf, sizeof buf);
            close_keep_errno(fd);
            if (n < 0 || size_t(n) == sizeof buf) {
                if (n >= 0) errno = ENAMETOOLONG;
                close_keep_errno(cur);
                return -1;
            }
            std::string text(buf, size_t(n));
            if (text.empty()) {
                /* An empty link leads nowhere, as the kernel has it. */
                close_keep_errno(cur);
                errno = ENOENT;
                return -1;
            }
            if (text[0] == '/') {
                at.clear();
                ::close(cur);
                cur = open_dirs(rootfd, at);
            }
            std::vector<std::string> more = components(text);
            todo.insert(todo.end(), more.rbegin(), more.rend());
            continue;
        }
        if (!last) {
            ::close(cur);
            if (!S_ISDIR(st.st_mode)) {
                ::close(fd);
                errno = ENOTDIR;
                return -1;
            }
            at.push_back(c);
            cur = fd;
            continue;
        }
        if (flags & O_PATH) {
            ::close(cur);
            return fd;
        }
        ::close(fd);
        /* Opened for what it is asked for; a link put there meanwhile is refused. */
        int out = ::openat(cur, c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        close_keep_errno(cur);
        return out;
    }
    return -1;
}

/* openat2's argument, spelled from the kernel's interface. */
struct OpenHow {
    uint64_t flags, mode, resolve;
};
constexpr uint64_t resolve_no_xdev = 0x01, resolve_no_magiclinks = 0x02, resolve_beneath = 0x08,
                   resolve_in_root = 0x10;

std::atomic<bool> no_openat2{false};

/* Whether an openat2 error says the call itself is not to be had (an old
   kernel, a filter), rather than anything of the path. */
bool openat2_missing(int e) { return e == ENOSYS || e == EPERM || e == E2BIG; }

/* openat2, asked again (a few times) where a rename raced the walk or a
   signal came; -1 with errno. */
int openat2_retried(int dirfd, const char *path, const OpenHow &how) {
    long fd = -1;
    for (int tries = 0; tries < 4; tries++) {
        fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return int(fd);
}

int open_beneath(int rootfd, const std::string &path, int flags, bool walk_here) {
    if (!walk_here && !no_openat2.load(std::memory_order_relaxed)) {
        OpenHow how{uint64_t(flags | O_CLOEXEC), 0, resolve_in_root | resolve_no_magiclinks};
        std::string rel = path;
        while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        if (rel.empty()) rel = ".";
        int fd = openat2_retried(rootfd, rel.c_str(), how);
        if (fd >= 0) return fd;
        /* Renames that kept racing the kernel's walk: this process's own. */
        if (errno != EAGAIN && errno != EINTR) {
            if (!openat2_missing(errno)) return -1;
            no_openat2.store(true, std::memory_order_relaxed);
        }
    }
    return walk_beneath(rootfd, path, flags);
}

/* ---- opening what was checked ------------------------------------------------

   The O_PATH descriptor of a file is opened again for reading through the
   process's own /proc/self/fd entry, which leads to the very file the
   descriptor names whatever its path leads to now; a directory is opened as
   "." from its descriptor. Where /proc is not mounted the path is resolved
   again and the file it gives must be the one checked (device and inode),
   else it is refused with ENXIO and nothing of it is read (a node swapped in
   during that instant is opened, though, which only /proc avoids). */

int reopen_file(int pathfd, int flags) {
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", pathfd);
    return ::open(self, flags | O_CLOEXEC);
}

/* Whether fd is the file `was` describes. */
bool same_file(int fd, const struct stat &was) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino &&
           (now.st_mode & S_IFMT) == (was.st_mode & S_IFMT);
}

/* The kernel's numbers for its file systems of attributes and of processes. */
constexpr long sysfs_magic = 0x62656572, procfs_magic = 0x9fa0;

}  // namespace

Reader::Reader(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (root_.empty()) root_ = "/";
}

Reader::Reader(std::string root, int root_fd) : Reader(std::move(root)) {
    if (is_live() && root_fd >= 0)
        ::close(root_fd); /* the running system is read by plain paths */
    else
        root_fd_ = root_fd;
}

int Reader::release_root() {
    int fd = root_fd_;
    root_fd_ = -1;
    nodev_ = -1;
    return fd;
}

Reader::Reader(const Reader &other, SameRoot) : walk_here(other.walk_here), root_(other.root_) {
    int fd = other.is_live() ? -1 : other.root_fd();
    if (fd >= 0) root_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    /* What other learned of /sys and /proc holds for the same root. */
    for (size_t k = 0; k < 2; k++)
        if (other.kernel_fd_[k] == -1)
            kernel_fd_[k] = -1;
        else if (other.kernel_fd_[k] >= 0 &&
                 (kernel_fd_[k] = ::fcntl(other.kernel_fd_[k], F_DUPFD_CLOEXEC, 0)) < 0)
            kernel_fd_[k] = -2; /* asked again when needed */
}

Reader::~Reader() {
    if (root_fd_ >= 0) ::close(root_fd_);
    for (int fd : kernel_fd_)
        if (fd >= 0) ::close(fd);
}

bool Reader::hit(const std::string &path) {
    calls++;
    auto it = inject.find(path);
    if (it != inject.end()) {
        errno = it->second;
        return true;
    }
    return false;
}

/* ---- the paths read -----------------------------------------------------------

   read_list holds each path once, in the order first read, and a probe of a
   node of 100,000 properties notes 100,000 paths: a table with one slot per
   path would be larger than the processor's caches and cost a miss per note.
   So a path's hash is looked up first in a filter of 16 bits a path (one
   word, four bits of it set by the hash), which says of nearly every new
   path that it is new with one look at a table a fifth of that size. Only
   where the filter cannot tell are the paths themselves asked: the last few
   thousand noted, kept in a small table of slots, and the older ones in one
   array sorted by hash, which the recent ones join, sorted, in one
   sequential merge when their table fills. */

namespace {

constexpr size_t recent_most = 8192; /* paths in the small table before a merge */

uint64_t path_hash(const std::string &p) { return std::hash<std::string_view>()(p); }

/* The filter's word for a hash, and the bits the hash sets in it (the word
   chosen by the middle bits, the bits by the top ones, the small table's
   slot by the low ones). */
size_t filter_word(uint64_t h, size_t words) { return (h >> 20) & (words - 1); }
uint64_t filter_bits(uint64_t h) {
    return uint64_t(1) << (h >> 58) | uint64_t(1) << ((h >> 52) & 63) | uint64_t(1) << ((h >> 46) & 63) |
           uint64_t(1) << ((h >> 40) & 63);
}

}  // namespace

void Reader::relist() {
    listed_filter_.clear();
    listed_recent_.clear();
    listed_sorted_.clear();
    listed_recent_n_ = listed_count_ = 0;
    std::vector<std::string> had;
    had.swap(read_list);
    for (std::string &p : had) note(std::move(p));
}

bool Reader::listed(const std::string &path, uint64_t h) const {
    if (!listed_recent_.empty()) {
        size_t mask = listed_recent_.size() - 1;
        for (size_t i = h & mask; listed_recent_[i].at != 0; i = (i + 1) & mask)
            if (listed_recent_[i].hash == h && read_list[listed_recent_[i].at - 1] == path) return true;
    }
    auto it = std::lower_bound(listed_sorted_.begin(), listed_sorted_.end(), h,
                               [](const Listed &l, uint64_t v) { return l.hash < v; });
    for (; it != listed_sorted_.end() && it->hash == h; ++it)
        if (read_list[it->at - 1] == path) return true;
    return false;
}

void Reader::list_recent(uint64_t h, size_t at) {
    if (listed_recent_n_ >= recent_most) {
        /* The recent paths join the sorted ones. */
        std::vector<Listed> recent;
        recent.reserve(listed_recent_n_);
        for (const Listed &l : listed_recent_)
            if (l.at != 0) recent.push_back(l);
        std::sort(recent.begin(), recent.end(),
                  [](const Listed &a, const Listed &b) { return a.hash < b.hash; });
        /* Merged from the back into the sorted array itself, which grows
           by doubling. */
        size_t old = listed_sorted_.size();
        if (listed_sorted_.capacity() < old + recent.size())
            listed_sorted_.reserve(2 * (old + recent.size()));
        listed_sorted_.resize(old + recent.size());
        size_t a = old, b = recent.size(), out = old + recent.size();
        while (b > 0)
            listed_sorted_[--out] =
                a > 0 && listed_sorted_[a - 1].hash > recent[b - 1].hash ? listed_sorted_[--a] : recent[--b];
        std::fill(listed_recent_.begin(), listed_recent_.end(), Listed{0, 0});
        listed_recent_n_ = 0;
    }
    if (2 * (listed_recent_n_ + 1) > listed_recent_.size()) {
        /* Grown up to twice recent_most slots, from a few. */
        std::vector<Listed> old(std::max<size_t>(64, 2 * listed_recent_.size()), Listed{0, 0});
        old.swap(listed_recent_);
        listed_recent_n_ = 0;
        for (const Listed &l : old)
            if (l.at != 0) list_recent(l.hash, l.at - 1);
    }
    size_t mask = listed_recent_.size() - 1;
    size_t i = h & mask;
    while (listed_recent_[i].at != 0) i = (i + 1) & mask;
    listed_recent_[i] = Listed{h, uint32_t(at + 1)};
    listed_recent_n_++;
}

void Reader::note(std::string path) {
    /* read_list is the caller's to change: what was made for another list is
       made again. */
    if (listed_count_ != read_list.size()) relist();
    uint64_t h = path_hash(path);
    if (listed_filter_.size() * 4 < read_list.size() + 1) {
        /* Sixteen bits a path, for twice the paths noted so far. */
        size_t words = 64;
        while (words * 4 < 2 * (read_list.size() + 1)) words *= 2;
        listed_filter_.assign(words, 0);
        for (const std::vector<Listed> *v : {&listed_recent_, &listed_sorted_})
            for (const Listed &l : *v)
                if (l.at != 0) listed_filter_[filter_word(l.hash, words)] |= filter_bits(l.hash);
    }
    uint64_t &word = listed_filter_[filter_word(h, listed_filter_.size())];
    uint64_t bits = filter_bits(h);
    if ((word & bits) == bits && listed(path, h)) return;
    word |= bits;
    list_recent(h, read_list.size());
    read_list.push_back(std::move(path));
    listed_count_++;
}

int Reader::root_fd() const {
    /* Opened at the first access and kept for the reader's life; a root that
       cannot be opened is tried again at the next access. */
    if (root_fd_ < 0) root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return root_fd_;
}

int Reader::open_path(const std::string &path, int flags) {
    int fd;
    if (is_live()) {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } else {
        int rootfd = root_fd();
        if (rootfd < 0) return -1;
        fd = open_beneath(rootfd, path, flags, walk_here);
    }
    if (fd >= 0 && after_open) after_open(path);
    return fd;
}

/* ---- the kernel's own file systems ------------------------------------------

   sysfs and procfs hold regular files, directories and links, never a pipe
   or a device node, and nothing there can be made one. So a path below
   /sys or /proc, where that directory is the kernel's sysfs or procfs, is
   opened for reading at once, from the directory's descriptor, if it
   resolves without leaving that one mount (no mount point crossed), without
   climbing above the directory or following an absolute link (the root's
   own "/" would be meant), and without a link of the kind of
   /proc/PID/fd/N, which leads to whatever a process holds open. Any of
   those, and a link as the last component where none is to be followed,
   makes the path go the checked way instead, so that what it resolves to is
   the same either way. */

int Reader::kernel_dir(const std::string &path, std::string *rest) {
    static constexpr struct {
        const char *dir;
        size_t len;
        long magic;
    } mounts[] = {{"/sys", 4, sysfs_magic}, {"/proc", 5, procfs_magic}};
    for (size_t k = 0; k < 2; k++) {
        const auto &m = mounts[k];
        if (path.compare(0, m.len, m.dir) != 0 || (path.size() > m.len && path[m.len] != '/')) continue;
        if (kernel_fd_[k] == -2) {
            /* Asked once; a directory that is something else is not kept. */
            kernel_fd_[k] = -1;
            int fd = is_live()       ? ::open(m.dir, O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : root_fd() < 0 ? -1
                                     : open_beneath(root_fd(), m.dir, O_PATH | O_DIRECTORY, false);
            struct statfs fs;
            if (fd >= 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type == m.magic)
                kernel_fd_[k] = fd;
            else if (fd >= 0)
                ::close(fd);
        }
        if (kernel_fd_[k] < 0) return -1;
        size_t b = m.len;
        while (b < path.size() && path[b] == '/') b++;
        *rest = b < path.size() ? path.substr(b) : ".";
        return kernel_fd_[k];
    }
    return -1;
}

int Reader::open_kernel_file(const std::string &path, bool follow, bool want_dir, bool *answered) {
    *answered = false;
    if (walk_here || no_openat2.load(std::memory_order_relaxed)) return -1;
    std::string rest;
    int dirfd = kernel_dir(path, &rest);
    if (dirfd < 0) return -1;
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW) |
                (want_dir ? O_DIRECTORY : 0);
    OpenHow how{uint64_t(flags), 0, resolve_beneath | resolve_no_xdev | resolve_no_magiclinks};
    int fd = openat2_retried(dirfd, rest.c_str(), how);
    if (fd >= 0) {
        *answered = true;
        if (after_open) after_open(path);
        return fd;
    }
    if (openat2_missing(errno)) {
        no_openat2.store(true, std::memory_order_relaxed);
        return -1;
    }
    /* Out of the mount or the directory, or a link (ELOOP): the checked way.
       Anything else (ENOENT, ENOTDIR, EACCES) is the path's answer. */
    *answered = errno != EXDEV && errno != ELOOP && errno != EAGAIN && errno != EINTR;
    return -1;
}

/* ---- a root where no device can be opened ------------------------------------

   Where the root's file system is mounted without devices (nodev), opening
   a device node there fails before any driver is asked, and a pipe opened
   without waiting (O_NONBLOCK) gives nothing of its data until it is read.
   So a file below such a root is opened for reading at once, inside the
   root and without leaving its mount (another mount there may hold
   devices), and checked with fstat on what was opened: a regular file is
   read, anything else is closed unread and refused as the checked way
   refuses it. Whatever fails there, but a path that is not there, goes the
   checked way, which says what the thing is. */

int Reader::open_nodev_file(const std::string &path, bool follow, size_t *size, bool *answered) {
    *answered = false;
    if (is_live() || walk_here || no_openat2.load(std::memory_order_relaxed)) return -1;
    int rootfd = root_fd();
    if (rootfd < 0) return -1;
    if (nodev_ < 0) {
        /* Asked once for the root's mount. */
        struct statvfs vfs;
        nodev_ = ::fstatvfs(rootfd, &vfs) == 0 && (vfs.f_flag & ST_NODEV) != 0 ? 1 : 0;
    }
    if (nodev_ == 0) return -1;
    size_t b = 0;
    while (b < path.size() && path[b] == '/') b++;
    const char *rel = b < path.size() ? path.c_str() + b : ".";
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    OpenHow how{uint64_t(flags), 0, resolve_in_root | resolve_no_magiclinks | resolve_no_xdev};
    int fd = openat2_retried(rootfd, rel, how);
    if (fd < 0) {
        if (openat2_missing(errno)) no_openat2.store(true, std::memory_order_relaxed);
        *answered = errno == ENOENT;
        return -1;
    }
    *answered = true;
    if (after_open) after_open(path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        *size = size_t(st.st_size);
        return fd;
    }
    int e = S_ISDIR(st.st_mode) ? EISDIR : ENXIO; /* a pipe: its data stays in it */
    ::close(fd);
    errno = e;
    return -1;
}

int Reader::open_checked(const std::string &path, bool follow, bool want_dir, size_t *size) {
    bool answered;
    int kfd = open_kernel_file(path, follow, want_dir, &answered);
    if (answered) return kfd;
    if (!want_dir && size != nullptr) {
        int fd = open_nodev_file(path, follow, size, &answered);
        if (answered) return fd;
    }
    int nofollow = follow ? 0 : O_NOFOLLOW;
    int pfd = open_path(path, O_PATH | nofollow);
    if (pfd < 0) return -1;
    struct stat st;
    if (::fstat(pfd, &st) != 0) {
        close_keep_errno(pfd);
        return -1;
    }
    int fd = -1;
    if (S_ISDIR(st.st_mode) && want_dir) {
        fd = ::openat(pfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR; /* a directory has no text to read */
    } else if (S_ISREG(st.st_mode) && !want_dir) {
        constexpr int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
        fd = reopen_file(pfd, flags);
        if (size != nullptr) *size = size_t(st.st_size);
        if (fd < 0 && errno == ENOENT) {
            /* No /proc: the path again, and it must still be this file. */
            fd = open_path(path, flags | nofollow);
            if (fd >= 0 && !same_file(fd, st)) {
                ::close(fd);
                fd = -1;
                errno = ENXIO;
            }
        }
    } else {
        /* A device node or a pipe (a tape would rewind, a terminal or a pipe
           answer for something else), or a link not to be followed. */
        errno = want_dir ? ENOTDIR : S_ISLNK(st.st_mode) ? ELOOP : ENXIO;
    }
    close_keep_errno(pfd);
    return fd;
}

configd_common::Got Reader::read_into(const std::string &path, std::string *out, size_t limit, bool follow,
                                      bool line) {
    if (hit(path)) return configd_common::Got::failed;
    size_t size = configd_common::unknown_size;
    int fd = open_checked(path, follow, false, &size);
    if (fd < 0) return configd_common::Got::failed;
    configd_common::Got got = configd_common::read_fd(fd, out, limit, line, size);
    close_keep_errno(fd);
    if (got != configd_common::Got::failed) note(path);
    return got;
}

void Reader::add_reads(const Reader &other) {
    calls += other.calls;
    for (const std::string &f : other.read_list) note(f);
}

void Reader::note_cut(const std::string &path, size_t limit) {
    if (cut_seen_.insert(path).second) cuts.emplace_back(path, limit);
}

configd_common::Got Reader::read_whole(const std::string &path, std::string *out, size_t limit, bool follow) {
    return read_into(path, out, limit, follow);
}

bool Reader::read_file(const std::string &path, std::string *out, size_t limit, bool follow) {
    configd_common::Got got = read_into(path, out, limit, follow);
    if (got == configd_common::Got::cut) note_cut(path, limit); /* the caller cannot tell */
    return got != configd_common::Got::failed;
}

bool Reader::read_line(const std::string &path, std::string *out) {
    constexpr size_t limit = 65536;
    std::string all;
    configd_common::Got got = read_into(path, &all, limit, true, true);
    if (got == configd_common::Got::failed) return false;
    size_t nl = all.find('\n');
    if (nl != std::string::npos)
        all.resize(nl);
    else if (got == configd_common::Got::cut)
        note_cut(path, limit); /* the line itself is longer than the limit */
    size_t b = 0, e = all.size();
    while (b < e && (all[b] == ' ' || all[b] == '\t' || all[b] == '\r')) b++;
    while (e > b && (all[e - 1] == ' ' || all[e - 1] == '\t' || all[e - 1] == '\r' || all[e - 1] == '\0'))
        e--;
    *out = all.substr(b, e - b);
    return true;
}

bool Reader::list_dir(const std::string &path, std::vector<std::string> *out) {
    if (hit(path)) return false;
    int fd = open_checked(path, true, true);
    if (fd < 0) return false;
    /* The entries straight from the descriptor: it is known to be a
       directory, so nothing needs asking of it first. */
    out->clear();
    alignas(struct dirent64) char buf[32768];
    for (;;) {
        ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close_keep_errno(fd);
            return false;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64 *e = reinterpret_cast<const struct dirent64 *>(buf + at);
            if (e->d_reclen == 0) break;
            at += e->d_reclen;
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            out->emplace_back(e->d_name);
        }
    }
    ::close(fd);
    note(path);
    return true;
}

bool Reader::read_link(const std::string &path, std::string *out) {
    if (hit(path)) return false;
    char buf[4096];
    ssize_t n;
    if (is_live()) {
        n = ::readlink(path.c_str(), buf, sizeof buf);
    } else {
        /* The link itself, its directory found inside the root. */
        int fd = open_path(path, O_PATH | O_NOFOLLOW);
        if (fd < 0) return false;
        n = ::readlinkat(fd, "", buf, sizeof buf);
        close_keep_errno(fd);
    }
    if (n < 0) return false;
    if (size_t(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    out->assign(buf, size_t(n));
    note(path);
    return true;
}

bool Reader::stat(const std::string &path, struct stat *st, bool follow) {
    if (hit(path)) return false;
    /* Nothing is opened for reading: on the running system the plain call. */
    if (is_live()) return (follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st)) == 0;
    int fd = open_path(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    int rc = ::fstat(fd, st);
    close_keep_errno(fd);
    return rc == 0;
}

bool Reader::resolve(const std::string &path, std::string *out) {
    std::string text;
    if (!read_link(path, &text)) return false;
    if (!text.empty() && text[0] == '/') {
        *out = normalise(text);
        return true;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash);
    *out = normalise(dir + "/" + text);
    return true;
}

}  // namespace sysif
