// The system root of a replaced machine. Whatever is taken over from the old
// root, the new one must look exactly as a fresh root of the new machine
// would (the same entries, each directory listing them in the same order),
// with the times that the replacement rule gives: unchanged entries keep
// theirs, changed ones move past the old time, new ones take the clock. A
// replacement that fails leaves the old machine's root as it was.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "machine.h"
#include "sysif/engine/machine_model.h"
#include "sysif/sysif.h"

#include "tools/gen_machine.h"

namespace {

using sysif::RF_AFTER_ASIDE;
using sysif::RF_AFTER_DIRS;
using sysif::RF_AFTER_ENTRIES;
using sysif::RF_NONE;
using sysif::root_fault;
using sysif::RootFault;

[[maybe_unused]] std::string write_temp(const std::string &text) { return temp_file(text, "sysif-root"); }

std::string load(const std::string &text) { return load_machine_text(text); }

// One entry of a root as the file system shows it.
struct Entry {
    char kind;  // 'd', 'f' or 'l'
    long long mtime;
    std::string content;               // a file's bytes, a link's target
    std::vector<std::string> listing;  // a directory's names, in listing order
};

// The calls a walk of a root makes: the kernel's below a real directory, or
// the layer's by machine path.
struct WalkCalls {
    std::function<int(const std::string &, struct stat *)> lstat;
    std::function<DIR *(const std::string &)> opendir;
    std::function<struct dirent *(DIR *)> readdir;
    std::function<int(DIR *)> closedir;
    std::function<ssize_t(const std::string &, char *, size_t)> readlink;
    std::function<std::string(const std::string &)> read;
    bool tops_may_lack;  // a starting directory that is not there is passed over
    bool links_sized;    // a link's status gives its target's length
};

// Every entry below the directories in todo, by machine path.
std::map<std::string, Entry> walk(std::vector<std::string> todo, const WalkCalls &c) {
    std::map<std::string, Entry> out;
    const std::set<std::string> tops(todo.begin(), todo.end());
    while (!todo.empty()) {
        std::string dir = todo.back();
        todo.pop_back();
        struct stat st;
        int got = c.lstat(dir, &st);
        if (got != 0 && c.tops_may_lack && tops.count(dir) != 0) continue;
        EXPECT_EQ(got, 0) << dir;
        Entry &d = out[dir];
        d.kind = 'd';
        d.mtime = st.st_mtime;
        DIR *dp = c.opendir(dir);
        EXPECT_NE(dp, nullptr) << dir;
        if (dp == nullptr) continue;
        while (struct dirent *e = c.readdir(dp)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            d.listing.push_back(name);
            std::string p = dir + "/" + name;
            EXPECT_EQ(c.lstat(p, &st), 0) << p;
            if (S_ISDIR(st.st_mode)) {
                todo.push_back(p);
                continue;
            }
            Entry &f = out[p];
            f.mtime = st.st_mtime;
            if (S_ISLNK(st.st_mode)) {
                f.kind = 'l';
                char buf[4096];
                ssize_t n = c.readlink(p, buf, sizeof buf);
                f.content.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                if (c.links_sized) {
                    EXPECT_EQ(static_cast<off_t>(f.content.size()), st.st_size) << p;
                }
            } else {
                f.kind = 'f';
                f.content = c.read(p);
            }
        }
        c.closedir(dp);
    }
    return out;
}

// Every entry below a root by machine path ("" is the root itself).
std::map<std::string, Entry> snapshot(const std::string &root) {
    WalkCalls c{
        [&](const std::string &p, struct stat *st) { return ::lstat((root + p).c_str(), st); },
        [&](const std::string &p) { return ::opendir((root + p).c_str()); },
        ::readdir,
        ::closedir,
        [&](const std::string &p, char *buf, size_t n) { return ::readlink((root + p).c_str(), buf, n); },
        [&](const std::string &p) {
            std::ifstream in(root + p);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        },
        false,
        false};
    return walk({""}, c);
}

std::set<std::string> names(const Entry &e) { return {e.listing.begin(), e.listing.end()}; }

// Whether listing order follows creation order here, so that it can be compared.
bool ordered_fs(const std::string &root) {
    struct statfs sf;
    return statfs(root.c_str(), &sf) == 0 && sf.f_type == 0x01021994;  // memory file system
}

constexpr long long clock_now = 5000;

// The replacement rule, checked on the two snapshots.
void expect_times(const std::map<std::string, Entry> &before, const std::map<std::string, Entry> &after,
                  const std::string &what, long long now = clock_now) {
    for (const auto &[path, e] : after) {
        auto old = before.find(path);
        if (old == before.end()) {
            EXPECT_EQ(e.mtime, now) << what << ": new " << path;
            continue;
        }
        bool same = e.kind == old->second.kind &&
                    (e.kind == 'd' ? names(e) == names(old->second) : e.content == old->second.content);
        if (same)
            EXPECT_EQ(e.mtime, old->second.mtime) << what << ": unchanged " << path;
        else
            EXPECT_EQ(e.mtime, std::max(old->second.mtime + 1, now)) << what << ": changed " << path;
    }
}

// The host's file in its directory, as the library writes it.
void host_writes(const char *path, const char *text) {
    int fd = sif_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(sif_write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    sif_close(fd);
}

struct Parts {
    std::vector<std::string> devices;  // "/devices/..." paths
    std::vector<std::pair<std::string, std::string>> links;
    std::string inst = "one\\n";
};

std::string machine(const Parts &p) {
    std::string t = "{\"clock\": {\"now\": 5000}, \"devices\": {";
    for (size_t i = 0; i < p.devices.size(); i++)
        t += (i ? ", \"" : "\"") + p.devices[i] +
             "\": {\"dkinfo\": {\"controller\": \"esp\", \"unit\": " + std::to_string(i) + "}}";
    t += "}, \"links\": {";
    for (size_t i = 0; i < p.links.size(); i++)
        t += (i ? ", \"" : "\"") + p.links[i].first + "\": \"" + p.links[i].second + "\"";
    t += "}, \"files\": {\"/etc/path_to_inst\": \"" + p.inst + "\"}}";
    return t;
}

Parts base() {
    Parts p;
    p.devices = {"/devices/x@0/a:c,raw", "/devices/x@0/b:c,raw", "/devices/x@0/c:c,raw",
                 "/devices/y@0/d:c,raw"};
    p.links = {{"/dev/rdsk/c0t0d0s2", "../../devices/x@0/a:c,raw"},
               {"/dev/rdsk/c0t1d0s2", "../../devices/x@0/b:c,raw"},
               {"/dev/rdsk/c0t2d0s2", "../../devices/x@0/c:c,raw"},
               {"/dev/rmt/0", "../../devices/y@0/d:c,raw"}};
    return p;
}

class Root : public ::testing::Test {
protected:
    void TearDown() override {
        root_fault = RF_NONE;
        configd_machine_native();
    }

    // Replaces `from` with `to` and checks the new root against a fresh one
    // of `to` and against the time rule.
    void replace_and_check(const std::string &from, const std::string &to, const std::string &what) {
        ASSERT_EQ(load(from), "") << what;
        host_writes("/var/opt/VELMOagent/cfg/Halvixv7.tree", "tree\n");
        auto before = snapshot(configd_machine_root());
        ASSERT_EQ(load(to), "") << what;
        std::string root = configd_machine_root();
        auto after = snapshot(root);
        expect_times(before, after, what);
        // The nodes of the new machine are its devices, wherever they came from.
        unsigned char rec[DKIOCINFO_SIZE];
        int fd = sif_open("/dev/rdsk/c0t0d0s2", O_RDONLY);
        if (fd >= 0) {
            EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), 0) << what;
            sif_close(fd);
        }

        configd_machine_native();
        ASSERT_EQ(load(to), "") << what;
        host_writes("/var/opt/VELMOagent/cfg/Halvixv7.tree", "tree\n");
        auto fresh = snapshot(configd_machine_root());
        ASSERT_EQ(after.size(), fresh.size()) << what;
        for (const auto &[path, e] : fresh) {
            auto got = after.find(path);
            ASSERT_NE(got, after.end()) << what << ": " << path;
            EXPECT_EQ(got->second.kind, e.kind) << what << ": " << path;
            EXPECT_EQ(got->second.content, e.content) << what << ": " << path;
            if (ordered_fs(root))
                EXPECT_EQ(got->second.listing, e.listing) << what << ": order of " << path;
            else
                EXPECT_EQ(names(got->second), names(e)) << what << ": " << path;
        }
    }
};

