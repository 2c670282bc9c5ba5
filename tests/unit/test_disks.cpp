// Disk discovery over simulated machines: the name forms, the records a scan
// makes for disks and CD-ROMs, what later scans keep, drop and re-read, the
// failure messages, the listing, the helpers for modules, and the allocation
// failure loop (records always linked or released, the working directory
// restored, the next scan normal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "allocloop.h"
#include "configd/configd.h"
#include "configd/disks.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/pti.h"
#include "configd/storage.h"
#include "descriptors.h"
#include "internal.h"
#include "machine.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

// A machine with an esp controller holding two disks and a CD-ROM that only
// the volume manager can see, an IDE disk without a t part in its name, and
// an entry of no known form.
const char *const disk_machine = R"({
  "devices": {
    "/devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw": { "dkinfo": { "controller": "esp", "type": 4,
      "number": 0, "address": "0x8800000", "space": 2, "drive": "sd", "unit": 3 } },
    "/devices/sbus@1f,0/esp@e,8800000/sd@3,0:a,raw": {},
    "/devices/sbus@1f,0/esp@e,8800000/sd@0,0:c,raw": { "dkinfo": { "controller": "esp", "type": 4,
      "number": 0, "address": "0x8800000", "space": 2, "drive": "sd", "unit": 0 } },
    "/devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw": { "open_error": "EBUSY", "volname": "cdrom0" },
    "/devices/pci@1f,0/ide@3/dad@0,0:c,raw": { "dkinfo": { "controller": "ide", "type": 5,
      "number": 1, "address": "0x3", "drive": "dad", "unit": 0 } },
    "/devices/pseudo/odd@0:raw": { "dkinfo": { "controller": "odd", "drive": "odd", "unit": 0 } }
  },
  "links": {
    "/dev/rdsk/c0t3d0s0": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:a,raw",
    "/dev/rdsk/c0t3d0s1": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:a,raw",
    "/dev/rdsk/c0t3d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw",
    "/dev/rdsk/c0t3d0s7": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:a,raw",
    "/dev/rdsk/c0t0d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@0,0:c,raw",
    "/dev/rdsk/c0t6d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw",
    "/dev/rdsk/c1d0s2": "../../devices/pci@1f,0/ide@3/dad@0,0:c,raw",
    "/dev/rdsk/weird": "../../devices/pseudo/odd@0:raw"
  }
})";

[[maybe_unused]] std::string write_temp(const std::string &text) { return temp_file(text, "configd-disks"); }

void load(const std::string &text) { ASSERT_EQ(load_machine_text(text), ""); }

// A machine description with one key of the object replaced or removed.
std::string edited(const char *machine, const std::function<void(nlohmann::json &)> &edit) {
    nlohmann::json j = nlohmann::json::parse(machine);
    edit(j);
    return j.dump();
}

std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

int scan() {
    int r = -2;
    EXPECT_FALSE(th_fatal([&] { r = disk_search(0); }));
    return r;
}

disk_info *by_key(const std::string &key) {
    return static_cast<disk_info *>(h_lookup(disk_byni, key.c_str()));
}

