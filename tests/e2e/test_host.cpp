// End-to-end tests of configd-host: each test runs the built program and
// checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Drives the built configd-host as a child process and judges it by its exit status and by what it
// writes to standard output and error. Runs that end by themselves go through run_host, which
// collects both streams to their end. The watch tests keep a HostProcess alive instead: they take
// sample lines with read_line, swap the description file under the program with replace, send
// SIGINT and then call finish. Expected values come partly from the same machine descriptions the
// program is given, so most checks follow a change in those files, while fixed strings and counts
// do not.
const std::string host_program = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-host";
const std::string server_json = std::string(CONFIGD_SOURCE_DIR) + "/machines/server.json";
const std::string workstation_json = std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json";

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A running configd-host with its standard output and error on pipes.
class HostProcess {
public:
    // env_unset: variables removed from the child's environment; env_set:
    // NAME=VALUE pairs added.
    HostProcess(const std::vector<std::string> &args, const std::vector<std::string> &env_unset = {},
                const std::vector<std::string> &env_set = {}) {
        // Both pipes must exist before the fork, since the child gets its write ends by inheriting
        // them.
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            // Removal comes before addition, so a name in both lists ends up with the new value.
            // putenv keeps the pointer it is given, hence the strdup: the string has to outlive
            // the loop until execv builds the new environment.
            for (const std::string &v : env_unset) unsetenv(v.c_str());
            for (const std::string &v : env_set) putenv(const_cast<char *>(strdup(v.c_str())));
            // execv wants a null-terminated array of non-const pointers. They point into
            // host_program and args, which both stay alive until the call.
            std::vector<char *> argv{const_cast<char *>(host_program.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit leaves without running the test program's exit
            // handlers or flushing its copied stdio buffers, and the failure shows up as status
            // 127.
            _exit(127);
        }
        // The parent has to give up its write ends. While it held one, a read would not report end
        // of file after the child ended, and pump would go on waiting.
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    // A failed ASSERT leaves a test before finish, with the program perhaps set to sample for
    // ever, so it is killed and waited for here. After finish the process id may belong to another
    // process, and reaped_ keeps the signal from reaching it.
    ~HostProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }

    // The next line of standard output, or nothing when the program ended or
    // the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        // The deadline is fixed once, so output that trickles in without a newline cannot stretch
        // the time-out.
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered lines are served before the clock is looked at, so one pump that brings ten
            // lines feeds ten calls. The newline is dropped, and a last line without one is not
            // returned here but remains in out_ for finish.
            size_t nl = out_.find('\n', out_pos_);
            if (nl != std::string::npos) {
                std::string line = out_.substr(out_pos_, nl - out_pos_);
                out_pos_ = nl + 1;
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return std::nullopt;
        }
    }

    // Use it before finish: once the child has been waited for, its process id no longer stands
    // for it.
    void signal(int sig) { kill(pid_, sig); }

    // Reads everything until the program ends and returns its result.
    Result finish() {
        // The 60 seconds limit each wait for output, not the whole run: every piece that arrives
        // starts a new wait. Both pipes are drained before waitpid, because a child blocked on a
        // full pipe would not exit.
        while (pump(60000)) {
        }
        Result r;
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        // A program killed by SIGINT (2) would give 130, so a test that sends SIGINT and expects 0
        // also shows that the program handled the signal itself.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // This is the whole output of the run, lines already handed out by read_line included,
        // because out_pos_ only moves forward and nothing is cut from out_.
        r.out = out_;
        r.err = err_;
        return r;
    }

private:
    // Waits for output on either pipe; false once both are closed or on time-out.
    bool pump(int timeout_ms) {
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        // poll skips entries with a negative descriptor and sets their revents to 0, so a pipe
        // that has been closed drops out while the other is still watched.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int n = poll(fds, 2, timeout_ms);
        if (n <= 0) return false;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has gone may report POLLHUP without POLLIN. It must still be
            // read, as the read that returns 0 is what gets the pipe closed.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // One read for each ready pipe does not block after poll, and serving both in one pass
            // keeps the child from stalling on a full error pipe while a test waits for standard
            // output.
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
            } else {
                // The -1 marks the end of this stream for the next poll, for the check at the top
                // of pump and for the destructor, which would otherwise close the descriptor
                // twice.
                close(fds[i].fd);
                (i == 0 ? out_fd_ : err_fd_) = -1;
            }
        }
        // True even when this pass only met an end of file: the caller looks at its buffer and
        // calls again, and the call after both pipes are closed returns false.
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    // Index in out_ just past the last newline that read_line consumed.
    size_t out_pos_ = 0;
};

