// Tape discovery over simulated machines: which directory entries are drives,
// the model each drive gets, busy and offline drives, one record per
// physical name, the table's life of one sample, the failure messages, the
// listing, and the allocation failure loop (nothing leaked, the working
// directory restored, the next scan normal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "allocloop.h"
#include "configd/configd.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/tapes.h"
#include "descriptors.h"
#include "internal.h"
#include "machine.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

[[maybe_unused]] std::string write_temp(const std::string &text) { return temp_file(text, "configd-tapes"); }

// The loader returns an empty string on success and its message otherwise, so the comparison
// prints the reason. A failed ASSERT leaves only this helper, not the test that called it.
void load(const std::string &text) { ASSERT_EQ(load_machine_text(text), ""); }

// Gives "" when the directory cannot be had, which then fails the comparison with the saved name.
std::string cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Runs the search inside th_fatal, so that a fatal exit becomes a test failure and does not end
// the program. The start value -2 is none of the results expected here, so it shows when the
// search did not return.
int scan() {
    int r = -2;
    EXPECT_FALSE(th_fatal([&] { r = tape_search(0); }));
    return r;
}

// A machine whose /dev/rmt entries NAME link to /devices/tape/NAME, each
// device described by the given object.
std::string tape_machine(const nlohmann::json &devices,
                         const nlohmann::json &extra = nlohmann::json::object()) {
    // Starts from the extra settings and adds one device and one link for each name. The link is
    // relative to /dev/rmt, so 0bn leads to /devices/tape/0bn, whose physical name is then
    // /tape/0bn.
    nlohmann::json j = extra;
    for (auto &[name, dev] : devices.items()) {
        j["devices"]["/devices/tape/" + name] = dev;
        j["links"]["/dev/rmt/" + name] = "../../devices/tape/" + name;
    }
    return j.dump();
}

// All records as sorted lines "name model physical flags".
std::string records() {
    std::vector<std::string> lines;
    if (tape_list != nullptr) {
        // The 0 puts the table's walk back to its start; each call with 1 then gives the next
        // record until null.
        h_next(tape_list, 0);
        while (auto *t = static_cast<tape_info *>(h_next(tape_list, 1)))
            lines.push_back(std::string(t->name) + " [" + (t->model ? t->model : "(null)") + "] " +
                            t->physical + " " + std::to_string(t->flags));
    }
    // The table gives its records in hash order, so they are sorted to make the result comparable.
    // The order is that of text: 10bn comes before 1bn.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto &l : lines) out += l + "\n";
    return out;
}

class Tapes : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops whatever an earlier test left in the globals before the log and the starting
        // directory are taken as the baseline.
        free_tape_data();
        th_clear_log();
        start_dir = cwd();
    }
    void TearDown() override {
        // Injected failures are switched off first, so that the cleanup itself cannot run into
        // one. The search is then recovered and its records freed before the simulated machine is
        // given up, and last the directory is checked.
        configd_fail_alloc(0, 0);
        tapes_recover();
        free_tape_data();
        configd_machine_native();
        EXPECT_EQ(cwd(), start_dir);
    }
    std::string start_dir;
};

TEST(TapeTypes, Table) {
    // The table has no count; a row with code 0 ends it.
    int rows = 0;
    while (tape_info_list[rows].tt_code != 0) rows++;
    EXPECT_EQ(rows, 20);
    EXPECT_EQ(tape_info_list[rows].tt_model, nullptr);
    EXPECT_EQ(tape_info_list[0].tt_code, 0x10);
    EXPECT_STREQ(tape_info_list[0].tt_model, "Sysgen QIC-11");
    EXPECT_EQ(tape_info_list[13].tt_code, 0x24);
    EXPECT_STREQ(tape_info_list[13].tt_model, "STC 1/2\" Cartridge");
    EXPECT_EQ(tape_info_list[19].tt_code, 0x36);
    EXPECT_STREQ(tape_info_list[19].tt_model, "Other");
    // Includes the ending row. The OR is 0 only when both extra fields are 0.
    for (int i = 0; i <= rows; i++) EXPECT_EQ(tape_info_list[i].tt_aux1 | tape_info_list[i].tt_aux2, 0u);
}

