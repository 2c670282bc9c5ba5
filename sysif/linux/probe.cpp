/*
 * sysif/linux/probe.cpp - describing a Linux machine from sysfs and procfs.
 *
 * The probe builds one tree of nodes that is the firmware image and the
 * kernel snapshot at once: a node has firmware properties and a place in
 * the firmware tree, and a kernel binding and instance. Disks, tapes and
 * CD-ROMs exist in the kernel only, as children of their controller's node,
 * with a placeholder in the firmware ("sd", "st", ...) that attachment
 * replaces. From that tree come the description's firmware, kernel,
 * instance file, device nodes and links (docs/native.md has the mapping).
 *
 * Machines with a device tree keep its nodes and property bytes as they
 * are; machines without one get a synthesised image: a root named after the
 * platform, one cpu@N per logical processor, a memory node and the PCI
 * host bridges with their functions.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/utf8.h"
#include "sysif/description/tables.h"
#include "sysif/linux/probe.h"
#include "sysif/linux/probe_facts.h"
#include "sysif/linux/probe_internal.h"

namespace sysif {

using ojson = nlohmann::ordered_json;

namespace lp {

std::vector<int> parse_ranges(const std::string &text) {
    /* Processor ids stay below max_id, each is listed once however often
       the text repeats it, and the result is in order. */
    constexpr long max_id = 65536;
    std::vector<bool> seen;
    auto number = [](const std::string &t, long *v) {
        if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        *v = strtol(t.c_str(), nullptr, 10);
        return *v < max_id;
    };
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string::npos) j = text.size();
        std::string part = text.substr(i, j - i);
        size_t dash = part.find('-');
        long a, b;
        if (dash == std::string::npos
                ? number(part, &a) && (b = a, true)
                : number(part.substr(0, dash), &a) && number(part.substr(dash + 1), &b)) {
            if (b >= long(seen.size()) && b >= a) seen.resize(size_t(b) + 1);
            for (long k = a; k <= b; k++) seen[size_t(k)] = true;
        }
        i = j + 1;
    }
    std::vector<int> out;
    for (size_t k = 0; k < seen.size(); k++)
        if (seen[k]) out.push_back(int(k));
    return out;
}

/* Valid UTF-8 stays; a control character becomes a blank, a byte that is
   no part of a UTF-8 character '?', so that a text read from the machine
   splits no line and every description can be written out. */
std::string clean_text(const std::string &s) { return configd_common::utf8_clean(s, "?", " "); }

/* At most n bytes of a clean text, never cutting a character in two. */
std::string cut_text(const std::string &s, size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
    return s.substr(0, n);
}

/* A name that becomes part of a physical path, a binding or a driver of the
   instance file: what firmware node names are made of (letters, digits and
   , . _ + -); any other character becomes '_', so that no name holds a
   quote, a blank, a line end, '/', '@' or ':' of the path syntax. */
std::string clean_name(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr(",._+-", c)) c = '_';
    if (out.size() > 255) out.resize(255);
    return out;
}

bool plain_ifname(const std::string &n) {
    return !n.empty() && n.size() <= 15 &&
           n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+-@#=") ==
               std::string::npos;
}

/* A decimal number of the machine's files, from..to; false for anything
   else (blanks, signs, hex, too many digits). */
bool bounded(const std::string &s, size_t from, long long lo, long long hi, long long *v) {
    if (from >= s.size() || s.size() - from > 18) return false;
    for (size_t i = from; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    long long x = strtoll(s.c_str() + from, nullptr, 10);
    if (x < lo || x > hi) return false;
    *v = x;
    return true;
}

bool parse_devnum(const std::string &text, dev_t *out) {
    unsigned ma, mi;
    char c;
    if (sscanf(text.c_str(), "%u:%u%c", &ma, &mi, &c) != 2) return false;
    *out = makedev(ma, mi);
    return true;
}

}  // namespace lp

namespace {

using lp::base_name;
using lp::dir_name;

/* ---- small helpers ------------------------------------------------------------ */

bool all_digits(const std::string &s, size_t from = 0) {
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool starts(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

/* Where an interface name's PPA begins: its trailing decimal digits, when
   there are one to nine of them after at least one other character (the
   driver's name); else the name's length, for a name that is its own
   style-1 provider with no driver instance (enxab, or eth12345678901, whose
   number no instance holds). */
size_t ppa_digits(const std::string &name) {
    size_t e = name.size();
    while (e > 0 && name[e - 1] >= '0' && name[e - 1] <= '9') e--;
    return e > 0 && e < name.size() && name.size() - e <= 9 ? e : name.size();
}

/* "a" -> 0, "z" -> 25, "aa" -> 26: the letters of sdX, vdX, xvdX. */
int letters_index(const std::string &s) {
    if (s.empty() || s.size() > 4) return -1;
    int v = 0;
    for (char c : s) {
        if (c < 'a' || c > 'z') return -1;
        v = v * 26 + (c - 'a' + 1);
    }
    return v - 1;
}

/* Names compared with their digit runs as numbers: cpu2 before cpu10. */
bool natural_less(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && isdigit((unsigned char)a[i2])) i2++;
            while (j2 < b.size() && isdigit((unsigned char)b[j2])) j2++;
            /* The runs without their leading zeros (one digit at least),
               compared in place: a tree's thousands of names are sorted. */
            size_t x = i, y = j;
            while (i2 - x > 1 && a[x] == '0') x++;
            while (j2 - y > 1 && b[y] == '0') y++;
            if (i2 - x != j2 - y) return i2 - x < j2 - y;
            if (int c = a.compare(x, i2 - x, b, y, j2 - y); c != 0) return c < 0;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            i++;
            j++;
        }
    }
    return a.size() - i < b.size() - j;
}

/* v in natural_less order, sorted by keys that compare as plain bytes in
   that order, so that a node's thousands of entries are not parsed again at
   each comparison. A key holds each byte with its top bit flipped (a plain
   char's order, as natural_less has it) and each run of digits as a digit
   (the run against a letter), the run's length without leading zeros in
   two bytes, and those digits. Runs equal in value sort by their names. */
void natural_sort(std::vector<std::string> &v) {
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(v.size());
    for (size_t k = 0; k < v.size(); k++) {
        const std::string &s = v[k];
        std::string key;
        key.reserve(s.size() + 3);
        for (size_t i = 0; i < s.size();) {
            if (!isdigit((unsigned char)s[i])) {
                key += char(s[i++] ^ 0x80);
                continue;
            }
            size_t j = i;
            while (j < s.size() && isdigit((unsigned char)s[j])) j++;
            while (j - i > 1 && s[i] == '0') i++;
            key += char('0' ^ 0x80);
            key += char((j - i) >> 8);
            key += char((j - i) & 0xff);
            for (; i < j; i++) key += char(s[i] ^ 0x80);
        }
        keys.emplace_back(std::move(key), k);
    }
    std::sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
        int c = a.first.compare(b.first);
        return c != 0 ? c < 0 : v[a.second] < v[b.second];
    });
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto &kv : keys) out.push_back(std::move(v[kv.second]));
    v = std::move(out);
}

