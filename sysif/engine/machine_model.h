/*
 * sysif/engine/machine_model.h - the simulated machine: what a description says, and the records
 * the sim backend serves from it.
 *
 * A description is read whole into a Machine (sysif/description/load.cpp); only a machine
 * that was read without error gets a system root on disk (sysif/engine/root.cpp) and
 * replaces the one in force (sysif/engine/engine.cpp). Everything here is the layer's own;
 * the library sees only the sif_* calls.
 */
#ifndef CONFIGD_SYSIF_ENGINE_MACHINE_MODEL_H
#define CONFIGD_SYSIF_ENGINE_MACHINE_MODEL_H

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sysif/backend.h"
#include "sysif/engine/linux_facts.h"

/* ---- the device-information snapshot records ------------------------------ */

namespace sysif {
struct Snapshot;
class Policy;
}  // namespace sysif

struct sif_di_prop {
    char *name;
    int type;  /* DI_PROP_TYPE_* or any other code */
    int nints; /* integer properties: values at ints */
    int *ints;
    int nstrings; /* string properties: NUL-separated at strings */
    char *strings;
    int nbytes;  /* byte, unknown and other-typed properties: */
    char *bytes; /* their value's bytes (null when none) */
    struct sif_di_prop *next;
};

struct sif_di_node {
    char *binding;  /* null: none */
    char *bus_addr; /* null: none */
    int instance;
    int driver; /* nonzero: a driver is attached */
    struct sif_di_node *child;
    struct sif_di_node *sibling;
    struct sif_di_prop *props;
    sysif::Snapshot *snap;
};

namespace sysif {

/*
 * One snapshot image per machine, built when the machine is read. sif_di_init
 * hands out its root; the image lives while the machine does or any handed-out
 * root is not yet released, whichever is longer.
 */
struct Snapshot {
    std::vector<sif_di_node> nodes; /* nodes[0] is the root */
    std::vector<sif_di_prop> props;
    /* Storage for every char * and int * above: filled while the machine is
       read, then never grown again, so the pointers into them stay valid. */
    std::vector<char> text_pool;
    std::vector<int> int_pool;
    int handles = 0; /* roots handed out and not released */
    bool machine_alive = true;
};

/* ---- firmware --------------------------------------------------------------- */

enum PromRequest { PR_NEXT, PR_CHILD, PR_GETPROP, PR_NXTPROP, PR_GETCONS, PR_COUNT };

struct PromProp {
    std::string name;
    std::string value; /* the exact bytes */
};

struct PromNode {
    int32_t id = 0;
    int parent = -1, child = -1, sibling = -1; /* indexes into Firmware::nodes */
    std::vector<PromProp> props;
    int errors[PR_COUNT] = {}; /* errno per request, 0 = answer */
};

struct Firmware {
    bool present = false;
    int open_error = 0;
    int busy_tries = 0;
    uint8_t console_flags = 0x04;
    int request_errors[PR_COUNT] = {};
    std::vector<PromNode> nodes; /* pre-order; nodes[0] is the root */
    std::unordered_map<int32_t, int> by_id;
};

/* ---- device nodes ------------------------------------------------------------ */

/* One DLPI answer as the description gives it. */
struct DlpiReply {
    enum Kind { OK, NONE, ERROR_ACK, RAW } kind = OK;
    uint32_t dl_errno = 0, unix_errno = 0; /* ERROR_ACK */
    bool set_prim = false, set_ackprim = false, set_len = false, set_off = false;
    uint32_t prim = 0, ackprim = 0, len = 0, off = 0;
    long short_n = -1; /* >= 0: send only that many bytes */
    std::string raw;   /* RAW: exact control bytes */
};

struct DlpiPpa {
    bool has_addr = false;
    uint8_t addr[6] = {};
    DlpiReply attach, phys;
};

struct Dlpi {
    int style = 2;
    std::map<uint32_t, DlpiPpa> ppas; /* style 2 */
    DlpiPpa self;                     /* style 1 */
    int putmsg_error = 0, getmsg_error = 0;
};

enum DeviceKind { DEV_PLAIN, DEV_OPENPROM, DEV_KMEM, DEV_KSYMS };

struct Device {
    std::string path; /* the machine's absolute path */
    DeviceKind kind = DEV_PLAIN;
    bool chr = true;
    int open_error = 0;
    bool has_dkinfo = false;
    int dkinfo_error = 0;
    uint8_t dkinfo[DKIOCINFO_SIZE] = {};
    bool has_mtget = false;
    int mtget_error = 0;
    uint8_t mtget[MTIOCGET_SIZE] = {};
    bool has_drivetype = false;
    int drivetype_error = 0;
    std::string drivetype;
    bool has_volname = false;
    std::string volname;
    std::unique_ptr<Dlpi> dlpi;

