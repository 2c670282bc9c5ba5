// Diagnostics, the fatal exit, the allocators, the text helpers, link
// resolution and whole-file reading.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configd/devtree.h"
#include "configd/misc.h"
#include "internal.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace {

std::string errtext(int e) { return strerror(e); }

int sign(int v) { return (v > 0) - (v < 0); }

// Clears the log and the hook before each test and restores progname after.
class Misc : public ::testing::Test {
protected:
    void SetUp() override {
        th_clear_log();
        configd_fail_alloc(0, 0);
        setprogname(nullptr);
    }
    void TearDown() override {
        configd_fail_alloc(0, 0);
        setprogname(nullptr);
    }
};

/* ---- diagnostics -------------------------------------------------------- */

struct DiagCase {
    const char *what;
    bool plain;       // _error2 instead of _error
    int err;          // errno at the call
    const char *fmt;  // takes one %s or none
    const char *arg;
    std::string expect;  // the one log entry
    int errno_after;
};

TEST_F(Misc, DiagnosticsFormatTheirTail) {
    const std::string enoent = errtext(ENOENT);
    const DiagCase cases[] = {
        {"path with errno", false, ENOENT, "%s: cannot open", "/dev/rdsk/c0t0d0s0",
         "/dev/rdsk/c0t0d0s0: cannot open: " + enoent + "\n", 0},
        {"format ends in newline, errno set", false, ENOENT, "done%s\n", "", "done\n: " + enoent + "\n", 0},
        {"one letter, errno 0", false, 0, "x%s", "", "x\n", 0},
        {"the format's last character counts, not the result's", false, 0, "%s", "a\n", "a\n\n", 0},
        {"empty result, errno set", false, ENOENT, "%s", "", ": " + enoent + "\n", 0},
        {"_error2 ignores errno and keeps it", true, ENOENT, "x%s", "", "x\n", ENOENT},
        {"_error2 adds no second newline", true, 0, "done%s\n", "", "done\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        th_clear_log();
        errno = c.err;
        int r = c.plain ? _error2(c.fmt, c.arg) : _error(c.fmt, c.arg);
        int after = errno;
        EXPECT_EQ(r, 1);
        EXPECT_EQ(after, c.errno_after);
        EXPECT_EQ(th_log(), (std::vector<LogEntry>{{"error", c.expect}}));
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-security"
TEST_F(Misc, EmptyAndNullFormats) {
    errno = 0;
    EXPECT_EQ(_error2(""), 1);
    EXPECT_EQ(th_log(), (std::vector<LogEntry>{{"error", ""}}));

    th_clear_log();
    const char *none = nullptr;
    errno = ENOENT;
    EXPECT_EQ(_error(none), 1);
    EXPECT_EQ(errno, 0);
    errno = ENOENT;
    EXPECT_EQ(_error2(none), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(th_log().empty());
}
#pragma GCC diagnostic pop

TEST_F(Misc, PrognameLeadsEveryMessage) {
    static const char path[] = "/opt/agent/bin/cfgreader";
    setprogname(path);
    EXPECT_STREQ(progname, "cfgreader");
    EXPECT_EQ(progname, path + strlen("/opt/agent/bin/"));  // no copy
    errno = ENOENT;
    _error("%s", "lost");
    _error2("%s", "plain");
    EXPECT_EQ(th_log_texts(),
              (std::vector<std::string>{"cfgreader: lost: " + errtext(ENOENT) + "\n", "cfgreader: plain\n"}));

    setprogname("noslash");
    EXPECT_STREQ(progname, "noslash");
}

TEST_F(Misc, LongDiagnosticIsCutButKeepsItsTail) {
    const std::string big(3000, 'a');
    setprogname("prog");
    for (int err : {0, ENOENT}) {
        SCOPED_TRACE(err);
        th_clear_log();
        errno = err;
        _error("%s", big.c_str());
        ASSERT_EQ(th_log().size(), 1u);
        const std::string &m = th_log()[0].text;
        const std::string tail = err ? ": " + errtext(err) + "\n" : "\n";
        EXPECT_EQ(m.size(), 1023u);
        EXPECT_EQ(m.compare(0, 6, "prog: "), 0);
        EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
        EXPECT_EQ(m.find_first_not_of('a', 6), m.size() - tail.size());
    }
    // A message that just fits is not cut.
    th_clear_log();
    setprogname(nullptr);
    const std::string fits(1022, 'b');
    _error2("%s", fits.c_str());
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{fits + "\n"}));
}

TEST_F(Misc, AssertionAndExitUnwindToTheHost) {
    int line = 0;
    bool fatal = th_fatal([&] {
        line = __LINE__ + 1;
        CONFIGD_ASSERT(line == 0);
    });
    EXPECT_TRUE(fatal);
    EXPECT_EQ(th_log_texts(),
              (std::vector<std::string>{"Assertion failed [line == 0], " + std::string(__FILE__) + ", line " +
                                        std::to_string(line) + "\n"}));
    th_clear_log();
    EXPECT_FALSE(th_fatal([] { CONFIGD_ASSERT(1 + 1 == 2); }));
    EXPECT_TRUE(th_fatal([] { do_exit(1); }));
    EXPECT_TRUE(th_log().empty());
}

/* ---- allocators --------------------------------------------------------- */

TEST_F(Misc, CopiesAndNullTexts) {
    EXPECT_EQ(cfstrdup(nullptr), nullptr);
    EXPECT_EQ(cfstrndup(nullptr, 3), nullptr);
    EXPECT_EQ(configd_alloc_count(), 0);  // a null text allocates nothing

    char *d = cfstrdup("probe");
    EXPECT_STREQ(d, "probe");
    free(d);
    char *n = cfstrndup("sixlet", 3);
    EXPECT_STREQ(n, "six");
    free(n);
    // The source need not be terminated within the length (ASan checks the read).
    const char raw[4] = {'a', 'b', 'c', 'd'};
    n = cfstrndup(raw, sizeof(raw));
    EXPECT_STREQ(n, "abcd");
    free(n);
    n = cfstrndup("ab", 10);
    EXPECT_STREQ(n, "ab");
    free(n);
    void *z = cfmalloc(0);
    EXPECT_NE(z, nullptr);
    free(z);
    EXPECT_TRUE(th_log().empty());
}

TEST_F(Misc, CallocGivesZeroedBytes) {
    unsigned char *p = static_cast<unsigned char *>(cfcalloc(3, 7));
    for (int i = 0; i < 21; ++i) EXPECT_EQ(p[i], 0) << i;
    free(p);
    p = static_cast<unsigned char *>(cfcalloc(100, 33));
    for (int i = 0; i < 3300; ++i) ASSERT_EQ(p[i], 0) << i;
    free(p);
}

TEST_F(Misc, BzeroClearsExactlyTheRange) {
    struct {
        size_t off, len;
    } cases[] = {{3, 17}, {0, 16}, {1, 15}, {5, 0}, {0, 64}, {7, 1}, {4, 33}, {8, 24}};
    alignas(8) unsigned char buf[80];
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.off << "+" << c.len);
        memset(buf, 0xAA, sizeof(buf));
        cfbzero(buf + c.off, c.len);
        for (size_t i = 0; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], (i >= c.off && i < c.off + c.len) ? 0 : 0xAA) << i;
    }
}