std::string hex_bytes(const std::string &v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(v.size() * 2);
    for (unsigned char c : v) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

uint32_t be32(const std::string &v, size_t cell) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(v.data()) + 4 * cell;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::string hexnum(unsigned long long v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", v);
    return b;
}

/* The unit address of a node from its first one or two "reg" cells. */
std::string unit_of(const std::vector<uint32_t> &cells) {
    if (cells.size() >= 2) return hexnum(cells[0]) + "," + hexnum(cells[1]);
    if (cells.size() == 1) return hexnum(cells[0]);
    return "";
}

/* A DMI or device tree text that is no real value. */
bool placeholder_text(const std::string &s) {
    static const char *const junk[] = {"to be filled by o.e.m.",
                                       "default string",
                                       "not specified",
                                       "none",
                                       "system product name",
                                       "system manufacturer",
                                       "system serial number",
                                       "o.e.m.",
                                       "oem",
                                       "0",
                                       "00000000",
                                       "123456789",
                                       "not applicable",
                                       "n/a",
                                       "unknown",
                                       "chassis serial number",
                                       "empty"};
    std::string l;
    for (char c : s) l += char(tolower((unsigned char)c));
    if (l.find_first_not_of(" .-_0") == std::string::npos) return true;
    for (const char *j : junk)
        if (l == j) return true;
    return false;
}

std::string dashed(std::string s) {
    for (char &c : s)
        if (c == ' ' || c == '\t') c = '-';
    return s;
}

std::string errtext(int e) { return strerror(e); }

/* ---- the tree --------------------------------------------------------------- */

/* The bytes of a device tree property as the probe keeps it ({"bytes": hex},
   or true for no bytes); "" for a property that is not there. */
std::string value_bytes(const ojson &v) {
    std::string out;
    if (!v.is_object() || !v.contains("bytes") || !v["bytes"].is_string()) return out;
    const std::string &hex = v["bytes"].get_ref<const std::string &>();
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(digit(hex[i]) << 4 | digit(hex[i + 1]));
    return out;
}

/* A device that exists only in the kernel: a disk, tape or CD-ROM. */
struct KernelChild {
    std::string binding, unit;
    int linux_no = -1, instance = -1;
    ojson props = ojson::object();
    std::string path; /* physical path, set when paths are made */
};

struct Node {
    std::string name;
    std::vector<std::pair<std::string, ojson>> props; /* firmware properties in order */
    std::vector<int> children;
    int parent = -1;
    std::string unit; /* from "reg"; empty: none */
    /* kernel side */
    bool in_kernel = true; /* placeholders are firmware only */
    std::string binding;   /* empty: none */
    bool driver = false;
    std::string inst_driver; /* the instance line's driver; empty: no line */
    int linux_no = -1;
    int instance = -1;
    std::vector<KernelChild> kids;
    std::vector<std::string> placeholders; /* "sd", "vd", "st": firmware children made at the end */
    /* PCI */
    bool is_pci = false;
    unsigned domain = 0, bus = 0, devfn = 0;
    std::string sysfs; /* the Linux device directory, when there is one */
    std::string path;

    ojson *prop(const std::string &n) {
        for (auto &p : props)
            if (p.first == n) return &p.second;
        return nullptr;
    }
    void set(const std::string &n, ojson v) {
        if (ojson *p = prop(n))
            *p = std::move(v);
        else
            props.emplace_back(n, std::move(v));
    }
};

/*
 * The processor family that /proc/cpuinfo shows, named as the running kernel
 * would name its machine. Each architecture's kernel writes its own keys:
 * x86 "vendor_id" and "flags", s390 "vendor_id" IBM/S390 and "features",
 * ARM "CPU implementer" and "CPU architecture" (8 and later on 64-bit
 * kernels; a 32-bit kernel says 7 or less and has no "asimd" feature),
 * PowerPC "cpu" beside "timebase" or "platform", RISC-V, MIPS and LoongArch
 * "isa". A text of no family is "unknown": never the running system's name.
 */
struct Family {
    bool x86 = false, lm = false, s390 = false, zarch = false, arm = false, asimd = false;
    bool ppc_tb = false, riscv64 = false, riscv32 = false, mips = false, mips64 = false;
    bool loong = false;
    std::string arm_arch, ppc_cpu;

    static bool word(const std::string &list, const char *w) {
        return (" " + list + " ").find(std::string(" ") + w + " ") != std::string::npos;
    }
    void see(const std::string &key, const std::string &val) {
        std::string lower;
        for (char c : val) lower += char(tolower((unsigned char)c));
        if (key == "vendor_id") (starts(val, "IBM/S390") ? s390 : x86) = true;
        if (key == "flags" && word(val, "lm")) lm = true;
        if (key == "features" && word(val, "zarch")) zarch = true;
        if (key == "CPU implementer") arm = true;
        if (key == "CPU architecture") {
            arm = true;
            arm_arch = lp::clean_name(lower);
        }
        if (key == "Features" && word(val, "asimd")) asimd = true;
        if (key == "cpu" && ppc_cpu.empty()) ppc_cpu = val;
        if (key == "timebase" || key == "platform") ppc_tb = true;
        if (key == "isa" || key == "ISA") {
            if (starts(lower, "rv64")) riscv64 = true;
            if (starts(lower, "rv32")) riscv32 = true;
            if (starts(lower, "mips")) mips = true;
            if (lower.find("mips64") != std::string::npos) mips64 = true;
            if (lower.find("loongarch") != std::string::npos) loong = true;
        }
        if (key == "cpu model" && lower.find("mips") != std::string::npos) mips = true;
        if (key == "CPU Family" && lower.find("loongson-64") != std::string::npos) loong = true;
    }
    /* PowerPC processors of the 64-bit architecture; the others (4xx,
       e300, e500, 7xx, 74xx, 8xx) are 32-bit. */
    bool ppc64_cpu() const {
        for (const char *p : {"POWER", "PPC970", "PPC 970", "Cell", "PA6T", "RS64", "e5500", "e6500", "A2",
                              "PPC630", "PPC620"})
            if (starts(ppc_cpu, p)) return true;
        return false;
    }
    std::string name() const {
        if (s390) return zarch ? "s390x" : "s390";
        if (x86) return lm ? "x86_64" : "i686";
        if (arm) {
            size_t digits = arm_arch.find_first_not_of("0123456789");
            int n = digits == 0 ? -1 : atoi(arm_arch.c_str());
            /* The first 64-bit kernels wrote "AArch64" there. */
            if (asimd || n >= 8 || starts(arm_arch, "aarch64")) return "aarch64";
            return n > 0 ? "armv" + arm_arch + "l" : "arm";
        }
        if (!ppc_cpu.empty() && (ppc_tb || ppc64_cpu())) return ppc64_cpu() ? "ppc64" : "ppc";
        if (loong) return "loongarch64";
        if (riscv64) return "riscv64";
        if (riscv32) return "riscv32";
        if (mips) return mips64 ? "mips64" : "mips";
        return "unknown";
    }
};

std::string prop_bytes(Node &n, const std::string &name) {
    const ojson *v = n.prop(name);
    return v ? value_bytes(*v) : std::string();
}

/* Where Linux shows the device tree, the first that is a directory taken;
   an of_node link of a device points below one of them. */
constexpr const char *dt_bases[] = {"/sys/firmware/devicetree/base", "/proc/device-tree"};

/* The deepest device tree node kept, in levels below the root: as deep as
   the generic module's firmware walk reads (64 levels; the description's
   trees may have 256). No real tree comes near 20. */
constexpr int dt_depth_limit = 64;
/* The most properties of one node that a description holds, less a few for
   what the probe adds ("name", "cpuid"). */
constexpr size_t dt_props_limit = 131072 - 8;

struct CpuInfo {
    std::string model, vendor;
    double mhz = 0;
    int package = -1, core = -1;
};

class Probe {
public:
    Probe(Reader &r, InstanceMemory &mem, ProbeResult &res) : r_(r), mem_(mem), res_(res) {}
    void run();

private:
    Reader &r_;
    InstanceMemory &mem_;
    ProbeResult &res_;
    std::set<std::string> noted_;
    /* The Linux facts read by helpers while the probe goes on (probe_facts.h). */
    std::shared_ptr<lp::EarlyFacts> early_facts_;
    bool has_cpuinfo_ = false;
    bool dt_seen_ = false;            /* a device tree of root properties only */
    std::map<int, long long> dt_khz_; /* processor -> its device tree node's clock */
    int dt_cut_ = 0;                  /* device tree nodes whose children were left out (too deep) */

    std::map<std::string, std::string> sysinfo_;
    std::string machine_;
    std::map<int, CpuInfo> cpuinfo_;
    std::vector<int> cpus_;
    std::set<int> online_;
    bool online_known_ = false;
    std::map<int, int> cpu_khz_;
    std::vector<std::pair<unsigned long long, unsigned long long>> ram_; /* (address, size) */

    std::vector<Node> nodes_;
    std::string dt_base_; /* "/sys/firmware/devicetree/base" or "/proc/device-tree"; empty: none */
    std::map<std::string, int> dt_by_path_; /* path below the base ("/cpus/cpu@0") -> node */
    std::map<std::string, int> by_sysfs_;   /* Linux device directory -> node */
    std::set<std::string> no_owner_;        /* directories known to name no node */
    std::map<std::string, int> fallback_;   /* controller nodes made for devices without one */

    struct Disk {
        std::string block, kind; /* kind: scsi, nvme, virtio, xen, mmc */
        int ctrl = -1;
        std::string binding;
        int linux_no = -1;
        int host = -1, channel = 0, target = 0, lun = 0;
        bool cdrom = false, tape = false;
        int nsid = 0;
        std::string cname;
        int maxtransfer = 0;
        dev_t dev = 0;
        std::map<dev_t, int> partitions;
        std::map<std::string, int> partition_names;
        ojson props = ojson::object();
        int cnum = -1;
        std::string name, unit, path;
        int kid = -1;
    };
    std::vector<Disk> disks_;
    std::map<int, std::string> proc_names_;

    ojson devices_ = ojson::object();
    ojson links_ = ojson::object();

    void note(const std::string &what, int e) {
        std::string t = what + ": " + errtext(e);
        if (e == EACCES || e == EPERM) t += " (needs root)";
        note_text(t);
    }
    void note_text(const std::string &raw) {
        std::string t = lp::clean_text(raw);
        if (noted_.insert(t).second) res_.notes.push_back(t);
    }
    /* A file's first line, cleaned (lp::clean_text); absent files are no
       note, other failures are. */
    bool line(const std::string &p, std::string *out) {
        if (r_.read_line(p, out)) {
            *out = lp::clean_text(*out);
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) note(p, errno);
        return false;
    }
    bool hex_file(const std::string &p, unsigned long long *v) {
        std::string s;
        if (!line(p, &s)) return false;
        char *end = nullptr;
        errno = 0;
        *v = strtoull(s.c_str(), &end, 16);
        return end != s.c_str() && errno == 0;
    }
    bool dec_file(const std::string &p, long long *v) {
        std::string s;
        if (!line(p, &s)) return false;
        char *end = nullptr;
        errno = 0;
        *v = strtoll(s.c_str(), &end, 10);
        return end != s.c_str() && errno == 0;
    }
    std::string driver_of(const std::string &dir) {
        std::string t;
        if (!r_.read_link(dir + "/driver", &t)) return "";
        return lp::clean_name(base_name(t));
    }

    int add_node(int parent, const std::string &name) {
        Node n;
        n.name = name;
        n.parent = parent;
        nodes_.push_back(std::move(n));
        int id = int(nodes_.size()) - 1;
        if (parent >= 0) nodes_[size_t(parent)].children.push_back(id);
        return id;
    }

    void identity();
    void kernel_names();
    void read_cpuinfo();
    static void cpuinfo_field(CpuInfo &c, const std::string &key, const std::string &val);
    void version_names();
    void dmi_names();
    void processors();
    void processors_of_cpuinfo();
    void memory();
    void join_ranges();
    bool devicetree();
    void dt_read(int node, const std::string &dir, int depth);
    void dt_processors();
    void dt_deal_processors(std::map<int, std::vector<int>> &by_node);
    void dt_processor_threads(int n, std::vector<int> &ids);
    int dt_node_of(const std::string &target) const;
    int add_cpu(int parent, unsigned reg, int cpuid);
    void synth_root();
    int synth_memory(int parent, unsigned ac, unsigned sc);
    void dimms(int memory);
    void pci();
    std::vector<lp::FactsInput::Pci> pci_functions() const;
    void pci_function(const std::string &p);
    std::string virtio_binding(const std::string &p);
    int host_bridge(const std::string &dir);
    int owner(const std::string &dir);
    int fallback(const std::string &kind);
    void blocks();
    bool block_disk(const std::string &n, const std::string &p, Disk &d);
    bool scsi_disk(const std::string &n, const std::string &p, Disk &d);
    void scsi_inquiry(const std::string &sdev, Disk &d, std::string *vendor, std::string *model);
    std::string nvme_controller(const std::string &p);
    void block_partitions(const std::map<std::string, std::string> &where);
    void tapes();
    void interfaces();
    void numbers();
    std::vector<size_t> disk_order() const;
    void name_disks(const std::vector<size_t> &order);
    std::map<int, std::set<int>> scsi_hosts();
    std::map<std::string, int> controller_numbers(const std::vector<std::string> &keys,
                                                  const std::vector<int> &own, int top);
    void drop_same_names(const std::vector<size_t> &order);
    void attach_disks();
    void instances();
    void make_paths(int n, const std::string &parent);
    void emit();
    ojson processors_json();
    void emit_tape(const Disk &dk);
    void emit_disk(const Disk &dk);
    void facts();
    ojson fw_json(int n);
    ojson k_json(int n);
};

/* ---- identity ------------------------------------------------------------------ */

void Probe::identity() {
    kernel_names();
    if (r_.is_live()) {
        struct utsname u;
        if (uname(&u) == 0) machine_ = u.machine;
    }
    read_cpuinfo();
    version_names();
    dmi_names();
}

/* The running kernel's names, each from its own file. */
void Probe::kernel_names() {
    std::string v;
    if (line("/proc/sys/kernel/hostname", &v) && !v.empty()) sysinfo_["hostname"] = v;
    if (line("/proc/sys/kernel/ostype", &v) && !v.empty()) sysinfo_["sysname"] = v;
    if (line("/proc/sys/kernel/osrelease", &v) && !v.empty()) sysinfo_["release"] = v;
    if (line("/proc/sys/kernel/version", &v) && !v.empty()) sysinfo_["version"] = v;
}

/* The blocks of /proc/cpuinfo, one per logical processor, and the machine's
   family from their keys where uname gave none. */
void Probe::read_cpuinfo() {
    std::string ci;
    /* A few kilobytes a processor: room for thousands of them. */
    if (!r_.read_file("/proc/cpuinfo", &ci, 64 << 20)) {
        if (errno != ENOENT) note("/proc/cpuinfo", errno);
        return;
    }
    has_cpuinfo_ = true;
    int id = -1;
    size_t i = 0;
    Family fam;
    while (i < ci.size()) {
        size_t nl = ci.find('\n', i);
        if (nl == std::string::npos) nl = ci.size();
        std::string l = ci.substr(i, nl - i);
        i = nl + 1;
        size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string key = l.substr(0, colon), val = l.substr(colon + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        while (!val.empty() && (val[0] == ' ' || val[0] == '\t')) val.erase(0, 1);
        while (!val.empty() && (val.back() == ' ' || val.back() == '\t' || val.back() == '\r'))
            val.pop_back();
        /* "processor : N" starts a block; s390 lists "processor N: ..."
           lines and later blocks of "cpu number : N". */
        long long v;
        if (key == "processor" || key == "cpu number" ||
            (starts(key, "processor ") && lp::bounded(key, 10, 0, 65535, &v))) {
            if (key == "processor" || key == "cpu number")
                id = lp::bounded(val, 0, 0, 65535, &v) ? int(v) : -1;
            else
                id = int(v);
            if (id >= 0) cpuinfo_[id];
            continue;
        }
        fam.see(key, val);
        if (id >= 0) cpuinfo_field(cpuinfo_[id], key, val);
    }
    if (machine_.empty()) machine_ = fam.name();
}

/* One "key : value" line of a processor's block. */
void Probe::cpuinfo_field(CpuInfo &c, const std::string &key, const std::string &val) {
    /* A clock outside 0..1 THz or a number that is none is no clock. */
    auto mhz = [](const std::string &t) {
        double m = atof(t.c_str());
        return m > 0 && m < 1e6 ? m : 0.0;
    };
    long long num;
    if (key == "model name" || (key == "cpu" && c.model.empty()))
        c.model = lp::clean_text(val);
    else if (key == "vendor_id")
        c.vendor = lp::clean_text(val);
    else if (key == "cpu MHz" || key == "cpu MHz static")
        c.mhz = mhz(val);
    else if (key == "clock" && c.mhz == 0)
        c.mhz = mhz(val);
    else if (key == "physical id")
        c.package = lp::bounded(val, 0, 0, 1 << 20, &num) ? int(num) : -1;
    else if (key == "core id")
        c.core = lp::bounded(val, 0, 0, 1 << 20, &num) ? int(num) : -1;
}

/* Without the kernel's own files: the OS from /proc/version
   ("Linux version 6.1.0-13-amd64 (builder@host) (gcc ...) #1 SMP ..."),
   whose middle names the build host, not this machine. */
void Probe::version_names() {
    if (sysinfo_.count("sysname") && sysinfo_.count("release") && sysinfo_.count("version")) return;
    std::string pv;
    if (!line("/proc/version", &pv)) return;
    std::vector<std::string> w;
    for (size_t a = 0; a < pv.size() && w.size() < 3;) {
        size_t b = pv.find(' ', a);
        if (b == std::string::npos) b = pv.size();
        if (b > a) w.push_back(pv.substr(a, b - a));
        a = b + 1;
    }
    size_t hash = pv.find(" #");
    if (w.size() == 3 && w[1] == "version") {
        sysinfo_.emplace("sysname", w[0]);
        sysinfo_.emplace("release", w[2]);
        if (hash != std::string::npos) sysinfo_.emplace("version", pv.substr(hash + 1));
    }
}

/* The platform, banner, model and serial number from the DMI identity. */
void Probe::dmi_names() {
    std::string v, vendor, product, serial;
    if (line("/sys/class/dmi/id/sys_vendor", &v) && !placeholder_text(v)) vendor = v;
    if (line("/sys/class/dmi/id/product_name", &v) && !placeholder_text(v)) product = v;
    if (line("/sys/class/dmi/id/product_serial", &v) && !placeholder_text(v)) serial = v;
    if (!vendor.empty() && !product.empty())
        sysinfo_["platform"] = dashed(vendor) + "," + dashed(product);
    else if (!product.empty())
        sysinfo_["platform"] = dashed(product);
    if (!serial.empty()) sysinfo_["hw_serial"] = serial;
    if (!vendor.empty() || !product.empty()) {
        std::string banner = vendor + (vendor.empty() || product.empty() ? "" : " ") + product;
        sysinfo_["_banner"] = banner;
        if (line("/sys/class/dmi/id/product_version", &v) && !placeholder_text(v)) sysinfo_["_version"] = v;
    }
}

/* ---- processors and memory -------------------------------------------------------- */

void Probe::processors() {
    std::string v;
    if (line("/sys/devices/system/cpu/present", &v)) cpus_ = lp::parse_ranges(v);
    if (cpus_.empty()) {
        std::vector<std::string> names;
        if (r_.list_dir("/sys/devices/system/cpu", &names))
            for (const std::string &n : names)
                if (long long v; starts(n, "cpu") && lp::bounded(n, 3, 0, 65535, &v)) cpus_.push_back(int(v));
    }
    std::sort(cpus_.begin(), cpus_.end());
    cpus_.erase(std::unique(cpus_.begin(), cpus_.end()), cpus_.end());
    res_.processors = cpus_;

    if (line("/sys/devices/system/cpu/online", &v)) {
        online_known_ = true;
        for (int id : lp::parse_ranges(v)) online_.insert(id);
    }

    /* The clock: each frequency policy's maximum, else /proc/cpuinfo's. */
    std::vector<std::string> policies;
    if (r_.list_dir("/sys/devices/system/cpu/cpufreq", &policies)) {
        for (const std::string &p : policies) {
            if (!starts(p, "policy")) continue;
            std::string dir = "/sys/devices/system/cpu/cpufreq/" + p;
            long long khz;
            std::string rel;
            if (!dec_file(dir + "/cpuinfo_max_freq", &khz) || khz <= 0 || khz >= 1000000000) continue;
            if (!line(dir + "/related_cpus", &rel) && !line(dir + "/affected_cpus", &rel)) continue;
            for (int id : lp::parse_ranges(rel)) cpu_khz_[id] = int(khz);
        }
    }
}

/* Without a processor list in sysfs: the processors /proc/cpuinfo lists. */
void Probe::processors_of_cpuinfo() {
    for (const auto &c : cpuinfo_) cpus_.push_back(c.first);
    res_.processors = cpus_; /* the map's keys: sorted, each once */
}

void Probe::memory() {
    std::vector<std::string> ranges;
    if (r_.list_dir("/sys/firmware/memmap", &ranges)) {
        std::sort(ranges.begin(), ranges.end(), natural_less);
        for (const std::string &e : ranges) {
            std::string dir = "/sys/firmware/memmap/" + e, type;
            unsigned long long start, end;
            if (!line(dir + "/type", &type) || type != "System RAM") continue;
            if (!hex_file(dir + "/start", &start) || !hex_file(dir + "/end", &end) || end < start) continue;
            ram_.emplace_back(start, end - start + 1);
        }
    }
    if (!ram_.empty()) {
        join_ranges();
        return;
    }
    std::string mi;
    if (r_.read_file("/proc/meminfo", &mi)) {
        size_t at = mi.find("MemTotal:");
        unsigned long long kb = at == std::string::npos ? 0 : strtoull(mi.c_str() + at + 9, nullptr, 10);
        if (kb > 0 && kb < (1ull << 54)) {
            ram_.emplace_back(0, kb * 1024);
            return;
        }
    } else if (errno != ENOENT) {
        note("/proc/meminfo", errno);
    }
    /* Without the machine's total: the sum of its NUMA nodes' totals
       ("Node 0 MemTotal:  32827132 kB"), as one range. */
    std::vector<std::string> nodes;
    if (!r_.list_dir("/sys/devices/system/node", &nodes)) return;
    unsigned long long total = 0;
    for (const std::string &n : nodes) {
        long long no;
        if (!starts(n, "node") || !lp::bounded(n, 4, 0, 65535, &no)) continue;
        std::string text;
        if (!r_.read_file("/sys/devices/system/node/" + n + "/meminfo", &text, 1 << 16)) {
            if (errno != ENOENT) note("/sys/devices/system/node/" + n + "/meminfo", errno);
            continue;
        }
        size_t at = text.find(" MemTotal:");
        unsigned long long kb = at == std::string::npos ? 0 : strtoull(text.c_str() + at + 10, nullptr, 10);
        if (kb < (1ull << 50) && total < (1ull << 54)) total += kb; /* no sum that wraps */
    }
    if (total > 0 && total < (1ull << 54)) ram_.emplace_back(0, total * 1024);
}

/* The memory map's ranges in address order, a range that begins where the
   one before it ends (or inside it) joined to it, so that the memory node's
   "reg" stays within one property value; the ranges beyond what one value
   holds are cut with a note, as long device tree values are. */
void Probe::join_ranges() {
    std::sort(ram_.begin(), ram_.end());
    /* One past a range's last byte, held at the top of the address space. */
    auto end_of = [](unsigned long long a, unsigned long long s) {
        unsigned long long e;
        return __builtin_add_overflow(a, s, &e) ? ~0ull : e;
    };
    std::vector<std::pair<unsigned long long, unsigned long long>> joined;
    for (auto [addr, size] : ram_) {
        if (size == 0) continue;
        if (!joined.empty()) {
            auto &[a, s] = joined.back();
            unsigned long long end = end_of(a, s);
            if (addr <= end) {
                if (end_of(addr, size) > end) s = end_of(addr, size) - a;
                continue;
            }
        }
        joined.emplace_back(addr, size);
    }
    ram_ = std::move(joined);
}

/* The memory node: address/size pairs in the root's cells. A size that does
   not fit the size cells is split into pieces that do. */
int Probe::synth_memory(int parent, unsigned ac, unsigned sc) {
    if (ram_.empty()) return -1;
    ojson reg = ojson::array();
    auto cells = [&](unsigned long long v, unsigned n) {
        for (unsigned k = n; k-- > 0;) reg.push_back(k >= 2 ? 0ull : (v >> (32 * k)) & 0xffffffffull);
    };
    const unsigned long long piece = sc >= 2 ? ~0ull : 0x80000000ull;
    /* One value holds 32768 bytes: that many (address, size) pairs. */
    const size_t most = 32768 / (4 * (ac + sc));
    size_t pairs = 0, cut = 0;
    for (auto [addr, size] : ram_) {
        while (size > 0) {
            if (pairs == most) {
                cut++;
                break;
            }
            pairs++;
            unsigned long long s = size > piece ? piece : size;
            cells(addr, ac);
            cells(s, sc);
            addr += s;
            size -= s;
        }
    }
    if (cut > 0)
        note_text("/sys/firmware/memmap: " + std::to_string(cut) + " memory ranges beyond the " +
                  std::to_string(most) + " that one \"reg\" value holds, left out");
    int m = add_node(parent, "memory");
    Node &n = nodes_[size_t(m)];
    n.set("name", "memory");
    n.set("device_type", "memory");
    n.set("reg", reg);
    if (reg.size() >= 2)
        n.unit =
            unit_of({uint32_t(reg[0].get<unsigned long long>()), uint32_t(reg[1].get<unsigned long long>())});
    n.binding = "memory";
    return m;
}

/* The memory modules from the DMI memory device records (type 17; their raw
   entries can be read by root only): one dimm@N below the memory node, in
   record order, with its size, kind and speed as "model", its locator as
   "chip", and "status" "disabled" for an empty slot. */
void Probe::dimms(int memory) {
    std::vector<std::string> entries;
    if (!r_.list_dir("/sys/firmware/dmi/entries", &entries)) return;
    std::vector<std::string> mods;
    for (const std::string &e : entries)
        if (starts(e, "17-") && all_digits(e, 3)) mods.push_back(e);
    std::sort(mods.begin(), mods.end(), natural_less);
    int k = 0;
    for (const std::string &e : mods) {
        std::string raw;
        if (!r_.read_file("/sys/firmware/dmi/entries/" + e + "/raw", &raw)) {
            note("/sys/firmware/dmi/entries/" + e + "/raw", errno);
            continue;
        }
        const unsigned char *b = reinterpret_cast<const unsigned char *>(raw.data());
        size_t len = raw.size() >= 2 ? b[1] : 0;
        if (raw.size() < 0x15 || b[0] != 17 || len < 0x15 || len > raw.size()) continue;
        auto word = [&](size_t off) { return off + 2 <= len ? unsigned(b[off] | (b[off + 1] << 8)) : 0u; };
        /* The texts follow the formatted part, each ended by a NUL; index 0 is none. */
        auto text = [&](size_t off) -> std::string {
            if (off >= len || b[off] == 0) return "";
            size_t at = len;
            for (unsigned i = 1; at < raw.size(); i++) {
                size_t end = raw.find('\0', at);
                if (end == std::string::npos) return "";
                if (i == b[off]) return raw.substr(at, end - at);
                if (end == at) return "";
                at = end + 1;
            }
            return "";
        };
        unsigned size = word(0x0c);
        unsigned long long mb = 0;
        if (size == 0x7fff && len >= 0x20)
            mb = (unsigned long long)(b[0x1c] | (b[0x1d] << 8) | (b[0x1e] << 16)) |
                 ((unsigned long long)b[0x1f] << 24);
        else if (size != 0xffff)
            mb = (size & 0x8000) ? (size & 0x7fff) / 1024 : size;
        static const std::map<unsigned, const char *> kinds = {
            {0x12, "DDR"},   {0x13, "DDR2"},   {0x18, "DDR3"},   {0x1a, "DDR4"},   {0x22, "DDR5"},
            {0x1b, "LPDDR"}, {0x1c, "LPDDR2"}, {0x1d, "LPDDR3"}, {0x1e, "LPDDR4"}, {0x23, "LPDDR5"}};
        std::string model = std::to_string(mb) + " MB";
        if (auto it = kinds.find(b[0x12]); it != kinds.end()) model += std::string(" ") + it->second;
        if (unsigned speed = word(0x15); speed != 0 && speed != 0xffff) model += " " + std::to_string(speed);
        int d = add_node(memory, "dimm");
        Node &n = nodes_[size_t(d)];
        n.set("name", "dimm");
        n.set("reg", ojson::array({k}));
        n.set("model", model);
        std::string loc = lp::clean_text(text(0x10));
        if (!loc.empty()) n.set("chip", loc);
        if (size == 0) n.set("status", "disabled");
        n.unit = hexnum(unsigned(k));
        n.binding = "dimm";
        n.inst_driver = "dimm";
        n.linux_no = k;
        k++;
    }
}

/* ---- the synthesised firmware -------------------------------------------------------- */

/* A processor node "cpu@REG" of one logical processor, as the synthesised
   image has one per processor and a device tree gets for the processors
   that it has no node of its own for. */
int Probe::add_cpu(int parent, unsigned reg, int cpuid) {
    int c = add_node(parent, "cpu");
    Node &n = nodes_[size_t(c)];
    n.set("name", "cpu");
    n.set("device_type", "cpu");
    n.set("reg", ojson::array({reg}));
    n.set("cpuid", cpuid);
    n.unit = hexnum(reg);
    n.binding = "cpu";
    return c;
}

void Probe::synth_root() {
    int root = add_node(-1, "");
    std::string platform = sysinfo_.count("platform") ? sysinfo_["platform"] : machine_;
    Node &rn = nodes_[size_t(root)];
    if (!platform.empty()) rn.set("name", platform);
    if (sysinfo_.count("_banner")) rn.set("banner-name", sysinfo_["_banner"]);
    if (sysinfo_.count("_version")) rn.set("model", sysinfo_["_version"]);
    ojson compat = ojson::array();
    if (sysinfo_.count("platform")) compat.push_back(sysinfo_["platform"]);
    if (!machine_.empty()) compat.push_back(machine_);
    if (!compat.empty()) rn.set("compatible", compat);
    rn.set("#address-cells", 2);
    rn.set("#size-cells", 2);
    rn.binding = "root";
    rn.driver = true;
    rn.instance = 0;

    for (int id : cpus_) {
        Node &n = nodes_[size_t(add_cpu(root, unsigned(id), id))];
        const CpuInfo *ci = cpuinfo_.count(id) ? &cpuinfo_[id] : nullptr;
        unsigned long long hz = cpu_khz_.count(id) ? (unsigned long long)cpu_khz_[id] * 1000
                                : ci               ? (unsigned long long)(ci->mhz * 1e6 + 0.5)
                                                   : 0;
        if (hz > 0xffffffffull)
            n.set("clock-frequency", ojson::array({hz >> 32, hz & 0xffffffffull}));
        else if (hz > 0)
            n.set("clock-frequency", hz);
        if (ci && !ci->model.empty()) n.set("model", ci->model);
        if (ci && !ci->vendor.empty()) n.set("compatible", ojson::array({ci->vendor}));
        if (ci && ci->package >= 0 && ci->core >= 0)
            n.set("chip", "package " + std::to_string(ci->package) + " core " + std::to_string(ci->core));
    }
    int mem = synth_memory(root, 2, 2);
    if (mem >= 0) dimms(mem);
}

/* ---- the device tree ------------------------------------------------------------------ */

bool Probe::devicetree() {
    struct stat st;
    for (const char *base : dt_bases) {
        if (r_.stat(base, &st) && S_ISDIR(st.st_mode)) {
            dt_base_ = base;
            break;
        }
    }
    if (dt_base_.empty()) return false;
    int root = add_node(-1, "");
    dt_by_path_["/"] = root;
    dt_read(root, dt_base_, 0);
    Node &rn = nodes_[size_t(root)];
    if (rn.children.empty() && !rn.prop("compatible")) {
        /* A tree of no nodes describes nothing: the machine is read as one
           without (still a machine, when the tree said anything at all). */
        dt_seen_ = !rn.props.empty();
        nodes_.clear();
        dt_by_path_.clear();
        dt_base_.clear();
        return false;
    }
    /* The root's texts, as the tree holds them (read once, with the root). */
    auto root_text = [&](const char *name) {
        std::string v = prop_bytes(rn, name);
        return lp::clean_text(v.substr(0, strnlen(v.c_str(), v.size())));
    };
    /* The platform is the root's first compatible text, else its model. */
    if (!sysinfo_.count("platform")) {
        std::string v = root_text("compatible");
        if (v.empty()) v = dashed(root_text("model"));
        if (!v.empty()) sysinfo_["platform"] = v;
    }
    if (!sysinfo_.count("hw_serial")) {
        std::string v = root_text("serial-number");
        if (!v.empty() && !placeholder_text(v)) sysinfo_["hw_serial"] = v;
    }
    rn.binding = "root";
    rn.driver = true;
    rn.instance = 0;
    /* The root's own name, when the tree gives none: its first compatible text. */
    if (!rn.prop("name")) {
        std::string name = sysinfo_.count("platform") ? sysinfo_["platform"] : machine_;
        rn.props.insert(rn.props.begin(), {"name", name.empty() ? std::string("device-tree") : name});
    }
    return true;
}

/* A node directory: its files are properties (the exact bytes), its
   directories child nodes in natural name order. */
void Probe::dt_read(int node, const std::string &dir, int depth) {
    std::vector<std::string> entries;
    if (!r_.list_dir(dir, &entries)) {
        note(dir, errno);
        return;
    }
    natural_sort(entries);
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::string> subdirs;
    for (const std::string &e : entries) {
        std::string path = dir + "/" + e, value;
        /* A node's entries are its own: a link in the tree is followed nowhere. */
        configd_common::Got got = r_.read_whole(path, &value, 32768, false);
        if (got == configd_common::Got::cut) {
            note_text(path + ": value longer than 32768 bytes, left out");
            continue;
        }
        if (got == configd_common::Got::whole) {
            if (e.size() > 255) continue;
            if (e.find_first_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,._+-?#") !=
                std::string::npos) {
                note_text(path + ": a property name of characters no firmware uses, left out");
                continue;
            }
            if (props.size() >= dt_props_limit) {
                note_text(dir + ": properties beyond " + std::to_string(dt_props_limit) +
                          " of one node, left out");
                continue;
            }
            props.emplace_back(e, value);
        } else if (errno == EISDIR) {
            subdirs.push_back(e);
        } else if (errno == ELOOP) {
            note_text(path + ": a link, left out");
        } else if (errno != ENOENT) {
            note(path, errno);
        }
    }
    Node &n = nodes_[size_t(node)];
    std::string name_bytes;
    for (auto &[k, v] : props) {
        if (k == "name") name_bytes = v;
        n.props.emplace_back(k, v.empty() ? ojson(true) : ojson{{"bytes", hex_bytes(v)}});
    }
    /* A node without "name" gets the part of its directory name before '@';
       a name of other characters than node names have is given cleaned. */
    std::string raw = name_bytes.substr(0, strnlen(name_bytes.c_str(), name_bytes.size()));
    std::string name = lp::clean_name(raw);
    if ((name.empty() || name != raw) && node != 0) {
        std::string d = base_name(dir);
        if (name.empty()) name = lp::clean_name(d.substr(0, d.find('@')));
        n.props.erase(
            std::remove_if(n.props.begin(), n.props.end(), [](const auto &p) { return p.first == "name"; }),
            n.props.end());
        n.props.insert(n.props.begin(), {"name", name});
    } else if (node != 0) {
        /* "name" leads the list, as firmware reports it first. */
        auto it =
            std::find_if(n.props.begin(), n.props.end(), [](const auto &p) { return p.first == "name"; });
        if (it != n.props.begin()) std::rotate(n.props.begin(), it, it + 1);
    }
    n.name = name;
    for (auto &[k, v] : props)
        if (k == "reg" && v.size() >= 4) {
            std::vector<uint32_t> cells;
            for (size_t c = 0; c < 2 && 4 * (c + 1) <= v.size(); c++) cells.push_back(be32(v, c));
            n.unit = unit_of(cells);
        }
    n.binding = name;
    std::string rel = dir.substr(dt_base_.size());
    if (!rel.empty()) dt_by_path_[rel] = node;
    if (depth >= dt_depth_limit && !subdirs.empty()) {
        dt_cut_++;
        note_text(dir + ": device tree nodes deeper than " + std::to_string(dt_depth_limit) +
                  " levels, left out");
        return;
    }
    for (const std::string &s : subdirs) {
        int c = add_node(node, "");
        dt_read(c, dir + "/" + s, depth + 1);
    }
}

/* Each logical processor's node gets "cpuid". A node that several logical
   processors share (the threads of a core) carries the first; the others
   become child nodes "cpu@K" of their own. */
void Probe::dt_processors() {
    std::map<int, std::vector<int>> by_node;
    for (int id : cpus_) {
        std::string target;
        if (!r_.resolve("/sys/devices/system/cpu/cpu" + std::to_string(id) + "/of_node", &target)) continue;
        if (int n = dt_node_of(target); n >= 0) by_node[n].push_back(id);
    }
    if (by_node.empty()) dt_deal_processors(by_node);
    /* Processors that no node of the tree stands for get nodes of their own. */
    std::set<int> placed;
    for (auto &[n, ids] : by_node) placed.insert(ids.begin(), ids.end());
    for (int id : cpus_)
        if (!placed.count(id)) add_cpu(0, unsigned(id), id);
    for (auto &[n, ids] : by_node) dt_processor_threads(n, ids);
}

/* No links to the tree (older kernels, partial dumps): a logical processor
   goes to the processor node whose first "reg" cell is its topology/core_id
   (on POWER the core's first thread), whatever the node's status says; the
   rest are dealt to the nodes whose status is "okay" in ascending "reg"
   order, as many each as their "ibm,ppc-interrupt-server#s" lists threads.
   (Node names sort their hexadecimal unit addresses wrongly: @1c before @4.) */
void Probe::dt_deal_processors(std::map<int, std::vector<int>> &by_node) {
    struct CpuNode {
        int node;
        uint32_t reg;
        bool okay;
        size_t threads;
    };
    std::vector<CpuNode> cpu_nodes;
    std::map<uint32_t, int> by_reg;
    std::function<void(int)> walk = [&](int n) {
        Node &x = nodes_[size_t(n)];
        if (prop_bytes(x, "device_type") == std::string("cpu", 4)) {
            std::string st = prop_bytes(x, "status"), reg = prop_bytes(x, "reg");
            CpuNode c{n, reg.size() >= 4 ? be32(reg, 0) : 0xffffffffu,
                      !x.prop("status") || starts(st, "okay"),
                      std::max<size_t>(1, prop_bytes(x, "ibm,ppc-interrupt-server#s").size() / 4)};
            if (reg.size() >= 4) by_reg.emplace(c.reg, n);
            cpu_nodes.push_back(c);
        }
        for (int c : x.children) walk(c);
    };
    walk(0);
    std::vector<int> rest;
    for (int id : cpus_) {
        long long core;
        auto it = by_reg.end();
        if (!by_reg.empty() &&
            dec_file("/sys/devices/system/cpu/cpu" + std::to_string(id) + "/topology/core_id", &core) &&
            core >= 0 && core <= 0xffffffffLL)
            it = by_reg.find(uint32_t(core));
        if (it != by_reg.end())
            by_node[it->second].push_back(id);
        else
            rest.push_back(id);
    }
    std::stable_sort(cpu_nodes.begin(), cpu_nodes.end(),
                     [](const CpuNode &a, const CpuNode &b) { return a.reg < b.reg; });
    /* Processors still left over are the kernel's although their core says
       otherwise: they go to the cores that are not "okay", so that such a
       core is one node with its threads rather than a node of its own beside
       the processors that had no place. */
    size_t next = 0;
    for (bool okay : {true, false})
        for (const CpuNode &c : cpu_nodes) {
            if (c.okay != okay) continue;
            std::vector<int> &ids = by_node[c.node];
            while (ids.size() < c.threads && next < rest.size()) ids.push_back(rest[next++]);
            if (ids.empty()) by_node.erase(c.node);
        }
}

/* A processor node of the tree and the logical processors it stands for:
   the first is its "cpuid", each further one a child "cpu@K". The node's
   clock (one cell, or two for one 64-bit number) is its threads' where no
   frequency policy gives one. */
void Probe::dt_processor_threads(int n, std::vector<int> &ids) {
    std::sort(ids.begin(), ids.end());
    std::string clk = prop_bytes(nodes_[size_t(n)], "clock-frequency");
    unsigned long long hz = clk.size() == 4   ? be32(clk, 0)
                            : clk.size() == 8 ? (unsigned long long)be32(clk, 0) << 32 | be32(clk, 1)
                                              : 0;
    if (hz >= 500000 && hz < 1000000000000ull)
        for (int id : ids) dt_khz_[id] = (long long)(hz / 1000);
    nodes_[size_t(n)].set("cpuid", ids[0]);
    for (size_t k = 1; k < ids.size(); k++) add_cpu(n, unsigned(k), ids[k]);
}

/* ---- where a Linux device sits in the tree ------------------------------------------- */

/* The tree node that a resolved of_node link names, or -1 for a target
   below no device tree base or naming no node that was read. */
int Probe::dt_node_of(const std::string &target) const {
    for (const char *base : dt_bases) {
        if (!starts(target, base)) continue;
        auto it = dt_by_path_.find(target.substr(strlen(base)));
        if (it != dt_by_path_.end()) return it->second;
    }
    return -1;
}

/* The node of the nearest directory at or above `dir` that is in the tree:
   a PCI function, or (on machines with a device tree) a directory whose
   of_node names a tree node, which is then bound to that device's driver. */
int Probe::owner(const std::string &dir) {
    std::vector<std::string> walked;
    int found = -1;
    for (std::string d = dir; d.size() > strlen("/sys/devices"); d = dir_name(d)) {
        if (auto it = by_sysfs_.find(d); it != by_sysfs_.end()) {
            found = it->second;
            break;
        }
        if (no_owner_.count(d)) break;
        walked.push_back(d);
        if (!dt_base_.empty()) {
            std::string target;
            int at = r_.resolve(d + "/of_node", &target) ? dt_node_of(target) : -1;
            /* The root stands for the machine, never for one device. */
            if (at > 0) {
                found = at;
                Node &n = nodes_[size_t(found)];
                std::string drv = driver_of(d);
                if (!drv.empty() && n.inst_driver.empty()) {
                    n.binding = drv;
                    n.driver = true;
                    n.inst_driver = drv;
                }
                if (n.sysfs.empty()) n.sysfs = d;
                by_sysfs_[d] = found;
                break;
            }
        }
    }
    for (const std::string &w : walked)
        if (found < 0) no_owner_.insert(w);
    return found;
}

/* A controller node below the root for devices that nothing in the tree
   holds (xen block devices, SCSI hosts of no bus): named after their kind. */
int Probe::fallback(const std::string &kind) {
    if (auto it = fallback_.find(kind); it != fallback_.end()) return it->second;
    int n = add_node(0, kind);
    Node &x = nodes_[size_t(n)];
    x.set("name", kind);
    x.binding = kind;
    x.driver = true;
    x.inst_driver = kind;
    fallback_[kind] = n;
    return n;
}

/* ---- PCI ----------------------------------------------------------------------------- */

struct PciName {
    unsigned cls;
    const char *name;
};

std::string pci_class_name(unsigned vendor, unsigned device, unsigned cls) {
    if (vendor == 0x1af4) {
        unsigned type = device >= 0x1040 ? device - 0x1040 : 0;
        if (device < 0x1040) {
            static const unsigned legacy[] = {1, 2, 5, 3, 8, 4};
            if (device >= 0x1000 && device <= 0x1005) type = legacy[device - 0x1000];
        }
        switch (type) {
        case 1:
            return "ethernet";
        case 2:
            return "storage";
        case 3:
            return "console";
        case 4:
            return "rng";
        case 5:
            return "balloon";
        case 8:
            return "scsi";
        case 9:
            return "filesystem";
        case 16:
            return "display";
        case 18:
            return "input";
        case 19:
            return "vsock";
        default:
            break;
        }
    }
    static const PciName by_sub[] = {
        {0x0100, "scsi"}, {0x0101, "ide"},           {0x0104, "raid"},     {0x0106, "sata"},
        {0x0107, "sas"},  {0x0108, "nvme"},          {0x0200, "ethernet"}, {0x0207, "infiniband"},
        {0x0c03, "usb"},  {0x0c04, "fibre-channel"}, {0x0c05, "smbus"},    {0x0600, "host"},
        {0x0601, "isa"},  {0x0604, "pci"},           {0x0609, "pci"},      {0x0403, "sound"},
    };
    for (const PciName &p : by_sub)
        if (p.cls == (cls >> 8)) return p.name;
    switch (cls >> 16) {
    case 0x01:
        return "storage";
    case 0x02:
        return "network";
    case 0x03:
        return "display";
    case 0x04:
        return "multimedia";
    case 0x06:
        return "bridge";
    case 0x0c:
        return "serial-bus";
    default:
        break;
    }
    char b[24];
    snprintf(b, sizeof b, "pci%04x,%04x", vendor, device);
    return b;
}

int Probe::host_bridge(const std::string &dir) {
    if (auto it = by_sysfs_.find(dir); it != by_sysfs_.end()) return it->second;
    unsigned domain = 0, bus = 0;
    /* "pciDDDD:BB"; a bridge named otherwise is domain 0, bus 0. */
    if (sscanf(base_name(dir).c_str(), "pci%x:%x", &domain, &bus) != 2) {
        note_text(dir + ": a host bridge name without a domain and bus; taken for domain 0, bus 0");
        domain = bus = 0;
    }
    /* On a machine with a device tree the bridge is the tree's node. */
    if (!dt_base_.empty()) {
        int o = owner(dir);
        if (o >= 0) {
            Node &n = nodes_[size_t(o)];
            if (n.inst_driver.empty()) {
                n.inst_driver = n.binding.empty() ? "pci" : n.binding;
                n.driver = true;
            }
            by_sysfs_[dir] = o;
            return o;
        }
    }
    /* A domain that a function opens (a volume management device) hangs below it. */
    auto up = by_sysfs_.find(dir_name(dir));
    int n = add_node(up != by_sysfs_.end() ? up->second : 0, "pci");
    Node &x = nodes_[size_t(n)];
    x.set("name", "pci");
    x.set("device_type", "pci");
    x.set("reg", ojson::array({domain, bus}));
    x.unit = unit_of({domain, bus});
    x.binding = "pci";
    x.driver = true;
    x.inst_driver = "pci";
    x.is_pci = true;
    x.domain = domain;
    x.bus = bus;
    x.sysfs = dir;
    by_sysfs_[dir] = n;
    return n;
}

void Probe::pci() {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/bus/pci/devices", &names)) return;
    std::vector<std::string> paths;
    for (const std::string &n : names) {
        std::string p;
        if (r_.resolve("/sys/bus/pci/devices/" + n, &p) && starts(p, "/sys/devices/")) paths.push_back(p);
    }
    /* A parent's path is a prefix of its children's: sorted, parents come
       first. Two entries for one function make one node. */
    std::sort(paths.begin(), paths.end(), natural_less);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const std::string &p : paths) pci_function(p);
}

/* The node of the PCI function whose device directory is p, below its
   bridge's node or its host bridge; none for a directory that names no
   function or whose parent is neither. */
void Probe::pci_function(const std::string &p) {
    unsigned dom, bus, dev, fn;
    char c;
    if (sscanf(base_name(p).c_str(), "%x:%x:%x.%x%c", &dom, &bus, &dev, &fn, &c) != 4) return;
    std::string up = dir_name(p);
    int parent;
    if (auto it = by_sysfs_.find(up); it != by_sysfs_.end())
        parent = it->second;
    else if (starts(base_name(up), "pci"))
        parent = host_bridge(up);
    else
        return;
    unsigned long long vendor = 0, device = 0, cls = 0;
    hex_file(p + "/vendor", &vendor);
    hex_file(p + "/device", &device);
    hex_file(p + "/class", &cls);
    /* The sizes of the configuration header's fields. */
    vendor &= 0xffff;
    device &= 0xffff;
    cls &= 0xffffff;
    std::string drv = driver_of(p);
    std::string binding = drv == "virtio-pci" ? virtio_binding(p) : drv;
    std::string name = pci_class_name(unsigned(vendor), unsigned(device), unsigned(cls));
    int n = add_node(parent, name);
    Node &x = nodes_[size_t(n)];
    char compat[32], klass[32], model[64];
    snprintf(compat, sizeof compat, "pci%04llx,%04llx", vendor, device);
    snprintf(klass, sizeof klass, "pciclass,%06llx", cls);
    snprintf(model, sizeof model, "%04llx:%04llx%s%s", vendor, device, drv.empty() ? "" : " ", drv.c_str());
    x.set("name", name);
    x.set("reg", ojson::array({dev, fn}));
    x.set("compatible", ojson::array({compat, klass}));
    x.set("device-id", device);
    x.set("model", model);
    if ((cls >> 8) == 0x0604 || (cls >> 8) == 0x0609)
        x.set("device_type", "pci");
    else if ((cls >> 16) == 0x01 || name == "storage" || name == "scsi")
        x.set("device_type", name);
    x.unit = unit_of({dev, fn});
    x.is_pci = true;
    x.domain = dom;
    x.bus = bus;
    x.devfn = (dev << 3) | fn;
    x.sysfs = p;
    if (!binding.empty()) {
        x.binding = binding;
        x.driver = true;
        x.inst_driver = binding;
    } else if ((cls >> 8) == 0x0604) {
        x.binding = "pci";
        x.driver = true;
        x.inst_driver = "pci";
    } else {
        x.binding = name;
    }
    if (binding == "nvme") {
        std::vector<std::string> ctl;
        if (r_.list_dir(p + "/nvme", &ctl))
            for (const std::string &e : ctl)
                if (long long no; starts(e, "nvme") && lp::bounded(e, 4, 0, 1 << 20, &no))
                    x.linux_no = int(no);
    }
    by_sysfs_[p] = n;
}

/* A virtio function's own driver is the transport; the device's is that of
   its child virtioN ("virtio-pci" while the child has none). */
std::string Probe::virtio_binding(const std::string &p) {
    std::vector<std::string> entries;
    if (r_.list_dir(p, &entries))
        for (const std::string &e : entries)
            if (starts(e, "virtio") && all_digits(e, 6)) {
                std::string d = driver_of(p + "/" + e);
                return d.empty() ? "virtio-pci" : d;
            }
    return "virtio-pci";
}

/* ---- block devices, tapes ---------------------------------------------------------- */

bool skipped_block(const std::string &n) {
    for (const char *p : {"loop", "ram", "zram", "dm-", "nbd", "md"})
        if (starts(n, p)) return true;
    return false;
}

/* "H:C:T:L" -> the four numbers. */
bool parse_hctl(const std::string &s, int *h, int *c, int *t, int *l) {
    /* Four decimal numbers, none negative, each within an int. */
    int *out[4] = {h, c, t, l};
    size_t i = 0;
    for (int k = 0; k < 4; k++) {
        size_t j = k < 3 ? s.find(':', i) : s.size();
        long long v;
        if (j == std::string::npos || !lp::bounded(s.substr(i, j - i), 0, 0, 0x7fffffff, &v)) return false;
        *out[k] = int(v);
        i = j + 1;
    }
    return true;
}

void Probe::blocks() {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/class/block", &names)) return;
    std::sort(names.begin(), names.end(), natural_less);
    std::set<std::string> all(names.begin(), names.end());
    std::map<std::string, std::string> where;
    for (const std::string &n : names) {
        if (skipped_block(n)) continue;
        std::string p;
        if (!r_.resolve("/sys/class/block/" + n, &p)) continue;
        where[n] = p;
    }
    for (auto &[n, p] : where) {
        std::string parent = base_name(dir_name(p));
        if (parent != n && all.count(parent)) continue; /* a partition: after its disk */
        Disk d;
        if (block_disk(n, p, d)) disks_.push_back(std::move(d));
    }
    block_partitions(where);
}

/* A whole disk or CD-ROM of /sys/class/block (`p` its device directory):
   false for one that is left out. */
bool Probe::block_disk(const std::string &n, const std::string &p, Disk &d) {
    d.block = n;
    std::string dev;
    if (line(p + "/dev", &dev)) lp::parse_devnum(dev, &d.dev);
    size_t np = n.find('n', 4);
    if (starts(n, "sd") || starts(n, "sr")) {
        if (!scsi_disk(n, p, d)) return false;
    } else if (long long nsid, ctl; starts(n, "nvme") && np != std::string::npos &&
                                    lp::bounded(n.substr(0, np), 4, 0, 1 << 20, &ctl) &&
                                    lp::bounded(n, np + 1, 1, 0xffffffffLL, &nsid)) {
        d.kind = "nvme";
        d.binding = n.substr(0, np + 1);
        d.linux_no = d.nsid = int(std::min<long long>(nsid, 0x7fffffff));
        d.ctrl = owner(nvme_controller(p));
    } else if (starts(n, "vd") && letters_index(n.substr(2)) >= 0) {
        d.kind = "virtio";
        d.binding = "vd";
        d.linux_no = letters_index(n.substr(2));
        d.ctrl = owner(dir_name(p));
    } else if (starts(n, "xvd") && letters_index(n.substr(3)) >= 0) {
        d.kind = "xen";
        d.binding = "xvd";
        d.linux_no = letters_index(n.substr(3));
        d.ctrl = owner(dir_name(p));
        if (d.ctrl < 0) d.ctrl = fallback("xen");
    } else if (long long mmc; starts(n, "mmcblk") && lp::bounded(n, 6, 0, 1 << 20, &mmc)) {
        d.kind = "mmc";
        d.binding = "mmcblk";
        d.linux_no = int(mmc);
        d.ctrl = owner(dir_name(p));
    } else {
        note_text("/sys/class/block/" + n + ": a block device of no known bus, left out");
        return false;
    }
    if (d.ctrl < 0) d.ctrl = fallback(d.kind);
    long long kb = 0;
    if (!d.cdrom && dec_file(p + "/queue/max_sectors_kb", &kb) && kb > 0)
        d.maxtransfer = int(std::min(std::min(kb, 1LL << 40) * 2, 65535LL));
    std::string rm;
    if (line(p + "/removable", &rm) && rm == "1") d.props["removable-media"] = true;
    return true;
}

/* A SCSI disk (sdX) or CD-ROM (srN) at its host, channel, target and LUN;
   false when its device directory is named by no address. */
bool Probe::scsi_disk(const std::string &n, const std::string &p, Disk &d) {
    std::string sdev = dir_name(dir_name(p));
    if (!parse_hctl(base_name(sdev), &d.host, &d.channel, &d.target, &d.lun)) return false;
    long long type = 0;
    dec_file(sdev + "/type", &type);
    d.kind = "scsi";
    d.cdrom = type == 5 || starts(n, "sr");
    d.binding = starts(n, "sr") ? "sr" : "sd";
    long long srno;
    d.linux_no = starts(n, "sr") ? (lp::bounded(n, 2, 0, 1 << 20, &srno) ? int(srno) : -1)
                                 : letters_index(n.substr(2));
    d.ctrl = owner(dir_name(sdev));
    scsi_inquiry(sdev, d, nullptr, nullptr);
    if (!proc_names_.count(d.host)) {
        /* The host directory is the one named hostH above the device. */
        std::string hname = "host" + std::to_string(d.host), hostdir = sdev;
        while (hostdir.size() > 1 && base_name(hostdir) != hname) hostdir = dir_name(hostdir);
        std::string pn;
        if (hostdir.size() > 1) line(hostdir + "/scsi_host/" + hname + "/proc_name", &pn);
        proc_names_[d.host] = pn;
    }
    d.cname = proc_names_[d.host];
    return true;
}

/* A SCSI device's address and what its inquiry data said, as properties of
   its node; the vendor and product texts also to *vendor and *model when
   they are asked for. */
void Probe::scsi_inquiry(const std::string &sdev, Disk &d, std::string *vendor, std::string *model) {
    std::string v;
    d.props["target"] = d.target;
    d.props["lun"] = d.lun;
    if (line(sdev + "/vendor", &v)) d.props["inquiry-vendor-id"] = v;
    if (vendor) *vendor = v;
    v.clear();
    if (line(sdev + "/model", &v)) d.props["inquiry-product-id"] = v;
    if (model) *model = v;
    v.clear();
    if (line(sdev + "/rev", &v)) d.props["inquiry-revision-id"] = v;
}

/* The controller directory of an NVMe namespace's block device `p`. */
std::string Probe::nvme_controller(const std::string &p) {
    std::string ctrl_dir = dir_name(p);
    if (p.find("/nvme-subsystem/") == std::string::npos) return ctrl_dir;
    /* Native multipath: the head's first path names the controller. */
    std::vector<std::string> paths;
    std::string first;
    if (r_.list_dir(p + "/multipath", &paths) && !paths.empty()) {
        std::sort(paths.begin(), paths.end(), natural_less);
        if (r_.resolve(p + "/multipath/" + paths[0], &first)) ctrl_dir = dir_name(first);
    } else if (r_.list_dir(dir_name(p), &paths)) {
        /* Without the head's path links: the subsystem's first controller. */
        std::vector<std::string> ctrls;
        for (const std::string &e : paths)
            if (starts(e, "nvme") && all_digits(e, 4)) ctrls.push_back(e);
        std::sort(ctrls.begin(), ctrls.end(), natural_less);
        if (!ctrls.empty() && r_.resolve(dir_name(p) + "/" + ctrls[0], &first)) ctrl_dir = first;
    }
    return ctrl_dir;
}

/* Each partition's device number and name with its slice number, on its disk. */
void Probe::block_partitions(const std::map<std::string, std::string> &where) {
    std::map<std::string, Disk *> by_name;
    for (Disk &d : disks_) by_name[d.block] = &d;
    for (auto &[n, p] : where) {
        std::string parent = base_name(dir_name(p));
        if (parent == n || !by_name.count(parent)) continue;
        std::string dev;
        long long num = 0;
        dev_t dv;
        /* Slice numbers as the machine's names have them: 1..1024. */
        if (line(p + "/dev", &dev) && lp::parse_devnum(dev, &dv) && dec_file(p + "/partition", &num) &&
            num >= 1 && num <= 1024) {
            by_name[parent]->partitions[dv] = int(num);
            by_name[parent]->partition_names[n] = int(num);
        }
    }
}

void Probe::tapes() {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/class/scsi_tape", &names)) return;
    std::sort(names.begin(), names.end(), natural_less);
    for (const std::string &n : names) {
        long long stno;
        if (!starts(n, "nst") || !lp::bounded(n, 3, 0, 1 << 20, &stno)) continue;
        std::string p;
        if (!r_.resolve("/sys/class/scsi_tape/" + n, &p)) continue;
        Disk d;
        std::string sdev = dir_name(dir_name(p));
        if (!parse_hctl(base_name(sdev), &d.host, &d.channel, &d.target, &d.lun)) continue;
        d.block = n;
        d.kind = "scsi";
        d.tape = true;
        d.binding = "st";
        d.linux_no = int(stno);
        d.ctrl = owner(dir_name(sdev));
        if (d.ctrl < 0) d.ctrl = fallback("scsi");
        std::string vendor, model;
        scsi_inquiry(sdev, d, &vendor, &model);
        d.cname = vendor + (vendor.empty() || model.empty() ? "" : " ") + model; /* the drive type */
        disks_.push_back(std::move(d));
    }
}

/* ---- interfaces ------------------------------------------------------------------ */

void Probe::interfaces() {
    std::vector<std::string> names;
    if (!r_.list_dir("/sys/class/net", &names)) return;
    struct Nic {
        ProbedInterface pi;
        std::string devdir;
    };
    std::vector<Nic> nics;
    for (const std::string &n : names) {
        /* Interface names as Linux makes them, of characters that split no
           line or path where the name goes (the DLPI device, the binding). */
        if (!lp::plain_ifname(n)) {
            note_text("/sys/class/net/" + n + ": an interface name of characters no name has, left out");
            continue;
        }
        std::string p;
        Nic nic;
        nic.pi.name = n;
        if (r_.resolve("/sys/class/net/" + n, &p)) {
            nic.pi.has_device =
                p.find("/devices/virtual/") == std::string::npos && starts(p, "/sys/devices/");
            if (nic.pi.has_device) nic.devdir = dir_name(dir_name(p));
        }
        long long idx = 0;
        if (dec_file("/sys/class/net/" + n + "/ifindex", &idx) && idx > 0 && idx <= 0x7fffffff)
            nic.pi.ifindex = int(idx);
        if (nic.pi.has_device) {
            size_t e = ppa_digits(n);
            if (e < n.size()) {
                nic.pi.dlpi_device = "/dev/" + n.substr(0, e);
                nic.pi.ppa = uint32_t(strtoul(n.c_str() + e, nullptr, 10));
            } else {
                nic.pi.dlpi_device = "/dev/" + n;
            }
        }
        nics.push_back(std::move(nic));
    }
    std::sort(nics.begin(), nics.end(), [](const Nic &a, const Nic &b) {
        return a.pi.ifindex != b.pi.ifindex ? a.pi.ifindex < b.pi.ifindex : a.pi.name < b.pi.name;
    });

    /* The node of each interface: its function itself when the interface is
       the function's own (or its virtio child's), else a child "network@K". */
    std::map<int, int> ports, count;
    std::vector<int> owners;
    for (Nic &nic : nics) {
        int ctrl = -1;
        if (nic.pi.has_device && !nodes_.empty()) {
            ctrl = owner(nic.devdir);
            if (ctrl < 0) ctrl = fallback("network");
            count[ctrl]++;
        }
        owners.push_back(ctrl);
    }
    for (size_t i = 0; i < nics.size(); i++) {
        Nic &nic = nics[i];
        res_.interfaces.push_back(nic.pi);
        int ctrl = owners[i];
        if (ctrl < 0) continue;
        Node &c = nodes_[size_t(ctrl)];
        /* A node of "device_type" "network" is attached, not walked into:
           a function with several interfaces keeps its own binding and
           holds one child per interface. */
        bool own = count[ctrl] == 1 && (c.sysfs == nic.devdir || (dir_name(nic.devdir) == c.sysfs &&
                                                                  starts(base_name(nic.devdir), "virtio")));
        int target = ctrl;
        if (!own) {
            int k = ports[ctrl]++;
            target = add_node(ctrl, "network");
            Node &t = nodes_[size_t(target)];
            t.set("name", "network");
            t.set("reg", ojson::array({k}));
            t.unit = hexnum(unsigned(k));
        }
        Node &t = nodes_[size_t(target)];
        t.set("device_type", "network");
        const std::string &dl = nic.pi.dlpi_device;
        size_t e = ppa_digits(nic.pi.name);
        if (e < nic.pi.name.size()) {
            t.binding = nic.pi.name.substr(0, e);
            t.driver = true;
            t.inst_driver = t.binding;
            t.linux_no = int(nic.pi.ppa);
            ojson &dev = devices_[dl];
            dev["dlpi"]["ppas"][std::to_string(nic.pi.ppa)] = ojson::object();
        } else if (!dl.empty()) {
            devices_[dl]["dlpi"] = {{"style", 1}};
        }
    }
}

/* ---- numbers, instances, paths ------------------------------------------------------ */

/* Controller numbers (name_disks), disk names, and the devices put below
   their controllers. */
void Probe::numbers() {
    std::vector<size_t> order = disk_order();
    name_disks(order);
    drop_same_names(order);
    /* Two devices of one controller at the same unit (the ports of an AHCI
       function are SCSI hosts of their own): the controller number joins it. */
    std::map<std::pair<int, std::string>, int> seen;
    for (const Disk &d : disks_) seen[{d.ctrl, d.binding + "@" + d.unit}]++;
    for (Disk &d : disks_)
        if (seen[{d.ctrl, d.binding + "@" + d.unit}] > 1) d.unit += "," + hexnum(unsigned(d.cnum));
    attach_disks();
}

/* The devices in the order they are numbered and named: the SCSI ones by
   their address, then the others by their Linux name. */
std::vector<size_t> Probe::disk_order() const {
    std::vector<size_t> order(disks_.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Disk &x = disks_[a], &y = disks_[b];
        if ((x.kind == "scsi") != (y.kind == "scsi")) return x.kind == "scsi";
        auto xa = std::tie(x.host, x.channel, x.target, x.lun),
             ya = std::tie(y.host, y.channel, y.target, y.lun);
        if (x.kind == "scsi" && xa != ya) return xa < ya;
        return natural_less(x.block, y.block);
    });
    return order;
}

