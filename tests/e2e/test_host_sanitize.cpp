// The masking rules of configd-host --sanitize, on texts the program prints.
// The host's source is compiled into this test, since the program has no
// library of its own.
#include <gtest/gtest.h>

#include "../../host/sanitize.cpp"

namespace {

host::Sanitizer sanitizer() {
    host::Sanitizer s;
    s.enabled = true;
    s.learn("hostname", "alpha.example.com");
    s.learn("symbol", "beta");
    s.learn("serial_number", "2170612345");
    s.learn("hostname", "ab");  // too short to look for inside other texts
    return s;
}

}  // namespace

TEST(HostSanitize, TextMasks) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"inet 10.1.2.3 up", "inet x.x.x.x up"},
        {"10.1.2.3.", "x.x.x.x."},
        {"version 5.10.0", "version 5.10.0"},  // three groups: not an address
        {"1.2.3.4.5", "1.2.3.4.5"},            // five groups: not an address
        {"v10.1.2.3", "v10.1.2.3"},            // glued to a word
        {"ether 8:0:20:aa:bb:cc", "ether xx:xx:xx:xx:xx:xx"},
        {"08:00:20:AA:BB:CC,", "xx:xx:xx:xx:xx:xx,"},
        {"8:0:20:aa:bb", "8:0:20:aa:bb"},  // five groups
        {"fe80::a00:20ff:feaa:bbcc%hme0", "x.x.x.x%hme0"},
        {"2001:db8:0:0:0:0:2:1", "x.x.x.x"},
        {"::1", "x.x.x.x"},
        {"std::string", "std::string"},
        {"host alpha.example.com and alpha", "host <hostname> and <hostname>"},
        {"alphabet beta-ray beta", "alphabet beta-ray <hostname>"},
        {"serial 2170612345, not 21706123456", "serial <serial>, not 21706123456"},
        {"ab abc", "ab abc"},
    };
    host::Sanitizer s = sanitizer();
    for (const Case &c : cases) EXPECT_EQ(s.text(c.in), c.out) << c.in;
}

TEST(HostSanitize, ValuesAreMaskedByTheirPropertyName) {
    host::Sanitizer s = sanitizer();
    EXPECT_EQ(s.value("hostname", "ab"), "<hostname>");
    EXPECT_EQ(s.value("hostname", "not found"), "not found");
    EXPECT_EQ(s.value("symbol", "gamma.other.org"), "<hostname>");
    EXPECT_EQ(s.value("inet", "unknown"), "x.x.x.x");
    EXPECT_EQ(s.value("ether", "0:0:0:0:0:1"), "xx:xx:xx:xx:xx:xx");
    EXPECT_EQ(s.value("serial_number", "1"), "<serial>");
    // The rules shared with configd-capture: identifiers and UUIDs are masked too.
    EXPECT_EQ(s.value("port-wwn", "21:00:00:20:37:1a:2b:3c"), "<serial>");
    EXPECT_EQ(s.value("product_uuid", "4c4c4544-0000"), "<serial>");
    EXPECT_EQ(s.value("mac-address", "0:1:2:3:4:5"), "xx:xx:xx:xx:xx:xx");
    EXPECT_EQ(s.value("model", "QXRT,501-1234 at 10.0.0.1"), "QXRT,501-1234 at x.x.x.x");
}

TEST(HostSanitize, RecordsAreMaskedFieldByField) {
    host::Sanitizer s = sanitizer();
    // Colon-separated fields are never read as the groups of one address.
    EXPECT_EQ(s.record("a:1:2:3:4:5:b"), "a:1:2:3:4:5:b");
    EXPECT_EQ(s.record("network:1:\"1\":hme(0):10.1.2.3:null"), "network:1:\"1\":hme(0):x.x.x.x:null");
    EXPECT_EQ(s.record("system:beta:null"), "system:<hostname>:null");
}

TEST(HostSanitize, OffLeavesEverything) {
    host::Sanitizer s = sanitizer();
    s.enabled = false;
    EXPECT_EQ(s.text("10.1.2.3 alpha"), "10.1.2.3 alpha");
    EXPECT_EQ(s.value("hostname", "alpha"), "alpha");
}
