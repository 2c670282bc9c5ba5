// The kernel memory reader against a simulated machine's kernel memory and
// symbol table.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "configd/configd.h"
#include "configd/kvm.h"
#include "machine.h"
#include "testhost.h"

namespace {

void load_machine(const std::string &json) { ASSERT_EQ(load_machine_text(json), ""); }

// Two segments, one of them above 0x80000000, so that an address taken as
// signed would miss it.
const char *kernel = R"({
  "kmem": [ { "address": "0x1000", "bytes": "01 02 03 04 05 06 07 08" },
            { "address": "0xf0010000", "bytes": "00 00 00 2a" } ],
  "ksyms": { "hz": "0xf0010000", "maxusers": 4096 } })";

class Kvm : public ::testing::Test {
protected:
    void SetUp() override { th_clear_log(); }
    void TearDown() override {
        config_kvm_close();
        configd_machine_native();
    }
};

TEST_F(Kvm, ReadsAtTheGivenAddress) {
    load_machine(kernel);
    ASSERT_GE(config_kvm_open(), 0);
    unsigned char buf[8] = {};
    EXPECT_EQ(config_kvm_read(0x1002, buf, 4), 4);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{3, 4, 5, 6}));
    EXPECT_EQ(config_kvm_read(0xf0010000u, buf, 4), 4);
    EXPECT_EQ(buf[3], 0x2a);
    EXPECT_TRUE(th_log().empty());
}

TEST_F(Kvm, ShortReadIsReportedAndItsCountReturned) {
    load_machine(kernel);
    ASSERT_GE(config_kvm_open(), 0);
    unsigned char buf[16];
    EXPECT_EQ(config_kvm_read(0x1004, buf, 16), 4);
    ASSERT_EQ(th_log_texts().size(), 1u);
    EXPECT_EQ(th_log_texts()[0], "kvm_read: read(16 bytes) => 4 bytes\n");
}

TEST_F(Kvm, RefusedReadsTouchNothing) {
    load_machine(kernel);
    ASSERT_GE(config_kvm_open(), 0);
    unsigned char buf[4] = {9, 9, 9, 9};
    // Address 0 is refused before the descriptor is used, open or not.
    EXPECT_EQ(config_kvm_read(0, buf, 4), -1);
    config_kvm_close();
    EXPECT_EQ(config_kvm_read(0, buf, 4), -1);
    // A negative length would be an enormous read into buf.
    ASSERT_GE(config_kvm_open(), 0);
    EXPECT_EQ(config_kvm_read(0x1000, buf, -1), -1);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{9, 9, 9, 9}));
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"kvm_read: addr = 0!\n", "kvm_read: addr = 0!\n",
                                                        "kvm_read: read(-1 bytes) refused\n"}));
}

TEST_F(Kvm, FailuresAreReportedNotFatal) {
    load_machine(kernel);
    unsigned char buf[4];
    // Without an open device the positioning fails.
    bool fatal = th_fatal([&] { EXPECT_EQ(config_kvm_read(0x1000, buf, 4), -1); });
    EXPECT_FALSE(fatal);
    ASSERT_EQ(th_log_texts().size(), 1u);
    EXPECT_EQ(th_log_texts()[0].rfind("kvm_read: vmem lseek failed on 1000\n: ", 0), 0u) << th_log_texts()[0];

    // An address in no segment: the read fails and -1 comes back.
    th_clear_log();
    ASSERT_GE(config_kvm_open(), 0);
    EXPECT_EQ(config_kvm_read(0x8000, buf, 4), -1);
    ASSERT_EQ(th_log_texts().size(), 1u);
    EXPECT_EQ(th_log_texts()[0].rfind("kvm_read: read(4 bytes) => -1 bytes: ", 0), 0u) << th_log_texts()[0];
}

TEST_F(Kvm, OpeningAgainReplacesTheDescriptor) {
    load_machine(kernel);
    int lowest = open("/dev/null", O_RDONLY);  // the lowest free descriptor
    ASSERT_GE(lowest, 0);
    close(lowest);
    ASSERT_GE(config_kvm_open(), 0);
    ASSERT_GE(config_kvm_open(), 0);
    unsigned char buf[4];
    EXPECT_EQ(config_kvm_read(0x1000, buf, 4), 4);
    config_kvm_close();
    // Nothing of the two opens is left open.
    int again = open("/dev/null", O_RDONLY);
    EXPECT_EQ(again, lowest);
    close(again);
}

TEST_F(Kvm, OpenFailureIsReported) {
    load_machine(R"({"kmem": [], "devices": {"/dev/kmem": {"open_error": "EACCES"}}})");
    EXPECT_LT(config_kvm_open(), 0);
    EXPECT_EQ(th_log_texts(),
              (std::vector<std::string>{"kvmopen: can't open /dev/kmem: Permission denied\n"}));
}

TEST_F(Kvm, SymbolsResolveInPlace) {
    load_machine(kernel);
    struct nlist nl[] = {{"hz", 0, 0, 0, 0, 0},
                         {"nosuch", 0, 0, 0, 0, 0},
                         {"maxusers", 0, 0, 0, 0, 0},
                         {nullptr, 0, 0, 0, 0, 0}};
    EXPECT_EQ(config_kvm_nlist(nl), 1);  // the number of unknown names
    EXPECT_EQ(nl[0].n_value, 0xf0010000ul);
    EXPECT_EQ(nl[1].n_value, 0ul);
    EXPECT_EQ(nl[2].n_value, 4096ul);

    configd_machine_native();
    EXPECT_EQ(config_kvm_nlist(nl), -1);
}

}  // namespace
