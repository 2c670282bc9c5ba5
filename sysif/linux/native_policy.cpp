/*
 * sysif/linux/native_policy.cpp - the native backend's policy: the Linux machine the layer
 * runs on, served by the request engine.
 *
 * The machine comes from the probe (sysif/linux/probe.h) of a root prefix: "/"
 * (the running system), the environment variable CONFIGD_SYSROOT, or
 * configd_machine_sysroot(). Its description is read with parse_machine like
 * any other, and the engine answers the firmware, snapshot, disk and tape
 * records and the DLPI exchange from it. Unlike a simulated machine:
 *
 *  - only the paths the machine invents live in its private shadow root
 *    (/dev/openprom, /dev/rdsk, /dev/dsk, /dev/rmt, /devices,
 *    /etc/path_to_inst, /etc/mnttab and its lock file, the DLPI providers,
 *    and /dev/kmem and /dev/ksyms, which it does not have, so that the real
 *    kernel memory is never read); every other path is the real one;
 *  - time, signals, alarms, sockets and the resolver are the running
 *    system's;
 *  - processor state, the interface list and addresses, hardware addresses,
 *    the mount table (written afresh at each open) with real statvfs, and
 *    tape state are read when asked for;
 *  - the machine is probed again only when the kernel's uevent counter
 *    moved, checked at the machine's entry points (the snapshot, opening the
 *    firmware device, reading the instance file, the disk and tape
 *    directories), or when the change descriptor lost events; instance
 *    numbers stay the same for the life of the process (and across
 *    processes when an instance number file is named), and the new shadow
 *    root is built over the old one, so that what changed gets a later time.
 *
 * Below a prefix other than "/" nothing comes from the running system: no
 * interface addresses, no resolver, no tape device, and statvfs knows the
 * mount points of the machine's table with sizes of 0.
 *
 * Every entry catches what it may throw.
 */
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/files.h"
#include "sysif/change.h"
#include "sysif/engine/engine.h"
#include "sysif/linux/instance_file.h"
#include "sysif/linux/names_ahead.h"
#include "sysif/linux/native_policy.h"
#include "sysif/linux/probe.h"
#include "sysif/linux/probe_internal.h"

namespace sysif {

ProbeFn native_probe_fn = probe_linux;
TapeOpenFn native_tape_open_fn = open_real_tape;
SleepFn native_sleep_fn = ::sleep;
PutOffFn native_put_off_fn = change_probe_put_off;

namespace {

constexpr const char *sysroot_env = "CONFIGD_SYSROOT";

class NativePolicy;

// What the process keeps between machines of the running system: the
// instance numbers per root, and what was said. (Which root is chosen, and
// whether the policy was started for it, is sysif/choice.cpp's.)
std::map<std::string, InstanceMemory> g_memories;
std::set<std::string> g_said;
// The instance number file ("" : none) and the roots whose numbers were read
// from it; the list written last, so that an unchanged list is not written.
std::string g_instance_file;
std::set<std::string> g_instance_read;
std::map<std::string, std::string> g_instance_written;

void say_once(const std::string &text) {
    try {
        if (!g_said.insert(text).second) return;
        std::string line = "configd: " + text + "\n";
        log_line("info", line.c_str());
    } catch (...) {
    }
}

void say_warning(const std::string &text) {
    try {
        std::string line = "configd: warning: " + text + "\n";
        log_line("info", line.c_str());
    } catch (...) {
    }
}

// Reads the instance number file for root once, before its first probe.
void read_instances(const std::string &root) {
    if (g_instance_file.empty() || !g_instance_read.insert(root).second) return;
    std::string warning;
    if (!instance_file_read(g_instance_file, root, &g_memories[root], &warning)) say_warning(warning);
}

// Writes the numbers of root when they changed since the last write.
void keep_instances(const std::string &root) {
    if (g_instance_file.empty()) return;
    const InstanceMemory &mem = g_memories[root];
    std::string key;
    for (const auto &[p, e] : mem.by_path) key += p + '\0' + e.first + '\0' + std::to_string(e.second) + '\n';
    auto it = g_instance_written.find(root);
    if (it != g_instance_written.end() && it->second == key) return;
    std::string err;
    if (instance_file_write(g_instance_file, root, mem, &err))
        g_instance_written[root] = std::move(key);
    else
        say_once("instance numbers are not kept: " + err);
}

const Backend &policy_table();

class NativePolicy : public Policy {
public:
    // *root_fd: the root's descriptor, the reader's from here on (-1 after).
    NativePolicy(const std::string &root, int *root_fd)
        : reader(root, std::exchange(*root_fd, -1)), memory(&g_memories[root]) {}
    ~NativePolicy() override {
        if (seq_fd >= 0) ::close(seq_fd);
    }
    NativePolicy(const NativePolicy &) = delete;
    NativePolicy &operator=(const NativePolicy &) = delete;

