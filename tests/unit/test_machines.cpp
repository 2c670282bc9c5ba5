// The bundled machines and the machine generator: every machine loads, and
// every machine keeps the conventions by which the library's sources meet
// (the firmware tree, the kernel tree, the device links, the instance file,
// the interfaces and the mount table agree about every device).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "configd/configd.h"
#include "machine.h"

#include "tools/gen_machine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Returns the whole file unchanged. A file that cannot be opened gives an empty string, which
// json::parse() in the callers then rejects by throwing.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string bundled(const char *name) { return std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name; }

// Loads a description; an empty result means it loaded.
std::string load(const std::string &path) { return load_machine_file(path); }

// Uses the generator's default dump() form, so two calls can be compared as plain strings.
std::string generated_text(const genmachine::Params &p) { return genmachine::generate(p).dump(); }

// ---------------------------------------------------------------------------
// Reading the description's values
// ---------------------------------------------------------------------------

// A 32-bit integer field: a number or a C-notation string.
bool int_of(const json &v, uint32_t &out) {
    // Unsigned numbers count as integers here too. The cast keeps the low 32 bits, so -1 becomes
    // 0xffffffff. Booleans and fractions fall through to the final false, and out is left as it
    // was.
    if (v.is_number_integer()) {
        out = (uint32_t)v.get<long long>();
        return true;
    }
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char *end = nullptr;
        // Base 0 accepts C notation: "0x10" is 16, "010" is 8 and "10" is 10. The number is read
        // as a long long, so "0xf0010000" is not clamped as it would be with a 32-bit long.
        long long n = strtoll(s.c_str(), &end, 0);
        // An empty string needs its own test: strtoll() stops at its start, where *end is already
        // the terminator, so it would otherwise pass as 0. Trailing characters, as in "12x",
        // refuse the whole string.
        if (s.empty() || *end != '\0') return false;
        out = (uint32_t)n;
        return true;
    }
    return false;
}

// The 32-bit cells of a firmware integer property in any of its forms.
std::vector<uint32_t> cells_of(const json &v) {
    // A wrapper object is unwrapped by calling this again on its value, so a bare number, an
    // array, {"int": ...} and {"ints": ...} all end in the same list. Array elements that are no
    // integers are left out, and a value of another kind gives an empty list, which callers test
    // for.
    std::vector<uint32_t> cells;
    uint32_t c;
    if (v.is_object() && v.contains("ints")) return cells_of(v["ints"]);
    if (v.is_object() && v.contains("int")) return cells_of(v["int"]);
    if (v.is_array()) {
        for (const json &e : v)
            if (int_of(e, c)) cells.push_back(c);
    } else if (int_of(v, c)) {
        cells.push_back(c);
    }
    return cells;
}

// Takes the text of a plain string, of a {"text": ...} object or of an array's first string. Other
// values give "", so callers cannot tell a property without text from an empty one.
std::string text_of(const json &v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.contains("text") && v["text"].is_string()) return v["text"].get<std::string>();
    if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
    return "";
}

// Lower case, no prefix and no leading zeros (0x1f gives "1f"), because the result is compared as
// text with the kernel's bus addresses and the paths in the instance file.
std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof(b), "%x", v);
    return b;
}

// ---------------------------------------------------------------------------
// The consistency check
// ---------------------------------------------------------------------------

struct FwNode {
    // Points into the description that the Checker was given, so that must stay alive and
    // unchanged as long as the node. prop_text() dereferences it without a test, so it has to be
    // set before the first call.
    const json *props = nullptr;
    std::string name, unit, path;
    FwNode *parent = nullptr;
    std::vector<FwNode *> kids;
    std::string prop_text(const char *key) const {
        return props->contains(key) ? text_of((*props)[key]) : std::string();
    }
};

// A kernel node together with what ties it to the other sources. An instance of -1 means that none
// was assigned, and path is built from firmware names where fw is known, so that it can be looked
// up in the instance file.
struct KNode {
    std::string binding, bus_addr, path;
    int instance = -1;
    bool attached = true;
    const json *props = nullptr;
    KNode *parent = nullptr;
    FwNode *fw = nullptr;  // the firmware node at the same place, if any
};

// One entry of the instance file. The members are in the order path, driver, instance, while the
// file writes the instance before the driver.
struct Line {
    std::string path, driver;
    int instance;
};

// Checks one loaded machine (its description and its system root) and
// returns every problem found, one text each.
class Checker {
public:
    // Keeps a reference to the description, not a copy, so the caller's json must outlive the
    // Checker.
    Checker(const json &m, const std::string &root) : m_(m), root_(root) {}