TEST_F(Tapes, OnlyNoRewindDevicesAreOpened) {
    nlohmann::json devices;
    // The names that pass are digits, possibly none, followed directly by "bn", with anything
    // after it. So bn and 12bnx are taken, while 0cbn and 0hbn fail because a letter stands
    // between the digits and "bn".
    for (const char *name : {"0", "0b", "0bn", "0c", "0cbn", "0n", "1bn", "12bnx", "bn", "0hbn"})
        devices[name] = {{"mtget", {{"type", "0x34"}, {"flags", 1}}}};
    load(tape_machine(devices));
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(records(), "/dev/rmt/0bn [DAT] /tape/0bn 5\n"
                         "/dev/rmt/12bnx [DAT] /tape/12bnx 5\n"
                         "/dev/rmt/1bn [DAT] /tape/1bn 5\n"
                         "/dev/rmt/bn [DAT] /tape/bn 5\n");
    EXPECT_EQ(tapecnt, 4);
    // Twice as many buckets as records, made odd.
    EXPECT_EQ(h_table_lookup(tape_list)->size, 9u);
    EXPECT_TRUE(th_log_texts().empty());
}

TEST_F(Tapes, ModelsAndStates) {
    // The drive's own type text wins over the table (0bn); if it cannot be read, the table's name
    // for the code is used (1bn). A code outside the table gives "unknown" even with a type text
    // (3bn), and so does a failed status call (8bn). Without the status flag there is no model at
    // all (2bn).
    load(tape_machine({
        {"0bn", {{"mtget", {{"type", "0x28"}, {"flags", 1}}}, {"drivetype", "Exabyte EXB-8505"}}},
        {"1bn", {{"mtget", {{"type", "0x28"}, {"flags", 1}}}, {"drivetype", {{"error", "EIO"}}}}},
        {"2bn", {{"mtget", {{"type", "0x28"}}}}},
        {"3bn", {{"mtget", {{"type", "0x99"}, {"flags", 1}}}, {"drivetype", "Mystery"}}},
        {"4bn", {{"open_error", "EBUSY"}}},
        {"5bn", {{"open_error", "EIO"}}},
        {"6bn", {{"open_error", "ENXIO"}}},
        {"7bn", {{"char", false}, {"mtget", {{"type", "0x28"}, {"flags", 1}}}}},
        {"8bn", {{"mtget", {{"error", "EIO"}}}, {"drivetype", "Ignored"}}},
        {"9bn", {{"mtget", {{"type", "0x24"}, {"flags", 1}}}}},
        {"10bn", {{"mtget", {{"type", "0x36"}, {"flags", 3}}}, {"drivetype", std::string(63, 'n')}}},
        {"11bn", {{"mtget", {{"type", -1}, {"flags", 1}}}}},
    }));
    EXPECT_EQ(scan(), 0);
    // The last number is the flags. A drive that was looked at normally has 5; EBUSY adds 8, which
    // gives 13, and EIO adds 16, which gives 21.
    EXPECT_EQ(records(), "/dev/rmt/0bn [Exabyte EXB-8505] /tape/0bn 5\n"
                         "/dev/rmt/10bn [" +
                             std::string(63, 'n') +
                             "] /tape/10bn 5\n"
                             "/dev/rmt/11bn [unknown] /tape/11bn 5\n"
                             "/dev/rmt/1bn [Exabyte EXB-8200 8mm] /tape/1bn 5\n"
                             "/dev/rmt/2bn [(null)] /tape/2bn 5\n"
                             "/dev/rmt/3bn [unknown] /tape/3bn 5\n"
                             "/dev/rmt/4bn [unknown] /tape/4bn 13\n"
                             "/dev/rmt/5bn [unknown] /tape/5bn 21\n"
                             "/dev/rmt/8bn [unknown] /tape/8bn 5\n"
                             "/dev/rmt/9bn [STC 1/2\" Cartridge] /tape/9bn 5\n");
    // Twelve entries give ten records: ENXIO (6bn) and a node that is not a character device (7bn)
    // leave none.
    EXPECT_EQ(tapecnt, 10);
}