// For runs that end by themselves. The child inherits the environment of the test program apart
// from the two lists, so a test that relies on a variable being absent has to name it in
// env_unset.
Result run_host(const std::vector<std::string> &args, const std::vector<std::string> &env_unset = {},
                const std::vector<std::string> &env_set = {}) {
    HostProcess p(args, env_unset, env_set);
    return p.finish();
}

// A final newline adds no extra entry, but an empty line counts: "a\n\n" gives "a" and "". The
// query tests count on this for the blank line after each node.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Throws when the file is missing or is not valid JSON, which ends the calling test as failed.
json read_json(const std::string &path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Whether a text holds something shaped like an IPv4 address (four dotted
// decimal groups) or an Ethernet address (six colon-separated hex groups).
bool has_address(const std::string &s, char sep, int groups, int max_digits, bool hexdigits) {
    // The cast matters because the ctype functions are undefined for negative values, which a
    // plain char above 127 can be.
    auto ok = [&](char c) {
        return hexdigits ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    for (size_t start = 0; start < s.size(); ++start) {
        if (start > 0 && std::isalnum(static_cast<unsigned char>(s[start - 1]))) continue;
        size_t i = start;
        int g = 0;
        for (; g < groups; ++g) {
            if (g > 0) {
                if (i >= s.size() || s[i] != sep) break;
                ++i;
            }
            // Takes at most max_digits, so in 1234.1.1.1 the first group ends at 123 and the next
            // character is not the separator. Later starts inside 1234 are skipped because a digit
            // precedes them.
            int d = 0;
            while (i < s.size() && ok(s[i]) && d < max_digits) ++i, ++d;
            if (d == 0) break;
        }
        // The last group must also end at a word boundary, or the front of a longer token would
        // pass for an address.
        if (g == groups && (i == s.size() || !std::isalnum(static_cast<unsigned char>(s[i])))) return true;
    }
    return false;
}
bool has_ipv4(const std::string &s) { return has_address(s, '.', 4, 3, false); }
// One digit is enough for a group, so an address written without leading zeros, such as
// 8:0:20:1:2:3, is found as well.
bool has_ether(const std::string &s) { return has_address(s, ':', 6, 2, true); }

// A scratch directory for descriptions the tests write.
class HostTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name into its argument, so the template is a local array and not a
    // literal. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        char templ[] = "/tmp/test_host-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of its statement, so the file is complete before a
    // program is started on it.
    std::string write(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    // Replaces a file the way editors do: a new file renamed over the old one.
    void replace(const std::string &path, const json &content) {
        // The new file is in the same directory, so the rename stays on one file system and is
        // atomic: a program that polls the path sees the whole old text or the whole new one, not
        // a half-written file. The stream has closed, and so flushed, before the rename.
        std::string tmp = path + ".new";
        std::ofstream(tmp) << content.dump(1);
        fs::rename(tmp, path);
    }
    std::string dir_;
};

// Walks the JSON tree, calling fn(node, depth) in pre-order.
template <class F>
void walk(const json &node, int depth, F &&fn) {
    // Each node must have a "children" member, empty for a leaf: reading a missing key of a const
    // json is undefined.
    fn(node, depth);
    for (const json &c : node["children"]) walk(c, depth + 1, fn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Usage
// ---------------------------------------------------------------------------

TEST(HostUsage, BadUsageExitsTwoAndSaysWhatWasWrong) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--all"}, "--all requires --query"},
        {{"--machine", server_json, "--native"}, "excludes"},
        {{"--samples", "-1"}, "--samples"},
        {{"--interval", "soon"}, "--interval"},
        {{"--query"}, "--query"},
        {{"--reload"}, "--reload needs a description file"},
        // A bare name is a bundled machine; the refusal lists those there are.
        {{"--machine", "nosuch"}, "the bundled machines are server, workstation"},
        {{"stray"}, "stray"},
    };
    for (const Case &c : cases) {
        Result r = run_host(c.args, {"CONFIGD_MACHINE"});
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << "\n" << r.err;
        EXPECT_EQ(r.out, "") << joined;
    }
}

TEST(HostUsage, HelpAndVersion) {
    Result help = run_host({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--machine NAME|FILE"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    Result version = run_host({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "configd-host 1.0.0\n");
}

TEST_F(HostTest, BadDescriptionGivesTheLayersMessage) {
    struct Case {
        std::string content;
        std::string says;
    };
    // One case for each kind of bad description: a value of the wrong type, reported by its path
    // in the document; an unknown key, reported by name; and JSON that breaks off, reported by
    // line.
    const Case cases[] = {
        {"{\"sysinfo\": {\"hostname\": 7}}", "/sysinfo/hostname"},
        {"{\"bogus\": 1}", "bogus"},
        {"{\n\"sysinfo\": {\n", "line "},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string path = write("bad" + std::to_string(n++) + ".json", c.content);
        Result r = run_host({"--machine", path});
        EXPECT_EQ(r.status, 2) << c.content << "\n" << r.err;
        EXPECT_NE(r.err.find("configd-host: " + path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    Result missing = run_host({"--machine", dir_ + "/none.json"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find(dir_ + "/none.json"), std::string::npos) << missing.err;
}

TEST_F(HostTest, LibraryThatDoesNotLoadExitsOne) {
    // A library that cannot be loaded is a failure of the run, status 1, and not bad usage, status
    // 2.
    Result r = run_host({"--library", dir_ + "/libnothing.so"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot load " + dir_ + "/libnothing.so"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Fatal samples and the log
// ---------------------------------------------------------------------------

TEST_F(HostTest, FatalSampleExitsOneAndTheLogSaysWhy) {
    // An empty machine has no firmware device, which a sample cannot do without.
    std::string machine = write("empty.json", "{}");
    std::string log = dir_ + "/host.log";
    Result r = run_host({"--machine", machine, "--log", log});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("[error]"), std::string::npos) << "log entries belong in the log file";
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The loop below would pass on an empty log without checking anything.
    ASSERT_FALSE(text.empty());
    for (const std::string &l : lines_of(text)) EXPECT_EQ(l.rfind("[error] ", 0), 0u) << l;

    // Every sample ends the same way, and each says so on its line.
    Result again = run_host({"--machine", machine, "--samples", "2", "--interval", "0"});
    // The single-sample run above printed nothing on standard output; with two samples each gets
    // its line. No --log is given this time, so the entries are expected on standard error.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "sample 1: ended in a fatal exit (see the log)\n"
                         "sample 2: ended in a fatal exit (see the log)\n");
    EXPECT_NE(again.err.find("[error] "), std::string::npos);
}

TEST_F(HostTest, UnwritableLogIsBadUsage) {
    Result r = run_host({"--log", dir_ + "/no/such/dir/host.log"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot open the log file"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// The default run: this machine; the bundled machines by name
// ---------------------------------------------------------------------------

TEST(HostDefault, WithoutAMachineOptionThisMachineIsReadAndSaysSo) {
    Result r =
        run_host({"--query", "system", "platform"}, {"VELMOHOME", "CONFIGD_MACHINE", "CONFIGD_SYSROOT"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result tree = run_host({}, {"VELMOHOME", "CONFIGD_MACHINE", "CONFIGD_SYSROOT"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    std::vector<std::string> lines = lines_of(tree.out);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], "machine: this machine, the running system (/sys and /proc)");
    EXPECT_EQ(lines[1].rfind("system  platform=" + lines_of(r.out)[2], 0), 0u) << lines[1];
}

// Options that come from the environment are named in what is said about them.
TEST_F(HostTest, ValuesFromTheEnvironmentAreNamedWhenRefused) {
    struct Case {
        std::string var, says;
        int status;
    };
    const Case cases[] = {
        {"CONFIGD_MACHINE=" + dir_ + "/missing.json", "CONFIGD_MACHINE=" + dir_ + "/missing.json: ", 2},
        {"CONFIGD_MACHINE=nosuch", "CONFIGD_MACHINE=nosuch: no bundled machine", 2},
        {"VELMOHOME=" + dir_ + "/missing", "VELMOHOME=" + dir_ + "/missing: No such file or directory", 2},
        {"CONFIGD_SYSROOT=" + dir_, "CONFIGD_SYSROOT: " + dir_ + " holds no /sys or /proc", 1},
    };
    for (const Case &c : cases) {
        Result r = run_host({}, {"CONFIGD_MACHINE"}, {c.var});
        EXPECT_EQ(r.status, c.status) << c.var << "\n" << r.err;
        EXPECT_NE(r.err.find("configd-host: " + c.says), std::string::npos) << r.err;
    }
}

TEST(HostDefault, PrintsTheBundledServersTreeByName) {
    // Without VELMOHOME the program finds the bundled module home itself.
    Result r = run_host({"--machine", "server"}, {"VELMOHOME", "CONFIGD_MACHINE"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0],
              "machine: server, a bundled simulated machine (" +
                  fs::canonical(std::string(CONFIGD_BINARY_DIR) + "/share/configd/machines").string() +
                  "/server.json)");
    lines.erase(lines.begin());
    EXPECT_EQ(lines[0].rfind("system  ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("platform=QXRT,Mirova"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[lines.size() - 2], "model changes: 1");
    EXPECT_EQ(lines[lines.size() - 1], "configuration changes: 1");

    // The same machine through --machine gives the same tree, and the JSON
    // view holds the same nodes in the same order and depth.
    Result js = run_host({"--machine", server_json, "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    json doc = json::parse(js.out);
    EXPECT_EQ(doc["model_changes"], 1);
    EXPECT_EQ(doc["config_changes"], 1);
    std::vector<std::string> from_json;
    walk(doc["tree"], 0, [&](const json &n, int depth) {
        from_json.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + n["name"].get<std::string>());
    });
    EXPECT_EQ(doc["nodes"], from_json.size());
    size_t k = 0;
    for (const std::string &l : lines) {
        if (l.empty()) break;
        ASSERT_LT(k, from_json.size());
        EXPECT_EQ(l.substr(0, l.find("  ", l.find_first_not_of(' '))), from_json[k]) << l;
        ++k;
    }
    EXPECT_EQ(k, from_json.size());
    EXPECT_NE(r.out.find("nodes: " + std::to_string(from_json.size()) + "\n"), std::string::npos);
}

TEST(HostDefault, TreeShowsWhatAPersonLooksForFirst) {
    Result r = run_host({"--machine", server_json});
    ASSERT_EQ(r.status, 0) << r.err;
    json m = read_json(server_json);
    // The system line carries the machine's identity and totals.
    std::string first = lines_of(r.out)[1];
    EXPECT_NE(first.find("hostname=" + m["sysinfo"]["hostname"].get<std::string>()), std::string::npos)
        << first;
    EXPECT_NE(first.find("total_processors="), std::string::npos) << first;
    // Processors show their state and clock.
    bool found = false;
    for (const std::string &l : lines_of(r.out)) {
        size_t at = l.find_first_not_of(' ');
        if (at == 0 || at == std::string::npos || l.compare(at, 9, "cpu-unit(") != 0) continue;
        found = (l.find("  status=online") != std::string::npos ||
                 l.find("  status=offline") != std::string::npos) &&
                l.find("  clock-frequency=") != std::string::npos;
        EXPECT_TRUE(found) << l;
    }
    EXPECT_TRUE(found) << r.out;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TEST(HostQuery, OneNodeOfATypeAsReturned) {
    Result r = run_host({"--machine", server_json, "--query", "system", "hostname", "no-such-prop"});
    ASSERT_EQ(r.status, 0) << r.err;
    json m = read_json(server_json);
    std::vector<std::string> l = lines_of(r.out);
    // header, name, then one value per name, and a blank line after the node
    ASSERT_EQ(l.size(), 5u) << r.out;
    EXPECT_EQ(l[0].rfind("system:", 0), 0u);
    // Ten colons make eleven fields in the header.
    EXPECT_EQ(std::count(l[0].begin(), l[0].end(), ':'), 10) << l[0];
    EXPECT_EQ(l[1], "system");
    EXPECT_EQ(l[2], m["sysinfo"]["hostname"].get<std::string>());
    // A property the node does not have still takes its line, printed as "--", so values stay in
    // step with the names asked for.
    EXPECT_EQ(l[3], "--");
    EXPECT_EQ(l[4], "");
}

TEST(HostQuery, AllNodesOfATypeInInstanceOrder) {
    Result sys = run_host({"--machine", server_json, "--query", "system", "total_processors", "--json"});
    ASSERT_EQ(sys.status, 0) << sys.err;
    int cpus = std::stoi(json::parse(sys.out)["rows"][0]["values"]["total_processors"].get<std::string>());
    // With a single processor the order of instances would not be tested.
    ASSERT_GT(cpus, 1);

    Result r = run_host({"--machine", server_json, "--query", "cpu-unit", "status", "--all", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["rows"].size(), static_cast<size_t>(cpus));
    int n = 0;
    for (const json &row : doc["rows"]) {
        ++n;
        EXPECT_EQ(row["return"], 1);
        ASSERT_EQ(row["strings"].size(), 4u);  // header, name, instance, status
        // Instances count from 1, in the order of the rows.
        EXPECT_EQ(row["instance"], std::to_string(n));
        EXPECT_EQ(row["strings"][2], std::to_string(n));
        EXPECT_EQ(row["name"].get<std::string>().rfind("cpu-unit(", 0), 0u);
        EXPECT_TRUE(row["values"]["status"] == "online" || row["values"]["status"] == "offline");
        EXPECT_EQ(row["header"]["name"], row["name"]);
    }

    // The text form has the same rows: four lines and a blank one for each.
    Result text = run_host({"--machine", server_json, "--query", "cpu-unit", "status", "--all"});
    ASSERT_EQ(text.status, 0);
    // The five are header, name, instance, status and the blank line, so 4 processors would print
    // 20 lines. --all adds the instance, which the query for one node above does not print.
    EXPECT_EQ(lines_of(text.out).size(), static_cast<size_t>(cpus) * 5);

    // "system" iterates too, although asking for it runs a sample: one node.
    Result all_sys = run_host({"--machine", server_json, "--query", "system", "--all", "--json"});
    ASSERT_EQ(all_sys.status, 0) << all_sys.err;
    json s = json::parse(all_sys.out);
    ASSERT_EQ(s["rows"].size(), 1u);
    EXPECT_EQ(s["rows"][0]["return"], 1);
    // Header, name and instance: no property was asked for.
    EXPECT_EQ(s["rows"][0]["strings"].size(), 3u);
}

TEST(HostQuery, ANodeNameIsNotATypeName) {
    // The first is the form of a node's name, the second is no type at all. Both are well-formed
    // requests that find nothing, hence status 1 and not 2.
    for (const char *type : {"cpu-unit(0)", "no-such-type"}) {
        Result r = run_host({"--machine", server_json, "--query", type});
        EXPECT_EQ(r.status, 1) << type;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string("no node of type ") + type), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------------------
// The topology file
// ---------------------------------------------------------------------------

TEST(HostTopology, PrintsTheFileThePlatformNames) {
    Result r = run_host({"--machine", server_json, "--topology", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    std::string path = doc["path"];
    // Only the end of the path is compared, because what precedes it depends on where the module
    // home lies.
    EXPECT_EQ(path.substr(path.size() - std::strlen("/var/opt/VELMOagent/cfg/Halvix-Mirova.tree")),
              "/var/opt/VELMOagent/cfg/Halvix-Mirova.tree");
    ASSERT_FALSE(doc["lines"].empty());
    EXPECT_EQ(doc["lines"][0].get<std::string>().rfind("system:1:\"1\":system:", 0), 0u);

    // One line per node of the tree.
    Result tree = run_host({"--machine", server_json, "--json"});
    ASSERT_EQ(tree.status, 0);
    EXPECT_EQ(json::parse(tree.out)["nodes"], doc["lines"].size());

    // Another platform, named through the environment this time.
    Result ws = run_host({"--topology", "--json"}, {}, {"CONFIGD_MACHINE=" + workstation_json});
    ASSERT_EQ(ws.status, 0) << ws.err;
    std::string wpath = json::parse(ws.out)["path"];
    // The part from the last slash on, slash included, is the file name.
    EXPECT_EQ(wpath.substr(wpath.rfind('/')), "/Halvixv7.tree");
}

// ---------------------------------------------------------------------------
// Sanitizing
// ---------------------------------------------------------------------------

TEST(HostSanitize, NoAddressSerialOrHostNameIsLeft) {
    json m = read_json(server_json);
    // What the machine would reveal: its serial, its host names, addresses.
    std::set<std::string> secrets;
    secrets.insert(m["sysinfo"]["hw_serial"].get<std::string>());
    std::string hostname = m["sysinfo"]["hostname"].get<std::string>();
    secrets.insert(hostname);
    // The short name must go too, as it would give the machine away without its domain. For a name
    // without a dot, find returns npos, substr yields the whole name and the set drops the
    // duplicate.
    secrets.insert(hostname.substr(0, hostname.find('.')));
    if (m.contains("network") && m["network"].contains("hosts"))
        for (auto &[addr, name] : m["network"]["hosts"].items()) {
            secrets.insert(addr);
            secrets.insert(name.get<std::string>());
        }
    // One run for each form of output, since each has to mask the values: text tree, JSON tree,
    // text and JSON queries, topology file and event lines.
    std::vector<std::vector<std::string>> runs = {
        {},
        {"--json"},
        {"--query", "network", "name", "inet", "ether", "symbol", "--all"},
        {"--query", "system", "serial_number", "hostname", "--json"},
        {"--topology"},
        {"--samples", "2", "--interval", "0", "--events"},
    };
    bool saw_network = false;
    for (auto args : runs) {
        std::vector<std::string> plain = args;
        // The same run without --sanitize shows that the arguments work and gives the line count
        // to compare with.
        plain.insert(plain.begin(), {"--machine", server_json});
        Result before = run_host(plain);
        ASSERT_EQ(before.status, 0) << before.err;
        // Three arguments go in front, so the run's own first argument is at index 3 in the tests
        // below.
        args.insert(args.begin(), {"--machine", server_json, "--sanitize"});
        Result r = run_host(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string all = r.out + r.err;
        for (const std::string &s : secrets) {
            // A string of one or two characters would turn up by chance in unrelated output.
            if (s.size() < 3) continue;
            EXPECT_EQ(all.find(s), std::string::npos) << s << " in\n" << all;
        }
        // The search by shape also catches addresses that are not in the set, such as those of
        // interfaces missing from the hosts table.
        EXPECT_FALSE(has_ipv4(all)) << all;
        EXPECT_FALSE(has_ether(all)) << all;
        if (args.size() > 3 && args[3] == "--query" && args[4] == "network") {
            // The rows are still there, with the masks in place of the values.
            EXPECT_EQ(lines_of(r.out).size(), lines_of(before.out).size());
            saw_network = r.out.find("x.x.x.x") != std::string::npos;
        }
        if (args.size() > 3 && args[3] == "--json") {
            EXPECT_TRUE(json::accept(r.out)) << r.out;
        }
    }
    EXPECT_TRUE(saw_network) << "the server's interfaces carry addresses";
}

// ---------------------------------------------------------------------------
// Watching a machine
// ---------------------------------------------------------------------------

TEST(HostWatch, OneLinePerSampleAndCountersStayOnAnUnchangedMachine) {
    Result r = run_host({"--machine", server_json, "--samples", "3", "--interval", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines_of(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    int first_nodes = -1;
    for (int i = 0; i < 3; ++i) {
        int sample = 0, nodes = 0, model = 0, config = 0;
        double ms = 0;
        char tail = 0;
        // sscanf counts conversions and not literal text. The %c after the m takes the s of "ms",
        // so a count of 6 shows that the line goes on past the number with its unit.
        ASSERT_EQ(std::sscanf(l[i].c_str(),
                              "sample %d: %d nodes, model changes %d, configuration changes %d, %lf m%c",
                              &sample, &nodes, &model, &config, &ms, &tail),
                  6)
            << l[i];
        EXPECT_EQ(sample, i + 1);
        // The first sample counts as a change from nothing, so both counters start at 1 and stay
        // there while the machine is the same.
        EXPECT_EQ(model, 1);
        EXPECT_EQ(config, 1);
        if (i == 0) first_nodes = nodes;
        EXPECT_EQ(nodes, first_nodes);
    }
}

TEST_F(HostTest, EventsFollowAReplacedMachine) {
    json m = read_json(server_json);
    std::string path = dir_ + "/machine.json";
    std::ofstream(path) << m.dump(1);

    HostProcess p(
        {"--machine", path, "--reload", "--events", "--json", "--samples", "0", "--interval", "0.05"});
    // Gives a null json on time-out or end of output, which the is_object checks turn into a plain
    // failure.
    auto next_event = [&]() -> json {
        auto line = p.read_line(std::chrono::seconds(30));
        if (!line) return json();
        return json::parse(*line);
    };
    json first = next_event();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["sample"], 1);
    // Before the first sample there was nothing: every node appeared.
    EXPECT_EQ(first["appeared"].size(), first["nodes"]);
    EXPECT_TRUE(first["disappeared"].empty());

    json quiet = next_event();
    ASSERT_TRUE(quiet.is_object());
    EXPECT_TRUE(quiet["appeared"].empty() && quiet["disappeared"].empty() && quiet["changed"].empty())
        << quiet.dump();

    // The replacement takes a processor off line and removes a disk's links.
    json changed = m;
    ASSERT_TRUE(changed.contains("processors") && !changed["processors"].empty());
    int cpu = changed["processors"][0]["id"];
    changed["processors"][0]["state"] = "offline";
    std::string removed_disk;
    for (auto it = changed["links"].begin(); it != changed["links"].end(); ++it) {
        if (it.key().rfind("/dev/rdsk/", 0) == 0) {
            // The prefix "/dev/rdsk/" is 10 characters and has an s of its own, so the slice is
            // found from the right: in "/dev/rdsk/c0t0d0s0" the last s is at 16, and 16 - 10
            // leaves the 6 characters "c0t0d0".
            std::string base = it.key().substr(10, it.key().rfind('s') - 10);  // cXtYdZ
            removed_disk = base;
            break;
        }
    }
    ASSERT_FALSE(removed_disk.empty());
    for (auto it = changed["links"].begin(); it != changed["links"].end();) {
        // The s after the name keeps c0t0d1 from also matching c0t0d10. erase returns the next
        // iterator; stepping the erased one would be invalid.
        if (it.key().rfind("/dev/rdsk/" + removed_disk + "s", 0) == 0)
            it = changed["links"].erase(it);
        else
            ++it;
    }
    replace(path, changed);

    json ev;
    // Samples taken before the program notices the new file still report the old machine, so up to
    // 50 events are read to find the one marked as reloaded.
    for (int tries = 0; tries < 50; ++tries) {
        ev = next_event();
        ASSERT_TRUE(ev.is_object());
        if (ev.value("reloaded", false)) break;
    }
    ASSERT_TRUE(ev.value("reloaded", false)) << "the new description was not picked up";
    bool cpu_changed = false, disk_gone = false;
    for (const json &c : ev["changed"])
        if (c["path"].get<std::string>().find("cpu-unit(" + std::to_string(cpu) + ")") != std::string::npos)
            cpu_changed = c["changes"].contains("status") && c["changes"]["status"]["old"] == "online" &&
                          c["changes"]["status"]["new"] == "offline";
    for (const json &d : ev["disappeared"]) disk_gone |= d["type"] == "disk";
    EXPECT_TRUE(cpu_changed) << ev.dump(1);
    EXPECT_TRUE(disk_gone) << ev.dump(1);
    // Both counters stood at 1 before the reload. The configuration is expected to change exactly
    // once more, while the model may change more than once.
    EXPECT_GE(ev["model_changes"].get<int>(), 2);
    EXPECT_EQ(ev["config_changes"], 2);

    // An interrupt ends the watch normally.
    p.signal(SIGINT);
    Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
}

// The topology file is named after the platform of the machine the last
// sample read, also when a reload brought a machine of another platform.
TEST_F(HostTest, TheTopologyFileFollowsAReloadedPlatform) {
    std::string path = dir_ + "/machine.json";
    fs::copy_file(workstation_json, path);
    HostProcess p({"--machine", path, "--reload", "--events", "--topology", "--json", "--samples", "0",
                   "--interval", "0.05"});
    // Waiting for a line makes sure the workstation was sampled before the file is replaced;
    // otherwise the server might be the only platform the program ever saw.
    ASSERT_TRUE(p.read_line(std::chrono::seconds(30)));
    replace(path, read_json(server_json));
    bool reloaded = false;
    for (int i = 0; i < 50 && !reloaded; ++i) {
        auto l = p.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(l);
        reloaded = json::parse(*l).value("reloaded", false);
    }
    ASSERT_TRUE(reloaded) << "the new description was not picked up";
    p.signal(SIGINT);
    Result r = p.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The sample lines are one line each; the topology document follows them.
    size_t at = r.out.find("{\n");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    json doc = json::parse(r.out.substr(at));
    std::string tpath = doc["path"];
    EXPECT_EQ(tpath.substr(tpath.rfind('/')), "/Halvix-Mirova.tree");
    ASSERT_FALSE(doc["lines"].empty());
}

TEST_F(HostTest, AReloadThatFailsKeepsThePreviousMachine) {
    std::string path = dir_ + "/machine.json";
    fs::copy_file(server_json, path);
    HostProcess p({"--machine", path, "--reload", "--samples", "0", "--interval", "0.05"});
    ASSERT_TRUE(p.read_line(std::chrono::seconds(30)));
    // Valid JSON with an unknown key, so it is the description that is refused and not its syntax.
    replace(path, json{{"bogus", true}});
    // Samples go on with the old machine.
    for (int i = 0; i < 5; ++i) {
        auto l = p.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(l);
        // A refused reload does not count as a change, so both counters stay at 1.
        EXPECT_NE(l->find("model changes 1, configuration changes 1"), std::string::npos) << *l;
    }
    p.signal(SIGINT);
    Result r = p.finish();
    // The failed reload is reported on standard error but leaves the exit status at 0, unlike a
    // fatal sample.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("configd-host: reload: " + path + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the previous machine stays"), std::string::npos) << r.err;
}

TEST_F(HostTest, SamplingGoesOnAfterAFatalSample) {
    // The first machine has no firmware, so its samples end in the fatal
    // exit; once the real description replaces it, samples succeed again
    // in the same process.
    std::string path = write("machine.json", "{}");
    HostProcess p({"--machine", path, "--reload", "--samples", "0", "--interval", "0.05"});
    auto l = p.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(l);
    // Taking this line first proves that a sample did fail before the good description arrives.
    EXPECT_EQ(*l, "sample 1: ended in a fatal exit (see the log)");
    replace(path, read_json(server_json));
    bool recovered = false;
    for (int i = 0; i < 50 && !recovered; ++i) {
        l = p.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(l);
        // The counters read 1 on recovery: the failed samples did not count, and the first good
        // one is the change from nothing.
        recovered = l->find(" nodes, model changes 1, configuration changes 1") != std::string::npos;
    }
    EXPECT_TRUE(recovered);
    p.signal(SIGINT);
    Result r = p.finish();
    // One fatal sample decides the status of the whole run, although later samples succeeded and
    // an interrupt by itself ends with 0.
    EXPECT_EQ(r.status, 1) << "a sample ended in a fatal exit";
    EXPECT_NE(r.err.find("[error] "), std::string::npos);
}