    // The order matters. The kernel index looks up firmware nodes, the later checks need both
    // indexes and the instance lines, and check_mounts() needs the disk names that the raw link
    // pass collects. The containers are not cleared here, so an object is good for one run.
    std::vector<std::string> run() {
        index_firmware();
        index_kernel();
        read_instance_file();
        check_instance_lines();
        check_siblings();
        // The raw and block passes share disk_ctl_, so a controller number has to mean the same
        // controller in both directories.
        check_links("/dev/rdsk", Kind::Raw);
        check_links("/dev/dsk", Kind::Block);
        check_links("/dev/rmt", Kind::Tape);
        check_controllers();
        check_processors();
        check_memory();
        check_interfaces();
        check_mounts();
        return problems_;
    }

private:
    enum class Kind { Raw, Block, Tape };

    const json &m_;
    std::string root_;
    std::vector<std::string> problems_;
    // A deque because push_back() leaves references to its existing elements valid. Parent, child
    // and map pointers lead into these two containers while they still grow; a vector would move
    // its elements and leave those pointers dangling.
    std::deque<FwNode> fw_;
    std::deque<KNode> k_;
    std::map<std::string, FwNode *> fw_by_path_;
    std::map<std::string, KNode *> k_by_path_;
    std::map<std::string, Line> lines_;              // by path
    std::map<std::string, std::string> line_by_ni_;  // driver+instance -> path
    std::map<std::string, std::string> disk_ctl_;    // cC -> controller path
    std::set<std::string> whole_disks_;              // names with an rdsk s2 link

    void fail(const std::string &what) { problems_.push_back(what); }

    void index_firmware() {
        if (!m_.contains("firmware") || !m_["firmware"].contains("root")) {
            fail("no firmware tree");
            return;
        }
        // The root's path stays empty, so its children's paths begin with a single "/". The root
        // itself is not entered in fw_by_path_.
        fw_.push_back(FwNode{});
        FwNode &root = fw_.back();
        root.props = &m_["firmware"]["root"]["props"];
        root.name = root.prop_text("name");
        add_fw_children(m_["firmware"]["root"], &root);
    }

    void add_fw_children(const json &node, FwNode *parent) {
        if (!node.contains("children")) return;
        for (const json &c : node["children"]) {
            fw_.push_back(FwNode{});
            FwNode &n = fw_.back();
            n.props = &c["props"];
            n.parent = parent;
            n.name = n.prop_text("name");
            // The physical path: /NAME@UNIT, UNIT = the first two "reg" cells in hex.
            if (n.props->contains("reg")) {
                std::vector<uint32_t> reg = cells_of((*n.props)["reg"]);
                // With reg cells 0xe and 0x8800000 the unit becomes "e,8800000", and a node scsi
                // below /sbus@1f,0 gets the path /sbus@1f,0/scsi@e,8800000. A single cell gives a
                // unit without a comma, and further cells are ignored.
                if (!reg.empty()) n.unit = hex(reg[0]);
                if (reg.size() > 1) n.unit += "," + hex(reg[1]);
            }
            n.path = parent->path + "/" + n.name + (n.unit.empty() ? "" : "@" + n.unit);
            // When two nodes share a path the map keeps the first one. The second is still linked
            // into the tree, so its children are indexed and checked as well.
            if (!fw_by_path_.emplace(n.path, &n).second) fail("firmware path " + n.path + " is not unique");
            parent->kids.push_back(&n);
            add_fw_children(c, &n);
        }
    }

    void index_kernel() {
        if (!m_.contains("kernel") || !m_["kernel"].contains("root")) {
            fail("no kernel tree");
            return;
        }
        k_.push_back(KNode{});
        KNode &root = k_.back();
        root.instance = 0;  // the library's copy gives the root instance 0
        // The two roots are paired by hand, as the starting point for matching the levels below.
        // Without a firmware tree this is null, and the kernel paths are then built from binding
        // names alone.
        root.fw = fw_.empty() ? nullptr : &fw_.front();
        add_k_children(m_["kernel"]["root"], &root);
    }

