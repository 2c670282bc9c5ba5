/*
 * gen_machine.cpp - configd-genmachine: writes a simulated machine of any size.
 *
 * From a few numbers (boards, processors, memory modules, SCSI controllers,
 * disks per controller, tapes, interfaces) and a seed it builds one machine
 * description in the format of docs/machine-format.md, consistent in the way
 * the library's sources must meet: every device has one physical path
 * ("/NAME@UNIT" per level, UNIT = the first two "reg" cells in hex), and that
 * path is the same in the firmware tree, in the kernel tree (as bus
 * addresses), below "/devices" and in the instance file. Disk links are
 * "/dev/rdsk/cCtTdDsS -> ../../devices/PATH/sd@T,D:LETTER,raw" with a
 * controller record whose drive is "sd" and whose unit is the kernel
 * instance of that sd node; tapes are "/dev/rmt/NNbn" with "st" likewise.
 *
 * The numbers fix the structure; the seed only picks details (sizes, models,
 * addresses, which tapes are busy, which disks carry file systems), so two
 * runs with the same arguments write the same bytes.
 *
 * --nodes N picks the numbers itself so that one sample of the machine
 * through the generic platform module builds about N tree nodes (or, with
 * --count description, so that the description holds about N firmware and
 * kernel nodes).
 *
 * The generator's model and emitter are in namespace genmachine, and
 * gen_machine.h declares its entry points, so that tests and benchmarks build
 * machines in-process: they link the library configd_genmachine, which is
 * this file compiled with CONFIGD_GENMACHINE_NO_MAIN.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "gen_machine.h"

namespace genmachine {

/* ======================================================================== */
/* Deterministic choices                                                    */
/* ======================================================================== */

/*
 * splitmix64: the same sequence on every platform and library, which the
 * standard distributions do not promise.
 */
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    /* A number in [0, n); n > 0. */
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

static std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof(b), "%" PRIx64, v);
    return b;
}

static std::string cnote(uint32_t v) { return "0x" + hex(v); }

/* ======================================================================== */
/* The device model                                                         */
/* ======================================================================== */

/*
 * One device as the firmware and the kernel see it. A node may live in both
 * trees (a controller), only in the firmware (the generic "sd" and "st"
 * children of a SCSI controller, which the library replaces by the real
 * devices) or only in the kernel (the disks and tapes themselves, which the
 * firmware does not enumerate). Children are kept in a list so that
 * references to a node stay valid while its siblings are added.
 */
struct Node {
    std::string name;               /* firmware "name"; the binding stands for it in the kernel only */
    std::vector<uint32_t> reg;      /* empty: no "reg" and no "@UNIT" */
    json fw_props = json::object(); /* firmware properties after "name" and "reg" */
    bool in_firmware = true;
    bool in_kernel = true;
    std::string binding; /* empty: no binding name */
    int instance = -1;
    bool attached = true;
    json k_props = json::object();
    std::string driver; /* instance file driver; empty: no line */
    std::list<Node> children;
};

static std::string unit_of(const Node &n) {
    if (n.reg.empty()) return "";
    std::string u = hex(n.reg[0]);
    if (n.reg.size() > 1) u += "," + hex(n.reg[1]);
    return u;
}

static std::string component_of(const Node &n) {
    std::string u = unit_of(n);
    return "/" + (n.in_firmware ? n.name : n.binding) + (u.empty() ? "" : "@" + u);
}

static Node &add(Node &parent, Node child) {
    parent.children.push_back(std::move(child));
    return parent.children.back();
}

/*
 * Adds a member to a large object whose keys are unique by construction. The
 * ordered object checks every key against all earlier ones on insertion,
 * which makes an object of n members cost n^2; the device, link and host
 * tables of a big machine have tens of thousands of members.
 */
static void append(json &obj, std::string key, json value) {
    auto &members = obj.get_ref<json::object_t &>();
    using base = std::vector<json::object_t::value_type, json::object_t::allocator_type>;
    static_cast<base &>(members).emplace_back(std::move(key), std::move(value));
}

static json reg_json(const std::vector<uint32_t> &reg) {
    json a = json::array();
    for (uint32_t v : reg) a.push_back(v);
    return a;
}

