// Names that come from outside (firmware strings, device names) reach the
// topology file and the query's header record, whose fields are joined by
// ':' and whose lines end at a newline. A hostile machine whose firmware
// names hold a newline followed by a whole forged line, or colons and '%',
// must neither add a line nor shift a field; every ordinary name stays as it
// was. The workstation is sampled through the generic module, once as it is
// and once with two of its firmware names replaced.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "configd/configd.h"
#include "isolated.h"
#include "modhome.h"
#include "testhost.h"

using json = nlohmann::json;

namespace {

const std::string forged_line = "system:1:\"1\":system:null:null:0:0:null:null:null:null:null:null";
// Becomes a node and a type of its own: a newline with a forged record after it.
const std::string hostile_newline = "deblocker\n" + forged_line + "\r\t";
// Colons, an escape-like '%' sequence and a DEL.
const std::string hostile_colons = "open:prom%3A:x\x7f";

std::string home() {
    static std::string h = private_module_home("hostile_names", {{"platform", "DEFAULT.so.2"}});
    return h;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
        out.push_back(s.substr(start, at - start));
    out.push_back(s.substr(start));
    return out;
}

// The reader's side of the field encoding: "%XX" is the byte XX.
std::string decode(const std::string &f) {
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 2 < f.size() && isxdigit((unsigned char)f[i + 1]) &&
            isxdigit((unsigned char)f[i + 2])) {
            out += static_cast<char>(std::stoi(f.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += f[i];
        }
    }
    return out;
}

void rename_firmware(json &node, const std::string &from, const std::string &to) {
    if (node.contains("props") && node["props"].contains("name") && node["props"]["name"] == from)
        node["props"]["name"] = to;
    if (node.contains("children"))
        for (json &c : node["children"]) rename_firmware(c, from, to);
}

struct Sampled {
    std::vector<std::string> lines;    // the topology file
    std::vector<std::string> headers;  // header records of the renamed nodes' types, then of "packages"
};

// Samples the machine in a child process and brings back the topology file
// and three header records through a file.
Sampled sample(const json &machine, const char *tag, const std::vector<std::string> &types) {
    std::string h = home();  // makes the directory too
    std::string dir = std::string(CONFIGD_BINARY_DIR) + "/testhomes/";
    std::string desc = dir + "hostile_" + tag + ".json";
    std::string out = dir + "hostile_" + tag + ".out";
    std::ofstream(desc) << machine.dump(1);
    run_isolated([&] {
        char err[1024];
        ASSERT_EQ(configd_machine_load(desc.c_str(), err, sizeof(err)), 0) << err;
        setenv("VELMOHOME", h.c_str(), 1);
        char *results[8] = {};
        ASSERT_FALSE(th_fatal([&] { config_get_properties(results, "system", 0, 0, nullptr); }));
        for (char *&p : results) free(p), p = nullptr;
        std::ofstream o(out, std::ios::binary);
        for (const std::string &t : types) {
            int rc = -1;
            ASSERT_FALSE(th_fatal([&] { rc = config_get_properties(results, t.c_str(), 0, 0, nullptr); }));
            ASSERT_EQ(rc, 0) << "no node of type " << t;
            o << results[0] << '\n';
            for (char *&p : results) free(p), p = nullptr;
        }
        std::ifstream tree(std::string(configd_machine_root()) + "/var/opt/VELMOagent/cfg/Halvixv7.tree",
                           std::ios::binary);
        ASSERT_TRUE(tree.good());
        o << tree.rdbuf();
    });
    Sampled s;
    std::ifstream in(out, std::ios::binary);
    std::string line;
    for (size_t i = 0; i < types.size() && std::getline(in, line); ++i) s.headers.push_back(line);
    while (std::getline(in, line)) s.lines.push_back(line);
    return s;
}

TEST(HostileNames, NoForgedRecordNoShiftedFieldOrdinaryNamesUnchanged) {
    json machine;
    std::ifstream(std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json") >> machine;
    Sampled plain = sample(machine, "plain", {"deblocker", "openprom", "packages"});
    rename_firmware(machine["firmware"]["root"], "deblocker", hostile_newline);
    rename_firmware(machine["firmware"]["root"], "openprom", hostile_colons);
    Sampled hostile = sample(machine, "hostile", {hostile_newline, hostile_colons, "packages"});
    ASSERT_FALSE(plain.lines.empty());
    ASSERT_EQ(hostile.headers.size(), 3u);

    // As many lines as before, one "system" line, fourteen fields each.
    EXPECT_EQ(hostile.lines.size(), plain.lines.size());
    int system_lines = 0;
    for (const std::string &l : hostile.lines) {
        EXPECT_EQ(split(l, ':').size(), 14u) << l;
        system_lines += l.compare(0, 7, "system:") == 0;
        for (unsigned char c : l) EXPECT_FALSE(c < 0x20 || c == 0x7f) << l;
    }
    EXPECT_EQ(system_lines, 1);

    // The renamed nodes' type, name and the links to them read back exactly.
    bool found_newline = false, found_colons = false, found_link = false;
    for (const std::string &l : hostile.lines) {
        std::vector<std::string> f = split(l, ':');
        if (f.size() != 14) continue;
        if (decode(f[3]) == hostile_newline) {
            found_newline = true;
            EXPECT_EQ(decode(f[0]), hostile_newline);
        }
        if (decode(f[3]) == hostile_colons) {
            found_colons = true;
            EXPECT_EQ(decode(f[0]), hostile_colons);
            EXPECT_EQ(f[1], "1");
            EXPECT_EQ(f[2], "\"1\"");
        }
        if (f[3] == "packages") {
            found_link = true;
            EXPECT_EQ(decode(f[4]), hostile_newline);
        }
    }
    EXPECT_TRUE(found_newline && found_colons && found_link);

    // Every line that does not mention a renamed node is the same, byte for byte.
    for (const std::string &l : plain.lines) {
        if (l.find("deblocker") != std::string::npos || l.find("openprom") != std::string::npos) continue;
        bool same = false;
        for (const std::string &h : hostile.lines) same |= h == l;
        EXPECT_TRUE(same) << "ordinary line changed or lost: " << l;
    }

    // Header records: eleven fields, the name and the links decoded exactly.
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> f = split(hostile.headers[i], ':');
        ASSERT_EQ(f.size(), 11u) << hostile.headers[i];
        std::vector<std::string> p = split(plain.headers[i], ':');
        ASSERT_EQ(p.size(), 11u);
        for (size_t k = 1; k < 11; ++k) {
            if (p[k] == "deblocker") continue;
            EXPECT_EQ(f[k], p[k]) << "field " << k + 1;
        }
    }
    EXPECT_EQ(decode(split(hostile.headers[0], ':')[0]), hostile_newline);
    EXPECT_EQ(decode(split(hostile.headers[1], ':')[0]), hostile_colons);
    EXPECT_EQ(decode(split(hostile.headers[2], ':')[1]), hostile_newline);
    EXPECT_EQ(hostile.headers[2], plain.headers[2].substr(0, 9) + "deblocker%0A" +
                                      "system%3A1%3A\"1\"%3Asystem%3Anull%3Anull%3A0%3A0%3Anull%3Anull%3A"
                                      "null%3Anull%3Anull%3Anull%0D%09" +
                                      plain.headers[2].substr(9 + 9));
}

}  // namespace
