/*
 * sysif/engine/root.cpp - the simulated machine's private system root on disk.
 *
 * The root's directories and files are a real directory tree, so that what
 * the host and the library write there are real files. Its device nodes and
 * links are lazy: they are kept in the machine's tables (Machine::mem), with
 * the times and order they would have had on disk, and the engine answers
 * them from there, so that a load makes no entry per device and a sample
 * walks no kernel path per device. materialise_root() makes them on disk
 * when something needs them there (a request that changes them, or a caller
 * that looks at the root itself): device nodes as empty files (the backend
 * reports them as character devices by their inode numbers), links as
 * relative symbolic links. A root that replaces one whose entries are on
 * disk is made on disk whole, as described below. When a machine replaces
 * another, whatever the host wrote into the old root is carried over, and
 * modification times move forward exactly where entries changed, so that a
 * reader that compares them notices.
 *
 * A root is built in a fresh directory, in three steps:
 *
 *  - a plan, made in memory from the description: every directory and
 *    entry with the time it gets. On a replacement the old root is read
 *    once (one listing per directory; a status only for what the old
 *    machine did not make itself, whose times it remembers), and whether an
 *    entry changed is decided from the two descriptions and that listing,
 *    not by reading both trees;
 *  - the directories, made in order; on a replacement, the directories of
 *    the old root that can be kept as they are (see plan_reuse) are moved
 *    in instead, with everything below them;
 *  - the entries of each directory, created in the same order as ever
 *    (subdirectories, device nodes and files by name, the mount table, the
 *    carried files by name, the links in the description's order), since a
 *    directory's listing order follows its creation order on memory file
 *    systems. For a large machine the directories are shared out among a
 *    few helper threads that live only during the call; each directory is
 *    still filled by one thread, in order.
 *
 * Whatever was taken over, the new root is the one a first load of the new
 * machine would make, with the replacement's times. Creating, timing and
 * removing tens of thousands of entries is where the time goes, so every
 * call names its entry relative to an open directory, nothing is examined
 * twice, and nothing unchanged is made again.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "sysif/description/json.h"
#include "sysif/engine/machine_model.h"

namespace sysif {

RootFault root_fault = RF_NONE;

namespace {

struct BuildError {
    std::string what;
};

[[noreturn]] void fail_errno(const std::string &what, const std::string &path) {
    throw BuildError{what + " " + path + ": " + strerror(errno)};
}

// ---- helper threads ------------------------------------------------------------------

// Below this many entries the work stays on the calling thread.
constexpr size_t parallel_from = 2048;

unsigned helpers_for(size_t entries) {
    if (entries < parallel_from) return 0;
    unsigned n = std::thread::hardware_concurrency();
    return n > 1 ? std::min(n - 1, 7u) : 0;
}

/*
 * Runs task(0) .. task(n - 1), each once, on the calling thread and up to
 * `helpers` helper threads, and returns when all have ended. Tasks are
 * taken in index order. A task must not throw. The helpers block every
 * signal, so that the host's handlers still run only on its own thread; when
 * a helper cannot be started the others (or the caller alone) do its share.
 */
template <class Task>
void run_tasks(size_t n, unsigned helpers, Task &&task) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) task(i);
    };
    std::vector<std::thread> threads;
    if (helpers > 0 && n > 1) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            threads.reserve(helpers);
            for (unsigned k = 0; k < helpers && k + 1 < n; k++) threads.emplace_back(work);
        } catch (...) {
            // fewer helpers, or none
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    work();
    for (std::thread &t : threads) t.join();
}

// ---- small file helpers ---------------------------------------------------------------

// Writes a whole file with its mode and time; 0, or an errno with *what
// naming the step that failed.
int write_file_at(int dirfd, const char *name, const std::string &content, mode_t mode, const timespec *ts,
                  const char **what) {
    int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *what = "cannot create";
        return errno;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            *what = "cannot write";
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // fchmod, not the open mode, so that the umask does not change what the
    // description asked for.
    if (fchmod(fd, mode) != 0 || ::futimens(fd, ts) != 0) {
        int e = errno;
        ::close(fd);
        *what = "cannot finish";
        return e;
    }
    if (::close(fd) != 0) {
        *what = "cannot finish";
        return errno;
    }
    return 0;
}

timespec at_second(long long t) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = 0;
    return ts;
}

// ---- removing a tree --------------------------------------------------------------------

// The names in a directory but "." and "..", with their types (DT_UNKNOWN
// where the file system does not say).
void list_dir(int fd, std::vector<std::pair<std::string, unsigned char>> *out) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    DIR *d = ::fdopendir(dup);
    if (d == nullptr) {
        ::close(dup);
        return;
    }
    while (struct dirent *e = ::readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out->emplace_back(e->d_name, e->d_type);
    }
    ::closedir(d);
}

