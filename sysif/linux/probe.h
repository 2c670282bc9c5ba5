/*
 * sysif/linux/probe.h - reading a Linux machine from sysfs and procfs.
 *
 * The probe reads the files of a running Linux system below a root prefix
 * ("/" for the machine itself; a directory holding a copy of /sys and /proc
 * for tests and replays) and describes that machine in the layer's machine
 * description format (docs/machine-format.md), so that the request engine
 * that plays simulated machines serves the real one as well, and a capture
 * is the description itself.
 *
 * What a description stores is what stays put while the kernel's uevent
 * counter stands still: identity, firmware image, kernel snapshot, device
 * nodes with their records, links, the instance file. What moves without a
 * uevent (processor state, interface list and addresses, hardware
 * addresses, the mount table and its sizes, tape state) is read by the
 * live_* calls below each time it is asked for.
 *
 * Every file the probe touches goes through one Reader, which keeps the
 * root prefix, counts the calls and can make a path fail with an errno (the
 * Linux facts' helper threads, which live only during the probe, read
 * through copies of it, and their calls and reads are added to it). A
 * probe given a root prefix other than "/" takes nothing from the running
 * system: no interface addresses, no resolver, no statvfs of real mounts;
 * only the PCI id database, which names devices, not the machine, is the
 * running system's.
 *
 * Nothing here reaches the library's fatal exit; every call catches what it
 * may throw and reports failure by its result.
 */
#ifndef CONFIGD_SYSIF_LINUX_PROBE_H
#define CONFIGD_SYSIF_LINUX_PROBE_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"

namespace sysif {

/* ---- the reader ------------------------------------------------------------ */

/*
 * All file access of the probe and of the live calls. Paths are absolute
 * machine paths ("/sys/class/block"); the reader puts the root prefix in
 * front. Each call counts one system call in `calls` (a directory listing
 * counts one); a path listed in `inject` fails with that errno without
 * touching the file system. `read_list` records every path read
 * successfully, in order, once each (what a gather packs).
 *
 * Below a root prefix every path is resolved inside the root, as if the
 * root were "/": a link's absolute text starts at the root and ".." stops
 * there, so no link of the tree read leads outside it (a loop fails with
 * ELOOP, a file where a directory is expected with ENOTDIR). The root is
 * opened once, at the first access, and that descriptor is kept for the
 * reader's life. On the running system and below a prefix alike, only
 * regular files and directories are read: a path is opened once without
 * being opened for reading, checked on that descriptor, and read from it,
 * so that a device node or a pipe (also one swapped in after a directory
 * listing named a file) fails with ENXIO and is never opened. Where /sys or
 * /proc inside the root is the kernel's own sysfs or procfs (asked of the
 * file system once, when the first path below it is read), a path that
 * stays inside that one mount, follows no link out of it and no
 * /proc/PID/fd-like link, is opened for reading straight away: those file
 * systems hold nothing but files, directories and links, so there is no
 * pipe or node to find. Each of the two is opened once, like the root.
 *
 * A reader owns its root descriptor: it is not copied.
 */
class Reader {
public:
    explicit Reader(std::string root = "/");
    /* A reader of `root` that owns `root_fd`, a descriptor of that directory
       opened before (take_checked_root): the root is not opened again. -1:
       opened at the first access, as above. */
    Reader(std::string root, int root_fd);
    /* A reader of other's root for another thread: the root is not opened
       again (it gets a duplicate of other's descriptor); counts, lists and
       `inject` are its own, empty. */
    struct SameRoot {};
    static constexpr SameRoot same_root{};
    Reader(const Reader &other, SameRoot);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    const std::string &root() const { return root_; }
    /* The root's descriptor, handed to the caller (who closes it); -1 when it
       was never opened. The reader opens the root again if it reads on. */
    int release_root();
    bool is_live() const { return root_ == "/"; } /* the running system itself */