    Reader reader;
    InstanceMemory *memory;
    ProbeResult probe;  // the machine in force
    long long boot_time = 0;
    std::unordered_set<std::string> exact;  // mapped paths besides the directories below
    std::string mnttab_written;
    bool mnttab_known = false;
    std::map<int, int> cpu_states;
    int last_cpu = INT_MAX;
    std::vector<std::string> pending;    // notes not yet said
    bool no_identity = false;            // the description has no sysinfo at all
    std::set<std::string> mount_points;  // of the mount table written last
    int seq_fd = -1;                     // the running system's uevent counter, kept open
    // The interface addresses' names, asked for while the first probe runs
    // (the running system only).
    std::unique_ptr<NamesAhead> names;
    bool force_probe = false;  // events were lost: probe at the next entry point
    // The sequence numbers of the processor on/off line events the change
    // descriptor's drain read since the probe, and the probe put off for
    // them: the counter it was put off at ("": none), when (monotonic
    // seconds), and whether the drain has told its caller.
    std::set<unsigned long long> processor_events;
    std::string put_off_seq;
    double put_off_when = 0;
    bool put_off_due = false;

    const Backend *table() const override { return &policy_table(); }

    bool maps(const char *plain) const override {
        static constexpr const char *dirs[] = {"/dev/rdsk", "/dev/dsk", "/dev/rmt", "/devices"};
        for (const char *d : dirs) {
            size_t k = strlen(d);
            if (strncmp(plain, d, k) == 0 && (plain[k] == '\0' || plain[k] == '/')) return true;
        }
        try {
            return exact.count(plain) != 0;
        } catch (...) {
            return false;
        }
    }

    bool interfaces(const Machine &, std::vector<Interface> *out) override {
        for (const LiveInterface &l : live_interfaces(reader, probe.interfaces)) {
            Interface i;
            i.name = l.name.substr(0, SIF_IFNAMSIZ - 1);
            i.has_addr = l.has_addr;
            i.addr = l.addr;
            out->push_back(std::move(i));
        }
        return true;
    }

    bool hardware_address(const Machine &m, const Device &d, uint32_t ppa, uint8_t out[6]) override {
        int style = d.dlpi ? d.dlpi->style : 2;
        for (const ProbedInterface &i : probe.interfaces)
            if (i.dlpi_device == d.path && (style == 1 || i.ppa == ppa))
                return live_hardware_address(reader, i.name, out);
        (void)m;
        return false;
    }