TEST_F(Tapes, NoDrives) {
    load("{}");
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(tapecnt, 0);
    // Without drives no table is made, so users of tape_list must allow for null. Freeing twice in
    // a row has to be harmless as well.
    EXPECT_EQ(tape_list, nullptr);
    free_tape_data();
    free_tape_data();
    EXPECT_EQ(tape_list, nullptr);
}

TEST_F(Tapes, OneRecordPerPhysicalName) {
    // Two entries lead to one drive; a plain device node has no physical name.
    load(R"({
      "devices": { "/devices/tape/st@4,0:bn": { "mtget": { "type": "0x34", "flags": 1 } },
                   "/dev/rmt/5bn": { "mtget": { "type": "0x33", "flags": 1 } } },
      "links": { "/dev/rmt/0bn": "../../devices/tape/st@4,0:bn", "/dev/rmt/3bn": "../../devices/tape/st@4,0:bn" } })");
    EXPECT_EQ(scan(), 0);
    // One record for the drive both links share and one for the plain node, whose physical name is
    // empty.
    EXPECT_EQ(tapecnt, 2);
    // The drive keeps the name of the entry read last.
    std::vector<std::string> order;
    // Which link comes last depends on the directory, so the order is read through the same calls
    // and not assumed.
    DIR *d = sif_opendir("/dev/rmt");
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = sif_readdir(d)) order.push_back(e->d_name);
    sif_closedir(d);
    auto a = std::find(order.begin(), order.end(), "0bn");
    auto b = std::find(order.begin(), order.end(), "3bn");
    std::string last = a > b ? "0bn" : "3bn";
    // The physical name is the link's target without /devices and without the part from the colon
    // on. The two spaces in the second line surround the empty name.
    EXPECT_EQ(records(), "/dev/rmt/" + last + " [DAT] /tape/st@4,0 5\n/dev/rmt/5bn [REEL]  5\n");
}

TEST_F(Tapes, StatusOfALaterEntryIsAddedWithoutRenaming) {
    // The same drive busy through one entry, answering through the other: whichever
    // comes second either adds the busy bit or refreshes the name and model.
    load(R"({
      "devices": { "/devices/tape/st@4,0:bn": { "mtget": { "type": "0x34", "flags": 1 } },
                   "/devices/tape/st@4,0:bn2": { "open_error": "EBUSY" } },
      "links": { "/dev/rmt/0bn": "../../devices/tape/st@4,0:bn", "/dev/rmt/3bn": "../../devices/tape/st@4,0:bn2" } })");
    EXPECT_EQ(scan(), 0);
    // The targets differ only after the colon, bn and bn2, so both have the physical name
    // /tape/st@4,0 and share one record.
    EXPECT_EQ(tapecnt, 1);
    ASSERT_NE(tape_list, nullptr);
    auto *t = static_cast<tape_info *>(h_lookup(tape_list, "/tape/st@4,0"));
    ASSERT_NE(t, nullptr);
    // Holds for either order: a busy entry read first has its name and model replaced by 0bn's,
    // and one read second adds its bit and leaves both alone.
    EXPECT_STREQ(t->name, "/dev/rmt/0bn");
    EXPECT_STREQ(t->model, "DAT");
    EXPECT_EQ(t->flags & TAPE_BUSY, TAPE_BUSY);
}

