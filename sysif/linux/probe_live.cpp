/*
 * sysif/linux/probe_live.cpp - what a probe does not store: processor state, the
 * mount table, the interface list and addresses, hardware addresses, tape
 * state; and freeze_live, which stores them into a description.
 *
 * Below a root prefix nothing is taken from the running system: the
 * interface list comes from /sys/class/net without addresses, file system
 * sizes are zero and tapes keep what sysfs says of them.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <set>

#include "sysif/linux/probe.h"
#include "sysif/linux/probe_internal.h"

namespace sysif {

using ojson = nlohmann::ordered_json;

namespace lp {

long long boot_time(Reader &r) {
    std::string st;
    if (!r.read_file("/proc/stat", &st, 16 << 20)) return -1;
    size_t at = st.find("\nbtime ");
    if (at == std::string::npos) return -1;
    /* A time before 1970 or past the year 36812 is no boot time. */
    long long t = strtoll(st.c_str() + at + 7, nullptr, 10);
    return t >= 0 && t < (1LL << 40) ? t : -1;
}

namespace {

/* Mount table fields escape blanks as \040 (and tab, newline, backslash). A
   space and a backslash are given back; a tab or newline stays escaped, as
   it would split the table's line. A control character or a byte of no
   UTF-8 character found raw (a made-up table) is escaped the same way, so
   that a field never splits the five fields of a line of the machine's
   table and every description can be written out. */
std::string escape_raw(const std::string &raw) {
    /* clean_text gives each byte of no character one '?' and each control
       character one blank: the same length, byte for byte. */
    const std::string clean = clean_text(raw);
    std::string s;
    for (size_t i = 0; i < raw.size(); i++) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c == 0x7f || (clean[i] == '?' && c != '?')) {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", c);
            s += b;
        } else {
            s += raw[i];
        }
    }
    return s;
}

std::string unescape(const std::string &raw) {
    const std::string s = escape_raw(raw);
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() + 0 && isdigit((unsigned char)s[i + 1]) &&
            isdigit((unsigned char)s[i + 2]) && isdigit((unsigned char)s[i + 3])) {
            int c = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            if (c == ' ' || c == '\\') {
                out += char(c);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

/* The special of a mount of each device of the probed disks: a whole disk
   is its slice 0, a partition N slice N. */
std::map<dev_t, std::string> slices_of(const std::vector<ProbedDisk> &disks) {
    std::map<dev_t, std::string> out;
    for (const ProbedDisk &d : disks) {
        if (d.dev != 0) out.emplace(d.dev, "/dev/dsk/" + d.name + "s0");
        for (const auto &[dev, n] : d.partitions)
            out.emplace(dev, "/dev/dsk/" + d.name + "s" + std::to_string(n));
    }
    return out;
}

/* The same specials by the Linux names of the disks and partitions
   ("/dev/sda1"), for a table that gives no device numbers (/proc/mounts). */
std::map<std::string, std::string> slices_by_name(const std::vector<ProbedDisk> &disks) {
    std::map<std::string, std::string> out;
    for (const ProbedDisk &d : disks) {
        if (!d.block.empty()) out.emplace("/dev/" + d.block, "/dev/dsk/" + d.name + "s0");
        for (const auto &[name, n] : d.partition_names)
            out.emplace("/dev/" + name, "/dev/dsk/" + d.name + "s" + std::to_string(n));
    }
    return out;
}

}  // namespace

std::vector<MountEntry> read_mounts(Reader &r, const std::vector<ProbedDisk> &disks) {
    std::vector<MountEntry> out;
    std::string text;
    /* A machine with containers has tens of thousands of mounts; a table
       longer than the limit loses its cut last line, not a wrong mount. */
    const size_t limit = 64 << 20;
    configd_common::Got got = r.read_whole("/proc/self/mountinfo", &text, limit);
    bool info = got != configd_common::Got::failed;
    if (!info) got = r.read_whole("/proc/mounts", &text, limit);
    if (got == configd_common::Got::failed) return out;
    if (got == configd_common::Got::cut)
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const std::map<dev_t, std::string> slices = slices_of(disks);
    const std::map<std::string, std::string> by_name =
        info ? std::map<std::string, std::string>() : slices_by_name(disks);
    auto slice_of = [&](dev_t dev) {
        auto it = slices.find(dev);
        return it == slices.end() ? std::string() : it->second;
    };
    std::map<std::string, size_t> at_point; /* mount point -> its entry in `out` */
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos) nl = text.size();
        std::vector<std::string> f = fields(text.substr(i, nl - i));
        i = nl + 1;
        MountEntry m;
        dev_t dev = 0;
        bool have_dev = false;
        if (info) {
            /* ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPER-OPTIONS */
            auto dash = std::find(f.begin(), f.end(), "-");
            if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
            have_dev = parse_devnum(f[2], &dev);
            m.mount_point = unescape(f[4]);
            m.options = escape_raw(f[5]);
            m.fstype = escape_raw(dash[1]);
            m.special = unescape(dash[2]);
            if (f.end() - dash >= 4) {
                /* The super block's options that the mount's do not already say. */
                std::string opts = "," + m.options + ",";
                size_t a = 0;
                const std::string super = escape_raw(dash[3]);
                while (a <= super.size()) {
                    size_t b = super.find(',', a);
                    if (b == std::string::npos) b = super.size();
                    std::string o = super.substr(a, b - a);
                    if (!o.empty() && opts.find("," + o + ",") == std::string::npos) {
                        m.options += "," + o;
                        opts += o + ",";
                    }
                    a = b + 1;
                }
            }
        } else {
            if (f.size() < 4) continue;
            m.special = unescape(f[0]);
            m.mount_point = unescape(f[1]);
            m.fstype = escape_raw(f[2]);
            m.options = escape_raw(f[3]);
        }
        if (m.mount_point.empty() || m.mount_point[0] != '/') continue;
        std::string slice = have_dev ? slice_of(dev) : "";
        if (slice.empty() && m.special.compare(0, 5, "/dev/") == 0) {
            /* A file system whose device number is no block device's (btrfs)
               is found through its source's device node. */
            struct stat st;
            if (r.stat(m.special, &st) && S_ISBLK(st.st_mode)) slice = slice_of(st.st_rdev);
            /* Without device numbers (/proc/mounts, and a copy of a machine
               has no device nodes) the source names the block device. */
            if (slice.empty() && !info)
                if (auto it = by_name.find(m.special); it != by_name.end()) slice = it->second;
        }
        if (!slice.empty()) {
            m.special = slice;
            m.on_disk = true;
        }
        if (m.special.empty()) m.special = "none";
        /* A mount point mounted over keeps its last (topmost) mount. */
        auto [it, fresh] = at_point.emplace(m.mount_point, out.size());
        if (!fresh) out[it->second].mount_point.clear(); /* mounted over: dropped below */
        it->second = out.size();
        out.push_back(std::move(m));
    }
    out.erase(
        std::remove_if(out.begin(), out.end(), [](const MountEntry &e) { return e.mount_point.empty(); }),
        out.end());
    return out;
}

}  // namespace lp

