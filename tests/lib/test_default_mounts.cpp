// The generic platform module's reading of the mount table: after disk
// discovery it hangs each mounted disk slice on its disk record, with the
// sizes that statvfs gives for the mount point. The bundled workstation
// supplies the disks (c0t3d0, c0t1d0); each test gives it a mount table of
// its own, and some write "/etc/mnttab" in the machine's root by hand to
// feed it lines no description would produce.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "configd/configd.h"
#include "configd/disks.h"
#include "descriptors.h"
#include "isolated.h"
#include "machine.h"
#include "modhome.h"
#include "testhost.h"

using json = nlohmann::json;

namespace {

std::string module_home() {
    static std::string home = private_module_home("default_mounts", {{"platform", "DEFAULT.so.2"}});
    return home;
}

// The workstation with the given mount table, loaded.
void load_workstation(const json &mounts, const char *tag) {
    std::ifstream in(std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json");
    std::stringstream ss;
    ss << in.rdbuf();
    json m = json::parse(ss.str());
    m["mounts"] = mounts;
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/default_mounts_" + tag + ".json";
    std::ofstream(path) << m.dump(1);
    ASSERT_EQ(load_machine_file(path), "");
}

json mount(const char *special, const char *mount_point, unsigned long long bs = 1024,
           unsigned long long blocks = 100, unsigned long long bfree = 50, unsigned long long avail = 40) {
    return {{"special", special}, {"mount_point", mount_point},
            {"block_size", bs},   {"blocks", blocks},
            {"free", bfree},      {"avail", avail}};
}

void write_mnttab(const std::string &text) {
    std::ofstream(std::string(configd_machine_root()) + "/etc/mnttab", std::ios::binary) << text;
}

bool sample() {
    setenv("VELMOHOME", module_home().c_str(), 1);
    return !th_fatal([] { do_main(); });
}

// The module's fill on its own, as the assembly calls it.
bool fill_fatal() {
    return th_fatal([] { machv->mv_io_prepare(nullptr, 0); });
}

using Parts = std::vector<std::pair<std::string, std::string>>;  // (part_name, name) in list order

Parts parts_of(const char *disk) {
    Parts out;
    disk_info *d = disk_find_byname(disk);
    EXPECT_NE(d, nullptr) << disk;
    for (mnt_info *m = d ? d->mounts : nullptr; m != nullptr; m = m->next)
        out.emplace_back(m->part_name ? m->part_name : "<null>", m->name ? m->name : "<null>");
    return out;
}

TEST(DefaultMounts, OnlyWellFormedSliceLinesOfRecordedDisksAreTaken) {
    run_isolated([] {
        load_workstation(
            json::array({mount("/dev/dsk/c0t3d0s0", "/"), mount("/dev/dsk/c0t3d0s6", "/usr"),
                         mount("/dev/dsk/c0t3d0s7", "/export/home"),
                         mount("/dev/dsk/c0t1d0s7", "/export/data"), mount("/dev/dsk/c0t3d0s1", "/opt"),
                         mount("/dev/dsk/c0t3d0s5", "/var")}),
            "lines");
        auto padded = [](std::string head, size_t len) {  // a line of exactly len characters
            head += "\t";
            std::string tail = "\t1";
            return head + std::string(len - head.size() - tail.size(), 'r') + tail;
        };
        std::string table;
        for (const std::string &line : {
                 std::string("/dev/dsk/c0t3d0s0\t/\tufs\trw\t1"),
                 std::string("/proc\t/proc\tproc\trw\t1"),            // no disk slice
                 std::string("/dev/dsk/c0t3d0s0\t/usr\tufs\trw\t1"),  // the slice again: the first line wins
                 std::string(""), std::string("/dev/dsk/c0t3d0s6\t/usr\tufs\trw\t1"),
                 std::string("/dev/dsk/c0t3d0s1"),                        // one field
                 std::string("/dev/dsk/c0t3d0s1\topt\tufs\trw\t1"),       // relative mount point
                 std::string("/dev/dsk/c0t3d0\t/opt\tufs\trw\t1"),        // a disk, not a slice
                 std::string("/dev/rdsk/c0t3d0s1\t/opt\tufs\trw\t1"),     // raw device
                 std::string("/dev/dsk/c9t9d9s0\t/opt\tufs\trw\t1"),      // no such disk
                 std::string("/dev/dsk/c0t3d0s4\t/nowhere\tufs\trw\t1"),  // no sizes for the mount point
                 std::string("/dev/dsk/c0t3d0s5\t/var\tufs") + '\0' + "\trw\t1",  // a NUL byte
                 padded("/dev/dsk/c0t3d0s1\t/opt\tufs", 2048),                    // one character too long
                 "#" + std::string(2047, 'x') + "/dev/dsk/c0t3d0s5\t/var\tufs\trw\t1",  // its tail is no line
                 padded("/dev/dsk/c0t3d0s7\t/export/home\tufs", 2047),  // the longest line read
             })
            table += line + "\n";
        table += "/dev/dsk/c0t1d0s7\t/export/data";  // two fields, no newline at the end
        ASSERT_TRUE(sample());
        write_mnttab(table);
        th_clear_log();
        ASSERT_TRUE(sample()) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(parts_of("c0t3d0"),
                  (Parts{{"c0t3d0s0", "/"}, {"c0t3d0s6", "/usr"}, {"c0t3d0s7", "/export/home"}}));
        EXPECT_EQ(parts_of("c0t1d0"), (Parts{{"c0t1d0s7", "/export/data"}}));
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{});
    });
}

TEST(DefaultMounts, SizesAreTextsOfWholeUnitsAndThePercentIsRoundedUp) {
    struct Row {
        const char *slice, *mount_point;
        unsigned long long bs, blocks, bfree, avail;
        const char *total, *used, *avail_text, *percent;
    };
    const Row rows[] = {
        {"c0t3d0s0", "/m0", 1024, 1024, 1024, 1024, "1024 kbytes", "0 kbytes", "1024 kbytes", "0%"},
        {"c0t3d0s1", "/m1", 1024, 2050, 0, 2050, "2 mbytes", "2 mbytes", "2 mbytes", "50%"},
        {"c0t3d0s3", "/m3", 512, 4096, 1, 1, "2 mbytes", "1 mbytes", "0 kbytes", "100%"},
        {"c0t3d0s4", "/m4", 1024, 3, 2, 2, "3 kbytes", "1 kbytes", "2 kbytes", "34%"},
        // More free blocks than blocks: nothing counts as used.
        {"c0t3d0s5", "/m5", 1024, 10, 20, 20, "10 kbytes", "0 kbytes", "20 kbytes", "0%"},
        {"c0t3d0s6", "/m6", 1024, 0, 0, 0, "0 kbytes", "0 kbytes", "0 kbytes", "0%"},
        // Block counts past 32 bits.
        {"c0t3d0s7", "/m7", 1024, 6000000000ULL, 1000000000ULL, 1000000000ULL, "5859375 mbytes",
         "4882812 mbytes", "976562 mbytes", "84%"},
        // Past 16 EB in bytes: the largest size shown, not a wrapped one.
        {"c0t1d0s0", "/m8", 1ULL << 30, 9223372036854775807ULL, 0, 0, "4398046510080 mbytes",
         "4398046510080 mbytes", "0 kbytes", "100%"},
    };
    run_isolated([&] {
        json mounts = json::array();
        for (const Row &r : rows)
            mounts.push_back(mount(("/dev/dsk/" + std::string(r.slice)).c_str(), r.mount_point, r.bs,
                                   r.blocks, r.bfree, r.avail));
        load_workstation(mounts, "sizes");
        ASSERT_TRUE(sample()) << testing::PrintToString(th_log_texts());
        for (const Row &r : rows) {
            SCOPED_TRACE(r.slice);
            std::string disk(r.slice, strlen(r.slice) - 2);
            disk_info *d = disk_find_byname(disk.c_str());
            ASSERT_NE(d, nullptr);
            mnt_info *m = d->mounts;
            while (m != nullptr && strcmp(m->part_name, r.slice) != 0) m = m->next;
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->name, r.mount_point);
            EXPECT_STREQ(m->total_bytes, r.total);
            EXPECT_STREQ(m->used_bytes, r.used);
            EXPECT_STREQ(m->avail_bytes, r.avail_text);
            EXPECT_STREQ(m->percent_used, r.percent);
        }
    });
}