    // Probes the root and puts the machine in force. False with a message.
    bool start(std::string *err);
    // Probes again when the uevent counter moved.
    void refresh();
    // Whether the probe the counter at seq asks for waits (puts_off).
    bool puts_off(const std::string &seq);
    // Writes the mount table into the shadow root when it changed.
    void write_mnttab();
    bool is_tape(const char *plain, const char **linux_dev) const;

private:
    bool probe_and_install(std::string *err);
};

std::shared_ptr<NativePolicy> g_policy;

// A counter's decimal digits, all of them.
bool decimal(const std::string &s, unsigned long long *v) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoull(s);
    return true;
}

// Monotonic seconds.
double monotonic_seconds() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- probing ----------------------------------------------------------------------

// The DLPI providers the interfaces need, when the description does not
// make them itself: "/dev/DRIVER" with the interface's PPA (style 2), or
// "/dev/NAME" (style 1). Their addresses are read when asked for.
void add_providers(nlohmann::ordered_json &desc, const std::vector<ProbedInterface> &ifs) {
    for (const ProbedInterface &i : ifs) {
        if (i.dlpi_device.empty()) continue;
        nlohmann::ordered_json &devs = desc["devices"];
        nlohmann::ordered_json &d = devs[i.dlpi_device];
        if (!d.is_object()) d = nlohmann::ordered_json::object();
        nlohmann::ordered_json &dl = d["dlpi"];
        if (!dl.is_object()) dl = nlohmann::ordered_json::object();
        // "/dev/NAME" serves the interface itself (style 1); "/dev/DRIVER"
        // serves it as one of its PPAs (style 2).
        if (!dl.contains("style")) dl["style"] = i.dlpi_device == "/dev/" + i.name ? 1 : 2;
        bool style1 = dl["style"] == 1;
        if (!style1) {
            nlohmann::ordered_json &ppas = dl["ppas"];
            if (!ppas.is_object()) ppas = nlohmann::ordered_json::object();
            std::string key = std::to_string(i.ppa);
            if (!ppas.contains(key)) ppas[key] = nlohmann::ordered_json::object();
        }
    }
}

bool NativePolicy::probe_and_install(std::string *err) {
    ProbeResult next;
    if (!native_probe_fn(reader, *memory, &next, err)) return false;
    nlohmann::ordered_json &desc = next.description;
    if (!desc.is_object()) desc = nlohmann::ordered_json::object();
    // What moves without a uevent is answered live, never stored.
    desc.erase("mounts");
    desc.erase("clock");
    // The instance file is always there, empty when nothing is numbered (a
    // root that lost its firmware): its readers wait for a missing one.
    if (!desc.contains("path_to_inst")) desc["path_to_inst"] = nlohmann::ordered_json::array();
    add_providers(desc, next.interfaces);
    std::string text = desc.dump();
    std::string name = "the machine below " + reader.root();
    std::unique_ptr<Machine> m = parse_machine(text.data(), text.size(), name, err);
    if (!m) return false;
    std::unordered_set<std::string> paths = {"/dev/openprom",     "/etc/path_to_inst", "/etc/mnttab",
                                             "/etc/.mnttab.lock", "/dev/kmem",         "/dev/ksyms"};
    for (const Device &d : m->devices) paths.insert(d.path);
    for (const Link &l : m->links) paths.insert(l.path);
    for (const auto &f : m->files) paths.insert(f.first);
    bool none = true;
    for (bool has : m->has_sysinfo) none = none && !has;
    m->policy = g_policy;
    // Every machine installed gets a later second than the one before it,
    // a fresh start on another (or the same) root included: the instance
    // file's readers tell a new file by its modification time, in seconds,
    // and would keep the previous machine's instances otherwise.
    static long long last_install = 0;
    long long now = std::max(static_cast<long long>(::time(nullptr)), last_install + 1);
    if (!engine_install(std::move(m), now, err)) return false;
    last_install = now;
    exact = std::move(paths);
    no_identity = none;
    probe = std::move(next);
    mnttab_known = false;
    cpu_states.clear();
    put_off_seq.clear();
    put_off_due = false;
    unsigned long long base;
    if (decimal(probe.uevent_seqnum, &base))
        processor_events.erase(processor_events.begin(), processor_events.upper_bound(base));
    for (const std::string &n : probe.notes) pending.push_back("this machine: " + n);
    keep_instances(reader.root());
    return true;
}

// What an agent that is not root does without, said once.
void note_limits(const Reader &r, std::vector<std::string> *pending) {
    if (!r.is_live()) return;
    if (geteuid() != 0)
        pending->push_back(
            "not running as root: serial numbers and memory modules are left out, and tape drives "
            "that cannot be opened are answered from sysfs");
    static constexpr const char topology_dir[] = "/var/opt/VELMOagent/cfg";
    if (::access(topology_dir, W_OK) != 0)
        pending->push_back(std::string("the topology directory ") + topology_dir + " cannot be written (" +
                           strerror(errno) + "): no topology file is kept");
}

// The uevent counter: on the running system one read of a descriptor kept
// open (sysfs answers afresh at offset 0), else through the reader.
std::string read_seqnum(NativePolicy &l) {
    if (l.seq_fd >= 0) {
        char buf[32];
        ssize_t k = ::pread(l.seq_fd, buf, sizeof buf - 1, 0);
        if (k > 0) {
            while (k > 0 && (buf[k - 1] == '\n' || buf[k - 1] == ' ')) k--;
            return std::string(buf, static_cast<size_t>(k));
        }
    }
    return live_uevent_seqnum(l.reader);
}

bool NativePolicy::start(std::string *err) {
    if (reader.is_live()) {
        seq_fd = ::open("/sys/kernel/uevent_seqnum", O_RDONLY | O_CLOEXEC);
        // The first sample names each interface address after the probe:
        // the names are asked for meanwhile.
        try {
            names = std::make_unique<NamesAhead>();
            names->start(interface_addresses);
        } catch (...) {
            names.reset();
        }
    }
    boot_time = std::max(lp::boot_time(reader), 0LL);  // a table without a boot time says 0
    note_limits(reader, &pending);
    read_instances(reader.root());
    return probe_and_install(err);
}

void NativePolicy::refresh() {
    // What the probe could not read is said when the machine is first
    // sampled, not whenever a path is looked at.
    for (const std::string &n : pending) say_once(n);
    pending.clear();
    std::string seq = read_seqnum(*this);
    if (!force_probe && (seq.empty() || seq == probe.uevent_seqnum)) return;
    if (!force_probe && puts_off(seq)) return;
    force_probe = false;
    std::string err;
    if (!probe_and_install(&err)) {
        // The machine probed last stays in force.
        say_once("the machine could not be probed again: " + err);
        probe.uevent_seqnum = seq;  // not again until the counter moves on
    }
}

// A processor going on or off line changes what the sample reads live (its
// state) at once, and the probe's view of it (its core, package and caches)
// a moment later, once the kernel's topology has settled. When every event
// since the probe is such a change, read by the change descriptor's drain,
// the sample that follows them shows the new state without probing, and the
// change descriptor wakes its poller again for the probe: the state is seen
// within a millisecond or two instead of after a whole probe. The probe is
// put off once, while the counter stays where it was, until the drain has
// told of it, and for a second at most, so that a caller that samples
// without draining still gets it.
bool NativePolicy::puts_off(const std::string &seq) {
    if (!put_off_seq.empty())
        return seq == put_off_seq && !put_off_due && monotonic_seconds() - put_off_when < 1.0;
    unsigned long long base, now;
    if (!decimal(probe.uevent_seqnum, &base) || !decimal(seq, &now) || now <= base ||
        now - base > processor_events.size())
        return false;
    auto from = processor_events.upper_bound(base), to = processor_events.upper_bound(now);
    if (static_cast<unsigned long long>(std::distance(from, to)) != now - base) return false;
    if (!native_put_off_fn()) return false;
    put_off_seq = seq;
    put_off_when = monotonic_seconds();
    put_off_due = false;
    return true;
}

void NativePolicy::write_mnttab() {
    std::string text = live_mnttab(reader, probe.disks, boot_time);
    if (mnttab_known && text == mnttab_written) return;
    char real[PATH_MAX + 1];
    if (!engine_real_path("/etc/mnttab", real, sizeof real)) return;
    // Replaced whole, so that a reader never sees half a table; the private
    // root dies with the process, so the table is not synced to the disk.
    std::string err;
    if (configd_common::write_file_atomically(real, text, &err, 0644, false)) {
        mount_points.clear();
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            size_t t1 = text.find('\t', at);
            if (t1 < nl) {
                size_t t2 = text.find('\t', t1 + 1);
                mount_points.insert(text.substr(t1 + 1, (t2 < nl ? t2 : nl) - t1 - 1));
            }
            at = nl + 1;
        }
        mnttab_written = std::move(text);
        mnttab_known = true;
    } else {
        say_once("the mount table: " + err);
    }
}

