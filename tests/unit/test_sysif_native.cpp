// The native backend: the running system's pass-through services, and, on
// an empty root prefix, the platform services it reports absent.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "configd/kvm.h"
#include "sysif/sysif.h"

namespace {

// The running system.
class Native : public ::testing::Test {
protected:
    // The machine in force is shared by the process, so each test selects the native one itself
    // instead of relying on what ran before. A null root shows that no described machine is
    // active; if it is not null, the fatal assertion keeps the test body from running.
    void SetUp() override {
        configd_machine_native();
        ASSERT_EQ(configd_machine_root(), nullptr);
    }
};

// An empty root prefix: a Linux machine without anything the probe reads.
class EmptyRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/configd-empty-root-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        char err[256] = "";
        ASSERT_EQ(configd_machine_sysroot(root_.c_str(), err, sizeof err), 0) << err;
        // A prefix is not the root of a described machine, so the root is still reported as null.
        ASSERT_EQ(configd_machine_root(), nullptr);
    }
    // Goes back to the native system before the prefix directory disappears. rmdir removes only an
    // empty directory, which holds as long as no test writes below the prefix.
    void TearDown() override {
        configd_machine_native();
        rmdir(root_.c_str());
    }
    std::string root_;
};

TEST_F(Native, SysinfoComesFromUnameAndTheHostName) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char host[256];
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    char buf[300];
    // The result counts the terminating NUL, hence the + 1. The buffer is larger than host, so the
    // name cannot be cut.
    EXPECT_EQ(sif_sysinfo(SI_HOSTNAME, buf, sizeof buf), static_cast<long>(strlen(host) + 1));
    EXPECT_STREQ(buf, host);
    // SI_MACHINE and SI_ARCHITECTURE both expect the machine field of uname.
    const struct {
        int cmd;
        const char *want;
    } answers[] = {{SI_SYSNAME, u.sysname},
                   {SI_RELEASE, u.release},
                   {SI_VERSION, u.version},
                   {SI_MACHINE, u.machine},
                   {SI_ARCHITECTURE, u.machine}};
    for (const auto &a : answers) {
        ASSERT_GT(sif_sysinfo(a.cmd, buf, sizeof buf), 0) << a.cmd;
        EXPECT_STREQ(buf, a.want);
    }
}