/* The SCSI host numbers below each controller node: those of its devices,
   and those /sys/class/scsi_host lists in the node's directory with no
   other node between, so that a host without a device (an empty port)
   still holds its place. */
std::map<int, std::set<int>> Probe::scsi_hosts() {
    std::map<int, std::set<int>> out;
    std::map<std::string, int> dirs; /* a controller's Linux directory -> its node */
    for (const Disk &d : disks_)
        if (d.kind == "scsi") {
            out[d.ctrl].insert(d.host);
            if (!nodes_[size_t(d.ctrl)].sysfs.empty()) dirs[nodes_[size_t(d.ctrl)].sysfs] = d.ctrl;
        }
    std::vector<std::string> names;
    if (dirs.empty() || !r_.list_dir("/sys/class/scsi_host", &names)) return out;
    for (const std::string &n : names) {
        long long h;
        std::string p;
        if (!starts(n, "host") || !lp::bounded(n, 4, 0, INT_MAX, &h) ||
            !r_.resolve("/sys/class/scsi_host/" + n, &p))
            continue;
        /* .../hostH/scsi_host/hostH: the host's directory, then up to the
           first node's. */
        for (std::string d = dir_name(dir_name(dir_name(p))); d.size() > strlen("/sys/devices");
             d = dir_name(d)) {
            if (auto it = dirs.find(d); it != dirs.end()) {
                out[it->second].insert(int(h));
                break;
            }
            if (by_sysfs_.count(d)) break;
        }
    }
    return out;
}

