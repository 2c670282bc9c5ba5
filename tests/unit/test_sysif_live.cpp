// The native policy of the native backend: a probed machine served by the
// request engine, with only its own paths in the shadow root, the running
// system's clock, and a new probe only when the uevent counter moved. The
// probe is replaced here by one that describes a small machine, so that
// what is checked is the policy, whatever the probe makes of a real system.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "configd/misc.h"
#include "fakeroot.h"
#include "sysif/change.h"
#include "sysif/linux/native_policy.h"
#include "sysif/linux/probe.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

struct Fake {
    int probes = 0;
    int disks = 1;
    bool fail = false;
    bool memory_kept = false;  // the second probe saw the first one's instances
    std::string tape_dev;      // what the tape hook was asked to open
    int tape_result = 0;
    bool no_firmware = false;  // the root has lost what gave it firmware
    int sleeps = 0;            // seconds the running system's sleep was asked for
};
Fake g_fake;

void disk_entries(int n, nlohmann::ordered_json &desc) {
    for (int i = 0; i < n; i++) {
        std::string node = "/devices/pci@0,0/storage@" + std::to_string(i + 2) + ",0/vd@0,0:c,raw";
        desc["devices"][node] = {
            {"dkinfo", {{"controller", "virtio_blk"}, {"number", i}, {"drive", "vd"}, {"unit", i}}}};
        desc["links"]["/dev/rdsk/c" + std::to_string(i) + "d0s2"] = "../.." + node;
    }
}

bool fake_probe(sysif::Reader &r, sysif::InstanceMemory &mem, sysif::ProbeResult *out, std::string *err) {
    g_fake.probes++;
    if (g_fake.fail) {
        *err = "cannot read /sys";
        return false;
    }
    if (mem.by_path.count("/pci@0,0/storage@2,0")) g_fake.memory_kept = true;
    mem.by_path["/pci@0,0/storage@2,0"] = {"virtio_blk", 0};
    nlohmann::ordered_json d = nlohmann::ordered_json::parse(R"({
      "sysinfo": {"machine": "x86_64", "sysname": "Linux", "platform": "Maker-Model"},
      "processors": [{"id": 0, "type": "x86_64", "clock_mhz": 2000}, {"id": 1, "type": "x86_64"}],
      "firmware": {"root": {"props": {"name": "Maker-Model", "#address-cells": 2, "#size-cells": 2},
                            "children": [{"props": {"name": "cpu", "device_type": "cpu", "cpuid": 0}}]}},
      "kernel": {"root": {"binding": "root", "instance": 0}},
      "devices": {"/devices/pci@0,0/tape@3,0/st@0,0:bn": {"mtget": {"type": 54, "flags": 1}, "drivetype": "ACME LTO-9"}},
      "links": {"/dev/rmt/0bn": "../../devices/pci@0,0/tape@3,0/st@0,0:bn"},
      "path_to_inst": [["/pci@0,0/storage@2,0", 0, "virtio_blk"]],
      "mounts": [{"special": "/dev/dsk/c0d0s0", "mount_point": "/", "fstype": "ext4"}]
    })");
    disk_entries(g_fake.disks, d);
    if (g_fake.no_firmware) {
        d.erase("firmware");
        d.erase("path_to_inst");
    }
    out->description = std::move(d);
    out->processors = {0, 1};
    sysif::ProbedTape t;
    t.machine_path = "/devices/pci@0,0/tape@3,0/st@0,0:bn";
    t.linux_dev = "/dev/nst0";
    out->tapes = {t};
    sysif::ProbedInterface i;
    i.name = "eth0";
    i.ifindex = 2;
    i.has_device = true;
    i.dlpi_device = "/dev/eth";
    out->interfaces = {i};
    out->uevent_seqnum = sysif::live_uevent_seqnum(r);
    out->notes = {"DMI serial numbers are readable by root only"};
    return true;
}

unsigned counted_sleep(unsigned seconds) {
    g_fake.sleeps += static_cast<int>(seconds);
    return 0;
}

int fake_tape(const char *dev, bool) {
    g_fake.tape_dev = dev;
    return g_fake.tape_result;
}