static json firmware_json(const Node &n) {
    json props = json::object();
    props["name"] = n.name;
    if (!n.reg.empty()) props["reg"] = reg_json(n.reg);
    for (auto &[k, v] : n.fw_props.items()) props[k] = v;
    json o = json::object();
    o["props"] = props;
    json kids = json::array();
    for (const Node &c : n.children)
        if (c.in_firmware) kids.push_back(firmware_json(c));
    if (!kids.empty()) o["children"] = kids;
    return o;
}

static json kernel_json(const Node &n) {
    json o = json::object();
    o["binding"] = n.binding.empty() ? json(nullptr) : json(n.binding);
    if (!n.reg.empty()) o["bus_addr"] = unit_of(n);
    o["instance"] = n.instance;
    if (!n.attached) o["driver"] = false;
    if (!n.k_props.empty()) o["props"] = n.k_props;
    json kids = json::array();
    for (const Node &c : n.children)
        if (c.in_kernel) kids.push_back(kernel_json(c));
    if (!kids.empty()) o["children"] = kids;
    return o;
}

static void instance_lines(const Node &n, const std::string &path, json &out) {
    for (const Node &c : n.children) {
        std::string p = path + component_of(c);
        if (!c.driver.empty()) out.push_back(json::array({p, c.instance, c.driver}));
        instance_lines(c, p, out);
    }
}

static void count_nodes(const Node &n, Stats &st) {
    if (n.in_firmware) st.firmware_nodes++;
    if (n.in_kernel) st.kernel_nodes++;
    for (const Node &c : n.children) count_nodes(c, st);
}

/* ======================================================================== */
/* Building a machine                                                       */
/* ======================================================================== */

namespace {

/* Details the seed picks from. */
constexpr uint32_t cpu_mhz[] = {300, 360, 400, 450};
constexpr uint32_t dimm_mb[] = {256, 512, 1024};
struct DiskModel {
    const char *vendor, *product;
    uint32_t mbytes;
};
constexpr DiskModel disk_models[] = {
    {"QXRT", "QX-9GB-10K", 8678},
    {"QXRT", "QX-18GB-10K", 17366},
    {"DISKWRX", "DW3640", 34732},
    {"DISKWRX", "DW7280", 69464},
};
struct TapeModel {
    uint32_t type;
    const char *drivetype;
};
constexpr TapeModel tape_models[] = {
    {0x28, nullptr}, {0x29, "8mm Helical 5GB"}, {0x34, "4mm DAT DDS-3"},
    {0x35, nullptr}, {0x37, "QIC 2.5GB"},       {0x2c, nullptr},
};

struct Builder {
    const Params &p;
    Rng rng;
    Node root;
    json devices = json::object();
    json links = json::object();
    json mounts = json::array();
    json interfaces = json::array();
    json hosts = json::object();
    json ppas = json::object();
    json processors = json::array();
    Stats st;
    long sd_instance = 0, st_instance = 0, dimm_instance = 0, pci_instance = 0, mounted = 0;

    Builder(const Params &params) : p(params), rng(params.seed) {}

    void device(const std::string &path, json behaviour) {
        append(devices, path, std::move(behaviour));
        st.device_files++;
    }
    void link(const std::string &from, const std::string &to) {
        append(links, from, to);
        st.links++;
    }

    /* Distribution of a total over the boards: item i goes to board i % boards. */
    long share(long total, long board) const { return total / p.boards + (board < total % p.boards ? 1 : 0); }

    void add_cpu(Node &parent, long id, long board, uint32_t mhz) {
        Node c;
        c.name = "cpu";
        c.reg = {(uint32_t)id, 0};
        c.fw_props["device_type"] = "cpu";
        c.fw_props["cpuid"] = id;
        c.fw_props["portid"] = id;
        c.fw_props["board#"] = board;
        c.fw_props["clock-frequency"] = mhz * 1000000u;
        c.fw_props["ecache-size"] = 0x400000u;
        c.binding = "cpu";
        c.attached = false;
        add(parent, std::move(c));
        json pr = json::object();
        pr["id"] = id;
        pr["state"] = rng.below(16) == 0 ? "offline" : "online";
        pr["type"] = "vornv9";
        pr["fpu"] = "vornv9";
        pr["clock_mhz"] = mhz;
        processors.push_back(pr);
    }

