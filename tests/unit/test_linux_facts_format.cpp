// The "linux" section of a description: what the loader takes and refuses
// (with the place), the facts file the machine serves from it, that the
// text node format reads that file back as the same tree, and that the
// writer gives the section back.
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/textif.h"
#include "machine.h"
#include "sysif/description/write.h"
#include "sysif/engine/machine_model.h"
#include "testhost.h"

namespace {

std::unique_ptr<sysif::Machine> parse(const std::string &text, std::string *err) {
    return sysif::parse_machine(text.data(), text.size(), "facts.json", err);
}

std::string served(const std::string &linux_json) {
    std::string err;
    auto m = parse(R"({"linux": )" + linux_json + "}", &err);
    EXPECT_TRUE(m) << err;
    if (!m) return "(refused)";
    auto it = m->files.find(sysif::linux_facts_path);
    return it == m->files.end() ? "(none)" : it->second.content;
}

// The file holds the kinds in their fixed order, each entry's properties in
// the table's order, children below their entry, whatever order the JSON
// has; numbers in decimal, ids in lower case.
TEST(LinuxFactsFormat, TheFileHasAFixedOrderWhateverTheJsonOrder) {
    std::string text = served(R"({
      "processors": [{"numa-node": 0, "id": 3, "model": "Xeon"}],
      "disks": [{"partitions": [{"number": 1, "linux-name": "sda1", "size-bytes": 1048576}],
                 "size-bytes": 512000, "linux-name": "sda", "blocks": 1000}],
      "packages": [{"id": 0, "cpus": "0-3", "cores": [{"id": 1, "cpus": "1,3"}]}],
      "pci-functions": [{"vendor-id": "8086", "address": "0000:00:02.0", "class": "0C0330"}],
      "dmi": {"sys-vendor": "Acme", "chassis-type": 23}
    })");
    EXPECT_EQ(text, "0 linux-facts\n"
                    "1 disk linux-name=\"sda\" blocks=\"1000\" size-bytes=\"512000\"\n"
                    "2 partition linux-name=\"sda1\" number=\"1\" size-bytes=\"1048576\"\n"
                    "1 pci-function address=\"0000:00:02.0\" vendor-id=\"8086\" class=\"0c0330\"\n"
                    "1 package id=\"0\" cpus=\"0-3\"\n"
                    "2 core id=\"1\" cpus=\"1,3\"\n"
                    "1 processor id=\"3\" model=\"Xeon\" numa-node=\"0\"\n"
                    "1 dmi sys-vendor=\"Acme\" chassis-type=\"23\"\n");
}

// A value never breaks an entry line: control characters become blanks,
// double quotes single ones, a long text is cut at 255 bytes without
// splitting a character, an empty value is left out, and a list (of
// processors, of distances) that does not fit is left out rather than cut
// into a wrong list.
TEST(LinuxFactsFormat, ValuesAreMadeSafeForTheTextFormat) {
    std::string e3 = "\xe2\x82\xac";  // three bytes
    std::string longtext;
    while (longtext.size() < 300) longtext += e3;
    std::string longcpus;
    for (int i = 0; i < 200; i += 2) longcpus += (i ? "," : "") + std::to_string(i);
    nlohmann::json j = {
        {"disks",
         {{{"linux-name", "sda"}, {"model", "Disk \"X\"\nline\tend"}, {"vendor", ""}, {"serial", longtext}}}},
        {"caches", {{{"level", 2}, {"cpus", longcpus}}}},
        {"numa-nodes", {{{"id", 0}, {"distances", "10" + std::string(300, ' ') + "21"}}}}};
    std::string text = served(j.dump());
    std::string cut = longtext.substr(0, 255 - 255 % 3);
    EXPECT_EQ(text, "0 linux-facts\n1 disk linux-name=\"sda\" model=\"Disk 'X' line end\" serial=\"" + cut +
                        "\"\n1 numa-node id=\"0\"\n1 cache level=\"2\"\n");
}

// What the module reads: the served file converts into one tree whose
// depths follow the facts.
TEST(LinuxFactsFormat, TheFileConvertsToTheTreeOfTheFacts) {
    std::string text = served(R"({
      "disks": [{"linux-name": "sda", "partitions": [{"linux-name": "sda1"}, {"linux-name": "sda2"}]}],
      "infiniband": [{"name": "mlx4_0", "ports": [{"number": 1, "state": "ACTIVE"}]}],
      "networks": [{"name": "ib0", "type": 32}]
    })");
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *p = buf.data();
    th_clear_log();
    devtree_node *root = t_convertdata(&p);
    ASSERT_NE(root, nullptr) << testing::PrintToString(th_log_texts());
    EXPECT_TRUE(th_log_texts().empty()) << testing::PrintToString(th_log_texts());
    std::string shape;
    std::function<void(devtree_node *, int)> walk = [&](devtree_node *n, int depth) {
        for (; n; n = n->dt_next) {
            shape += std::string(size_t(depth), ' ') + n->dt_name + "\n";
            walk(n->dt_child, depth + 1);
        }
    };
    walk(root, 0);
    EXPECT_EQ(shape, "linux-facts\n disk\n  partition\n  partition\n infiniband\n  port\n network\n");
    free_devtree(root);
}

struct BadFacts {
    const char *linux_json;
    const char *message;  // after "facts.json: line L, column C: "
};