// Every allocator's exhausted-memory road: the fixed message with the
// system's out-of-memory text, then the fatal exit.
TEST_F(Misc, ExhaustedMemoryIsFatalWithItsMessage) {
    struct {
        const char *msg;
        void (*call)();
    } cases[] = {
        {"malloc", [] { free(cfmalloc(10)); }},
        {"calloc", [] { free(cfcalloc(2, 5)); }},
        {"strdup (malloc)", [] { free(cfstrdup("x")); }},
        {"strdup (malloc)", [] { free(cfstrndup("xyz", 2)); }},
    };
    const std::string oom = ": " + errtext(ENOMEM) + "\n";
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        th_clear_log();
        configd_fail_alloc(1, 0);
        EXPECT_TRUE(th_fatal([&] { c.call(); }));
        EXPECT_EQ(th_log_texts(), (std::vector<std::string>{c.msg + oom}));
        EXPECT_EQ(errno, 0);
        // Once only: the next allocation succeeds.
        th_clear_log();
        EXPECT_FALSE(th_fatal([&] { c.call(); }));
        EXPECT_TRUE(th_log().empty());
    }
    // With progname the prefix comes first.
    setprogname("agent");
    th_clear_log();
    configd_fail_alloc(1, 0);
    EXPECT_TRUE(th_fatal([] { free(cfmalloc(1)); }));
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"agent: malloc" + oom}));
}