bool NativePolicy::is_tape(const char *plain, const char **linux_dev) const {
    for (const ProbedTape &t : probe.tapes)
        if (t.machine_path == plain) {
            *linux_dev = t.linux_dev.c_str();
            return true;
        }
    return false;
}

// ---- the policy's entry points ---------------------------------------------------------

NativePolicy *policy_in_force() {
    Machine *m = engine_machine();
    return m != nullptr && m->policy.get() == g_policy.get() ? g_policy.get() : nullptr;
}

// The plain form of path, or "" when it has none.
void plain_of(const char *path, char *out, size_t n) {
    bool mapped;
    if (path == nullptr || !engine_plain(path, out, n, &mapped)) out[0] = '\0';
}

bool is_entry_dir(const char *plain) {
    return strcmp(plain, "/dev/rdsk") == 0 || strcmp(plain, "/dev/rmt") == 0;
}

// What a path asks of the probed machine before the engine serves it: a new
// probe at the entry points, a fresh mount table.
void before_path(const char *path, bool entry_dirs) {
    NativePolicy *l = policy_in_force();
    if (l == nullptr || path == nullptr) return;
    char plain[PATH_MAX + 1];
    plain_of(path, plain, sizeof plain);
    try {
        if ((entry_dirs && is_entry_dir(plain)) || strcmp(plain, "/dev/openprom") == 0 ||
            strcmp(plain, "/etc/path_to_inst") == 0)
            l->refresh();
        else if (strcmp(plain, "/etc/mnttab") == 0)
            l->write_mnttab();
    } catch (...) {
    }
}

