// classes.cpp - what a node is, and one line that says so.
#include "classes.h"

#include <map>
#include <utility>

namespace host {

namespace {

// What a device_type says a node is. Values are compared in lower case;
// those of the bundled machines, the firmware's usual ones and the ones the
// Linux platform module gives its nodes.
const std::map<std::string, std::string> &device_types() {
    static const std::map<std::string, std::string> table = {
        {"cpu", "processor"},
        {"memory", "memory"},
        {"memory-controller", "memory"},
        {"memory-module", "memory"},
        {"memory-device", "memory"},
        {"pmem-region", "memory"},
        {"pmem-device", "memory"},
        {"dax-device", "memory"},
        {"disk", "disk"},
        {"cd-rom", "cdrom"},
        {"cdrom", "cdrom"},
        {"block-floppy", "floppy"},
        {"partition", "partition"},
        {"tape drive", "tape"},
        {"tape", "tape"},
        {"byte", "tape"},
        {"network", "network"},
        {"infiniband-port", "network"},
        {"scsi", "storage"},
        {"scsi-2", "storage"},
        {"ide", "storage"},
        {"ata", "storage"},
        {"sata", "storage"},
        {"raid", "storage"},
        {"nvme", "storage"},
        {"storage", "storage"},
        {"fcal", "storage"},
        {"pci", "pci"},
        {"pciex", "pci"},
        {"sbus", "sbus"},
        {"usb-device", "usb"},
        {"serial", "serial"},
        {"board-controller", "board"},
        {"power-supply", "power"},
        {"fan-tray", "cooling"},
        {"cache", "cache"},
        {"package", "topology"},
        {"cluster", "topology"},
        {"core", "topology"},
        {"numa-node", "topology"},
        {"bios", "identity"},
        {"baseboard", "identity"},
        {"chassis", "identity"},
    };
    return table;
}

// Row types that the library itself gives to what it made: these say what
// the node is whatever its name. ("disk" is not among them: the library
// files nodes among the disks by name.)
const std::map<std::string, std::string> &row_types() {
    static const std::map<std::string, std::string> table = {
        {"system", "system"},
        {"board", "board"},
        {"slot", "slot"},
        {"cpu-unit", "processor"},
        {"network", "network"},
        {"tape", "tape"},
        {"dimm", "memory"},
        // The Linux module's processor topology and memory nodes.
        {"cache", "cache"},
        {"package", "topology"},
        {"cluster", "topology"},
        {"core", "topology"},
        {"numa-node", "topology"},
    };
    return table;
}

// The kinds of bus whose functions, when nothing else says what they are,
// are named after the bus.
bool is_bus(const std::string &cls) { return cls == "pci" || cls == "sbus"; }

bool holds_drives(const std::string &cls) {
    return cls == "disk" || cls == "cdrom" || cls == "tape" || cls == "floppy";
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string prop(const Node &n, const char *name) {
    auto it = n.props.find(name);
    return it == n.props.end() ? std::string() : it->second;
}

// What the node says of itself: its device_type, else its row type.
std::string own_class(const Node &n) {
    auto dt = n.props.find("device_type");
    if (dt != n.props.end()) {
        auto it = device_types().find(lower(dt->second));
        if (it != device_types().end()) return it->second;
    }
    auto it = row_types().find(n.type);
    return it == row_types().end() ? std::string() : it->second;
}

// Parts joined by ", ", the empty ones left out.
std::string joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts)
        if (!p.empty()) out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::string spaced(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string &p : parts)
        if (!p.empty()) out += (out.empty() ? "" : " ") + p;
    return out;
}

// A PCI function's name: the Linux module's vendor and device names, else
// the firmware's model (which for a function of this machine holds its ids
// and driver).
std::string pci_name(const Node &n) {
    std::string named = spaced({prop(n, "vendor-name"), prop(n, "device-name")});
    return named.empty() ? prop(n, "model") : named;
}

// A size in bytes in the largest binary unit that holds it whole ("1 MiB",
// "48 KiB"), or "" when the text is not a number of bytes or not whole
// kibibytes (the module's own rounded text says it better then).
std::string binary_size(const std::string &bytes) {
    if (bytes.empty() || bytes.size() > 19 || bytes.find_first_not_of("0123456789") != std::string::npos)
        return "";
    unsigned long long n = std::stoull(bytes);
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    size_t u = 0;
    while (u + 1 < sizeof units / sizeof *units && n >= 1024 && n % 1024 == 0) {
        n /= 1024;
        u++;
    }
    return u == 0 ? "" : std::to_string(n) + " " + units[u];
}

// A cache as its level, kind and size say it: "L2 unified 1 MiB".
std::string cache_line(const Node &n) {
    std::string level = prop(n, "level"), size = binary_size(prop(n, "size-bytes"));
    return spaced(
        {level.empty() ? "" : "L" + level, prop(n, "cache-type"), size.empty() ? prop(n, "size") : size});
}

// A package, core or memory node: its model, its memory, how many cores
// and which processors it holds.
std::string topology_line(const Node &n) {
    std::string memory = prop(n, "memory"), cores = prop(n, "cores"), cpus = prop(n, "cpus");
    return joined({prop(n, "model"), memory.empty() ? "" : memory + " memory",
                   cores.empty() ? "" : cores + (cores == "1" ? " core" : " cores"),
                   cpus.empty()                                    ? ""
                   : cpus.find_first_of(",-") == std::string::npos ? "processor " + cpus
                                                                   : "processors " + cpus});
}

}  // namespace

