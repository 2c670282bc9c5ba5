// Reverse name lookups asked ahead: each answer is the resolver's, serves
// one call while fresh, and anything else is left to the resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sysif/linux/names_ahead.h"

namespace {

using sysif::NamesAhead;

std::atomic<int> g_lookups{0};
std::atomic<int> g_delay_ms{0};

uint32_t ip(const char *text) { return inet_addr(text); }

// 10.0.0.1 has a name with an alias and two addresses; 10.0.0.2 has none.
// The buffer is taken in small steps so that a short one is grown.
int fake_lookup(const void *addr, socklen_t len, int type, struct hostent *ret, char *buf, size_t buflen,
                struct hostent **result, int *h_errnop) {
    g_lookups++;
    if (int d = g_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    *result = nullptr;
    uint32_t a;
    memcpy(&a, addr, 4);
    if (len != 4 || type != AF_INET || a != ip("10.0.0.1")) {
        *h_errnop = HOST_NOT_FOUND;
        return ENOENT;
    }
    if (buflen < 2048) return ERANGE;
    char *p = buf;
    auto put = [&](const char *s) {
        char *at = p;
        strcpy(p, s);
        p += strlen(s) + 1;
        return at;
    };
    static char *aliases[2], *addrs[3];
    static char bytes[8] = {10, 0, 0, 1, 10, 0, 0, 9};
    ret->h_name = put("one.example.test");
    aliases[0] = put("one");
    aliases[1] = nullptr;
    addrs[0] = bytes;
    addrs[1] = bytes + 4;
    addrs[2] = nullptr;
    ret->h_aliases = aliases;
    ret->h_addr_list = addrs;
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    *result = ret;
    *h_errnop = 0;
    return 0;
}

std::vector<uint32_t> two() { return {ip("10.0.0.1"), ip("10.0.0.2")}; }

class NamesAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lookups = 0;
        g_delay_ms = 0;
    }
};

TEST_F(NamesAheadTest, AnswersAsTheResolverDidOncePerAddress) {
    NamesAhead names(fake_lookup);
    ASSERT_TRUE(names.start(two));
    uint32_t one = ip("10.0.0.1"), none = ip("10.0.0.2"), other = ip("10.0.0.3");
    struct hostent *h = nullptr;
    ASSERT_TRUE(names.answer(&one, 4, AF_INET, &h));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "one.example.test");
    ASSERT_NE(h->h_aliases[0], nullptr);
    EXPECT_STREQ(h->h_aliases[0], "one");
    EXPECT_EQ(h->h_aliases[1], nullptr);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    ASSERT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list[1], nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[1], "\x0a\x00\x00\x09", 4), 0);
    EXPECT_EQ(h->h_addr_list[2], nullptr);

    // No entry: null, and h_errno says why.
    h_errno = 0;
    h = reinterpret_cast<struct hostent *>(1);
    ASSERT_TRUE(names.answer(&none, 4, AF_INET, &h));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);

    // Each answer serves one call; an address not listed, another family or
    // length is the resolver's to answer.
    EXPECT_FALSE(names.answer(&one, 4, AF_INET, &h));
    EXPECT_FALSE(names.answer(&other, 4, AF_INET, &h));
    uint32_t again = ip("10.0.0.1");
    NamesAhead more(fake_lookup);
    ASSERT_TRUE(more.start(two));
    EXPECT_FALSE(more.answer(&again, 4, AF_INET6, &h));
    EXPECT_FALSE(more.answer(&again, 16, AF_INET, &h));
    EXPECT_FALSE(more.answer(nullptr, 4, AF_INET, &h));
}

TEST_F(NamesAheadTest, ALookupUnderWayIsWaitedForAndAStaleOneIsNotUsed) {
    g_delay_ms = 50;
    {
        NamesAhead names(fake_lookup);
        ASSERT_TRUE(names.start(two));
        uint32_t one = ip("10.0.0.1");
        struct hostent *h = nullptr;
        ASSERT_TRUE(names.answer(&one, 4, AF_INET, &h));
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(h->h_name, "one.example.test");
    }
    g_delay_ms = 0;
    NamesAhead stale(fake_lookup, 0.0);
    ASSERT_TRUE(stale.start(two));
    uint32_t one = ip("10.0.0.1");
    struct hostent *h = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stale.answer(&one, 4, AF_INET, &h));
}

// On the running system: what the resolver gives for the loopback address.
TEST_F(NamesAheadTest, TheRealResolverGivesTheSameName) {
    uint32_t lo = ip("127.0.0.1");
    NamesAhead names;
    ASSERT_TRUE(names.start([lo] { return std::vector<uint32_t>{lo}; }));
    struct hostent *ahead = nullptr;
    ASSERT_TRUE(names.answer(&lo, 4, AF_INET, &ahead));
    std::string got = ahead != nullptr ? ahead->h_name : "(none)";
    struct hostent *direct = gethostbyaddr(&lo, 4, AF_INET);
    EXPECT_EQ(got, direct != nullptr ? direct->h_name : "(none)");
}

}  // namespace
