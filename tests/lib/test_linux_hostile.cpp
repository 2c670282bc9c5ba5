// The Linux probe on hostile and odd roots: a root prefix and the text of
// sysfs and procfs are outside input. Links that lead out of the root, loops,
// names that would forge the lines of the files made from them, files too
// big, numbers out of range, files that fail in the middle of the walk.

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakeroot.h"
#include "linux_probe.h"

using ojson = nlohmann::ordered_json;

namespace {

struct Probed {
    sysif::ProbeResult res;
    unsigned long calls = 0;
    std::vector<std::string> read_list;
};

Probed probe(const FakeRoot &fr, bool walk_here = false,
             std::map<std::string, int> inject = {}) {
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
        {"link inside a link", [&](FakeRoot &fr) {
             fr.link("/proc/self", "hop");
             fr.link("/proc/hop", up + out);
         }},
        {"dotdot after a link", [&](FakeRoot &fr) {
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
            for (const char *f : {"/proc/cpuinfo", "/proc/meminfo", "/sys/class/dmi/id/product_name",
                                  "/proc/self/mountinfo"})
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
        fr.link("/sys/class/scsi_tape", "/sys/class/scsi_tape/x/y");   // a link through itself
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

}  // namespace
