// The bundled machines through whole samples with the generic platform
// module: every disk, CD-ROM, partition, tape and interface that a machine
// description holds reaches the merged tree, below the controller or bus
// the description puts it under, counted where the counts go; no firmware
// placeholder is left; the optical modules of a "soc" adapter appear; and a
// further sample gives the same tree.
//
// The expectations are read from the description itself (device links,
// devices, instance file, mount table, interfaces), not written down here.
//
// The mount lists of the disk records are the generic module's own work (it
// reads the mount table after disk discovery), so the partitions and their
// sizes are checked against the description's mount table. The module's
// mv_io_done is wrapped only to note the merged tree, which stays alive
// (owned by the name table) until the next sample.

#include <gtest/gtest.h>

#include <ctype.h>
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
#include "isolated.h"
#include "modhome.h"
#include "testhost.h"
#include "treecheck.h"
#include "treewatch.h"

using json = nlohmann::json;

namespace {

// ---- the module home: the generic module only ------------------------------------

std::string module_home() {
    static std::string home = private_module_home("attach_machines", {{"platform", "DEFAULT.so.2"}});
    return home;
}

std::string bundled(const char *name) { return std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name; }

json read_json(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

// ---- the wrapped module ----------------------------------------------------------

// The tree of the last sample (tests/support/treewatch.h).
devtree_node *&last_tree = treewatch::tree();

void wrap_module() { ASSERT_TRUE(treewatch::install(&machv)); }

bool sample() {
    last_tree = nullptr;
    return !th_fatal([] { do_main(); });
}

// ---- the tree ----------------------------------------------------------------------

const char *prop(const devtree_node *n, const char *name) {
    for (const devtree_prop *p = n ? n->dt_props : nullptr; p != nullptr; p = p->dp_next)
        if (strcmp(p->dp_name, name) == 0) return p->dp_value;
    return nullptr;
}
std::string sprop(const devtree_node *n, const char *name) {
    const char *v = prop(n, name);
    return v ? v : "<none>";
}

void walk(const devtree_node *n, std::vector<const devtree_node *> &out) {
    for (; n != nullptr; n = n->dt_next) {
        out.push_back(n);
        walk(n->dt_child, out);
    }
}

void dump_into(std::string &out, const devtree_node *n, int depth) {
    for (; n != nullptr; n = n->dt_next) {
        out += std::string(size_t(depth) * 2, ' ') + n->dt_name + " [" +
               (n->dt_pathname ? n->dt_pathname : "-") + "]";
        for (const devtree_prop *p = n->dt_props; p != nullptr; p = p->dp_next) {
            // The sample's clock and number are not the tree's shape.
            if (strcmp(p->dp_name, "timestamp") == 0 || strcmp(p->dp_name, "timestamp_raw") == 0 ||
                strcmp(p->dp_name, "sample#") == 0)
                continue;
            out += std::string(" ") + p->dp_name + "=" + p->dp_value;
        }
        out += "\n";
        dump_into(out, n->dt_child, depth + 1);
    }
}

// ---- what the description says ---------------------------------------------------

struct Inst {
    int instance = -1;
    std::string driver;
};

struct Expected {
    struct Disk {
        std::string node_name, ctlr_path;
        bool cdrom = false;
        int instance = -1;
    };
    struct Tape {
        std::string node_name, ctlr_path, status;
    };
    struct Part {
        std::string disk, mount_point;
        std::string total, used, avail, percent;  // the texts the partition node carries
    };
    std::map<std::string, Inst> pti;                // physical path -> instance line
    std::map<std::string, Disk> disks;              // disk name -> what it becomes
    std::map<std::string, Tape> tapes;              // "/dev/rmt/NNbn" -> ...
    std::map<std::string, Part> parts;              // slice name -> its disk and mount point
    std::map<std::string, std::string> interfaces;  // interface name -> address
};

// The physical path of a device link's target ("../../devices/P:minor" -> P).
std::string physical_of(const std::string &target) {
    std::string p = target;
    size_t d = p.find("/devices/");
    if (d != std::string::npos) p = p.substr(d + 8);
    size_t colon = p.rfind(':');
    if (colon != std::string::npos && colon > p.rfind('/')) p = p.substr(0, colon);
    return p;
}
std::string dirname_of(const std::string &p) { return p.substr(0, p.rfind('/')); }
std::string devices_key(const std::string &target) {
    size_t d = target.find("/devices/");
    return d == std::string::npos ? target : target.substr(d);
}

// The text after `prefix`, when s begins with it.
bool after(const std::string &s, const char *prefix, std::string &rest) {
    size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    rest = s.substr(n);
    return true;
}
// Skips a run of decimal digits (at least one when `one`) at s[i].
bool digits(const std::string &s, size_t &i, bool one = true) {
    size_t start = i;
    while (i < s.size() && isdigit((unsigned char)s[i])) i++;
    return !one || i > start;
}
// The disk name cNtNdN of a slice name cNtNdNsN (with `whole`, of slice 2
// only), or "" when the text has another form.
std::string disk_of(const std::string &s, bool whole) {
    size_t i = 0;
    if (s.empty() || s[i++] != 'c' || !digits(s, i)) return "";
    if (i < s.size() && s[i] == 't' && !digits(s, ++i)) return "";
    if (i >= s.size() || s[i++] != 'd' || !digits(s, i)) return "";
    std::string disk = s.substr(0, i);
    if (i >= s.size() || s[i++] != 's' || !digits(s, i) || i != s.size()) return "";
    if (whole && s.substr(disk.size()) != "s2") return "";
    return disk;
}

// A size as the partition nodes show it: whole kbytes up to 1024 of them,
// else whole mbytes.
std::string size_text(unsigned long long bytes) {
    unsigned long long kb = bytes / 1024;
    return kb <= 1024 ? std::to_string(kb) + " kbytes" : std::to_string(kb / 1024) + " mbytes";
}
// The used share of the space open to users, rounded up as df shows it.
std::string percent_text(unsigned long long used, unsigned long long avail) {
    unsigned long long base = used + avail;
    return std::to_string(base ? (used * 100 + base - 1) / base : 0) + "%";
}

Expected expect_from(const json &m) {
    Expected e;
    for (const json &l : m["path_to_inst"])
        e.pti[l[0].get<std::string>()] = {l[1].get<int>(), l[2].get<std::string>()};
    const json &devices = m.value("devices", json::object());
    for (const auto &[link, target_j] : m["links"].items()) {
        std::string target = target_j.get<std::string>();
        std::string phys = physical_of(target);
        const json dev = devices.value(devices_key(target), json::object());
        std::string rest, disk;
        size_t i = 0;
        if (after(link, "/dev/rdsk/", rest) && !(disk = disk_of(rest, true)).empty()) {
            Expected::Disk d;
            const Inst &in = e.pti.at(phys);
            d.cdrom = dev.contains("dkinfo") && dev["dkinfo"].value("type", 0) == 1;
            std::string base =
                d.cdrom && dev.contains("volname") ? dev["volname"].get<std::string>() : in.driver;
            d.node_name = base + "(" + std::to_string(in.instance) + ")";
            d.instance = in.instance;
            d.ctlr_path = dirname_of(phys);
            e.disks[disk] = d;
        } else if (after(link, "/dev/rmt/", rest) && digits(rest, i) && rest.substr(i) == "bn") {
            Expected::Tape t;
            const Inst &in = e.pti.at(phys);
            t.node_name = "st(" + std::to_string(in.instance) + ")";
            t.ctlr_path = dirname_of(phys);
            std::string err = dev.value("open_error", "");
            t.status = err == "EBUSY" ? "drive present, but busy"
                       : err == "EIO" ? "no tape loaded or drive offline (info not available)"
                                      : "OK";
            e.tapes[link] = t;
        }
    }
    for (const json &mt : m.value("mounts", json::array())) {
        std::string slice, disk;
        if (after(mt["special"].get<std::string>(), "/dev/dsk/", slice) &&
            !(disk = disk_of(slice, false)).empty() && e.disks.count(disk)) {
            unsigned long long bs = mt.value("block_size", 1024ULL), blocks = mt.value("blocks", 0ULL),
                               bfree = mt.value("free", 0ULL), avail = mt.value("avail", 0ULL);
            unsigned long long used = blocks > bfree ? blocks - bfree : 0;
            e.parts[slice] = {disk,
                              mt["mount_point"].get<std::string>(),
                              size_text(blocks * bs),
                              size_text(used * bs),
                              size_text(avail * bs),
                              percent_text(used, avail)};
        }
    }
    for (const json &i : m["network"]["interfaces"]) {
        std::string name = i["name"].get<std::string>();
        if (name == "lo0" || name.find(':') != std::string::npos)
            continue;  // no firmware node stands for these
        e.interfaces[name] = i.value("address", "0.0.0.0");
    }
    return e;
}

// The instance of the controller (or bus) at a physical path, as its node carries it.
std::string instance_at(const Expected &e, const std::string &path) {
    auto it = e.pti.find(path);
    return it == e.pti.end() ? "<no instance line>" : std::to_string(it->second.instance);
}

// ---- the check -------------------------------------------------------------------

void check_machine(const json &m, const devtree_node *tree) {
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(check_devtree(tree, true), "");
    Expected e = expect_from(m);
    ASSERT_FALSE(e.disks.empty());
    ASSERT_FALSE(e.tapes.empty());
    ASSERT_FALSE(e.parts.empty());
    ASSERT_FALSE(e.interfaces.empty());

    std::vector<const devtree_node *> all;
    walk(tree, all);
    std::map<std::string, const devtree_node *> disks, tapes, parts, ifaces;
    std::map<const devtree_node *, int> disks_below, tapes_below;
    for (const devtree_node *n : all) {
        std::string type = sprop(n, "device_type");
        std::string name = sprop(n, "name");
        SCOPED_TRACE(n->dt_pathname);
        // Every placeholder of the firmware was replaced.
        EXPECT_TRUE(type != "block" && type != "byte") << n->dt_name;
        if (type == "disk") {
            EXPECT_NE(prop(n, "instance"), nullptr) << n->dt_name;
        }
        if (type == "disk" || type == "CD-ROM") {
            EXPECT_EQ(disks.count(name), 0u) << "disk " << name << " twice";
            disks[name] = n;
            if (type == "disk") disks_below[n->dt_parent]++;
        } else if (type == "tape drive") {
            EXPECT_EQ(tapes.count(name), 0u) << "tape " << name << " twice";
            tapes[name] = n;
            tapes_below[n->dt_parent]++;
        } else if (type == "partition") {
            parts[n->dt_name] = n;
        }
        if (prop(n, "inet") != nullptr) ifaces[name] = n;
    }

    // Disks and CD-ROMs: each once, named after its driver instance (a CD-ROM
    // after its volume), below its controller.
    std::set<std::string> want_disks, got_disks;
    for (const auto &[name, d] : e.disks) want_disks.insert(name);
    for (const auto &[name, n] : disks) got_disks.insert(name);
    EXPECT_EQ(got_disks, want_disks);
    int plain_disks = 0;
    for (const auto &[name, d] : e.disks) {
        SCOPED_TRACE(name);
        auto it = disks.find(name);
        if (it == disks.end()) continue;
        const devtree_node *n = it->second;
        EXPECT_EQ(n->dt_name, d.node_name);
        EXPECT_EQ(sprop(n, "device_type"), d.cdrom ? "CD-ROM" : "disk");
        EXPECT_EQ(sprop(n, "instance"), std::to_string(d.instance));
        EXPECT_EQ(sprop(n->dt_parent, "instance"), instance_at(e, d.ctlr_path));
        plain_disks += d.cdrom ? 0 : 1;
    }
    for (const auto &[ctlr, count] : disks_below)
        EXPECT_EQ(sprop(ctlr, "disk_count"), std::to_string(count)) << ctlr->dt_pathname;
    EXPECT_EQ(sprop(tree, "total_disks"), std::to_string(plain_disks));

    // Partitions: below their disk, counted on it.
    std::set<std::string> want_parts, got_parts;
    std::map<std::string, int> per_disk;
    for (const auto &[slice, p] : e.parts) {
        want_parts.insert(slice);
        per_disk[p.disk]++;
    }
    for (const auto &[slice, n] : parts) got_parts.insert(slice);
    EXPECT_EQ(got_parts, want_parts);
    for (const auto &[slice, p] : e.parts) {
        auto it = parts.find(slice);
        if (it == parts.end()) continue;
        EXPECT_EQ(sprop(it->second, "name"), p.mount_point) << slice;
        EXPECT_EQ(sprop(it->second, "total_bytes"), p.total) << slice;
        EXPECT_EQ(sprop(it->second, "used_bytes"), p.used) << slice;
        EXPECT_EQ(sprop(it->second, "avail_bytes"), p.avail) << slice;
        EXPECT_EQ(sprop(it->second, "percent_used"), p.percent) << slice;
        EXPECT_EQ(sprop(it->second->dt_parent, "name"), p.disk) << slice;
        EXPECT_STREQ(it->second->dt_pathname, slice.c_str());
    }
    for (const auto &[name, n] : disks)
        EXPECT_EQ(sprop(n, "mounted_partitions"), std::to_string(per_disk[name])) << name;

    // Tapes.
    std::set<std::string> want_tapes, got_tapes;
    for (const auto &[name, t] : e.tapes) want_tapes.insert(name);
    for (const auto &[name, n] : tapes) got_tapes.insert(name);
    EXPECT_EQ(got_tapes, want_tapes);
    for (const auto &[name, t] : e.tapes) {
        auto it = tapes.find(name);
        if (it == tapes.end()) continue;
        EXPECT_EQ(it->second->dt_name, t.node_name) << name;
        EXPECT_EQ(sprop(it->second, "status"), t.status) << name;
        EXPECT_EQ(sprop(it->second->dt_parent, "instance"), instance_at(e, t.ctlr_path)) << name;
    }
    for (const auto &[ctlr, count] : tapes_below)
        EXPECT_EQ(sprop(ctlr, "tape_count"), std::to_string(count)) << ctlr->dt_pathname;
    EXPECT_EQ(sprop(tree, "total_tape_devices"), std::to_string(e.tapes.size()));

    // Interfaces: names and addresses on their nodes, counted on the parent.
    std::set<std::string> want_if, got_if;
    for (const auto &[name, a] : e.interfaces) want_if.insert(name);
    for (const auto &[name, n] : ifaces) got_if.insert(name);
    EXPECT_EQ(got_if, want_if);
    std::map<const devtree_node *, int> if_below;
    for (const auto &[name, n] : ifaces) {
        if (e.interfaces.count(name)) {
            EXPECT_EQ(sprop(n, "inet"), e.interfaces.at(name)) << name;
        }
        if_below[n->dt_parent]++;
    }
    for (const auto &[parent, count] : if_below)
        EXPECT_EQ(sprop(parent, "network_count"), std::to_string(count)) << parent->dt_pathname;

    // Each array controller of a "soc" adapter sits in its optical module.
    for (const auto &[path, in] : e.pti) {
        if (in.driver != "pln") continue;
        SCOPED_TRACE(path);
        size_t at = path.find("pln@");
        int soc = e.pti.at(dirname_of(path)).instance;
        std::string module = "QXRT,socmod(" + std::to_string(2 * soc + (path[at + 4] == 'a' ? 0 : 1)) + ")";
        const devtree_node *found = nullptr;
        for (const devtree_node *n : all)
            if (n->dt_name == module) found = n;
        ASSERT_NE(found, nullptr) << module;
        ASSERT_NE(found->dt_child, nullptr);
        EXPECT_EQ(sprop(found->dt_child, "instance"), std::to_string(in.instance));
        EXPECT_EQ(sprop(found->dt_child, "device_type"), "Orbex Storage Array");
    }
}

void run_machine(const char *file) {
    run_isolated([&] {
        setenv("VELMOHOME", module_home().c_str(), 1);
        char err[1024];
        ASSERT_EQ(configd_machine_load(bundled(file).c_str(), err, sizeof(err)), 0) << err;
        ASSERT_TRUE(sample()) << testing::PrintToString(th_log_texts());
        wrap_module();
        th_clear_log();
        ASSERT_TRUE(sample()) << testing::PrintToString(th_log_texts());
        // No attachment message: every device's sources agree.
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{});
        json m = read_json(bundled(file));
        check_machine(m, last_tree);
        if (testing::Test::HasFailure() || last_tree == nullptr) return;

        // The next sample finds the same machine and changes nothing.
        std::string before;
        dump_into(before, last_tree, 0);
        int changes = -1, changes_after = -1;
        get_prom_changed_value(&changes, 0);
        ASSERT_TRUE(sample());
        std::string after;
        dump_into(after, last_tree, 0);
        EXPECT_EQ(after, before);
        get_prom_changed_value(&changes_after, 0);
        EXPECT_EQ(changes_after, changes);
    });
}

TEST(AttachMachines, WorkstationDevicesReachTheTree) { run_machine("workstation.json"); }

TEST(AttachMachines, ServerDevicesReachTheTree) { run_machine("server.json"); }

}  // namespace