int l_open(const char *path, int flags, mode_t mode) {
    before_path(path, false);
    NativePolicy *l = policy_in_force();
    if (l != nullptr && path != nullptr && !l->probe.tapes.empty()) {
        // A tape's node opens the real drive first, to learn its state.
        const Device *d = engine_device_for(path);
        const char *dev = nullptr;
        if (d != nullptr && l->is_tape(d->path.c_str(), &dev)) {
            int e = native_tape_open_fn(dev, l->reader.is_live());
            if (e != 0) {
                errno = e;
                return -1;
            }
        }
    }
    return sim_backend.open(path, flags, mode);
}

FILE *l_fopen(const char *path, const char *mode) {
    before_path(path, false);
    return sim_backend.fopen(path, mode);
}

int l_stat(const char *path, struct stat *st) {
    before_path(path, true);
    return sim_backend.stat(path, st);
}

int l_lstat(const char *path, struct stat *st) {
    before_path(path, true);
    return sim_backend.lstat(path, st);
}

int l_chdir(const char *path) {
    before_path(path, true);
    return sim_backend.chdir(path);
}

DIR *l_opendir(const char *path) {
    before_path(path, true);
    return sim_backend.opendir(path);
}

di_node_t l_di_init(const char *phys_path, unsigned flags) {
    if (NativePolicy *l = policy_in_force()) {
        try {
            l->refresh();
        } catch (...) {
        }
    }
    return sim_backend.di_init(phys_path, flags);
}

long l_sysinfo(int command, char *buf, long count) {
    NativePolicy *l = policy_in_force();
    // A root that tells nothing about its system (an empty directory) is
    // the running kernel without any hardware: it answers as the plain
    // native backend does, so that a sample fails where a system without a
    // firmware device fails, not earlier.
    if (l != nullptr && l->no_identity) return native_backend.sysinfo(command, buf, count);
    if (command == SI_HOSTNAME && l != nullptr && l->reader.is_live()) {
        char host[256];
        if (gethostname(host, sizeof host) != 0) return -1;
        host[sizeof host - 1] = '\0';
        return copy_sysinfo_answer(host, buf, count);
    }
    return sim_backend.sysinfo(command, buf, count);
}

int l_processor_info(int id, processor_info_t *info) {
    int r = sim_backend.processor_info(id, info);
    NativePolicy *l = policy_in_force();
    if (r != 0 || l == nullptr) return r;
    try {
        // One read of the online list per pass over the processors.
        if (l->cpu_states.empty() || id <= l->last_cpu)
            l->cpu_states = live_processor_states(l->reader, l->probe.processors);
        l->last_cpu = id;
        auto it = l->cpu_states.find(id);
        if (it != l->cpu_states.end()) info->pi_state = it->second;
    } catch (...) {
    }
    return 0;
}

int l_statvfs(const char *path, sif_statvfs_t *st) {
    NativePolicy *l = policy_in_force();
    if (l != nullptr && !l->reader.is_live()) {
        // Below a prefix the sizes would be the running system's: a mount
        // point of the machine's table is known, with nothing measured.
        if (path == nullptr || st == nullptr) {
            errno = EINVAL;
            return -1;
        }
        try {
            if (l->mount_points.count(path) == 0) {
                errno = ENOENT;
                return -1;
            }
        } catch (...) {
            errno = ENOMEM;
            return -1;
        }
        st->f_frsize = 1024;
        st->f_blocks = st->f_bfree = st->f_bavail = 0;
        return 0;
    }
    return native_backend.statvfs(path, st);
}