/* Controller numbers. Every controller keeps the number its physical path
   (its key) was given before, in this process or in an earlier one through
   the instance number file, and a number once given is never given to
   another path. A new SCSI host takes its own number for channel 0 (own[i],
   else -1) while no path ever had it; any other new controller takes the
   lowest free number above every SCSI host (top). */
std::map<std::string, int> Probe::controller_numbers(const std::vector<std::string> &keys,
                                                     const std::vector<int> &own, int top) {
    std::set<int> taken;
    for (const auto &[k, e] : mem_.by_path)
        if (e.first == "#controller") taken.insert(e.second);
    std::map<std::string, int> given;
    auto give = [&](const std::string &k, int c) {
        taken.insert(c);
        given[k] = c;
        mem_.by_path["#controller " + k] = {"#controller", c};
    };
    for (const std::string &k : keys)
        if (auto it = mem_.by_path.find("#controller " + k);
            it != mem_.by_path.end() && it->second.first == "#controller" && !given.count(k))
            give(k, it->second.second);
    for (size_t i = 0; i < keys.size(); i++)
        if (!given.count(keys[i]) && own[i] >= 0 && !taken.count(own[i])) give(keys[i], own[i]);
    for (const std::string &k : keys)
        if (!given.count(k)) {
            int c = top + 1;
            while (taken.count(c)) c++;
            give(k, c);
        }
    return given;
}

