// configd-host's classes: --short lists every node once with what it is,
// --class picks the nodes of one class in every view, and the class comes
// from what a node is, not from its name.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "dumps.h"
#include "host_program.h"

using namespace hostprog;
using nlohmann::json;

namespace {

// The host run on a machine: a bundled one by name, or a dump's root through
// CONFIGD_SYSROOT ("" for this machine).
Result run_on(const ScratchDir &dir, const std::string &machine, const std::string &root,
              std::vector<std::string> args) {
    if (!machine.empty()) {
        args.insert(args.begin(), {"--machine", machine});
        return run_host(dir, args);
    }
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "CONFIGD_MACHINE"};
    if (!root.empty()) argv.push_back("CONFIGD_SYSROOT=" + root);
    argv.push_back(host_program);
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, dir / ".out", dir / ".err");
    return p.finish();
}

struct ShortLine {
    std::string path, device, cls, what;
};

// The short listing's lines below its header, cut at the header's columns.
std::vector<ShortLine> short_lines(const std::string &out) {
    std::vector<ShortLine> lines;
    std::stringstream in(out);
    std::string first, header;
    std::getline(in, first);
    std::getline(in, header);
    size_t d = header.find("device"), c = header.find("class"), w = header.find("description");
    EXPECT_EQ(header.rfind("path", 0), 0u) << header;
    auto cut = [](const std::string &l, size_t from, size_t to) {
        std::string s = from < l.size() ? l.substr(from, to - from) : "";
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    };
    for (std::string l; std::getline(in, l);)
        lines.push_back({cut(l, 0, d), cut(l, d, c), cut(l, c, w), cut(l, w, std::string::npos)});
    return lines;
}

// Every node of the JSON tree: its path below the system node and its class.
void nodes_of(const json &n, const std::string &path, std::vector<std::pair<std::string, json>> &out) {
    out.push_back({path.empty() ? "/" : path, n});
    for (const json &c : n["children"]) nodes_of(c, path + "/" + c["name"].get<std::string>(), out);
}

struct Machine {
    std::string label, name, root;
};

std::vector<Machine> machines(const ScratchDir &dir) {
    std::vector<Machine> out = {
        {"server", "server", ""}, {"workstation", "workstation", ""}, {"this machine", "", ""}};
    int k = 0;
    for (const std::string &a : dumps::archives()) {
        std::string root = dumps::unpack(a, dir / ("dump" + std::to_string(k++)));
        EXPECT_NE(root, "") << a;
        out.push_back({std::filesystem::path(a).filename().string(), "", root});
    }
    return out;
}

}  // namespace

// Each disk, interface and processor of the JSON tree is one line of the
// short listing, with the same class; so is every other node.
TEST(HostClasses, ShortListsEveryNodeOnceWithItsClass) {
    ScratchDir dir;
    std::vector<Machine> ms = machines(dir);
    if (ms.size() == 3) std::cout << "(no shared dumps: the bundled machines and this one only)\n";
    for (const Machine &m : ms) {
        SCOPED_TRACE(m.label);
        Result js = run_on(dir, m.name, m.root, {"--json"});
        ASSERT_EQ(js.status, 0) << js.err;
        std::vector<std::pair<std::string, json>> nodes;
        nodes_of(json::parse(js.out)["tree"], "", nodes);
        Result sh = run_on(dir, m.name, m.root, {"--short"});
        ASSERT_EQ(sh.status, 0) << sh.err;
        EXPECT_EQ(sh.out.rfind("machine: ", 0), 0u) << sh.out;
        std::vector<ShortLine> lines = short_lines(sh.out);
        ASSERT_EQ(lines.size(), nodes.size()) << sh.out;
        std::map<std::string, int> seen;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Siblings of one name are told apart in a path by "#N".
            EXPECT_EQ(std::regex_replace(lines[i].path, std::regex("#[0-9]+"), ""), nodes[i].first);
            EXPECT_EQ(lines[i].cls, nodes[i].second["class"]) << lines[i].path;
            ++seen[lines[i].cls];
            const json &p = nodes[i].second["properties"];
            if (lines[i].cls == "network" || lines[i].cls == "disk") {
                EXPECT_EQ(lines[i].device, p.value("linux-name", p.value("name", ""))) << lines[i].path;
            }
        }
        // The system node's totals are the listing's processors and disks.
        const json &sys = nodes[0].second["properties"];
        if (sys.contains("total_processors")) {
            EXPECT_EQ(std::to_string(seen["processor"]), sys["total_processors"].get<std::string>());
        }
        if (sys.contains("total_disks")) {
            EXPECT_EQ(std::to_string(seen["disk"]), sys["total_disks"].get<std::string>());
        }

        // One class alone, in the short listing and in the JSON list.
        Result disks = run_on(dir, m.name, m.root, {"--short", "--class", "disk"});
        if (seen["disk"] == 0) {
            EXPECT_EQ(disks.status, 1) << disks.err;
            EXPECT_NE(disks.err.find("no node of class disk"), std::string::npos) << disks.err;
            continue;
        }
        ASSERT_EQ(disks.status, 0) << disks.err;
        std::vector<ShortLine> dl = short_lines(disks.out);
        EXPECT_EQ(dl.size(), static_cast<size_t>(seen["disk"]));
        for (const ShortLine &l : dl) EXPECT_EQ(l.cls, "disk") << l.path;
        Result dj = run_on(dir, m.name, m.root, {"--json", "--class", "disk"});
        ASSERT_EQ(dj.status, 0) << dj.err;
        json list = json::parse(dj.out)["list"];
        ASSERT_EQ(list.size(), dl.size());
        for (const json &n : list) EXPECT_NE(n["properties"].value("device_type", ""), "CD-ROM") << n.dump();
    }
}