std::string live_uevent_seqnum(Reader &r) {
    try {
        std::string s;
        if (r.read_line("/sys/kernel/uevent_seqnum", &s)) return s;
    } catch (...) {
    }
    return "";
}

std::map<int, int> live_processor_states(Reader &r, const std::vector<int> &ids) {
    std::map<int, int> out;
    try {
        std::string v;
        bool known = r.read_line("/sys/devices/system/cpu/online", &v);
        std::vector<int> on = lp::parse_ranges(v); /* in order */
        for (int id : ids) {
            bool online;
            if (known) {
                online = std::binary_search(on.begin(), on.end(), id);
            } else {
                /* Without the list (older kernels, partial copies) each
                   processor's own "online" file says "0" when it is off line;
                   a processor without one (cpu0 often) counts as on line. */
                std::string own;
                online = !r.read_line("/sys/devices/system/cpu/cpu" + std::to_string(id) + "/online", &own) ||
                         own != "0";
            }
            out[id] = online ? P_ONLINE_STATE : P_OFFLINE_STATE;
        }
    } catch (...) {
    }
    return out;
}

std::string live_mnttab(Reader &r, const std::vector<ProbedDisk> &disks, long long boot_time) {
    try {
        std::string out;
        for (const lp::MountEntry &m : lp::read_mounts(r, disks))
            out += m.special + "\t" + m.mount_point + "\t" + m.fstype + "\t" + m.options + "\t" +
                   std::to_string(boot_time) + "\n";
        return out;
    } catch (...) {
        return "";
    }
}

namespace {

/* The same lists from getifaddrs, for a kernel whose routing socket could
   not be asked. */
bool interfaces_listed(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs) {
    struct ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) != 0) return false;
    try {
        for (struct ifaddrs *a = ifa; a != nullptr; a = a->ifa_next) {
            if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
            if (a->ifa_addr->sa_family == AF_PACKET)
                links->push_back(
                    {a->ifa_name, reinterpret_cast<const struct sockaddr_ll *>(a->ifa_addr)->sll_ifindex});
        }
        for (struct ifaddrs *a = ifa; a != nullptr; a = a->ifa_next) {
            if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
                continue;
            addrs->push_back(
                {a->ifa_name, 0, reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr});
        }
    } catch (...) {
        freeifaddrs(ifa);
        throw;
    }
    freeifaddrs(ifa);
    return true;
}

}  // namespace