/* Each device's controller number, name ("cNtTdL", "cNtNSIDd0", "cNdK")
   and unit address, in `order`. A SCSI host's physical path is its
   controller's with its place among that controller's SCSI hosts and its
   channel: the kernel's host numbers follow the order in which it found the
   hosts, which a reboot may change, and the ports of one controller keep
   their order. */
void Probe::name_disks(const std::vector<size_t> &order) {
    int top = -1;
    for (const Disk &d : disks_)
        if (d.kind == "scsi") top = std::max(top, d.host);
    std::map<int, std::set<int>> hosts = scsi_hosts();
    std::vector<std::string> keys, disk_keys(disks_.size());
    std::vector<int> own;
    for (size_t i : order) {
        const Disk &d = disks_[i];
        std::string k = nodes_[size_t(d.ctrl)].path;
        if (d.kind == "scsi") {
            const std::set<int> &h = hosts[d.ctrl];
            k += " scsi " + std::to_string(std::distance(h.begin(), h.find(d.host))) + ":" +
                 std::to_string(d.channel);
        }
        disk_keys[i] = k;
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        keys.push_back(k);
        own.push_back(d.kind == "scsi" && d.channel == 0 ? d.host : -1);
    }
    std::map<std::string, int> number = controller_numbers(keys, own, top);
    std::map<int, int> ctrl_count;
    for (size_t i : order) {
        Disk &d = disks_[i];
        d.cnum = number[disk_keys[i]];
        if (d.kind == "scsi") {
            d.name =
                "c" + std::to_string(d.cnum) + "t" + std::to_string(d.target) + "d" + std::to_string(d.lun);
            d.unit = hexnum(unsigned(d.target)) + "," + hexnum(unsigned(d.lun));
        } else if (d.kind == "nvme") {
            d.name = "c" + std::to_string(d.cnum) + "t" + std::to_string(d.nsid) + "d0";
            d.unit = hexnum(unsigned(d.nsid));
        } else {
            int k = ctrl_count[d.ctrl]++;
            d.name = "c" + std::to_string(d.cnum) + "d" + std::to_string(k);
            d.unit = hexnum(unsigned(k));
        }
    }
}