const BadFacts bad_facts[] = {
    {R"([])", "/linux: expected an object, found a list"},
    {R"({"drives": []})", "/linux/drives: unknown key \"drives\""},
    {R"({"partitions": []})", "/linux/partitions: unknown key \"partitions\""},
    {R"({"disks": {}})", "/linux/disks: expected a list, found an object"},
    {R"({"disks": [{"linux-name": "sda", "colour": "red"}]})",
     "/linux/disks/0/colour: unknown key \"colour\""},
    {R"({"disks": [{"blocks": -1}]})",
     "/linux/disks/0/blocks: integer -1 out of range 0..9223372036854775807"},
    {R"({"disks": [{"model": 7}]})", "/linux/disks/0/model: expected a text, found a number"},
    {R"({"disks": [{"partitions": [{"number": "one"}]}]})",
     "/linux/disks/0/partitions/0/number: \"one\" is not an integer"},
    {R"({"pci-functions": [{"vendor-id": "0x8086"}]})",
     "/linux/pci-functions/0/vendor-id: expected 1 to 16 hexadecimal digits without \"0x\""},
    {R"({"caches": [{"cpus": "0-3;5"}]})",
     "/linux/caches/0/cpus: expected a processor list such as \"0-7,16-23\""},
    {R"({"numa-nodes": [{"distances": "10,21"}]})",
     "/linux/numa-nodes/0/distances: expected decimal numbers separated by blanks, such as \"10 21\""},
    {R"({"dmi": [{"sys-vendor": "Acme"}]})", "/linux/dmi: expected an object, found a list"},
    {R"({"packages": [{"clusters": [{"clusters": []}]}]})",
     "/linux/packages/0/clusters/0/clusters: unknown key \"clusters\""},
    {R"({"disks": [{"model": "a\u0000b"}]})", "/linux/disks/0/model: text holds a NUL character"},
};

std::string without_position(const std::string &err) {
    size_t c = err.find(", column ");
    size_t end = c == std::string::npos ? c : err.find(": ", c);
    return end == std::string::npos ? err : err.substr(end + 2);
}

TEST(LinuxFactsFormat, BadFactsAreRefusedWithTheirPlace) {
    for (const BadFacts &b : bad_facts) {
        SCOPED_TRACE(b.linux_json);
        std::string err;
        auto m = parse(std::string(R"({"linux": )") + b.linux_json + "}", &err);
        EXPECT_FALSE(m);
        EXPECT_EQ(without_position(err), b.message);
    }
    // The facts file is the section's: a "files" entry may not describe it too.
    std::string err;
    auto m = parse(R"({"files": {"/etc/configd/linux-facts": "0 linux-facts\n"},
                      "linux": {"gpus": [{"name": "card0"}]}})",
                   &err);
    EXPECT_FALSE(m);
    EXPECT_EQ(without_position(err), "/linux: \"/etc/configd/linux-facts\" is described twice");
}

// No facts, no file; and a "files" entry at that path is an ordinary file
// (how a simulated machine holds facts written by hand).
TEST(LinuxFactsFormat, WithoutFactsThereIsNoFile) {
    EXPECT_EQ(served("{}"), "(none)");
    EXPECT_EQ(served(R"({"disks": []})"), "(none)");
    std::string err;
    auto m =
        parse(R"({"files": {"/etc/configd/linux-facts": "0 linux-facts\n1 gpu name=\"card0\"\n"}})", &err);
    ASSERT_TRUE(m) << err;
    EXPECT_TRUE(m->linux_facts.entries.empty());
}

// The writer gives the section back, not the file, and what it wrote loads
// to the same file.
TEST(LinuxFactsFormat, TheWriterGivesTheSectionBack) {
    std::string desc = R"({"linux": {
      "disks": [{"linux-name": "sda", "blocks": 1000, "partitions": [{"linux-name": "sda1", "number": 1}]},
                {"linux-name": "sdb"}],
      "packages": [{"id": 0, "clusters": [{"id": 0, "cores": [{"id": 0, "cpus": "0"}]},
                                          {"id": 1, "cores": [{"id": 0, "cpus": "1"}]}]}],
      "dmi": {"board-name": "X9"},
      "infiniband": [{"name": "mlx4_0", "ports": [{"number": 1}, {"number": 2}]}]}})";
    std::string err;
    auto m = parse(desc, &err);
    ASSERT_TRUE(m) << err;
    nlohmann::ordered_json out;
    ASSERT_TRUE(sysif::write_machine(*m, &out, &err)) << err;
    EXPECT_FALSE(out.contains("files") && out["files"].contains(sysif::linux_facts_path));
    EXPECT_EQ(nlohmann::json(out["linux"]), nlohmann::json::parse(desc)["linux"]);
    std::string again = sysif::description_text(out);
    auto m2 = parse(again, &err);
    ASSERT_TRUE(m2) << err;
    EXPECT_EQ(m2->files[sysif::linux_facts_path].content, m->files[sysif::linux_facts_path].content);
}

// A simulated machine serves the file in its system root, where a module
// opens it by its path.
TEST(LinuxFactsFormat, ASimulatedMachineServesTheFile) {
    char path[] = "/tmp/configd-facts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string desc = R"({"linux": {"gpus": [{"name": "card0", "pci-address": "0000:00:02.0"}]}})";
    ASSERT_EQ(write(fd, desc.data(), desc.size()), ssize_t(desc.size()));
    close(fd);
    char err[512];
    ASSERT_EQ(configd_machine_load(path, err, sizeof err), 0) << err;
    unlink(path);
    std::ifstream f(std::string(configd_machine_root()) + sysif::linux_facts_path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "0 linux-facts\n1 gpu name=\"card0\" pci-address=\"0000:00:02.0\"\n");
    configd_machine_native();
}

}  // namespace