// The workstation's CD-ROM and its firmware node "disk-label" are both of
// row type disk; neither is a disk, and --class leaves them out of the tree,
// the rows and the listing alike.
TEST(HostClasses, TheClassIsWhatANodeIsNotItsRowType) {
    ScratchDir dir;
    Result tree = run_host(dir, {"--machine", "workstation", "--class", "disk"});
    ASSERT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(tree.out.find("cdrom0"), std::string::npos) << tree.out;
    EXPECT_EQ(tree.out.find("disk-label"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("\n/board(0)/sbus(0)/scx(0)/sd(3)  device_type=disk  name=c0t3d0"),
              std::string::npos)
        << tree.out;

    Result rows = run_host(dir, {"--machine", "workstation", "--query", "disk", "name", "--all", "--json"});
    Result disks = run_host(
        dir, {"--machine", "workstation", "--query", "disk", "name", "--all", "--json", "--class", "disk"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    ASSERT_EQ(disks.status, 0) << disks.err;
    std::set<std::string> all, kept;
    json all_rows = json::parse(rows.out), disk_rows = json::parse(disks.out);
    for (const json &r : all_rows["rows"]) all.insert(r["name"]);
    for (const json &r : disk_rows["rows"]) kept.insert(r["name"]);
    EXPECT_EQ(all, (std::set<std::string>{"cdrom0(6)", "disk-label", "sd(1)", "sd(3)"}));
    EXPECT_EQ(kept, (std::set<std::string>{"sd(1)", "sd(3)"}));

    Result cd = run_host(dir, {"--machine", "workstation", "--short", "--class", "cdrom"});
    ASSERT_EQ(cd.status, 0) << cd.err;
    std::vector<ShortLine> l = short_lines(cd.out);
    ASSERT_EQ(l.size(), 1u) << cd.out;
    EXPECT_EQ(l[0].path, "/board(0)/sbus(0)/scx(0)/cdrom0(6)");
    EXPECT_EQ(l[0].device, "c0t6d0");
}

// Refusals list what would have been accepted.
TEST(HostClasses, RefusalsListWhatThereIs) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {{"--class", "disks"}, 2, "no class disks; the classes are system, board, slot, processor, memory"},
        {{"--class", "usb"},
         1,
         "no node of class usb on this machine; the classes there are: board, cooling, disk,"},
        {{"--query", "nosuchtype"}, 1, "no node of type nosuchtype"},
        {{"--query", "nosuchtype"}, 1, "the types there are: bic, board, cpu-unit, dimm, disk,"},
        {{"--query", "tape", "--all", "--class", "disk"}, 1, "no node of type tape is of class disk"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--machine", "server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run_host(dir, args);
        EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}