TEST_F(Misc, OverflowingCallocIsExhaustedMemory) {
    const std::string expect = "calloc: " + errtext(ENOMEM) + "\n";
    struct {
        size_t count, size;
    } cases[] = {{SIZE_MAX / 2 + 2, 2}, {2, SIZE_MAX / 2 + 2}, {SIZE_MAX, SIZE_MAX}};
    for (auto c : cases) {
        th_clear_log();
        EXPECT_TRUE(th_fatal([&] { free(cfcalloc(c.count, c.size)); }));
        EXPECT_EQ(th_log_texts(), (std::vector<std::string>{expect}));
    }
    th_clear_log();
    EXPECT_TRUE(th_fatal([] { free(cfstrndup("x", SIZE_MAX)); }));
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"strdup (malloc): " + errtext(ENOMEM) + "\n"}));
}

TEST_F(Misc, FailureHookCountsOnceOrPersistently) {
    std::vector<void *> got;
    auto three = [&] {
        for (int i = 0; i < 3; ++i) got.push_back(cfmalloc(4));
    };
    configd_fail_alloc(2, 0);
    EXPECT_TRUE(th_fatal([&] { three(); }));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(configd_alloc_count(), 2);
    EXPECT_FALSE(th_fatal([&] { three(); }));  // the third and later succeed again
    EXPECT_EQ(got.size(), 4u);

    configd_fail_alloc(2, 1);
    got.push_back(cfmalloc(4));
    EXPECT_TRUE(th_fatal([] { free(cfmalloc(4)); }));
    EXPECT_TRUE(th_fatal([] { free(cfmalloc(4)); }));
    configd_fail_alloc(0, 0);
    EXPECT_EQ(configd_alloc_count(), 0);
    EXPECT_FALSE(th_fatal([] { free(cfmalloc(4)); }));
    EXPECT_EQ(configd_alloc_count(), 1);
    for (void *p : got) free(p);
}

/* ---- text helpers ------------------------------------------------------- */

TEST_F(Misc, NaturalOrder) {
    struct {
        const char *a, *b;
        int expect;  // sign of strnumcmp(a, b)
    } cases[] = {
        {"cpu(2)", "cpu(10)", -1}, {"unit9", "unit10", -1},  // 9 against 0x10
        {"unit100", "unit1f", -1},                           // '0' against 'f' as characters
        {"name8", "name1f", -1},                             // 8 against 0x1f
        {"sd@0,0", "sd@0,0", 0},   {"", "", 0},
        {"abc", "abcd", -1},       {"a-1", "a-2", -1},  // the common '-' is skipped: 1 against 2
        {"x-0z", "x0y", 1},                             // -0 equals 0, so z and y decide
        {"a01b", "a1c", -1},                            // equal numbers: compare on from their ends
        {"a01b", "a1b", 0},        {"x-y", "x-1", 1},   // '-' before a letter is no number
        {"a\xe9", "ab", -1},                            // characters compare signed
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(sign(strnumcmp(c.a, c.b)), c.expect);
        EXPECT_EQ(sign(strnumcmp(c.b, c.a)), -c.expect);
    }
    const char *same = "board(1)";
    EXPECT_EQ(strnumcmp(same, same), 0);
}

