/*
 * sim_root.cpp - the simulated machine's private system root on disk.
 *
 * The root is a real directory tree: device nodes are empty files (the
 * backend reports them as character devices by their inode numbers), device
 * links are real relative symbolic links, and files are real files, so that
 * directory walks, link resolution and file reading run for real. When a
 * machine replaces another, whatever the host wrote into the old root is
 * carried over, and modification times move forward exactly where entries
 * changed, so that a reader that compares them notices.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "sim.h"

namespace sysif {

namespace {

struct BuildError {
    std::string what;
};

[[noreturn]] void fail_errno(const std::string &what, const std::string &path)
{
    throw BuildError{what + " " + path + ": " + strerror(errno)};
}

void write_file(const std::string &real, const std::string &content, mode_t mode)
{
    int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail_errno("cannot create", real);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            fail_errno("cannot write", real);
        }
        done += static_cast<size_t>(n);
    }
    // fchmod, not the open mode, so that the umask does not change what the
    // description asked for.
    if (fchmod(fd, mode) != 0 || ::close(fd) != 0)
        fail_errno("cannot finish", real);
}

bool read_whole(const std::string &real, std::string *out)
{
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

void make_dir(const std::string &real)
{
    if (::mkdir(real.c_str(), 0755) != 0 && errno != EEXIST)
        fail_errno("cannot make directory", real);
}

// Every directory, file and link below `base`, as machine paths ("/dev/x"),
// with its lstat; directories come before what they hold.
void walk(const std::string &base, const std::string &rel, std::vector<std::pair<std::string, struct stat>> *out)
{
    std::string dir = base + rel;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string p = rel + "/" + n;
        struct stat st;
        if (::lstat((base + p).c_str(), &st) != 0)
            continue;
        out->emplace_back(p, st);
        if (S_ISDIR(st.st_mode))
            walk(base, p, out);
    }
}

std::string listing(const std::string &real)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(real.c_str())) {
        while (struct dirent *e = ::readdir(d))
            names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &n : names)
        all += n + '\n';
    return all;
}

// The paths a description puts into its root; everything else in a root
// was written by the host.
std::set<std::string> placed_paths(const Machine &m)
{
    std::set<std::string> s;
    for (const auto &d : m.devices)
        s.insert(d.first);
    for (const auto &f : m.files)
        s.insert(f.first);
    for (const Link &l : m.links)
        s.insert(l.path);
    if (!m.mounts.empty())
        s.insert("/etc/mnttab");
    return s;
}

void parents(const std::string &p, std::set<std::string> *dirs)
{
    size_t k = 0;
    while ((k = p.find('/', k + 1)) != std::string::npos)
        dirs->insert(p.substr(0, k));
}

std::string mnttab_text(const Machine &m, long long now)
{
    std::string t;
    for (const Mount &mt : m.mounts) {
        t += mt.special + "\t" + mt.mount_point + "\t" + mt.fstype + "\t" + mt.options + "\t" +
             std::to_string(mt.time >= 0 ? mt.time : now) + "\n";
    }
    return t;
}

int remove_entry(const char *path, const struct stat *, int flag, struct FTW *)
{
    if (flag == FTW_DP)
        ::rmdir(path);
    else
        ::unlink(path);
    return 0;
}

/*
 * Roots are removed when their machine goes or the process exits; a process
 * that ended without exiting (killed, or _exit) leaves its root behind. Its
 * name carries the maker's process id, so the next load removes the roots of
 * makers that no longer run, if they belong to this user. (A maker in
 * another process-id namespace that shares the directory would look dead:
 * give such processes a TMPDIR of their own.)
 */