/* Two devices that would have one name (two entries for one device, or a
   SCSI address listed twice): the first in order keeps it. */
void Probe::drop_same_names(const std::vector<size_t> &order) {
    std::set<std::string> names;
    std::vector<bool> drop(disks_.size(), false);
    for (size_t i : order)
        if (!names.insert((disks_[i].tape ? "tape " : "") + disks_[i].name).second) {
            drop[i] = true;
            note_text("/sys/class/" + std::string(disks_[i].tape ? "scsi_tape/" : "block/") +
                      disks_[i].block + ": the same device as another, left out");
        }
    std::vector<Disk> kept;
    for (size_t i = 0; i < disks_.size(); i++)
        if (!drop[i]) kept.push_back(std::move(disks_[i]));
    disks_ = std::move(kept);
}

/* Each device a kernel child of its controller's node, and the firmware
   placeholder of its kind ("sd", "st", ...) on that node. */
void Probe::attach_disks() {
    for (Disk &d : disks_) {
        Node &c = nodes_[size_t(d.ctrl)];
        KernelChild k;
        k.binding = d.binding;
        k.unit = d.unit;
        k.path = c.path + "/" + d.binding + "@" + d.unit;
        k.linux_no = d.linux_no;
        k.props = d.props;
        c.kids.push_back(std::move(k));
        d.kid = int(c.kids.size()) - 1;
        std::string ph = d.tape ? "st" : d.binding;
        if (std::find(c.placeholders.begin(), c.placeholders.end(), ph) == c.placeholders.end())
            c.placeholders.push_back(ph);
    }
}