    void add_k_children(const json &node, KNode *parent) {
        if (!node.contains("children")) return;
        // The set belongs to one parent: the same bus address below different parents is no
        // conflict.
        std::set<std::string> addrs;
        for (const json &c : node["children"]) {
            k_.push_back(KNode{});
            KNode &n = k_.back();
            n.parent = parent;
            n.binding =
                c.contains("binding") && c["binding"].is_string() ? c["binding"].get<std::string>() : "";
            n.bus_addr =
                c.contains("bus_addr") && c["bus_addr"].is_string() ? c["bus_addr"].get<std::string>() : "";
            // A missing instance counts as -1, while a missing "driver" counts as attached, so a
            // description only has to mention a driver that is not attached.
            n.instance = c.value("instance", -1);
            n.attached = c.value("driver", true);
            n.props = c.contains("props") ? &c["props"] : nullptr;
            // The firmware node at the same place has the same unit address
            // (and, without one, the binding as its name).
            if (parent->fw) {
                // With a bus address the address alone decides, since the names may differ: a
                // kernel node bound as esp at "e,8800000" pairs with the firmware's
                // scsi@e,8800000. Without one, both units are empty and the names have to agree.
                for (FwNode *f : parent->fw->kids)
                    if (f->unit == n.bus_addr && (!n.bus_addr.empty() || f->name == n.binding)) n.fw = f;
            }
            // The firmware name is preferred because the physical paths in the instance file use
            // it. The binding stands in where the firmware has no such node, as for disks found
            // only by the kernel.
            std::string name = n.fw ? n.fw->name : n.binding;
            n.path = parent->path + "/" + name + (n.bus_addr.empty() ? "" : "@" + n.bus_addr);
            if (!n.bus_addr.empty() && !addrs.insert(n.bus_addr).second)
                fail("kernel bus address " + n.path + " is not unique among its siblings");
            // If a path occurs twice the first node keeps it, and lookups by path do not reach the
            // later one.
            k_by_path_.emplace(n.path, &n);
            add_k_children(c, &n);
        }
    }

    void read_instance_file() {
        std::ifstream f(root_ + "/etc/path_to_inst");
        if (!f) {
            fail("no instance file");
            return;
        }
        // A line reads "path" instance "driver", for example "/sbus@1f,0/scsi@e,8800000/sd@3,0" 3
        // "sd". The groups are 1 the path, 2 the instance and 3 the driver. Static, so the
        // expression is compiled once for all the machines checked.
        static const std::regex line_re("^\"([^\"]+)\" (-?[0-9]+) \"([^\"]+)\"$");
        std::string line;
        while (std::getline(f, line)) {
            // Blank lines and lines that start with # are comments to this reader and are no
            // problem.
            if (line.empty() || line[0] == '#') continue;
            std::smatch mt;
            if (!std::regex_match(line, mt, line_re)) {
                fail("instance file line not understood: " + line);
                continue;
            }
            Line l{mt[1], mt[3], std::stoi(mt[2])};
            // Both directions must be unique: one line per path, and one path per driver and
            // instance. The second key, such as "hme0", has the form of an interface name, which
            // check_interfaces() relies on.
            if (!lines_.emplace(l.path, l).second) fail("instance file lists " + l.path + " twice");
            if (!line_by_ni_.emplace(l.driver + std::to_string(l.instance), l.path).second)
                fail("instance file gives " + l.driver + std::to_string(l.instance) + " twice");
        }
    }

    // A binding may carry a prefix before its last comma: "QXRT,soc" binds the driver "soc". The
    // part after the comma must match in full.
    static bool binds(const std::string &binding, const std::string &driver) {
        if (binding == driver) return true;
        size_t comma = binding.rfind(',');
        return comma != std::string::npos && binding.substr(comma + 1) == driver;
    }

    // Every line names a device of the kernel tree (by a firmware path, or by
    // binding names where the firmware does not enumerate the device) with
    // that driver and instance.
    void check_instance_lines() {
        for (auto &[path, l] : lines_) {
            auto k = k_by_path_.find(path);
            if (k == k_by_path_.end()) {
                fail("instance line " + path + " names no kernel node");
                continue;
            }
            // The path was found, so this compares what the two sources say about the device. A
            // line giving instance 4 to a node that the kernel numbers 3 is reported with both
            // values.
            if (k->second->instance != l.instance || !binds(k->second->binding, l.driver))
                fail("instance line " + path + " says " + l.driver + " " + std::to_string(l.instance) +
                     ", the kernel node is " + k->second->binding + " " +
                     std::to_string(k->second->instance));
        }
    }

    // Siblings of one name end with one path name in the merged tree unless
    // each is named after its instance (or is a processor, named by its id).
    void check_siblings() {
        for (FwNode &n : fw_) {
            // Counts only children that have neither an instance line nor the processor type. Two
            // children of one name where one has a line leave a count of 1, which is allowed; two
            // without lines are reported.
            std::map<std::string, int> seen;
            for (FwNode *c : n.kids)
                if (!lines_.count(c->path) && c->prop_text("device_type") != "cpu") seen[c->name]++;
            for (auto &[name, count] : seen)
                if (count > 1)
                    fail("firmware node " + n.path + " has " + std::to_string(count) + " children " + name +
                         " without instances");
        }
    }

    // Returns a pointer into the description, or null when it has no such device.
    const json *device(const std::string &path) const {
        if (!m_.contains("devices") || !m_["devices"].contains(path)) return nullptr;
        return &m_["devices"][path];
    }

