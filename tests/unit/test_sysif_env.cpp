// CONFIGD_MACHINE: the first layer call loads the machine it names. The
// variable is read once per process, so each case runs in a child process
// of this test program (the EnvChild tests, which do nothing unless started
// that way).
#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "configd/configd.h"
#include "sysif/sysif.h"

extern char **environ;

namespace {

// Runs this program's test `filter` with CONFIGD_MACHINE=machine; its exit
// status and its output (standard output and error together).
int run_child(const char *filter, const std::string &machine, std::string *err) {
    char errfile[] = "/tmp/sysif-env-err-XXXXXX";
    int efd = mkstemp(errfile);
    std::string env_machine = "CONFIGD_MACHINE=" + machine;
    std::string gfilter = std::string("--gtest_filter=") + filter;
    char *argv[] = {const_cast<char *>("/proc/self/exe"), gfilter.data(), nullptr};
    char *envp[] = {env_machine.data(), const_cast<char *>("SYSIF_ENV_CHILD=1"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, efd, 1);
    posix_spawn_file_actions_adddup2(&fa, efd, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(efd);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    std::ifstream in(errfile);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(errfile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool in_child() { return getenv("SYSIF_ENV_CHILD") != nullptr; }

TEST(EnvChild, GoodMachine) {
    if (!in_child()) GTEST_SKIP();
    char buf[32];
    ASSERT_GT(sif_sysinfo(SI_HOSTNAME, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "from-env");
    EXPECT_NE(configd_machine_root(), nullptr);
}

TEST(EnvChild, BrokenMachine) {
    if (!in_child()) GTEST_SKIP();
    char buf[32];
    struct stat st;
    EXPECT_EQ(sif_sysinfo(SI_HOSTNAME, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sif_stat("/etc", &st), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sif_open("/dev/openprom", 0), -1);
    EXPECT_EQ(errno, EIO);
    // An explicit choice ends it.
    configd_machine_native();
    EXPECT_EQ(sif_stat("/etc", &st), 0);
}

TEST(Env, TheNamedMachineIsLoadedByTheFirstCall) {
    if (in_child()) GTEST_SKIP();
    char name[] = "/tmp/sysif-env-XXXXXX";
    int fd = mkstemp(name);
    const char text[] = R"({"sysinfo": {"hostname": "from-env"}})";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    std::string err;
    EXPECT_EQ(run_child("EnvChild.GoodMachine", name, &err), 0) << err;
    EXPECT_EQ(err.find("configd:"), std::string::npos) << err;
    unlink(name);
}

TEST(Env, AnUnreadableMachineMakesEveryCallFailOnce) {
    if (in_child()) GTEST_SKIP();
    std::string err;
    EXPECT_EQ(run_child("EnvChild.BrokenMachine", "/nonexistent.json", &err), 0) << err;
    const std::string msg =
        "configd: CONFIGD_MACHINE: /nonexistent.json: cannot open: No such file or directory\n";
    size_t at = err.find(msg);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(msg, at + 1), std::string::npos) << "reported more than once";
}

}  // namespace