TEST(DefaultMounts, EachFillReplacesTheListsItFinds) {
    run_isolated([] {
        load_workstation(json::array({mount("/dev/dsk/c0t3d0s0", "/"), mount("/dev/dsk/c0t3d0s6", "/usr"),
                                      mount("/dev/dsk/c0t1d0s7", "/export/data")}),
                         "replace");
        ASSERT_TRUE(sample());
        const Parts both{{"c0t3d0s0", "/"}, {"c0t3d0s6", "/usr"}};
        EXPECT_EQ(parts_of("c0t3d0"), both);
        // Filled again without a disk scan between (as after a scan that
        // could not read the disk directory): the same lists, not doubled.
        ASSERT_FALSE(fill_fatal());
        EXPECT_EQ(parts_of("c0t3d0"), both);
        EXPECT_EQ(parts_of("c0t1d0"), (Parts{{"c0t1d0s7", "/export/data"}}));
        // A partition unmounted, then the table gone.
        write_mnttab("/dev/dsk/c0t3d0s6\t/usr\tufs\trw\t1\n");
        ASSERT_FALSE(fill_fatal());
        EXPECT_EQ(parts_of("c0t3d0"), (Parts{{"c0t3d0s6", "/usr"}}));
        EXPECT_EQ(parts_of("c0t1d0"), Parts{});
        ASSERT_EQ(unlink((std::string(configd_machine_root()) + "/etc/mnttab").c_str()), 0);
        ASSERT_FALSE(fill_fatal());
        EXPECT_EQ(parts_of("c0t3d0"), Parts{});
        ASSERT_TRUE(sample());
    });
}