    void check_links(const std::string &dir, Kind kind) {
        std::string real_dir = root_ + dir;
        // A missing directory is no problem in itself, as a machine without tapes need not have
        // /dev/rmt.
        if (!fs::is_directory(real_dir)) return;
        std::error_code ec;
        // The root may itself be reached through links, so both this path and the resolved link
        // are made canonical before their beginnings are compared.
        fs::path devices = fs::canonical(root_ + "/devices", ec);
        static const std::regex disk_re("^c([0-9]+)t([0-9]+)d([0-9]+)s([0-7])$");
        static const std::regex tape_re("^([0-9]+)([a-z]*)$");
        for (const auto &e : fs::directory_iterator(real_dir)) {
            std::string name = e.path().filename();
            std::string where = dir + "/" + name;
            // symlink_status() looks at the entry itself. A status that follows the link would
            // describe the device node and hide the fact that the entry is a link.
            if (!fs::is_symlink(e.symlink_status())) {
                fail(where + " is not a link");
                continue;
            }
            fs::path target = fs::read_symlink(e.path());
            // canonical() requires every part to exist, so a dangling link sets ec and is reported
            // here. The "/" added to the prefix keeps a directory such as /devices2 from passing.
            fs::path resolved = fs::canonical(e.path(), ec);
            if (ec || resolved.string().rfind(devices.string() + "/", 0) != 0) {
                fail(where + " does not resolve into /devices");
                continue;
            }
            // The machine's own path of the device node, and its physical path.
            std::string node = (fs::path(dir) / target).lexically_normal().string();
            if (node.rfind("/devices/", 0) != 0 || node.find(':') == std::string::npos) {
                fail(where + " leads to " + node + ", which is no minor node below /devices");
                continue;
            }
            std::string minor = node.substr(node.rfind(':') + 1);
            // "/devices" has 8 characters, and the slash after it is kept. The node ending in
            // sd@3,0:c,raw gives the minor "c,raw" and the path /sbus@1f,0/scsi@e,8800000/sd@3,0,
            // the form that lines_ and k_by_path_ are keyed by.
            std::string phys = node.substr(8, node.rfind(':') - 8);  // without "/devices" and the minor
            auto l = lines_.find(phys);
            if (l == lines_.end()) {
                fail(where + " leads to " + phys + ", which the instance file does not list");
                continue;
            }
            KNode *k = k_by_path_.count(phys) ? k_by_path_[phys] : nullptr;
            if (!k || !k->attached || k->instance < 0) {
                fail(where + ": no attached kernel node at " + phys);
                continue;
            }
            std::smatch mt;
            if (kind == Kind::Tape) {
                // The letters after the tape number are the minor name itself: the link 0cbn must
                // lead to a node ending in ":cbn".
                if (!std::regex_match(name, mt, tape_re) || mt[2] != minor)
                    fail(where + ": minor " + minor + " does not match the name");
                if (l->second.driver != "st") fail(where + " leads to a " + l->second.driver + " device");
                continue;
            }
            if (!std::regex_match(name, mt, disk_re)) {
                fail(where + ": not a cCtTdDsS name");
                continue;
            }
            if (l->second.driver != "sd" && l->second.driver != "ssd")
                fail(where + " leads to a " + l->second.driver + " device");
            // Slice numbers map to letters, 0 to "a" up to 7 to "h". So s2 expects "c,raw" below
            // /dev/rdsk and plain "c" below /dev/dsk.
            std::string want =
                std::string(1, (char)('a' + std::stoi(mt[4]))) + (kind == Kind::Raw ? ",raw" : "");
            if (minor != want) fail(where + ": minor " + minor + ", expected " + want);
            std::vector<uint32_t> tgt;
            if (k->props && k->props->contains("target")) tgt = cells_of((*k->props)["target"]);
            if (tgt.empty()) {
                fail(where + ": the kernel node has no target");
                continue;
            }
            uint32_t target_prop = tgt[0];
            // Compared as text with the digits after "t", so a target written with a leading zero
            // in the link name does not match.
            if (std::to_string(target_prop) != mt[2].str())
                fail(where + ": the kernel node's target is " + std::to_string(target_prop));
            // One controller number per controller.
            std::string ctl = k->parent->path;
            // The first link seen for a controller number fixes its path, and later links of that
            // number must agree with it. fresh is true only for that first link.
            auto [it, fresh] = disk_ctl_.emplace(mt[1].str(), ctl);
            if (!fresh && it->second != ctl)
                fail(where + ": controller c" + mt[1].str() + " is also " + it->second);
            // Slice 2 stands for the whole disk, and its raw node is the one that has to identify
            // the disk. The other slices need no record in the description.
            if (kind == Kind::Raw && mt[4] == "2") {
                // Dropping the two characters "s2" turns c0t3d0s2 into c0t3d0. The name is stored
                // before the device node is looked up, so a missing node does not also make the
                // disk's mounts fail.
                whole_disks_.insert(name.substr(0, name.size() - 2));
                const json *d = device(node);
                if (!d) {
                    fail(where + ": no device node " + node + " in the description");
                    continue;
                }
                if (d->contains("dkinfo")) {
                    const json &dk = (*d)["dkinfo"];
                    uint32_t unit = 0;
                    // The record must name the kernel's binding and instance: for sd 3 the drive
                    // is "sd" and the unit 3. contains() comes before int_of(), so the unit is
                    // read only when it is there.
                    if (dk.value("drive", "") != k->binding || !dk.contains("unit") ||
                        !int_of(dk["unit"], unit) || (int)unit != k->instance)
                        fail(where + ": the controller record does not name " + k->binding + " " +
                             std::to_string(k->instance));
                } else if (!d->contains("volname")) {
                    // A disk that answers no controller record is accepted if it has a volume name
                    // instead.
                    fail(where + ": the whole disk answers no controller record and has no volume name");
                }
            }
        }
    }