bool running_interfaces(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs) {
    return route_interfaces(links, addrs) || interfaces_listed(links, addrs);
}

/*
 * Every IPv4 address under its own name (an alias "eth0:1" too), then every
 * probed interface with a device that has none, as long as it is still
 * there. One answer of the kernel's routing socket lists all of it on the
 * running system (getifaddrs where it cannot be asked): its interfaces give
 * each one's index and show which are still there, so no interface costs a
 * lookup of its own; the probe's ifindex answers for one the kernel did not
 * list. Below a prefix only the probed interfaces.
 */
std::vector<LiveInterface> live_interfaces(Reader &r, const std::vector<ProbedInterface> &known) {
    std::vector<LiveInterface> out;
    try {
        struct Row {
            int index;
            LiveInterface li;
        };
        std::vector<Row> rows;
        std::set<std::string> listed;
        std::map<std::string, int> index; /* interfaces the kernel lists now */
        for (const ProbedInterface &k : known) index.emplace(k.name, k.ifindex);
        std::set<std::string> present;
        bool asked = false; /* the kernel answered */
        std::vector<RouteLink> links;
        std::vector<RouteAddr> addrs;
        if (r.is_live()) {
            r.calls++;
            asked = running_interfaces(&links, &addrs);
            for (const RouteLink &l : links) {
                present.insert(l.name);
                index[l.name] = l.index;
            }
        }
        for (const RouteAddr &a : addrs) {
            const std::string &name = a.name;
            std::string plain = name;
            if (size_t colon = plain.find(':'); colon != std::string::npos) plain.erase(colon, 1);
            if (!lp::plain_ifname(plain) || name.size() > 15 || listed.count(name)) continue;
            std::string base = name.substr(0, name.find(':'));
            Row row;
            auto at = index.find(base);
            row.index = at != index.end() ? at->second : int(if_nametoindex(base.c_str()));
            row.li.name = name;
            row.li.has_addr = true;
            row.li.addr = a.addr;
            listed.insert(name);
            rows.push_back(row);
        }
        for (const ProbedInterface &k : known) {
            if (!k.has_device || listed.count(k.name)) continue;
            /* Gone since the probe. (Without the kernel's list, it is asked.) */
            if (r.is_live() && (asked ? !present.count(k.name) : if_nametoindex(k.name.c_str()) == 0))
                continue;
            Row row;
            row.index = k.ifindex;
            row.li.name = k.name;
            listed.insert(k.name);
            rows.push_back(row);
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row &a, const Row &b) { return a.index < b.index; });
        for (Row &row : rows) out.push_back(row.li);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool live_hardware_address(Reader &r, const std::string &ifname, uint8_t addr[6]) {
    try {
        std::string type, text;
        if (!r.read_line("/sys/class/net/" + ifname + "/type", &type) || type != "1") return false;
        if (!r.read_line("/sys/class/net/" + ifname + "/address", &text)) return false;
        unsigned b[6];
        char c;
        if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &c) != 6)
            return false;
        for (int i = 0; i < 6; i++) {
            if (b[i] > 255) return false;
            addr[i] = uint8_t(b[i]);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool live_tape_state(Reader &r, const ProbedTape &tape, ojson *device) {
    try {
        if (!r.is_live()) return true; /* below a prefix: what sysfs said */
        r.calls++;
        int fd = ::open(tape.linux_dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EBUSY) {
                (*device)["open_error"] = "EBUSY";
            } else if (e == EACCES || e == EPERM) {
                /* Not ours to open: the drive as sysfs describes it. */
            } else {
                (*device)["open_error"] = "EIO";
            }
            return true;
        }
        struct mtget mt;
        memset(&mt, 0, sizeof mt);
        r.calls++;
        if (::ioctl(fd, MTIOCGET, &mt) != 0 || !GMT_ONLINE(mt.mt_gstat)) {
            (*device)["open_error"] = "EIO"; /* no tape loaded, or the drive off line */
        } else if (device->contains("mtget")) {
            (*device)["mtget"]["resid"] = (long long)mt.mt_resid;
            (*device)["mtget"]["fileno"] = (long long)mt.mt_fileno;
            (*device)["mtget"]["blkno"] = (long long)mt.mt_blkno;
        }
        r.calls++;
        ::close(fd);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

/* The processors' states as they are now. */
void freeze_processors(Reader &r, const ProbeResult &res, ojson &d) {
    if (!d.contains("processors")) return;
    std::map<int, int> st = live_processor_states(r, res.processors);
    for (ojson &p : d["processors"]) {
        int id = p["id"].get<int>();
        if (st.count(id)) p["state"] = st[id] == P_ONLINE_STATE ? "online" : "offline";
    }
}

/* The mount table, each mount with the boot time as its own and, on the
   running system, a disk slice's sizes. */
void freeze_mounts(Reader &r, const ProbeResult &res, long long btime, ojson &d) {
    ojson mounts = ojson::array();
    for (const lp::MountEntry &m : lp::read_mounts(r, res.disks)) {
        /* As the live table has them: blanks given back, a tab or newline
           still escaped (the fields are tab-separated, one mount a line). */
        ojson e = {{"special", m.special},
                   {"mount_point", m.mount_point},
                   {"fstype", m.fstype},
                   {"options", m.options}};
        if (btime >= 0) e["time"] = btime;
        unsigned long long bs = 1024, blocks = 0, bfree = 0, bavail = 0;
        struct statvfs sv;
        /* Sizes only of the disk slices, the mounts a sample asks about. */
        if (r.is_live() && m.on_disk) {
            r.calls++;
            if (::statvfs(m.mount_point.c_str(), &sv) == 0) {
                bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
                blocks = sv.f_blocks;
                bfree = sv.f_bfree;
                bavail = sv.f_bavail;
            }
        }
        e["block_size"] = bs;
        e["blocks"] = blocks;
        e["free"] = bfree;
        e["avail"] = bavail;
        mounts.push_back(e);
    }
    if (!mounts.empty()) d["mounts"] = mounts;
}

/* The interfaces and their addresses, and on the running system the names
   its own addresses have. */
void freeze_network(Reader &r, const ProbeResult &res, ojson &d) {
    ojson ifs = ojson::array(), hosts = ojson::object();
    for (const LiveInterface &li : live_interfaces(r, res.interfaces)) {
        ojson e = {{"name", li.name}};
        if (li.has_addr) {
            char text[INET_ADDRSTRLEN];
            struct in_addr in;
            in.s_addr = li.addr;
            inet_ntop(AF_INET, &in, text, sizeof text);
            e["address"] = text;
            if (r.is_live() && !hosts.contains(text)) {
                /* This machine's own addresses, looked up once. */
                struct sockaddr_in sa;
                memset(&sa, 0, sizeof sa);
                sa.sin_family = AF_INET;
                sa.sin_addr = in;
                char host[NI_MAXHOST];
                r.calls++;
                if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, host, sizeof host,
                                nullptr, 0, NI_NAMEREQD) == 0)
                    hosts[text] = host;
            }
        }
        ifs.push_back(e);
    }
    if (!ifs.empty()) {
        d["network"] = {{"interfaces", ifs}};
        if (!hosts.empty()) d["network"]["hosts"] = hosts;
    }
}

/* The device answers read live: each interface's hardware address on its
   DLPI device, each tape's status. */
void freeze_devices(Reader &r, const ProbeResult &res, ojson &d) {
    if (!d.contains("devices")) return;
    ojson &devs = d["devices"];
    for (const ProbedInterface &pi : res.interfaces) {
        if (pi.dlpi_device.empty() || !devs.contains(pi.dlpi_device)) continue;
        uint8_t a[6];
        if (!live_hardware_address(r, pi.name, a)) continue;
        char text[24];
        snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x", a[0], a[1], a[2], a[3], a[4], a[5]);
        ojson &dl = devs[pi.dlpi_device]["dlpi"];
        if (dl.contains("ppas"))
            dl["ppas"][std::to_string(pi.ppa)]["address"] = text;
        else
            dl["address"] = text;
    }
    for (const ProbedTape &t : res.tapes)
        if (devs.contains(t.machine_path)) live_tape_state(r, t, &devs[t.machine_path]);
}

}  // namespace

bool freeze_live(Reader &r, ProbeResult &res, std::string *err) {
    try {
        ojson &d = res.description;
        long long btime = lp::boot_time(r);
        long long now = r.is_live() ? (long long)time(nullptr) : btime;
        if (now > 0) d["clock"] = {{"now", now}};
        freeze_processors(r, res, d);
        freeze_mounts(r, res, btime, d);
        freeze_network(r, res, d);
        freeze_devices(r, res, d);
        return true;
    } catch (const std::exception &e) {
        if (err) *err = std::string("freezing the live parts: ") + e.what();
    } catch (...) {
        if (err) *err = "freezing the live parts: unknown failure";
    }
    return false;
}

}  // namespace sysif
