/*
 * sysif/linux/probe_facts.cpp - gathering the facts of a Linux machine
 * (probe_facts.h) from sysfs, procfs and the DMI tables.
 *
 * Each class of fact is one function below; each reads only the files of
 * the devices the machine has (a missing file is a missing fact, not a
 * note), cleans every text it keeps (clean_text), and writes numbers as
 * JSON numbers, ids as lower-case hexadecimal texts and processor lists as
 * the kernel writes them, so that the loader takes the section as it is.
 */
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "sysif/linux/probe_facts.h"
#include "sysif/linux/probe_internal.h"

namespace sysif {
namespace lp {

namespace {

using ojson = nlohmann::ordered_json;

bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

/* "0-3,5" from a set of ids: runs of consecutive ids joined by '-'. */
std::string cpu_list(const std::vector<int> &ids) {
    std::string out;
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
        if (!out.empty()) out += ',';
        out += std::to_string(ids[i]);
        if (j > i) out += "-" + std::to_string(ids[j]);
        i = j + 1;
    }
    return out;
}

/* A mask as sysfs writes it ("00000000,0000ff00": 32-bit hex words, the
   highest first) as the ids of its bits. */
std::vector<int> mask_ids(const std::string &mask) {
    std::vector<int> out;
    std::string hex;
    for (char c : mask)
        if (isxdigit(static_cast<unsigned char>(c))) hex += c;
    /* 65536 processors at most, as parse_ranges has them. */
    if (hex.size() > 16384) return out;
    for (size_t i = 0; i < hex.size(); i++) {
        int v = isdigit(static_cast<unsigned char>(hex[i])) ? hex[i] - '0' : (tolower(hex[i]) - 'a' + 10);
        size_t nibble = hex.size() - 1 - i;
        for (int b = 0; b < 4; b++)
            if (v & (1 << b)) out.push_back(int(nibble * 4 + size_t(b)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

/* What EarlyFacts holds is named outside the unnamed namespace. */
namespace facts_impl {

struct Cache {
    long long level = 0;
    std::string type;
    std::vector<int> cpus;
    long long size = -1, line = -1, ways = -1;
};

struct Topo {
    int package = -1, cluster = -1, core = -1;
};

/* One reader's share of the facts: what it found and what it could not
   read. The probe's own reader gathers what refers to the devices it
   found; helper threads, each with a reader of its own, the rest. */
class Facts {
public:
    Facts(Reader &r, const FactsInput &in) : r_(r), in_(in) {}

    void disks(ojson &out);
    void pci(ojson &out);
    void numa(ojson &out);
    void topology(ojson &out);
    void caches(const std::vector<int> &cpus);
    void processors(ojson &out, const std::map<int, int> &cpu_node, const std::map<int, Topo> &topo);
    void dmi(ojson &out);
    void memory_devices(ojson &out);
    void infiniband(ojson &out);
    void gpus(ojson &out);
    void usb(ojson &out);
    void pmem(ojson &out);
    void networks(ojson &out);

    std::vector<std::string> notes;
    std::map<int, int> cpu_node_; /* processor -> NUMA node */
    std::map<int, Topo> topo_;
    std::vector<Cache> found_caches;

private:
    Reader &r_;
    const FactsInput &in_;

    void note_(const std::string &t) { notes.push_back(t); }

    /* A file's first line, cleaned; absent is no note, and a file that only
       root may read (serial numbers) is no note when `quiet`. */
    bool text(const std::string &p, std::string *out, bool quiet = false) {
        if (r_.read_line(p, out)) {
            *out = clean_text(*out);
            return true;
        }
        int e = errno;
        if (e != ENOENT && e != ENOTDIR && e != ENODEV && e != ENXIO && e != EINVAL &&
            !(quiet && (e == EACCES || e == EPERM))) {
            std::string t = p + ": " + strerror(e);
            if (e == EACCES || e == EPERM) t += " (needs root)";
            note_(t);
        }
        return false;
    }
    /* A decimal number (leading blanks and a trailing unit word allowed). */
    bool number(const std::string &p, long long *v) {
        std::string s;
        if (!text(p, &s)) return false;
        size_t i = s.find_first_not_of(' ');
        if (i == std::string::npos) return false;
        size_t j = s.find_first_not_of("0123456789", i);
        return bounded(s.substr(i, (j == std::string::npos ? s.size() : j) - i), 0, 0, (1LL << 62), v);
    }
    /* A hexadecimal id file ("0x8086") as its lower-case digits. */
    bool hexid(const std::string &p, std::string *v) {
        std::string s;
        if (!text(p, &s)) return false;
        if (starts(s, "0x") || starts(s, "0X")) s.erase(0, 2);
        if (s.empty() || s.size() > 16 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
        *v = s;
        return true;
    }
    void put_text(ojson &o, const char *key, const std::string &path, bool quiet = false) {
        std::string v;
        if (text(path, &v, quiet) && v.find_first_not_of(' ') != std::string::npos) o[key] = v;
    }
    void put_number(ojson &o, const char *key, const std::string &path) {
        long long v;
        if (number(path, &v)) o[key] = v;
    }
    void put_hex(ojson &o, const char *key, const std::string &path) {
        std::string v;
        if (hexid(path, &v)) o[key] = v;
    }
    /* The PCI function a device directory's "device" link leads to, or
       the function just above it (a virtio device's transport). */
    std::string pci_address_of(const std::string &dir) {
        std::string real, t;
        /* resolve() reads only the last link: the class entry first. */
        if (!r_.resolve(dir, &real) || !r_.resolve(real + "/device", &t)) return "";
        for (int up = 0; up < 2 && t.size() > 1; up++, t = dir_name(t)) {
            unsigned a, b, c, d;
            char x;
            std::string n = base_name(t);
            if (sscanf(n.c_str(), "%x:%x:%x.%x%c", &a, &b, &c, &d, &x) == 4) return n;
        }
        return "";
    }
    /* The entries of dir named prefix and a number ("node1", "card0",
       "17-3"), in the numbers' order; false when dir cannot be listed. */
    bool numbered(const std::string &dir, const char *prefix,
                  std::vector<std::pair<long long, std::string>> *out) {
        std::vector<std::string> names;
        out->clear();
        if (!r_.list_dir(dir, &names)) return false;
        for (const std::string &n : names)
            if (long long k; starts(n, prefix) && bounded(n, strlen(prefix), 0, 1 << 20, &k))
                out->emplace_back(k, n);
        std::sort(out->begin(), out->end());
        return true;
    }
    std::string driver_of(const std::string &dir) {
        std::string t;
        if (!r_.read_link(dir + "/driver", &t)) return "";
        return clean_name(base_name(t));
    }

    void partitions(const std::string &dir, const std::string &block, long long bs, ojson &disk);
};

/* ---- disks and partitions ----------------------------------------------------------- */

/* Capacity in the disk's own blocks and in bytes (sysfs counts 512-byte
   sectors whatever the block size), where it came from and what it is. */
void Facts::disks(ojson &out) {
    ojson list = ojson::array();
    for (const FactsInput::Disk &d : in_.disks) {
        std::string dir = "/sys/class/block/" + d.block, dev = dir + "/device";
        ojson o = ojson::object();
        o["linux-name"] = d.block;
        o["disk-name"] = d.name;
        o["path"] = d.path;
        long long sectors = 0, bs = 512;
        bool sized = number(dir + "/size", &sectors) && sectors <= (1LL << 53);
        if (!number(dir + "/queue/logical_block_size", &bs) || bs < 512 || bs > (1 << 20)) bs = 512;
        if (sized && !(d.cdrom && sectors == 0)) {
            long long bytes = sectors * 512;
            o["blocks"] = bytes / bs;
            o["block-size"] = bs;
            o["size-bytes"] = bytes;
        }
        bool scsi = starts(d.block, "sd") || starts(d.block, "sr"), nvme = starts(d.block, "nvme");
        if (scsi) {
            put_text(o, "vendor", dev + "/vendor");
            put_text(o, "model", dev + "/model");
            put_text(o, "revision", dev + "/rev");
            /* The unit serial number page: a 4-byte header, then the number. */
            std::string pg;
            if (r_.read_file(dev + "/vpd_pg80", &pg, 4096) && pg.size() > 4 &&
                static_cast<unsigned char>(pg[1]) == 0x80) {
                size_t len =
                    size_t(static_cast<unsigned char>(pg[2])) << 8 | static_cast<unsigned char>(pg[3]);
                size_t n = std::min(pg.size() - 4, len);
                std::string s = clean_text(pg.substr(4, n));
                size_t a = s.find_first_not_of(' '), z = s.find_last_not_of(' ');
                if (a != std::string::npos) o["serial"] = s.substr(a, z - a + 1);
            }
            put_text(o, "wwn", dev + "/wwid", true);
        } else if (nvme) {
            put_text(o, "model", dev + "/model");
            put_text(o, "revision", dev + "/firmware_rev");
            put_text(o, "serial", dev + "/serial", true);
            put_text(o, "wwn", dir + "/wwid", true);
        } else if (starts(d.block, "mmcblk")) {
            put_text(o, "model", dev + "/name");
            put_text(o, "revision", dev + "/fwrev");
            put_text(o, "serial", dev + "/serial", true);
        } else {
            /* virtio and xen disks: a serial number where the host gave one. */
            put_text(o, "serial", dir + "/serial", true);
        }
        for (const char *k : {"model", "vendor"})
            if (o.contains(k) && starts(o[k].get<std::string>(), "0x")) o.erase(k);
        long long v;
        if (number(dir + "/removable", &v)) o["removable"] = v ? 1 : 0;
        if (number(dir + "/queue/rotational", &v)) o["rotational"] = v ? 1 : 0;
        if (d.cdrom) o["cdrom"] = 1;
        partitions(dir, d.block, bs, o);
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["disks"] = std::move(list);
}

/* Every partition of the disk, mounted or not: the directories below the
   disk's own that have a "partition" file. */
void Facts::partitions(const std::string &dir, const std::string &block, long long bs, ojson &disk) {
    std::vector<std::string> names;
    if (!r_.list_dir(dir, &names)) return;
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    ojson list = ojson::array();
    for (const std::string &n : names) {
        if (n.size() <= block.size() || !starts(n, block.c_str())) continue;
        std::string p = dir + "/" + n;
        long long num, start = -1, sectors = -1;
        if (!number(p + "/partition", &num)) continue;
        ojson o = ojson::object();
        o["linux-name"] = n;
        o["number"] = num;
        if (number(p + "/start", &start) && start <= (1LL << 53)) o["start"] = start * 512 / bs;
        if (number(p + "/size", &sectors) && sectors <= (1LL << 53)) {
            o["blocks"] = sectors * 512 / bs;
            o["size-bytes"] = sectors * 512;
        }
        list.push_back(std::move(o));
    }
    if (!list.empty()) disk["partitions"] = std::move(list);
}

/* ---- PCI ------------------------------------------------------------------------ */

void Facts::pci(ojson &out) {
    if (in_.pci.empty()) return;
    /* Physical slots by the function address they hold ("0000:03:00"). */
    std::map<std::string, std::string> slots;
    std::vector<std::string> names;
    if (r_.list_dir("/sys/bus/pci/slots", &names)) {
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::string a;
            if (text("/sys/bus/pci/slots/" + n + "/address", &a) && !a.empty() && !slots.count(a))
                slots[a] = clean_text(n);
        }
    }
    ojson list = ojson::array();
    std::map<unsigned, std::set<unsigned>> wanted;
    for (const FactsInput::Pci &f : in_.pci) {
        std::string address = base_name(f.sysfs);
        ojson o = ojson::object();
        o["address"] = address;
        o["path"] = f.path;
        put_hex(o, "vendor-id", f.sysfs + "/vendor");
        put_hex(o, "device-id", f.sysfs + "/device");
        put_hex(o, "subsystem-vendor-id", f.sysfs + "/subsystem_vendor");
        put_hex(o, "subsystem-device-id", f.sysfs + "/subsystem_device");
        std::string cls;
        if (hexid(f.sysfs + "/class", &cls)) {
            while (cls.size() < 6) cls.insert(0, "0");
            o["class"] = cls;
        }
        put_hex(o, "revision", f.sysfs + "/revision");
        /* An unknown link reads "Unknown" (or "255"): no fact. */
        std::string speed;
        if (text(f.sysfs + "/current_link_speed", &speed) && !speed.empty() &&
            isdigit((unsigned char)speed[0]))
            o["link-speed"] = speed;
        long long width;
        if (number(f.sysfs + "/current_link_width", &width) && width > 0 && width <= 32)
            o["link-width"] = width;
        std::string node;
        long long nv;
        if (text(f.sysfs + "/numa_node", &node) && bounded(node, 0, 0, 65535, &nv)) o["numa-node"] = nv;
        if (auto s = slots.find(address.substr(0, address.rfind('.'))); s != slots.end())
            o["slot"] = s->second;
        std::string drv = driver_of(f.sysfs);
        if (!drv.empty()) o["driver"] = drv;
        if (o.contains("vendor-id") && o.contains("device-id")) {
            unsigned v = unsigned(strtoul(o["vendor-id"].get<std::string>().c_str(), nullptr, 16));
            unsigned d = unsigned(strtoul(o["device-id"].get<std::string>().c_str(), nullptr, 16));
            wanted[v].insert(d);
        }
        list.push_back(std::move(o));
    }
    PciNames names_db;
    if (!in_.pci_ids.empty() && !pci_names(in_.pci_ids, wanted, &names_db) && errno != ENOENT)
        note_(in_.pci_ids + ": " + strerror(errno));
    for (ojson &o : list) {
        if (!o.contains("vendor-id") || !o.contains("device-id")) continue;
        unsigned v = unsigned(strtoul(o["vendor-id"].get<std::string>().c_str(), nullptr, 16));
        unsigned d = unsigned(strtoul(o["device-id"].get<std::string>().c_str(), nullptr, 16));
        if (auto it = names_db.vendors.find(v); it != names_db.vendors.end()) o["vendor-name"] = it->second;
        if (auto it = names_db.devices.find({v, d}); it != names_db.devices.end())
            o["device-name"] = it->second;
    }
    /* The names go before the link, as the table orders them; the loader
       puts them in order anyway. */
    out["pci-functions"] = std::move(list);
}

/* ---- NUMA nodes, processor hierarchy, caches ----------------------------------------------- */

void Facts::numa(ojson &out) {
    std::vector<std::pair<long long, std::string>> nodes;
    if (!numbered("/sys/devices/system/node", "node", &nodes)) return;
    ojson list = ojson::array();
    for (const auto &[id, name] : nodes) {
        std::string dir = "/sys/devices/system/node/" + name, v;
        ojson o = ojson::object();
        o["id"] = id;
        if (text(dir + "/cpulist", &v)) {
            std::vector<int> cpus = parse_ranges(v);
            for (int c : cpus) cpu_node_[c] = id;
            if (!cpus.empty()) o["cpus"] = cpu_list(cpus);
        } else if (text(dir + "/cpumap", &v)) {
            std::vector<int> cpus = mask_ids(v);
            for (int c : cpus) cpu_node_[c] = id;
            if (!cpus.empty()) o["cpus"] = cpu_list(cpus);
        }
        /* "Node 0 MemTotal:       16318412 kB" */
        std::string mi;
        if (r_.read_file(dir + "/meminfo", &mi, 1 << 16)) {
            size_t at = mi.find("MemTotal:");
            if (at != std::string::npos) {
                unsigned long long kb = strtoull(mi.c_str() + at + 9, nullptr, 10);
                if (kb > 0 && kb < (1ull << 52)) o["memory-bytes"] = kb * 1024;
            }
        }
        if (text(dir + "/distance", &v) && !v.empty() &&
            v.find_first_not_of("0123456789 ") == std::string::npos)
            o["distances"] = v;
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["numa-nodes"] = std::move(list);
}

/* Packages, clusters and cores from each processor's topology ids. A
   cluster level is given only where some package has more than one; cores
   are told apart by package, cluster and core id together. */
void Facts::topology(ojson &out) {
    std::map<std::vector<int>, int> unnumbered;
    for (int id : in_.cpus) {
        std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(id) + "/topology/";
        std::string v;
        long long n;
        Topo t;
        if (!text(dir + "physical_package_id", &v)) continue;
        if (bounded(v, 0, 0, 1 << 20, &n)) {
            t.package = int(n);
        } else {
            /* -1 where the firmware numbers no packages (POWER partitions):
               the processors that share a package say which they are,
               numbered in the order of their first processor. */
            std::string sib;
            if (!text(dir + "package_cpus_list", &sib, true) && !text(dir + "core_siblings_list", &sib, true))
                sib = std::to_string(id);
            auto [it, fresh] = unnumbered.emplace(parse_ranges(sib), int(unnumbered.size()));
            (void)fresh;
            t.package = it->second;
        }
        if (text(dir + "core_id", &v) && bounded(v, 0, 0, 1 << 30, &n)) t.core = int(n);
        /* 65535 (a 16-bit -1) where the machine has no cluster level. */
        if (text(dir + "cluster_id", &v) && bounded(v, 0, 0, 65534, &n)) t.cluster = int(n);
        topo_[id] = t;
    }
    if (topo_.empty()) return;
    std::map<int, std::set<int>> clusters_of;
    for (const auto &[id, t] : topo_) clusters_of[t.package].insert(t.cluster);
    bool with_clusters = false;
    for (const auto &[p, c] : clusters_of) with_clusters = with_clusters || c.size() > 1;
    /* package -> cluster -> core -> processors */
    std::map<int, std::map<int, std::map<int, std::vector<int>>>> tree;
    for (const auto &[id, t] : topo_) tree[t.package][with_clusters ? t.cluster : -1][t.core].push_back(id);
    ojson list = ojson::array();
    for (auto &[p, cl] : tree) {
        ojson po = ojson::object();
        std::vector<int> all;
        for (auto &[c, cores] : cl)
            for (auto &[k, ids] : cores) all.insert(all.end(), ids.begin(), ids.end());
        std::sort(all.begin(), all.end());
        po["id"] = p;
        po["cpus"] = cpu_list(all);
        auto cores_of = [](std::map<int, std::vector<int>> &cores) {
            ojson l = ojson::array();
            for (auto &[k, ids] : cores) {
                if (k < 0) continue; /* no core id: no core */
                l.push_back({{"id", k}, {"cpus", cpu_list(ids)}});
            }
            return l;
        };
        if (with_clusters) {
            ojson cls = ojson::array();
            for (auto &[c, cores] : cl) {
                std::vector<int> ids;
                for (auto &[k, v] : cores) ids.insert(ids.end(), v.begin(), v.end());
                std::sort(ids.begin(), ids.end());
                ojson co = {{"id", std::max(c, 0)}, {"cpus", cpu_list(ids)}};
                ojson cores_l = cores_of(cores);
                if (!cores_l.empty()) co["cores"] = std::move(cores_l);
                cls.push_back(std::move(co));
            }
            po["clusters"] = std::move(cls);
        } else {
            ojson cores_l = cores_of(cl[-1]);
            if (!cores_l.empty()) po["cores"] = std::move(cores_l);
        }
        list.push_back(std::move(po));
    }
    out["packages"] = std::move(list);
}

/* Each cache once, with the processors that share it. A processor that a
   cache already read at the same index lists is not read again there: its
   indexK is that same cache, so a machine with N threads per cache costs
   one read of each cache, not N. */
void Facts::caches(const std::vector<int> &cpus) {
    std::vector<Cache> &found = found_caches;
    std::set<std::pair<int, int>> covered; /* (index, processor) */
    std::set<std::tuple<long long, std::string, std::vector<int>>> seen;
    for (int id : cpus) {
        std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(id) + "/cache";
        for (int k = 0; k < 16; k++) {
            if (covered.count({k, id})) continue;
            std::string dir = base + "/index" + std::to_string(k), v;
            Cache c;
            if (!number(dir + "/level", &c.level)) break;
            if (!text(dir + "/type", &c.type)) c.type.clear();
            for (char &ch : c.type) ch = char(tolower(static_cast<unsigned char>(ch)));
            if (text(dir + "/shared_cpu_list", &v))
                c.cpus = parse_ranges(v);
            else if (text(dir + "/shared_cpu_map", &v))
                c.cpus = mask_ids(v);
            if (c.cpus.empty()) c.cpus.push_back(id);
            for (int s : c.cpus) covered.insert({k, s});
            if (!seen.insert({c.level, c.type, c.cpus}).second) continue;
            /* "32K", "1024K", "8M" */
            if (text(dir + "/size", &v) && !v.empty()) {
                long long mult = v.back() == 'K'   ? 1024
                                 : v.back() == 'M' ? 1 << 20
                                 : v.back() == 'G' ? 1 << 30
                                                   : 1;
                long long n;
                std::string digits = mult > 1 ? v.substr(0, v.size() - 1) : v;
                if (bounded(digits, 0, 0, 1LL << 40, &n)) c.size = n * mult;
            }
            long long n;
            if (number(dir + "/coherency_line_size", &n)) c.line = n;
            if (number(dir + "/ways_of_associativity", &n)) c.ways = n;
            found.push_back(std::move(c));
        }
    }
}

void Facts::processors(ojson &out, const std::map<int, int> &cpu_node, const std::map<int, Topo> &topo) {
    ojson list = ojson::array();
    for (int id : in_.cpus) {
        ojson o = {{"id", id}};
        if (auto m = in_.models.find(id); m != in_.models.end() && !m->second.empty()) o["model"] = m->second;
        if (auto m = in_.max_mhz.find(id); m != in_.max_mhz.end() && m->second > 0) o["max-mhz"] = m->second;
        if (auto t = topo.find(id); t != topo.end()) {
            o["package"] = t->second.package;
            if (t->second.cluster >= 0) o["cluster"] = t->second.cluster;
            if (t->second.core >= 0) o["core"] = t->second.core;
        }
        if (auto n = cpu_node.find(id); n != cpu_node.end()) o["numa-node"] = n->second;
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["processors"] = std::move(list);
}

/* ---- DMI --------------------------------------------------------------------------- */

void Facts::dmi(ojson &out) {
    static constexpr const char *fields[][2] = {{"sys-vendor", "sys_vendor"},
                                                {"product-name", "product_name"},
                                                {"product-version", "product_version"},
                                                {"product-serial", "product_serial"},
                                                {"product-uuid", "product_uuid"},
                                                {"product-family", "product_family"},
                                                {"product-sku", "product_sku"},
                                                {"board-vendor", "board_vendor"},
                                                {"board-name", "board_name"},
                                                {"board-version", "board_version"},
                                                {"board-serial", "board_serial"},
                                                {"board-asset-tag", "board_asset_tag"},
                                                {"bios-vendor", "bios_vendor"},
                                                {"bios-version", "bios_version"},
                                                {"bios-date", "bios_date"},
                                                {"bios-release", "bios_release"},
                                                {"chassis-vendor", "chassis_vendor"},
                                                {"chassis-type", "chassis_type"},
                                                {"chassis-version", "chassis_version"},
                                                {"chassis-serial", "chassis_serial"},
                                                {"chassis-asset-tag", "chassis_asset_tag"}};
    ojson o = ojson::object();
    std::vector<std::string> have;
    if (!r_.list_dir("/sys/class/dmi/id", &have)) return;
    std::set<std::string> present(have.begin(), have.end());
    for (const auto &f : fields) {
        if (!present.count(f[1])) continue;
        std::string path = std::string("/sys/class/dmi/id/") + f[1];
        if (strcmp(f[0], "chassis-type") == 0)
            put_number(o, f[0], path);
        else
            put_text(o, f[0], path, true);
    }
    if (!o.empty()) out["dmi"] = std::move(o);
}

/* The memory devices of the DMI tables (records of type 17, one per slot,
   empty ones too; their raw entries can be read by root only). The fields
   by their offset in the record's formatted part:
     0x0a data width (bits)    0x0c size (MB; bit 15: KB; 0x7fff: see 0x1c)
     0x0e form factor          0x10 locator (text)   0x11 bank locator (text)
     0x12 memory type          0x15 speed (MT/s)     0x17 manufacturer (text)
     0x18 serial (text)        0x19 asset tag (text) 0x1a part number (text)
     0x1b attributes (rank in the low nibble)
     0x1c extended size (MB, 32 bits)                0x20 configured speed
   A field past the record's length is absent (older tables are shorter). */
void Facts::memory_devices(ojson &out) {
    std::vector<std::pair<long long, std::string>> mods;
    if (!numbered("/sys/firmware/dmi/entries", "17-", &mods)) return;
    static const std::map<unsigned, const char *> kinds = {{0x0f, "SDRAM"},
                                                           {0x12, "DDR"},
                                                           {0x13, "DDR2"},
                                                           {0x14, "DDR2 FB-DIMM"},
                                                           {0x18, "DDR3"},
                                                           {0x1a, "DDR4"},
                                                           {0x1b, "LPDDR"},
                                                           {0x1c, "LPDDR2"},
                                                           {0x1d, "LPDDR3"},
                                                           {0x1e, "LPDDR4"},
                                                           {0x1f, "Logical non-volatile device"},
                                                           {0x20, "HBM"},
                                                           {0x21, "HBM2"},
                                                           {0x22, "DDR5"},
                                                           {0x23, "LPDDR5"}};
    static const std::map<unsigned, const char *> forms = {
        {0x03, "SIMM"},   {0x05, "DIP"},   {0x07, "SIP"},     {0x09, "DIMM"}, {0x0b, "RIMM"},
        {0x0c, "SODIMM"}, {0x0d, "SRIMM"}, {0x0e, "FB-DIMM"}, {0x0f, "Die"}};
    ojson list = ojson::array();
    for (const auto &[num, e] : mods) {
        std::string raw, path = "/sys/firmware/dmi/entries/" + e + "/raw";
        if (!r_.read_file(path, &raw, 1 << 16)) {
            if (errno != ENOENT && errno != EACCES && errno != EPERM) note_(path + ": " + strerror(errno));
            continue;
        }
        const unsigned char *b = reinterpret_cast<const unsigned char *>(raw.data());
        size_t len = raw.size() >= 2 ? b[1] : 0;
        if (raw.size() < 0x15 || b[0] != 17 || len < 0x15 || len > raw.size()) continue;
        auto byte = [&](size_t off) { return off < len ? int(b[off]) : -1; };
        auto word = [&](size_t off) { return off + 2 <= len ? long(b[off] | (b[off + 1] << 8)) : -1L; };
        /* The texts follow the formatted part, each ended by a NUL; index 0 is none. */
        auto str = [&](size_t off) -> std::string {
            if (off >= len || b[off] == 0) return "";
            size_t at = len;
            for (unsigned i = 1; at < raw.size(); i++) {
                size_t end = raw.find('\0', at);
                if (end == std::string::npos || end == at) return "";
                if (i == b[off]) {
                    std::string s = clean_text(raw.substr(at, end - at));
                    size_t a = s.find_first_not_of(' '), z = s.find_last_not_of(' ');
                    return a == std::string::npos ? "" : s.substr(a, z - a + 1);
                }
                at = end + 1;
            }
            return "";
        };
        ojson o = ojson::object();
        char handle[8];
        snprintf(handle, sizeof handle, "%04lx", word(2));
        o["handle"] = handle;
        auto put = [&](const char *k, const std::string &v) {
            if (!v.empty()) o[k] = cut_text(v, 255);
        };
        put("locator", str(0x10));
        put("bank", str(0x11));
        long size = word(0x0c);
        unsigned long long bytes = 0;
        bool known = true;
        if (size == 0x7fff && len >= 0x20)
            bytes = ((unsigned long long)(b[0x1c] | (b[0x1d] << 8) | (b[0x1e] << 16)) |
                     ((unsigned long long)(b[0x1f] & 0x7f) << 24))
                    << 20;
        else if (size == 0xffff || size < 0)
            known = false;
        else
            bytes =
                (size & 0x8000) ? (unsigned long long)(size & 0x7fff) << 10 : (unsigned long long)size << 20;
        /* An empty slot holds 0 bytes and says so. */
        if (known) o["size-bytes"] = bytes;
        if (auto f = forms.find(unsigned(byte(0x0e))); f != forms.end()) o["form-factor"] = f->second;
        if (auto k = kinds.find(unsigned(byte(0x12))); k != kinds.end()) o["type"] = k->second;
        if (long s = word(0x15); s > 0 && s != 0xffff) o["speed-mts"] = s;
        if (long s = word(0x20); s > 0 && s != 0xffff) o["configured-speed-mts"] = s;
        if (long w = word(0x0a); w > 0 && w != 0xffff) o["data-width"] = w;
        if (bytes > 0) {
            put("manufacturer", str(0x17));
            put("part-number", str(0x1a));
            put("serial", str(0x18));
            put("asset-tag", str(0x19));
            if (int a = byte(0x1b); a > 0 && (a & 0x0f) != 0) o["rank"] = a & 0x0f;
        }
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["memory-devices"] = std::move(list);
}

/* ---- InfiniBand, GPUs, USB, persistent memory, interfaces ------------------------------- */

/* "4: ACTIVE" -> "ACTIVE" */
std::string after_colon(const std::string &s) {
    size_t c = s.find(':');
    if (c == std::string::npos) return s;
    size_t a = s.find_first_not_of(' ', c + 1);
    return a == std::string::npos ? "" : s.substr(a);
}

void Facts::infiniband(ojson &out) {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/class/infiniband", &names)) return;
    std::sort(names.begin(), names.end());
    ojson list = ojson::array();
    for (const std::string &n : names) {
        std::string dir = "/sys/class/infiniband/" + n, v;
        ojson o = {{"name", clean_text(n)}};
        put_text(o, "node-guid", dir + "/node_guid");
        put_text(o, "sys-image-guid", dir + "/sys_image_guid");
        if (text(dir + "/node_type", &v) && !after_colon(v).empty()) o["node-type"] = after_colon(v);
        put_text(o, "firmware", dir + "/fw_ver");
        std::string pa = pci_address_of(dir);
        if (!pa.empty()) o["pci-address"] = pa;
        std::vector<std::string> ports;
        ojson pl = ojson::array();
        if (r_.list_dir(dir + "/ports", &ports)) {
            std::vector<long long> nums;
            for (const std::string &p : ports)
                if (long long k; bounded(p, 0, 0, 255, &k)) nums.push_back(k);
            std::sort(nums.begin(), nums.end());
            for (long long k : nums) {
                std::string pd = dir + "/ports/" + std::to_string(k);
                ojson po = {{"number", k}};
                if (text(pd + "/state", &v) && !after_colon(v).empty()) po["state"] = after_colon(v);
                if (text(pd + "/phys_state", &v) && !after_colon(v).empty())
                    po["phys-state"] = after_colon(v);
                put_text(po, "rate", pd + "/rate");
                put_hex(po, "lid", pd + "/lid");
                put_text(po, "link-layer", pd + "/link_layer");
                put_text(po, "gid", pd + "/gids/0");
                pl.push_back(std::move(po));
            }
        }
        if (!pl.empty()) o["ports"] = std::move(pl);
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["infiniband"] = std::move(list);
}

/* DRM cards (card0, not their connectors card0-HDMI-A-1) by their PCI function. */
void Facts::gpus(ojson &out) {
    std::vector<std::pair<long long, std::string>> cards;
    if (!numbered("/sys/class/drm", "card", &cards)) return;
    ojson list = ojson::array();
    for (const auto &[k, n] : cards) {
        std::string dir = "/sys/class/drm/" + n;
        ojson o = {{"name", n}};
        std::string pa = pci_address_of(dir);
        if (!pa.empty()) o["pci-address"] = pa;
        std::string drv = driver_of(dir + "/device");
        if (!drv.empty()) o["driver"] = drv;
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["gpus"] = std::move(list);
}

/* USB devices ("1-1.2", root hubs "usb1"); their interfaces ("1-1:1.0") are
   no devices. */
void Facts::usb(ojson &out) {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/bus/usb/devices", &names)) return;
    std::sort(names.begin(), names.end());
    ojson list = ojson::array();
    for (const std::string &n : names) {
        if (n.find(':') != std::string::npos || n.size() > 64) continue;
        std::string dir = "/sys/bus/usb/devices/" + n;
        ojson o = {{"name", clean_text(n)}};
        put_hex(o, "vendor-id", dir + "/idVendor");
        put_hex(o, "product-id", dir + "/idProduct");
        put_hex(o, "class", dir + "/bDeviceClass");
        put_text(o, "manufacturer", dir + "/manufacturer");
        put_text(o, "product", dir + "/product");
        put_text(o, "serial", dir + "/serial", true);
        std::string v;
        if (text(dir + "/speed", &v) && !v.empty() && v.find_first_not_of("0123456789.") == std::string::npos)
            o["speed-mbps"] = v;
        if (text(dir + "/version", &v)) {
            size_t a = v.find_first_not_of(' ');
            if (a != std::string::npos) o["version"] = v.substr(a);
        }
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["usb-devices"] = std::move(list);
}

/* Persistent memory: the regions of the NVDIMM bus, the DAX devices and the
   pmem block devices, each with its size. */
void Facts::pmem(ojson &out) {
    struct Where {
        const char *key, *dir, *prefix;
        long long unit; /* bytes per unit of "size" */
    };
    static constexpr Where places[] = {{"pmem-regions", "/sys/bus/nd/devices", "region", 1},
                                       {"dax-devices", "/sys/bus/dax/devices", "dax", 1},
                                       {"pmem-devices", "/sys/class/block", "pmem", 512}};
    for (const Where &w : places) {
        std::vector<std::string> names;
        if (!r_.list_dir(w.dir, &names)) continue;
        std::vector<std::string> take;
        for (const std::string &n : names) {
            if (!starts(n, w.prefix) || n.size() <= strlen(w.prefix) || n.size() > 64) continue;
            /* pmem0, not its partitions pmem0p1 */
            if (w.unit == 512 && n.find_first_not_of("0123456789", 4) != std::string::npos) continue;
            take.push_back(n);
        }
        std::sort(take.begin(), take.end(), [](const std::string &a, const std::string &b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        ojson list = ojson::array();
        for (const std::string &n : take) {
            std::string dir = std::string(w.dir) + "/" + n;
            ojson o = {{"name", clean_text(n)}};
            long long size;
            if (number(dir + "/size", &size) && size <= (1LL << 53)) o["size-bytes"] = size * w.unit;
            std::string node;
            long long nv;
            if (text(dir + "/numa_node", &node) && bounded(node, 0, 0, 65535, &nv)) o["numa-node"] = nv;
            list.push_back(std::move(o));
        }
        if (!list.empty()) out[w.key] = std::move(list);
    }
}

/* Interfaces with a device: their link type and hardware address as the
   kernel writes it (6 bytes for Ethernet, 20 for InfiniBand), as read at
   probe time. */
void Facts::networks(ojson &out) {
    ojson list = ojson::array();
    for (const std::string &n : in_.interfaces) {
        std::string dir = "/sys/class/net/" + n, v;
        ojson o = {{"name", n}};
        put_number(o, "type", dir + "/type");
        if (text(dir + "/address", &v) && v.size() <= 59 &&
            v.find_first_not_of("0123456789abcdefABCDEF:") == std::string::npos &&
            v.find_first_not_of("0:") != std::string::npos)
            o["address"] = v;
        std::string pa = pci_address_of(dir);
        if (!pa.empty()) o["pci-address"] = pa;
        list.push_back(std::move(o));
    }
    if (!list.empty()) out["networks"] = std::move(list);
}

/* Every text as the loader takes it, whatever a machine's names and files
   hold: valid UTF-8 without control characters, at most 4096 bytes; a
   list that long (processors, distances) is left out rather than cut into
   a wrong one. */
void tidy(ojson &v) {
    if (v.is_array()) {
        for (ojson &e : v) tidy(e);
        return;
    }
    if (!v.is_object()) return;
    std::vector<std::string> drop;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it.value().is_string()) {
            tidy(it.value());
            continue;
        }
        std::string t = clean_text(it.value().get<std::string>());
        if (t.size() > 4096 && (it.key() == "cpus" || it.key() == "distances"))
            drop.push_back(it.key());
        else
            it.value() = cut_text(t, 4096);
    }
    for (const std::string &k : drop) v.erase(k);
}

/* The caches, each once, in order of level and first processor. */
ojson caches_json(std::vector<Cache> found) {
    std::set<std::tuple<long long, std::string, std::vector<int>>> seen;
    std::vector<Cache> once;
    for (Cache &c : found)
        if (seen.insert({c.level, c.type, c.cpus}).second) once.push_back(std::move(c));
    std::stable_sort(once.begin(), once.end(), [](const Cache &a, const Cache &b) {
        if (a.level != b.level) return a.level < b.level;
        if (a.cpus.front() != b.cpus.front()) return a.cpus.front() < b.cpus.front();
        return a.type < b.type;
    });
    ojson list = ojson::array();
    for (const Cache &c : once) {
        ojson o = {{"level", c.level}};
        if (!c.type.empty()) o["type"] = c.type;
        if (c.size >= 0) o["size-bytes"] = c.size;
        if (c.line > 0) o["line-bytes"] = c.line;
        if (c.ways >= 0) o["ways"] = c.ways;
        o["cpus"] = cpu_list(c.cpus);
        list.push_back(std::move(o));
    }
    return list;
}

}  // namespace facts_impl

/* ---- the facts that need only the processor list ---------------------------------- */

/* A share of the work: its own reader (the probe's root, injected faults and
   resolution), its facts, and whether it is read yet. Whoever comes first
   reads it: a helper thread, or the probe itself when it needs the facts
   before any helper got to them (a loaded machine may start a thread late). */
using facts_impl::Cache;
using facts_impl::caches_json;
using facts_impl::Facts;
using facts_impl::tidy;

struct EarlyPart {
    EarlyPart(const Reader &r, const FactsInput &in)
        : reader(std::make_unique<Reader>(r, Reader::same_root)), facts(*reader, in) {
        reader->inject = r.inject;
        reader->walk_here = r.walk_here;
    }
    /* Let go once its reads are counted: a helper that starts after the
       probe finds the part done and never reads, so the probe keeps no
       descriptor of it open. */
    std::unique_ptr<Reader> reader;
    Facts facts;
    ojson out = ojson::object();
    std::atomic<bool> taken{false};
    bool done = false; /* under EarlyFacts::m */
    std::exception_ptr error;
};

/* Held by the helper threads too, so that one started after the probe
   ended finds nothing left to do and lets it go. */
struct EarlyFacts {
    FactsInput in; /* the processors; the parts refer to it */
    std::vector<std::unique_ptr<EarlyPart>> parts;
    std::vector<std::vector<int>> cache_cpus; /* parts[1..]: the processors of each */
    FactsInput pci_in;                        /* the PCI functions, for pci_part */
    std::unique_ptr<EarlyPart> pci_part;      /* their facts, in its out; null: none asked for */
    std::mutex m;
    std::condition_variable cv;
};

namespace {

/* Part 0 reads everything but the caches; the others the caches of their
   processors. */
void run_part(EarlyFacts &e, size_t k) {
    EarlyPart &p = *e.parts[k];
    if (k > 0) {
        p.facts.caches(e.cache_cpus[k - 1]);
        return;
    }
    p.facts.numa(p.out);
    p.facts.topology(p.out);
    p.facts.dmi(p.out);
    p.facts.memory_devices(p.out);
    p.facts.infiniband(p.out);
    p.facts.gpus(p.out);
    p.facts.usb(p.out);
    p.facts.pmem(p.out);
}

void read_pci(EarlyFacts &, EarlyPart &p) { p.facts.pci(p.out); }

/* On a helper: reads the part unless someone took it first; what it
   throws is kept for the probe. */
template <typename Read>
void help_with(EarlyFacts &e, EarlyPart &p, Read read) {
    if (p.taken.exchange(true)) return;
    try {
        read();
    } catch (...) {
        p.error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(e.m);
        p.done = true;
    }
    e.cv.notify_all();
}

/* In the probe: reads the part here unless a helper took it, else waits for
   that helper; what the part threw is thrown here. */
template <typename Read>
void finish(EarlyFacts &e, EarlyPart &p, Read read) {
    if (!p.taken.exchange(true)) {
        read();
        return;
    }
    std::unique_lock<std::mutex> lock(e.m);
    e.cv.wait(lock, [&] { return p.done; });
    if (p.error) std::rethrow_exception(p.error);
}

/* The order the parts are read in: the caches, which cost most, first. */
size_t nth_part(const EarlyFacts &e, size_t i) { return i + 1 < e.parts.size() ? i + 1 : 0; }

/* A helper's work: every part no one has taken yet. */
void help(const std::shared_ptr<EarlyFacts> &e) {
    for (size_t i = 0; i < e->parts.size(); i++) {
        size_t k = nth_part(*e, i);
        help_with(*e, *e->parts[k], [&] { run_part(*e, k); });
    }
}

/* Starts a detached helper running f with its own hold on e. False when no
   thread could be had. */
template <typename F>
bool helper(const std::shared_ptr<EarlyFacts> &e, F f) {
    try {
        std::thread([e, f] { f(e); }).detach();
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

}  // namespace

std::shared_ptr<EarlyFacts> start_early_facts(const Reader &r, const std::vector<int> &cpus) {
    auto e = std::make_shared<EarlyFacts>();
    e->in.cpus = cpus;
    /* The caches cost most (six files a cache on machines whose caches are
       their cores' own): up to four shares of the processors, four
       processors or more each, beside the part of everything else. */
    size_t shares = std::min<size_t>(4, std::max<size_t>(1, cpus.size() / 4));
    for (size_t h = 0; h < shares; h++)
        e->cache_cpus.emplace_back(cpus.begin() + long(cpus.size() * h / shares),
                                   cpus.begin() + long(cpus.size() * (h + 1) / shares));
    for (size_t k = 0; k <= shares; k++) e->parts.push_back(std::make_unique<EarlyPart>(r, e->in));
    /* One thread is started from here; it starts the others, so that the
       probe does not wait for each thread to be made. */
    size_t threads = e->parts.size();
    helper(e, [threads](const std::shared_ptr<EarlyFacts> &ep) {
        for (size_t t = 1; t < threads; t++)
            if (!helper(ep, help)) break;
        help(ep);
    });
    return e;
}

void start_pci_facts(const std::shared_ptr<EarlyFacts> &e, const Reader &r,
                     std::vector<FactsInput::Pci> pci) {
    if (!e || e->pci_part || pci.empty()) return;
    e->pci_in.pci = std::move(pci);
    e->pci_part = std::make_unique<EarlyPart>(r, e->pci_in);
    helper(e, [](const std::shared_ptr<EarlyFacts> &ep) {
        help_with(*ep, *ep->pci_part, [&] { read_pci(*ep, *ep->pci_part); });
    });
}

void gather_linux_facts(Reader &r, const FactsInput &in, const std::shared_ptr<EarlyFacts> &early_in,
                        nlohmann::ordered_json *out, const FactNote &note) {
    std::shared_ptr<EarlyFacts> early = early_in ? early_in : start_early_facts(r, in.cpus);
    /* What refers to the devices found, on the probe's own reader meanwhile. */
    Facts late(r, in);
    ojson mine = ojson::object();
    late.disks(mine);
    /* The PCI functions' facts from their helper where it read these very
       functions from the same database; their paths are known now. */
    EarlyPart *pci_part = early->pci_part.get();
    bool pci_early =
        pci_part != nullptr && early->pci_in.pci_ids == in.pci_ids &&
        std::equal(in.pci.begin(), in.pci.end(), early->pci_in.pci.begin(), early->pci_in.pci.end(),
                   [](const FactsInput::Pci &a, const FactsInput::Pci &b) { return a.sysfs == b.sysfs; });
    if (!pci_early) late.pci(mine);
    late.networks(mine);
    if (pci_part != nullptr) {
        /* Taken here unread when these are not the functions found. */
        finish(*early, *pci_part, [&] {
            if (pci_early) read_pci(*early, *pci_part);
        });
        r.add_reads(*pci_part->reader);
        pci_part->reader.reset();
    }
    if (pci_early && pci_part->out.contains("pci-functions")) {
        ojson &list = pci_part->out["pci-functions"];
        for (size_t i = 0; i < list.size() && i < in.pci.size(); i++) list[i]["path"] = in.pci[i].path;
        mine["pci-functions"] = std::move(list);
    }
    for (size_t i = 0; i < early->parts.size(); i++) {
        size_t k = nth_part(*early, i);
        finish(*early, *early->parts[k], [&] { run_part(*early, k); });
    }
    /* The helpers' reads count as the probe's, each file once. */
    for (auto &p : early->parts) {
        r.add_reads(*p->reader);
        p->reader.reset();
    }
    EarlyPart &rest = *early->parts[0];
    std::vector<Cache> caches;
    for (size_t k = 1; k < early->parts.size(); k++)
        for (Cache &c : early->parts[k]->facts.found_caches) caches.push_back(std::move(c));
    /* The section in the order of the facts file. */
    *out = ojson::object();
    auto take = [&](ojson &from, const char *key) {
        if (from.contains(key)) (*out)[key] = std::move(from[key]);
    };
    take(mine, "disks");
    take(mine, "pci-functions");
    take(rest.out, "numa-nodes");
    take(rest.out, "packages");
    /* A package's model is its first processor's (the helper knows no models). */
    if (out->contains("packages"))
        for (ojson &p : (*out)["packages"]) {
            std::vector<int> ids = parse_ranges(p["cpus"].get<std::string>());
            auto m = ids.empty() ? in.models.end() : in.models.find(ids[0]);
            if (m != in.models.end() && !m->second.empty()) p["model"] = m->second;
        }
    if (ojson c = caches_json(std::move(caches)); !c.empty()) (*out)["caches"] = std::move(c);
    late.processors(*out, rest.facts.cpu_node_, rest.facts.topo_);
    for (const char *k : {"dmi", "memory-devices", "infiniband", "gpus", "usb-devices", "pmem-regions",
                          "dax-devices", "pmem-devices"})
        take(rest.out, k);
    take(mine, "networks");
    tidy(*out);
    for (const std::string &n : late.notes) note(n);
    if (pci_early)
        for (const std::string &n : pci_part->facts.notes) note(n);
    for (auto &p : early->parts)
        for (const std::string &n : p->facts.notes) note(n);
}

}  // namespace lp
}  // namespace sysif