    /* Set when the system root is built: the node's file there (in a lazy
       root mem_ino's number until it is made), its time, and its place in
       the order the root's entries were made. */
    ino_t ino = 0;
    long long mtime = 0;
    size_t seq = 0;
};

/* ---- files, links, mounts ------------------------------------------------------ */

struct Link {
    std::string path;   /* absolute machine path of the link */
    std::string target; /* relative target as written to disk */
    bool dangling = false;
    long long mtime = 0; /* set when the system root is built, */
    size_t seq = 0;      /* with its place in the order of making */
};

struct FileSpec {
    std::string content;
    mode_t mode = 0644;
};

struct Mount {
    std::string special, mount_point, fstype, options;
    long long time = -1; /* -1: the clock at load */
    unsigned long block_size = 1024, blocks = 0, bfree = 0, bavail = 0;
};

/* ---- network, kernel memory ------------------------------------------------------ */

struct Interface {
    std::string name;
    bool has_addr = false;
    uint32_t addr = 0; /* network order */
    int addr_error = 0;
};

struct KmemSegment {
    uint64_t address = 0;
    std::string bytes;
};

enum Fault { F_DI_INIT, F_SOCKET, F_IFNUM, F_IFCONF, F_LOCKF, F_COUNT };

/* sysinfo commands in the order of Machine::sysinfo. */
enum SysinfoKey {
    SK_HOSTNAME,
    SK_MACHINE,
    SK_PLATFORM,
    SK_HW_SERIAL,
    SK_ARCHITECTURE,
    SK_VERSION,
    SK_SYSNAME,
    SK_RELEASE,
    SK_COUNT
};

struct Processor {
    int state = P_ONLINE;
    std::string type, fpu;
    int clock_mhz = 0;
};

/* ---- a lazy root's tables ---------------------------------------------------------- */

/* A device node or link of the machine, answered from memory. */
struct MemRef {
    enum Kind : uint8_t { NODE, LINK } kind = NODE;
    uint32_t index = 0; /* into Machine::devices or Machine::links */
};

/* A directory entry in the order the root makes it. */
struct MemChild {
    enum Kind : uint8_t { DIR, FILE, NODE, LINK } kind = FILE;
    uint32_t index = 0;    /* NODE, LINK: as MemRef */
    std::string_view name; /* its last component */
};

/* A directory that holds nodes or links: everything it holds by plan, in order. */
struct MemDir {
    std::vector<MemChild> kids;
};

/* The inode number a lazy root gives a node or link: never one of a real file's. */
inline ino_t mem_ino(const MemRef &r) {
    return static_cast<ino_t>((uint64_t{1} << 62) + (uint64_t{r.kind} << 32) + r.index);
}

/* ---- the machine ---------------------------------------------------------------- */

struct Machine {
    std::string file;                  /* the description's path, for messages */
    std::vector<std::string> warnings; /* what the file likely did not mean, with file and place */

    bool has_sysinfo[SK_COUNT] = {};
    std::string sysinfo[SK_COUNT];
    bool clock_given = false;
    long long clock_now = 1000000000;
    std::map<int, Processor> processors;
    Firmware fw;
    bool has_kernel = false;
    int di_init_error = 0;
    Snapshot *snap = nullptr;    /* owned unless handed out past our life */
    std::vector<Device> devices; /* in the order of the file; paths are unique */
    std::vector<Link> links;
    std::vector<std::string> dirs;
    std::map<std::string, FileSpec> files;
    /* The "linux" section; when it has entries, files also holds their
       rendering at linux_facts_path. */
    LinuxFacts linux_facts;
    std::vector<Mount> mounts;
    std::vector<Interface> interfaces;
    std::map<uint32_t, std::string> hosts;
    bool has_kmem = false, has_ksyms = false;
    std::vector<KmemSegment> kmem; /* sorted by address */
    std::map<std::string, unsigned long> ksyms;
    int faults[F_COUNT] = {};
    bool standard_dirs = true;

