// DEFAULT.so.2, the generic platform module, loaded through the shared
// library as a host loads it: the bundled machines sample through it, and
// its firmware copy, board list and instance table are checked against the
// machine descriptions themselves.
//
// The module home is a private one holding only the built DEFAULT.so.2, so
// that the generic module is the one selected whatever other platform
// modules the build carries. Modules stay loaded for the life of the
// process: every test here shares the one selection.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "configd/cache.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/hash.h"
#include "configd/pdevinfo.h"
#include "configd/pti.h"
#include "isolated.h"
#include "machine.h"
#include "modhome.h"
#include "testhost.h"

using json = nlohmann::json;

namespace {

// ---- the module home and the machines --------------------------------------------

std::string module_home() {
    static std::string home = private_module_home("default_module", {{"platform", "DEFAULT.so.2"}});
    return home;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bundled(const char *name) { return std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name; }

void load_file(const std::string &path) { ASSERT_EQ(load_machine_file(path), ""); }

// Writes a description to a file of the test's own and loads it.
void load_json(const json &machine, const char *tag) {
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/default_module_" + tag + ".json";
    std::ofstream(path) << machine.dump(1);
    load_file(path);
}

bool sample_fatal() {
    setenv("VELMOHOME", module_home().c_str(), 1);
    return th_fatal([] { do_main(); });
}

// ---- what a description says ---------------------------------------------------

// The 32-bit cells of an integer-typed firmware value; empty for other types.
std::vector<uint32_t> cells(const json &v) {
    auto num = [](const json &x) -> uint32_t {
        if (x.is_number()) return uint32_t(x.get<long long>());
        return uint32_t(strtoull(x.get<std::string>().c_str(), nullptr, 0));
    };
    std::vector<uint32_t> out;
    if (v.is_number()) {
        out.push_back(num(v));
    } else if (v.is_array()) {
        bool numeric = false;
        for (const json &x : v) numeric |= x.is_number();
        if (numeric)
            for (const json &x : v) out.push_back(num(x));
    } else if (v.is_object() && v.contains("int")) {
        out.push_back(num(v["int"]));
    } else if (v.is_object() && v.contains("ints")) {
        for (const json &x : v["ints"]) out.push_back(num(x));
    }
    return out;
}

std::string text(const json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.contains("text")) return v["text"].get<std::string>();
    if (v.is_array() && !v.empty() && v[0].is_string() && cells(v).empty()) return v[0].get<std::string>();
    return "";
}

const json *prop(const json &node, const char *name) {
    if (!node.contains("props") || !node["props"].contains(name)) return nullptr;
    return &node["props"][name];
}

std::string unit_path(const std::string &parent, const json &node) {
    const json *name = prop(node, "name");
    if (!name) return "";
    std::string p = parent + "/" + text(*name);
    const json *reg = prop(node, "reg");
    std::vector<uint32_t> c = reg ? cells(*reg) : std::vector<uint32_t>{};
    char unit[32];
    if (c.size() >= 2)
        snprintf(unit, sizeof(unit), "@%x,%x", c[0], c[1]);
    else if (c.size() == 1)
        snprintf(unit, sizeof(unit), "@%x", c[0]);
    else
        unit[0] = '\0';
    return p + unit;
}

struct Inst {
    int instance;
    std::string driver;
};

// The instance file's entries, from the shorthand or from the file's lines.
std::map<std::string, Inst> instances(const json &m) {
    std::map<std::string, Inst> out;
    if (m.contains("path_to_inst"))
        for (const json &e : m["path_to_inst"])
            out[e[0].get<std::string>()] = {e[1].get<int>(), e[2].get<std::string>()};
    if (m.contains("files") && m["files"].contains("/etc/path_to_inst")) {
        const json &f = m["files"]["/etc/path_to_inst"];
        std::string all;
        if (f.is_string())
            all = f.get<std::string>();
        else if (f.contains("lines"))
            for (const json &l : f["lines"]) all += l.get<std::string>() + "\n";
        else
            all = f["text"].get<std::string>();
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            char path[1024], drv[128];
            int inst;
            if (sscanf(line.c_str(), " \"%1023[^\"]\" %d \"%127[^\"]\"", path, &inst, drv) == 3)
                out[path] = {inst, drv};
        }
    }
    return out;
}