TEST_F(Misc, ListMatchesNameOrNameWithInstance) {
    const char *const list[] = {"board", "cdrom0", nullptr};
    struct {
        const char *text;
        const char *expect;
    } cases[] = {
        {"board", list[0]}, {"board(2)", list[0]}, {"cdrom0(1)", list[1]}, {"boardx", nullptr},
        {"cdrom", nullptr}, {"", nullptr},         {"boar", nullptr},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strinlist(list, c.text), c.expect);
    }
    const char *const empty[] = {nullptr};
    EXPECT_EQ(strinlist(empty, "board"), nullptr);
}

TEST_F(Misc, StaticBuffersAreSharedAndBounded) {
    char *first = make_devname("board", "3");
    EXPECT_STREQ(first, "board(3)");
    char *second = makekey_ni("sd", 12);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "sd12");
    EXPECT_STREQ(makekey_nii("ssd", 1, 2), "ssd1+2");
    EXPECT_STREQ(makekey_niii("pln", 0, -1, 7), "pln0+-1+7");

    char *n = itoa(-5);
    EXPECT_STREQ(n, "-5");
    EXPECT_EQ(itoa(INT_MIN), n);
    EXPECT_STREQ(n, "-2147483648");

    // Results that do not fit are cut to the 255 characters the buffer holds.
    const std::string big(400, 'k');
    const std::string cut = big.substr(0, 255);
    EXPECT_EQ(std::string(makekey_ni(big.c_str(), 1)), cut);
    EXPECT_EQ(std::string(make_devname("n", big.c_str())), "n(" + big.substr(0, 253));
}

// The decimal texts and the keys are those of the system's formatter, cut
// where it cuts, for the extreme numbers and names around the buffer's size.
TEST_F(Misc, DecimalTextsAndKeysAreThoseOfTheFormatter) {
    char want[512];
    for (int v : {0, 1, -1, 9, 10, -10, 12345, INT_MAX, INT_MIN, INT_MIN + 1}) {
        snprintf(want, sizeof(want), "%d", v);
        EXPECT_STREQ(itoa(v), want) << v;
        for (size_t len : {0u, 1u, 244u, 245u, 250u, 254u, 255u, 256u, 300u}) {
            std::string name(len, 'd');
            snprintf(want, 256, "%s%d", name.c_str(), v);
            EXPECT_STREQ(makekey_ni(name.c_str(), v), want) << len << " " << v;
        }
    }
    EXPECT_STREQ(makekey_ni(nullptr, 7), "7");
    // A key made from the previous key.
    makekey_ni("sd", 1);
    EXPECT_STREQ(makekey_ni(makekey_ni("sd", 1), 2), "sd12");
}

// Texts formed by hand give what the formatter gives for "%s%lld" and
// "%s%llu", cut at every buffer size where it cuts.
TEST_F(Misc, HandFormedTextsAreThoseOfTheFormatter) {
    const long long nums[] = {0, 7, -7, 1234567, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1};
    char want[64], got[64];
    for (long long v : nums)
        for (size_t cap = 1; cap <= 24; cap++) {
            snprintf(want, cap, "%s%lld", "name", v);
            text_buf t = text_start(got, cap);
            text_str(t, "name");
            text_num(t, v);
            EXPECT_STREQ(got, want) << v << " in " << cap;
            EXPECT_EQ(t.len, strlen(want));
            snprintf(want, cap, "%llu kbytes", (unsigned long long)v);
            t = text_start(got, cap);
            text_unum(t, (unsigned long long)v);
            text_str(t, " kbytes");
            EXPECT_STREQ(got, want) << v << " in " << cap;
        }
    // make_devname of texts that are themselves in the key buffer.
    char *key = makekey_ni("sd", 3);
    EXPECT_STREQ(make_devname(key, key), "sd3(sd3)");
}

TEST_F(Misc, ReplaceCharsInPlace) {
    char s[] = "a,b,,c";
    replace_chars(s, ',', ' ');
    EXPECT_STREQ(s, "a b  c");
    replace_chars(s, 'z', 'y');
    EXPECT_STREQ(s, "a b  c");
    char e[] = "";
    replace_chars(e, 'a', 'b');
    EXPECT_STREQ(e, "");
}

