// The change descriptor (configd_machine_change_fd): what wakes it and what
// the drain counts, for a simulated machine's description file and for the
// running system. Each case runs in a child of its own, since the layer
// keeps one descriptor for the life of the process.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "configd/configd.h"
#include "fakeroot.h"
#include "isolated.h"

namespace fs = std::filesystem;

namespace {

const std::string server_json = std::string(CONFIGD_SOURCE_DIR) + "/machines/server.json";

bool readable(int fd, int ms = 0) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

}  // namespace

// Saving the description wakes the descriptor, whether it is written in
// place or renamed over; another file of its directory wakes it but is not
// counted; a drain leaves it quiet.
TEST(ChangeFd, ADescriptionFileSavedIsAChangeAndItsNeighboursAreNot) {
    run_isolated([] {
        char tmpl[] = "/tmp/test_change_fd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl, path = dir + "/m.json";
        fs::copy_file(server_json, path);
        char err[512];
        ASSERT_EQ(configd_machine_load(path.c_str(), err, sizeof err), 0) << err;
        int fd = configd_machine_change_fd();
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(configd_machine_change_fd(), fd) << "one descriptor for the life of the process";
        EXPECT_EQ(configd_machine_change_drain(), 0);
        EXPECT_FALSE(readable(fd));

        std::ofstream(dir + "/other.json") << "{}";
        EXPECT_TRUE(readable(fd, 5000));
        EXPECT_EQ(configd_machine_change_drain(), 0);

        std::ofstream(path, std::ios::app) << " ";
        EXPECT_TRUE(readable(fd, 5000));
        EXPECT_EQ(configd_machine_change_drain(), 1);
        EXPECT_FALSE(readable(fd));

        fs::copy_file(server_json, dir + "/m.json.new");
        fs::rename(dir + "/m.json.new", path);
        EXPECT_TRUE(readable(fd, 5000));
        EXPECT_EQ(configd_machine_change_drain(), 1);
        fs::remove_all(dir);
    });
}

// Below a root prefix there is nothing of the running system to watch.
TEST(ChangeFd, ARootPrefixHasNoDescriptor) {
    run_isolated([] {
        FakeRoot fr;
        fr.cpus(1, "0");
        char err[512];
        ASSERT_EQ(configd_machine_sysroot(fr.path().c_str(), err, sizeof err), 0) << err;
        errno = 0;
        EXPECT_EQ(configd_machine_change_fd(), -1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_EQ(configd_machine_change_drain(), -1);
    });
}

// On the running system only the kernel's messages count: a process that
// sends to the descriptor's netlink sockets wakes it but changes nothing.
TEST(ChangeFd, MessagesThatAreNotTheKernelsAreNotChanges) {
    run_isolated([] {
        configd_machine_native();
        int fd = configd_machine_change_fd();
        if (fd < 0) GTEST_SKIP() << "no change descriptor here: " << strerror(errno);
        while (configd_machine_change_drain() == 1) usleep(50000);  // what the machine did meanwhile
        // The layer's uevent socket, found by its protocol; a message sent to
        // its port id from this process.
        int me = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        ASSERT_GE(me, 0);
        auto forge = [&] {
            int sent = 0;
            for (int other = 3; other < 1024; ++other) {
                struct sockaddr_nl a = {};
                socklen_t len = sizeof a;
                int proto = 0;
                socklen_t plen = sizeof proto;
                if (other == me || getsockname(other, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
                    a.nl_family != AF_NETLINK ||
                    getsockopt(other, SOL_SOCKET, SO_PROTOCOL, &proto, &plen) != 0 ||
                    proto != NETLINK_KOBJECT_UEVENT)
                    continue;
                struct sockaddr_nl to = {};
                to.nl_family = AF_NETLINK;
                to.nl_pid = a.nl_pid;
                const char msg[] = "remove@/devices/virtual/block/fake\0ACTION=remove";
                if (sendto(me, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0) sent++;
            }
            return sent;
        };
        // The machine may really change meanwhile (other programs make
        // interfaces); a forged message alone never counts, so one round of
        // the few must see nothing.
        bool quiet_round = false;
        for (int round = 0; round < 5 && !quiet_round; ++round) {
            if (forge() == 0) {
                close(me);
                GTEST_SKIP() << "cannot send to the layer's uevent socket here";
            }
            EXPECT_TRUE(readable(fd, 5000));
            quiet_round = configd_machine_change_drain() == 0;
            EXPECT_FALSE(readable(fd));
        }
        close(me);
        EXPECT_TRUE(quiet_round) << "a message from a process counted as a change";
    });
}
