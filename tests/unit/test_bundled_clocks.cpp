// The bundled machines show the clocks their descriptions mean: every
// "clock-frequency" in the merged tree that configd-host prints is one of
// the firmware clocks the description gives, rounded to MHz. A clock written
// as a text holds its characters, which the library then reads as a number,
// so such a mistake in a bundled file shows as a clock nobody described.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

const std::string host_program = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-host";

std::string bundled(const char *name) { return std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name; }

// The clocks the firmware nodes of a description mean, as the tree shows them.
void meant_clocks(const json &node, std::set<std::string> &out) {
    if (node.contains("props") && node["props"].contains("clock-frequency")) {
        const json &v = node["props"]["clock-frequency"];
        // What the writer meant, whichever way it is written.
        unsigned long long hz =
            v.is_number() ? v.get<unsigned long long>() : strtoull(v.get<std::string>().c_str(), nullptr, 0);
        out.insert(std::to_string((hz + 500000) / 1000000) + " MHz");
    }
    if (node.contains("children"))
        for (const json &c : node["children"]) meant_clocks(c, out);
}

void shown_clocks(const json &node, std::multiset<std::string> &out) {
    if (node.contains("properties") && node["properties"].contains("clock-frequency"))
        out.insert(node["properties"]["clock-frequency"].get<std::string>());
    if (node.contains("children"))
        for (const json &c : node["children"]) shown_clocks(c, out);
}

TEST(BundledMachines, ShowTheClocksTheirDescriptionsMean) {
    if (access(host_program.c_str(), X_OK) != 0) GTEST_SKIP() << host_program << " is not built";
    for (const char *name : {"server.json", "workstation.json"}) {
        std::ifstream in(bundled(name));
        std::stringstream ss;
        ss << in.rdbuf();
        json m = json::parse(ss.str());
        std::set<std::string> meant;
        meant_clocks(m["firmware"]["root"], meant);
        // The processors' own clocks reach the tree as well.
        for (const json &p : m["processors"])
            if (p.contains("clock_mhz")) meant.insert(std::to_string(p["clock_mhz"].get<int>()) + " MHz");
        ASSERT_GT(meant.size(), 2u) << name;

        std::string cmd = host_program + " --machine " + bundled(name) + " --json 2>/dev/null";
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ASSERT_EQ(pclose(f), 0) << name;
        std::multiset<std::string> shown;
        shown_clocks(json::parse(out)["tree"], shown);
        ASSERT_GE(shown.size(), 3u) << name;
        std::set<std::string> distinct(shown.begin(), shown.end());
        EXPECT_GE(distinct.size(), 2u) << name;
        for (const std::string &c : shown)
            EXPECT_EQ(meant.count(c), 1u) << name << ": the tree shows a clock of " << c;
    }
}

}  // namespace
