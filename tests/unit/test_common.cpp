// The pieces the layer, the host and the tools share (common/): whole-file
// reads that tell a cut from the whole, the atomic file write, UTF-8 cleaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/utf8.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

using scratch::ScratchDir;
using scratch::slurp;

// A file of exactly the limit is whole; one byte more is cut, and the caller
// gets the limit's worth; an empty file and a zero limit are handled alike.
// A size told (fstat's) saves the read of the end only where it holds: a
// told size that is stale, or a file that fills the buffer, is read on.
TEST(ReadFd, TellsTheWholeFileFromACutOne) {
    ScratchDir dir;
    constexpr size_t unknown = configd_common::unknown_size;
    struct Case {
        size_t size, limit;
        configd_common::Got want;
        size_t told = unknown;
    } cases[] = {
        {0, 0, configd_common::Got::whole},
        {0, 10, configd_common::Got::whole},
        {10, 10, configd_common::Got::whole},
        {11, 10, configd_common::Got::cut},
        {1, 0, configd_common::Got::cut},
        {200000, 200000, configd_common::Got::whole},
        {200001, 200000, configd_common::Got::cut},
        {200000, 65536, configd_common::Got::cut},
        {100, 1000, configd_common::Got::whole, 100},
        {100, 1000, configd_common::Got::whole, 50},
        {100, 1000, configd_common::Got::whole, 200},
        {0, 10, configd_common::Got::whole, 0},
        {11, 10, configd_common::Got::cut, 11},
        {65536, 1 << 20, configd_common::Got::whole, 65536},
        {200000, 1 << 20, configd_common::Got::whole, 200000},
    };
    for (const Case &c : cases) {
        std::string path = dir / "f";
        std::string text(c.size, 'x');
        for (size_t i = 0; i < c.size; i++) text[i] = static_cast<char>('a' + i % 26);
        std::ofstream(path, std::ios::binary) << text;
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string out = "old";
        EXPECT_EQ(configd_common::read_fd(fd, &out, c.limit, false, c.told), c.want)
            << c.size << " " << c.limit << " " << c.told;
        EXPECT_EQ(out, text.substr(0, c.limit)) << c.size << " " << c.limit << " " << c.told;
        close(fd);
    }
    // A descriptor that cannot be read fails with its errno.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::string out;
    EXPECT_EQ(configd_common::read_fd(fd, &out, 100), configd_common::Got::failed);
    EXPECT_EQ(errno, EISDIR);
    close(fd);
}

TEST(AtomicWrite, ReplacedAtomicallyAndAPlantedLinkIsNotFollowed) {
    ScratchDir dir;
    std::string victim = dir / "victim", path = dir / "configd.prom";
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, path);
    std::string err;
    ASSERT_TRUE(configd_common::write_file_atomically(path, "a 1\n", &err)) << err;
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(slurp(path), "a 1\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(configd_common::write_file_atomically(path, "a 2\n", &err, 0600, false)) << err;
    EXPECT_EQ(slurp(path), "a 2\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret file is its owner's alone";
    // Nothing is left beside it.
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"victim", "configd.prom"}));

    // A directory in the way, or one that is not there: an error, and the
    // directory's content is untouched.
    fs::create_directory(dir / "busy.prom");
    EXPECT_FALSE(configd_common::write_file_atomically(dir / "busy.prom", "a 1\n", &err));
    EXPECT_NE(err.find("busy.prom"), std::string::npos) << err;
    EXPECT_FALSE(configd_common::write_file_atomically(dir / "none/x.prom", "a 1\n", &err));
    EXPECT_NE(err.find("none"), std::string::npos) << err;
    EXPECT_FALSE(configd_common::write_file_atomically(dir / "", "a 1\n", &err));
    names.clear();
    for (const auto &e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"victim", "configd.prom", "busy.prom"}));
}

// A device or a pipe where the file would go is never renamed over: the
// atomic write refuses it, and a file named on a command line is written
// into it instead (as root, a rename over /dev/null would make it a file).
TEST(AtomicWrite, DevicesAndPipesAreWrittenIntoNeverReplaced) {
    ScratchDir dir;
    std::string fifo = dir / "pipe", link = dir / "to-pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, link);
    std::string err;
    for (const std::string &p : {fifo, link, std::string("/dev/null")}) {
        EXPECT_FALSE(configd_common::write_file_atomically(p, "a 1\n", &err)) << p;
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    }
    for (const std::string &p : {fifo, link}) {
        std::string got;
        std::thread reader([&] {
            int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) configd_common::read_fd(fd, &got, 100);
            if (fd >= 0) close(fd);
        });
        bool ok = configd_common::write_output_file(p, "a 2\n", &err);
        reader.join();
        EXPECT_TRUE(ok) << err;
        EXPECT_EQ(got, "a 2\n") << p;
    }
    EXPECT_TRUE(configd_common::write_output_file("/dev/null", "a 3\n", &err)) << err;
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(fs::is_symlink(link));
    // A regular file named on the command line is still replaced whole.
    std::string plain = dir / "plain";
    ASSERT_TRUE(configd_common::write_output_file(plain, "a 4\n", &err, 0600)) << err;
    EXPECT_EQ(slurp(plain), "a 4\n");
}

TEST(Utf8, CleaningKeepsWellFormedSequencesOnly) {
    struct Case {
        const char *in, *fffd, *probe;  // default cleaning; '?' for bad bytes and ' ' for controls
    } cases[] = {
        {"plain", "plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b",
         "a?b"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "??"},                                    // overlong '/'
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "???"},                   // a surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "????"},  // past U+10FFFF
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", "??"},                                    // cut at the end
        {"tab\there\x7f", "tab\there\x7f", "tab here "},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(configd_common::utf8_clean(c.in), c.fffd) << c.in;
        EXPECT_EQ(configd_common::utf8_clean(c.in, "?", " "), c.probe) << c.in;
    }
}

}  // namespace
