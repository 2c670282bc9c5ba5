// The instance table: lookups by driver and instance, by physical name, the
// order, the listing and the release of the table.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/pti.h"
#include "testhost.h"

namespace {

struct Row {
    const char *path;
    int instance;
    const char *device;
    const char *binding;
};

// Fills the table the way a platform module does: entries owned by
// pti_by_ni, pinfolist sorted in pticmp_di order and null-terminated.
void fill(const std::vector<Row> &rows) {
    free_pti_data();
    pti_by_ni = h_create(17);
    pti_by_nbs = h_create(17);
    pinfolist = static_cast<pti_entry **>(calloc(rows.size() + 1, sizeof(pti_entry *)));
    int i = 0;
    for (const Row &r : rows) {
        pti_entry *e = static_cast<pti_entry *>(calloc(1, sizeof(pti_entry)));
        e->physical_name = strdup(r.path);
        e->device = strdup(r.device);
        e->binding_name = r.binding ? strdup(r.binding) : nullptr;
        e->aux_str = strdup("filler's");
        e->instance = r.instance;
        e->board = 2;
        e->slot = 0x1f;
        e->upa_mid = 7;
        e->flags = 5;
        h_enter(pti_by_ni, makekey_ni(e->device, e->instance), e, nullptr);
        h_enter(pti_by_nbs, e->physical_name, e, nullptr);
        pinfolist[i++] = e;
    }
    qsort(pinfolist, rows.size(), sizeof(pti_entry *), pticmp_di);
    pti_entries = i;
}

class Pti : public ::testing::Test {
protected:
    void TearDown() override { free_pti_data(); }
};

TEST_F(Pti, EmptyTableFindsNothing) {
    free_pti_data();
    EXPECT_EQ(get_pti("sd", 0), nullptr);
    EXPECT_EQ(get_pti("sd", -1), nullptr);
    EXPECT_EQ(get_pti_first("sd"), nullptr);
    EXPECT_EQ(get_pti_bypathname("/sbus@1f,0"), nullptr);
    clear_pti_flags();  // nothing to clear, and no crash
    testing::internal::CaptureStdout();
    print_pti_info(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n**** path_to_inst data ****\n");
}

TEST_F(Pti, LookupsByDriverAndInstance) {
    // Filled out of order: the table sorts it.
    fill({{"/a/st@4,0", 0, "st", nullptr},
          {"/a/sd@3,0", 3, "sd", nullptr},
          {"/a/sd@0,0", 0, "sd", nullptr},
          {"/a/sd@1,0", 1, "sd", nullptr}});
    pti_entry **sd3 = get_pti("sd", 3);
    ASSERT_NE(sd3, nullptr);
    EXPECT_EQ(sd3, &pinfolist[2]);
    EXPECT_STREQ((*sd3)->physical_name, "/a/sd@3,0");
    EXPECT_EQ(get_pti("sd", 2), nullptr);
    EXPECT_EQ(get_pti("ssd", 0), nullptr);
    EXPECT_EQ(get_pti(nullptr, 0), nullptr);

    // Any instance of the driver for a negative instance.
    pti_entry **any = get_pti("sd", -1);
    ASSERT_NE(any, nullptr);
    EXPECT_STREQ((*any)->device, "sd");

    EXPECT_EQ(get_pti_first("sd"), &pinfolist[0]);
    EXPECT_EQ(get_pti_first("st"), &pinfolist[3]);
    EXPECT_EQ(get_pti_first("ssd"), nullptr);

    // A caller steps forward from the first slot through the driver's instances.
    std::vector<int> seen;
    for (pti_entry **s = get_pti_first("sd"); *s && std::string((*s)->device) == "sd"; s++)
        seen.push_back((*s)->instance);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3}));

    // pti_by_ni is keyed by driver and instance with no separator.
    EXPECT_EQ(h_lookup(pti_by_ni, "sd3"), *sd3);

    // Instances at the ends of the int range compare without overflow.
    fill({{"/a/x@0", -2147483647 - 1, "x", nullptr}, {"/a/x@1", 2147483647, "x", nullptr}});
    EXPECT_EQ(get_pti("x", 2147483647), &pinfolist[1]);
    EXPECT_EQ(get_pti("x", 0), nullptr);
}