    // Every controller of a disk or tape is reachable by the kernel search
    // (no ancestor without an instance) and has the firmware's generic child
    // that attachment replaces, or sits below a "soc" adapter whose chain the
    // library builds from the kernel tree.
    void check_controllers() {
        for (auto &[path, l] : lines_) {
            bool disk = l.driver == "sd" || l.driver == "ssd", tape = l.driver == "st";
            if (!disk && !tape) continue;
            KNode *k = k_by_path_.count(path) ? k_by_path_[path] : nullptr;
            // A line without a kernel node was already reported by check_instance_lines(), and
            // without the node there is no controller to look at.
            if (!k) continue;
            // The walk includes the root, which passes because index_kernel() gives it instance 0.
            for (KNode *a = k->parent; a; a = a->parent)
                if (a->instance < 0) fail(path + ": kernel ancestor " + a->path + " has no instance");
            KNode *ctl = k->parent;
            // A device directly below the kernel root is excused: its parent has an empty path,
            // which no instance line can name.
            if (!lines_.count(ctl->path) && ctl->parent)
                fail(path + ": controller " + ctl->path + " has no instance line");
            if (ctl->fw) {
                bool found = false;
                // The generic child is one of the wanted type without an instance line of its own.
                // A child with a line is a particular device and does not count. Disks accept the
                // types "block" and "disk", tapes only "byte".
                for (FwNode *c : ctl->fw->kids) {
                    std::string t = c->prop_text("device_type");
                    if ((disk && (t == "block" || t == "disk")) || (tape && t == "byte"))
                        found = found || !lines_.count(c->path);
                }
                if (!found)
                    fail(path + ": controller " + ctl->path + " has no generic " + (disk ? "disk" : "tape") +
                         " child");
            } else {
                // The controller is unknown to the firmware, so some ancestor has to be matched to
                // a "soc" node. The controller itself is in the walk but has no firmware node and
                // cannot satisfy it.
                bool soc = false;
                for (KNode *a = ctl; a; a = a->parent)
                    soc = soc || (a->fw && (a->fw->name == "soc" || a->fw->name == "QXRT,soc"));
                if (!soc) fail(path + ": controller " + ctl->path + " is in no firmware tree");
            }
        }
    }

    // Compares processor ids in one direction: each processor node of the firmware, at any depth,
    // must be in the description's list. A listed processor that the firmware lacks is not
    // reported.
    void check_processors() {
        std::set<uint32_t> listed, seen;
        if (m_.contains("processors"))
            for (const json &p : m_["processors"]) listed.insert(p.value("id", 0u));
        for (FwNode &n : fw_) {
            if (n.prop_text("device_type") != "cpu") continue;
            std::vector<uint32_t> id;
            // The first key that yields a number wins, so portid is consulted only without a
            // usable cpuid, and reg only when both give nothing.
            for (const char *key : {"cpuid", "portid", "reg"})
                if (id.empty() && n.props->contains(key)) id = cells_of((*n.props)[key]);
            if (id.empty()) {
                fail("processor " + n.path + " has no id");
                continue;
            }
            if (!seen.insert(id[0]).second) fail("processor id " + std::to_string(id[0]) + " is used twice");
            if (!listed.count(id[0]))
                fail("processor " + std::to_string(id[0]) + " is not among the processors");
        }
        if (seen.empty()) fail("no processors in the firmware");
    }