void Probe::make_paths(int n, const std::string &parent) {
    Node &x = nodes_[size_t(n)];
    x.path = n == 0 ? "" : parent + "/" + x.name + (x.unit.empty() ? "" : "@" + x.unit);
    for (int c : x.children) make_paths(c, x.path);
}

/* Linux's own numbers first where a name depends on them (an interface's
   PPA is the digits of its name); the others keep the number their path was
   given before (in this process, or in an earlier one through the instance
   number file), or take the driver's lowest number not in use. A disk's,
   tape's or CD-ROM's Linux number (the letters of sdb, the digits of st0)
   is only the order in which the kernel found it, which a reboot may change:
   it is taken for a path seen for the first time while no other path ever
   had it, and otherwise the path's own number wins. */
void Probe::instances() {
    struct Want {
        std::string path, driver;
        int linux_no;
        int *out;
        bool order_only; /* the Linux number is only the kernel's finding order */
    };
    std::vector<Want> wants;
    for (Node &x : nodes_) {
        if (!x.inst_driver.empty()) wants.push_back({x.path, x.inst_driver, x.linux_no, &x.instance, false});
        for (KernelChild &k : x.kids) wants.push_back({k.path, k.binding, k.linux_no, &k.instance, true});
    }
    std::sort(wants.begin(), wants.end(), [](const Want &a, const Want &b) { return a.path < b.path; });
    std::map<std::string, std::set<int>> used;
    for (const auto &[path, e] : mem_.by_path) used[e.first].insert(e.second);
    std::set<std::pair<std::string, int>> taken;
    std::map<std::string, int> next_free;
    for (Want &w : wants)
        if (w.linux_no >= 0 && !w.order_only) {
            *w.out = w.linux_no;
            taken.insert({w.driver, w.linux_no});
        }
    for (Want &w : wants) {
        if (!w.order_only) continue;
        auto it = mem_.by_path.find(w.path);
        bool known = it != mem_.by_path.end() && it->second.first == w.driver;
        int n = known ? it->second.second : w.linux_no;
        if (n < 0 || taken.count({w.driver, n}) || (!known && used[w.driver].count(n))) {
            w.linux_no = -1; /* numbered below like a device without one */
            w.order_only = false;
            continue;
        }
        *w.out = w.linux_no = n;
        taken.insert({w.driver, n});
    }
    for (Want &w : wants) {
        if (w.linux_no >= 0) continue;
        auto it = mem_.by_path.find(w.path);
        if (it != mem_.by_path.end() && it->second.first == w.driver &&
            !taken.count({w.driver, it->second.second})) {
            *w.out = it->second.second;
        } else {
            /* The lowest free number: each driver's search goes on from
               where its last one ended, numbers below it being taken. */
            int &k = next_free[w.driver];
            while (used[w.driver].count(k) || taken.count({w.driver, k})) k++;
            *w.out = k;
        }
        taken.insert({w.driver, *w.out});
    }
    for (Want &w : wants) {
        mem_.by_path[w.path] = {w.driver, *w.out};
    }
}

/* ---- the description --------------------------------------------------------------- */

ojson Probe::fw_json(int n) {
    Node &x = nodes_[size_t(n)];
    ojson j = ojson::object();
    /* The names are unique already (a directory's entries; what the probe
       adds replaces), so they are appended without the per-key search of
       the ordered object, which would make a node of n properties cost n². */
    ojson props = ojson::object();
    auto &list = static_cast<ojson::object_t::Container &>(props.get_ref<ojson::object_t &>());
    list.reserve(x.props.size());
    for (auto &[k, v] : x.props) list.emplace_back(k, std::move(v)); /* written once: the last use */
    j["props"] = std::move(props);
    ojson kids = ojson::array();
    for (int c : x.children) kids.push_back(fw_json(c));
    for (const std::string &ph : x.placeholders)
        kids.push_back({{"props", {{"name", ph}, {"device_type", ph == "st" ? "byte" : "block"}}}});
    if (!kids.empty()) j["children"] = kids;
    return j;
}

ojson Probe::k_json(int n) {
    Node &x = nodes_[size_t(n)];
    ojson j = ojson::object();
    j["binding"] = x.binding.empty() ? ojson(nullptr) : ojson(x.binding);
    if (!x.unit.empty()) j["bus_addr"] = x.unit;
    j["instance"] = x.instance;
    if (!x.driver) j["driver"] = false;
    ojson kids = ojson::array();
    for (int c : x.children) kids.push_back(k_json(c));
    for (KernelChild &k : x.kids) {
        ojson kj = {{"binding", k.binding}, {"bus_addr", k.unit}, {"instance", k.instance}};
        if (!k.props.empty()) kj["props"] = k.props;
        kids.push_back(kj);
    }
    if (!kids.empty()) j["children"] = kids;
    return j;
}

unsigned tape_type(const std::string &vendor_model) {
    std::string u;
    for (char c : vendor_model) u += char(toupper((unsigned char)c));
    if (u.find("DDS") != std::string::npos || u.find("DAT") != std::string::npos) return 0x34;
    if (u.find("8MM") != std::string::npos || u.find("AIT") != std::string::npos ||
        u.find("MAMMOTH") != std::string::npos)
        return 0x35;
    if (u.find("QIC") != std::string::npos || u.find("TRAVAN") != std::string::npos) return 0x32;
    return 0x36;
}