TEST_F(Misc, PhysicalPathTrim) {
    struct {
        const char *full, *expect;
    } cases[] = {
        {"/devices/pci@1f,0/pci@1/scsi@3/sd@0,0", "/pci@1f,0/pci@1/scsi@3/sd@0,0"},
        {"/devices/ssm@0,0/pci@18,700000/scsi@2/st@4,0", "/pci@18,700000/scsi@2/st@4,0"},
        {"/var/tmp/x", "/var/tmp/x"},
        {"/a/b/ssm", "/b/ssm"},
        {"/devices/ssm@0,0", ""},
        {"/devices", ""},
    };
    for (auto c : cases) {
        char out[1024];
        physical_path_trim(c.full, out, sizeof(out));
        EXPECT_STREQ(out, c.expect) << c.full;
    }
    char small[8];
    physical_path_trim("/devices/pci@1f,0", small, sizeof(small));
    EXPECT_STREQ(small, "/pci@1f");
}

/* ---- link resolution ---------------------------------------------------- */

std::string getcwd_str() {
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
}

// A small device tree in a temporary directory: a device node below
// devices/ and links into it from dev/rdsk and dev/dsk.
class PhysicalName : public Misc {
protected:
    std::string root;    // as created
    std::string real;    // as getcwd reports it
    std::string device;  // the device's expected physical name
    std::string saved_cwd;

    void SetUp() override {
        Misc::SetUp();
        char tmpl[] = "/tmp/cfgphysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        char *r = realpath(tmpl, nullptr);
        real = r;
        free(r);
        saved_cwd = getcwd_str();
        mk("devices");
        mk("devices/pci@1f,0");
        mk("devices/pci@1f,0/scsi@3");
        touch("devices/pci@1f,0/scsi@3/sd@0,0:a,raw");
        mk("dev");
        mk("dev/rdsk");
        mk("dev/dsk");
        ln("../../devices/pci@1f,0/scsi@3/sd@0,0:a,raw", "dev/rdsk/c0t0d0s0");
        ln("../rdsk/c0t0d0s0", "dev/dsk/c0t0d0s0");  // link to a link
        ln("c0t0d0s0", "dev/rdsk/alias");            // target without '/'
        ln(root + "/devices/pci@1f,0/scsi@3/sd@0,0:a,raw", "dev/rdsk/abs");
        ln("../../devices/nothing:a", "dev/rdsk/gone");  // dangling
        ln("loop2", "dev/rdsk/loop1");
        ln("loop1", "dev/rdsk/loop2");
        device = real + "/devices/pci@1f,0/scsi@3/sd@0,0";
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        Misc::TearDown();
    }
    void mk(const std::string &p) { ASSERT_EQ(mkdir((root + "/" + p).c_str(), 0755), 0); }
    void touch(const std::string &p) {
        int fd = open((root + "/" + p).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void ln(const std::string &target, const std::string &p) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + p).c_str()), 0);
    }
    // get_physical_name, checking that the working directory is restored.
    std::string resolve(const std::string &p) {
        std::string before = getcwd_str();
        std::string got = get_physical_name(p.c_str());
        EXPECT_EQ(getcwd_str(), before) << p;
        return got;
    }
};