int l_socket(int domain, int type, int protocol) {
    NativePolicy *l = policy_in_force();
    if (l == nullptr || !l->reader.is_live()) return sim_backend.socket(domain, type, protocol);
    int fd = ::socket(domain, type, protocol);
    if (fd < 0) return -1;
    if (domain == AF_INET && !engine_adopt_socket(fd)) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

struct hostent *l_gethostbyaddr(const void *addr, int len, int type) {
    NativePolicy *l = policy_in_force();
    if (l != nullptr && l->reader.is_live()) {
        struct hostent *ahead;
        if (l->names && l->names->answer(addr, len, type, &ahead)) return ahead;
        return native_backend.gethostbyaddr(addr, len, type);
    }
    return sim_backend.gethostbyaddr(addr, len, type);
}

const Backend &policy_table() {
    static const Backend t = [] {
        Backend b = sim_backend;
        b.open = l_open;
        b.fopen = l_fopen;
        b.stat = l_stat;
        b.lstat = l_lstat;
        b.chdir = l_chdir;
        b.opendir = l_opendir;
        b.di_init = l_di_init;
        b.sysinfo = l_sysinfo;
        b.processor_info = l_processor_info;
        b.statvfs = l_statvfs;
        b.socket = l_socket;
        b.gethostbyaddr = l_gethostbyaddr;
        // The running system's time, signals and locale.
        b.sleep = [](unsigned seconds) { return native_sleep_fn(seconds); };
        b.time = native_backend.time;
        b.ctime_r = native_backend.ctime_r;
        b.signal = native_backend.signal;
        b.alarm = native_backend.alarm;
        b.setitimer = native_backend.setitimer;
        b.raise = native_backend.raise;
        b.setlocale = native_backend.setlocale;
        b.textdomain = native_backend.textdomain;
        return b;
    }();
    return t;
}

// The faults the test hook asks the reader of each new start to give.
std::map<std::string, int> g_read_faults;
std::string g_read_paths;

bool start_policy(const std::string &root, std::string *err) {
    // The root that a check has just opened is not opened again.
    int kept = -1;
    try {
        kept = take_checked_root(root);
    } catch (...) {
    }
    // A root that is not there is a mistake, not an empty machine.
    struct stat st;
    if ((kept >= 0 ? ::fstat(kept, &st) : ::stat(root.c_str(), &st)) != 0) {
        *err = root + ": " + strerror(errno);
        if (kept >= 0) ::close(kept);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = root + ": not a directory";
        if (kept >= 0) ::close(kept);
        return false;
    }
    try {
        std::shared_ptr<NativePolicy> next = std::make_shared<NativePolicy>(root, &kept);
        next->reader.inject = g_read_faults;
        std::shared_ptr<NativePolicy> prev = std::move(g_policy);
        g_policy = next;
        if (!next->start(err)) {
            g_policy = std::move(prev);
            *err = root + ": " + *err;
            return false;
        }
        return true;
    } catch (...) {
        if (kept >= 0) ::close(kept);  // the policy was never made
        *err = "out of memory";
        return false;
    }
}

}  // namespace

std::string native_default_root() {
    const char *env = getenv(sysroot_env);
    return env != nullptr && env[0] != '\0' ? env : "/";
}

bool native_start(const std::string &root, std::string *err) { return start_policy(root, err); }

void native_stop() { g_policy.reset(); }

void native_say_once(const std::string &text) { say_once(text); }

bool native_on_running_system() {
    NativePolicy *l = policy_in_force();
    return l != nullptr && l->reader.is_live();
}

void native_force_probe() {
    if (NativePolicy *l = policy_in_force()) l->force_probe = true;
}

void native_uevent_seen(unsigned long long seq, bool processor_state) {
    NativePolicy *l = policy_in_force();
    if (l == nullptr || !processor_state) return;
    try {
        // A long run of them (a script cycling processors) keeps its latest.
        if (l->processor_events.size() >= 4096) l->processor_events.erase(l->processor_events.begin());
        l->processor_events.insert(seq);
    } catch (...) {
    }
}

void native_put_off_probe_due() {
    if (NativePolicy *l = policy_in_force(); l != nullptr && !l->put_off_seq.empty()) l->put_off_due = true;
}

void native_instance_file(const char *path) {
    try {
        g_instance_file = path != nullptr ? path : "";
        g_instance_read.clear();
        g_instance_written.clear();
        // A machine already probed takes the file's numbers for paths it has
        // not numbered yet, and writes what it gave.
        if (NativePolicy *l = policy_in_force()) {
            read_instances(l->reader.root());
            keep_instances(l->reader.root());
        }
    } catch (...) {
    }
}

}  // namespace sysif

SIF_API void configd_native_fail_read(const char *path, int error) {
    try {
        if (path == nullptr || error == 0)
            sysif::g_read_faults.clear();
        else
            sysif::g_read_faults[path] = error;
        if (sysif::g_policy) sysif::g_policy->reader.inject = sysif::g_read_faults;
    } catch (...) {
    }
}

SIF_API const char *configd_native_read_paths(void) {
    try {
        sysif::g_read_paths.clear();
        if (sysif::g_policy)
            for (const std::string &p : sysif::g_policy->reader.read_list) sysif::g_read_paths += p + "\n";
    } catch (...) {
        sysif::g_read_paths.clear();
    }
    return sysif::g_read_paths.c_str();
}