TEST_F(Tapes, RecordsLiveForOneSample) {
    load(tape_machine({{"0bn", {{"mtget", {{"type", "0x34"}, {"flags", 1}}}}}}));
    ASSERT_EQ(scan(), 0);
    std::string one = records();
    // A second scan in the same sample finds the same record in the table.
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(tapecnt, 1);
    EXPECT_EQ(records(), one);
    // Ends the sample. The count has to go back to 0 together with the table, or the next scan
    // would start from a wrong number.
    free_tape_data();
    EXPECT_EQ(tape_list, nullptr);
    EXPECT_EQ(tapecnt, 0);
    // The next sample opens the drive again and makes a fresh table.
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(records(), one);
}

// A description that sets up the failure (with `spare` descriptors left
// free, -1: no limit), the scan's result and the message logged. Nothing is
// recorded, and the scan ends in the directory it started in.
TEST_F(Tapes, DirectoryFailures) {
    const std::string drive = tape_machine({{"0bn", {{"mtget", {{"type", "0x34"}, {"flags", 1}}}}}});
    struct Case {
        std::string machine;
        // A directory that cannot be entered or opened still gives 0, the result of a scan without
        // drives. Only failing to save the current directory gives -1, as the search could not
        // find its way back.
        int spare, result;
        const char *message;
    } cases[] = {
        {R"({ "standard_dirs": false })", -1, 0,
         "Cannot set directory to /dev/rmt: No such file or directory\n"},
        {R"({ "standard_dirs": false, "files": { "/dev/rmt": "" } })", -1, 0,
         "Cannot set directory to /dev/rmt: Not a directory\n"},
        {drive, 0, -1, "Cannot get current directory: Too many open files\n"},
        // The current directory is saved, the directory stream cannot be had.
        {drive, 1, 0, "Cannot open /dev/rmt: Too many open files\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        load(c.machine);
        th_clear_log();
        {
            std::unique_ptr<DescriptorsHeld> held;
            // Holds descriptors until just c.spare are free: with none, saving the directory
            // fails; with one, that works and opening /dev/rmt fails. The inner block frees them
            // again before the checks below.
            if (c.spare >= 0) held = std::make_unique<DescriptorsHeld>(c.spare);
            EXPECT_EQ(scan(), c.result);
        }
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(tape_list, nullptr);
        EXPECT_EQ(tapecnt, 0);
        EXPECT_EQ(cwd(), start_dir);
        free_tape_data();
    }
}

TEST_F(Tapes, Listing) {
    load(tape_machine(
        {{"0bn", {{"mtget", {{"type", "0x34"}, {"flags", 1}}}}}, {"1bn", {{"mtget", {{"type", "0x34"}}}}}}));
    ASSERT_EQ(scan(), 0);
    testing::internal::CaptureStdout();
    show_tape_list();
    std::string out = testing::internal::GetCapturedStdout();
    std::string a = "/dev/rmt/0bn: DAT\n\t/tape/0bn\n", b = "/dev/rmt/1bn: \n\t/tape/1bn\n";
    // Both orders are accepted, as the listing follows the hash table. The second drive has no
    // status flags and so no model, which is printed as nothing.
    EXPECT_TRUE(out == "tape list:\n" + a + b || out == "tape list:\n" + b + a) << out;
}

TEST_F(Tapes, AllocationFailures) {
    // Three drives that take different paths: a model text from the drive, a busy drive, and one
    // without a model.
    std::string machine = tape_machine({
        {"0bn", {{"mtget", {{"type", "0x28"}, {"flags", 1}}}, {"drivetype", "Exabyte EXB-8505"}}},
        {"1bn", {{"open_error", "EBUSY"}}},
        {"2bn", {{"mtget", {{"type", "0x28"}}}}},
    });
    load(machine);
    ASSERT_EQ(scan(), 0);
    std::string want = records();
    free_tape_data();
    for (bool persistent : {false, true}) {
        long n = each_allocation_failing(
            persistent, [] {}, [] { return th_fatal([] { tape_search(0); }); },
            [&](long k) {
                // The cycle's recovery: back to the saved directory, then the sample's records go.
                tapes_recover();
                // Checked after the recovery and before the next scan, since a scan started
                // elsewhere would save the wrong directory as its own.
                ASSERT_EQ(cwd(), start_dir) << k;
                free_tape_data();
                ASSERT_EQ(scan(), 0) << k;
                ASSERT_EQ(records(), want) << k;
                free_tape_data();
            });
        // Guards against a loop that hardly ran: a scan of three drives has to reach more than ten
        // allocations.
        EXPECT_GT(n, 10);
        // The loop's last run gets through without a failure, and its records are still in the
        // table; they are checked and freed here.
        ASSERT_EQ(records(), want);
        free_tape_data();
    }
}

// Every drive of a bundled machine is found under its no-rewind link, with
// the physical name of its link target.
TEST_F(Tapes, BundledMachines) {
    namespace fs = std::filesystem;
    int found = 0;
    for (const char *file : {"workstation.json", "server.json"}) {
        fs::path f = fs::path(CONFIGD_SOURCE_DIR) / "machines" / file;
        if (!fs::exists(f)) continue;
        SCOPED_TRACE(f.string());
        // The description is also read as plain JSON, so the expected drives are worked out from
        // its links and not from the code under test.
        nlohmann::json j = nlohmann::json::parse(std::ifstream(f));
        char err[512] = "";
        ASSERT_EQ(configd_machine_load(f.c_str(), err, sizeof err), 0) << err;
        ASSERT_EQ(scan(), 0);
        int expected = 0;
        for (auto &[link, target] : j["links"].items()) {
            std::string entry = link.substr(link.rfind('/') + 1);
            // Takes only names made of digits and "bn". For 0bn the first character that is no
            // digit is at 1, which is the size 3 less 2; for 0cbn it is at 1 but would have to be
            // at 2, so that link is passed over.
            if (link.rfind("/dev/rmt/", 0) != 0 || entry.size() < 3 ||
                entry.substr(entry.size() - 2) != "bn" ||
                entry.find_first_not_of("0123456789") != entry.size() - 2)
                continue;
            std::string t = target.get<std::string>();
            // Finds "devices/" wherever it stands, so relative and absolute targets give the same
            // path. From /devices/tape/st@4,0:bn the next line drops the 8 characters of
            // "/devices" and the part from the last colon on, leaving /tape/st@4,0.
            std::string dev = "/devices/" + t.substr(t.find("devices/") + 8);
            std::string phys = dev.substr(8, dev.rfind(':') - 8);
            auto *r = static_cast<tape_info *>(h_lookup(tape_list, phys.c_str()));
            ASSERT_NE(r, nullptr) << link;
            EXPECT_STREQ(r->name, link.c_str());
            const nlohmann::json &d = j["devices"][dev];
            std::string err_name = d.value("open_error", "");
            // Only the two error bits are looked at; the others are masked out, since a normal
            // drive has flags set too.
            EXPECT_EQ(r->flags & (TAPE_BUSY | TAPE_IOERR), err_name == "EBUSY" ? TAPE_BUSY
                                                           : err_name == "EIO" ? TAPE_IOERR
                                                                               : 0)
                << link;
            // The model is compared only where the description gives both a status and a type
            // text; in other cases it comes from the table or is missing.
            if (d.contains("drivetype") && d["drivetype"].is_string() && d.contains("mtget")) {
                EXPECT_STREQ(r->model, d["drivetype"].get<std::string>().c_str()) << link;
            }
            expected++;
        }
        // Equal counts show that the search recorded nothing beyond the links checked above.
        EXPECT_EQ(tapecnt, expected);
        EXPECT_GT(expected, 0);
        free_tape_data();
        found++;
    }
    if (found == 0) GTEST_SKIP() << "no bundled machines";
}

}  // namespace