    /* Whole file into *out, at most `limit` bytes: Got::whole, Got::cut when
       the file holds more (the first `limit` bytes in *out; the caller says
       what a cut means), Got::failed with errno set. `follow` false: a link
       as the last component fails with ELOOP. A directory fails with EISDIR. */
    configd_common::Got read_whole(const std::string &path, std::string *out, size_t limit = 1 << 20,
                                   bool follow = true);
    /* read_whole, true for a whole or a cut file; a cut is added to `cuts`,
       which the probe turns into notes. */
    bool read_file(const std::string &path, std::string *out, size_t limit = 1 << 20, bool follow = true);
    /* The file's first line without its newline, blanks at both ends cut; a
       first line past 64 KiB is cut there and added to `cuts`. */
    bool read_line(const std::string &path, std::string *out);
    /* Entry names of a directory, "." and ".." left out, in no set order. */
    bool list_dir(const std::string &path, std::vector<std::string> *out);
    /* Link text as stored. */
    bool read_link(const std::string &path, std::string *out);
    /* stat / lstat of the prefixed path. */
    bool stat(const std::string &path, struct stat *st, bool follow = true);
    /* The machine path a link resolves to, relative parts taken against the
       link's directory, staying inside the root ("/sys/devices/pci0000:00/..."). */
    bool resolve(const std::string &path, std::string *out);

    /* Another reader's calls and reads (a helper thread's) counted as this
       one's, each file once in read_list. */
    void add_reads(const Reader &other);