    void check_memory() {
        // index_firmware() has already reported the missing tree.
        if (fw_.empty()) return;
        const FwNode &root = fw_.front();
        // These are the values when the root does not state its own cell counts. One entry then
        // takes 2 + 1 = 3 cells: a reg of 6 cells holds two entries, and one of 7 is reported.
        uint32_t ac = 2, sc = 1;
        if (root.props->contains("#address-cells")) ac = cells_of((*root.props)["#address-cells"]).at(0);
        if (root.props->contains("#size-cells")) sc = cells_of((*root.props)["#size-cells"]).at(0);
        for (FwNode *c : root.kids) {
            if (c->name != "memory") continue;
            if (!c->props->contains("reg"))
                fail("the memory node has no reg");
            else if (cells_of((*c->props)["reg"]).size() % (ac + sc) != 0)
                fail("the memory reg is not whole entries");
            // Only the first memory node is examined, and finding it is what avoids the failure
            // below.
            return;
        }
        fail("no memory node below the firmware root");
    }

    // Each interface the kernel lists (lo0 and logical interfaces aside) is a
    // network node of the firmware whose instance line names the interface,
    // below a parent with an instance, with a DLPI provider for it.
    void check_interfaces() {
        if (!m_.contains("network")) return;
        for (const json &i : m_["network"]["interfaces"]) {
            std::string name = i.value("name", "");
            // Logical interfaces carry a colon, as in hme0:1, and have no device of their own.
            if (name == "lo0" || name.find(':') != std::string::npos) continue;
            // The name is looked up as driver plus instance, so "hme0" finds the line that gives
            // instance 0 to the driver hme.
            auto ni = line_by_ni_.find(name);
            if (ni == line_by_ni_.end()) {
                fail("interface " + name + " has no instance line");
                continue;
            }
            FwNode *f = fw_by_path_.count(ni->second) ? fw_by_path_[ni->second] : nullptr;
            if (!f || (f->prop_text("device_type") != "network" && f->name != "QXRT,ba")) {
                fail("interface " + name + " is no network node of the firmware");
                continue;
            }
            // The parent exists for any node in fw_by_path_. The firmware root has an empty path
            // and so can have no instance line, which means an interface directly below it is
            // reported.
            if (!lines_.count(f->parent->path)) fail("interface " + name + ": its parent has no instance");
            const Line &l = lines_[ni->second];
            // Either form of provider will do. For hme0 that is /dev/hme with an entry "0" among
            // its ppas, or a /dev/hme0 with a dlpi record of its own.
            const json *style2 = device("/dev/" + l.driver);
            const json *style1 = device("/dev/" + name);
            bool ok = (style2 && style2->contains("dlpi") && (*style2)["dlpi"].contains("ppas") &&
                       (*style2)["dlpi"]["ppas"].contains(std::to_string(l.instance))) ||
                      (style1 && style1->contains("dlpi"));
            if (!ok) fail("interface " + name + " has no DLPI provider");
        }
    }

    void check_mounts() {
        if (!m_.contains("mounts")) return;
        for (const json &mt : m_["mounts"]) {
            std::string special = mt.value("special", "");
            // Mounts of anything but a block disk slice are outside this check.
            if (special.rfind("/dev/dsk/", 0) != 0) continue;
            struct stat st;
            // lstat() shows that the name is a link, and the stat() after it follows the link and
            // fails if the target is missing. Both are needed, since either alone accepts a case
            // that the other refuses.
            if (lstat((root_ + special).c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
                stat((root_ + special).c_str(), &st) != 0)
                fail("mounted " + special + " is no device link");
            // "/dev/dsk/" has 9 characters. From /dev/dsk/c0t3d0s0 the slice is c0t3d0s0 and the
            // disk c0t3d0, which must have had an s2 link below /dev/rdsk.
            std::string slice = special.substr(9);
            std::string disk = slice.substr(0, slice.rfind('s'));
            if (!whole_disks_.count(disk)) fail("mounted " + special + " is on no known disk");
        }
    }
};

// The description passed in must be the one loaded last, because the instance file and the links
// are read from the root directory of the loaded machine.
std::vector<std::string> check_loaded(const json &m) {
    const char *root = configd_machine_root();
    if (root == nullptr) return {"no machine loaded"};
    return Checker(m, root).run();
}

// No problems give an empty string, so a test can compare with "" and a failure prints the full
// list.
std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &e : v) s += e + "\n";
    return s;
}

class Machines : public ::testing::Test {
protected:
    // Goes back to the running system even when a test stopped at a failed assertion, so the
    // simulated machine does not carry over into the next test.
    void TearDown() override { configd_machine_native(); }
};

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