void sweep_stale_roots(const std::string &base)
{
    DIR *d = ::opendir(base.c_str());
    if (d == nullptr)
        return;
    static constexpr char prefix[] = "configd-machine-";
    std::vector<std::string> stale;
    while (struct dirent *e = ::readdir(d)) {
        if (strncmp(e->d_name, prefix, sizeof prefix - 1) != 0)
            continue;
        char *end = nullptr;
        long pid = strtol(e->d_name + sizeof prefix - 1, &end, 10);
        if (end == e->d_name + sizeof prefix - 1 || *end != '-' || pid <= 0 || pid == getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::string path = base + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            stale.push_back(path);
    }
    ::closedir(d);
    for (const std::string &p : stale)
        nftw(p.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

} // namespace

void remove_root(const std::string &root)
{
    // Only ever a directory this layer made.
    if (root.empty() || root.find("/configd-machine-") == std::string::npos)
        return;
    nftw(root.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

Machine::~Machine()
{
    if (!root.empty() && owner == getpid())
        remove_root(root);
    if (snap != nullptr) {
        snap->machine_alive = false;
        if (snap->handles == 0)
            delete snap;
    }
}

bool build_root(Machine &m, const Machine *prev, long long now, std::string *err)
{
    std::string root;
    try {
        // $TMPDIR when set; else memory-backed /dev/shm when it can be
        // written (building a large root there is several times quicker
        // than on a disk file system); else /tmp.
        const char *tmp = getenv("TMPDIR");
        std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp
                           : ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                                    : "/tmp";
        sweep_stale_roots(base);
        std::string templ = base + "/configd-machine-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            fail_errno("cannot make the system root", templ);
        char real[PATH_MAX];
        if (realpath(buf.data(), real) == nullptr) {
            int e = errno;
            ::rmdir(buf.data());
            errno = e;
            fail_errno("cannot resolve", buf.data());
        }
        root = real;
        m.root = root;
        m.owner = getpid();

        // Directories first, parents before children.
        std::set<std::string> dirs;
        if (m.standard_dirs) {
            for (const char *d : {"/dev", "/dev/rdsk", "/dev/rmt", "/devices", "/etc", "/tmp",
                                  "/var/opt/VELMOagent/cfg"}) {
                dirs.insert(d);
                parents(d, &dirs);
            }
        }
        for (const std::string &d : m.dirs) {
            dirs.insert(d);
            parents(d, &dirs);
        }
        std::set<std::string> placed = placed_paths(m);
        for (const std::string &p : placed)
            parents(p, &dirs);

        // Files the host wrote into the old root and the new description
        // does not define come along.
        std::vector<std::pair<std::string, std::string>> carried;
        std::vector<std::pair<std::string, struct stat>> old_entries;
        if (prev != nullptr && !prev->root.empty()) {
            walk(prev->root, "", &old_entries);
            std::set<std::string> prev_placed = placed_paths(*prev);
            for (const auto &e : old_entries) {
                if (!S_ISREG(e.second.st_mode) || prev_placed.count(e.first) || placed.count(e.first) ||
                    dirs.count(e.first))
                    continue;
                std::set<std::string> up;
                parents(e.first, &up);
                bool blocked = false;
                for (const std::string &u : up)
                    blocked = blocked || placed.count(u) != 0;
                if (blocked)
                    continue;            // the new machine puts something else there
                carried.emplace_back(e.first, std::string());
                parents(e.first, &dirs);
            }
        }
        for (const std::string &d : dirs)
            make_dir(root + d);

        struct stat rst;
        if (::stat(root.c_str(), &rst) != 0)
            fail_errno("cannot examine", root);
        m.root_dev = rst.st_dev;

        for (auto &d : m.devices) {
            std::string p = root + d.first;
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                fail_errno("cannot create", p);
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                int e = errno;
                ::close(fd);
                errno = e;
                fail_errno("cannot examine", p);
            }
            ::close(fd);
            m.by_ino[st.st_ino] = &d.second;
        }
        for (const auto &f : m.files)
            write_file(root + f.first, f.second.content, f.second.mode);
        if (!m.mounts.empty())
            write_file(root + "/etc/mnttab", mnttab_text(m, now), 0644);
        for (auto &c : carried) {
            std::string content;
            struct stat st;
            std::string from = prev->root + c.first;
            if (::lstat(from.c_str(), &st) != 0 || !read_whole(from, &content))
                continue;                // vanished meanwhile: nothing to carry
            write_file(root + c.first, content, st.st_mode & 07777);
        }
        for (const Link &l : m.links) {
            std::string p = root + l.path;
            if (::symlink(l.target.c_str(), p.c_str()) != 0)
                fail_errno("cannot make link", p);
        }

        // Modification times, now that nothing more is created. An entry
        // that the old root had unchanged keeps its time; a changed one moves
        // strictly past the old time; a new one takes the clock.
        std::vector<std::pair<std::string, struct stat>> entries;
        entries.emplace_back("", rst);
        walk(root, "", &entries);
        for (const auto &e : entries) {
            const std::string &mp = e.first;
            long long t = now;
            if (prev != nullptr && !prev->root.empty()) {
                std::string op = prev->root + mp;
                std::string np = root + mp;
                struct stat ost;
                if (::lstat(op.c_str(), &ost) == 0) {
                    bool same;
                    if ((ost.st_mode & S_IFMT) != (e.second.st_mode & S_IFMT)) {
                        same = false;            // a directory became a file, say
                    } else if (S_ISDIR(ost.st_mode)) {
                        same = listing(op) == listing(np);
                    } else if (S_ISLNK(ost.st_mode)) {
                        char a[PATH_MAX], b[PATH_MAX];
                        ssize_t na = ::readlink(op.c_str(), a, sizeof a);
                        ssize_t nb = ::readlink(np.c_str(), b, sizeof b);
                        same = na >= 0 && na == nb && memcmp(a, b, static_cast<size_t>(na)) == 0;
                    } else if (ost.st_size != e.second.st_size) {
                        same = false;
                    } else {
                        std::string ca, cb;
                        same = ost.st_size == 0 || (read_whole(op, &ca) && read_whole(np, &cb) && ca == cb);
                    }
                    long long old = static_cast<long long>(ost.st_mtim.tv_sec);
                    t = same ? old : std::max(old + 1, now);
                }
            }
            struct timespec ts[2];
            ts[0].tv_sec = static_cast<time_t>(t);
            ts[0].tv_nsec = 0;
            ts[1] = ts[0];
            if (utimensat(AT_FDCWD, (root + mp).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                fail_errno("cannot set the time of", root + mp);
        }
        m.busy_left = m.fw.busy_tries;
        return true;
    } catch (const BuildError &e) {
        *err = m.file + ": cannot build the system root: " + e.what;
    } catch (const std::bad_alloc &) {
        *err = m.file + ": out of memory while building the system root";
    } catch (...) {
        *err = m.file + ": unexpected failure while building the system root";
    }
    if (!root.empty())
        remove_root(root);
    m.root.clear();
    m.by_ino.clear();
    return false;
}

} // namespace sysif