    /* A disk or tape at target t, LUN d: a kernel node only, which the
       library attaches in place of the firmware's generic child. */
    static Node scsi_device(const char *driver, long instance, long t, long d, const char *vendor) {
        Node k;
        k.in_firmware = false;
        k.binding = driver;
        k.reg = {(uint32_t)t, (uint32_t)d};
        k.instance = (int)instance;
        k.driver = driver;
        k.k_props["target"] = t;
        k.k_props["lun"] = d;
        k.k_props["inquiry-vendor-id"] = vendor;
        return k;
    }

    void add_disk(Node &ctl, const std::string &ctl_path, long cnum, uint32_t ctl_addr, long t, long d) {
        const DiskModel &m = disk_models[rng.below(sizeof(disk_models) / sizeof(disk_models[0]))];
        Node k = scsi_device("sd", sd_instance, t, d, m.vendor);
        k.k_props["inquiry-product-id"] = m.product;
        k.k_props["inquiry-revision-id"] = "0" + std::to_string(300 + rng.below(200));
        std::string name = "c" + std::to_string(cnum) + "t" + std::to_string(t) + "d" + std::to_string(d);
        std::string phys = "/devices" + ctl_path + component_of(k);
        json dk = json::object();
        dk["controller"] = "glm";
        dk["type"] = 4;
        dk["number"] = cnum;
        dk["address"] = cnote(ctl_addr);
        dk["space"] = 0;
        dk["drive"] = "sd";
        dk["unit"] = sd_instance;
        add(ctl, std::move(k));
        st.disks++;
        sd_instance++;

        /* The whole-disk slice answers the controller request; the other
         * linked slices are plain device nodes that the library never opens. */
        bool mount = rng.below(4) == 0;
        int mslice = mount ? (rng.below(2) ? 0 : 7) : -1;
        long linked = 0;
        for (int s : {2, 0, 1, 3, 4, 5, 6, 7}) {
            bool want = linked < p.slices || s == mslice;
            if (!want) continue;
            linked++;
            std::string letter(1, (char)('a' + s));
            std::string slice = name + "s" + std::to_string(s);
            json raw = json::object();
            if (s == 2) raw["dkinfo"] = dk;
            device(phys + ":" + letter + ",raw", raw);
            link("/dev/rdsk/" + slice, "../.." + phys + ":" + letter + ",raw");
            if (s == mslice) {
                device(phys + ":" + letter, json::object());
                link("/dev/dsk/" + slice, "../.." + phys + ":" + letter);
                add_mount(slice, m.mbytes);
            }
        }
    }

    void add_mount(const std::string &slice, uint32_t disk_mb) {
        long blocks = (long)disk_mb * 1024L / 2 + rng.below(1024); /* a slice of about half the disk */
        long used = blocks * (long)(5 + rng.below(90)) / 100;
        long free_blocks = blocks - used;
        json m = json::object();
        m["special"] = "/dev/dsk/" + slice;
        m["mount_point"] = mounted == 0 ? "/export/home" : "/export/d" + std::to_string(mounted);
        m["fstype"] = "ufs";
        m["options"] = "rw,logging";
        m["block_size"] = 1024;
        m["blocks"] = blocks;
        m["free"] = free_blocks;
        m["avail"] = free_blocks - blocks / 10 > 0 ? free_blocks - blocks / 10 : 0;
        mounts.push_back(m);
        mounted++;
    }

    void add_tape(Node &ctl, const std::string &ctl_path, long t, long d) {
        long n = st_instance;
        Node k = scsi_device("st", n, t, d, "TAPEWRX");
        std::string phys = "/devices" + ctl_path + component_of(k);
        add(ctl, std::move(k));
        st.tapes++;
        st_instance++;

        json bn = json::object();
        uint32_t r = rng.below(10);
        if (r == 0) {
            bn["open_error"] = "EBUSY";
        } else if (r == 1) {
            bn["open_error"] = "EIO";
        } else {
            const TapeModel &m = tape_models[rng.below(sizeof(tape_models) / sizeof(tape_models[0]))];
            bn["mtget"] = json::object({{"type", cnote(m.type)}, {"flags", 1}});
            if (m.drivetype) bn["drivetype"] = m.drivetype;
        }
        /* Only the no-rewind BSD device is opened; the others are plain nodes. */
        for (const char *minor : {"", "b", "bn", "n"}) {
            std::string mn = minor;
            device(phys + ":" + mn, mn == "bn" ? bn : json::object());
            link("/dev/rmt/" + std::to_string(n) + mn, "../.." + phys + ":" + mn);
        }
    }