    std::map<std::string, int> inject; /* machine path -> errno */
    unsigned long calls = 0;
    std::vector<std::string> read_list;
    /* Files read only in part: (machine path, the limit it was read to), in
       order, once each. */
    std::vector<std::pair<std::string, size_t>> cuts;
    /* Resolve inside the root by this process's own walk even where the
       kernel's in-root resolution is there (tests run both). */
    bool walk_here = false;
    /* For tests: called with each path the reader has just opened (to read
       it or list it; below a prefix also to stat it or read its link), before
       what was opened is looked at, to change the tree at that moment. Unset
       in production. */
    std::function<void(const std::string &path)> after_open;

private:
    std::string root_;
    mutable int root_fd_ = -1;
    /* /sys and /proc inside the root, where they are the kernel's own sysfs
       and procfs (which hold no pipes and no device nodes); -1 where not,
       -2 before they were looked at. */
    int kernel_fd_[2] = {-2, -2};
    int kernel_dir(const std::string &path, std::string *rest);
    /* Opened at once where the path stays in one of those (*answered true,
       also for a path that fails there); *answered false: go the checked way. */
    int open_kernel_file(const std::string &path, bool follow, bool want_dir, bool *answered);
    /* What read_list holds (see reader.cpp): a filter that says at once
       that most new paths are new, the paths of the last few thousand notes
       in a small table, the older ones sorted by hash. listed_count_: the
       paths these were made for. */
    struct Listed {
        uint64_t hash;
        uint32_t at; /* place in read_list plus one; 0: a free slot */
    };
    std::vector<uint64_t> listed_filter_;
    std::vector<Listed> listed_recent_, listed_sorted_;
    size_t listed_recent_n_ = 0, listed_count_ = 0;
    void relist();
    bool listed(const std::string &path, uint64_t hash) const;
    void list_recent(uint64_t hash, size_t at);
    std::set<std::string> cut_seen_;
    bool hit(const std::string &path);                 /* counts; true when injected (errno set) */
    int root_fd() const;                               /* the kept root descriptor, or -1 */
    int open_path(const std::string &path, int flags); /* inside the root; -1 with errno */
    /* A regular file (a directory: EISDIR) or, with want_dir, a directory
       (anything else: ENOTDIR), open for reading; what it is was learned
       from the one fstat of its O_PATH descriptor. */
    int open_checked(const std::string &path, bool follow, bool want_dir, size_t *size = nullptr);
    /* Whether the root's mount allows no devices (nodev): 1 yes, 0 no, -1
       not yet asked. */
    mutable int nodev_ = -1;
    /* A file opened for reading at once and checked after, where nodev_ says
       no device can be opened (*answered as open_kernel_file's; *size its
       size). */
    int open_nodev_file(const std::string &path, bool follow, size_t *size, bool *answered);
    /* `line`: the read may stop once the first line is in. */
    configd_common::Got read_into(const std::string &path, std::string *out, size_t limit, bool follow,
                                  bool line = false);
    void note(std::string path);
    void note_cut(const std::string &path, size_t limit);
};

/* ---- the probe --------------------------------------------------------------- */

/* Instance numbers kept for the life of the process: a physical path keeps
   its number from probe to probe, a new path gets the driver's next free one. */
struct InstanceMemory {
    std::map<std::string, std::pair<std::string, int>> by_path; /* path -> (driver, instance) */
};

/* A disk the probe found, by the device numbers of the disk and its partitions. */
struct ProbedDisk {
    std::string name;                           /* "c0t0d0", "c2t1d0", "c1d0" */
    std::string block;                          /* Linux name: "sda", "nvme0n1", "vda" */
    dev_t dev = 0;                              /* the whole disk */
    std::map<dev_t, int> partitions;            /* partition device -> partition number */
    std::map<std::string, int> partition_names; /* partition's Linux name ("sda1") -> its number */
};

/* A tape drive: where the machine has it and which Linux node answers for it. */
struct ProbedTape {
    std::string machine_path; /* "/devices/.../st@4,0:bn", the node /dev/rmt/Nbn leads to */
    std::string linux_dev;    /* "/dev/nst0" */
    std::string sysfs;        /* "/sys/class/scsi_tape/nst0" */
};

/* An interface that the kernel lists or that has a device. */
struct ProbedInterface {
    std::string name; /* "eth0" */
    int ifindex = 0;
    bool has_device = false; /* /sys/class/net/NAME/device exists */
    std::string dlpi_device; /* "/dev/eth" (style 2) or "/dev/enxab" (style 1); empty: none */
    uint32_t ppa = 0;        /* style 2: the trailing digits */
};

struct ProbeResult {
    nlohmann::ordered_json description; /* the machine, without its live parts */
    std::vector<ProbedDisk> disks;
    std::vector<ProbedTape> tapes;
    std::vector<ProbedInterface> interfaces;
    std::vector<int> processors;    /* logical processor ids present */
    std::string uevent_seqnum;      /* as read; empty when the file is absent */
    std::vector<std::string> notes; /* what could not be read and why (once each) */
};

/*
 * Reads the machine below r.root(). `memory` carries instance numbers from
 * the previous probe of this process and is updated. Returns true with
 * *out filled; false with a message in *err only when the description could
 * not be made at all. An empty root gives a machine with nothing in it:
 * no firmware, no snapshot, no devices, so that every service reports
 * itself absent as on a system without them.
 */
bool probe_linux(Reader &r, InstanceMemory &memory, ProbeResult *out, std::string *err);

/*
 * Whether `dir` can be a root prefix: an existing directory that holds
 * /sys or /proc (as a directory, or a link to one inside it). "/" always
 * can. false with *why saying what is wrong, the directory named:
 * "DIR does not exist", "DIR is not a directory", "DIR holds no /sys or
 * /proc". A host or tool asks it before its first sample, so that a
 * mistyped root is said as such, not as the absent services of an empty
 * machine. (The layer itself still serves an empty directory as a machine
 * without services, which tests use.)
 */
bool root_holds_machine(const std::string &dir, std::string *why);

/* The descriptor of the last root that root_holds_machine found holding a
   machine, when `root` names that root (trailing '/' aside): the caller owns
   it and gives it to its Reader, so that the root is opened once for the
   check and the probe, and the directory checked is the one read. -1 for
   another root (whose kept descriptor is then closed: it served no start),
   or when none is kept; a descriptor is handed out once. */
int take_checked_root(const std::string &root);

/* ---- what is read live --------------------------------------------------------- */

/* What the live_* calls give when something cannot be read: each answers
   with what it could read and leaves the rest out, as each says below; a
   false or empty answer means nothing usable (or memory ran out), never a
   half-made record. */

/* The kernel's uevent counter, or "" when it cannot be read. */
std::string live_uevent_seqnum(Reader &r);

/* Processor state (P_ONLINE, P_OFFLINE) of each id in `ids`, from
   /sys/devices/system/cpu/online; ids it does not list are off line. When
   the list cannot be read, each processor's own cpuN/online says ("0": off
   line; no file: on line). Empty only when memory ran out. */
std::map<int, int> live_processor_states(Reader &r, const std::vector<int> &ids);

/* The mount table in the machine's mnttab form (five tab-separated fields
   a line), from /proc/self/mountinfo (else /proc/mounts): a mount of a
   probed disk's partition N is "/dev/dsk/NAMEsN", of the whole disk
   "/dev/dsk/NAMEs0"; mount points unescaped; the time is `boot_time`. A
   mount point listed twice keeps its last (topmost) mount. "" when neither
   file can be read (a table without mounts). */
std::string live_mnttab(Reader &r, const std::vector<ProbedDisk> &disks, long long boot_time);

/* Interfaces in ifindex order with their IPv4 addresses (network order; 0
   when none): every IPv4 address under its own name (an alias "eth0:1"
   too), then every interface of `known` with a device that has none. On a
   live reader one answer of the kernel's routing socket (route_interfaces)
   gives the addresses, each interface's index
   and which of `known` are gone since the probe (those are left out);
   below a prefix only `known`, without addresses, by their probed ifindex. */
struct LiveInterface {
    std::string name;
    bool has_addr = false;
    uint32_t addr = 0;
};
std::vector<LiveInterface> live_interfaces(Reader &r, const std::vector<ProbedInterface> &known);

/* The running system's interfaces (name and index, in the kernel's order)
   and IPv4 addresses (under the address's label, else its interface's
   name; network order), from the kernel's routing socket, which stays open
   for the next call: what getifaddrs lists for these, in its order. False
   when the kernel could not be asked. */
struct RouteLink {
    std::string name;
    int index = 0;
};
struct RouteAddr {
    std::string name;
    int index = 0;
    uint32_t addr = 0;
};
bool route_interfaces(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs);
/* route_interfaces, or the same lists from getifaddrs where the routing
   socket cannot be asked. False when neither answered. */
bool running_interfaces(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs);

/* The 6-byte hardware address of an interface of type 1, from
   /sys/class/net/NAME/address. false when it has none. */
bool live_hardware_address(Reader &r, const std::string &ifname, uint8_t addr[6]);

/* Tape state into a tape's device entry of the description: on a live
   reader the real drive (linux_dev) is opened with O_NONBLOCK; busy gives
   "open_error" EBUSY, no tape or an off-line drive EIO, permission denied
   keeps what sysfs said; below a prefix the entry is left as it is. true,
   false only when memory ran out (the entry may then be partly changed). */
bool live_tape_state(Reader &r, const ProbedTape &tape, nlohmann::ordered_json *device);

/* ---- a self-contained description ------------------------------------------------ */

/*
 * Stores what is otherwise read live into res.description, so that it
 * describes the machine alone: processor states, the mount table (the
 * sizes of disk slices from statvfs when the reader is live, else zeros),
 * the interface list with its addresses and, on a live reader, the host
 * names of those addresses, the hardware addresses in the DLPI providers,
 * tape state, and the clock (now; below a prefix the boot time). false with
 * a message in *err when it failed; the description may then be partly
 * frozen.
 */
bool freeze_live(Reader &r, ProbeResult &res, std::string *err);

}  // namespace sysif

#endif