const std::vector<std::string> &class_names() {
    static const std::vector<std::string> names = {
        "system", "board",  "slot",      "processor", "memory",   "cache",   "topology", "disk",
        "cdrom",  "floppy", "partition", "tape",      "network",  "storage", "pci",      "sbus",
        "usb",    "serial", "power",     "cooling",   "identity", "generic"};
    return names;
}

void classify(Snapshot &snap) {
    for (const auto &n : snap.nodes) n->cls = own_class(*n);
    // A node that says nothing of itself but holds drives is their
    // controller; otherwise it is named after the bus it sits on. Pre-order
    // puts every parent before its children, so the bus is known.
    std::map<const Node *, std::string> bus;  // the kind of bus below each node
    for (const auto &np : snap.nodes) {
        Node &n = *np;
        if (n.cls.empty())
            for (const Node *c : n.children)
                if (holds_drives(c->cls)) n.cls = "storage";
        std::string below = is_bus(n.cls) ? n.cls : bus[&n];
        if (n.cls.empty()) n.cls = below.empty() ? "generic" : below;
        for (const Node *c : n.children) bus[c] = below;
    }
}

std::string device_of(const Node &n) {
    std::string linux_name = prop(n, "linux-name");
    if (!linux_name.empty()) return linux_name;
    if (n.cls == "network" || n.cls == "disk" || n.cls == "cdrom" || n.cls == "tape") return prop(n, "name");
    return "";
}

std::string describe(const Node &n) {
    const std::string &c = n.cls;
    if (c == "processor") {
        std::string status = prop(n, "status");
        std::string model = prop(n, "model");
        return joined({model.empty() ? prop(n, "cpu-type") : model, prop(n, "clock-frequency"),
                       status == "online" ? "" : status});
    }
    if (c == "disk" || c == "cdrom" || c == "floppy") {
        std::string mounted = prop(n, "mounted_partitions");
        return joined({prop(n, "size"), spaced({prop(n, "vendor"), prop(n, "model")}),
                       c == "cdrom" ? "CD-ROM" : "",
                       mounted.empty() || mounted == "0" ? ""
                       : mounted == "1"                  ? "1 partition mounted"
                                                         : mounted + " partitions mounted"});
    }
    if (c == "partition") {
        std::string size = prop(n, "size");
        std::string at = prop(n, "mounted-on");
        return joined({size.empty() ? prop(n, "total_bytes") : size, at.empty() ? prop(n, "name") : at});
    }
    if (c == "tape") return joined({prop(n, "model"), prop(n, "status")});
    if (c == "network") return joined({pci_name(n), prop(n, "ether"), prop(n, "inet")});
    if (c == "pci" || c == "storage" || c == "usb")
        return joined({pci_name(n).empty() ? prop(n, "device_type") : pci_name(n), prop(n, "pci-address")});
    if (c == "memory") return joined({prop(n, "size"), prop(n, "model")});
    if (c == "system")
        return joined({prop(n, "platform"),
                       prop(n, "total_processors").empty() ? "" : prop(n, "total_processors") + " processors",
                       prop(n, "total_memory")});
    if (c == "board") return joined({prop(n, "type"), prop(n, "model"), prop(n, "state")});
    if (c == "cache") return cache_line(n);
    if (c == "topology") return topology_line(n);
    return joined({prop(n, "model"), prop(n, "size")});
}

const std::vector<std::string> &class_props(const std::string &cls) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"processor", {"model"}},
        {"disk", {"size", "vendor", "model"}},
        {"cdrom", {"size", "vendor", "model"}},
        {"partition", {"size", "mounted-on"}},
        {"memory", {"size"}},
        {"network", {"device-name", "pci-address"}},
        {"pci", {"device-name", "pci-address"}},
        {"storage", {"device-name", "pci-address"}},
        {"cache", {"level", "cache-type", "size"}},
        {"topology", {"memory", "cpus"}},
    };
    static const std::vector<std::string> none;
    auto it = table.find(cls);
    return it == table.end() ? none : it->second;
}

}  // namespace host