void Probe::emit() {
    ojson &d = res_.description;
    d = ojson::object();
    d["format"] = 1;
    std::string what = "Linux machine read from " + r_.root();
    if (dt_cut_ > 0)
        what += "; device tree nodes deeper than " + std::to_string(dt_depth_limit) +
                " levels left out below " + std::to_string(dt_cut_) + " node" + (dt_cut_ > 1 ? "s" : "");
    d["description"] = lp::clean_text(what);
    ojson si = ojson::object();
    for (const char *k : sysinfo_keys)
        if (sysinfo_.count(k)) si[k] = sysinfo_[k];
    if (!si.empty()) d["sysinfo"] = si;
    if (ojson procs = processors_json(); !procs.empty()) d["processors"] = std::move(procs);

    if (nodes_.empty()) return;
    /* Moved in, not copied through an initialiser list: a tree may be large. */
    d["firmware"]["console_flags"] = 4;
    d["firmware"]["root"] = fw_json(0);
    d["kernel"]["root"] = k_json(0);

    ojson pti = ojson::array();
    for (Node &x : nodes_) {
        if (!x.inst_driver.empty() && x.instance >= 0) pti.push_back({x.path, x.instance, x.inst_driver});
        for (KernelChild &k : x.kids) pti.push_back({k.path, k.instance, k.binding});
    }
    for (Disk &dk : disks_) {
        if (dk.tape)
            emit_tape(dk);
        else
            emit_disk(dk);
    }
    if (!devices_.empty()) d["devices"] = devices_;
    if (!links_.empty()) d["links"] = links_;
    // A machine with firmware always has an instance file, empty when no
    // device has a number: the generic module waits for a missing one
    // (several seconds of retries) before it goes on without it.
    if (!pti.empty() || d.contains("firmware")) d["path_to_inst"] = pti;
}

/* The processors, each with its state and clock. */
ojson Probe::processors_json() {
    ojson procs = ojson::array();
    std::string type = machine_.substr(0, 15);
    for (int id : cpus_) {
        ojson p = {{"id", id}, {"state", !online_known_ || online_.count(id) ? "online" : "offline"}};
        if (!type.empty()) p["type"] = type;
        /* A frequency policy's maximum, else the device tree's clock, else
           what /proc/cpuinfo says; none known: no clock (never 0 MHz). */
        int mhz = cpu_khz_.count(id)   ? cpu_khz_[id] / 1000
                  : dt_khz_.count(id)  ? int((dt_khz_[id] + 500) / 1000)
                  : cpuinfo_.count(id) ? int(cpuinfo_[id].mhz + 0.5)
                                       : 0;
        if (mhz > 0) p["clock_mhz"] = mhz;
        procs.push_back(p);
    }
    return procs;
}

/* A tape's no-rewind device with its status and drive type, its link, and
   the tape as the live reads know it. */
void Probe::emit_tape(const Disk &dk) {
    const KernelChild &k = nodes_[size_t(dk.ctrl)].kids[size_t(dk.kid)];
    std::string node = "/devices" + k.path;
    std::string n = std::to_string(k.instance);
    devices_[node + ":bn"] = {{"mtget", {{"type", tape_type(dk.cname)}, {"flags", 1}}},
                              {"drivetype", lp::cut_text(dk.cname, 63)}};
    links_["/dev/rmt/" + n + "bn"] = "../.." + node + ":bn";
    ProbedTape t;
    t.machine_path = node + ":bn";
    t.linux_dev = "/dev/" + dk.block;
    t.sysfs = "/sys/class/scsi_tape/" + dk.block;
    res_.tapes.push_back(t);
}

/* A disk's or CD-ROM's whole-disk slice with its controller record, its
   links, and the disk as the mount table and the live reads know it. */
void Probe::emit_disk(const Disk &dk) {
    static const std::map<std::string, int> ctypes = {
        {"scsi", 4}, {"nvme", 20}, {"virtio", 21}, {"xen", 22}, {"mmc", 23}};
    const Node &c = nodes_[size_t(dk.ctrl)];
    const KernelChild &k = c.kids[size_t(dk.kid)];
    std::string node = "/devices" + k.path;
    std::string cname = dk.cname.empty() ? c.binding : dk.cname;
    /* A bus the table does not know gives controller type 0, said once. */
    auto ct = ctypes.find(dk.kind);
    if (ct == ctypes.end() && !dk.cdrom)
        note_text("/sys/block/" + dk.block + ": a disk on a bus of unknown kind '" + dk.kind +
                  "'; its controller type is 0");
    ojson info = {{"controller", lp::cut_text(cname, 15)},
                  {"type", dk.cdrom             ? 1
                           : ct != ctypes.end() ? ct->second
                                                : 0},
                  {"number", dk.cnum},
                  {"address", c.is_pci ? (c.bus << 8) | c.devfn : 0},
                  {"space", c.is_pci ? c.domain : 0},
                  {"drive", dk.binding.substr(0, 15)},
                  {"unit", k.instance},
                  {"partition", 2}};
    if (dk.maxtransfer > 0) info["maxtransfer"] = dk.maxtransfer;
    devices_[node + ":c,raw"] = {{"dkinfo", info}};
    devices_[node + ":c"] = {{"char", false}};
    links_["/dev/rdsk/" + dk.name + "s2"] = "../.." + node + ":c,raw";
    links_["/dev/dsk/" + dk.name + "s2"] = "../.." + node + ":c";
    ProbedDisk pd;
    pd.name = dk.name;
    pd.block = dk.block;
    pd.dev = dk.dev;
    pd.partitions = dk.partitions;
    pd.partition_names = dk.partition_names;
    res_.disks.push_back(pd);
}

void Probe::run() {
    std::string seq;
    if (r_.read_line("/sys/kernel/uevent_seqnum", &seq)) res_.uevent_seqnum = seq;
    /* The processors first: the facts that need only them are read on
       helper threads while the probe goes on. A root whose processors only
       /proc/cpuinfo lists has them after identity(). */
    processors();
    if (!cpus_.empty()) early_facts_ = lp::start_early_facts(r_, cpus_);
    identity();
    if (cpus_.empty()) {
        processors_of_cpuinfo();
        early_facts_ = lp::start_early_facts(r_, cpus_);
    }
    memory();
    /* A root that has processors or memory is a machine of some family,
       named "unknown" where nothing tells which: a root prefix takes no
       name from the running system. */
    if (machine_.empty() && (has_cpuinfo_ || !cpus_.empty() || !ram_.empty())) machine_ = "unknown";
    if (devicetree()) {
        dt_processors();
        /* A tree without a memory node gets one from the memory map. */
        bool has_memory = false;
        for (int c : nodes_[0].children)
            if (nodes_[size_t(c)].name == "memory") has_memory = true;
        if (!has_memory) {
            /* The root's cell counts, each one cell of 1..4, else the default. */
            auto cells = [&](const char *name, unsigned dflt) {
                std::string b = prop_bytes(nodes_[0], name);
                unsigned v = b.size() == 4 ? be32(b, 0) : dflt;
                return v < 1 || v > 4 ? dflt : v;
            };
            synth_memory(0, cells("#address-cells", 2), cells("#size-cells", 1));
        }
    } else {
        /* Without a tree: processors, memory, a cpuinfo or a tree of root
           properties only make a machine, and so does PCI alone. */
        std::vector<std::string> any;
        if (!cpus_.empty() || !ram_.empty() || has_cpuinfo_ || dt_seen_ ||
            (r_.list_dir("/sys/bus/pci/devices", &any) && !any.empty())) {
            if (machine_.empty()) machine_ = "unknown";
            synth_root();
        }
    }
    if (machine_.empty() && !nodes_.empty()) machine_ = "unknown";
    if (!machine_.empty()) {
        sysinfo_["machine"] = machine_;
        sysinfo_["architecture"] = machine_;
    }
    if (!nodes_.empty()) {
        pci();
        /* Their facts are read meanwhile; their paths come with make_paths. */
        lp::start_pci_facts(early_facts_, r_, pci_functions());
        blocks();
        tapes();
        interfaces();
        make_paths(0, "");
        numbers();
        instances();
    } else {
        /* The interfaces are still the running system's to list. */
        interfaces();
    }
    emit();
    facts();
}

/* The PCI functions with a sysfs directory named by their address, with
   their paths (empty before make_paths). */
std::vector<lp::FactsInput::Pci> Probe::pci_functions() const {
    std::vector<lp::FactsInput::Pci> out;
    for (const Node &x : nodes_) {
        unsigned a, b, c, f;
        char z;
        if (x.is_pci && !x.sysfs.empty() &&
            sscanf(base_name(x.sysfs).c_str(), "%x:%x:%x.%x%c", &a, &b, &c, &f, &z) == 4)
            out.push_back({x.sysfs, x.path});
    }
    return out;
}

/* The facts of the "linux" section (probe_facts.h), for the devices found. */
void Probe::facts() {
    lp::FactsInput in;
    for (const Disk &d : disks_) {
        if (d.tape || d.kid < 0) continue;
        in.disks.push_back({d.block, d.name, nodes_[size_t(d.ctrl)].kids[size_t(d.kid)].path, d.cdrom});
    }
    in.pci = pci_functions();
    in.cpus = cpus_;
    for (int id : cpus_) {
        const CpuInfo *ci = cpuinfo_.count(id) ? &cpuinfo_[id] : nullptr;
        if (ci && !ci->model.empty()) in.models[id] = ci->model;
        int mhz = cpu_khz_.count(id) ? cpu_khz_[id] / 1000 : ci ? int(ci->mhz + 0.5) : 0;
        if (mhz > 0) in.max_mhz[id] = mhz;
    }
    for (const ProbedInterface &i : res_.interfaces)
        if (i.has_device) in.interfaces.push_back(i.name);
    ojson out;
    lp::gather_linux_facts(r_, in, early_facts_, &out, [this](const std::string &t) { note_text(t); });
    if (!out.empty()) res_.description["linux"] = std::move(out);
}

}  // namespace

namespace {

/* The root that the last check found holding a machine, kept open for the
   probe that follows it (take_checked_root). */
std::mutex g_checked_mutex;
std::string g_checked_root;
int g_checked_fd = -1;

void keep_checked_root(const std::string &root, int fd) {
    std::lock_guard<std::mutex> lock(g_checked_mutex);
    if (g_checked_fd >= 0) ::close(g_checked_fd);
    g_checked_fd = -1;
    g_checked_root = root; /* may throw: the descriptor is then the caller's */
    g_checked_fd = fd;
}

}  // namespace

bool root_holds_machine(const std::string &dir, std::string *why) {
    int fd = -1;
    try {
        if (dir == "/") return true;
        /* The root is opened here, once: the reader below looks inside it by
           this descriptor, which is then kept for the probe. */
        struct stat st;
        fd = dir.empty() ? -1 : ::open(dir.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            int e = dir.empty() ? ENOENT : errno;
            if (why) *why = e == ENOENT || e == ENOTDIR ? dir + " does not exist" : dir + ": " + errtext(e);
            if (fd >= 0) ::close(fd);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (why) *why = dir + " is not a directory";
            ::close(fd);
            return false;
        }
        /* Looked up as the probe looks them up: inside the root. */
        Reader r(dir, fd);
        fd = -1; /* the reader's now */
        for (const char *d : {"/sys", "/proc"})
            if (r.stat(d, &st) && S_ISDIR(st.st_mode)) {
                fd = r.release_root();
                keep_checked_root(r.root(), fd);
                return true;
            }
        if (why) *why = dir + " holds no /sys or /proc";
    } catch (...) {
        if (fd >= 0) ::close(fd);
        if (why) *why = dir + ": out of memory";
    }
    return false;
}

int take_checked_root(const std::string &root) {
    std::string key = Reader(root).root();
    std::lock_guard<std::mutex> lock(g_checked_mutex);
    int fd = g_checked_fd;
    g_checked_fd = -1;
    if (fd >= 0 && key != g_checked_root) {
        ::close(fd);
        fd = -1;
    }
    g_checked_root.clear();
    return fd;
}

bool probe_linux(Reader &r, InstanceMemory &memory, ProbeResult *out, std::string *err) {
    try {
        *out = ProbeResult();
        size_t cuts_before = r.cuts.size();
        Probe p(r, memory, *out);
        p.run();
        for (size_t i = cuts_before; i < r.cuts.size(); i++)
            out->notes.push_back(lp::clean_text(r.cuts[i].first + ": longer than " +
                                                std::to_string(r.cuts[i].second) +
                                                " bytes; only those were read"));
        return true;
    } catch (const std::exception &e) {
        if (err) *err = std::string("linux probe: ") + e.what();
    } catch (...) {
        if (err) *err = "linux probe: unknown failure";
    }
    return false;
}

}  // namespace sysif