TEST_F(PhysicalName, LinksResolveToTheDeviceWithoutMinor) {
    for (const char *p : {"dev/rdsk/c0t0d0s0", "dev/dsk/c0t0d0s0", "dev/rdsk/alias", "dev/rdsk/abs"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(resolve(root + "/" + p), device);
    }
    EXPECT_TRUE(th_log().empty());
}

TEST_F(PhysicalName, RelativePathsResolveFromTheCurrentDirectory) {
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(resolve("dev/rdsk/c0t0d0s0"), device);
    ASSERT_EQ(chdir((root + "/dev/rdsk").c_str()), 0);
    EXPECT_EQ(resolve("c0t0d0s0"), device);
    EXPECT_TRUE(th_log().empty());
}

TEST_F(PhysicalName, UnresolvableNamesGiveTheEmptyText) {
    // No link followed, a dangling link and a loop of links: empty, silently.
    for (const char *p :
         {"devices/pci@1f,0/scsi@3/sd@0,0:a,raw", "dev/rdsk/gone", "dev/rdsk/loop1", "dev/rdsk/missing"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(resolve(root + "/" + p), "");
    }
    EXPECT_TRUE(th_log().empty());

    // A directory that is not there is reported with the system's reason.
    EXPECT_EQ(resolve(root + "/none/c0t0d0s0"), "");
    EXPECT_EQ(th_log_texts(),
              (std::vector<std::string>{"cannot chdir() to " + root + "/none: " + errtext(ENOENT) + "\n"}));
    // A previous result does not survive a failed call.
    EXPECT_EQ(resolve(root + "/dev/rdsk/c0t0d0s0"), device);
    EXPECT_EQ(resolve(root + "/dev/rdsk/gone"), "");
}

TEST_F(PhysicalName, LongChainsAndOverlongNames) {
    // A chain of 30 links still resolves (the system allows it).
    std::string prev = "c0t0d0s0";
    for (int i = 0; i < 30; ++i) {
        std::string name = "hop" + std::to_string(i);
        ln(prev, "dev/rdsk/" + name);
        prev = name;
    }
    EXPECT_EQ(resolve(root + "/dev/rdsk/" + prev), device);

    // A name longer than the work areas is not resolvable and nothing is
    // written past them (ASan watches).
    std::string longname = root + "/dev/rdsk/" + std::string(1500, 'q');
    EXPECT_EQ(resolve(longname), "");
    std::string longdir = root + "/" + std::string(1500, 'd') + "/x";
    th_clear_log();
    EXPECT_EQ(resolve(longdir), "");
    ASSERT_EQ(th_log().size(), 1u);
    EXPECT_EQ(th_log()[0].text.size(), 1023u);
    EXPECT_EQ(th_log()[0].text.compare(0, 18, "cannot chdir() to "), 0);
}

/* ---- whole-file reading ------------------------------------------------- */

class ReadFile : public Misc {
protected:
    std::string dir;
    void SetUp() override {
        Misc::SetUp();
        char tmpl[] = "/tmp/cfgreadXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        Misc::TearDown();
    }
    std::string put(const char *name, const std::string &text) {
        std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
};

TEST_F(ReadFile, ReadsWholeFileThenReportsUnchanged) {
    std::string p = put("path_to_inst", "\"/pci@1f,0\" 0 \"pcipsy\"\n#x\n\nlast");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);

    file_image img = {nullptr, -7, -7, 0};
    EXPECT_EQ(read_file(p.c_str(), &img), (int)st.st_size);
    ASSERT_NE(img.buf, nullptr);
    EXPECT_EQ(std::string(img.buf), "\"/pci@1f,0\" 0 \"pcipsy\"\n#x\n\nlast");
    EXPECT_EQ(img.size, (int)st.st_size);
    EXPECT_EQ(img.nlines, 3);
    EXPECT_EQ(img.mtime, st.st_mtime);

    // Not newer than the stored time: -2 and the image stays as it was.
    file_image keep = img;
    EXPECT_EQ(read_file(p.c_str(), &img), -2);
    EXPECT_EQ(img.buf, keep.buf);
    EXPECT_EQ(img.size, keep.size);
    EXPECT_EQ(img.nlines, keep.nlines);
    EXPECT_EQ(img.mtime, keep.mtime);
    free(img.buf);

    // Newer than the stored time: read again.
    img.mtime = st.st_mtime - 1;
    EXPECT_EQ(read_file(p.c_str(), &img), (int)st.st_size);
    EXPECT_EQ(img.mtime, st.st_mtime);
    free(img.buf);
    EXPECT_TRUE(th_log().empty());
}

TEST_F(ReadFile, EmptyFileGivesOneByteBuffer) {
    std::string p = put("empty", "");
    file_image img = {nullptr, -1, -1, 0};
    EXPECT_EQ(read_file(p.c_str(), &img), 0);
    ASSERT_NE(img.buf, nullptr);
    EXPECT_EQ(img.buf[0], '\0');
    EXPECT_EQ(img.size, 0);
    EXPECT_EQ(img.nlines, 0);
    free(img.buf);
}

TEST_F(ReadFile, UnreadableContentFailsAndReleasesTheBuffer) {
    // A directory opens and has a size, but cannot be read: -1, nothing leaks.
    file_image img = {nullptr, 0, 0, 0};
    int r = read_file(dir.c_str(), &img);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(img.buf, nullptr);
    EXPECT_TRUE(th_log().empty());
}

// Exhausted memory while the file is open: the fatal exit leaves the
// descriptor to misc_recover, which closes it; the loop fails each
// allocation in turn until the read completes.
TEST_F(ReadFile, AllocationFailureLeavesNothingBehind) {
    std::string p = put("f", "one\ntwo\n");
    file_image img = {nullptr, 0, 0, 0};
    int r = 0;
    for (long n = 1;; ++n) {
        int probe = open("/dev/null", O_RDONLY);  // the lowest free descriptor
        ASSERT_GE(probe, 0);
        close(probe);
        th_clear_log();
        configd_fail_alloc(n, 0);
        const char *path = p.c_str();
        bool fatal = th_fatal([&] { r = read_file(path, &img); });
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        EXPECT_EQ(th_log_texts(), (std::vector<std::string>{"malloc: " + errtext(ENOMEM) + "\n"}));
        EXPECT_NE(fcntl(probe, F_GETFD), -1);  // read_file's descriptor, left open
        misc_recover();
        EXPECT_EQ(fcntl(probe, F_GETFD), -1);
        misc_recover();  // nothing left: harmless
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(r, 8);
    EXPECT_EQ(img.nlines, 2);
    free(img.buf);
}

// A missing file is tried six times with pauses of 1 to 5 seconds through
// the layer's sleep. The running system's sleep really waits (15 seconds), so
// this runs on a simulated machine, whose clock advances at once.
TEST_F(ReadFile, MissingFileFailsAfterRetries) {
    std::string desc = put("machine.json", R"({"files": {"/etc/present": "here\n"}})");
    char err[512] = "";
    ASSERT_EQ(configd_machine_load(desc.c_str(), err, sizeof err), 0) << err;

    file_image img = {nullptr, -7, -7, 0};
    time_t before = sif_time(nullptr);
    EXPECT_EQ(read_file("/etc/missing", &img), -1);
    EXPECT_EQ(sif_time(nullptr) - before, 1 + 2 + 3 + 4 + 5);
    EXPECT_EQ(img.buf, nullptr);
    EXPECT_EQ(img.size, -7);

    // A file that is there is read at the first attempt, without a pause.
    before = sif_time(nullptr);
    EXPECT_EQ(read_file("/etc/present", &img), 5);
    EXPECT_EQ(sif_time(nullptr), before);
    EXPECT_STREQ(img.buf, "here\n");
    free(img.buf);
    EXPECT_TRUE(th_log().empty());
    configd_machine_native();
}

}  // namespace

// ---- record arenas ---------------------------------------------------------------

namespace {

// Runs the arenas themselves, also in sanitizer builds (whose default gives
// every record a block of its own).
class Arena : public Misc {
protected:
    void SetUp() override {
        Misc::SetUp();
        saved = cf_arena_direct;
        cf_arena_direct = 0;
    }
    void TearDown() override {
        cf_arena_direct = saved;
        Misc::TearDown();
    }
    int saved = 0;
};

constexpr size_t kRecord = 96;  // about a tree node

std::vector<void *> cut(int arena, size_t n) {
    std::vector<void *> v;
    for (size_t i = 0; i < n; i++) v.push_back(cf_arena_calloc(arena, kRecord));
    return v;
}

void release(std::vector<void *> &v) {
    for (void *p : v) cf_free_record(p);
    v.clear();
}

}  // namespace

// Records are zero-filled and told from malloc's blocks; cf_free_record
// frees either kind.
TEST_F(Arena, RecordsAreZeroFilledAndToldFromBlocksOfTheirOwn) {
    std::vector<void *> v = cut(CF_ARENA_TREE, 3);
    for (void *p : v) {
        EXPECT_EQ(cf_arena_owns(p), 1);
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < kRecord; i++) ASSERT_EQ(b[i], 0);
        memset(p, 0xa5, kRecord);
    }
    void *own = cfcalloc(1, kRecord);
    EXPECT_EQ(cf_arena_owns(own), 0);
    EXPECT_EQ(cf_arena_owns(nullptr), 0);
    cf_free_record(own);
    cf_free_record(nullptr);
    release(v);
    // A node a module made with cfcalloc, holding properties from the arena.
    devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof *n));
    n->dt_name = cfstrdup("fan(0)");
    devtree_addprop(n, "status", "ok");
    EXPECT_EQ(cf_arena_owns(n->dt_props), 1);
    EXPECT_EQ(cf_arena_owns(n->dt_props->dp_name), 0);  // owned texts are blocks of their own
    free_devtree_node(n);
}