    /* Set when the system root is built. */
    std::string root; /* real path of the system root, no trailing '/' */
    pid_t owner = 0;  /* only this process removes the root */
    dev_t root_dev = 0;
    std::unordered_map<ino_t, Device *> by_ino;
    /* A lazy root (root.cpp): the device nodes and links are answered from
       the tables below and are not on disk; directories and files are.
       materialise_root() makes the entries and clears `lazy`. */
    bool lazy = false;
    std::unordered_map<std::string_view, MemRef> mem;      /* nodes and links by machine path */
    std::unordered_map<std::string_view, MemDir> mem_dirs; /* directories that hold any */
    std::unordered_set<std::string_view> dir_paths;        /* every directory of the root */
    std::deque<std::string> mem_names;                     /* storage of the views above */
    uid_t root_uid = 0;
    gid_t root_gid = 0;
    mode_t node_mode = 0644; /* a node's permissions, as the umask left them at the build */
    long long built_at = 0;  /* the real time of the build: the entries' change time */
    /* The mounts by mount point (the first of each), made at the first
       statvfs: the mount list does not change while the machine lives. */
    std::unordered_map<std::string, const Mount *> mount_by_point;
    bool mounts_indexed = false;
    int busy_left = 0;

    /* How the machine meets the running system (engine.h); null: a
       simulated machine. */
    std::shared_ptr<Policy> policy;

    Machine() = default;
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine();
};

/*
 * Reads a description from text. Returns the machine, or null with a
 * message naming `name` and the place in the description in *err. Never
 * throws.
 */
std::unique_ptr<Machine> parse_machine(const char *text, size_t len, const std::string &name,
                                       std::string *err);

/* Reads the description file at path (parse_machine of its contents). */
std::unique_ptr<Machine> read_machine(const char *path, std::string *err);

/*
 * Builds m's system root on disk: lazy (its nodes and links in m's tables)
 * unless prev's root has its entries on disk. `prev` is the machine being
 * replaced or null: files the host wrote into its root are carried over and modification
 * times move forward where entries differ. Directories of prev's root that
 * stay as they are move into m's root; prev's root keeps the rest, to be
 * removed with prev. Returns true, or false with a message in *err: nothing
 * of m's root is left on disk then, and prev's root has its entries back.
 * Never throws.
 */
bool build_root(Machine &m, const Machine *prev, long long now, std::string *err);

/*
 * Makes the device nodes and links of m's lazy root on disk, each directory
 * listing them as a root built with them would, with their times, and keeps
 * the directories' times; from then on the root is an ordinary one (lazy
 * cleared, by_ino filled). True when m's root is not lazy. False with a
 * message: what was made is removed again and the root stays lazy.
 */
bool materialise_root(Machine &m, std::string *err);

/* Removes a system root directory and everything below it. */
void remove_root(const std::string &root);

/*
 * Reads the whole file `name` (relative to dirfd, or absolute) into *out,
 * not following a link as its last component and never waiting on a pipe.
 * true at its end; false with errno set when it cannot be opened or read,
 * or (EFBIG) when it holds more than `limit` bytes, *out then partly filled.
 */
bool read_whole_at(int dirfd, const char *name, std::string *out, size_t limit = SIZE_MAX);

/*
 * For tests: makes the next builds of a root fail, as if the file system
 * answered EIO, at one step of a replacement: after the directories are in
 * place (some taken over from the old root), after the entries are made,
 * or after the old entries are put aside. RF_NONE (the default): never.
 */
enum RootFault { RF_NONE, RF_AFTER_DIRS, RF_AFTER_ENTRIES, RF_AFTER_ASIDE };
extern RootFault root_fault;

/* errno names as the description writes them: the value, or 0. */
int errno_by_name(std::string_view name);

}  // namespace sysif

#endif