TEST_F(Pti, FirstSlotOfADriverWithManyInstances) {
    // Enough entries that the binary search lands in the middle of a driver's run.
    std::vector<Row> rows;
    static char paths[40][32];
    for (int i = 0; i < 40; i++) {
        snprintf(paths[i], sizeof(paths[i]), "/p/x@%d", i);
        rows.push_back({paths[i], i % 20, i < 20 ? "esp" : "sd", nullptr});
    }
    fill(rows);
    pti_entry **first = get_pti_first("sd");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &pinfolist[20]);
    EXPECT_EQ((*first)->instance, 0);
    EXPECT_EQ(get_pti_first("esp"), &pinfolist[0]);
}

TEST_F(Pti, LookupByPhysicalName) {
    fill({{"/sbus@1f,0/esp@e,8800000", 0, "esp", nullptr},
          {"/sbus@1f,0/esp@e,8800000/sd@3,0", 3, "sd", nullptr}});
    pti_entry *e = get_pti_bypathname("/sbus@1f,0/esp@e,8800000/sd@3,0");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instance, 3);
    EXPECT_EQ(get_pti_bypathname("/sbus@1f,0/esp@e,8800000/sd@3"), nullptr);  // exact match only
    EXPECT_EQ(get_pti_bypathname(nullptr), nullptr);
}

TEST_F(Pti, OrderIsDriverThenNumericInstance) {
    pti_entry sd2{}, sd10{}, ssd0{};
    sd2.device = const_cast<char *>("sd");
    sd2.instance = 2;
    sd10.device = const_cast<char *>("sd");
    sd10.instance = 10;
    ssd0.device = const_cast<char *>("ssd");
    ssd0.instance = 0;
    pti_entry *a = &sd2, *b = &sd10, *c = &ssd0;
    EXPECT_LT(pticmp_di(&a, &b), 0);
    EXPECT_GT(pticmp_di(&b, &a), 0);
    EXPECT_EQ(pticmp_di(&a, &a), 0);
    EXPECT_LT(pticmp_di(&b, &c), 0);  // "sd" before "ssd" whatever the instances
    EXPECT_GT(pticmp_di(&c, &a), 0);
}

TEST_F(Pti, ListingFallsBackToTheDeviceForBindingName) {
    fill({{"/a/sd@3,0", 3, "sd", nullptr}, {"/a/fas@e,0", 0, "fas", "QXRT,fas"}});
    testing::internal::CaptureStdout();
    print_pti_info(pinfolist);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "\n**** path_to_inst data ****\n"
        "device fas board 2 upa-mid 7 slot 1f instance 0\n\t  binding_name QXRT,fas physical_name "
        "/a/fas@e,0\n"
        "device sd board 2 upa-mid 7 slot 1f instance 3\n\t  binding_name sd physical_name /a/sd@3,0\n");
}

TEST_F(Pti, FlagsAreClearedAndTheTableReleased) {
    fill({{"/a/sd@3,0", 3, "sd", nullptr}, {"/a/sd@1,0", 1, "sd", nullptr}});
    clear_pti_flags();
    for (pti_entry **s = pinfolist; *s; s++) EXPECT_EQ((*s)->flags, 0);
    htable_t ni = pti_by_ni, nbs = pti_by_nbs;
    free_pti_data();
    EXPECT_EQ(pinfolist, nullptr);
    EXPECT_EQ(pti_entries, 0);
    EXPECT_EQ(pti_by_ni, nullptr);
    EXPECT_EQ(pti_by_nbs, nullptr);
    // Both tables are gone (the entries with pti_by_ni; the sanitizer build
    // reports any entry left behind).
    EXPECT_EQ(h_entries(ni), -1);
    EXPECT_EQ(h_entries(nbs), -1);
    free_pti_data();  // a second release of an empty table is harmless
    free_pti(nullptr);
}

TEST(PtiFile, DefaultPath) { EXPECT_STREQ(ptifile, "/etc/path_to_inst"); }

}  // namespace