    void add_interface(Node &bus, long i, uint32_t dev) {
        Node n;
        n.name = "network";
        n.reg = {dev, 1};
        n.fw_props["device_type"] = "network";
        n.fw_props["compatible"] = json::array({"QXRT,hme", "hme"});
        n.binding = "hme";
        n.instance = (int)i;
        n.driver = "hme";
        uint8_t mac[6] = {
            0x02,      (uint8_t)rng.below(256), (uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8),
            (uint8_t)i};
        char bytes[32], text[32];
        snprintf(bytes, sizeof(bytes), "%02x %02x %02x %02x %02x %02x", mac[0], mac[1], mac[2], mac[3],
                 mac[4], mac[5]);
        snprintf(text, sizeof(text), "%x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        n.fw_props["local-mac-address"] = json::object({{"bytes", bytes}});
        add(bus, std::move(n));
        st.interfaces++;

        char addr[32];
        snprintf(addr, sizeof(addr), "10.%ld.%ld.%ld", 1 + i / 64000, (i / 250) % 256, i % 250 + 1);
        std::string ifname = "hme" + std::to_string(i);
        interfaces.push_back(json::object({{"name", ifname}, {"address", addr}}));
        /* Most addresses resolve inside the host's own domain (shortened by
         * the library); some resolve elsewhere and some not at all. */
        uint32_t r = rng.below(8);
        if (r < 5)
            append(hosts, addr, "synth-" + ifname + ".example.com");
        else if (r < 7)
            append(hosts, addr, "synth-" + ifname + ".backup.example.net");
        append(ppas, std::to_string(i), json::object({{"address", text}}));
    }

    /* What build() hands from one board to the next. */
    long next_cpu = 0, next_ctl = 0, next_if = 0, tapes_left = 0;
    uint32_t mhz = 0;
    std::vector<uint32_t> banks; /* the memory node's "reg": a bank per board with memory */

    json build() {
        root.name = p.platform;
        root.binding = p.platform;
        root.instance = 0;
        root.fw_props["banner-name"] = "QXRT synthetic server, " + std::to_string(p.boards) + " boards";
        root.fw_props["#address-cells"] = 2;
        root.fw_props["#size-cells"] = 2;
        root.fw_props["clock-frequency"] = 100000000u;

        Node mem;
        mem.name = "memory";
        mem.fw_props["device_type"] = "memory";
        mem.in_kernel = false;
        Node &memory = add(root, std::move(mem));

        mhz = cpu_mhz[rng.below(4)];
        tapes_left = p.tapes;
        for (long b = 0; b < p.boards; b++) add_board(b);
        /* The memory node's "reg" is its unit address too, as on real firmware. */
        if (!banks.empty())
            memory.reg = banks;
        else
            memory.fw_props["reg"] = json::object({{"ints", json::array()}});
        add_pseudo();
        return emit();
    }

    /* A node of board b below the root, at `offset` in the board's space,
       bound to `driver` (also its binding) with that instance. */
    static Node board_node(const char *name, long b, uint32_t offset, const char *device_type,
                           const char *driver, long instance) {
        Node n;
        n.name = name;
        n.reg = {(uint32_t)b, offset};
        if (device_type) n.fw_props["device_type"] = device_type;
        n.fw_props["board#"] = b;
        n.binding = driver;
        n.instance = (int)instance;
        n.driver = driver;
        return n;
    }

    /* A board: its controller, its share of the processors, its memory
       controller and modules, and its bus with controllers and interfaces. */
    void add_board(long b) {
        long ncpu = share(p.processors, b), ndimm = share(p.memory, b);
        long nctl = share(p.controllers, b), nif_b = share(p.interfaces, b);

        Node bic = board_node("bic", b, 0xf8800000u, nullptr, "bic", b);
        bic.fw_props["model"] = ncpu || ndimm ? "cpu/memory board" : "i/o board";
        add(root, std::move(bic));

        for (long k = 0; k < ncpu; k++) add_cpu(root, next_cpu++, b, mhz);
        if (ndimm > 0) add_memory_controller(b, ndimm);
        if (nctl == 0 && nif_b == 0) return;

        Node &bus = add(root, board_node("pci", b, 0x600000u, "pci", "pci", pci_instance++));
        uint32_t dev = 1;
        for (long k = 0; k < nctl; k++, dev++) add_scsi_controller(bus, dev);
        for (long k = 0; k < nif_b; k++, dev++) add_interface(bus, next_if++, dev);
    }

    /* A board's memory controller with its modules, all of one size, and
       the board's bank, 64 GB apart from the next: address cells then size
       cells. */
    void add_memory_controller(long b, long ndimm) {
        Node &mcn = add(root, board_node("memory-controller", b, 0x400000u, "memory-controller", "mc", b));
        uint64_t board_bytes = 0;
        uint32_t mb = dimm_mb[rng.below(3)];
        for (long k = 0; k < ndimm; k++) {
            Node d;
            d.name = "dimm";
            d.reg = {(uint32_t)k};
            d.fw_props["device_type"] = "memory-module";
            d.fw_props["size"] = mb * 1024u * 1024u;
            d.fw_props["model"] = std::to_string(mb) + "MB DIMM";
            d.binding = "dimm";
            d.instance = (int)dimm_instance++;
            d.attached = false;
            d.driver = "dimm";
            add(mcn, std::move(d));
            board_bytes += (uint64_t)mb << 20;
        }
        banks.insert(banks.end(),
                     {(uint32_t)(b * 0x10), 0, (uint32_t)(board_bytes >> 32), (uint32_t)board_bytes});
    }

    /* A SCSI controller at `dev` on a board's bus, with its disks and its
       share of the tapes left. */
    void add_scsi_controller(Node &bus, uint32_t dev) {
        long cnum = next_ctl++;
        Node sc;
        sc.name = "scsi";
        sc.reg = {dev, 0};
        sc.fw_props["device_type"] = "scsi-2";
        sc.fw_props["compatible"] = json::array({"QXRT,glm", "glm"});
        sc.fw_props["model"] = "QXRT,ultra-scsi";
        sc.binding = "glm";
        sc.instance = (int)cnum;
        sc.driver = "glm";
        Node &scn = add(bus, std::move(sc));
        /* The controller's physical path: the bus is a child of the root. */
        std::string ctl_path = component_of(bus) + component_of(scn);
        /* The firmware's generic children, which disk and tape attachment
         * replace by the devices the kernel attached. */
        Node sd, stn;
        sd.name = "sd";
        sd.fw_props["device_type"] = "block";
        sd.in_kernel = false;
        stn.name = "st";
        stn.fw_props["device_type"] = "byte";
        stn.in_kernel = false;
        add(scn, std::move(sd));
        add(scn, std::move(stn));
        /* Targets 0..15 without the initiator's 7; more devices than targets
         * go to further logical units. */
        long ntape = p.controllers > 0 ? tapes_left / (p.controllers - cnum) : 0;
        tapes_left -= ntape;
        long slot = 0;
        auto place = [&](long &t, long &d) {
            long tgt = slot % 15;
            t = tgt >= 7 ? tgt + 1 : tgt;
            d = slot / 15;
            slot++;
        };
        for (long k = 0; k < p.disks; k++) {
            long t, d;
            place(t, d);
            add_disk(scn, ctl_path, cnum, 0x10000u * dev, t, d);
        }
        for (long k = 0; k < ntape; k++) {
            long t, d;
            place(t, d);
            add_tape(scn, ctl_path, t, d);
        }
    }

    /* The kernel's "pseudo" node and its four children. */
    void add_pseudo() {
        Node pseudo;
        pseudo.in_firmware = false;
        pseudo.binding = "pseudo";
        pseudo.instance = 0;
        for (const char *d : {"clone", "log", "mm", "sy"}) {
            Node c;
            c.in_firmware = false;
            c.binding = d;
            c.instance = 0;
            add(pseudo, std::move(c));
        }
        add(root, std::move(pseudo));
    }

    json emit() {
        count_nodes(root, st);
        /* Firmware nodes below the root become tree nodes under board(0), with
         * the system node and the board node above them; the generic "st"
         * children always go, the generic "sd" children go once any disk is
         * known; each attached disk and tape adds a node. */
        long placeholders = (long)p.controllers * ((st.disks > 0) ? 2 : 1);
        st.sample_nodes = 2 + (st.firmware_nodes - 1) - placeholders + st.disks + st.tapes;

        json m = json::object();
        m["format"] = 1;
        m["description"] = "generated by configd-genmachine: boards " + std::to_string(p.boards) +
                           ", processors " + std::to_string(p.processors) + ", memory " +
                           std::to_string(p.memory) + ", controllers " + std::to_string(p.controllers) +
                           ", disks " + std::to_string(p.disks) + ", tapes " + std::to_string(p.tapes) +
                           ", interfaces " + std::to_string(p.interfaces) + ", slices " +
                           std::to_string(p.slices) + ", seed " + std::to_string(p.seed);
        m["sysinfo"] = json::object({{"hostname", "synth.example.com"},
                                     {"machine", "vorn7"},
                                     {"platform", p.platform},
                                     {"hw_serial", std::to_string(2100000000u + rng.below(100000000))},
                                     {"architecture", "vorn"},
                                     {"version", "7.0.3 2000-04"},
                                     {"sysname", "Halvix"},
                                     {"release", "7.0"}});
        m["clock"] = json::object({{"now", 1000000000}});
        m["processors"] = processors;
        m["firmware"] = json::object({{"console_flags", 4}, {"root", firmware_json(root)}});
        m["kernel"] = json::object({{"root", kernel_json(root)}});
        if (!ppas.empty())
            append(devices, "/dev/hme", json::object({{"dlpi", json::object({{"ppas", ppas}})}}));
        m["devices"] = devices;
        m["links"] = links;
        json pti = json::array();
        instance_lines(root, "", pti);
        m["path_to_inst"] = pti;
        json all_mounts = json::array();
        all_mounts.push_back(
            json::object({{"special", "/proc"}, {"mount_point", "/proc"}, {"fstype", "proc"}}));
        for (auto &e : mounts) all_mounts.push_back(e);
        all_mounts.push_back(json::object({{"special", "swap"},
                                           {"mount_point", "/tmp"},
                                           {"fstype", "tmpfs"},
                                           {"block_size", 4096},
                                           {"blocks", 131072},
                                           {"free", 130000},
                                           {"avail", 130000}}));
        m["mounts"] = all_mounts;
        json ifs = json::array();
        ifs.push_back(json::object({{"name", "lo0"}, {"address", "127.0.0.1"}}));
        for (auto &e : interfaces) ifs.push_back(e);
        append(hosts, "127.0.0.1", "localhost");
        m["network"] = json::object({{"interfaces", ifs}, {"hosts", hosts}});
        return m;
    }
};

}  // namespace

/*
 * Checks the numbers. Returns an empty text when they describe a machine the
 * generator can write, else what is wrong.
 */
std::string check_params(const Params &p) {
    if (p.boards < 1 || p.boards > MAX_BOARDS) return "boards must be 1.." + std::to_string(MAX_BOARDS);
    for (long v : {p.processors, p.memory, p.controllers, p.disks, p.tapes, p.interfaces})
        if (v < 0 || v > MAX_PER_KIND) return "counts must be 0.." + std::to_string(MAX_PER_KIND);
    if (p.slices < 1 || p.slices > 8) return "slices must be 1..8";
    if (p.tapes > 0 && p.controllers == 0) return "tapes need at least one controller";
    long long devices = (long long)p.controllers * p.disks + p.tapes + p.processors + p.memory + p.interfaces;
    if (devices > MAX_TOTAL_DEVICES) return "more than " + std::to_string(MAX_TOTAL_DEVICES) + " devices";
    if (p.platform.empty() || p.platform.size() > 200) return "the platform name must be 1..200 characters";
    return "";
}

/* Builds the machine; the numbers must have passed check_params. */
json generate(const Params &p, Stats *stats) {
    Builder b(p);
    json m = b.build();
    if (stats) *stats = b.st;
    return m;
}

/*
 * The size of a machine without building it, from the layout build() makes:
 * per board a board controller and its processors, a memory controller when
 * it has memory modules, a bus when it has controllers or interfaces; per
 * SCSI controller the generic "sd" and "st" children in the firmware and the
 * disks and tapes in the kernel; the kernel's "pseudo" node with its four
 * children. Fills the node counts and the disks, tapes and interfaces; the
 * device files and links depend on the seed and are left at 0.
 */
Stats measure(const Params &p) {
    Stats st;
    long mem_boards = std::min(p.boards, p.memory);
    long bus_boards = std::min(p.boards, std::max(p.controllers, p.interfaces));
    st.disks = p.controllers * p.disks;
    st.tapes = p.tapes;
    st.interfaces = p.interfaces;
    st.firmware_nodes =
        2 + p.boards + p.processors + mem_boards + p.memory + bus_boards + 3 * p.controllers + p.interfaces;
    st.kernel_nodes = 1 + p.boards + p.processors + mem_boards + p.memory + bus_boards + p.controllers +
                      st.disks + st.tapes + p.interfaces + 5;
    long placeholders = p.controllers * (st.disks > 0 ? 2 : 1);
    st.sample_nodes = 2 + (st.firmware_nodes - 1) - placeholders + st.disks + st.tapes;
    return st;
}

/*
 * Picks the numbers for a machine of about `target` nodes (counted as
 * `count` says), keeping p.seed, p.slices and p.platform: boards up to 64,
 * two processors, four memory modules and one interface per board, a tape
 * for every fourth board, controllers enough for about a hundred nodes per
 * controller, and the disks per controller that come closest to the target.
 * Returns an empty text, or what is wrong.
 */
std::string pick_for_nodes(long target, Count count, Params &p) {
    if (target < 1 || target > MAX_TOTAL_DEVICES)
        return "--nodes must be 1.." + std::to_string(MAX_TOTAL_DEVICES);
    p.boards = std::max(1L, std::min(64L, target / 150));
    long per_board = std::max(1L, (target + p.boards * 100 - 1) / (p.boards * 100));
    p.controllers = p.boards * per_board;
    p.processors = 2 * p.boards;
    p.memory = 4 * p.boards;
    p.interfaces = p.boards;
    p.tapes = (p.boards + 3) / 4;
    auto size = [&](long disks) {
        Params q = p;
        q.disks = disks;
        Stats st = measure(q);
        return count == Count::Sample ? st.sample_nodes : st.firmware_nodes + st.kernel_nodes;
    };
    /* The size grows with the disks per controller: search for the closest. */
    long cap = MAX_TOTAL_DEVICES / p.controllers, hi = 1;
    while (hi < cap && size(hi) < target) hi = std::min(cap, hi * 2);
    long lo = 0;
    while (lo < hi) {
        long mid = lo + (hi - lo) / 2;
        if (size(mid) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0 && target - size(lo - 1) < size(lo) - target) lo--;
    p.disks = lo;
    return check_params(p);
}

}  // namespace genmachine

/* ======================================================================== */
/* The program                                                              */
/* ======================================================================== */

#ifndef CONFIGD_GENMACHINE_NO_MAIN

static const char usage[] =
    "usage: configd-genmachine [options]\n"
    "Writes a simulated machine description (JSON) to standard output or to -o FILE.\n"
    "  --boards N        boards (1..4096, default 2)\n"
    "  --processors N    processors in all, spread over the boards (default 4)\n"
    "  --memory N        memory modules in all (default 8)\n"
    "  --controllers N   SCSI controllers in all (default 2)\n"
    "  --disks N         disks per controller (default 4)\n"
    "  --tapes N         tape drives in all, spread over the controllers (default 1)\n"
    "  --interfaces N    network interfaces besides lo0 (default 2)\n"
    "  --slices N        slices per disk with device links, 1..8 (default 1: s2 only;\n"
    "                    mounted slices are always linked)\n"
    "  --seed N          picks sizes, models, addresses and states (default 1)\n"
    "  --nodes N         pick the numbers above for a machine of about N nodes\n"
    "  --count sample|description\n"
    "                    what --nodes counts: the nodes of one sample through the\n"
    "                    generic platform module (default), or firmware plus kernel\n"
    "                    nodes of the description\n"
    "  --platform NAME   the platform name (default QXRT,Synthetic)\n"
    "  --compact         write the JSON on one line\n"
    "  --stats           print the machine's size on standard error\n"
    "  -o FILE           write to FILE instead of standard output\n"
    "  --version         print the program's version\n";

static bool parse_number(const char *opt, const char *text, long &out) {
    if (text == nullptr) {
        fprintf(stderr, "configd-genmachine: %s needs a value\n", opt);
        return false;
    }
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        fprintf(stderr, "configd-genmachine: %s: not a number: %s\n", opt, text);
        return false;
    }
    out = v;
    return true;
}