TEST_F(Root, AReplacedRootIsTheFreshRootWithTheReplacementTimes) {
    struct Case {
        const char *what;
        Parts (*make)();
    };
    const Case cases[] = {
        {"the same machine", [] { return base(); }},
        {"the last link gone",
         [] {
             Parts p = base();
             p.links.erase(p.links.begin() + 2);
             return p;
         }},
        {"a link in the middle gone",
         [] {
             Parts p = base();
             p.links.erase(p.links.begin() + 1);
             return p;
         }},
        {"a link added at the end",
         [] {
             Parts p = base();
             p.links.push_back({"/dev/rdsk/c0t3d0s2", "../../devices/y@0/d:c,raw"});
             return p;
         }},
        {"a link added in the middle",
         [] {
             Parts p = base();
             p.links.insert(p.links.begin() + 1, {"/dev/rdsk/c0t9d0s2", "../../devices/y@0/d:c,raw"});
             return p;
         }},
        {"a link with another target",
         [] {
             Parts p = base();
             p.links[1].second = "../../devices/x@0/c:c,raw";
             return p;
         }},
        {"the links in another order",
         [] {
             Parts p = base();
             std::swap(p.links[0], p.links[2]);
             return p;
         }},
        {"a node added after the others",
         [] {
             Parts p = base();
             p.devices.push_back("/devices/x@0/e:c,raw");
             return p;
         }},
        {"a node added before the others",
         [] {
             Parts p = base();
             p.devices.push_back("/devices/x@0/0:c,raw");
             return p;
         }},
        {"a node and its link gone",
         [] {
             Parts p = base();
             p.devices.erase(p.devices.begin() + 1);
             p.links.erase(p.links.begin() + 1);
             return p;
         }},
        {"a directory gone",
         [] {
             Parts p = base();
             p.devices.pop_back();
             p.links.pop_back();
             return p;
         }},
        {"a directory added",
         [] {
             Parts p = base();
             p.devices.push_back("/devices/w@0/f:c,raw");
             p.links.push_back({"/dev/rmt/1", "../../devices/w@0/f:c,raw"});
             return p;
         }},
        {"another instance file",
         [] {
             Parts p = base();
             p.inst = "two\\n";
             return p;
         }},
    };
    for (const Case &c : cases) {
        replace_and_check(machine(base()), machine(c.make()), std::string(c.what));
        replace_and_check(machine(c.make()), machine(base()), std::string(c.what) + ", and back");
    }
}

