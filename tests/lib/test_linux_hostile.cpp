// The Linux probe on hostile and odd roots: a root prefix and the text of
// sysfs and procfs are outside input. Links that lead out of the root, loops,
// names that would forge the lines of the files made from them, files too
// big, numbers out of range, files that fail in the middle of the walk.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "fakeroot.h"
#include "isolated.h"
#include "sysif/linux/probe.h"

using ojson = nlohmann::ordered_json;

namespace {

struct Probed {
    sysif::ProbeResult res;
    unsigned long calls = 0;
    std::vector<std::string> read_list;
};

Probed probe(const FakeRoot &fr, bool walk_here = false, std::map<std::string, int> inject = {}) {
    sysif::Reader r(fr.path());
    r.walk_here = walk_here;
    r.inject = std::move(inject);
    sysif::InstanceMemory mem;
    Probed p;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem, &p.res, &err)) << err;
    EXPECT_TRUE(sysif::freeze_live(r, p.res, &err)) << err;
    p.calls = r.calls;
    p.read_list = r.read_list;
    return p;
}

const std::string PCI0 = "/sys/devices/pci0000:00";

// ---- links that lead outside the root ------------------------------------------------

// A second directory beside the root holds what must never be read: each
// case links a file or directory of the root to it, absolutely or through a
// chain of "..", and the probe (the kernel's in-root walk and the probe's
// own) reads nothing of it; the same links resolve inside the root.
TEST(LinuxHostile, LinksNeverLeadOutOfTheRoot) {
    FakeRoot outside;
    outside.file("/secret/cpuinfo", "processor\t: 0\nmodel name\t: LEAKED\n");
    outside.file("/secret/meminfo", "MemTotal: 777 kB\n");
    outside.file("/secret/product_name", "LEAKED\n");
    outside.file("/secret/mountinfo", "1 0 8:1 / /LEAKED rw - ext4 /dev/sda1 rw\n");
    const std::string out = outside.path() + "/secret";
    const std::string up = "../../../../../../../../../../../../../../../..";

    struct Case {
        const char *what;
        std::function<void(FakeRoot &)> make;
    };
    const std::vector<Case> cases = {
        {"absolute file link", [&](FakeRoot &fr) { fr.link("/proc/cpuinfo", out + "/cpuinfo"); }},
        {"relative chain", [&](FakeRoot &fr) { fr.link("/proc/meminfo", up + out + "/meminfo"); }},
        {"directory link", [&](FakeRoot &fr) { fr.link("/sys/class/dmi/id", out); }},
        {"link inside a link",
         [&](FakeRoot &fr) {
             fr.link("/proc/self", "hop");
             fr.link("/proc/hop", up + out);
         }},
        {"dotdot after a link",
         [&](FakeRoot &fr) {
             fr.dir("/sys/class/dmi/x");
             fr.link("/sys/class/dmi/id", "x/" + up + out);
         }},
    };
    for (bool walk_here : {false, true}) {
        for (const Case &c : cases) {
            FakeRoot fr;
            fr.file("/sys/devices/system/cpu/present", "0\n");
            c.make(fr);
            Probed p = probe(fr, walk_here);
            std::string text = p.res.description.dump();
            EXPECT_EQ(text.find("LEAKED"), std::string::npos) << c.what << " " << walk_here << " " << text;
            EXPECT_EQ(text.find("777"), std::string::npos) << c.what << " " << walk_here;
            sysif::Reader r(fr.path());
            r.walk_here = walk_here;
            std::string s;
            for (const char *f :
                 {"/proc/cpuinfo", "/proc/meminfo", "/sys/class/dmi/id/product_name", "/proc/self/mountinfo"})
                EXPECT_FALSE(r.read_file(f, &s)) << c.what << " " << f << " " << walk_here << ": " << s;
        }
    }

    // The same links lead to the root's own files: the root is their "/".
    for (bool walk_here : {false, true}) {
        FakeRoot fr;
        fr.file(out + "/meminfo", "MemTotal: 4096 kB\n");
        fr.link("/proc/meminfo", up + out + "/meminfo");
        fr.link("/proc/cpuinfo", "/proc/../../../real/cpuinfo");
        fr.file("/real/cpuinfo", "processor\t: 0\n");
        sysif::Reader r(fr.path());
        r.walk_here = walk_here;
        std::string s;
        EXPECT_TRUE(r.read_file("/proc/meminfo", &s));
        EXPECT_EQ(s, "MemTotal: 4096 kB\n");
        EXPECT_TRUE(r.read_file("/proc/cpuinfo", &s));
        EXPECT_EQ(s, "processor\t: 0\n");
        std::string link;
        EXPECT_TRUE(r.read_link("/proc/cpuinfo", &link));
        EXPECT_EQ(link, "/proc/../../../real/cpuinfo");
        struct stat st;
        EXPECT_TRUE(r.stat("/proc/meminfo", &st, false));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_TRUE(r.stat("/proc/meminfo", &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// Loops, a file where a directory is expected and a link to a file where a
// directory is expected fail as the kernel fails them, and the probe goes on.
TEST(LinuxHostile, LoopsAndLinksWhereDirectoriesAreExpected) {
    for (bool walk_here : {false, true}) {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.meminfo(1024 * 1024);
        fr.link("/sys/class/block/sda", "sdb");
        fr.link("/sys/class/block/sdb", "sda");
        fr.file("/sys/class/net", "not a directory\n");
        fr.file("/plain", "x\n");
        fr.link("/sys/bus/pci/devices", "/plain");
        fr.link("/sys/class/scsi_tape", "/sys/class/scsi_tape/x/y");  // a link through itself
        Probed p = probe(fr, walk_here);
        EXPECT_EQ(p.res.description["processors"].size(), 1u);
        EXPECT_TRUE(p.res.disks.empty());
        EXPECT_TRUE(p.res.interfaces.empty());
        sysif::Reader r(fr.path());
        r.walk_here = walk_here;
        std::string s;
        std::vector<std::string> names;
        EXPECT_FALSE(r.read_file("/sys/class/block/sda/dev", &s));
        EXPECT_EQ(errno, ELOOP);
        EXPECT_FALSE(r.list_dir("/sys/class/net", &names));
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_FALSE(r.list_dir("/sys/bus/pci/devices", &names));
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_FALSE(r.list_dir("/sys/class/scsi_tape", &names));
        EXPECT_EQ(errno, ELOOP);
    }
}

// A device node or a pipe where a file is expected is not opened below a
// prefix: a tape would rewind, a pipe block or answer for another.
TEST(LinuxHostile, DeviceNodesAndPipesAreNotOpened) {
    for (bool walk_here : {false, true}) {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.meminfo(1024 * 1024);
        fr.dir("/sys/class/dmi/id");
        ASSERT_EQ(mkfifo((fr.path() + "/sys/class/dmi/id/product_name").c_str(), 0600), 0);
        bool dev =
            mknod((fr.path() + "/sys/class/dmi/id/sys_vendor").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
        fr.remove("/proc/cpuinfo");
        if (dev) mknod((fr.path() + "/proc/cpuinfo").c_str(), S_IFCHR | 0600, makedev(1, 5));
        sysif::Reader r(fr.path());
        r.walk_here = walk_here;
        std::string s;
        EXPECT_FALSE(r.read_file("/sys/class/dmi/id/product_name", &s));
        EXPECT_EQ(errno, ENXIO);
        if (dev) {
            EXPECT_FALSE(r.read_file("/sys/class/dmi/id/sys_vendor", &s));
            EXPECT_EQ(errno, ENXIO);
        }
        Probed p = probe(fr, walk_here);
        EXPECT_FALSE(p.res.description["sysinfo"].contains("platform"));
        EXPECT_EQ(p.res.description["processors"].size(), 1u);
    }
}

// Below a root whose mount opens no device nodes the reader opens files at
// once; a mount inside the root that does allow devices is not taken that
// way, so its device node is never opened (inotify would see the open),
// while a regular file there is read. Only where the tests run in a mount
// namespace of their own (tests/support/nodev_root.sh), since it mounts.
TEST(LinuxHostile, ADeviceBelowAMountThatAllowsThemIsNotOpenedOnANodevRoot) {
    if (getenv("CONFIGD_TEST_OWN_MOUNTS") == nullptr) GTEST_SKIP() << "not in a mount namespace of its own";
    FakeRoot fr;
    fr.file("/outer/file", "outer\n");
    std::string inner = fr.path() + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(mount("configd-inner", inner.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    fr.file("/inner/file", "inner\n");
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char *node : {"/outer/node", "/inner/node"}) {
        std::string real = fr.path() + node;
        ASSERT_EQ(mknod(real.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << node;
        ASSERT_GE(inotify_add_watch(watch, real.c_str(), IN_OPEN), 0) << node;
    }
    sysif::Reader r(fr.path());
    std::string s;
    for (const char *node : {"/outer/node", "/inner/node"}) {
        EXPECT_FALSE(r.read_file(node, &s)) << node;
        EXPECT_EQ(errno, ENXIO) << node;
    }
    ASSERT_TRUE(r.read_file("/inner/file", &s));
    EXPECT_EQ(s, "inner\n");
    ASSERT_TRUE(r.read_file("/outer/file", &s));
    EXPECT_EQ(s, "outer\n");
    char ev[4096];
    EXPECT_LT(read(watch, ev, sizeof ev), 0) << "a device node was opened";
    close(watch);
    EXPECT_EQ(umount2(inner.c_str(), MNT_DETACH), 0);
}

// A file the probe's directory listing named is swapped for a pipe (with a
// writer waiting, so a read would get its text) or a device node after the
// probe opened its path and before it reads it: the probe does not block and
// reads nothing of the pipe or node (what it reads is the file it opened),
// and the rest of the machine is read. Both in-root walks.
TEST(LinuxHostile, AFileSwappedForAPipeAfterTheListingIsNotRead) {
    for (bool walk_here : {false, true}) {
        FakeRoot fr;
        fr.cpus(1, "0");
        fr.meminfo(1024 * 1024);
        fr.file("/sys/class/dmi/id/product_name", "Real Box\n");
        fr.file("/sys/class/dmi/id/sys_vendor", "Acme\n");
        for (std::string victim : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/sys_vendor"}) {
            for (bool fifo : {true, false}) {
                fr.file(victim, "Restored\n");
                sysif::Reader r(fr.path());
                r.walk_here = walk_here;
                int writer = -1;
                bool swapped = false;
                r.after_open = [&](const std::string &path) {
                    if (path != victim || swapped) return;
                    swapped = true;
                    std::string real = fr.path() + victim;
                    ASSERT_EQ(unlink(real.c_str()), 0);
                    if (fifo) {
                        ASSERT_EQ(mkfifo(real.c_str(), 0600), 0);
                        // A reader that opened it would find this text waiting.
                        int rd = open(real.c_str(), O_RDONLY | O_NONBLOCK);
                        writer = open(real.c_str(), O_WRONLY | O_NONBLOCK);
                        ASSERT_GE(writer, 0);
                        ASSERT_EQ(write(writer, "FROM THE PIPE\n", 14), 14);
                        close(rd);
                    } else if (mknod(real.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
                        fr.file(victim, "");  // no device nodes here: an empty file stands in
                    }
                };
                sysif::InstanceMemory mem;
                sysif::ProbeResult res;
                std::string err;
                ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
                EXPECT_TRUE(swapped) << victim << ": the probe never opened it";
                std::string all = res.description.dump();
                EXPECT_EQ(all.find("FROM THE PIPE"), std::string::npos) << victim;
                EXPECT_EQ(res.description["processors"].size(), 1u) << victim;
                if (writer >= 0) {
                    // What was written is still in the pipe: nobody read it.
                    int rd = open((fr.path() + victim).c_str(), O_RDONLY | O_NONBLOCK);
                    char buf[32];
                    EXPECT_EQ(read(rd, buf, sizeof buf), 14) << victim;
                    close(rd);
                    close(writer);
                }
                fr.remove(victim);
            }
        }
    }
}

// On the running system sysfs and procfs paths are opened for reading at
// once; whatever leaves those file systems' own files goes the checked way
// and answers as it does below a prefix: a pipe reached through
// /proc/self/fd (a link to what the process holds) is not read, with its
// text left in it; a path that climbs out of /sys reads what it names; a
// directory, a link not to be followed, a file listed as a directory and an
// absent file fail with their errno.
TEST(LinuxHostile, TheRunningSystemsKernelFilesAnswerAsAnyOther) {
    sysif::Reader r("/");
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);  // a read that finds it emptied fails, not waits
    ASSERT_EQ(write(p[1], "FROM THE PIPE\n", 14), 14);
    std::string s;
    std::string fd_link = "/proc/self/fd/" + std::to_string(p[0]);
    EXPECT_FALSE(r.read_line(fd_link, &s));
    EXPECT_EQ(errno, ENXIO);
    EXPECT_FALSE(r.read_file(fd_link, &s));
    EXPECT_EQ(errno, ENXIO);
    char buf[32];
    EXPECT_EQ(read(p[0], buf, sizeof buf), 14) << "the pipe's text was read";
    close(p[0]);
    close(p[1]);

    auto whole = [](const char *path) {
        std::string t;
        int fd = open(path, O_RDONLY);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(configd_common::read_fd(fd, &t, 1 << 20), configd_common::Got::whole) << path;
        close(fd);
        return t;
    };
    ASSERT_TRUE(r.read_file("/sys/../proc/version", &s));
    EXPECT_EQ(s, whole("/proc/version"));
    ASSERT_TRUE(r.read_line("/sys/kernel/uevent_seqnum", &s));
    EXPECT_FALSE(s.empty());
    ASSERT_TRUE(r.read_file("/proc/self/status", &s));
    EXPECT_NE(s.find("Pid:\t" + std::to_string(getpid()) + "\n"), std::string::npos)
        << "/proc/self is this process";

    struct Case {
        const char *path;
        bool list, follow;
        int err;
    } cases[] = {
        {"/sys/kernel", false, true, EISDIR},
        {"/sys/class/net/lo", false, false, ELOOP},
        {"/sys/kernel/uevent_seqnum", true, true, ENOTDIR},
        {"/sys/no such file", false, true, ENOENT},
        {"/proc/self/no such file", true, true, ENOENT},
    };
    for (const Case &c : cases) {
        std::vector<std::string> names;
        errno = 0;
        EXPECT_FALSE(c.list ? r.list_dir(c.path, &names) : r.read_file(c.path, &s, 1 << 20, c.follow))
            << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(r.list_dir("/sys/class/net", &names));
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
}

// A reader of the running system opens /sys and /proc once each, whatever
// it reads, and closes them with itself.
TEST(LinuxHostile, TheRunningSystemsKernelDirectoriesAreOpenedOnce) {
    auto open_fds = [] {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            n += e.path().empty() ? 0 : 1;
        return n;
    };
    int before = open_fds();
    {
        sysif::Reader r("/");
        std::string s;
        ASSERT_TRUE(r.read_line("/sys/kernel/uevent_seqnum", &s));
        ASSERT_TRUE(r.read_line("/proc/self/stat", &s));
        int kept = open_fds();
        EXPECT_LE(kept, before + 2);
        sysif::InstanceMemory mem;
        sysif::ProbeResult res;
        std::string err;
        ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
        EXPECT_EQ(open_fds(), kept);
    }
    EXPECT_EQ(open_fds(), before);
}

// ---- names and values ------------------------------------------------------------------

// Every text of a description can be written out (valid UTF-8), and no name
// that goes into the instance file's lines, a physical path, a link name or
// the mount table holds a quote, a blank, a line end or a byte that splits
// its line or field.
void expect_well_formed(const Probed &p, const std::string &what) {
    std::string text;
    ASSERT_NO_THROW(text = p.res.description.dump()) << what;
    const ojson &d = p.res.description;
    auto plain = [](const std::string &s) {
        for (unsigned char c : s)
            if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\') return false;
        return true;
    };
    const ojson none = ojson::array(), nothing = ojson::object();
    const ojson &pti = d.contains("path_to_inst") ? d["path_to_inst"] : none;
    const ojson &links = d.contains("links") ? d["links"] : nothing;
    const ojson &devices = d.contains("devices") ? d["devices"] : nothing;
    const ojson &mounts = d.contains("mounts") ? d["mounts"] : none;
    for (const ojson &l : pti) {
        EXPECT_TRUE(plain(l[0].get<std::string>())) << what << ": " << l.dump();
        EXPECT_TRUE(plain(l[2].get<std::string>())) << what << ": " << l.dump();
    }
    for (const auto &[name, to] : links.items()) {
        EXPECT_TRUE(plain(name)) << what << ": " << name;
        EXPECT_TRUE(plain(to.get<std::string>())) << what << ": " << to;
    }
    for (const auto &[name, dev] : devices.items()) EXPECT_TRUE(plain(name)) << what << ": " << name;
    // A blank is plain text in the tab-separated table; nothing else splits it.
    for (const ojson &m : mounts)
        for (const char *f : {"special", "mount_point", "fstype", "options"})
            EXPECT_EQ(m[f].get<std::string>().find_first_of(std::string("\t\n\r\0", 4)), std::string::npos)
                << what << ": " << m.dump();
    const ojson &ifs = d.contains("network") ? d["network"]["interfaces"] : none;
    for (const ojson &i : ifs) EXPECT_TRUE(plain(i["name"].get<std::string>())) << what << ": " << i.dump();
    for (const std::string &n : p.res.notes) EXPECT_NO_THROW(ojson(n).dump()) << what;
}

// A machine with one of each: a SCSI disk with a partition, an NVMe
// namespace, an interface, DMI strings, a device tree-less firmware.
void base_machine(FakeRoot &fr) {
    fr.cpus(2, "0-1");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/stat", "btime 1700000000\n");
    fr.pci(PCI0 + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
    std::string hba = PCI0 + "/0000:00:1f.2";
    fr.pci(hba, 0x8086, 0x2922, 0x010601, "ahci");
    std::string sdev = hba + "/ata1/host0/target0:0:0/0:0:0:0";
    fr.scsi(sdev, 0, "ATA", "DISK");
    fr.scsi_host(hba + "/ata1/host0", "ahci");
    fr.disk(sdev + "/block/sda", "8:0", {{"sda1", {"8:1", 1}}});
    std::string nvme = PCI0 + "/0000:00:04.0";
    fr.pci(nvme, 0x144d, 0xa808, 0x010802, "nvme");
    fr.disk(nvme + "/nvme/nvme0/nvme0n1", "259:0");
    fr.pci(PCI0 + "/0000:00:03.0", 0x8086, 0x10d3, 0x020000, "e1000e");
    fr.net("eth0", PCI0 + "/0000:00:03.0", 2, 1, "02:00:00:00:00:01");
    fr.file("/proc/self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
}

TEST(LinuxHostile, NamesAndValuesNeverForgeALine) {
    const std::string bad = std::string("q\"u\to\nt'e:%s/\xff\xc3(") + '\0' + "z";
    const std::string badname = "x\"y\nz\xfe";  // a name as a directory entry may be (no '/', no NUL)
    const std::string hba = PCI0 + "/0000:00:1f.2", sdev = hba + "/ata1/host0/target0:0:0/0:0:0:0";
    struct Case {
        const char *what;
        std::function<void(FakeRoot &)> make;
    };
    const std::vector<Case> cases = {
        {"DMI strings",
         [&](FakeRoot &fr) {
             fr.file("/sys/class/dmi/id/sys_vendor", bad + "\n");
             fr.file("/sys/class/dmi/id/product_name", bad + "\n");
             fr.file("/sys/class/dmi/id/product_serial", bad + "\n");
             fr.file("/proc/sys/kernel/hostname", bad + "\n");
         }},
        {"disk model and host driver",
         [&](FakeRoot &fr) {
             fr.scsi(sdev, 0, bad, bad, bad);
             fr.scsi_host(hba + "/ata1/host0", bad);
         }},
        {"processor model",
         [&](FakeRoot &fr) {
             fr.file("/proc/cpuinfo",
                     "processor\t: 0\nvendor_id\t: " + bad + "\nmodel name\t: " + bad + "\n");
         }},
        {"driver link",
         [&](FakeRoot &fr) {
             fr.link(PCI0 + "/0000:00:03.0/driver", "../../bus/pci/drivers/" + badname);
             fr.link(hba + "/driver", "../../bus/pci/drivers/" + badname);
         }},
        {"interface names",
         [&](FakeRoot &fr) {
             for (const std::string &n : {badname, std::string("a b0"), std::string("e%s%n1"),
                                          std::string("\xc3\xa9"
                                                      "0")})
                 fr.net(n, PCI0 + "/0000:00:03.0", 3, 1, "02:00:00:00:00:02");
         }},
        // Nine digits are the most a PPA and an instance take; a longer
        // number is part of the name, which is its own provider.
        {"interface numbers",
         [&](FakeRoot &fr) {
             for (const char *n : {"eth999999999", "eth4294967296", "eth12345678901"})
                 fr.net(n, PCI0 + "/0000:00:03.0", 3, 1, "02:00:00:00:00:02");
         }},
        {"block device names",
         [&](FakeRoot &fr) {
             std::string nvme = PCI0 + "/0000:00:04.0";
             fr.disk(nvme + "/nvme/nvme0/nvme\"x\nn1", "259:1");
             fr.disk(nvme + "/nvme/nvme0/nvme0n1\"", "259:2");
             fr.disk(sdev + "/block/sd\"b", "8:16");
         }},
        {"mount table",
         [&](FakeRoot &fr) {
             fr.file("/proc/self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                             "21 20 0:5 / /a\tb\xff\\040c rw\tx - tmp\tfs no\tne ro\tq\n"
                                             "22 20 0:6 / /d\\011e rw - tmpfs none rw\n");
         }},
        {"boot time", [&](FakeRoot &fr) { fr.file("/proc/stat", "btime 99999999999999999999\n"); }},
    };
    for (const Case &c : cases) {
        FakeRoot fr;
        base_machine(fr);
        c.make(fr);
        Probed p = probe(fr);
        expect_well_formed(p, c.what);
        sysif::Reader r(fr.path());
        std::string tab = sysif::live_mnttab(r, p.res.disks, 1);
        for (size_t i = 0, j; i < tab.size(); i = j + 1) {
            j = tab.find('\n', i);
            std::string l = tab.substr(i, j - i);
            EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 4) << c.what << ": " << l;
        }
        // What stays of each case is the sound part of it.
        const ojson &d = p.res.description;
        EXPECT_EQ(d["links"].count("/dev/rdsk/c0t0d0s2"), 1u) << c.what << " " << d["links"].dump();
        EXPECT_EQ(d["links"].count("/dev/rdsk/c1t1d0s2"), 1u) << c.what << " " << d["links"].dump();
        if (std::string(c.what) == "interface names") {
            std::vector<std::string> names;
            for (const auto &i : p.res.interfaces) names.push_back(i.name);
            EXPECT_EQ(names, std::vector<std::string>{"eth0"});
        }
        if (std::string(c.what) == "interface numbers") {
            // The description loads as the capture of this machine.
            std::string file = fr.path() + ".json";
            std::ofstream(file) << d.dump();
            run_isolated([&] {
                char err[512] = "";
                EXPECT_EQ(configd_machine_load(file.c_str(), err, sizeof err), 0) << err;
            });
            unlink(file.c_str());
            EXPECT_EQ(d["devices"]["/dev/eth"]["dlpi"]["ppas"].size(), 2u) << d["devices"].dump();
            EXPECT_TRUE(d["devices"]["/dev/eth"]["dlpi"]["ppas"].contains("999999999"));
            for (const char *n : {"/dev/eth4294967296", "/dev/eth12345678901"})
                EXPECT_EQ(d["devices"][n]["dlpi"]["style"], 1) << n;
            std::multiset<int> eth;
            std::function<void(const ojson &)> walk = [&](const ojson &k) {
                if (k.contains("binding") && k["binding"] == "eth") eth.insert(k.value("instance", -1));
                if (k.contains("children"))
                    for (const ojson &c : k["children"]) walk(c);
            };
            walk(d["kernel"]["root"]);
            EXPECT_EQ(eth, (std::multiset<int>{0, 999999999}));
        }
        if (std::string(c.what) == "DMI strings") {
            EXPECT_EQ(d["sysinfo"]["hostname"], "q\"u o");  // the first line, its tab a blank
            EXPECT_EQ(d["sysinfo"]["platform"], "q\"u-o,q\"u-o");
        }
        if (std::string(c.what) == "boot time") {
            EXPECT_FALSE(d.contains("clock")) << d["clock"].dump();
        }
        if (std::string(c.what) == "mount table") {
            ASSERT_EQ(d["mounts"].size(), 3u);
            EXPECT_EQ(d["mounts"][1]["mount_point"], "/a\\011b\\377 c");
            EXPECT_EQ(d["mounts"][1]["fstype"], "tmp\\011fs");
            EXPECT_EQ(d["mounts"][2]["mount_point"], "/d\\011e");
        }
    }
}

// A root prefix of a quote, a line end and a byte of no character is named
// cleaned in the description.
TEST(LinuxHostile, RootPrefixOfOddBytes) {
    FakeRoot holder, fr;
    base_machine(fr);
    std::string odd = holder.path() + "/r\"o\no\xfft";
    ASSERT_EQ(symlink(fr.path().c_str(), odd.c_str()), 0);
    sysif::Reader r(odd);
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    ASSERT_TRUE(sysif::freeze_live(r, res, &err)) << err;
    EXPECT_EQ(res.description["description"], "Linux machine read from " + holder.path() + "/r\"o o?t");
    EXPECT_EQ(res.disks.size(), 2u);
    EXPECT_NO_THROW(res.description.dump());
}

// A device tree with a node name of quotes and line ends, a name property
// that holds a '/', a property name of bytes no firmware uses and a link in
// the tree (a loop back to the root): the paths are clean and the walk ends.
TEST(LinuxHostile, DeviceTreeNamesAndLinks) {
    FakeRoot fr;
    fr.cpus(1, "0");
    fr.meminfo(1024 * 1024);
    const std::string dt = "/sys/firmware/devicetree/base";
    fr.file(dt + "/compatible", std::string("acme,board\0", 11));
    fr.file(dt + "/#address-cells", std::string("\0\0\0\1", 4));
    fr.file(dt + "/soc/reg", std::string("\0\0\0\1", 4));
    fr.file(dt + "/soc/name", std::string("s\"o/c\n@1:x\0", 12));
    fr.file(dt + "/bad\"node\nname@2/reg", std::string("\0\0\0\2", 4));
    fr.file(dt + "/soc/\xff\"prop", "v");
    fr.link(dt + "/soc/loop", "../");
    fr.link(dt + "/soc/leak", "/etc/hostname");
    Probed p = probe(fr);
    expect_well_formed(p, "device tree");
    std::vector<std::string> paths;
    for (const ojson &l : p.res.description["path_to_inst"]) paths.push_back(l[0]);
    std::string fw = p.res.description["firmware"].dump();
    EXPECT_EQ(fw.find("loop"), std::string::npos);
    EXPECT_EQ(fw.find("leak"), std::string::npos);
    std::vector<std::string> names;
    for (const ojson &c : p.res.description["firmware"]["root"]["children"])
        names.push_back(c["props"]["name"].is_string() ? c["props"]["name"].get<std::string>() : "<bytes>");
    EXPECT_NE(std::find(names.begin(), names.end(), "s_o_c__1_x"), names.end()) << fw;
    EXPECT_NE(std::find(names.begin(), names.end(), "bad_node_name"), names.end()) << fw;
}

// Entries listed twice (two names for one disk, two SCSI devices at one
// address, two entries for one PCI function) make one device each: the
// instance file holds every path once and every link leads to one node.
TEST(LinuxHostile, DuplicateEntries) {
    FakeRoot fr;
    base_machine(fr);
    const std::string hba = PCI0 + "/0000:00:1f.2";
    fr.rlink("/sys/class/block/sdz", hba + "/ata1/host0/target0:0:0/0:0:0:0/block/sda");
    std::string twin = hba + "/ata9/host0/target0:0:0/0:0:0:0";
    fr.scsi(twin, 0, "ATA", "TWIN");
    fr.disk(twin + "/block/sdy", "8:64");
    fr.rlink("/sys/bus/pci/devices/0000:00:03.1", PCI0 + "/0000:00:03.0");
    Probed p = probe(fr);
    expect_well_formed(p, "duplicates");
    std::set<std::string> paths;
    for (const ojson &l : p.res.description["path_to_inst"])
        EXPECT_TRUE(paths.insert(l[0].get<std::string>()).second) << l.dump();
    std::vector<std::string> disks;
    for (const auto &d : p.res.disks) disks.push_back(d.name + " " + d.block);
    std::sort(disks.begin(), disks.end());
    EXPECT_EQ(disks, (std::vector<std::string>{"c0t0d0 sda", "c1t1d0 nvme0n1"}));
    EXPECT_EQ(std::count(p.res.notes.begin(), p.res.notes.end(),
                         "/sys/class/block/sdy: the same device as another, left out"),
              1);
}

// ---- numbers, sizes ----------------------------------------------------------------------

TEST(LinuxHostile, NumbersOutOfRange) {
    FakeRoot fr;
    base_machine(fr);
    fr.file("/sys/devices/system/cpu/present", "0-1,99999999999999999999,-3,0x10,1-0,0-65535,0-65535\n");
    fr.file("/sys/devices/system/cpu/online", "0-1\n");
    fr.file("/proc/cpuinfo", "processor\t: 0\ncpu MHz\t: 1e300\n\nprocessor\t: 99999999999999999999\n"
                             "cpu MHz\t: -5\n\nprocessor\t: 1\ncpu MHz\t: nan\n");
    std::string hba = PCI0 + "/0000:00:1f.2";
    // Negative, huge and hex SCSI addresses are no addresses.
    for (const char *hctl : {"-1:0:0:0", "0:0:99999999999:0", "0:0:0x1:0", "0:0:0:-2"}) {
        std::string s = hba + "/ata2/host9/target/" + hctl;
        fr.scsi(s, 0, "ATA", "X");
        fr.disk(s + "/block/sd" + std::string(1, char('c' + (hctl[2] + hctl[5]) % 20)), "8:32");
    }
    fr.file(hba + "/ata1/host0/target0:0:0/0:0:0:0/block/sda/queue/max_sectors_kb", "4611686018427387904\n");
    fr.file(hba + "/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1/partition", "-7\n");
    fr.file(PCI0 + "/0000:00:03.0/vendor", "0x123456789abc\n");
    fr.file("/sys/class/net/eth0/ifindex", "99999999999\n");
    fr.file("/proc/meminfo", "MemTotal: 18446744073709551615 kB\n");
    Probed p = probe(fr);
    expect_well_formed(p, "numbers");
    const ojson &d = p.res.description;
    EXPECT_EQ(p.res.processors.size(), 65536u);  // every id below the bound, once
    for (const ojson &c : d["processors"]) EXPECT_FALSE(c.contains("clock_mhz")) << c.dump();
    std::vector<std::string> disks;
    for (const auto &dk : p.res.disks) disks.push_back(dk.name);
    std::sort(disks.begin(), disks.end());
    EXPECT_EQ(disks, (std::vector<std::string>{"c0t0d0", "c1t1d0"}));
    for (const auto &dk : p.res.disks) EXPECT_TRUE(dk.partitions.empty()) << dk.name;
    EXPECT_EQ(d["devices"]["/devices/pci@0,0/sata@1f,2/sd@0,0:c,raw"]["dkinfo"]["maxtransfer"], 65535)
        << d["devices"].dump();
    EXPECT_EQ(p.res.interfaces.at(0).ifindex, 0);
    EXPECT_NE(d.dump().find("pci9abc,10d3"), std::string::npos);
}

// A multi-megabyte property is left out with a note; a mount table of
// 40,000 lines is read whole, its repeated mount points once, at the cost in
// system calls of a short one and a few reads more.
TEST(LinuxHostile, HugeFiles) {
    FakeRoot fr;
    base_machine(fr);
    Probed small = probe(fr);
    std::string mi = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    for (int i = 0; i < 40000; i++)
        mi += std::to_string(100 + i) + " 20 0:" + std::to_string(50 + i % 100) + " / /run/c/" +
              std::to_string(i % 20000) + " rw,nosuid - overlay overlay rw,lowerdir=/var/lib/x/" +
              std::string(60, 'l') + "\n";
    mi += "99 20 8:1 / /last rw - ext4 /dev/sda1 rw";  // no line end
    fr.file("/proc/self/mountinfo", mi);
    Probed p = probe(fr);
    const ojson &m = p.res.description["mounts"];
    ASSERT_EQ(m.size(), 20002u);
    EXPECT_EQ(m[0]["mount_point"], "/");
    EXPECT_EQ(m[20001]["mount_point"], "/last");
    EXPECT_EQ(m[20001]["special"], "/dev/dsk/c0t0d0s1");
    EXPECT_LE(p.calls, small.calls + mi.size() / 4096 + 8) << small.calls;

    FakeRoot dt;
    dt.cpus(1, "0");
    dt.meminfo(1024 * 1024);
    dt.file("/sys/firmware/devicetree/base/compatible", std::string("acme,x\0", 7));
    dt.file("/sys/firmware/devicetree/base/big/blob", std::string(8 << 20, 'x'));
    dt.file("/sys/firmware/devicetree/base/big/empty", "");
    Probed q = probe(dt);
    EXPECT_EQ(q.res.notes,
              std::vector<std::string>{
                  "/sys/firmware/devicetree/base/big/blob: value longer than 32768 bytes, left out"});
    EXPECT_EQ(q.res.description["firmware"].dump().find("blob"), std::string::npos);
}

// ---- files that fail in the middle of the walk -------------------------------------------

// Each file the probe read on a whole machine is made to fail in turn, with
// each of a few errors: the probe always ends with a description, every
// failure leaves out at most what the file holds, and nothing throws.
// A device tree machine of the other kind: processor nodes without of_node
// links (their core_id files place them), memory from the NUMA nodes, the
// OS from /proc/version, a mount table of /proc/mounts.
void tree_machine(FakeRoot &fr) {
    std::string info;
    for (int i = 0; i < 4; i++) info += "processor\t: " + std::to_string(i) + "\ncpu\t\t: POWER7\n\n";
    fr.file("/proc/cpuinfo", info + "timebase\t: 512000000\nplatform\t: pSeries\n");
    fr.file("/sys/devices/system/cpu/present", "0-3\n");
    fr.file("/proc/version", "Linux version 3.10.0 (builder@build) (gcc) #1 SMP\n");
    fr.file("/proc/device-tree/compatible", std::string("IBM,9179-MHB\0", 13));
    for (uint32_t core : {0u, 2u}) {
        std::string n = "/proc/device-tree/cpus/PowerPC,POWER7@" + std::to_string(core);
        fr.file(n + "/device_type", std::string("cpu\0", 4));
        fr.file(n + "/reg", dt_cells({core}));
        fr.file(n + "/clock-frequency", dt_cells({3864000000u}));
        fr.file(n + "/ibm,ppc-interrupt-server#s", dt_cells({core, core + 1}));
        for (uint32_t t = core; t < core + 2; t++)
            fr.file("/sys/devices/system/cpu/cpu" + std::to_string(t) + "/topology/core_id",
                    std::to_string(core) + "\n");
    }
    fr.file("/sys/devices/system/node/node0/meminfo", "Node 0 MemTotal:  1048576 kB\n");
    std::string hba = "/sys/devices/pci0000:00/0000:00:02.0";
    fr.pci(hba, 0x1af4, 0x1042, 0x018000, "virtio-pci");
    fr.rlink(hba + "/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
    fr.disk(hba + "/virtio0/block/vda", "254:0", {{"vda1", {"254:1", 1}}});
    fr.file("/proc/mounts", "/dev/vda1 / ext4 rw 0 0\n");
}

TEST(LinuxHostile, EveryFileFailingInTurn) {
    for (void (*make)(FakeRoot &) : {base_machine, tree_machine}) {
        FakeRoot fr;
        make(fr);
        Probed whole = probe(fr);
        ASSERT_GT(whole.read_list.size(), 15u);
        for (const std::string &path : whole.read_list)
            for (int e : {ENOENT, EACCES, EIO, ELOOP, ENOTDIR}) {
                Probed p = probe(fr, false, {{path, e}});
                expect_well_formed(p, path);
                EXPECT_LE(p.res.disks.size(), whole.res.disks.size()) << path;
                EXPECT_EQ(p.res.processors.size(), whole.res.processors.size()) << path;
            }
    }
}

// ---- cost ------------------------------------------------------------------------------------

// 2,000 disks and 512 processors: the calls grow with the machine, four
// times the machine takes about four times the calls, and no memory block or
// cache directory is read. (Time is the benchmarks' to measure.)
TEST(LinuxHostile, CostGrowsLinearly) {
    auto machine = [](FakeRoot &fr, int disks, int cpus) {
        fr.cpus(cpus, "0-" + std::to_string(cpus - 1));
        fr.meminfo(1024 * 1024);
        for (int c = 0; c < cpus; c++) {
            fr.file("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/cache/index0/size", "32K\n");
            fr.file("/sys/devices/system/memory/memory" + std::to_string(c) + "/online", "1\n");
        }
        fr.pci(PCI0 + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
        std::string hba = PCI0 + "/0000:00:05.0";
        fr.pci(hba, 0x1000, 0x0097, 0x010700, "mpt3sas");
        fr.scsi_host(hba + "/host0", "mpt3sas");
        std::string mi;
        for (int i = 0; i < disks; i++) {
            std::string t = std::to_string(i);
            std::string s = hba + "/host0/port-0:" + t + "/target0:0:" + t + "/0:0:" + t + ":0";
            fr.scsi(s, 0, "SEAGATE", "ST4000");
            std::string name = "sd";
            for (int k = i;; k = k / 26 - 1) {
                name.insert(2, 1, char('a' + k % 26));
                if (k < 26) break;
            }
            fr.disk(s + "/block/" + name, "8:" + std::to_string(i * 16),
                    {{name + "1", {"8:" + std::to_string(i * 16 + 1), 1}}});
            mi += std::to_string(100 + i) + " 1 8:" + std::to_string(i * 16 + 1) + " / /d/" + t +
                  " rw - xfs /dev/" + name + "1 rw\n";
        }
        fr.file("/proc/self/mountinfo", mi);
    };
    FakeRoot small, big;
    machine(small, 500, 128);
    machine(big, 2000, 512);
    Probed a = probe(small);
    Probed b = probe(big);
    EXPECT_EQ(b.res.disks.size(), 2000u);
    EXPECT_EQ(b.res.processors.size(), 512u);
    EXPECT_EQ(b.res.description["mounts"].size(), 2000u);
    EXPECT_EQ(b.res.description["mounts"][1999]["special"], "/dev/dsk/c0t1999d0s1");
    double ratio = double(b.calls) / double(a.calls);
    EXPECT_GT(ratio, 3.6);
    EXPECT_LT(ratio, 4.4);
    for (const std::string &path : b.read_list) {
        EXPECT_EQ(path.find("/sys/devices/system/memory"), std::string::npos) << path;
        EXPECT_EQ(path.find("/cache"), std::string::npos) << path;
    }
}

// read_list holds each path read once, in the order first read, however many
// there are: paths read again after thousands of others, another reader's
// list joined where it overlaps, and a list the caller emptied.
TEST(LinuxHostile, EachPathReadIsListedOnceInTheOrderFirstRead) {
    FakeRoot fr;
    constexpr int n = 9000;
    auto path = [](int i) { return "/d/f" + std::to_string(i); };
    for (int i = 0; i < n; i++) fr.file(path(i), "x");
    fr.file("/extra", "x");
    sysif::Reader r(fr.path());
    std::vector<std::string> want;
    std::string s;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(r.read_file(path(i), &s));
        want.push_back(path(i));
    }
    for (int i = 0; i < n; i += 7) ASSERT_TRUE(r.read_file(path(i), &s));
    EXPECT_EQ(r.read_list, want);
    sysif::Reader other(fr.path());
    for (int i = n - 1; i >= 0; i -= 3) ASSERT_TRUE(other.read_file(path(i), &s));
    ASSERT_TRUE(other.read_file("/extra", &s));
    r.add_reads(other);
    want.push_back("/extra");
    EXPECT_EQ(r.read_list, want);
    r.read_list.clear();
    ASSERT_TRUE(r.read_file(path(5), &s));
    ASSERT_TRUE(r.read_file(path(5), &s));
    EXPECT_EQ(r.read_list, std::vector<std::string>{path(5)});
}

// The reader opens its root once and keeps that descriptor for its life,
// whatever it reads; nothing else stays open.
TEST(LinuxHostile, TheRootIsOpenedOnceAndKept) {
    auto open_fds = [] {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            n += e.path().empty() ? 0 : 1;
        return n;
    };
    FakeRoot fr;
    base_machine(fr);
    int before = open_fds();
    {
        sysif::Reader r(fr.path());
        sysif::InstanceMemory mem;
        sysif::ProbeResult res;
        std::string err;
        ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
        ASSERT_TRUE(sysif::freeze_live(r, res, &err)) << err;
        EXPECT_EQ(open_fds(), before + 1) << "the root, and nothing else";
        // Renamed away, the root the reader holds is still the one it reads.
        std::string moved = fr.path() + ".moved";
        ASSERT_EQ(rename(fr.path().c_str(), moved.c_str()), 0);
        std::string text;
        bool still = r.read_file("/proc/meminfo", &text);
        ASSERT_EQ(rename(moved.c_str(), fr.path().c_str()), 0);
        EXPECT_TRUE(still);
    }
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