bool is_dir_at(int dirfd, const char *name, unsigned char type) {
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

/*
 * Removes a directory and everything below it, never following a link.
 * The directories and their entries are listed first; then the entries are
 * removed in parts (by helper threads for a large tree: even one large
 * directory is shared), then the directories, deepest first. Whatever cannot
 * be removed is left.
 */
void remove_tree(const std::string &top) {
    int topfd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (topfd < 0) {
        ::unlink(top.c_str());
        return;
    }
    struct Part {
        size_t dir;           // index into dirs
        size_t first, count;  // into names
    };
    std::vector<std::string> dirs{"."};  // relative to top, parents first
    std::vector<int> fds{topfd};
    std::vector<std::string> names;  // every entry that is not a directory
    std::vector<Part> parts;
    constexpr size_t part_size = 512;
    try {
        std::vector<std::pair<std::string, unsigned char>> listed;
        for (size_t i = 0; i < dirs.size(); i++) {
            if (i > 0)
                fds.push_back(
                    ::openat(topfd, dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            int fd = fds[i];
            if (fd < 0) continue;
            listed.clear();
            list_dir(fd, &listed);
            size_t first = names.size();
            for (auto &n : listed) {
                if (is_dir_at(fd, n.first.c_str(), n.second))
                    dirs.push_back(i == 0 ? n.first : dirs[i] + "/" + n.first);
                else
                    names.push_back(std::move(n.first));
            }
            for (size_t k = first; k < names.size(); k += part_size)
                parts.push_back(Part{i, k, std::min(part_size, names.size() - k)});
            // Directories stay open only while there are not too many.
            if (i > 0 && fds.size() > 256) {
                ::close(fds[i]);
                fds[i] = -2;
            }
        }
    } catch (...) {
        // out of memory: remove what was found
    }
    run_tasks(parts.size(), helpers_for(names.size()), [&](size_t k) noexcept {
        const Part &pt = parts[k];
        int fd = fds[pt.dir];
        bool own = false;
        if (fd == -2) {
            fd = ::openat(topfd, dirs[pt.dir].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            own = true;
        }
        if (fd < 0) return;
        for (size_t i = pt.first; i < pt.first + pt.count; i++) ::unlinkat(fd, names[i].c_str(), 0);
        if (own) ::close(fd);
    });
    for (size_t i = fds.size(); i-- > 1;)
        if (fds[i] >= 0) ::close(fds[i]);
    for (size_t i = dirs.size(); i-- > 1;) ::unlinkat(topfd, dirs[i].c_str(), AT_REMOVEDIR);
    ::close(topfd);
    ::rmdir(top.c_str());
}

/*
 * Roots are removed when their machine goes or the process exits; a process
 * that ended without exiting (killed, or _exit) leaves its root behind. Its
 * name carries the maker's process id, so the next load removes the roots of
 * makers that no longer run, if they belong to this user. (A maker in
 * another process-id namespace that shares the directory would look dead:
 * give such processes a TMPDIR of their own.)
 */
void sweep_stale_roots(const std::string &base) {
    DIR *d = ::opendir(base.c_str());
    if (d == nullptr) return;
    static constexpr char prefix[] = "configd-machine-";
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        if (strncmp(e->d_name, prefix, sizeof prefix - 1) != 0) continue;
        char *end = nullptr;
        long pid = strtol(e->d_name + sizeof prefix - 1, &end, 10);
        if (end == e->d_name + sizeof prefix - 1 || *end != '-' || pid <= 0 || pid == getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::string path = base + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            stale.push_back(path);
    }
    ::closedir(d);
    for (const std::string &p : stale) remove_tree(p);
}

// ---- the plan ---------------------------------------------------------------------------

enum Kind : uint8_t { K_DEVICE, K_FILE, K_CARRIED, K_LINK };

// What the old root had at a path, as far as the new root's times need it.
struct Old {
    bool present = false;
    unsigned char type = DT_UNKNOWN;  // DT_DIR, DT_REG, DT_LNK, or DT_UNKNOWN for anything else
    bool node = false;                // one of the old machine's device nodes (an empty file)
    long long mtime = 0;
    off_t size = 0;  // a regular file that is not a node
    mode_t mode = 0;
    const Link *link = nullptr;  // the old machine's link, with its target
    ino_t ino = 0;               // a node's inode
    size_t seq = 0;              // a node's or link's place in the old order of making
};

// One entry that is not a directory, in the order it is created.
struct Item {
    Kind kind;
    uint32_t dir = 0;                      // index into dirs_
    const char *path;                      // machine path, NUL-terminated
    const char *name;                      // its last component, inside path
    Device *dev = nullptr;                 // K_DEVICE
    Link *link = nullptr;                  // K_LINK
    const std::string *content = nullptr;  // K_FILE, K_CARRIED
    mode_t mode = 0644;
    Old old;
    bool same = false;  // the old entry at its path is this one
    bool kept = false;  // it stays in a directory taken over from the old root
    long long mtime = 0;
    // Results, written by the thread that makes the entry.
    ino_t ino = 0;
    int err = 0;
    const char *what = nullptr;
    bool dir_failed = false;  // the error is its directory's
    bool made = false;        // created by this build
};

struct Dir {
    std::string path;  // machine path; "" for the root
    long long mtime = 0;
    size_t first = 0, count = 0;  // its entries in items_
    size_t names = 0;             // entries and subdirectories in the new root
    bool reuse = false;           // taken over from the old root (see plan_reuse)
    bool moved = false;           // ... as the top of a subtree moved whole
};

// An old directory: its own state, how many entries it listed, how many of
// those names the new directory has too, whether it held only what the old
// machine made (its nodes, links and directories), and the paths of the
// entries the new directory does not have.
struct OldDir {
    Old self;
    bool listed = false;
    size_t children = 0;
    size_t matched = 0;
    bool plain = true;
    std::vector<std::string> vanished;
};

struct Carried {
    std::string path;
    std::string content;
    mode_t mode;
    Old old;
};

// The parents of a path, nearest first, as views into it ("/a/b/c": "/a/b",
// "/a"), while f returns true.
template <class F>
void each_parent(std::string_view p, F &&f) {
    size_t k = p.size();
    while (k > 0 && (k = p.rfind('/', k - 1)) != std::string_view::npos && k > 0)
        if (!f(p.substr(0, k))) return;
}

std::string_view parent_of(std::string_view p) { return p.substr(0, p.rfind('/')); }

std::string mnttab_text(const Machine &m, long long now) {
    std::string t;
    for (const Mount &mt : m.mounts) {
        t += mt.special + "\t" + mt.mount_point + "\t" + mt.fstype + "\t" + mt.options + "\t" +
             std::to_string(mt.time >= 0 ? mt.time : now) + "\n";
    }
    return t;
}

// What the listing of one old directory showed.
struct OldScan {
    std::string dir;
    bool listed = false;
    size_t children = 0, matched = 0;
    bool plain = true;
    std::vector<std::string> vanished;  // names the new root lacks, as paths
    std::vector<std::string> subdirs;
    std::vector<std::pair<std::string, Old>> dirs;   // old entries where the new root has directories
    std::vector<std::string> lost_dirs;              // old directories the new root lacks (so far)
    std::vector<std::pair<std::string, Old>> files;  // regular files the old machine may not have made
    bool failed = false;                             // out of memory
};

class Builder {
public:
    // A root is lazy unless it replaces one whose entries were made on disk:
    // that one's directories are taken over as they are (see plan_reuse).
    Builder(Machine &m, const Machine *prev, long long now)
        : m_(m), prev_(prev), now_(now), lazy_(prev == nullptr || prev->root.empty() || prev->lazy) {}
    ~Builder() {
        if (rootfd_ >= 0) ::close(rootfd_);
        if (oldfd_ >= 0) ::close(oldfd_);
        if (trashfd_ >= 0) ::close(trashfd_);
        if (!trash_.empty()) remove_tree(trash_);
    }
    void build() {
        plan();
        make();
    }

private:
    Machine &m_;
    const Machine *prev_;  // null, or the machine being replaced, with its root
    long long now_;
    bool lazy_;  // the nodes and links stay in memory (Machine::lazy)
    int rootfd_ = -1;

    std::string mnttab_path_ = "/etc/mnttab";
    std::string mnttab_;
    std::vector<Item> items_;  // grouped by directory once planned
    std::vector<Dir> dirs_;    // sorted by path; dirs_[0] is the root
    StringTable<uint32_t> dir_index_;
    // Directories the description asks for, as views into texts that
    // outlive the plan.
    std::unordered_set<std::string_view> dirset_;
    // On a replacement: the described entries by path, the old root's
    // directories, the files carried over.
    StringTable<uint32_t> item_index_;
    std::unordered_map<std::string, OldDir> old_dirs_;
    std::deque<Carried> carried_;
    // The old machine's device paths, made when first needed (old_described).
    std::unordered_set<std::string_view> old_dev_paths_;

    // What a replacement did to the old root, to be undone if it fails:
    // directories moved into the new root, and entries put aside.
    int oldfd_ = -1;
    std::string trash_;
    int trashfd_ = -1;
    std::vector<uint32_t> moved_;
    std::vector<std::pair<std::string, std::string>> trashed_;  // path in the new root, name in the trash

    // The plan: what the new root holds, and on a replacement what it takes from the old one.
    void plan();
    std::vector<Item> described_items(size_t *links_from);
    void collect_dirs();
    void add_dir(std::string_view d);
    void insert_carried(size_t links_from);
    void index_dirs();
    void group_items();
    void compare_with_old();
    void plan_reuse();
    // Reading the old root.
    void read_old_root();
    int open_old_root();
    void scan_old_dir(int top, const StringTable<const Link *> &links, OldScan &out);
    bool old_described(const std::string &p, const StringTable<const Link *> &links);
    bool below_new_entry(std::string_view p) const;
    void carry_old_files(int top, OldScan &sc, const StringTable<const Link *> &links);
    void note_old_scan(OldScan &sc);
    void revive_carried_dirs(const std::vector<std::pair<std::string, std::string>> &lost_dirs);
    bool same_as_old(const Old &o, int new_type, const Item *item, const Dir *dir, const OldDir *od);
    // Making it.
    void make();
    void make_entries();
    void undo();
    void fill_dir(size_t d);
    void finish_items(size_t from, size_t to);
    void record_lazy();
};

void Builder::add_dir(std::string_view d) {
    if (dirset_.insert(d).second)
        each_parent(d, [&](std::string_view u) { return dirset_.insert(u).second; });
}

/*
 * Lists one old directory and notes what it finds: on the new entry at the
 * same path, or in the scan. Directories are scanned by several threads at
 * once; all this reads is the plan, the old machine and the file system, and
 * each new entry is met at one path only.
 */
void Builder::scan_old_dir(int top, const StringTable<const Link *> &links, OldScan &out) {
    try {
        const std::string &dir = out.dir;
        int fd = dir.empty()
                     ? ::fcntl(top, F_DUPFD_CLOEXEC, 0)
                     : ::openat(top, dir.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        std::vector<std::pair<std::string, unsigned char>> names;
        std::vector<ino_t> inos;
        {
            int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            DIR *d = dup >= 0 ? ::fdopendir(dup) : nullptr;
            if (d == nullptr && dup >= 0) ::close(dup);
            while (d != nullptr) {
                struct dirent *e = ::readdir(d);
                if (e == nullptr) break;
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                names.emplace_back(e->d_name, e->d_type);
                inos.push_back(e->d_ino);
            }
            if (d != nullptr) ::closedir(d);
        }
        // A lazy old root's nodes and links are in its tables, not on disk.
        if (prev_->lazy) {
            auto md = prev_->mem_dirs.find(dir);
            for (size_t k = 0; md != prev_->mem_dirs.end() && k < md->second.kids.size(); k++) {
                const MemChild &c = md->second.kids[k];
                if (c.kind != MemChild::NODE && c.kind != MemChild::LINK) continue;
                names.emplace_back(std::string(c.name), c.kind == MemChild::NODE ? DT_REG : DT_LNK);
                inos.push_back(
                    mem_ino(MemRef{c.kind == MemChild::NODE ? MemRef::NODE : MemRef::LINK, c.index}));
            }
        }
        std::string p;
        struct stat st;
        for (size_t i = 0; i < names.size(); i++) {
            const std::string &name = names[i].first;
            p.assign(dir);
            p += '/';
            p += name;
            Old o;
            o.present = true;
            o.type = names[i].second;
            if (o.type == DT_REG && prev_->lazy) {
                auto mr = prev_->mem.find(p);
                if (mr != prev_->mem.end() && mr->second.kind == MemRef::NODE) {
                    const Device &dv = prev_->devices[mr->second.index];
                    o.node = true;
                    o.mtime = dv.mtime;
                    o.ino = dv.ino;
                    o.seq = dv.seq;
                }
            } else if (o.type == DT_REG) {
                auto dv = prev_->by_ino.find(inos[i]);
                if (dv != prev_->by_ino.end() && dv->second->path == p) {
                    o.node = true;
                    o.mtime = dv->second->mtime;
                    o.ino = inos[i];
                    o.seq = dv->second->seq;
                }
            } else if (o.type == DT_LNK) {
                if (const Link *const *lk = links.find(p)) {
                    o.link = *lk;
                    o.mtime = (*lk)->mtime;
                    o.seq = (*lk)->seq;
                }
            }
            if (!o.node && o.link == nullptr) {
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;  // vanished meanwhile
                o.mtime = st.st_mtim.tv_sec;
                o.size = st.st_size;
                o.mode = st.st_mode & 07777;
                o.type = S_ISDIR(st.st_mode)   ? DT_DIR
                         : S_ISREG(st.st_mode) ? DT_REG
                         : S_ISLNK(st.st_mode) ? DT_LNK
                                               : DT_UNKNOWN;
            }
            out.children++;
            out.plain = out.plain && (o.node || o.link != nullptr || o.type == DT_DIR);
            const uint32_t *it = item_index_.find(p);
            bool in_new = true;
            if (it != nullptr) {
                items_[*it].old = o;
            } else if (dirset_.count(p) != 0) {
                out.dirs.emplace_back(p, o);
            } else {
                in_new = false;
                if (o.type == DT_DIR) {
                    out.dirs.emplace_back(p, o);
                    out.lost_dirs.push_back(p);
                } else if (o.type == DT_REG && !o.node) {
                    out.files.emplace_back(p, o);
                }
            }
            if (o.type == DT_DIR) out.subdirs.push_back(p);
            if (in_new)
                out.matched++;
            else
                out.vanished.push_back(p);
        }
        out.listed = true;
        ::close(fd);
    } catch (...) {
        out.failed = true;
    }
}

/*
 * Opens the old root and notes its own state; -1 when it is gone, and then
 * there is nothing to compare with or carry.
 */
int Builder::open_old_root() {
    int top = ::open(prev_->root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return -1;
    struct stat st;
    if (::fstat(top, &st) != 0) {
        ::close(top);
        return -1;
    }
    OldDir &rootdir = old_dirs_[""];
    rootdir.self.present = true;
    rootdir.self.type = DT_DIR;
    rootdir.self.mtime = st.st_mtim.tv_sec;
    return top;
}

/*
 * Whether the old machine described a path (whatever stands there now). The
 * set of its device paths is made the first time a path is not one of its
 * files, its mount table or its links.
 */
bool Builder::old_described(const std::string &p, const StringTable<const Link *> &links) {
    if (prev_->files.count(p) != 0 || (!prev_->mounts.empty() && p == "/etc/mnttab") || links.count(p) != 0)
        return true;
    if (old_dev_paths_.empty())
        for (const Device &d : prev_->devices) old_dev_paths_.insert(d.path);
    return old_dev_paths_.count(p) != 0;
}

// Whether the new machine puts an entry (a file, device or link) above a path.
bool Builder::below_new_entry(std::string_view p) const {
    bool b = false;
    each_parent(p, [&](std::string_view u) {
        b = item_index_.count(u) != 0;
        return !b;
    });
    return b;
}

/*
 * Carries over the regular files of one scanned directory that the old
 * machine did not describe, unless the new machine puts something above
 * them: their contents are read now, and each counts as a name the new
 * directory has. A file that vanished meanwhile is left out.
 */
void Builder::carry_old_files(int top, OldScan &sc, const StringTable<const Link *> &links) {
    for (auto &f : sc.files) {
        const std::string &p = f.first;
        if (old_described(p, links) || below_new_entry(p)) continue;
        Carried c;
        if (!read_whole_at(top, p.c_str() + 1, &c.content)) continue;
        c.path = p;
        c.mode = f.second.mode;
        c.old = f.second;
        carried_.push_back(std::move(c));
        sc.matched++;
        sc.vanished.erase(std::remove(sc.vanished.begin(), sc.vanished.end(), p), sc.vanished.end());
    }
}

// Notes what one scan found about its directory and its subdirectories in old_dirs_.
void Builder::note_old_scan(OldScan &sc) {
    for (auto &d : sc.dirs) old_dirs_[d.first].self = d.second;
    if (!sc.listed) return;
    OldDir &od = old_dirs_[sc.dir];
    od.listed = true;
    od.children = sc.children;
    od.matched += sc.matched;
    od.plain = sc.plain;
    od.vanished = std::move(sc.vanished);
}

/*
 * A directory that holds nothing but carried files comes back with them; an
 * old directory that the new root lacked is then one more name its parent
 * keeps.
 */
void Builder::revive_carried_dirs(const std::vector<std::pair<std::string, std::string>> &lost_dirs) {
    for (const Carried &c : carried_)
        each_parent(c.path, [&](std::string_view u) { return dirset_.insert(u).second; });
    for (const auto &d : lost_dirs)
        if (dirset_.count(d.second) != 0) {
            OldDir &od = old_dirs_[d.first];
            od.matched++;
            od.vanished.erase(std::remove(od.vanished.begin(), od.vanished.end(), d.second),
                              od.vanished.end());
        }
}

/*
 * Reads the old root once: every directory's listing, with a status only of
 * what the old machine did not make itself (the host's files, the described
 * files, whose content may have been rewritten, and the directories); its
 * device nodes and links are known by their inode and path and their
 * recorded times. What is found is noted on the new entry at the same path;
 * regular files the old machine did not describe are carried over (see
 * carry_old_files). What vanished meanwhile or cannot be read is left out.
 * The directories of one depth are listed together, by helper threads for a
 * large root.
 */
void Builder::read_old_root() {
    int top = open_old_root();
    if (top < 0) return;
    try {
        StringTable<const Link *> links(prev_->links.size());
        for (const Link &l : prev_->links) links.emplace(l.path, &l);
        unsigned helpers = helpers_for(prev_->devices.size() + prev_->links.size());
        std::vector<std::pair<std::string, std::string>> lost_dirs;  // parent, directory
        std::vector<OldScan> level(1);
        while (!level.empty()) {
            run_tasks(level.size(), helpers, [&](size_t k) noexcept { scan_old_dir(top, links, level[k]); });
            std::vector<OldScan> next;
            for (OldScan &sc : level) {
                if (sc.failed) throw std::bad_alloc();
                for (std::string &d : sc.lost_dirs) lost_dirs.emplace_back(sc.dir, std::move(d));
                for (std::string &d : sc.subdirs) next.emplace_back().dir = std::move(d);
                carry_old_files(top, sc, links);
                note_old_scan(sc);
            }
            level = std::move(next);
        }
        ::close(top);
        top = -1;
        revive_carried_dirs(lost_dirs);
    } catch (...) {
        if (top >= 0) ::close(top);
        throw;
    }
}

/*
 * Whether the entry the old root had at a path is the new one: the same
 * kind; for a directory the same names; for a link the same target; for a
 * regular file (device nodes are empty files) the same content. An entry
 * that is the same keeps its old time; one that changed gets a time strictly
 * later (the later of old + 1 s and the clock); a path the old root did not
 * have gets the clock.
 */
bool Builder::same_as_old(const Old &o, int new_type, const Item *item, const Dir *dir, const OldDir *od) {
    if (!o.present || o.type != new_type) return false;  // new, or a directory became a file, say
    if (new_type == DT_DIR)
        // As many names as before, and each of them was there.
        return od->listed && od->children == dir->names && od->matched == dir->names;
    if (new_type == DT_LNK) {
        const std::string &target = item->link->target;
        if (o.link != nullptr) return o.link->target == target;
        char buf[PATH_MAX];
        std::string real = prev_->root + item->path;
        ssize_t n = ::readlink(real.c_str(), buf, sizeof buf);
        return n >= 0 && static_cast<size_t>(n) == target.size() &&
               memcmp(buf, target.data(), static_cast<size_t>(n)) == 0;
    }
    static const std::string none;
    const std::string &content = item->content != nullptr ? *item->content : none;
    if (o.node) return content.empty();
    if (static_cast<size_t>(o.size) != content.size()) return false;
    if (o.size == 0 || item->kind == K_CARRIED) return true;  // a carried file is the old one's bytes
    std::string was;
    std::string real = prev_->root + item->path;
    return read_whole_at(AT_FDCWD, real.c_str(), &was) && was == content;
}

long long time_for(const Old &o, bool same, long long now) {
    if (!o.present) return now;
    return same ? o.mtime : std::max(o.mtime + 1, now);
}

/*
 * Which directories of the old root the new one takes over as they are,
 * instead of making them again: on a replacement most of a large machine is
 * unchanged, and making and removing tens of thousands of entries is most
 * of the cost. A directory's listing order follows the order its entries
 * were made in, so a directory is taken over only when that order comes
 * out as a fresh root's would: it held nothing but the old machine's nodes,
 * links and directories; the entries it keeps come first in the new order,
 * and in the old order; the rest are new names, to be made after them; and
 * each of its subdirectories is taken over too (a subdirectory made anew
 * would come after its entries). Entries the new directory lacks are put
 * aside once everything else is in place.
 */
void Builder::plan_reuse() {
    std::vector<char> blocked(dirs_.size(), 0);
    for (size_t i = dirs_.size(); i-- > 1;) {
        Dir &d = dirs_[i];
        auto od = old_dirs_.find(d.path);
        bool ok = !blocked[i] && od != old_dirs_.end() && od->second.listed && od->second.plain &&
                  od->second.self.present && od->second.self.type == DT_DIR;
        bool fresh = false, first = true;
        size_t last = 0;
        for (size_t k = d.first; ok && k < d.first + d.count; k++) {
            const Item &it = items_[k];
            if (!it.old.present) {
                fresh = true;
            } else if (fresh || !it.same || (!first && it.old.seq <= last)) {
                ok = false;
            } else {
                last = it.old.seq;
                first = false;
            }
        }
        d.reuse = ok;
        if (!ok) blocked[*dir_index_.find(parent_of(d.path))] = 1;
    }
    for (size_t i = 1; i < dirs_.size(); i++) {
        Dir &d = dirs_[i];
        d.moved = d.reuse && !dirs_[*dir_index_.find(parent_of(d.path))].reuse;
        for (size_t k = d.first; d.reuse && k < d.first + d.count; k++)
            items_[k].kept = items_[k].old.present;
    }
}

/*
 * The described entries in the order they were always created: device nodes
 * and files by path, the mount table, (the carried files,) the links as
 * described. (The nodes are put in order later, inside each directory, where
 * only names need comparing.) *links_from is the index of the first link.
 */
std::vector<Item> Builder::described_items(size_t *links_from) {
    std::vector<Item> desc;
    desc.reserve(m_.devices.size() + m_.files.size() + 1 + m_.links.size());
    auto add = [&](Kind kind, const std::string &path) -> Item & {
        Item &it = desc.emplace_back();
        it.kind = kind;
        it.path = path.c_str();
        it.name = path.c_str() + path.rfind('/') + 1;
        return it;
    };
    for (Device &d : m_.devices) add(K_DEVICE, d.path).dev = &d;
    for (const auto &f : m_.files) {
        Item &it = add(K_FILE, f.first);
        it.content = &f.second.content;
        it.mode = f.second.mode;
    }
    if (!m_.mounts.empty()) add(K_FILE, mnttab_path_).content = &mnttab_;
    *links_from = desc.size();
    for (Link &l : m_.links) add(K_LINK, l.path).link = &l;
    return desc;
}

/*
 * The directories: the standard ones, the described ones and every parent of
 * an entry. Entries of one directory mostly come together, so a parent seen
 * just before needs no look.
 */
void Builder::collect_dirs() {
    static constexpr const char *standard[] = {
        "/dev", "/dev/rdsk", "/dev/rmt", "/devices", "/etc", "/tmp", "/var/opt/VELMOagent/cfg"};
    if (m_.standard_dirs)
        for (const char *d : standard) add_dir(d);
    for (const std::string &d : m_.dirs) add_dir(d);
    std::string_view last;
    for (const Item &it : items_) {
        std::string_view up = parent_of(it.path);
        if (up != last && !up.empty()) add_dir(up);
        last = up;
    }
}

// The carried files go between the described files and the links, each directory's in name order.
void Builder::insert_carried(size_t links_from) {
    std::vector<Item> all;
    all.reserve(items_.size() + carried_.size());
    all.insert(all.end(), std::make_move_iterator(items_.begin()),
               std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(links_from)));
    std::vector<const Carried *> sorted;
    for (const Carried &c : carried_) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](const Carried *a, const Carried *b) { return a->path < b->path; });
    for (const Carried *c : sorted) {
        Item &it = all.emplace_back();
        it.kind = K_CARRIED;
        it.path = c->path.c_str();
        it.name = c->path.c_str() + c->path.rfind('/') + 1;
        it.content = &c->content;
        it.mode = c->mode;
        it.old = c->old;
    }
    all.insert(all.end(), std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(links_from)),
               std::make_move_iterator(items_.end()));
    items_ = std::move(all);
}

// dirs_ sorted by path after the root, their index, and the subdirectories each one holds.
void Builder::index_dirs() {
    std::vector<std::string_view> sorted(dirset_.begin(), dirset_.end());
    std::sort(sorted.begin(), sorted.end());
    dirs_.reserve(sorted.size() + 1);
    dirs_.emplace_back();  // the root
    for (std::string_view d : sorted) dirs_.emplace_back().path = std::string(d);
    dir_index_.reserve(dirs_.size());
    for (size_t i = 0; i < dirs_.size(); i++) dir_index_.emplace(dirs_[i].path, static_cast<uint32_t>(i));
    for (size_t i = 1; i < dirs_.size(); i++) dirs_[*dir_index_.find(parent_of(dirs_[i].path))].names++;
}

/*
 * Groups items_ by directory, keeping their order inside each, and puts each
 * directory's device nodes (which come first) in name order.
 */
void Builder::group_items() {
    std::string_view last;
    uint32_t last_dir = 0;
    for (Item &it : items_) {
        std::string_view up = parent_of(it.path);
        if (up != last || &it == &items_[0]) last_dir = *dir_index_.find(up);
        last = up;
        it.dir = last_dir;
        dirs_[last_dir].count++;
    }
    for (size_t i = 0, at = 0; i < dirs_.size(); i++) {
        dirs_[i].first = at;
        at += dirs_[i].count;
        dirs_[i].names += dirs_[i].count;
    }
    {
        std::vector<size_t> next(dirs_.size());
        for (size_t i = 0; i < dirs_.size(); i++) next[i] = dirs_[i].first;
        std::vector<Item> grouped(items_.size());
        for (Item &it : items_) grouped[next[it.dir]++] = std::move(it);
        items_ = std::move(grouped);
    }
    for (const Dir &d : dirs_) {
        auto from = items_.begin() + static_cast<ptrdiff_t>(d.first);
        auto to = from;
        while (to != items_.begin() + static_cast<ptrdiff_t>(d.first + d.count) && to->kind == K_DEVICE) ++to;
        std::sort(from, to, [](const Item &a, const Item &b) { return strcmp(a.name, b.name) < 0; });
    }
}

// The times of a replacement, once every directory knows its names: see same_as_old.
void Builder::compare_with_old() {
    for (Item &it : items_) {
        it.same = same_as_old(it.old, it.kind == K_LINK ? DT_LNK : DT_REG, &it, nullptr, nullptr);
        it.mtime = time_for(it.old, it.same, now_);
    }
    for (Dir &d : dirs_) {
        auto od = old_dirs_.find(d.path);
        if (od == old_dirs_.end())
            d.mtime = now_;
        else
            d.mtime = time_for(od->second.self,
                               same_as_old(od->second.self, DT_DIR, nullptr, &d, &od->second), now_);
    }
}

void Builder::plan() {
    bool replacing = prev_ != nullptr && !prev_->root.empty();
    if (!m_.mounts.empty()) mnttab_ = mnttab_text(m_, now_);
    size_t links_from = 0;
    items_ = described_items(&links_from);
    collect_dirs();
    if (replacing) {
        item_index_.reserve(items_.size());
        for (size_t i = 0; i < items_.size(); i++)
            item_index_.emplace(items_[i].path, static_cast<uint32_t>(i));
        read_old_root();
        if (!carried_.empty()) insert_carried(links_from);
    }
    index_dirs();
    group_items();
    if (!replacing) {
        for (Item &it : items_) it.mtime = now_;
        for (Dir &d : dirs_) d.mtime = now_;
        return;
    }
    compare_with_old();
    if (!lazy_) plan_reuse();
}

// Creates the entries of one directory in order; the first failure stops it.
// Files get their time here; nodes and links get theirs afterwards.
void Builder::fill_dir(size_t d) {
    const Dir &dir = dirs_[d];
    if (dir.count == 0) return;
    Item &first = items_[dir.first];
    int fd = d == 0
                 ? ::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0)
                 : ::openat(rootfd_, dir.path.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        first.err = errno;
        first.what = "cannot open";
        first.dir_failed = true;
        return;
    }
    for (size_t i = dir.first; i < dir.first + dir.count; i++) {
        Item &it = items_[i];
        if (it.kept) continue;  // already there, in a directory taken over
        if (lazy_ && (it.kind == K_DEVICE || it.kind == K_LINK)) {
            // Not made, but refused as the file system would refuse it.
            if (strlen(it.name) > NAME_MAX) {
                it.err = ENAMETOOLONG;
                it.what = it.kind == K_LINK ? "cannot make link" : "cannot create";
                break;
            }
            continue;
        }
        switch (it.kind) {
        case K_DEVICE: {
            // An empty file; a file system that makes none with mknod gets
            // one from open.
            int made = ::mknodat(fd, it.name, S_IFREG | 0644, 0);
            if (made != 0 && (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                made = ::openat(fd, it.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (made >= 0) made = ::close(made);
            }
            if (made != 0) {
                it.err = errno;
                it.what = "cannot create";
            }
            break;
        }
        case K_FILE:
        case K_CARRIED: {
            timespec ts[2] = {at_second(it.mtime), at_second(it.mtime)};
            it.err = write_file_at(fd, it.name, *it.content, it.mode, ts, &it.what);
            break;
        }
        case K_LINK:
            if (::symlinkat(it.link->target.c_str(), fd, it.name) != 0) {
                it.err = errno;
                it.what = "cannot make link";
            }
            break;
        }
        if (it.err != 0) break;
        it.made = true;
    }
    ::close(fd);
}

// The times of nodes and links items_[from, to), and the nodes' inodes; the
// order of this no longer matters, so any thread may take any part.
void Builder::finish_items(size_t from, size_t to) {
    int fd = -1;
    uint32_t fd_dir = 0;
    for (size_t i = from; i < to; i++) {
        Item &it = items_[i];
        if ((it.kind != K_DEVICE && it.kind != K_LINK) || it.kept) continue;
        if (fd < 0 || fd_dir != it.dir) {
            if (fd >= 0) ::close(fd);
            fd_dir = it.dir;
            fd = it.dir == 0 ? ::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0)
                             : ::openat(rootfd_, dirs_[it.dir].path.c_str() + 1,
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                it.err = errno;
                it.what = "cannot open";
                it.dir_failed = true;
                return;
            }
        }
        timespec ts[2] = {at_second(it.mtime), at_second(it.mtime)};
        struct stat st;
        if (::utimensat(fd, it.name, ts, AT_SYMLINK_NOFOLLOW) != 0) {
            it.err = errno;
            it.what = "cannot set the time of";
        } else if (it.kind == K_DEVICE) {
            if (::fstatat(fd, it.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                it.err = errno;
                it.what = "cannot examine";
            } else {
                it.ino = st.st_ino;
            }
        }
        if (it.err != 0) break;
    }
    if (fd >= 0) ::close(fd);
}

void Builder::make() {
    // $TMPDIR when set; else memory-backed /dev/shm when it can be written
    // (building a large root there is several times quicker than on a disk
    // file system); else /tmp.
    const char *tmp = getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/')        ? tmp
                       : ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                : "/tmp";
    sweep_stale_roots(base);
    std::string templ = base + "/configd-machine-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) fail_errno("cannot make the system root", templ);
    char real[PATH_MAX];
    if (realpath(buf.data(), real) == nullptr) {
        int e = errno;
        ::rmdir(buf.data());
        errno = e;
        fail_errno("cannot resolve", buf.data());
    }
    m_.root = real;
    m_.owner = getpid();
    rootfd_ = ::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootfd_ < 0) fail_errno("cannot open", m_.root);
    struct stat rst;
    if (::fstat(rootfd_, &rst) != 0) fail_errno("cannot examine", m_.root);
    m_.root_dev = rst.st_dev;
    m_.root_uid = rst.st_uid;
    m_.root_gid = rst.st_gid;
    m_.built_at = rst.st_ctim.tv_sec;
    mode_t mask = ::umask(0);
    ::umask(mask);
    m_.node_mode = 0644 & ~mask;

    // Directories are taken over only within one file system; entries they
    // no longer hold are put aside in a directory of their own until the
    // build has succeeded.
    bool reusing = false, aside = false;
    for (const Dir &d : dirs_) {
        reusing = reusing || d.reuse;
        aside = aside || (d.reuse && !old_dirs_[d.path].vanished.empty());
    }
    if (reusing) {
        struct stat ost;
        oldfd_ = ::open(prev_->root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (oldfd_ < 0 || ::fstat(oldfd_, &ost) != 0 || ost.st_dev != rst.st_dev) {
            for (Dir &d : dirs_) d.reuse = d.moved = false;
            for (Item &it : items_) it.kept = false;
            reusing = aside = false;
        }
    }
    if (aside) {
        std::string t = base + "/configd-machine-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> tb(t.begin(), t.end());
        tb.push_back('\0');
        if (mkdtemp(tb.data()) == nullptr) fail_errno("cannot make a directory for old entries", t);
        trash_ = tb.data();
        trashfd_ = ::open(trash_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (trashfd_ < 0) fail_errno("cannot open", trash_);
    }
    try {
        make_entries();
    } catch (...) {
        undo();
        throw;
    }
}

void Builder::make_entries() {
    // Directories first, parents before children; one taken over from the
    // old root comes with everything below it.
    for (size_t i = 1; i < dirs_.size(); i++) {
        const char *rel = dirs_[i].path.c_str() + 1;
        if (dirs_[i].moved) {
            if (::renameat(oldfd_, rel, rootfd_, rel) != 0)
                fail_errno("cannot move", prev_->root + dirs_[i].path);
            moved_.push_back(static_cast<uint32_t>(i));
        } else if (!dirs_[i].reuse && ::mkdirat(rootfd_, rel, 0755) != 0 && errno != EEXIST) {
            fail_errno("cannot make directory", m_.root + dirs_[i].path);
        }
    }

    auto fault = [&](RootFault at) {
        if (root_fault == at) {
            errno = EIO;
            fail_errno("cannot go on in", m_.root);
        }
    };
    fault(RF_AFTER_DIRS);

    // Each directory's entries by one thread, in order; the largest
    // directories first, so that none of them is left to the end.
    std::vector<uint32_t> order;
    size_t work = 0;
    for (size_t i = 0; i < dirs_.size(); i++)
        if (dirs_[i].count > 0) {
            order.push_back(static_cast<uint32_t>(i));
            work += dirs_[i].count;
        }
    if (lazy_) {
        // Only the files are made: nodes and links stay in memory.
        work = 0;
        for (const Item &it : items_) work += it.kind == K_FILE || it.kind == K_CARRIED;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return dirs_[a].count > dirs_[b].count; });
    unsigned helpers = helpers_for(work);
    run_tasks(order.size(), helpers, [&](size_t k) noexcept { fill_dir(order[k]); });
    auto check = [&] {
        for (const Item &it : items_)
            if (it.err != 0) {
                errno = it.err;
                fail_errno(it.what, m_.root + (it.dir_failed ? dirs_[it.dir].path : std::string(it.path)));
            }
    };
    check();
    constexpr size_t chunk = 512;
    if (!lazy_)
        run_tasks((items_.size() + chunk - 1) / chunk, helpers, [&](size_t k) noexcept {
            finish_items(k * chunk, std::min(items_.size(), (k + 1) * chunk));
        });
    check();
    fault(RF_AFTER_ENTRIES);

    // What the directories taken over no longer hold goes aside.
    for (const Dir &d : dirs_) {
        if (!d.reuse) continue;
        for (const std::string &p : old_dirs_[d.path].vanished) {
            std::string name = std::to_string(trashed_.size());
            if (::renameat(rootfd_, p.c_str() + 1, trashfd_, name.c_str()) != 0)
                fail_errno("cannot put aside", m_.root + p);
            trashed_.emplace_back(p, std::move(name));
        }
    }
    fault(RF_AFTER_ASIDE);

    // Directory times last: making and removing their entries moved them.
    for (size_t i = 0; i < dirs_.size(); i++) {
        timespec ts[2] = {at_second(dirs_[i].mtime), at_second(dirs_[i].mtime)};
        int rc = i == 0 ? ::futimens(rootfd_, ts)
                        : ::utimensat(rootfd_, dirs_[i].path.c_str() + 1, ts, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) fail_errno("cannot set the time of", m_.root + dirs_[i].path);
    }

    if (lazy_) {
        record_lazy();
        return;
    }
    m_.by_ino.reserve(m_.devices.size());
    for (size_t k = 0; k < items_.size(); k++) {
        Item &it = items_[k];
        if (it.kind == K_DEVICE) {
            it.dev->ino = it.kept ? it.old.ino : it.ino;
            it.dev->mtime = it.mtime;
            it.dev->seq = k;
            m_.by_ino[it.dev->ino] = it.dev;
        } else if (it.kind == K_LINK) {
            it.link->mtime = it.mtime;
            it.link->seq = k;
        }
    }
}

/*
 * The tables a lazy root answers from: every node and link by path, with its
 * time and place in the order of making, the directories, and for each
 * directory that holds nodes or links everything it holds in the order a
 * root with them on disk would have made it (subdirectories, then its
 * entries).
 */
void Builder::record_lazy() {
    auto keep = [&](std::string_view v) -> std::string_view { return m_.mem_names.emplace_back(v); };
    m_.dir_paths.reserve(dirs_.size());
    for (const Dir &d : dirs_) m_.dir_paths.insert(keep(d.path));
    m_.mem.reserve(m_.devices.size() + m_.links.size());
    std::vector<MemDir *> holds(dirs_.size(), nullptr);
    for (size_t k = 0; k < items_.size(); k++) {
        const Item &it = items_[k];
        if (it.kind != K_DEVICE && it.kind != K_LINK) continue;
        if (holds[it.dir] == nullptr) holds[it.dir] = &m_.mem_dirs[*m_.dir_paths.find(dirs_[it.dir].path)];
    }
    for (size_t i = 1; i < dirs_.size(); i++)
        if (MemDir *md = holds[*dir_index_.find(parent_of(dirs_[i].path))]) {
            std::string_view p = *m_.dir_paths.find(dirs_[i].path);
            md->kids.push_back(MemChild{MemChild::DIR, 0, p.substr(p.rfind('/') + 1)});
        }
    for (size_t k = 0; k < items_.size(); k++) {
        Item &it = items_[k];
        MemDir *md = holds[it.dir];
        if (it.kind == K_DEVICE) {
            MemRef r{MemRef::NODE, static_cast<uint32_t>(it.dev - m_.devices.data())};
            it.dev->ino = mem_ino(r);
            it.dev->mtime = it.mtime;
            it.dev->seq = k;
            std::string_view p = it.dev->path;
            m_.mem.emplace(p, r);
            md->kids.push_back(MemChild{MemChild::NODE, r.index, p.substr(p.rfind('/') + 1)});
        } else if (it.kind == K_LINK) {
            MemRef r{MemRef::LINK, static_cast<uint32_t>(it.link - m_.links.data())};
            it.link->mtime = it.mtime;
            it.link->seq = k;
            std::string_view p = it.link->path;
            m_.mem.emplace(p, r);
            md->kids.push_back(MemChild{MemChild::LINK, r.index, p.substr(p.rfind('/') + 1)});
        } else if (md != nullptr) {
            md->kids.push_back(MemChild{MemChild::FILE, 0, keep(it.name)});
        }
    }
    m_.lazy = true;
}

/*
 * Puts the old root back as it was, as far as it can, after a failed
 * replacement: the entries made in the directories taken over go, the
 * entries put aside and the directories return, and the old directories get
 * their times again. (A directory lists a returned entry in another place
 * than before.)
 */
void Builder::undo() {
    for (const Item &it : items_)
        if (it.made && dirs_[it.dir].reuse) ::unlinkat(rootfd_, it.path + 1, 0);
    for (size_t i = trashed_.size(); i-- > 0;)
        ::renameat(trashfd_, trashed_[i].second.c_str(), rootfd_, trashed_[i].first.c_str() + 1);
    for (size_t i = moved_.size(); i-- > 0;) {
        const Dir &d = dirs_[moved_[i]];
        ::renameat(rootfd_, d.path.c_str() + 1, oldfd_, d.path.c_str() + 1);
    }
    auto restore = [&](const std::string &path) {
        auto od = old_dirs_.find(path);
        if (od == old_dirs_.end() || !od->second.self.present) return;
        timespec ts[2] = {at_second(od->second.self.mtime), at_second(od->second.self.mtime)};
        if (path.empty())
            ::futimens(oldfd_, ts);
        else
            ::utimensat(oldfd_, path.c_str() + 1, ts, AT_SYMLINK_NOFOLLOW);
    };
    for (const Dir &d : dirs_)
        if (d.reuse) restore(d.path);
    for (uint32_t i : moved_) restore(std::string(parent_of(dirs_[i].path)));
}

}  // namespace

void remove_root(const std::string &root) {
    // Only ever a directory this layer made.
    if (root.empty() || root.find("/configd-machine-") == std::string::npos) return;
    remove_tree(root);
}

Machine::~Machine() {
    if (!root.empty() && owner == getpid()) remove_root(root);
    if (snap != nullptr) {
        snap->machine_alive = false;
        if (snap->handles == 0) delete snap;
    }
}

bool build_root(Machine &m, const Machine *prev, long long now, std::string *err) {
    try {
        Builder b(m, prev, now);
        b.build();
        m.busy_left = m.fw.busy_tries;
        return true;
    } catch (const BuildError &e) {
        *err = m.file + ": cannot build the system root: " + e.what;
    } catch (const std::bad_alloc &) {
        *err = m.file + ": out of memory while building the system root";
    } catch (...) {
        *err = m.file + ": unexpected failure while building the system root";
    }
    if (!m.root.empty()) remove_root(m.root);
    m.root.clear();
    m.by_ino.clear();
    m.lazy = false;
    m.mem.clear();
    m.mem_dirs.clear();
    m.dir_paths.clear();
    m.mem_names.clear();
    return false;
}

namespace {

/*
 * Makes a lazy root's nodes and links on disk (materialise_root). A
 * directory's listing order follows the order its entries are made in, so
 * an entry already on disk that a root with the nodes and links would have
 * made after one of them (a described file after the nodes, a file the host
 * wrote since) is moved out and back in after them, in its order.
 */
class Materialiser {
public:
    explicit Materialiser(Machine &m) : m_(m) {}
    ~Materialiser() {
        for (int fd : fds_) ::close(fd);
        if (rootfd_ >= 0) ::close(rootfd_);
        if (trashfd_ >= 0) ::close(trashfd_);
        if (!trash_.empty()) remove_tree(trash_);
    }
    void run();
    void undo();

private:
    struct Made {
        int dir;  // index into fds_
        std::string name;
    };
    Machine &m_;
    int rootfd_ = -1, trashfd_ = -1;
    std::string trash_;
    std::vector<int> fds_;
    std::vector<timespec> times_;  // each directory's access and modification times, as they were
    std::vector<Made> made_;

    void fill(int dir, const MemDir &md);
    void move_last(int dirfd, const std::string &name);
};

void Materialiser::move_last(int dirfd, const std::string &name) {
    if (::renameat(dirfd, name.c_str(), trashfd_, "moving") != 0) {
        if (errno == ENOENT) return;  // removed meanwhile
        fail_errno("cannot move", name);
    }
    if (::renameat(trashfd_, "moving", dirfd, name.c_str()) != 0) fail_errno("cannot move back", name);
}

void Materialiser::fill(int dir, const MemDir &md) {
    int fd = fds_[static_cast<size_t>(dir)];
    std::vector<std::pair<std::string, unsigned char>> listed;
    list_dir(fd, &listed);
    std::unordered_set<std::string_view> planned;
    for (const MemChild &c : md.kids) planned.insert(c.name);
    bool after = false;  // a node or link was made: what comes now is moved behind it
    for (const MemChild &c : md.kids) {
        std::string name(c.name);
        if (c.kind == MemChild::NODE) {
            const Device &d = m_.devices[c.index];
            int made = ::mknodat(fd, name.c_str(), S_IFREG | 0644, 0);
            if (made != 0 && (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                made = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (made >= 0) made = ::close(made);
            }
            if (made != 0) fail_errno("cannot create", m_.root + d.path);
            made_.push_back(Made{dir, name});
            timespec ts[2] = {at_second(d.mtime), at_second(d.mtime)};
            struct stat st;
            if (::utimensat(fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                fail_errno("cannot set the time of", m_.root + d.path);
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                fail_errno("cannot examine", m_.root + d.path);
            after = true;
        } else if (c.kind == MemChild::LINK) {
            const Link &l = m_.links[c.index];
            if (::symlinkat(l.target.c_str(), fd, name.c_str()) != 0)
                fail_errno("cannot make link", m_.root + l.path);
            made_.push_back(Made{dir, name});
            timespec ts[2] = {at_second(l.mtime), at_second(l.mtime)};
            if (::utimensat(fd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                fail_errno("cannot set the time of", m_.root + l.path);
            after = true;
        } else if (c.kind == MemChild::FILE && after) {
            move_last(fd, name);
        }
    }
    // What the host made since the build, oldest first (a listing shows the newest first).
    for (size_t i = listed.size(); after && i-- > 0;)
        if (planned.count(listed[i].first) == 0 && listed[i].second != DT_DIR) move_last(fd, listed[i].first);
}

void Materialiser::run() {
    rootfd_ = ::open(m_.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootfd_ < 0) fail_errno("cannot open", m_.root);
    std::string templ =
        m_.root.substr(0, m_.root.rfind('/')) + "/configd-machine-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> tb(templ.begin(), templ.end());
    tb.push_back('\0');
    if (mkdtemp(tb.data()) == nullptr) fail_errno("cannot make a directory for moved entries", templ);
    trash_ = tb.data();
    trashfd_ = ::open(trash_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (trashfd_ < 0) fail_errno("cannot open", trash_);
    std::vector<const std::pair<const std::string_view, MemDir> *> dirs;
    for (const auto &d : m_.mem_dirs) dirs.push_back(&d);
    for (const auto *d : dirs) {
        const std::string path(d->first);
        int fd = path.empty()
                     ? ::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0)
                     : ::openat(rootfd_, path.c_str() + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail_errno("cannot open", m_.root + path);
        fds_.push_back(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) fail_errno("cannot examine", m_.root + path);
        times_.push_back(st.st_atim);
        times_.push_back(st.st_mtim);
        fill(static_cast<int>(fds_.size() - 1), d->second);
        if (::futimens(fd, &times_[times_.size() - 2]) != 0)
            fail_errno("cannot set the time of", m_.root + path);
    }
    m_.by_ino.reserve(m_.devices.size());
    for (const auto *d : dirs)
        for (const MemChild &c : d->second.kids) {
            if (c.kind != MemChild::NODE) continue;
            Device &dv = m_.devices[c.index];
            struct stat st;
            std::string rel = dv.path.substr(1);
            if (::fstatat(rootfd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                fail_errno("cannot examine", m_.root + dv.path);
            dv.ino = st.st_ino;
            m_.by_ino[dv.ino] = &dv;
        }
}

// Removes what run() made and gives the directories their times back.
void Materialiser::undo() {
    for (const Made &x : made_) ::unlinkat(fds_[static_cast<size_t>(x.dir)], x.name.c_str(), 0);
    for (size_t i = 0; i < fds_.size(); i++) {
        ::futimens(fds_[i], &times_[2 * i]);
        ::close(fds_[i]);
    }
    fds_.clear();
}

}  // namespace

bool materialise_root(Machine &m, std::string *err) {
    if (!m.lazy) return true;
    Materialiser mt(m);
    bool ok = false;
    try {
        mt.run();
        ok = true;
    } catch (const BuildError &e) {
        *err = m.file + ": cannot make the system root's entries: " + e.what;
    } catch (...) {
        *err = m.file + ": out of memory while making the system root's entries";
    }
    if (!ok) {
        mt.undo();
        for (Device &d : m.devices)
            d.ino = mem_ino(MemRef{MemRef::NODE, static_cast<uint32_t>(&d - m.devices.data())});
        m.by_ino.clear();
        return false;
    }
    m.lazy = false;
    m.mem.clear();
    m.mem_dirs.clear();
    m.dir_paths.clear();
    m.mem_names.clear();
    return true;
}

bool read_whole_at(int dirfd, const char *name, std::string *out, size_t limit) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    configd_common::Got got = configd_common::read_fd(fd, out, limit);
    int e = got == configd_common::Got::cut ? EFBIG : errno;
    ::close(fd);
    errno = e;
    return got == configd_common::Got::whole;
}

}  // namespace sysif