long long memory_mb(const json &root) {
    uint32_t ac = 2, sc = 1;
    if (const json *p = prop(root, "#address-cells")) ac = cells(*p).at(0);
    if (const json *p = prop(root, "#size-cells")) sc = cells(*p).at(0);
    unsigned long long bytes = 0;
    bool found = false;
    for (const json &c : root.value("children", json::array())) {
        const json *name = prop(c, "name");
        const json *type = prop(c, "device_type");
        if (!((name && text(*name) == "memory") || (type && text(*type) == "memory"))) continue;
        const json *reg = prop(c, "reg");
        if (!reg) continue;
        std::vector<uint32_t> r = cells(*reg);
        for (size_t e = 0; e + ac + sc <= r.size(); e += ac + sc) {
            unsigned long long size = 0;
            for (uint32_t k = 0; k < sc; k++) size = (size << 32) | r[e + ac + k];
            bytes += size;
        }
        found = true;
    }
    return found ? (long long)(bytes >> 20) : -1;
}

int json_nodes(const json &n) {
    int c = 1;
    for (const json &ch : n.value("children", json::array())) c += json_nodes(ch);
    return c;
}

// ---- what the copy holds -------------------------------------------------------

int count_nodes(prom_node *n) {
    int c = 0;
    for (; n; n = n->sibling) c += 1 + count_nodes(n->child);
    return c;
}

void collect(prom_node *n, std::set<const void *> &seen) {
    for (; n; n = n->sibling) {
        seen.insert(n);
        for (prom_prop *p = n->props; p; p = p->next) {
            seen.insert(p);
            seen.insert(p->name);
            seen.insert(p->value);
        }
        collect(n->child, seen);
    }
}

std::string ptext(prom_node *n, const char *name) {
    for (prom_prop *p = n->props; p; p = p->next)
        if (strcmp(p->name->oprom_array, name) == 0)
            return std::string(p->value->oprom_array, strnlen(p->value->oprom_array, p->value->oprom_size));
    return "";
}

// Two copies agree node by node, property by property, byte by byte.
void expect_same_tree(prom_node *a, prom_node *b) {
    for (; a && b; a = a->sibling, b = b->sibling) {
        prom_prop *p = a->props, *q = b->props;
        for (; p && q; p = p->next, q = q->next) {
            EXPECT_STREQ(p->name->oprom_array, q->name->oprom_array);
            ASSERT_EQ(p->value->oprom_size, q->value->oprom_size);
            EXPECT_EQ(memcmp(p->value->oprom_array, q->value->oprom_array, p->value->oprom_size), 0);
        }
        EXPECT_TRUE(!p && !q);
        EXPECT_EQ(a->aux0, b->aux0);
        expect_same_tree(a->child, b->child);
    }
    EXPECT_TRUE(!a && !b);
}

// The firmware node's copy in the merged tree, as the assembly makes it:
// named from "name", then given to mv_copy_node.
struct Copied {
    std::string name, pathname, instance, processor_id;
};

Copied copy_through_module(devtree_node *parent, prom_node *pn) {
    devtree_node *dn = insert_devtree_node(parent, nullptr, ptext(pn, "name").c_str());
    machv->mv_copy_node(dn, pn);
    devtree_prop *i = devtree_getprop(dn, "instance");
    devtree_prop *c = devtree_getprop(dn, "processor-id");
    return {dn->dt_name, dn->dt_pathname ? dn->dt_pathname : "", i ? i->dp_value : "", c ? c->dp_value : ""};
}

// Walks the machine's firmware description beside the board's copy of it and
// checks what mv_copy_node makes of every node.
void check_copies(devtree_node *parent, const json &jnode_list, prom_node *pn, const std::string &parent_path,
                  const std::map<std::string, Inst> &inst, int &with_instance, int &cpus) {
    size_t i = 0;
    for (; pn && i < jnode_list.size(); pn = pn->sibling, i++) {
        const json &j = jnode_list[i];
        std::string path = unit_path(parent_path, j);
        SCOPED_TRACE(path);
        Copied c = copy_through_module(parent, pn);
        auto it = inst.find(path);
        if (it != inst.end()) {
            EXPECT_EQ(c.instance, std::to_string(it->second.instance));
            EXPECT_EQ(c.pathname, it->second.driver);
            with_instance++;
        } else {
            EXPECT_EQ(c.instance, "");
            EXPECT_EQ(c.pathname, "");
        }
        const json *type = prop(j, "device_type");
        if (type && text(*type) == "cpu") {
            const json *id = prop(j, "cpuid");
            if (!id) id = prop(j, "portid");
            if (!id) id = prop(j, "reg");
            ASSERT_NE(id, nullptr);
            EXPECT_EQ(c.name, "cpu-unit");
            EXPECT_EQ(c.processor_id, std::to_string(int(cells(*id).at(0))));
            cpus++;
        } else {
            EXPECT_EQ(c.processor_id, "");
        }
        check_copies(parent, j.value("children", json::array()), pn->child, path, inst, with_instance, cpus);
    }
    EXPECT_EQ(pn, nullptr);
    EXPECT_EQ(i, jnode_list.size());
}