TEST_F(Machines, BundledMachinesLoadAndKeepTheConventions) {
    for (const char *name : {"workstation.json", "server.json"}) {
        SCOPED_TRACE(name);
        std::string path = bundled(name);
        // Loading comes first: the checker reads files below the loaded machine's root as well as
        // the description.
        ASSERT_EQ(load(path), "");
        json m = json::parse(read_text(path));
        EXPECT_EQ(joined(check_loaded(m)), "");
    }
}

TEST_F(Machines, GeneratedMachinesLoadAndKeepTheConventions) {
    genmachine::Params p;
    genmachine::Params wide;
    wide.boards = 3;
    wide.processors = 5;
    wide.memory = 7;
    wide.controllers = 4;
    wide.disks = 20;  // more than the targets of one controller: further logical units
    wide.tapes = 3;
    wide.interfaces = 4;
    // The largest number that check_params() accepts.
    wide.slices = 8;
    wide.seed = 77;
    // A nearly empty machine. It still has to have a processor, and a memory node below the
    // firmware root, because the checker reports their absence.
    genmachine::Params bare;
    bare.boards = 1;
    bare.processors = 1;
    bare.memory = 0;
    bare.controllers = 1;
    bare.disks = 0;
    bare.tapes = 0;
    bare.interfaces = 0;
    for (const genmachine::Params &q : {p, wide, bare}) {
        SCOPED_TRACE(q.seed);
        ASSERT_EQ(genmachine::check_params(q), "");
        // The same text is loaded and then parsed for the checker, so both work from one
        // description.
        std::string text = generated_text(q);
        TempFile f(text);
        ASSERT_EQ(load(f.path), "");
        EXPECT_EQ(joined(check_loaded(json::parse(text))), "");
    }
}

