// mirova.so.2, the platform module of "QXRT,Mirova", and plnarray.so.2, the
// storage module of its storage arrays, loaded through the shared library as
// a host loads them.
//
// The module home is a private one holding the built mirova.so.2,
// DEFAULT.so.2 and plnarray.so.2. Modules stay loaded for the life of the
// process, so every test shares the one selection: the server, and small
// machines of the tests' own with the same platform name.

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

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/disks.h"
#include "configd/pdevinfo.h"
#include "configd/periphbus.h"
#include "configd/storage.h"
#include "machine.h"
#include "modhome.h"
#include "testhost.h"
#include "treecheck.h"
#include "treewatch.h"

using json = nlohmann::json;

namespace {

// ---- the module home and the machines --------------------------------------------

std::string built(const char *kind, const char *file) {
    return std::string(CONFIGD_MODULE_HOME) + "/lib/" + kind + "/cfg/" + file;
}

std::string module_home() {
    static std::string home = private_module_home(
        "mirova_module",
        {{"platform", "DEFAULT.so.2"}, {"platform", "mirova.so.2"}, {"storage", "plnarray.so.2"}});
    return home;
}

std::string bundled(const char *name) { return std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name; }

json read_json(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

void load_file(const std::string &path) { ASSERT_EQ(load_machine_file(path), ""); }

void load_json(const json &machine, const char *tag) {
    std::string path = std::string(CONFIGD_BINARY_DIR) + "/testhomes/mirova_module_" + tag + ".json";
    std::ofstream(path) << machine.dump(1);
    load_file(path);
}

// ---- sampling, with the merged tree noted at the module's mv_io_done --------------

// The tree of the last sample, noted after the module's mv_io_done rebuilt
// the slots (tests/support/treewatch.h), and the module's own vector.
devtree_node *&last_tree = treewatch::tree();
machinevec *&module_vec = treewatch::module_vec();

void wrap_module() { treewatch::install(&machv); }

bool sample_fatal() {
    setenv("VELMOHOME", module_home().c_str(), 1);
    wrap_module();
    last_tree = nullptr;
    bool fatal = th_fatal([] { do_main(); });
    wrap_module();
    return fatal;
}

// ---- reading the tree --------------------------------------------------------------

std::string sprop(const devtree_node *n, const char *name) {
    for (const devtree_prop *p = n ? n->dt_props : nullptr; p != nullptr; p = p->dp_next)
        if (strcmp(p->dp_name, name) == 0) return p->dp_value;
    return "<none>";
}

void index_tree(const devtree_node *n, std::map<std::string, const devtree_node *> &out) {
    for (; n != nullptr; n = n->dt_next) {
        out[n->dt_pathname ? n->dt_pathname : "<unnamed>"] = n;
        index_tree(n->dt_child, out);
    }
}

std::vector<std::string> child_names(const devtree_node *n) {
    std::vector<std::string> v;
    for (const devtree_node *c = n ? n->dt_child : nullptr; c != nullptr; c = c->dt_next)
        v.push_back(c->dt_name);
    return v;
}

void dump_into(std::string &out, const devtree_node *n, int depth) {
    for (; n != nullptr; n = n->dt_next) {
        out += std::string(size_t(depth) * 2, ' ') + n->dt_name + " [" +
               (n->dt_pathname ? n->dt_pathname : "-") + "]";
        for (const devtree_prop *p = n->dt_props; p != nullptr; p = p->dp_next) {
            if (strcmp(p->dp_name, "timestamp") == 0 || strcmp(p->dp_name, "timestamp_raw") == 0 ||
                strcmp(p->dp_name, "sample#") == 0)
                continue;
            out += std::string(" ") + p->dp_name + "=" + p->dp_value;
        }
        out += "\n";
        dump_into(out, n->dt_child, depth + 1);
    }
}

std::string dump(const devtree_node *n) {
    std::string s;
    dump_into(s, n, 0);
    return s;
}

std::string ptext(const prom_node *n, const char *name) {
    for (prom_prop *p = n->props; p; p = p->next)
        if (strcmp(p->name->oprom_array, name) == 0)
            return std::string(p->value->oprom_array, strnlen(p->value->oprom_array, p->value->oprom_size));
    return "";
}

// ---- a small machine of the platform ----------------------------------------------

// Two boards in slots 0 and 2; an SBus (at a path the server's buses do
// not use, since slot registrations last for the process) with two cards in slot 1, one in slot
// 3 and a child without "reg" that is no card; a root node without "board#"
// and one whose "board#" is no slot of the chassis.
json small_mirova() {
    return json::parse(R"({
      "sysinfo": {"hostname": "mini", "machine": "vorn7", "platform": "QXRT,Mirova"},
      "processors": [{"id": 0, "state": "online", "type": "vornv9", "clock_mhz": 400}],
      "firmware": {"root": {"props": {"name": "QXRT,Mirova", "#address-cells": 2, "#size-cells": 2},
        "children": [
          {"props": {"name": "options", "diag-level": "max"}},
          {"props": {"name": "memory", "device_type": "memory", "reg": [0, 0, 0, "0x20000000"]}},
          {"props": {"name": "bic", "reg": [0, "0xf8800000"], "board#": 0, "model": "cpu/memory board",
                     "device_type": "board-controller"}},
          {"props": {"name": "cpu", "reg": [0, 0], "device_type": "cpu", "cpuid": 0, "board#": 0}},
          {"props": {"name": "bic", "reg": [4, "0xf8800000"], "board#": 2, "model": "sbus i/o board",
                     "device_type": "board-controller"}},
          {"props": {"name": "sbus", "reg": [8, 0], "device_type": "sbus", "board#": 2},
           "children": [
             {"props": {"name": "QXRT,audio", "reg": [1, 0], "model": "QXRT,audio-1"}},
             {"props": {"name": "QXRT,dma", "reg": [1, 4096], "model": "QXRT,dma-2"}},
             {"props": {"name": "QXRT,zs", "reg": [3, 0], "model": "QXRT,zs-8"}},
             {"props": {"name": "probe"}}]},
          {"props": {"name": "spare", "reg": [9, 0], "board#": 99}}]}},
      "kernel": {"root": {"binding": "QXRT,Mirova", "instance": 0, "children": [
          {"binding": "sbus", "bus_addr": "8,0", "instance": 0}]}},
      "path_to_inst": [["/sbus@8,0", 0, "sbus"], ["/sbus@8,0/QXRT,audio@1,0", 0, "audio"],
                       ["/sbus@8,0/QXRT,dma@1,1000", 0, "dma"], ["/sbus@8,0/QXRT,zs@3,0", 0, "zs"]]
    })");
}

const char *const out_of_range_msg =
    "mirova: /spare@9,0: board# 99 is not a slot of the chassis; node not placed on a board\n";

// ---- tests ---------------------------------------------------------------------------

class MirovaModule : public ::testing::Test {
protected:
    void SetUp() override { th_clear_log(); }
};

TEST_F(MirovaModule, ProbeAcceptsExactlyItsPlatform) {
    void *h = dlopen(built("platform", "mirova.so.2").c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    auto *vec = static_cast<machinevec *>(dlsym(h, "machinevec"));
    ASSERT_NE(vec, nullptr);
    const struct {
        const char *platform;
        int accepted;
    } cases[] = {{"QXRT,Mirova", 1}, {"QXRT,Mirova-4000", 0}, {"qxrt,mirova", 0},
                 {"QXRT,Mirov", 0},  {"QXRT,Lyra-5", 0},      {"", 0},
                 {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(vec->mv_probe(c.platform) != 0, c.accepted != 0) << (c.platform ? c.platform : "null");
    // Every slot that the library calls is present.
    void **slots = reinterpret_cast<void **>(vec);
    for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 15, 17})
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    dlclose(h);
}

TEST_F(MirovaModule, ServerHasOneBoardPerSlotWithItsOwnFirmwareNodes) {
    load_file(bundled("server.json"));
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(th_log_texts(), std::vector<std::string>{});

    void *h = dlopen((module_home() + "/lib/platform/cfg/mirova.so.2").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << "mirova.so.2 was not selected";
    EXPECT_EQ(dlsym(h, "machinevec"), static_cast<void *>(module_vec));
    dlclose(h);

    // The firmware's board-level nodes, by "board#", in firmware order.
    json m = read_json(bundled("server.json"));
    std::map<int, std::vector<std::string>> want;
    for (const json &c : m["firmware"]["root"]["children"])
        if (c["props"].contains("board#"))
            want[c["props"]["board#"].get<int>()].push_back(c["props"]["name"]);
    ASSERT_EQ(want.size(), 4u);

    const struct {
        int num;
        const char *type;
        int code;
    } boards[] = {{0, "cpu/memory board", 1},
                  {1, "cpu/memory board", 1},
                  {2, "sbus i/o board", 2},
                  {3, "pci i/o board", 3}};
    board_node *b = board_list;
    std::set<const void *> in_root;
    for (prom_node *n = root_node->child; n; n = n->sibling) in_root.insert(n);
    for (const auto &e : boards) {
        ASSERT_NE(b, nullptr);
        SCOPED_TRACE(e.num);
        EXPECT_EQ(b->board_num, e.num);
        EXPECT_EQ(b->in_slot, 1);
        EXPECT_EQ(b->name, nullptr);
        EXPECT_STREQ(b->type_name, e.type);
        EXPECT_EQ(b->type_code, e.code);
        std::vector<std::string> got;
        for (prom_node *n = b->prom; n; n = n->sibling) {
            got.push_back(ptext(n, "name"));
            EXPECT_EQ(in_root.count(n), 0u) << "the board shares the root's records";
        }
        EXPECT_EQ(got, want[e.num]);
        b = b->next;
    }
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(board_cnt, 4);
}

TEST_F(MirovaModule, ServerTreeHasSlotsCardsChassisPartsAndArrays) {
    load_file(bundled("server.json"));
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    ASSERT_NE(last_tree, nullptr);
    EXPECT_EQ(check_devtree(last_tree, true), "");
    std::map<std::string, const devtree_node *> t;
    index_tree(last_tree, t);
    auto at = [&](const char *path) -> const devtree_node * {
        auto it = t.find(path);
        EXPECT_NE(it, t.end()) << path << "\n" << dump(last_tree);
        return it == t.end() ? nullptr : it->second;
    };

    // Boards in slots, typed by their controllers.
    const devtree_node *b2 = at("system.slot(2).board(2)");
    EXPECT_EQ(sprop(b2, "type"), "sbus i/o board");
    EXPECT_EQ(sprop(b2, "type-int"), "2");
    EXPECT_EQ(child_names(at("system.slot(0).board(0)")),
              (std::vector<std::string>{"bic(0)", "cpu-unit(0)", "cpu-unit(1)", "mc(0)"}));
    // Firmware services belong to no board.
    for (const char *p : {"options(0)", "system.slot(0).board(0).aliases", "system.slot(0).board(0).memory"})
        EXPECT_EQ(t.count(p), 0u) << p;

    // Every card sits on a board in its slot; a bus holds slots only.
    const struct {
        const char *bus, *slot, *board, *model;
        std::vector<std::string> cards;
    } slots[] = {
        {"sbus(0)", "sbus-slot(0)", "sbus-board(0)", "QXRT,isp-1040", {"hme(0)", "isp(0)"}},
        {"sbus(0)", "sbus-slot(1)", "sbus-board(1)", "QXRT,soc-fc", {"soc(0)"}},
        {"sbus(1)", "sbus-slot(0)", "sbus-board(0)", "QXRT,socal-fc", {"socal(0)"}},
        {"sbus(1)", "sbus-slot(2)", "sbus-board(2)", "QXRT,ba-155", {"ba(0)"}},
        {"pci(0)", "pci-slot(1)", "pci-board(1)", "<none>", {"hme(1)"}},
        {"pci(0)", "pci-slot(2)", "pci-board(2)", "QXRT,ultra2-scsi", {"glm(0)"}},
        {"pci(1)", "pci-slot(3)", "pci-board(3)", "QXRT,vxe-gigabit", {"vxe(0)"}},
    };
    for (const auto &s : slots) {
        std::string slot = std::string(s.bus) + "." + s.slot, board = slot + "." + s.board;
        SCOPED_TRACE(board);
        const devtree_node *bn = at(board.c_str());
        if (!bn) continue;
        EXPECT_EQ(bn->dt_parent, at(slot.c_str()));
        EXPECT_EQ(child_names(bn), s.cards);
        EXPECT_EQ(sprop(bn, "model"), s.model);
        EXPECT_EQ(sprop(bn, "fru"), "yes");
        for (const devtree_node *c = bn->dt_child; c; c = c->dt_next)
            EXPECT_EQ(c->dt_level, bn->dt_level + 1);
    }
    for (const char *bus : {"sbus(0)", "sbus(1)", "pci(0)", "pci(1)"})
        for (const std::string &c : child_names(at(bus)))
            EXPECT_NE(c.find("-slot("), std::string::npos) << bus << ": " << c;

    // The chassis parts below the system node.
    for (const char *p : {"power-supply(0)", "power-supply(1)", "fan-tray(0)", "fan-tray(1)"}) {
        const devtree_node *n = at(p);
        EXPECT_EQ(n ? n->dt_parent : nullptr, last_tree) << p;
        EXPECT_EQ(sprop(n, "fru"), "yes") << p;
    }

    // The arrays: their disks below their controllers, claimed from ordinary
    // attachment and counted as disks all the same.
    for (int pln : {0, 1}) {
        std::string ctlr = "QXRT,pln(" + std::to_string(pln) + ")";
        const devtree_node *c = at(ctlr.c_str());
        SCOPED_TRACE(ctlr);
        EXPECT_EQ(sprop(c, "device_type"), "Orbex Storage Array");
        EXPECT_EQ(sprop(c, "disk_count"), "3");
        std::vector<std::string> want;
        for (int i = 0; i < 3; i++) want.push_back("ssd(" + std::to_string(3 * pln + i) + ")");
        EXPECT_EQ(child_names(c), want);
        for (const devtree_node *d = c ? c->dt_child : nullptr; d; d = d->dt_next) {
            EXPECT_EQ(sprop(d, "device_type"), "disk");
            EXPECT_EQ(sprop(d, "array"), "pln" + std::to_string(pln));
            EXPECT_EQ(sprop(d, "name").substr(0, 2), "c" + std::to_string(pln + 1));
            EXPECT_NE(sprop(d, "target"), "<none>");
        }
    }
    // Loop disks of the socal adapter are ordinary disks.
    EXPECT_EQ(sprop(at("ssd(6)"), "array"), "<none>");
    EXPECT_EQ(sprop(last_tree, "total_disks"), "13");
    EXPECT_EQ(sprop(last_tree, "total_network_devices"), "4");
    EXPECT_EQ(sprop(last_tree, "total_memory"), "2048 mb");

    // The next sample gives the same tree and counts no change.
    std::string before = dump(last_tree);
    int changes = -1, after_changes = -2;
    get_prom_changed_value(&changes, 1);
    ASSERT_FALSE(sample_fatal());
    EXPECT_EQ(dump(last_tree), before);
    get_prom_changed_value(&after_changes, 1);
    EXPECT_EQ(after_changes, changes);
}

TEST_F(MirovaModule, ArrayModuleClaimsOnlyDisksInsideItsArrays) {
    load_file(bundled("server.json"));
    ASSERT_FALSE(sample_fatal());
    storagevec *v = find_storage_by_prop("device_type", "Orbex Storage Array");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->sv_owns_disk, nullptr);
    const std::string pln0 = "/sbus@4,0/QXRT,soc@1,0/QXRT,pln@a0000000,741b00";
    const struct {
        const char *ctlr, *instance;
        std::string physical;
        int owned;
    } cases[] = {
        {"QXRT,pln", "0", pln0 + "/ssd@0,0:c,raw", 1},     {"pln", "0", pln0 + "/ssd@0,0:c,raw", 1},
        {"QXRT,pln", "1", pln0 + "/ssd@0,0:c,raw", 0},      // another array's disk
        {"QXRT,pln", "7", pln0 + "/ssd@0,0:c,raw", 0},      // no such array
        {"QXRT,pln", "0", pln0 + "0/ssd@0,0:c,raw", 0},     // a path that only begins alike
        {"QXRT,isp", "0", pln0 + "/ssd@0,0:c,raw", 0},      // not an array controller
        {"QXRT,pln", nullptr, pln0 + "/ssd@0,0:c,raw", 0},  // no instance
        {"QXRT,pln", "0x", pln0 + "/ssd@0,0:c,raw", 0},     // no decimal instance
    };
    for (const auto &c : cases) {
        devtree_node ctlr{};
        ctlr.dt_name = strdup(c.ctlr);
        if (c.instance) devtree_addprop(&ctlr, "instance", c.instance);
        disk_info d{};
        d.physical = const_cast<char *>(c.physical.c_str());
        EXPECT_EQ(v->sv_owns_disk(&ctlr, &d, "c1t0d0", 0), c.owned)
            << c.ctlr << " " << (c.instance ? c.instance : "-") << " " << c.physical;
        free_kdevprops(ctlr.dt_props);
        free(ctlr.dt_name);
    }
    EXPECT_EQ(find_storage_by_prop("device_type", "disk"), nullptr);
}

TEST_F(MirovaModule, NodesWithoutAUsableBoardNumberStayOffTheBoards) {
    json m = small_mirova();
    load_json(m, "small");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(th_log_texts(), std::vector<std::string>{out_of_range_msg});
    ASSERT_NE(last_tree, nullptr);
    EXPECT_EQ(check_devtree(last_tree, true), "");
    EXPECT_EQ(child_names(last_tree),
              (std::vector<std::string>{"fan-tray(0)", "fan-tray(1)", "power-supply(0)", "power-supply(1)",
                                        "slot(0)", "slot(2)"}));
    EXPECT_EQ(sprop(last_tree, "total_memory"), "512 mb");
}

// A firmware that marks no board-level node gets the generic layout: one
// board 0, not in a slot, holding every node of the root.
TEST_F(MirovaModule, FirmwareWithoutBoardNumbersHasOneBoard) {
    json m = small_mirova();
    for (json &c : m["firmware"]["root"]["children"]) c["props"].erase("board#");
    // A new instance file, so that the firmware is read again.
    m["path_to_inst"].push_back(json::array({"/options", 0, "options"}));
    load_json(m, "noboards");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    ASSERT_NE(board_list, nullptr);
    EXPECT_EQ(board_list->next, nullptr);
    EXPECT_EQ(board_list->board_num, 0);
    EXPECT_EQ(board_list->in_slot, 0);
    int n = 0;
    for (prom_node *p = board_list->prom; p; p = p->sibling) n++;
    EXPECT_EQ(n, int(m["firmware"]["root"]["children"].size()));
    ASSERT_NE(last_tree, nullptr);
    EXPECT_EQ(check_devtree(last_tree, true), "");
    std::map<std::string, const devtree_node *> t;
    index_tree(last_tree, t);
    // No bus is registered for an unmarked firmware: the cards stay on the bus.
    EXPECT_EQ(child_names(t["sbus(0)"]), (std::vector<std::string>{"audio(0)", "dma(0)", "probe", "zs(0)"}));
}

// Re-reads of the firmware (the instance file changed) keep one registration
// per bus and slot; a card that went leaves its slot empty; a bus that went
// is left out, its old link never followed.
TEST_F(MirovaModule, SlotsFollowTheFirmwareAcrossReReads) {
    json m = small_mirova();
    load_json(m, "reread");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    std::map<std::string, const devtree_node *> t;
    index_tree(last_tree, t);
    ASSERT_EQ(t.count("sbus(0)"), 1u);
    EXPECT_EQ(child_names(t["sbus(0)"]), (std::vector<std::string>{"probe", "sbus-slot(1)", "sbus-slot(3)"}));
    EXPECT_EQ(child_names(t["sbus(0).sbus-slot(1).sbus-board(1)"]),
              (std::vector<std::string>{"audio(0)", "dma(0)"}));
    EXPECT_EQ(sprop(t["sbus(0).sbus-slot(1).sbus-board(1)"], "model"), "QXRT,audio-1");
    const std::string first = dump(last_tree);

    // The same firmware read again: the same tree.
    m["path_to_inst"].push_back(json::array({"/options", 0, "options"}));
    load_json(m, "reread");
    ASSERT_FALSE(sample_fatal());
    EXPECT_EQ(dump(last_tree), first);

    // The card of slot 3 is taken out.
    json::array_t &cards = m["firmware"]["root"]["children"][5]["children"].get_ref<json::array_t &>();
    cards.erase(cards.begin() + 2);
    m["path_to_inst"].erase(3);
    load_json(m, "reread");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    t.clear();
    index_tree(last_tree, t);
    ASSERT_EQ(t.count("sbus(0).sbus-slot(3)"), 1u);
    EXPECT_EQ(child_names(t["sbus(0).sbus-slot(3)"]), std::vector<std::string>{});
    EXPECT_EQ(check_devtree(last_tree, true), "");

    // The whole i/o board is taken out.
    json::array_t &top = m["firmware"]["root"]["children"].get_ref<json::array_t &>();
    top.erase(top.begin() + 4, top.begin() + 6);
    m["path_to_inst"] = json::array({json::array({"/options", 0, "options"})});
    load_json(m, "reread");
    ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
    EXPECT_EQ(check_devtree(last_tree, true), "");
    EXPECT_EQ(child_names(last_tree),
              (std::vector<std::string>{"fan-tray(0)", "fan-tray(1)", "power-supply(0)", "power-supply(1)",
                                        "slot(0)"}));
    for (periphbus_node *b = periphbus_list; b; b = b->next) EXPECT_EQ(b->dnode, nullptr);
}

// A sample that re-reads the firmware ends at its nth allocation, for every
// n: the next sample gives the whole tree, and nothing leaks (LeakSanitizer
// in the sanitizer build).
TEST_F(MirovaModule, ExhaustedMemoryInAnySampleIsRecovered) {
    json a = small_mirova();
    json b = small_mirova();
    b["path_to_inst"].push_back(json::array({"/options", 0, "options"}));
    std::string want[2];
    for (int i = 0; i < 2; i++) {
        load_json(i ? b : a, "oom");
        ASSERT_FALSE(sample_fatal()) << testing::PrintToString(th_log_texts());
        ASSERT_NE(last_tree, nullptr);
        want[i] = dump(last_tree);
    }
    long n = 1;
    for (;; n++) {
        int which = int(n % 2);
        load_json(which ? b : a, "oom");
        configd_fail_alloc(n, 0);
        bool fatal = sample_fatal();
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        ASSERT_FALSE(sample_fatal()) << "after allocation " << n << ": "
                                     << testing::PrintToString(th_log_texts());
        ASSERT_NE(last_tree, nullptr);
        ASSERT_EQ(dump(last_tree), want[which]) << "allocation " << n;
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 50);
}

}  // namespace

namespace {

// The server in a steady sample (the firmware copy kept) ended at each of its
// allocations: the arrays' search and attachment among them. The next sample
// attaches every array disk again.
TEST_F(MirovaModule, ExhaustedMemoryInAServerSampleIsRecovered) {
    load_file(bundled("server.json"));
    ASSERT_FALSE(sample_fatal());
    ASSERT_FALSE(sample_fatal());
    const std::string want = dump(last_tree);
    long n = 1;
    for (;; n++) {
        configd_fail_alloc(n, 0);
        bool fatal = sample_fatal();
        configd_fail_alloc(0, 0);
        if (!fatal) break;
        ASSERT_FALSE(sample_fatal()) << "after allocation " << n << ": "
                                     << testing::PrintToString(th_log_texts());
        ASSERT_NE(last_tree, nullptr);
        ASSERT_EQ(dump(last_tree), want) << "allocation " << n;
        ASSERT_LT(n, 100000);
    }
    EXPECT_GT(n, 50);
}

}  // namespace