TEST_F(EmptyRoot, NoPlatformNameOrSerialNumber) {
    char buf[64];
    for (int cmd : {SI_PLATFORM, SI_HW_SERIAL}) {
        EXPECT_EQ(sif_sysinfo(cmd, buf, sizeof buf), -1);
        // errno is read directly after the failing call, before another call can change it.
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(EmptyRoot, PlatformServicesAreAbsent) {
    EXPECT_EQ(sif_open("/dev/openprom", O_RDONLY), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(sif_di_init("/", DINFOCPYALL), DI_NODE_NIL);
    EXPECT_EQ(errno, ENXIO);
    // The prefix directory is empty, yet this open succeeds: the prefix does not apply to ordinary
    // paths. The descriptor then serves as one that is neither a described device nor a stream.
    int fd = sif_open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned char rec[DKIOCINFO_SIZE];
    /* The running system's own request values (its headers included beside
       the layer's) are none of the layer's requests either. */
    for (unsigned long req :
         {(unsigned long)DKIOCINFO, (unsigned long)SIF_MTIOCGET, (unsigned long)MTIOCGETDRIVETYPE,
          (unsigned long)OPROMNEXT, (unsigned long)MTIOCGET, (unsigned long)SIOCGIFCONF}) {
        EXPECT_EQ(sif_ioctl(fd, req, rec), -1) << req;
        EXPECT_EQ(errno, ENOTTY) << req;
    }
    // Eight bytes of control data, so the refusal with ENOSTR comes from the kind of descriptor
    // and not from an empty message.
    struct strbuf ctl = {0, 8, reinterpret_cast<char *>(rec)};
    EXPECT_EQ(sif_putmsg(fd, &ctl, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSTR);
    EXPECT_EQ(sif_getmsg(fd, &ctl, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOSTR);
    sif_close(fd);
    // Zeroed because the list ends at the entry without a name, here the second one.
    struct nlist nl[2] = {};
    nl[0].n_name = "hz";
    EXPECT_EQ(sif_nlist("/dev/ksyms", nl), -1);
    EXPECT_EQ(sif_volmgt_symname("/dev/null"), nullptr);
}

TEST_F(Native, InterfaceRequestsAreTranslated) {
    int s = sif_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) GTEST_SKIP() << "no datagram sockets here: " << strerror(errno);
    // Starts at -1 so that a request that succeeds without storing a count is noticed.
    int n = -1;
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFNUM, &n), 0);
    ASSERT_GE(n, 0);
    // Room for one entry more than counted. The length that comes back must then shrink to n
    // entries, which shows that it was set and not just left at the buffer's size.
    std::string buf((n + 1) * sizeof(sif_ifreq), '\0');
    sif_ifconf ic = {static_cast<int>(buf.size()), buf.data()};
    ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFCONF, &ic), 0);
    EXPECT_EQ(ic.ic_len, static_cast<int>(n * sizeof(sif_ifreq)));
    for (int i = 0; i < n; i++) {
        sif_ifreq r;
        // Copied out, because the bytes of a string are not sif_ifreq objects and need not be
        // aligned for them.
        memcpy(&r, buf.data() + i * sizeof r, sizeof r);
        // Checked before the name is used as a C string below.
        EXPECT_NE(memchr(r.ir_name, '\0', sizeof r.ir_name), nullptr);
        // Only the name goes in; the address starts as zero, so a match with the list entry must
        // come from the request itself.
        sif_ifreq q = {};
        memcpy(q.ir_name, r.ir_name, sizeof q.ir_name);
        ASSERT_EQ(sif_ioctl(s, SIF_SIOCGIFADDR, &q), 0) << r.ir_name;
        EXPECT_EQ(q.ir_addr.sin_family, AF_INET);
        EXPECT_EQ(q.ir_addr.sin_addr, r.ir_addr.sin_addr) << r.ir_name;
        if (strcmp(r.ir_name, "lo") == 0) {
            EXPECT_EQ(q.ir_addr.sin_addr, htonl(INADDR_LOOPBACK));
        }
    }
    sif_ifreq q = {};
    strcpy(q.ir_name, "no-such-if9");
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFADDR, &q), -1);
    // A null argument must be refused with EINVAL and not followed.
    EXPECT_EQ(sif_ioctl(s, SIF_SIOCGIFCONF, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    sif_close(s);
}

TEST_F(Native, FilesTimeAndProcessorsPassThrough) {
    char a[PATH_MAX], b[PATH_MAX];
    ASSERT_NE(getcwd(a, sizeof a), nullptr);
    ASSERT_NE(sif_getcwd(b, sizeof b), nullptr);
    EXPECT_STREQ(a, b);
    struct stat st;
    ASSERT_EQ(sif_stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    time_t now = time(nullptr);
    // The two clocks are read one after the other and a second may pass in between, so a
    // difference of up to 2 is accepted.
    EXPECT_LE(std::abs(static_cast<long>(sif_time(nullptr) - now)), 2);
    // ctime_r needs 26 bytes, and each call gets its own buffer so that the comparison is not of
    // one buffer with itself.
    char c1[26], c2[26];
    EXPECT_STREQ(sif_ctime_r(&now, c1), ctime_r(&now, c2));
    EXPECT_EQ(sif_sleep(0), 0u);
    processor_info_t pi;
    ASSERT_EQ(sif_processor_info(0, &pi), 0);
    EXPECT_EQ(pi.pi_state, P_ONLINE);
    // One id below the valid range and one, 1048576, far above it; both must fail.
    EXPECT_EQ(sif_processor_info(-1, &pi), -1);
    EXPECT_EQ(sif_processor_info(1 << 20, &pi), -1);
    sif_statvfs_t v;
    ASSERT_EQ(sif_statvfs("/", &v), 0);
    EXPECT_GT(v.f_blocks, 0u);
    EXPECT_EQ(sif_statvfs("/no/such/dir", &v), -1);
}

}  // namespace