std::string system_value(const char *name) {
    char *results[8] = {};
    char *names[] = {const_cast<char *>(name)};
    int rc = -2;
    bool fatal = th_fatal([&] { rc = config_get_properties(results, "system", 0, 1, names); });
    EXPECT_FALSE(fatal) << testing::PrintToString(th_log_texts());
    std::string v = (rc >= 0 && g_index >= 3 && results[2]) ? results[2] : "<none>";
    for (char *r : results) free(r);
    return v;
}

// Checks everything the module built for a machine.
void check_machine(const json &m) {
    const json &froot = m["firmware"]["root"];
    const json &fchildren = froot.value("children", json::array());

    // The module is the generic one.
    void *h = dlopen((module_home() + "/lib/platform/cfg/DEFAULT.so.2").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dlsym(h, "machinevec"), static_cast<void *>(machv));
    dlclose(h);

    // The copy: the whole firmware tree, the root's own properties first read.
    ASSERT_NE(root_node, nullptr);
    EXPECT_EQ(count_nodes(root_node), json_nodes(froot));
    if (const json *n = prop(froot, "name")) {
        EXPECT_EQ(ptext(root_node, "name"), text(*n));
    }

    // One board, board 0, with a copy of the root's children of its own.
    ASSERT_NE(board_list, nullptr);
    EXPECT_EQ(board_list->next, nullptr);
    EXPECT_EQ(board_cnt, 1);
    EXPECT_EQ(board_list->board_num, 0);
    EXPECT_EQ(board_list->in_slot, 0);
    EXPECT_EQ(board_list->name, nullptr);
    expect_same_tree(board_list->prom, root_node->child);
    std::set<const void *> in_root, in_board;
    collect(root_node->child, in_root);
    collect(board_list->prom, in_board);
    for (const void *p : in_board) EXPECT_EQ(in_root.count(p), 0u) << "the board shares the root's records";

    // The instance table: every line, sorted, reachable through every index.
    std::map<std::string, Inst> inst = instances(m);
    EXPECT_EQ(pti_entries, int(inst.size()));
    ASSERT_TRUE(pinfolist != nullptr || inst.empty());
    for (int i = 0; i < pti_entries; i++) {
        ASSERT_NE(pinfolist[i], nullptr);
        if (i > 0) {
            EXPECT_LT(pticmp_di(&pinfolist[i - 1], &pinfolist[i]), 0);
        }
    }
    if (pinfolist) {
        EXPECT_EQ(pinfolist[pti_entries], nullptr);
    }
    for (const auto &[path, e] : inst) {
        pti_entry **slot = get_pti(e.driver.c_str(), e.instance);
        ASSERT_NE(slot, nullptr) << path;
        EXPECT_EQ((*slot)->physical_name, path);
        EXPECT_EQ(h_lookup(pti_by_ni, (e.driver + std::to_string(e.instance)).c_str()), *slot);
        EXPECT_EQ(h_lookup(pti_by_nbs, path.c_str()), *slot);
        EXPECT_EQ(get_pti_bypathname(path.c_str()), *slot);
    }

    // What the assembly gets for every copied node.
    devtree_node *scratch = static_cast<devtree_node *>(calloc(1, sizeof(devtree_node)));
    int with_instance = 0, cpus = 0;
    check_copies(scratch, fchildren, board_list->prom, "", inst, with_instance, cpus);
    free_devtree(scratch->dt_child);
    free(scratch);
    EXPECT_GT(cpus, 0);
    EXPECT_GT(with_instance, 0);

    // The system's memory total, through a real sample and the query.
    long long mb = memory_mb(froot);
    ASSERT_GE(mb, 0) << "the machine has no firmware memory description";
    EXPECT_EQ(system_value("total_memory"), std::to_string(mb) + " mb");
}