// All records as text, one line each, sorted: the form the tests compare.
std::string records() {
    std::vector<std::string> lines;
    h_next(disk_byni, 0);
    while (auto *d = static_cast<disk_info *>(h_next(disk_byni, 1))) {
        if (d == reinterpret_cast<disk_info *>(-1)) break;
        lines.push_back(std::string(d->driver) + std::to_string(d->unit) + " " + d->name + " " + d->path +
                        " " + d->physical + " flags=" + std::to_string(d->flags) +
                        (d->volname ? std::string(" vol=") + d->volname : "") + (d->ctlr ? " ctlr" : ""));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

const char *const disk_records =
    "dad0 c1d0 /dev/rdsk/c1d0s2 /pci@1f,0/ide@3/dad@0,0 flags=65 ctlr\n"
    "odd0 weird /dev/rdsk/weird /pseudo/odd@0 flags=65 ctlr\n"
    "sd-1 c0t6d0 /dev/rdsk/c0t6d0s2 /sbus@1f,0/esp@e,8800000/sd@6,0 flags=33 vol=cdrom0\n"
    "sd0 c0t0d0 /dev/rdsk/c0t0d0s2 /sbus@1f,0/esp@e,8800000/sd@0,0 flags=65 ctlr\n"
    "sd3 c0t3d0 /dev/rdsk/c0t3d0s2 /sbus@1f,0/esp@e,8800000/sd@3,0 flags=65 ctlr\n";

// The entries of a machine directory in the order the scan reads them.
std::vector<std::string> read_order(const char *dir) {
    std::vector<std::string> names;
    DIR *d = sif_opendir(dir);
    if (d == nullptr) return names;
    while (struct dirent *e = sif_readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    sif_closedir(d);
    return names;
}

// A storage module of the test's own, counting its searches.
int searches = 0;
int count_search() {
    searches++;
    return 0;
}

class Disks : public ::testing::Test {
protected:
    void SetUp() override {
        disks_reset();
        th_clear_log();
        start_dir = cwd();
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        disks_reset();
        configd_machine_native();
        EXPECT_EQ(cwd(), start_dir);
    }
    std::string start_dir;
};

/* ---- names ----------------------------------------------------------------------------- */

TEST(DiskNames, Forms) {
    struct Case {
        const char *name;
        int whole, canonical, conventional;
    } cases[] = {
        {"c0t3d0s2", 1, 0, 1},  {"c1d0s2", 1, 0, 1},     {"c0t3d0s0", 0, 0, 1}, {"c0t3d0s12", 0, 0, 1},
        {"c0t3d0", 0, 1, 0},    {"cd", 0, 1, 0},         {"ctds2", 1, 0, 1},    {"cds", 0, 0, 1},
        {"c0t3d0s2x", 0, 0, 0}, {"c0t3d0s", 0, 0, 1},    {"c0t3s2", 0, 0, 0},   {"d0s2", 0, 0, 0},
        {"C0t0d0s2", 0, 0, 0},  {"c0t0t0d0s2", 0, 0, 0}, {"", 0, 0, 0},         {"c0t3d0s22", 0, 0, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(whole_disk_name(c.name), c.whole) << c.name;
        EXPECT_EQ(canonical_name(c.name), c.canonical) << c.name;
        EXPECT_EQ(conventional_name(c.name), c.conventional) << c.name;
    }
    EXPECT_EQ(whole_disk_name(nullptr), 0);
}

TEST(DiskNames, Canonicalize) {
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"/dev/rdsk/c0t0d0s2", "c0t0d0"},
        {"c0t0d0s2", "c0t0d0"},
        {"xyz", ""},
        {"abc0t1d0s3", "c0t1d0"},     // from the first letter c
        {"/dev/rdsk/xc0t0d0s2", ""},  // after the last '/', not beginning with c
        {"c0t0d0", "c0t0d0"},         // no s: whole
        {"/cdroms/x", ""},
        {"cs1s2", "cs1"},
        {"/", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(canonicalize_name(buf, c.name), buf);
        EXPECT_STREQ(buf, c.want) << c.name;
    }
    char buf[4] = "abc";
    EXPECT_STREQ(canonicalize_name(buf, nullptr), "");
}

TEST(DiskHelpers, Byteconv) {
    struct Case {
        unsigned count, unit;
        const char *want;
    } cases[] = {
        {2048, 512, "1024 kbytes"},
        {4096, 512, "2 mbytes"},
        {1024, 1024, "1024 kbytes"},
        {1025, 1024, "1 mbytes"},
        {2048, 1024, "2 mbytes"},
        {0, 512, "0 kbytes"},
        {1, 512, "0 kbytes"},
        {3, 512, "1 kbytes"},
        // 4 TB: past what 32 bits of kilobytes hold, still the right size.
        {UINT_MAX, 1024, "4194303 mbytes"},
        {UINT_MAX, UINT_MAX, "17592186036224 mbytes"},
    };
    for (const Case &c : cases) {
        char buf[BYTECONV_BUFSIZE];
        EXPECT_EQ(byteconv(c.count, c.unit, buf), buf);
        EXPECT_STREQ(buf, c.want) << c.count << " x " << c.unit;
    }
}

/* ---- scans ----------------------------------------------------------------------------- */

TEST_F(Disks, ScanRecordsDisksAndCdroms) {
    load(disk_machine);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(records(), disk_records);
    EXPECT_EQ(diskcnt, 5);
    EXPECT_TRUE(th_log_texts().empty());

    // The slices of c0t3d0 and the directory's other entries are one name each.
    std::vector<std::string> names;
    for (disk_name *n = disk_names; n != nullptr; n = n->next) names.push_back(n->name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c0t0d0", "c0t3d0", "c0t6d0", "c1d0", "weird"}));

    disk_info *d = by_key("sd3");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mounts, nullptr);
    ASSERT_NE(d->ctlr, nullptr);
    // Both esp disks share one controller; its record copy is the driver's, byte for byte.
    EXPECT_EQ(by_key("sd0")->ctlr, d->ctlr);
    EXPECT_NE(by_key("dad0")->ctlr, d->ctlr);
    const unsigned char *c = d->ctlr->cinfo;
    EXPECT_STREQ(reinterpret_cast<const char *>(c), "esp");
    EXPECT_EQ(c[17], 4);  // type
    EXPECT_EQ(c[24] << 24 | c[25] << 16 | c[26] << 8 | c[27], 0x8800000);
    EXPECT_EQ(d->ctlr->type->ctype, 4);
    EXPECT_STREQ(d->ctlr->type->cname, "esp");
}

TEST_F(Disks, StorageModulesSearchFirstEvenWhenTheDirectoryIsMissing) {
    storagevec vec = {};
    vec.sv_search = count_search;
    storagevec nosearch = {};
    storagevec_entry second = {&nosearch, nullptr};
    storagevec_entry none = {nullptr, &second};
    storagevec_entry first = {&vec, &none};
    storagevec_entry *saved = storagevec_list;
    storagevec_list = &first;
    searches = 0;

    load(R"({ "standard_dirs": false })");
    EXPECT_EQ(scan(), -1);
    EXPECT_EQ(searches, 1);
    load(disk_machine);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(searches, 2);
    storagevec_list = saved;
}

TEST_F(Disks, UnchangedDirectoryIsNotReadAgainButEveryDeviceIsOpened) {
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    disk_name *list = disk_names;
    std::string first = disk_names->name;

    // Same entries, but the sd0 device no longer answers: the directory keeps its time.
    load(edited(disk_machine, [](nlohmann::json &j) {
        j["devices"]["/devices/sbus@1f,0/esp@e,8800000/sd@0,0:c,raw"]["dkinfo"] = {{"error", "EIO"}};
    }));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(disk_names, list);
    EXPECT_EQ(disk_names->name, first);
    EXPECT_EQ(by_key("sd0"), nullptr);
    EXPECT_EQ(diskcnt, 4);

    // It answers again: a new record.
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(records(), disk_records);
}

TEST_F(Disks, KnownRecordsPersistAndVanishedDisksAreDropped) {
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    disk_info *sd3 = by_key("sd3");

    load(edited(disk_machine, [](nlohmann::json &j) { j["links"].erase("/dev/rdsk/c0t0d0s2"); }));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(by_key("sd3"), sd3);  // the same record, marked again
    EXPECT_EQ(sd3->flags & DISK_SEEN, DISK_SEEN);
    EXPECT_EQ(by_key("sd0"), nullptr);
    EXPECT_EQ(diskcnt, 4);

    // A known disk keeps its names when it is now found under another entry.
    load(edited(disk_machine, [](nlohmann::json &j) {
        j["links"].erase("/dev/rdsk/c0t3d0s2");
        j["links"]["/dev/rdsk/c5t3d0s2"] = "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw";
    }));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(by_key("sd3"), sd3);
    EXPECT_STREQ(sd3->name, "c0t3d0");
    EXPECT_STREQ(sd3->path, "/dev/rdsk/c0t3d0s2");
    EXPECT_EQ(diskcnt, 5);

    // A device of another controller number under the same key is a new disk.
    load(edited(disk_machine, [](nlohmann::json &j) {
        j["devices"]["/devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw"]["dkinfo"]["number"] = 7;
    }));
    ASSERT_EQ(scan(), 0);
    // The old record, which this scan did not mark, gives way at once: the
    // disk is not missing from the sample in which it changed.
    disk_info *now = by_key("sd3");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now->name, "c0t3d0");
    EXPECT_EQ(diskcnt, 5);
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(by_key("sd3"), now);
    EXPECT_EQ(diskcnt, 5);
}

TEST_F(Disks, MountListsAreReleasedByTheNextScan) {
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    auto mounts = [] {
        mnt_info *m = static_cast<mnt_info *>(calloc(1, sizeof(mnt_info)));
        m->part_name = strdup("c0t3d0s0");
        m->name = strdup("/");
        m->total_bytes = strdup("1 mbytes");
        m->used_bytes = strdup("0 kbytes");
        m->avail_bytes = strdup("1 mbytes");
        m->percent_used = strdup("0%");
        m->next = static_cast<mnt_info *>(calloc(1, sizeof(mnt_info)));  // all strings null
        return m;
    };
    by_key("sd3")->mounts = mounts();
    by_key("sd0")->mounts = mounts();
    // sd0 goes away and takes its list; sd3 stays and its list is released (LeakSanitizer checks).
    load(edited(disk_machine, [](nlohmann::json &j) { j["links"].erase("/dev/rdsk/c0t0d0s2"); }));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(by_key("sd3")->mounts, nullptr);
}

TEST_F(Disks, SameDriverAndUnitTwiceKeepsTheFirstExamined) {
    load(edited(disk_machine, [](nlohmann::json &j) {
        j["links"]["/dev/rdsk/c2t3d0s2"] = "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw";
    }));
    ASSERT_EQ(scan(), 0);
    // The list is in the reverse of the reading order: the entry read last is examined first.
    std::vector<std::string> order = read_order("/dev/rdsk");
    auto a = std::find(order.begin(), order.end(), "c0t3d0s2");
    auto b = std::find(order.begin(), order.end(), "c2t3d0s2");
    ASSERT_TRUE(a != order.end() && b != order.end());
    const char *first = a > b ? "c0t3d0" : "c2t3d0";
    ASSERT_NE(by_key("sd3"), nullptr);
    EXPECT_STREQ(by_key("sd3")->name, first);
    EXPECT_EQ(diskcnt, 5);
}

TEST_F(Disks, CdromsThroughTheVolumeManager) {
    pti_entry e = {};
    e.physical_name = const_cast<char *>("/sbus@1f,0/esp@e,8800000/sd@6,0");
    e.device = const_cast<char *>("sd");
    e.instance = 6;
    pti_entry *list[] = {&e, nullptr};
    pinfolist = list;
    pti_entries = 1;

    load(edited(disk_machine, [](nlohmann::json &j) {
        auto &dev = j["devices"];
        auto &links = j["links"];
        // Two more held CD-ROMs without instance-table entries: both would be sd-1.
        dev["/devices/sbus@1f,0/esp@e,8800000/sd@5,0:c,raw"] = {{"open_error", "EIO"}, {"volname", "cdrom1"}};
        links["/dev/rdsk/c0t5d0s2"] = "../../devices/sbus@1f,0/esp@e,8800000/sd@5,0:c,raw";
        dev["/devices/sbus@1f,0/esp@e,8800000/sd@4,0:c,raw"] = {{"open_error", "EBUSY"},
                                                                {"volname", "cdrom2"}};
        links["/dev/rdsk/c0t4d0s2"] = "../../devices/sbus@1f,0/esp@e,8800000/sd@4,0:c,raw";
        // A CD-ROM that opens and answers with type 1, unknown to the volume manager.
        dev["/devices/pci@1f,0/ide@3/dad@2,0:c,raw"] = {
            {"dkinfo", {{"controller", "ide"}, {"type", 1}, {"number", 1}, {"drive", "dad"}, {"unit", 2}}}};
        links["/dev/rdsk/c1d2s2"] = "../../devices/pci@1f,0/ide@3/dad@2,0:c,raw";
        // Held by the volume manager under a name that is not a CD-ROM's: absent.
        dev["/devices/pci@1f,0/ide@3/dad@3,0:c,raw"] = {{"open_error", "EBUSY"}, {"volname", "floppy0"}};
        links["/dev/rdsk/c1d3s2"] = "../../devices/pci@1f,0/ide@3/dad@3,0:c,raw";
    }));
    ASSERT_EQ(scan(), 0);
    pinfolist = nullptr;
    pti_entries = 0;

    disk_info *cd0 = by_key("sd6");
    ASSERT_NE(cd0, nullptr);
    EXPECT_STREQ(cd0->name, "c0t6d0");
    EXPECT_STREQ(cd0->volname, "cdrom0");
    EXPECT_STREQ(cd0->driver, "sd");
    EXPECT_STREQ(cd0->physical, "/sbus@1f,0/esp@e,8800000/sd@6,0");
    EXPECT_EQ(cd0->flags, DISK_SEEN | DISK_CDROM);
    EXPECT_EQ(cd0->ctlr, nullptr);

    // Of the two sharing sd-1, the first examined (read last) is recorded.
    std::vector<std::string> order = read_order("/dev/rdsk");
    auto a = std::find(order.begin(), order.end(), "c0t5d0s2");
    auto b = std::find(order.begin(), order.end(), "c0t4d0s2");
    ASSERT_TRUE(a != order.end() && b != order.end());
    ASSERT_NE(by_key("sd-1"), nullptr);
    EXPECT_STREQ(by_key("sd-1")->volname, a > b ? "cdrom1" : "cdrom2");

    disk_info *dad2 = by_key("dad2");
    ASSERT_NE(dad2, nullptr);
    EXPECT_EQ(dad2->flags, DISK_SEEN | DISK_CDROM);
    EXPECT_EQ(dad2->volname, nullptr);
    EXPECT_NE(dad2->ctlr, nullptr);
    EXPECT_EQ(by_key("dad3"), nullptr);
    EXPECT_EQ(diskcnt, 7);

    // A held CD-ROM is recognised by its name at the next scan; nothing is refreshed.
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(by_key("sd6"), cd0);
    EXPECT_EQ(diskcnt, 7);
}

TEST_F(Disks, LongVolumeNamesAreCut) {
    load(R"({
      "devices": { "/devices/pci@1f,0/ide@3/dad@1,0:c,raw": { "volname": ")" +
         std::string(300, 'v') + R"(",
        "dkinfo": { "controller": "ide", "type": 1, "drive": "dad", "unit": 1 } } },
      "links": { "/dev/rdsk/c1d1s2": "../../devices/pci@1f,0/ide@3/dad@1,0:c,raw" } })");
    ASSERT_EQ(scan(), 0);
    disk_info *d = by_key("sd-1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->volname), std::string(251, 'v'));
    EXPECT_EQ(d->ctlr, nullptr);
    EXPECT_STREQ(d->driver, "sd");
}

TEST_F(Disks, DevicesThatDoNotAnswerAreAbsent) {
    load(R"({
      "devices": {
        "/devices/x@0:c,raw": { "open_error": "ENXIO" },
        "/devices/x@1:c,raw": { "dkinfo": { "error": "EIO" } },
        "/devices/x@2:c,raw": {},
        "/devices/x@3:c,raw": { "char": false, "dkinfo": { "drive": "sd", "unit": 3 } },
        "/devices/x@4:c,raw": { "dkinfo": { "drive": "sd", "unit": 4 } } },
      "links": { "/dev/rdsk/c0t0d0s2": "../../devices/x@0:c,raw", "/dev/rdsk/c0t1d0s2": "../../devices/x@1:c,raw",
                 "/dev/rdsk/c0t2d0s2": "../../devices/x@2:c,raw", "/dev/rdsk/c0t3d0s2": "../../devices/x@3:c,raw",
                 "/dev/rdsk/c0t4d0s2": "../../devices/x@4:c,raw",
                 "/dev/rdsk/c0t9d0s2": { "target": "../../devices/gone@0:c,raw", "dangling": true } } })");
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(records(), "sd4 c0t4d0 /dev/rdsk/c0t4d0s2 /x@4 flags=65 ctlr\n");
    EXPECT_TRUE(th_log_texts().empty());
}

// A description that sets up the failure (with `spare` descriptors left
// free, -1: no limit), and the message logged. Records of an earlier scan
// stay as they were when the directory has changed since.
TEST_F(Disks, DirectoryFailures) {
    // The directory changed: it is newer and holds one disk more.
    const std::string later = edited(disk_machine, [](nlohmann::json &j) {
        j["clock"]["now"] = 1000000100;
        j["devices"]["/devices/x@4:c,raw"] = {{"dkinfo", {{"drive", "sd"}, {"unit", 4}}}};
        j["links"]["/dev/rdsk/c0t4d0s2"] = "../../devices/x@4:c,raw";
    });
    struct Case {
        std::string machine;
        int spare;
        const char *message;
    } cases[] = {
        {R"({ "standard_dirs": false })", -1, "cannot stat /dev/rdsk\n: No such file or directory\n"},
        {R"({ "standard_dirs": false, "clock": { "now": 1000000100 }, "files": { "/dev/rdsk": "" } })", -1,
         "Cannot set directory to /dev/rdsk: Not a directory\n"},
        {later, 0, "open() of current directory failed: Too many open files\n"},
        // The current directory is saved, the directory stream cannot be had.
        {later, 1, "Cannot open /dev/rdsk: Too many open files\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        disks_reset();
        load(disk_machine);
        ASSERT_EQ(scan(), 0);
        by_key("sd3")->flags &= ~DISK_SEEN;
        th_clear_log();
        load(c.machine);
        {
            std::unique_ptr<DescriptorsHeld> held;
            if (c.spare >= 0) held = std::make_unique<DescriptorsHeld>(c.spare);
            EXPECT_EQ(scan(), -1);
        }
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(diskcnt, 5);
        EXPECT_EQ(by_key("sd3")->flags & DISK_SEEN, 0);
        EXPECT_EQ(cwd(), start_dir);
    }
    // The failed reads did not take the directory's time: the next scan reads it.
    ASSERT_EQ(scan(), 0);
    EXPECT_NE(by_key("sd4"), nullptr);
    EXPECT_EQ(diskcnt, 6);
}

TEST_F(Disks, TablesAreSizedOnceFromTheFirstScan) {
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    // Five names: 5 + 5 / 4 = 6 buckets, made odd.
    EXPECT_EQ(h_table_lookup(disk_byni)->size, 7u);
    htable_t table = disk_byni;
    load(R"({ "devices": { "/devices/x@4:c,raw": { "dkinfo": { "drive": "sd", "unit": 4 } } },
              "links": { "/dev/rdsk/c0t4d0s2": "../../devices/x@4:c,raw" } })");
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(disk_byni, table);
    EXPECT_EQ(diskcnt, 1);
    // An empty directory at the first scan: one bucket, and disks found later still fit.
    disks_reset();
    load("{}");
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(h_table_lookup(disk_byni)->size, 1u);
    load(disk_machine);
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(records(), disk_records);
}

TEST_F(Disks, Listing) {
    load(R"({
      "devices": {
        "/devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw": { "dkinfo": { "controller": "esp", "type": 4,
          "number": 2, "address": "0x8800000", "drive": "sd", "unit": 3 } },
        "/devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw": { "open_error": "EBUSY", "volname": "cdrom0" } },
      "links": { "/dev/rdsk/c0t3d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw",
                 "/dev/rdsk/c0t6d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@6,0:c,raw" } })");
    ASSERT_EQ(scan(), 0);
    std::string disk = " esp/sd cnum 2 unit 3: /dev/rdsk/c0t3d0s2 c0t3d0 (disk)\n"
                       "\t/sbus@1f,0/esp@e,8800000/sd@3,0\n";
    std::string cdrom = " sd unit -1 /dev/rdsk/c0t6d0s2 c0t6d0 cdrom0 (cdrom) \n"
                        "\t/sbus@1f,0/esp@e,8800000/sd@6,0\n";
    // The records are listed in the walk order of the name table (2 names: 3 buckets).
    bool disk_first = h_hash("c0t3d0", 3) < h_hash("c0t6d0", 3);
    std::string want = "1 different controller types:\n"
                       "\tesp type 4\n"
                       "\n1 controllers:\n"
                       "\tesp/sd: cnum 2 addr 8800000\n"
                       "\n2 total disks/cdroms:\n" +
                       std::string("  1.") + (disk_first ? disk : cdrom) + "  2." +
                       (disk_first ? cdrom : disk);
    testing::internal::CaptureStdout();
    show_disk_list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);

    // A record without controller or volume name (as a module may leave one) shows "<>".
    disk_info *cd = by_key("sd-1");
    ASSERT_NE(cd, nullptr);
    free(cd->volname);
    cd->volname = nullptr;
    want.replace(want.find(" cdrom0 "), 8, " <> ");
    testing::internal::CaptureStdout();
    show_disk_list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