// Exhausted memory at each allocation of a fill: the jump reaches the host,
// the next fill gives whole lists, and no record, text, open table or lock
// descriptor is left behind (the isolated child's leak check and the count
// of open descriptors).
TEST(DefaultMounts, AFillEndedAtAnyAllocationIsFollowedByWholeLists) {
    run_isolated([] {
        load_workstation(json::array({mount("/dev/dsk/c0t3d0s0", "/"), mount("/dev/dsk/c0t3d0s6", "/usr"),
                                      mount("/dev/dsk/c0t1d0s7", "/export/data")}),
                         "oom");
        ASSERT_TRUE(sample());
        const int fds = open_descriptors();
        long n = 1;
        for (;; n++) {
            configd_fail_alloc(n, 0);
            bool fatal = fill_fatal();
            configd_fail_alloc(0, 0);
            if (!fatal) break;
            ASSERT_FALSE(fill_fatal()) << "after allocation " << n;
            ASSERT_EQ(parts_of("c0t3d0"), (Parts{{"c0t3d0s0", "/"}, {"c0t3d0s6", "/usr"}}))
                << "allocation " << n;
            ASSERT_EQ(parts_of("c0t1d0"), (Parts{{"c0t1d0s7", "/export/data"}})) << "allocation " << n;
            ASSERT_EQ(open_descriptors(), fds) << "allocation " << n;
            ASSERT_LT(n, 1000);
        }
        // Three records of seven allocations each.
        EXPECT_EQ(n, 22);
        // A fill abandoned with the table open is closed by the next sample.
        configd_fail_alloc(1, 0);
        ASSERT_TRUE(fill_fatal());
        configd_fail_alloc(0, 0);
        ASSERT_TRUE(sample()) << testing::PrintToString(th_log_texts());
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(parts_of("c0t1d0"), (Parts{{"c0t1d0s7", "/export/data"}}));
    });
}

}  // namespace
