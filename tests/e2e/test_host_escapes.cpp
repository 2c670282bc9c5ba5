// configd-host over a hostile machine: firmware names and values that hold
// newlines, colons, terminal escapes and bytes that are not UTF-8. The tree is rebuilt through the
// header records whatever the names hold, and --query prints one value per
// line with the control characters escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host_program.h"

using nlohmann::json;

namespace {

// After the newline the name goes on with a colon-separated line much like the header the query
// prints, so splitting the output blindly at newlines would yield a node that does not exist.
const std::string hostile_name =
    "deblocker\nsystem:1:\"1\":system:null:null:0:0:null:null:null:null:null:null";
// The value ends in a single backslash, so the escape character has to be escaped as well.
const std::string hostile_model = "QXRT\n2.25\x1b[2J\\";

// Edits the tree in place, depth first. The contains() tests come first because operator[] on a
// non-const json object would add a null member for a missing key.
void patch(json &node) {
    json &props = node["props"];
    if (props.contains("name") && props["name"] == "deblocker") props["name"] = hostile_name;
    if (props.contains("name") && props["name"] == "openprom") props["model"] = hostile_model;
    if (node.contains("children"))
        for (json &c : node["children"]) patch(c);
}

// The temporary stream is closed at the end of its statement, so the file is complete before its
// path is returned. The path is fixed, and each call overwrites it.
std::string hostile_machine() {
    json m;
    std::ifstream(std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json") >> m;
    patch(m["firmware"]["root"]);
    std::filesystem::create_directories(std::string(CONFIGD_BINARY_DIR) + "/testhomes");
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/host_escapes.json";
    std::ofstream(path) << m.dump(1);
    return path;
}

// Returns the first match, parents before children, as a pointer into the given document, which
// must outlive it.
const json *find_named(const json &node, const std::string &name) {
    if (node.value("name", "") == name) return &node;
    if (node.contains("children"))
        for (const json &c : node["children"])
            if (const json *f = find_named(c, name)) return f;
    return nullptr;
}

TEST(HostEscapes, HostileNamesRebuildTheTreeAndQueryLinesAreEscaped) {
    std::string machine = hostile_machine();
    hostprog::ScratchDir dir;

    hostprog::Result tree = hostprog::run_host(dir, {"--machine", machine, "--json"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.err.find("warning"), std::string::npos) << tree.err;
    json t = json::parse(tree.out);
    // Searching below packages, not from the root, shows that the hostile node and its sibling
    // kept their parent.
    const json *packages = find_named(t["tree"], "packages");
    ASSERT_NE(packages, nullptr);
    ASSERT_TRUE(packages->contains("children"));
    EXPECT_NE(find_named(*packages, hostile_name), nullptr) << packages->dump();
    EXPECT_NE(find_named(*packages, "disk-label"), nullptr) << "the sibling after the hostile name";

    hostprog::Result q =
        hostprog::run_host(dir, {"--machine", machine, "--query", "openprom", "model", "no-such-property"});
    ASSERT_EQ(q.status, 0) << q.err;
    // The model's newline, escape byte and backslash come out as \n, \x1b and \\, so the value
    // stays on the third line.
    EXPECT_EQ(q.out, "openprom:null:options:0:1:null:null:null:null:null:null\n"
                     "openprom\n"
                     "QXRT\\n2.25\\x1b[2J\\\\\n"
                     "--\n"
                     "\n");
}

// A description of the workstation with values that are not UTF-8 (the
// openprom node's model is the bytes c3 28, a processor's status the byte
// 0x80) and a firmware node with no properties at all.
std::string odd_bytes_machine() {
    json m;
    std::ifstream(std::string(CONFIGD_SOURCE_DIR) + "/machines/workstation.json") >> m;
    json &root = m["firmware"]["root"];
    for (json &c : root["children"]) {
        if (c["props"]["name"] == "openprom") c["props"]["model"] = {{"bytes", "c3 28 00"}};
        if (c["props"]["name"] == "cpu") c["props"]["status"] = {{"bytes", "80 00"}};
    }
    root["children"].push_back({{"props", json::object()}});
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/host_odd_bytes.json";
    std::ofstream(path) << m.dump(1);
    return path;
}

// Every JSON view of that machine is valid JSON with each invalid byte
// sequence written as U+FFFD, and the library's own message about the bare
// node reaches the log, not the view.
TEST(HostEscapes, BytesThatAreNotUtf8AndALibraryMessageLeaveTheJsonViewsValid) {
    std::string machine = odd_bytes_machine();
    hostprog::ScratchDir dir;
    const std::vector<std::vector<std::string>> views = {
        {"--json"},
        {"--query", "openprom", "model", "--json"},
        {"--events", "--json", "--samples", "2", "--interval", "0"},
    };
    for (const std::vector<std::string> &view : views) {
        std::vector<std::string> args = {"--machine", machine};
        args.insert(args.end(), view.begin(), view.end());
        SCOPED_TRACE(view.front());
        hostprog::Result r = hostprog::run_host(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("[stdout] Prom node has no properties\n"), std::string::npos) << r.err;
        if (view.front() == "--events") {
            std::stringstream lines(r.out);
            int parsed = 0;
            for (std::string line; std::getline(lines, line); parsed++)
                EXPECT_NO_THROW(json::parse(line)) << line;
            EXPECT_EQ(parsed, 2) << r.out;
        } else {
            EXPECT_NO_THROW(json::parse(r.out)) << r.out;
            EXPECT_NE(r.out.find("\"\xef\xbf\xbd(\""), std::string::npos) << r.out;
        }
    }
}

}  // namespace