json bundled_json(const char *name) { return json::parse(read_text(bundled(name))); }

// A small machine of the test's own: enough for a whole sample.
json small_machine() {
    return json::parse(R"({
      "sysinfo": {"hostname": "tiny", "machine": "sun4u", "platform": "Tiny,1"},
      "processors": [{"id": 3, "state": "online", "type": "vornv9", "clock_mhz": 300}],
      "firmware": {"root": {"props": {"name": "Tiny,1", "#size-cells": 1},
        "children": [
          {"props": {"name": "cpu", "device_type": "cpu", "portid": 3, "reg": [7, 0]}},
          {"props": {"name": "memory", "reg": [0, 0, "0x8000000", 0, "0x10000000", "0x8000000"]}},
          {"props": {"name": "pci", "reg": ["0x1f", 16384]}, "children": [
            {"props": {"name": "network", "reg": [1, 0]}}]}]}},
      "kernel": {"root": {"binding": "rootnex", "instance": 0, "children": [
          {"binding": "pci", "bus_addr": "1f,4000", "instance": 0,
           "children": [{"binding": "hme", "bus_addr": "1,0", "instance": 0}]}]}},
      "path_to_inst": [["/pci@1f,4000", 0, "pci"], ["/pci@1f,4000/network@1,0", 0, "hme"]]
    })");
}

// ---- tests ---------------------------------------------------------------------

class DefaultModule : public ::testing::Test {
protected:
    void SetUp() override { th_clear_log(); }
};

// The first sample of a process, ended by exhausted memory at any of its
// allocations (initialisation, the module's first walk, the instance table,
// the rest of the sample): the next sample reads a whole copy and leaks
// nothing. The module's first walk sets up state that later walks reuse, so
// each point runs in a fresh child; this test comes first, before anything
// in the test process samples.
TEST_F(DefaultModule, AFirstSampleEndedAtAnyAllocationIsFollowedByAWholeCopy) {
    if (machv != nullptr) GTEST_SKIP() << "the library was initialised before this test";
    json m = small_machine();
    const int nodes = json_nodes(m["firmware"]["root"]);
    const std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/default_module_first.json";
    std::ofstream(path) << m.dump(1);
    module_home();  // made once, here, not in every child
    long n = 1;
    for (;; n++) {
        int v = run_isolated_value([&] {
            load_file(path);
            configd_fail_alloc(n, 0);
            bool fatal = sample_fatal();
            configd_fail_alloc(0, 0);
            if (!fatal) return 0;
            EXPECT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
            EXPECT_EQ(count_nodes(root_node), nodes);
            EXPECT_EQ(board_cnt, 1);
            EXPECT_EQ(pti_entries, 2);
            return 1;
        });
        ASSERT_GE(v, 0) << "allocation " << n;
        if (v == 0) break;
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 100);
}

TEST_F(DefaultModule, WorkstationSamplesThroughTheModule) {
    load_file(bundled("workstation.json"));
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    check_machine(bundled_json("workstation.json"));
}

TEST_F(DefaultModule, ServerSamplesThroughTheModule) {
    // A different instance file: the module reads the new machine's firmware
    // in the sample that first sees it.
    load_file(bundled("server.json"));
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    check_machine(bundled_json("server.json"));
}

TEST_F(DefaultModule, CopyIsKeptUntilTheInstanceFileChanges) {
    json m = small_machine();
    load_json(m, "keep");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    prom_node *copy = root_node;
    board_node *boards = board_list;
    pti_entry **table = pinfolist;
    ASSERT_FALSE(sample_fatal());
    EXPECT_EQ(root_node, copy);
    EXPECT_EQ(board_list, boards);
    EXPECT_EQ(pinfolist, table);

    // The same description again: nothing changed, nothing is read again.
    load_json(m, "keep");
    ASSERT_FALSE(sample_fatal());
    EXPECT_EQ(root_node, copy);

    // New firmware and a new instance file: both are in this very sample.
    m["firmware"]["root"]["children"][2]["children"].push_back(
        json::parse(R"({"props": {"name": "scsi", "reg": [2, 0]}})"));
    m["path_to_inst"].push_back(json::parse(R"(["/pci@1f,4000/scsi@2,0", 0, "glm"])"));
    m["kernel"]["root"]["children"][0]["children"].push_back(
        json::parse(R"({"binding": "glm", "bus_addr": "2,0", "instance": 0})"));
    load_json(m, "keep");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(count_nodes(root_node), json_nodes(m["firmware"]["root"]));
    EXPECT_EQ(board_cnt, 1);
    EXPECT_EQ(pti_entries, 3);
    ASSERT_NE(get_pti("glm", 0), nullptr);
    check_machine(m);
}