// Emptied chunks are used again, by the same arena or another: a second
// round of as many records makes no new chunk.
TEST_F(Arena, EmptiedChunksServeEveryArena) {
    std::vector<void *> v = cut(CF_ARENA_CACHE, 20000);
    long chunks = cf_arena_chunks();
    EXPECT_GE(chunks, 7);  // 20,000 records of 96 bytes take more than 7 chunks of 256 KiB
    release(v);
    // The other arena may keep one chunk of its own as the one it cuts from.
    v = cut(CF_ARENA_KDEV, 20000);
    release(v);
    EXPECT_LE(cf_arena_chunks(), chunks + 1);
    chunks = cf_arena_chunks();
    for (int round = 0; round < 4; round++) {
        v = cut(round % 2 ? CF_ARENA_CACHE : CF_ARENA_KDEV, 20000);
        release(v);
    }
    EXPECT_EQ(cf_arena_chunks(), chunks);
}

// The failure hook reaches the record and the chunk it needs: each fails
// with cfcalloc's message, and the arena serves afterwards as before.
TEST_F(Arena, ExhaustedMemoryAtTheRecordOrItsChunkIsFatal) {
    const std::string oom = "calloc: " + errtext(ENOMEM) + "\n";
    configd_fail_alloc(1, 0);
    EXPECT_TRUE(th_fatal([] { cf_arena_calloc(CF_ARENA_KDEV, kRecord); }));
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{oom}));
    // Every allocation after the record's own fails: records are cut until
    // one needs a new chunk, which then fails.
    // Records are cut until a new chunk is made: the pool is empty then.
    std::vector<void *> v;
    for (long at = cf_arena_chunks(); cf_arena_chunks() == at;)
        v.push_back(cf_arena_calloc(CF_ARENA_KDEV, kRecord));
    long chunks = cf_arena_chunks();
    bool chunk_failed = false;
    for (int i = 0; i < 20000 && !chunk_failed; i++) {
        th_clear_log();
        configd_fail_alloc(2, 1);
        void *p = nullptr;
        chunk_failed = th_fatal([&] { p = cf_arena_calloc(CF_ARENA_KDEV, kRecord); });
        configd_fail_alloc(0, 0);
        if (p != nullptr) v.push_back(p);
    }
    ASSERT_TRUE(chunk_failed);
    EXPECT_EQ(th_log_texts(), (std::vector<std::string>{oom}));
    EXPECT_EQ(cf_arena_chunks(), chunks);
    v.push_back(cf_arena_calloc(CF_ARENA_KDEV, kRecord));
    EXPECT_EQ(cf_arena_owns(v.back()), 1);
    release(v);
}
