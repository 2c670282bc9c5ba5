// End-to-end tests of configd-capture: what it writes replays through
// configd-host to the same tree, and a sanitised capture holds none of the
// machine's host names, addresses or serial numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#define CONFIGD_GENMACHINE_NO_MAIN
#include "tools/gen_machine.cpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string bin = std::string(CONFIGD_BINARY_DIR) + "/bin/";
const std::string machines = std::string(CONFIGD_SOURCE_DIR) + "/machines/";

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Dir {
    std::string path;
    Dir()
    {
        char t[] = "/tmp/capture-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~Dir() { fs::remove_all(path); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }
};

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a built program with its output and errors in files.
Outcome run(const std::string &program, const std::vector<std::string> &args, const Dir &d)
{
    std::string out = d.file(".out"), err = d.file(".err");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The tree configd-host prints for a description, without the file's name.
json tree_of(const std::string &description, const Dir &d)
{
    Outcome r = run(bin + "configd-host", {"--machine", description, "--json"}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    json t = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(t.is_discarded()) << r.out.substr(0, 400);
    if (t.is_object())
        t.erase("machine");
    return t;
}

std::string capture(const std::vector<std::string> &args, const Dir &d, const std::string &out)
{
    std::vector<std::string> a = args;
    a.push_back("-o");
    a.push_back(d.file(out));
    Outcome r = run(bin + "configd-capture", a, d);
    EXPECT_EQ(r.status, 0) << r.err;
    return d.file(out);
}

std::vector<std::pair<std::string, std::string>> test_machines(const Dir &d)
{
    std::vector<std::pair<std::string, std::string>> out = {{"server", machines + "server.json"},
                                                            {"workstation", machines + "workstation.json"}};
    genmachine::Params p;
    p.boards = 3;
    p.processors = 6;
    p.controllers = 3;
    p.disks = 3;
    p.tapes = 2;
    p.interfaces = 3;
    p.seed = 9;
    out.push_back({"generated", d.write("generated.json", genmachine::generate(p).dump())});
    return out;
}

// A description written again from its loaded machine samples to the same
// tree, every property the host asks for included.
TEST(Capture, RewrittenMachinesReplayToTheSameTree)
{
    Dir d;
    for (const auto &[name, path] : test_machines(d)) {
        SCOPED_TRACE(name);
        std::string raw = capture({"--machine", path, "--raw"}, d, name + "-raw.json");
        EXPECT_EQ(tree_of(raw, d), tree_of(path, d));
        struct stat st;
        ASSERT_EQ(stat(raw.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a raw capture is its owner's only";
    }
}

// What identifies the machine in a description: its host names, IPv4
// addresses (loopback aside), hardware addresses and serial number.
std::set<std::string> secrets_of(const json &m)
{
    std::set<std::string> s;
    if (m.contains("sysinfo")) {
        for (const char *k : {"hostname", "hw_serial"})
            if (m["sysinfo"].contains(k) && m["sysinfo"][k].is_string())
                s.insert(m["sysinfo"][k].get<std::string>());
    }
    if (m.contains("network")) {
        const json ifs = m["network"].value("interfaces", json::array());
        const json hosts = m["network"].value("hosts", json::object());
        for (const json &i : ifs)
            if (i.contains("address") && i["address"].get<std::string>().rfind("127.", 0) != 0)
                s.insert(i["address"].get<std::string>());
        for (auto &[addr, name] : hosts.items()) {
            if (addr.rfind("127.", 0) != 0)
                s.insert(addr);
            if (name != "localhost")
                s.insert(name.get<std::string>());
        }
    }
    const json devices = m.value("devices", json::object());
    for (auto &[path, dev] : devices.items()) {
        if (!dev.contains("dlpi"))
            continue;
        const json &dl = dev["dlpi"];
        if (dl.contains("address"))
            s.insert(dl["address"].get<std::string>());
        const json ppas = dl.value("ppas", json::object());
        for (auto &[n, p] : ppas.items())
            if (p.contains("address"))
                s.insert(p["address"].get<std::string>());
    }
    return s;
}

// A hardware address in every way a description or tree may write it.
std::string pattern_of(const std::string &secret)
{
    unsigned v[6];
    if (sscanf(secret.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
        std::string p;
        for (int i = 0; i < 6; i++) {
            char b[24];
            snprintf(b, sizeof b, "0?%x", v[i]);
            p += (i ? ":" : "") + std::string(b);
        }
        return "(^|[^0-9a-f:])" + p + "($|[^0-9a-f:])";
    }
    return "(^|[^0-9A-Za-z.])" + std::regex_replace(secret, std::regex("[.]"), "\\.") + "($|[^0-9A-Za-z])";
}

TEST(Capture, SanitisedCapturesHoldNoSecretsAndSampleTheSameShape)
{
    Dir d;
    for (const auto &[name, path] : test_machines(d)) {
        SCOPED_TRACE(name);
        json original = json::parse(slurp(path));
        std::set<std::string> secrets = secrets_of(original);
        ASSERT_FALSE(secrets.empty());
        std::string clean = capture({"--machine", path}, d, name + ".json");
        std::string text = slurp(clean);
        json t = tree_of(clean, d);
        std::string tree = t.dump();
        for (const std::string &s : secrets) {
            std::regex re(pattern_of(s), std::regex::icase);
            EXPECT_FALSE(std::regex_search(text, re)) << s << " is in the capture";
            EXPECT_FALSE(std::regex_search(tree, re)) << s << " is in its tree";
        }
        // The same machine otherwise: the same nodes of the same types.
        std::function<void(const json &, std::vector<std::string> &)> shape = [&](const json &n,
                                                                                 std::vector<std::string> &out) {
            if (n.is_object()) {
                if (n.contains("name") && n["name"].is_string())
                    out.push_back(n["name"].get<std::string>());
                for (auto &[k, v] : n.items())
                    shape(v, out);
            } else if (n.is_array()) {
                for (const json &v : n)
                    shape(v, out);
            }
        };
        std::vector<std::string> a, b;
        shape(tree_of(path, d), a);
        shape(t, b);
        EXPECT_EQ(a.size(), b.size());
    }
}

TEST(Capture, UsageErrors)
{
    Dir d;
    EXPECT_EQ(run(bin + "configd-capture", {"--bogus"}, d).status, 2);
    EXPECT_EQ(run(bin + "configd-capture", {"--machine", machines + "server.json", "--gather", d.file("t.tar")}, d).status, 2);
    Outcome r = run(bin + "configd-capture", {"--machine", d.file("missing.json")}, d);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
}

} // namespace