TEST_F(Disks, LockMnttab) {
    load("{}");
    int fd = lock_mnttab();
    ASSERT_GE(fd, 0);
    struct stat st;
    EXPECT_EQ(sif_stat("/etc/.mnttab.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(sif_close(fd), 0);
    load(R"({ "faults": { "lockf": "ENOLCK" } })");
    EXPECT_EQ(lock_mnttab(), -1);
    // A fresh machine without "/etc" (a replacement would carry the lock file over).
    configd_machine_native();
    load(R"({ "standard_dirs": false })");
    EXPECT_EQ(lock_mnttab(), -1);
    EXPECT_TRUE(th_log_texts().empty());
}

/* ---- fatal exits ----------------------------------------------------------------------- */

// Fails allocation 1, 2, ... of a scan until it completes. Each failure must
// end in the jump buffer with the allocator's message; the recovery returns
// to the working directory, and the next scan gives the records `want`.
void allocation_loop(const std::function<void()> &before, const std::string &machine, const char *want,
                     const std::string &start_dir) {
    for (bool persistent : {false, true}) {
        long n = each_allocation_failing(
            persistent,
            [&] {
                disks_reset();
                before();
                load(machine);
            },
            [] { return th_fatal([] { disk_search(0); }); },
            [&](long k) {
                disks_recover();
                ASSERT_EQ(cwd(), start_dir) << k;
                ASSERT_EQ(scan(), 0) << k;
                ASSERT_EQ(records(), want) << k;
                ASSERT_EQ(diskcnt, h_entries(disk_byni));
            });
        EXPECT_GT(n, 20);
    }
}

TEST_F(Disks, AllocationFailuresOfAFirstScan) {
    allocation_loop([] {}, disk_machine, disk_records, start_dir);
}

TEST_F(Disks, AllocationFailuresWhileTheListIsRebuilt) {
    // Records of an earlier scan exist; the directory changed, so its names are read again.
    std::string changed = edited(disk_machine, [](nlohmann::json &j) {
        j["links"].erase("/dev/rdsk/c0t0d0s2");
        j["devices"]["/devices/x@4:c,raw"] = {{"dkinfo", {{"drive", "sd"}, {"unit", 4}}}};
        j["links"]["/dev/rdsk/c0t4d0s2"] = "../../devices/x@4:c,raw";
    });
    std::string want = disk_records;
    want.erase(want.find("sd0 "), want.find("sd3 ") - want.find("sd0 "));
    want += "sd4 c0t4d0 /dev/rdsk/c0t4d0s2 /x@4 flags=65 ctlr\n";
    allocation_loop(
        [] {
            load(disk_machine);
            ASSERT_EQ(scan(), 0);
        },
        changed, want.c_str(), start_dir);
}

/* ---- bundled machines ------------------------------------------------------------------ */

// The instance table of a machine description's path_to_inst, for the
// duration of a test (the platform module fills it in a running library).
struct InstanceTable {
    std::vector<std::string> paths, drivers;
    std::vector<pti_entry> entries;
    std::vector<pti_entry *> slots;
    explicit InstanceTable(const nlohmann::json &j) {
        if (!j.contains("path_to_inst")) return;
        for (auto &row : j["path_to_inst"]) {
            paths.push_back(row[0].get<std::string>());
            drivers.push_back(row[2].get<std::string>());
        }
        entries.resize(paths.size());
        for (size_t i = 0; i < paths.size(); i++) {
            entries[i].physical_name = paths[i].data();
            entries[i].device = drivers[i].data();
            entries[i].instance = j["path_to_inst"][i][1].get<int>();
            slots.push_back(&entries[i]);
        }
        slots.push_back(nullptr);
        pinfolist = slots.data();
        pti_entries = int(entries.size());
    }
    ~InstanceTable() {
        pinfolist = nullptr;
        pti_entries = 0;
    }
    int instance(const std::string &physical) const {
        for (const pti_entry &e : entries)
            if (physical == e.physical_name) return e.instance;
        return -1;
    }
};

long json_int(const nlohmann::json &v) {
    return v.is_string() ? std::stol(v.get<std::string>(), nullptr, 0) : v.get<long>();
}

// Every whole disk of a bundled machine is found under its link's name, with
// the driver and unit of its device (or, for a CD-ROM that only the volume
// manager holds, "sd", its instance and its volume name) and the physical
// name of its link target.
TEST_F(Disks, BundledMachines) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(CONFIGD_SOURCE_DIR) / "machines";
    int found = 0;
    for (const char *file : {"workstation.json", "server.json"}) {
        fs::path f = dir / file;
        if (!fs::exists(f)) continue;
        SCOPED_TRACE(f.string());
        nlohmann::json j = nlohmann::json::parse(std::ifstream(f));
        InstanceTable pti(j);
        disks_reset();
        char err[512] = "";
        ASSERT_EQ(configd_machine_load(f.c_str(), err, sizeof err), 0) << err;
        ASSERT_EQ(scan(), 0);
        int expected = 0;
        for (auto &[link, target] : j["links"].items()) {
            std::string entry = link.substr(link.rfind('/') + 1);
            if (link.rfind("/dev/rdsk/", 0) != 0 || !whole_disk_name(entry.c_str())) continue;
            std::string t = target.get<std::string>();
            std::string dev = "/devices/" + t.substr(t.find("devices/") + 8);
            std::string phys = dev.substr(8, dev.rfind(':') - 8);
            const nlohmann::json &d = j["devices"][dev];
            std::string key, driver = "sd", vol;
            if (d.contains("open_error") && d.value("volname", "").rfind("cdrom", 0) == 0) {
                vol = d["volname"];
                key = "sd" + std::to_string(pti.instance(phys));
            } else {
                ASSERT_TRUE(d.contains("dkinfo")) << dev;
                driver = d["dkinfo"].value("drive", "");
                key = driver + std::to_string(json_int(d["dkinfo"].value("unit", nlohmann::json(0))));
            }
            disk_info *r = by_key(key);
            ASSERT_NE(r, nullptr) << link << " " << key;
            char name[256];
            EXPECT_STREQ(r->name, canonicalize_name(name, entry.c_str())) << link;
            EXPECT_STREQ(r->path, link.c_str());
            EXPECT_STREQ(r->physical, phys.c_str()) << link;
            EXPECT_STREQ(r->driver, driver.c_str()) << link;
            EXPECT_STREQ(r->volname ? r->volname : "", vol.c_str()) << link;
            expected++;
        }
        EXPECT_EQ(diskcnt, expected);
        EXPECT_GT(expected, 0);
        found++;
    }
    if (found == 0) GTEST_SKIP() << "no bundled machines";
}

}  // namespace