class Live : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = Fake{};
        sysif::native_probe_fn = fake_probe;
        sysif::native_tape_open_fn = fake_tape;
        sysif::native_sleep_fn = counted_sleep;
        char tmpl[] = "/tmp/configd-live-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(::mkdir((root_ + "/sys").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/sys/kernel").c_str(), 0755), 0);
        set_seqnum("100");
        char err[256] = "";
        ASSERT_EQ(configd_machine_sysroot(root_.c_str(), err, sizeof err), 0) << err;
    }
    void TearDown() override {
        configd_machine_native();
        sysif::native_probe_fn = sysif::probe_linux;
        sysif::native_tape_open_fn = sysif::open_real_tape;
        sysif::native_sleep_fn = ::sleep;
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void set_seqnum(const char *v) { std::ofstream(root_ + "/sys/kernel/uevent_seqnum") << v << "\n"; }
    std::string root_;
};

TEST_F(Live, OnlyTheMachinesOwnPathsAreMapped) {
    EXPECT_EQ(configd_machine_root(), nullptr);  // the shadow root is private
    int fd = sif_open("/dev/openprom", O_RDONLY);
    ASSERT_GE(fd, 0);
    sif_oprom op;
    op.oprom_size = OPROMMAXPARAM;
    memset(op.oprom_array, 0, sizeof(int));
    ASSERT_EQ(sif_ioctl(fd, OPROMNEXT, &op), 0);
    int32_t id;
    memcpy(&id, op.oprom_array, sizeof id);
    EXPECT_NE(id, 0);
    sif_close(fd);
    struct stat st;
    ASSERT_EQ(sif_stat("/dev/rdsk/c0d0s2", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_EQ(sif_lstat("/dev/rmt/0bn", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    FILE *pti = sif_fopen("/etc/path_to_inst", "r");
    ASSERT_NE(pti, nullptr);
    fclose(pti);
    // Not the machine's: the real paths, directories of the mapped ones included.
    ASSERT_EQ(sif_stat("/dev/null", &st), 0);
    struct stat real;
    ASSERT_EQ(::stat("/dev/null", &real), 0);
    EXPECT_EQ(st.st_ino, real.st_ino);
    EXPECT_EQ(sif_stat("/etc/passwd", &st), ::stat("/etc/passwd", &real));
    char path[] = "/tmp/configd-live-real-XXXXXX";
    int t = mkstemp(path);
    ASSERT_GE(t, 0);
    close(t);
    EXPECT_EQ(sif_unlink(path), 0);
    EXPECT_NE(::access(path, F_OK), 0) << "sif_unlink did not reach the real /tmp";
    // Kernel memory is the machine's (absent), never the running system's.
    EXPECT_EQ(sif_open("/dev/kmem", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Live, TimeAndSignalsAreTheRunningSystems) {
    time_t now = time(nullptr);
    EXPECT_LE(std::abs(static_cast<long>(sif_time(nullptr) - now)), 2);
    char c1[26], c2[26];
    EXPECT_STREQ(sif_ctime_r(&now, c1), ctime_r(&now, c2));
    EXPECT_EQ(sif_alarm(0), 0u);
    char buf[64];
    ASSERT_GT(sif_sysinfo(SI_PLATFORM, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Maker-Model");
    EXPECT_EQ(sif_sysinfo(SI_HW_SERIAL, buf, sizeof buf), -1);
    // Below a prefix nothing is measured on the running system.
    sif_statvfs_t v;
    EXPECT_EQ(sif_statvfs("/", &v), -1);
    EXPECT_EQ(errno, ENOENT);
    processor_info_t pi;
    ASSERT_EQ(sif_processor_info(0, &pi), 0);
    EXPECT_EQ(pi.pi_clock, 2000);
    EXPECT_STREQ(pi.pi_processor_type, "x86_64");
    EXPECT_EQ(sif_processor_info(2, &pi), -1);
}

TEST_F(Live, AMovedUeventCounterMakesANewDiskAppear) {
    struct stat before, st;
    ASSERT_EQ(sif_stat("/dev/rdsk", &before), 0);
    int probes = g_fake.probes;
    // Unchanged counter: every entry point answers from the machine in force.
    g_fake.disks = 2;
    ASSERT_EQ(sif_stat("/dev/rdsk", &st), 0);
    EXPECT_EQ(sif_chdir("/"), 0);
    di_node_t snap = sif_di_init("/", DINFOCPYALL);
    EXPECT_NE(snap, DI_NODE_NIL);
    sif_di_fini(snap);
    EXPECT_EQ(g_fake.probes, probes);
    EXPECT_EQ(sif_stat("/dev/rdsk/c1d0s2", &st), -1);
    // A moved counter: probed again at the next entry point, the disk is
    // there, and the directory's time moved on.
    set_seqnum("101");
    ASSERT_EQ(sif_stat("/dev/rdsk", &st), 0);
    EXPECT_EQ(g_fake.probes, probes + 1);
    EXPECT_GT(st.st_mtime, before.st_mtime);
    EXPECT_EQ(sif_stat("/dev/rdsk/c1d0s2", &st), 0);
    EXPECT_TRUE(g_fake.memory_kept) << "instance numbers were not carried to the new probe";
    ASSERT_EQ(sif_stat("/dev/rdsk", &st), 0);
    EXPECT_EQ(g_fake.probes, probes + 1);
    // A probe that fails leaves the machine in force, once per counter value.
    g_fake.fail = true;
    set_seqnum("102");
    ASSERT_EQ(sif_stat("/dev/rdsk/c1d0s2", &st), 0);
    EXPECT_EQ(sif_open("/etc/path_to_inst", O_RDONLY) >= 0, true);
    ASSERT_EQ(sif_stat("/dev/rdsk", &st), 0);
    EXPECT_EQ(g_fake.probes, probes + 2);
    EXPECT_EQ(sif_stat("/dev/rdsk/c1d0s2", &st), 0);
}

// A root that loses its firmware after the first probe: the instance file is
// still there, empty of instances, and neither it nor any other file the
// backend makes is waited for. A file of the running system still gets its
// retries (counted here, not slept).
TEST_F(Live, ARootThatLosesItsFirmwareKeepsAnEmptyInstanceFileAndNothingWaits) {
    file_image img = {};
    ASSERT_GT(read_file("/etc/path_to_inst", &img), 0);
    EXPECT_NE(strstr(img.buf, "virtio_blk"), nullptr) << img.buf;
    free(img.buf);
    g_fake.no_firmware = true;
    set_seqnum("101");
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);  // probed again: no firmware now
    img = {};
    ASSERT_GE(read_file("/etc/path_to_inst", &img), 0);
    EXPECT_EQ(strstr(img.buf, "virtio_blk"), nullptr) << img.buf;
    free(img.buf);
    img = {};
    EXPECT_EQ(read_file("/dev/kmem", &img), -1);  // the machine's own, and absent
    EXPECT_EQ(g_fake.sleeps, 0);
    EXPECT_EQ(read_file("/nonexistent-configd-file", &img), -1);
    EXPECT_EQ(g_fake.sleeps, 1 + 2 + 3 + 4 + 5);
}

TEST_F(Live, TapeNodesAskTheDriveFirst) {
    const struct {
        int drive;        // the tape hook's answer
        int open_result;  // errno of sif_open, 0 = opened
    } cases[] = {{0, 0}, {EBUSY, EBUSY}, {EIO, EIO}, {ENXIO, ENXIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drive);
        g_fake.tape_result = c.drive;
        g_fake.tape_dev.clear();
        errno = 0;
        int fd = sif_open("/dev/rmt/0bn", O_RDONLY | O_NONBLOCK);
        EXPECT_EQ(g_fake.tape_dev, "/dev/nst0");
        if (c.open_result == 0) {
            ASSERT_GE(fd, 0);
            unsigned char rec[MTIOCGET_SIZE];
            EXPECT_EQ(sif_ioctl(fd, SIF_MTIOCGET, rec), 0);
            EXPECT_EQ(rec[1], 54);
            sif_close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.open_result);
        }
    }
    // Other nodes never reach the drive.
    g_fake.tape_dev.clear();
    int fd = sif_open("/dev/rdsk/c0d0s2", O_RDONLY);
    ASSERT_GE(fd, 0);
    sif_close(fd);
    EXPECT_EQ(g_fake.tape_dev, "");
}

TEST_F(Live, DlpiProvidersAreMadeForTheInterfaces) {
    int fd = sif_open("/dev/eth", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char req[8] = {0, 0, 0, 11, 0, 0, 0, 0};  // attach PPA 0
    struct strbuf ctl = {0, 8, reinterpret_cast<char *>(req)};
    ASSERT_EQ(sif_putmsg(fd, &ctl, nullptr, 0), 0);
    unsigned char ans[64];
    struct strbuf in = {sizeof ans, 0, reinterpret_cast<char *>(ans)};
    ASSERT_EQ(sif_getmsg(fd, &in, nullptr, nullptr), 0);
    EXPECT_EQ(ans[3], 6);  // DL_OK_ACK
    sif_close(fd);
}

// What the native policy wrote into its shadow root stays there: a simulated
// machine loaded after it has no mount table of its own.
TEST_F(Live, ASimulatedMachineAfterItTakesNothingFromTheShadowRoot) {
    FILE *f = sif_fopen("/etc/mnttab", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string file = root_ + "/empty.json";
    std::ofstream(file) << "{}";
    char err[256] = "";
    ASSERT_EQ(configd_machine_load(file.c_str(), err, sizeof err), 0) << err;
    ASSERT_NE(configd_machine_root(), nullptr);
    struct stat st;
    EXPECT_EQ(sif_stat("/etc/mnttab", &st), -1);
    EXPECT_EQ(sif_stat("/etc/.mnttab.lock", &st), -1);
}

TEST_F(Live, AnEmptyRootHasNoServices) {
    sysif::native_probe_fn = sysif::probe_linux;
    char empty[] = "/tmp/configd-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    char err[256] = "";
    ASSERT_EQ(configd_machine_sysroot(empty, err, sizeof err), 0) << err;
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, ENXIO);
    rmdir(empty);
    // A root that is not there is refused, and nothing of the running
    // system's platform is served in its place.
    EXPECT_EQ(configd_machine_sysroot(empty, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "No such file or directory"), nullptr) << err;
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
}

// Not root: the machine is read all the same, the tape drive that cannot
// be opened is answered from its record, and what is missing is said once.
TEST_F(Live, WithoutRootTheMachineIsReadAndTheLimitsAreSaidOnce) {
    // A drive node that only root may open, and one that is not there.
    char tape[] = "/tmp/configd-live-tape-XXXXXX";
    int t = mkstemp(tape);
    ASSERT_GE(t, 0);
    close(t);
    ASSERT_EQ(chmod(tape, 0600), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        if (sysif::open_real_tape(tape, true) != 0 || sysif::open_real_tape("/nonexistent/nst0", true) != 0)
            bad |= 1;
        th_clear_log();
        sysif::native_probe_fn = fake_probe;
        sysif::native_tape_open_fn = sysif::open_real_tape;
        // The running system's reader, with the machine the fake probe describes.
        for (int i = 0; i < 2; i++) {
            configd_machine_native();
            struct stat st;
            if (sif_stat("/dev/rdsk", &st) != 0 || sif_stat("/dev/rdsk/c0d0s2", &st) != 0) bad |= 2;
        }
        int said = 0;
        for (const auto &e : th_log())
            if (e.text.find("not running as root") != std::string::npos) said++;
        if (said != 1) bad |= 4;
        configd_machine_native();
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    unlink(tape);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an ordinary user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a tape that cannot be opened, 2: the machine, 4: the note";
}

// The real probe on a made-up machine: a disk added while the uevent counter
// stands still is not seen and costs no probe; once the counter moved it is
// there, in a disk directory with a later time, and the first disk keeps its
// controller and instance.
int g_real_probes = 0;
bool counting_probe(sysif::Reader &r, sysif::InstanceMemory &mem, sysif::ProbeResult *out, std::string *err) {
    g_real_probes++;
    return sysif::probe_linux(r, mem, out, err);
}

std::vector<std::string> rdsk() {
    std::vector<std::string> names;
    DIR *d = sif_opendir("/dev/rdsk");
    while (struct dirent *e = d != nullptr ? sif_readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d != nullptr) sif_closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LiveProbe, AMovedUeventCounterBringsANewDiskAndAStillOneNoProbe) {
    FakeRoot fr;
    const std::string pci = "/sys/devices/pci0000:00";
    fr.cpus(1, "0");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.file("/sys/kernel/uevent_seqnum", "40\n");
    fr.pci(pci + "/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
    auto add_disk = [&](int slot, int n, const std::string &name, const std::string &devnum) {
        std::string f = pci + "/0000:00:0" + std::to_string(slot) + ".0";
        fr.pci(f, 0x1af4, 0x1042, 0x018000, "virtio-pci");
        std::string child = f + "/virtio" + std::to_string(n);
        fr.rlink(child + "/driver", "/sys/bus/virtio/drivers/virtio_blk");
        fr.disk(child + "/block/" + name, devnum);
    };
    add_disk(4, 1, "vdb", "254:16");
    g_real_probes = 0;
    sysif::native_probe_fn = counting_probe;
    char err[256] = "";
    ASSERT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(g_real_probes, 1);
    std::vector<std::string> first = rdsk();
    ASSERT_EQ(first.size(), 1u);
    struct stat before, st;
    ASSERT_EQ(sif_stat("/dev/rdsk", &before), 0);
    char target[256] = "";
    ASSERT_GT(sif_readlink(("/dev/rdsk/" + first[0]).c_str(), target, sizeof target - 1), 0);

    add_disk(2, 0, "vda", "254:0");
    EXPECT_EQ(rdsk(), first);
    di_node_t snap = sif_di_init("/", DINFOCPYALL);
    EXPECT_NE(snap, DI_NODE_NIL);
    sif_di_fini(snap);
    EXPECT_EQ(g_real_probes, 1) << "a still counter probed again";

    fr.file("/sys/kernel/uevent_seqnum", "41\n");
    ASSERT_EQ(sif_stat("/dev/rdsk", &st), 0);
    EXPECT_EQ(g_real_probes, 2);
    EXPECT_GT(st.st_mtime, before.st_mtime);
    std::vector<std::string> second = rdsk();
    ASSERT_EQ(second.size(), 2u);
    // The disk that was there keeps its name and its node.
    EXPECT_NE(std::find(second.begin(), second.end(), first[0]), second.end());
    char again[256] = "";
    ASSERT_GT(sif_readlink(("/dev/rdsk/" + first[0]).c_str(), again, sizeof again - 1), 0);
    EXPECT_STREQ(again, target);
    configd_machine_native();
    sysif::native_probe_fn = sysif::probe_linux;
}

// A processor going on or off line is read live, so the sample right after
// its event shows it without probing; the probe follows once the change
// descriptor has told its caller. Anything else since the probe, or an event
// the drain did not read, probes at once.
int g_put_offs = 0;
bool counting_put_off() {
    g_put_offs++;
    return true;
}

TEST(LiveProbe, AProcessorEventAlonePutsTheProbeOffUntilTheDrainHasToldOfIt) {
    struct Case {
        const char *what;
        std::vector<std::pair<unsigned long long, bool>> seen;  // (sequence number, processor state)
        unsigned long long counter;
        bool put_off;
    };
    const Case cases[] = {
        {"one processor event", {{41, true}}, 41, true},
        {"two, and one from before the probe", {{40, false}, {41, true}, {42, true}}, 42, true},
        {"another device's event among them", {{41, true}, {42, false}}, 42, false},
        {"an event the drain did not read", {{41, true}}, 42, false},
        {"nothing read at all", {}, 41, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRoot fr;
        fr.cpus(2, "0-1");
        fr.meminfo(1024 * 1024);
        fr.file("/proc/sys/kernel/ostype", "Linux\n");
        fr.file("/sys/kernel/uevent_seqnum", "40\n");
        g_real_probes = 0;
        g_put_offs = 0;
        sysif::native_probe_fn = counting_probe;
        sysif::native_put_off_fn = counting_put_off;
        char err[256] = "";
        ASSERT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
        ASSERT_EQ(g_real_probes, 1);
        fr.file("/sys/devices/system/cpu/online", "0\n");
        fr.file("/sys/kernel/uevent_seqnum", std::to_string(c.counter) + "\n");
        for (const auto &[seq, cpu] : c.seen) sysif::native_uevent_seen(seq, cpu);
        // One sample: several entry points, the processor's state among them.
        for (int i = 0; i < 2; i++) sif_di_fini(sif_di_init("/", DINFOCPYALL));
        processor_info_t pi;
        ASSERT_EQ(sif_processor_info(1, &pi), 0);
        EXPECT_EQ(pi.pi_state, P_OFFLINE);
        EXPECT_EQ(g_real_probes, c.put_off ? 1 : 2);
        EXPECT_EQ(g_put_offs, c.put_off ? 1 : 0);
        // The drain told of it: the next sample probes, and puts nothing off.
        sysif::native_put_off_probe_due();
        sif_di_fini(sif_di_init("/", DINFOCPYALL));
        EXPECT_EQ(g_real_probes, 2);
        EXPECT_EQ(g_put_offs, c.put_off ? 1 : 0);
    }
    configd_machine_native();
    sysif::native_probe_fn = sysif::probe_linux;
    sysif::native_put_off_fn = sysif::change_probe_put_off;
}

std::string read_mnttab() {
    std::string text;
    FILE *f = sif_fopen("/etc/mnttab", "r");
    if (f == nullptr) return "(none)";
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
    fclose(f);
    return text;
}

// The mount table is the machine's mountinfo at the time of each open, and
// a fake root's processor list is read at each pass.
TEST(LiveProbe, TheMountTableAndProcessorStateAreReadWhenAsked) {
    FakeRoot fr;
    const std::string pci = "/sys/devices/pci0000:00";
    fr.cpus(2, "0-1");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.pci(pci + "/0000:00:02.0", 0x1af4, 0x1042, 0x018000, "virtio-pci");
    fr.rlink(pci + "/0000:00:02.0/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
    fr.disk(pci + "/0000:00:02.0/virtio0/block/vda", "254:0",
            {{"vda1", {"254:1", 1}}, {"vda2", {"254:2", 2}}});
    fr.file("/proc/self/mountinfo", "20 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
    char err[256] = "";
    ASSERT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
    std::string first = read_mnttab();
    EXPECT_EQ(first.rfind("/dev/dsk/c0d0s1\t/\text4\t", 0), 0u) << first;
    fr.file("/proc/self/mountinfo",
            "20 1 254:1 / / rw - ext4 /dev/vda1 rw\n21 20 254:2 / /srv rw - xfs /dev/vda2 rw\n");
    std::string second = read_mnttab();
    EXPECT_NE(second.find("/dev/dsk/c0d0s2\t/srv\txfs\t"), std::string::npos) << second;
    sif_statvfs_t v;
    EXPECT_EQ(sif_statvfs("/srv", &v), 0);
    EXPECT_EQ(v.f_blocks, 0u);
    EXPECT_EQ(sif_statvfs("/elsewhere", &v), -1);

    processor_info_t pi;
    ASSERT_EQ(sif_processor_info(1, &pi), 0);
    EXPECT_EQ(pi.pi_state, P_ONLINE);
    fr.file("/sys/devices/system/cpu/online", "0\n");
    ASSERT_EQ(sif_processor_info(0, &pi), 0);  // a new pass over the processors
    ASSERT_EQ(sif_processor_info(1, &pi), 0);
    EXPECT_EQ(pi.pi_state, P_OFFLINE);
    configd_machine_native();
}

// A mount point with a blank (mountinfo's "\040") reads the same in the
// machine's own table and in the description frozen from it, so that a
// capture replays as the machine it was taken on.
TEST(LiveProbe, AMountPointWithABlankIsTheSameNativelyAndFrozen) {
    FakeRoot fr;
    const std::string pci = "/sys/devices/pci0000:00";
    fr.cpus(1, "0");
    fr.meminfo(1024 * 1024);
    fr.file("/proc/sys/kernel/ostype", "Linux\n");
    fr.file("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    fr.pci(pci + "/0000:00:02.0", 0x1af4, 0x1042, 0x018000, "virtio-pci");
    fr.rlink(pci + "/0000:00:02.0/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
    fr.disk(pci + "/0000:00:02.0/virtio0/block/vda", "254:0",
            {{"vda1", {"254:1", 1}}, {"vda2", {"254:2", 2}}});
    fr.file("/proc/self/mountinfo", "20 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                                    "21 20 254:2 / /data\\040disk rw,noatime - xfs /dev/vda2 rw\n");
    char err[256] = "";
    ASSERT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
    std::string native = read_mnttab();
    EXPECT_NE(native.find("\t/data disk\txfs\t"), std::string::npos) << native;
    sif_statvfs_t v;
    EXPECT_EQ(sif_statvfs("/data disk", &v), 0);

    sysif::Reader r(fr.path());
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string why;
    ASSERT_TRUE(sysif::probe_linux(r, mem, &res, &why)) << why;
    ASSERT_TRUE(sysif::freeze_live(r, res, &why)) << why;
    std::string file = fr.path() + "/frozen.json";
    std::ofstream(file) << res.description.dump(1);
    ASSERT_EQ(configd_machine_load(file.c_str(), err, sizeof err), 0) << err;
    EXPECT_EQ(read_mnttab(), native);
    EXPECT_EQ(sif_statvfs("/data disk", &v), 0);
    configd_machine_native();
}

}  // namespace