TEST_F(Root, UnchangedDirectoriesAreTakenOverWithTheirNodes) {
    // What makes a replacement cheap: the nodes and links of directories
    // that keep their order are the old files, not new ones.
    ASSERT_EQ(load(machine(base())), "");
    struct stat a1, l1, d1;
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/devices/x@0/a:c,raw").c_str(), &a1), 0);
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/dev/rdsk/c0t0d0s2").c_str(), &l1), 0);
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/devices/y@0/d:c,raw").c_str(), &d1), 0);
    Parts p = base();
    p.links.pop_back();  // /dev/rmt loses its link: made again
    p.links.push_back({"/dev/rmt/0", "../../devices/x@0/a:c,raw"});
    p.links.push_back({"/dev/rdsk/c0t3d0s2", "../../devices/y@0/d:c,raw"});
    ASSERT_EQ(load(machine(p)), "");
    struct stat a2, l2, d2;
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/devices/x@0/a:c,raw").c_str(), &a2), 0);
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/dev/rdsk/c0t0d0s2").c_str(), &l2), 0);
    ASSERT_EQ(lstat((std::string(configd_machine_root()) + "/devices/y@0/d:c,raw").c_str(), &d2), 0);
    EXPECT_EQ(a2.st_ino, a1.st_ino);
    EXPECT_EQ(l2.st_ino, l1.st_ino);  // a link added at the end keeps the others
    EXPECT_EQ(d2.st_ino, d1.st_ino);
    struct stat st;
    ASSERT_EQ(sif_stat("/dev/rdsk/c0t3d0s2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(sif_stat("/dev/rmt/0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Root, HostFilesInADeviceDirectoryAreCarriedInTheFreshOrder) {
    // The host's files in a directory of links: the new root must list them
    // where a fresh root with them carried over would.
    ASSERT_EQ(load(machine(base())), "");
    host_writes("/dev/rdsk/zz-lock", "1");
    host_writes("/dev/rdsk/aa-lock", "2");
    Parts more = base();
    more.links.push_back({"/dev/rdsk/c0t3d0s2", "../../devices/x@0/c:c,raw"});
    ASSERT_EQ(load(machine(more)), "");
    std::string root = configd_machine_root();
    auto after = snapshot(root);
    EXPECT_EQ(names(after["/dev/rdsk"]),
              (std::set<std::string>{"aa-lock", "zz-lock", "c0t0d0s2", "c0t1d0s2", "c0t2d0s2", "c0t3d0s2"}));
    EXPECT_EQ(after["/dev/rdsk/zz-lock"].content, "1");
    if (ordered_fs(root)) {
        // Links after the carried files, as a fresh root makes them; the
        // memory file system lists the newest first.
        EXPECT_EQ(after["/dev/rdsk"].listing, (std::vector<std::string>{"c0t3d0s2", "c0t2d0s2", "c0t1d0s2",
                                                                        "c0t0d0s2", "zz-lock", "aa-lock"}));
    }
}

TEST_F(Root, AFailedReplacementLeavesTheOldRoot) {
    Parts changed = base();
    changed.devices.erase(changed.devices.begin() + 1);  // a node and its link go
    changed.links.erase(changed.links.begin() + 1);
    changed.links.push_back({"/dev/rdsk/c0t3d0s2", "../../devices/x@0/c:c,raw"});
    for (RootFault f : {RF_AFTER_DIRS, RF_AFTER_ENTRIES, RF_AFTER_ASIDE}) {
        ASSERT_EQ(load(machine(base())), "");
        host_writes("/var/opt/VELMOagent/cfg/Halvixv7.tree", "tree\n");
        std::string root = configd_machine_root();
        auto before = snapshot(root);
        root_fault = f;
        std::string err = load(machine(changed));
        root_fault = RF_NONE;
        EXPECT_NE(err.find(": cannot build the system root: cannot go on in "), std::string::npos) << err;
        ASSERT_STREQ(configd_machine_root(), root.c_str());
        auto now = snapshot(root);
        ASSERT_EQ(now.size(), before.size()) << f;
        for (const auto &[path, e] : before) {
            auto got = now.find(path);
            ASSERT_NE(got, now.end()) << f << ": " << path;
            EXPECT_EQ(got->second.kind, e.kind) << f << ": " << path;
            EXPECT_EQ(got->second.content, e.content) << f << ": " << path;
            EXPECT_EQ(got->second.mtime, e.mtime) << f << ": " << path;
            EXPECT_EQ(names(got->second), names(e)) << f << ": " << path;
        }
        // The old machine still answers through its nodes.
        unsigned char rec[DKIOCINFO_SIZE];
        int fd = sif_open("/dev/rdsk/c0t1d0s2", O_RDONLY);
        ASSERT_GE(fd, 0) << f;
        EXPECT_EQ(sif_ioctl(fd, DKIOCINFO, rec), 0) << f;
        sif_close(fd);
        // No directory of the failed build is left beside the roots.
        std::string base_dir = root.substr(0, root.rfind('/'));
        DIR *d = opendir(base_dir.c_str());
        ASSERT_NE(d, nullptr);
        std::string mine = "configd-machine-" + std::to_string(getpid()) + "-";
        int roots = 0;
        while (struct dirent *e = readdir(d)) roots += strncmp(e->d_name, mine.c_str(), mine.size()) == 0;
        closedir(d);
        EXPECT_EQ(roots, 1) << f;
        // And the replacement goes through once nothing fails.
        EXPECT_EQ(load(machine(changed)), "") << f;
        configd_machine_native();
    }
}

TEST_F(Root, ALargeGeneratedMachineReplacedByAVariant) {
    // Large enough that the work is shared among helper threads.
    genmachine::Params p;
    ASSERT_EQ(genmachine::pick_for_nodes(1500, genmachine::Count::Sample, p), "");
    genmachine::json m = genmachine::generate(p);
    std::string whole = m.dump();
    auto &links = m["links"];
    links.erase(std::next(links.begin(), static_cast<ptrdiff_t>(links.size() / 2)).key());
    std::string variant = m.dump();
    for (const auto &[from, to] : {std::pair{whole, variant}, std::pair{variant, whole}}) {
        ASSERT_EQ(load(from), "");
        auto before = snapshot(configd_machine_root());
        ASSERT_EQ(load(to), "");
        std::string root = configd_machine_root();
        auto after = snapshot(root);
        configd_machine_native();
        ASSERT_EQ(load(to), "");
        auto fresh = snapshot(configd_machine_root());
        ASSERT_EQ(after.size(), fresh.size());
        for (const auto &[path, e] : fresh) {
            auto got = after.find(path);
            ASSERT_NE(got, after.end()) << path;
            EXPECT_EQ(got->second.content, e.content) << path;
            if (ordered_fs(root))
                EXPECT_EQ(got->second.listing, e.listing) << path;
            else
                EXPECT_EQ(names(got->second), names(e)) << path;
        }
        // The generated machine's clock is the default; a fresh root's
        // times are its own, so only the replacement's are checked.
        for (const auto &[path, e] : after) {
            auto old = before.find(path);
            if (old == before.end()) continue;
            bool same = e.kind == old->second.kind &&
                        (e.kind == 'd' ? names(e) == names(old->second) : e.content == old->second.content);
            if (same)
                EXPECT_EQ(e.mtime, old->second.mtime) << path;
            else
                EXPECT_GT(e.mtime, old->second.mtime) << path;
        }
    }
}

// The same entries as snapshot(), asked through the layer by machine path,
// below the machine's own top directories.
std::map<std::string, Entry> layer_snapshot() {
    WalkCalls c{[](const std::string &p, struct stat *st) { return sif_lstat(p.c_str(), st); },
                [](const std::string &p) { return sif_opendir(p.c_str()); },
                sif_readdir,
                sif_closedir,
                [](const std::string &p, char *buf, size_t n) { return sif_readlink(p.c_str(), buf, n); },
                [](const std::string &p) {
                    std::string text;
                    int fd = sif_open(p.c_str(), O_RDONLY);
                    EXPECT_GE(fd, 0) << p;
                    char buf[4096];
                    ssize_t n;
                    while (fd >= 0 && (n = sif_read(fd, buf, sizeof buf)) > 0)
                        text.append(buf, static_cast<size_t>(n));
                    if (fd >= 0) sif_close(fd);
                    return text;
                },
                true,
                true};
    return walk({"/dev", "/devices", "/etc", "/var", "/tmp"}, c);
}

// Nodes and links the root keeps in memory until someone looks at it on
// disk: what the layer answers before is what the disk shows after, a link
// to a directory, a described file among nodes and a file the host wrote
// among links included.
TEST_F(Root, ALazyRootAnswersAsTheEntriesOnDiskWould) {
    Parts p = base();
    p.links.push_back({"/dev/xdir", "../devices/x@0"});
    p.links.push_back({"/dev/rdsk/c0t5d0s2", "../xdir/b:c,raw"});  // through the link to a directory
    std::string text = machine(p);
    text.replace(text.find("\"files\": {"), 10, "\"files\": {\"/devices/x@0/notes\": \"n\", ");
    ASSERT_EQ(load(text), "");
    host_writes("/dev/rdsk/zz-lock", "1");
    struct stat st;
    ASSERT_EQ(sif_stat("/dev/rdsk/c0t5d0s2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(sif_stat("/dev/xdir", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(sif_stat("/dev/rdsk/c0t0d0s2/x", &st), -1);
    EXPECT_EQ(errno, ENOTDIR);
    auto lazy = layer_snapshot();

    std::string root = configd_machine_root();
    auto disk = snapshot(root);
    for (const auto &[path, e] : lazy) {
        auto got = disk.find(path);
        ASSERT_NE(got, disk.end()) << path;
        EXPECT_EQ(got->second.kind, e.kind) << path;
        EXPECT_EQ(got->second.content, e.content) << path;
        EXPECT_EQ(got->second.mtime, e.mtime) << path;
        if (ordered_fs(root))
            EXPECT_EQ(got->second.listing, e.listing) << path;
        else
            EXPECT_EQ(names(got->second), names(e)) << path;
    }
    EXPECT_EQ(layer_snapshot().size(), lazy.size());
    ASSERT_EQ(sif_stat("/dev/rdsk/c0t5d0s2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Replacing one lazy root by another keeps the replacement's times, and a
// request that changes a node or link puts the entries on disk first.
TEST_F(Root, LazyRootsAreReplacedWithTheReplacementTimesAndChangedOnDisk) {
    Parts more = base();
    more.links.insert(more.links.begin() + 1, {"/dev/rdsk/c0t9d0s2", "../../devices/y@0/d:c,raw"});
    Parts other = base();
    other.links[1].second = "../../devices/x@0/c:c,raw";
    for (const Parts &to : {more, other}) {
        ASSERT_EQ(load(machine(base())), "");
        host_writes("/dev/rdsk/zz-lock", "1");
        auto before = layer_snapshot();
        ASSERT_EQ(load(machine(to)), "");
        auto after = layer_snapshot();
        expect_times(before, after, "lazy", sif_time(nullptr));  // the clock goes on from earlier machines
        EXPECT_EQ(after["/dev/rdsk/zz-lock"].content, "1");
        configd_machine_native();
    }

    ASSERT_EQ(load(machine(base())), "");
    ASSERT_EQ(sif_unlink("/dev/rdsk/c0t1d0s2"), 0);
    struct stat st;
    EXPECT_EQ(sif_lstat("/dev/rdsk/c0t1d0s2", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string root = configd_machine_root();
    EXPECT_EQ(lstat((root + "/dev/rdsk/c0t1d0s2").c_str(), &st), -1);
    EXPECT_EQ(lstat((root + "/dev/rdsk/c0t2d0s2").c_str(), &st), 0);
}

}  // namespace