// The checker itself: a machine that breaks a convention is caught.
TEST_F(Machines, CheckerFindsBrokenConventions) {
    const json good = json::parse(read_text(bundled("workstation.json")));
    const std::string scsi = "/sbus@1f,0/scsi@e,8800000";
    struct Case {
        const char *what;
        void (*change)(json &, const std::string &);
        const char *problem;
    };
    const Case cases[] = {
        {"a link to another disk's slice",
         [](json &m, const std::string &c) {
             // The minor stays "c,raw", which is right for s2, so the mistake shows in the target:
             // the link name says 3 and the node it leads to says 1.
             m["links"]["/dev/rdsk/c0t3d0s2"] = "../../devices" + c + "/sd@1,0:c,raw";
         },
         "/dev/rdsk/c0t3d0s2: the kernel node's target is 1"},
        {"an instance line with the wrong instance",
         [](json &m, const std::string &c) {
             // An entry holds the path first and the instance second. Only the file's side
             // changes; the kernel tree keeps 3.
             for (json &l : m["path_to_inst"])
                 if (l[0] == c + "/sd@3,0") l[1] = 4;
         },
         "says sd 4, the kernel node is sd 3"},
        {"a controller record with the wrong unit",
         [](json &m, const std::string &c) {
             m["devices"]["/devices" + c + "/sd@3,0:c,raw"]["dkinfo"]["unit"] = 0;
         },
         "/dev/rdsk/c0t3d0s2: the controller record does not name sd 3"},
        {"a processor the system does not know",
         [](json &m, const std::string &) { m["processors"].erase(1); },
         "processor 1 is not among the processors"},
        {"a controller without its generic disk child",
         [](json &m, const std::string &) {
             // A reference, so that the erase reaches the description. It removes the first child
             // of the first node below sbus, the generic disk that check_controllers() looks for.
             json &kids = m["firmware"]["root"]["children"];
             for (json &n : kids)
                 if (n["props"]["name"] == "sbus") n["children"][0]["children"].erase(0);
         },
         "has no generic disk child"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for every case, so that one broken convention does not carry over into the
        // next.
        json m = good;
        c.change(m, scsi);
        TempFile f(m.dump());
        // The changed machine still has to load: these faults lie in how the sources agree, which
        // is the checker's to find and not the loader's.
        ASSERT_EQ(load(f.path), "");
        std::string problems = joined(check_loaded(m));
        // Searches for the text instead of comparing the whole result, because one change may trip
        // several checks.
        EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
    }
}

TEST(Generator, SameNumbersAndSeedWriteTheSameMachine) {
    genmachine::Params p;
    p.seed = 5;
    genmachine::Params other = p;
    other.seed = 6;
    // Two separate runs must agree, so the output may depend on nothing but the parameters. The
    // next line shows that the seed really has an effect.
    EXPECT_EQ(generated_text(p), generated_text(p));
    EXPECT_NE(generated_text(p), generated_text(other));
}

// The size that --nodes works from is computed without building the
// machine; it must be the size of the machine built.
TEST(Generator, SizeWithoutBuildingIsTheBuiltSize) {
    struct Case {
        long boards, processors, memory, controllers, disks, tapes, interfaces;
    };
    // The rows leave out processors, memory or devices in turn and include uneven spreads, such as
    // 30 disks with one controller, where a computed size could part from the built one.
    const Case cases[] = {
        {1, 1, 0, 1, 0, 0, 0},
        {2, 4, 8, 2, 4, 1, 2},
        {5, 3, 2, 1, 30, 2, 7},
        {4, 0, 9, 6, 1, 6, 0},
    };
    for (const Case &c : cases) {
        for (uint64_t seed : {1u, 9u}) {
            genmachine::Params p;
            p.boards = c.boards, p.processors = c.processors, p.memory = c.memory;
            p.controllers = c.controllers, p.disks = c.disks, p.tapes = c.tapes, p.interfaces = c.interfaces;
            p.seed = seed;
            SCOPED_TRACE(genmachine::generate(p)["description"].get<std::string>());
            genmachine::Stats built;
            // The second argument receives the counts taken while building; measure() has to reach
            // the same ones from the parameters alone.
            genmachine::generate(p, &built);
            genmachine::Stats m = genmachine::measure(p);
            EXPECT_EQ(m.firmware_nodes, built.firmware_nodes);
            EXPECT_EQ(m.kernel_nodes, built.kernel_nodes);
            EXPECT_EQ(m.sample_nodes, built.sample_nodes);
            EXPECT_EQ(m.disks, built.disks);
            EXPECT_EQ(m.tapes, built.tapes);
            EXPECT_EQ(m.interfaces, built.interfaces);
        }
    }
}

TEST(Generator, NodeTargetPicksTheNumbers) {
    for (long target : {300L, 3000L, 10000L}) {
        for (genmachine::Count count : {genmachine::Count::Sample, genmachine::Count::Description}) {
            SCOPED_TRACE(target);
            genmachine::Params p;
            ASSERT_EQ(genmachine::pick_for_nodes(target, count, p), "");
            genmachine::Stats st = genmachine::measure(p);
            // A target can mean the sample's nodes or the description's, and the latter is the sum
            // of the firmware and kernel trees.
            long got =
                count == genmachine::Count::Sample ? st.sample_nodes : st.firmware_nodes + st.kernel_nodes;
            // The numbers are whole, so an exact hit is not required. The margin is 2 percent plus
            // 2: 8 nodes for 300, 62 for 3000 and 202 for 10000.
            EXPECT_LE(std::labs(got - target), target / 50 + 2) << got;
        }
    }
}

TEST(Generator, RefusesNumbersItCannotWrite) {
    struct Case {
        void (*change)(genmachine::Params &);
        const char *message;
    };
    const Case cases[] = {
        {[](genmachine::Params &p) { p.boards = 0; }, "boards must be 1..4096"},
        {[](genmachine::Params &p) { p.disks = -1; }, "counts must be 0..1000000"},
        {[](genmachine::Params &p) { p.slices = 9; }, "slices must be 1..8"},
        {[](genmachine::Params &p) { p.controllers = 0; }, "tapes need at least one controller"},
        {[](genmachine::Params &p) {
             // Each count is within its own limit, so the refusal has to come from the total.
             p.controllers = 1000;
             p.disks = 5000;
         },
         "more than 2000000 devices"},
    };
    for (const Case &c : cases) {
        // Starts from the defaults each time, so that the one change is the cause of the message.
        genmachine::Params p;
        c.change(p);
        EXPECT_EQ(genmachine::check_params(p), c.message);
    }
    genmachine::Params p;
    EXPECT_EQ(genmachine::pick_for_nodes(0, genmachine::Count::Sample, p), "--nodes must be 1..2000000");
}

// The program around the generator, when it has been built.
TEST(Generator, ProgramWritesALoadableMachine) {
    std::string prog = std::string(CONFIGD_BINARY_DIR) + "/bin/configd-genmachine";
    // The program is an optional part of the build, so its absence skips the test and does not
    // fail it.
    if (access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << prog << " is not built";
    TempFile out("");
    std::string cmd = prog + " --nodes 200 --seed 3 --compact -o " + out.path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(load(out.path), "");
    // This test has no fixture to go back to the running system for it.
    configd_machine_native();
    // A number out of range, a text that is no number and an unknown option must each end in a
    // non-zero exit status. The messages are discarded to keep them out of the test's output.
    EXPECT_NE(system((prog + " --boards 0 -o /dev/null 2>/dev/null").c_str()), 0);
    EXPECT_NE(system((prog + " --disks many 2>/dev/null >/dev/null").c_str()), 0);
    EXPECT_NE(system((prog + " --colour 2>/dev/null >/dev/null").c_str()), 0);
}

}  // namespace