TEST_F(DefaultModule, InstanceFileLinesAreCheckedOneByOne) {
    json m = small_machine();
    m.erase("path_to_inst");
    m["files"]["/etc/path_to_inst"]["lines"] = json::array({
        "#path_to_inst_bootstrap_1",
        "",
        "   ",
        "  # an indented comment",
        "\"/pci@1f,4000\" 0 \"pci\"",
        "\t\"/pci@1f,4000/network@1,0\"\t0\t\"hme\"\r",
        "\"/pci@1f,4000/x@1\" 1 \"ok\"",
        "\"/pci@1f,4000/x@2\" 2 \"ok\" trailing",         // text after the driver
        "\"/pci@1f,4000/x@3\" -3 \"ok\"",                 // not a decimal number
        "\"/pci@1f,4000/x@4\" 4 \"\"",                    // empty driver
        "\"pci@1f,4000/x@5\" 5 \"ok\"",                   // not an absolute path
        "\"/pci@1f,4000/x@6 6 \"ok\"",                    // unclosed quote
        "\"/pci@1f,4000/x@7\" 1234567890 \"ok\"",         // ten digits
        "\"/pci@1f,4000/x@8\" 8",                         // no driver
        "\"/pci@1f,4000/x@9\" 1 \"ok\"",                  // ok 1 again: the first line wins
        "\"/pci@1f,4000/x@1\" 10 \"ok\"",                 // the path again
        "\"/" + std::string(1100, 'p') + "\" 11 \"ok\"",  // longer than any physical name
        "\"/pci@1f,4000/x@12\" 12 \"" + std::string(65, 'd') + "\"",
    });
    load_json(m, "lines");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(pti_entries, 3);
    ASSERT_NE(get_pti("ok", 1), nullptr);
    EXPECT_STREQ((*get_pti("ok", 1))->physical_name, "/pci@1f,4000/x@1");
    ASSERT_NE(get_pti("hme", 0), nullptr);
    std::vector<std::string> expect;
    for (int line : {8, 9, 10, 11, 12, 13, 14, 17, 18})
        expect.push_back("/etc/path_to_inst: line " + std::to_string(line) + ": malformed; line skipped\n");
    expect.insert(expect.begin() + 7,
                  "/etc/path_to_inst: line 15: ok instance 1 or its path is listed before; line skipped\n");
    expect.insert(expect.begin() + 8,
                  "/etc/path_to_inst: line 16: ok instance 10 or its path is listed before; line skipped\n");
    std::vector<std::string> got;
    for (const std::string &t : th_log_texts())
        if (t.rfind("/etc/path_to_inst:", 0) == 0) got.push_back(t);
    EXPECT_EQ(got, expect);
}

TEST_F(DefaultModule, ExhaustedMemoryInAnySampleIsRecoveredWithAWholeCopy) {
    // Each round changes the instance file, so the failing sample re-reads
    // the instance table and the firmware through the module, and fails at
    // the nth allocation from its start. The next sample must recover.
    json a = small_machine();
    json b = small_machine();
    b["path_to_inst"].push_back(json::parse(R"(["/memory@0,0", 0, "memory"])"));
    const int nodes = json_nodes(a["firmware"]["root"]);
    long n = 1;
    for (;; n++) {
        const json &m = (n % 2) ? a : b;
        load_json(m, "oom");
        th_clear_log();
        configd_fail_alloc(n, 0);
        bool fatal = sample_fatal();
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        ASSERT_FALSE(sample_fatal()) << "after allocation " << n << ": "
                                     << testing::PrintToString(th_log_texts());
        ASSERT_EQ(count_nodes(root_node), nodes) << "allocation " << n;
        ASSERT_EQ(board_cnt, 1) << "allocation " << n;
        ASSERT_EQ(pti_entries, int(m["path_to_inst"].size())) << "allocation " << n;
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 10);
    EXPECT_EQ(system_value("total_memory"), "256 mb");
}

}  // namespace