namespace {

struct Options {
    genmachine::Params p;
    long nodes = -1, seed = 1;
    genmachine::Count count = genmachine::Count::Sample;
    bool compact = false, stats = false;
    const char *out = nullptr;
};

/* The command line into *o. Returns -1 to go on, else the exit status: 0
   after --help or --version, 2 for bad usage (said on standard error). */
int parse_options(int argc, char **argv, Options &o) {
    using genmachine::Count;
    struct NumOpt {
        const char *name;
        long *dst;
    };
    const NumOpt numeric[] = {
        {"--boards", &o.p.boards},
        {"--processors", &o.p.processors},
        {"--memory", &o.p.memory},
        {"--controllers", &o.p.controllers},
        {"--disks", &o.p.disks},
        {"--tapes", &o.p.tapes},
        {"--interfaces", &o.p.interfaces},
        {"--slices", &o.p.slices},
        {"--seed", &o.seed},
        {"--nodes", &o.nodes},
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *value = nullptr;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = argv[i] + eq + 1;
            a.resize(eq);
        }
        auto take = [&]() -> const char * { return value ? value : (i + 1 < argc ? argv[++i] : nullptr); };
        bool done = false;
        for (const NumOpt &n : numeric) {
            if (a == n.name) {
                if (!parse_number(n.name, take(), *n.dst)) return 2;
                done = true;
            }
        }
        if (done) continue;
        if (a == "-h" || a == "--help") {
            fputs(usage, stdout);
            return 0;
        } else if (a == "--version") {
            fputs("configd-genmachine " CONFIGD_VERSION "\n", stdout);
            return 0;
        } else if (a == "--count") {
            const char *v = take();
            if (v && strcmp(v, "sample") == 0)
                o.count = Count::Sample;
            else if (v && strcmp(v, "description") == 0)
                o.count = Count::Description;
            else {
                fprintf(stderr, "configd-genmachine: --count takes sample or description\n");
                return 2;
            }
        } else if (a == "--platform") {
            const char *v = take();
            if (!v) {
                fprintf(stderr, "configd-genmachine: --platform needs a value\n");
                return 2;
            }
            o.p.platform = v;
        } else if (a == "--compact") {
            o.compact = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "-o") {
            o.out = take();
            if (!o.out) {
                fprintf(stderr, "configd-genmachine: -o needs a file name\n");
                return 2;
            }
        } else {
            fprintf(stderr, "configd-genmachine: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
    }
    return -1;
}

/* The description to `out`, whole or not at all, or to standard output.
   Returns the exit status. */
int write_out(const std::string &text, const char *out) {
    if (out) {
        std::string err;
        if (!configd_common::write_output_file(out, text, &err)) {
            fprintf(stderr, "configd-genmachine: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "configd-genmachine: cannot write standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace genmachine;
    Options o;
    if (int status = parse_options(argc, argv, o); status >= 0) return status;
    if (o.seed < 0) {
        fprintf(stderr, "configd-genmachine: --seed must not be negative\n");
        return 2;
    }
    Params &p = o.p;
    p.seed = (uint64_t)o.seed;
    std::string err = o.nodes >= 0 ? pick_for_nodes(o.nodes, o.count, p) : check_params(p);
    if (!err.empty()) {
        fprintf(stderr, "configd-genmachine: %s\n", err.c_str());
        return 2;
    }
    Stats st;
    json m = generate(p, &st);
    if (int status = write_out((o.compact ? m.dump() : m.dump(1)) + "\n", o.out); status != 0) return status;
    if (o.stats)
        fprintf(stderr,
                "boards %ld processors %ld memory %ld controllers %ld disks/controller %ld tapes %ld "
                "interfaces %ld: firmware nodes %ld, kernel nodes %ld, sample nodes %ld, device files %ld, "
                "links %ld\n",
                p.boards, p.processors, p.memory, p.controllers, p.disks, p.tapes, p.interfaces,
                st.firmware_nodes, st.kernel_nodes, st.sample_nodes, st.device_files, st.links);
    return 0;
}

#endif /* CONFIGD_GENMACHINE_NO_MAIN */
