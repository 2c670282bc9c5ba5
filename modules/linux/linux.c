/*
 * linux.c - linux.so.2, the platform module of Linux machines.
 *
 * A machine that the native backend reads (and a capture of one) carries the
 * facts that the Linux probe gathered as one file of its system root,
 * "/etc/configd/linux-facts", in the text node format: one tree below the
 * entry "linux-facts" with an entry per disk, PCI function, NUMA node,
 * package, cache, processor, memory device and so on. The module is chosen
 * for every machine that has that file; a machine without it keeps the
 * generic module.
 *
 * It is the generic module (the library in modules/generic, which it links)
 * with the facts placed on top: the nodes the generic module makes keep their
 * names and the properties the library writes; the module adds properties
 * to processors, PCI functions, disks, memory modules and interfaces, and
 * adds nodes of its own below the system node (packages with their clusters,
 * cores and caches, NUMA nodes, firmware and chassis identity, USB and
 * persistent memory devices). docs/modules.md lists every node and property.
 *
 * Written in C; every toolkit call may end the sample with a longjmp, so all
 * working state is file-scope and the next sample releases or rebuilds what
 * an abandoned one left.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/networks.h"
#include "configd/pti.h"
#include "configd/system.h"
#include "configd/textif.h"

#include "generic.h"

const char generic_module_name[] = "linux";

/* The facts file of the machine's system root, and the name of its root entry. */
static const char facts_path[] = "/etc/configd/linux-facts";
static const char facts_root_name[] = "linux-facts";

/* Highest logical processor id in a processor list, as the probe takes them. */
#define LX_MAX_CPU 65535
/* Longest name of a node this module names after a Linux name ("usb-device(1-1.4)"). */
#define LX_MAX_NAME 96

/* ======================================================================== */
/* The facts                                                                */
/* ======================================================================== */

/*
 * facts_row is the converted text: the root "linux-facts" and its children,
 * one per fact. facts_index maps a key to the fact node it names:
 *
 *   "pci:PATH", "disk:PATH"   a PCI function or disk by its physical path
 *   "cpu:N"                   a logical processor by its id
 *   "net:NAME"                an interface by its name
 *   "ib:ADDRESS", "gpu:ADDRESS"  an InfiniBand device or GPU by its PCI address
 *
 * Both are rebuilt when the file changes. facts_building stays set while they
 * are built: a rebuild that ended fatally is found at the next read, which
 * drops what it left and reads the file again.
 */
static devtree_node *facts_row;
static htable_t facts_index;
static file_image facts_img; /* mtime of the file the facts were read from */
static char *facts_text;     /* the converter's working copy */
static int facts_building;

static size_t dimm_taken_len;

static void drop_facts(void) {
    /* The memory modules' marks point into the facts. */
    dimm_taken_len = 0;
    free(facts_text);
    facts_text = NULL;
    free(facts_img.buf);
    facts_img.buf = NULL;
    facts_img.mtime = 0;
    if (facts_index != NULL) h_destroy(facts_index, NULL);
    facts_index = NULL;
    free_devtree(facts_row);
    facts_row = NULL;
    facts_building = 0;
}

/* The value of a property of a fact, or null when it has none. */
static const char *fv(devtree_node *f, const char *name) {
    devtree_prop *p = devtree_getprop(f, name);
    return p != NULL ? p->dp_value : NULL;
}

/* A decimal number of at most 20 digits that fits 64 bits into *out: 1, else 0. */
static int parse_u64(const char *s, unsigned long long *out) {
    if (s == NULL || *s < '0' || *s > '9') return 0;
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned d = (unsigned)(*s - '0');
        if (v > (ULLONG_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    if (*s != '\0') return 0;
    *out = v;
    return 1;
}

/* A decimal id of 0..max into *out: 1, else 0. */
static int parse_id(const char *s, unsigned max, unsigned *out) {
    unsigned long long v;
    if (!parse_u64(s, &v) || v > max) return 0;
    *out = (unsigned)v;
    return 1;
}

/*
 * Longest key of the facts index: a prefix and a fact's value, which the
 * facts text holds to 255 bytes.
 */
#define LX_MAX_KEY 300

/* Enters a fact under PREFIX + TEXT; a key met before keeps its first fact. */
static void index_fact(const char *prefix, const char *text, devtree_node *f) {
    char key[LX_MAX_KEY];
    if (text == NULL || *text == '\0') return;
    int n = snprintf(key, sizeof(key), "%s%s", prefix, text);
    if (n < 0 || (size_t)n >= sizeof(key) || h_lookup(facts_index, key) != NULL) return;
    h_enter(facts_index, key, f, NULL);
}

static void index_facts(void) {
    facts_index = h_create(257);
    for (devtree_node *f = facts_row->dt_child; f != NULL; f = f->dt_next) {
        const char *kind = f->dt_name;
        if (strcmp(kind, "pci-function") == 0) {
            index_fact("pci:", fv(f, "path"), f);
        } else if (strcmp(kind, "disk") == 0) {
            index_fact("disk:", fv(f, "path"), f);
        } else if (strcmp(kind, "processor") == 0) {
            unsigned id;
            if (parse_id(fv(f, "id"), LX_MAX_CPU, &id)) index_fact("cpu:", itoa((int)id), f);
        } else if (strcmp(kind, "network") == 0) {
            index_fact("net:", fv(f, "name"), f);
        } else if (strcmp(kind, "infiniband") == 0) {
            index_fact("ib:", fv(f, "pci-address"), f);
        } else if (strcmp(kind, "gpu") == 0) {
            index_fact("gpu:", fv(f, "pci-address"), f);
        }
    }
}

/* The fact stored under PREFIX + TEXT, or null. */
static devtree_node *fact_for(const char *prefix, const char *text) {
    if (facts_index == NULL || text == NULL) return NULL;
    char key[LX_MAX_KEY];
    int n = snprintf(key, sizeof(key), "%s%s", prefix, text);
    if (n < 0 || (size_t)n >= sizeof(key)) return NULL;
    return (devtree_node *)h_lookup(facts_index, key);
}

/*
 * Brings the facts up to date with the file. A machine without the file has
 * no facts (the module then does what the generic module does). The file is
 * read again only when its modification time moved; a file that is not a
 * facts text is said once per version of it and gives no facts.
 */
static void refresh_facts(void) {
    if (facts_building) drop_facts();
    struct stat st;
    if (sif_stat(facts_path, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (facts_row != NULL || facts_img.mtime != 0) drop_facts();
        return;
    }
    /*
     * A file not newer than the one read is not read again; the stat above
     * already tells, so a steady sample costs that one call.
     */
    if (facts_img.mtime != 0 && st.st_mtime <= facts_img.mtime) return;
    facts_img.buf = NULL;
    int n = read_file(facts_path, &facts_img);
    /* -1: unreadable even after read_file's retries; the last facts stay. */
    if (n < 0) return;
    facts_building = 1;
    time_t mtime = facts_img.mtime;
    free(facts_text);
    facts_text = facts_img.buf;
    facts_img.buf = NULL;
    if (facts_index != NULL) h_destroy(facts_index, NULL);
    facts_index = NULL;
    free_devtree(facts_row);
    facts_row = NULL;
    dimm_taken_len = 0;
    devtree_node *row = t_convertdata(&facts_text);
    free(facts_text);
    facts_text = NULL;
    if (row != NULL && (strcmp(row->dt_name, facts_root_name) != 0 || row->dt_next != NULL)) {
        _error2("linux: %s: not a facts text (no single root entry \"%s\"); facts left out\n", facts_path,
                facts_root_name);
        free_devtree(row);
        row = NULL;
    }
    facts_row = row;
    if (facts_row != NULL) index_facts();
    facts_img.mtime = mtime;
    facts_building = 0;
}

/* ======================================================================== */
/* Texts                                                                    */
/* ======================================================================== */

/* Sets name = value on the node unless the value is missing or empty. */
static void put(devtree_node *dn, const char *name, const char *value) {
    if (value != NULL && *value != '\0') devtree_addprop(dn, name, value);
}

/* A fact's property copied to the node under another name (the fact's name when null). */
typedef struct prop_copy {
    const char *fact;
    const char *node;
} prop_copy;

static void put_all(devtree_node *dn, devtree_node *f, const prop_copy *table, size_t count) {
    for (size_t i = 0; i < count; i++)
        put(dn, table[i].node ? table[i].node : table[i].fact, fv(f, table[i].fact));
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/*
 * A size in bytes as a person reads it, into buf (at least 32 bytes): with
 * decimal units (kB, MB, GB, TB, PB, EB) as disks are sold, or binary ones
 * (KiB, MiB, ...) for memory and caches, which come in powers of two. Below
 * ten units one decimal is shown ("8.6 GB"), else whole units ("500 GB");
 * sizes are rounded to the nearest shown digit. Under one unit: "N bytes".
 */
static void human_size(unsigned long long bytes, int binary, char *buf, size_t size) {
    static const char *const dec[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    static const char *const bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const unsigned long long base = binary ? 1024 : 1000;
    if (bytes < base) {
        snprintf(buf, size, "%llu bytes", bytes);
        return;
    }
    int u = 0;
    long double v = (long double)bytes / (long double)base;
    while (v >= (long double)base - 0.5L && u < 5) {
        v /= (long double)base;
        u++;
    }
    const char *unit = binary ? bin[u] : dec[u];
    if (v < 9.95L)
        snprintf(buf, size, "%.1Lf %s", v, unit);
    else
        snprintf(buf, size, "%.0Lf %s", v, unit);
}

/* size-bytes of the fact and its human text under "size" (or `human`) on the node. */
static void put_size(devtree_node *dn, devtree_node *f, const char *human, int binary) {
    unsigned long long bytes;
    const char *text = fv(f, "size-bytes");
    if (!parse_u64(text, &bytes)) return;
    char buf[48];
    human_size(bytes, binary, buf, sizeof(buf));
    devtree_addprop(dn, "size-bytes", text);
    devtree_addprop(dn, human, buf);
}

/*
 * A hardware address in the usual form: each octet two lower-case hex
 * digits, joined by ':'. Reads the form with one or two digits an octet
 * ("2:fc:0:0:0:1") and writes buf (at least 61 bytes); 1, or 0 when the
 * text is not 1 to 20 octets.
 */
static int usual_address(const char *s, char *buf, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t out = 0;
    int octets = 0;
    while (*s != '\0') {
        unsigned v = 0;
        int digits = 0;
        for (; digits < 3; s++, digits++) {
            char c = *s;
            unsigned d;
            if (c >= '0' && c <= '9')
                d = (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = (unsigned)(c - 'A' + 10);
            else
                break;
            v = v * 16 + d;
        }
        if (digits == 0 || digits > 2 || octets == 20 || out + 3 > size) return 0;
        if (octets > 0) buf[out++] = ':';
        buf[out++] = hex[v >> 4];
        buf[out++] = hex[v & 15];
        octets++;
        if (*s == ':')
            s++;
        else if (*s != '\0')
            return 0;
        if (*s == '\0' && s[-1] == ':') return 0;
    }
    if (octets == 0 || out >= size) return 0;
    buf[out] = '\0';
    return 1;
}

/*
 * A name this module puts into a node name: letters, digits and ". _ -"
 * only, 1 to LX_MAX_NAME - 24 characters, so that no name can carry the
 * parentheses, blanks or separators of the tree's own names.
 */
static int plain_name(const char *s) {
    size_t n = 0;
    if (s == NULL) return 0;
    for (; s[n] != '\0'; n++) {
        char c = s[n];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return 0;
    }
    return n > 0 && n <= LX_MAX_NAME - 24;
}

/* ======================================================================== */
/* Processor lists                                                          */
/* ======================================================================== */

/*
 * A processor list as the kernel writes it ("0-7,16-23") in one canonical
 * form, so that two lists of the same processors compare equal as texts:
 * ascending, each run of consecutive ids one range. Null when the text is no
 * list (empty parts, a range that runs backwards, an id past LX_MAX_CPU).
 * The caller frees the result.
 */
static unsigned char cpu_bits[(LX_MAX_CPU + 1) / 8];

static int cpu_bit(unsigned i) { return (cpu_bits[i / 8] >> (i % 8)) & 1; }

/*
 * Marks the ids of the list in cpu_bits and sets *lo and *hi to the lowest
 * and highest; 1, or 0 when the text is no list. Bits are set only between
 * *lo and *hi either way, so that the caller clears that range alone.
 */
static int mark_cpus(const char *s, unsigned *lo, unsigned *hi) {
    *lo = LX_MAX_CPU;
    *hi = 0;
    for (;;) {
        char *end;
        if (*s < '0' || *s > '9') return 0;
        errno = 0;
        unsigned long a = strtoul(s, &end, 10), b = a;
        s = end;
        if (*s == '-') {
            s++;
            if (*s < '0' || *s > '9') return 0;
            b = strtoul(s, &end, 10);
            s = end;
        }
        if (errno != 0 || a > LX_MAX_CPU || b > LX_MAX_CPU || b < a) return 0;
        if (a < *lo) *lo = (unsigned)a;
        if (b > *hi) *hi = (unsigned)b;
        for (unsigned long i = a; i <= b; i++) cpu_bits[i / 8] |= (unsigned char)(1u << (i % 8));
        if (*s == '\0') return 1;
        if (*s != ',') return 0;
        s++;
    }
}

static char *canonical_cpus(const char *list) {
    unsigned lo, hi;
    if (list == NULL || *list == '\0') return NULL;
    int ok = mark_cpus(list, &lo, &hi);
    char *out = NULL;
    if (ok) {
        /* Runs only merge and repeats only vanish, so the canonical text is never the longer. */
        size_t cap = strlen(list) + 1, len = 0;
        out = (char *)cfmalloc(cap);
        out[0] = '\0';
        for (unsigned i = lo; i <= hi && out != NULL; i++) {
            if (!cpu_bit(i)) continue;
            unsigned j = i;
            while (j < hi && cpu_bit(j + 1)) j++;
            int n = j > i ? snprintf(out + len, cap - len, "%s%u-%u", len ? "," : "", i, j)
                          : snprintf(out + len, cap - len, "%s%u", len ? "," : "", i);
            if (n < 0 || (size_t)n >= cap - len) {
                free(out);
                out = NULL;
                break;
            }
            len += (size_t)n;
            i = j;
        }
    }
    if (lo <= hi) memset(cpu_bits + lo / 8, 0, hi / 8 - lo / 8 + 1);
    return out;
}

/*
 * Room for one more element in a table of len elements: the table itself
 * while it has room, else a copy of twice its size, the old one released
 * only once the copy exists (exhausted memory leaves the table as it was).
 */
static void *room_for_one(void *table, size_t len, size_t *cap, size_t elem) {
    if (len < *cap) return table;
    size_t n = *cap ? *cap * 2 : 16;
    void *grown = cfcalloc(n, elem);
    if (len) memcpy(grown, table, len * elem);
    free(table);
    *cap = n;
    return grown;
}

/* ======================================================================== */
/* Facts on the generic module's nodes                                      */
/* ======================================================================== */

static const prop_copy pci_copies[] = {
    {"address", "linux-name"},
    {"address", "pci-address"},
    {"vendor-id", NULL},
    /* "device-id" is the library's, the firmware's id in decimal; the hexadecimal one goes beside it. */
    {"device-id", "pci-device-id"},
    {"subsystem-vendor-id", NULL},
    {"subsystem-device-id", NULL},
    {"class", "class-code"},
    {"revision", NULL},
    {"vendor-name", NULL},
    {"device-name", NULL},
    {"link-speed", NULL},
    {"link-width", NULL},
    {"numa-node", NULL},
    {"slot", NULL},
    {"driver", NULL},
};

static const prop_copy cpu_copies[] = {
    {"model", NULL}, {"package", NULL},   {"cluster", NULL},
    {"core", NULL},  {"numa-node", NULL}, {"max-mhz", NULL},
};

static const prop_copy ib_copies[] = {
    {"name", "infiniband-device"},
    {"node-guid", NULL},
    {"sys-image-guid", NULL},
    {"node-type", "infiniband-node-type"},
    {"firmware", "infiniband-firmware"},
};

static const prop_copy dimm_copies[] = {
    {"bank", NULL},
    {"type", "memory-type"},
    {"form-factor", NULL},
    {"speed-mts", NULL},
    {"configured-speed-mts", NULL},
    {"data-width", NULL},
    {"manufacturer", NULL},
    {"part-number", NULL},
    {"serial", NULL},
    {"asset-tag", NULL},
    {"rank", NULL},
};

/*
 * The memory devices that this sample's dimm nodes took: a dimm node takes
 * the first memory device of its locator that no dimm node took before, so
 * that two modules of one locator text each get their own. Cleared in slot 6.
 */
static devtree_node **dimm_taken;
static size_t dimm_taken_cap;

static int dimm_is_taken(devtree_node *f) {
    for (size_t i = 0; i < dimm_taken_len; i++)
        if (dimm_taken[i] == f) return 1;
    return 0;
}

static void dimm_take(devtree_node *f) {
    dimm_taken =
        (devtree_node **)room_for_one(dimm_taken, dimm_taken_len, &dimm_taken_cap, sizeof(*dimm_taken));
    dimm_taken[dimm_taken_len++] = f;
}

static void put_memory_device(devtree_node *dn, devtree_node *f) {
    put_all(dn, f, dimm_copies, COUNT(dimm_copies));
    put_size(dn, f, "size", 1);
}

/* A dimm node (the memory module the firmware copy names by its locator in "chip"). */
static void dimm_facts(devtree_node *dn, const prom_node *pn) {
    prom_prop *chip = prop_of(pn, "chip");
    if (chip == NULL || chip->value == NULL || facts_row == NULL) return;
    size_t n = text_len(chip->value);
    for (devtree_node *f = facts_row->dt_child; f != NULL; f = f->dt_next) {
        if (strcmp(f->dt_name, "memory-device") != 0 || dimm_is_taken(f)) continue;
        const char *loc = fv(f, "locator");
        if (loc == NULL || strlen(loc) != n || memcmp(loc, chip->value->oprom_array, n) != 0) continue;
        dimm_take(f);
        put_memory_device(dn, f);
        return;
    }
}

/*
 * Slot 3: the generic naming and processors, then the facts of the node: a
 * PCI function by its physical path (with its InfiniBand device and its GPU
 * by the function's address), a processor by its id, a memory module by its
 * locator.
 */
static int linux_copy_node(devtree_node *dn, prom_node *pn) {
    if (dn == NULL || pn == NULL) return 0;
    default_copy_node(dn, pn);
    if (facts_row == NULL) return 0;
    devtree_node *f = fact_for("pci:", path_of(pn));
    if (f != NULL) {
        put_all(dn, f, pci_copies, COUNT(pci_copies));
        const char *addr = fv(f, "address");
        devtree_node *ib = fact_for("ib:", addr);
        if (ib != NULL) put_all(dn, ib, ib_copies, COUNT(ib_copies));
        devtree_node *gpu = fact_for("gpu:", addr);
        if (gpu != NULL) put(dn, "drm-card", fv(gpu, "name"));
    }
    devtree_prop *id = devtree_getprop(dn, "processor-id");
    if (id != NULL && dn->dt_name != NULL && strcmp(dn->dt_name, "cpu-unit") == 0) {
        devtree_node *cpu = fact_for("cpu:", id->dp_value);
        if (cpu != NULL) put_all(dn, cpu, cpu_copies, COUNT(cpu_copies));
    }
    if (dn->dt_name != NULL && strcmp(dn->dt_name, "dimm") == 0) dimm_facts(dn, pn);
    return 0;
}

/* ======================================================================== */
/* Nodes of the module's own (slot 9)                                       */
/* ======================================================================== */

/*
 * Processor lists of the packages, clusters and cores made in this sample,
 * in canonical form, each to its node, so that a cache goes below the
 * smallest of them that its processors make up. Emptied when slot 9 ends;
 * one that an abandoned sample left is emptied at the next.
 */
static htable_t cpus_owner;
static char **owner_keys;
static size_t owner_len, owner_cap;

/*
 * A canonical processor list on its way to its node and the table of
 * owners; one that a fatal exit left is released by the next.
 */
static char *pending_cpus;

static void free_owners(void) {
    free(pending_cpus);
    pending_cpus = NULL;
    if (cpus_owner != NULL) h_destroy(cpus_owner, NULL);
    cpus_owner = NULL;
    for (size_t i = 0; i < owner_len; i++) free(owner_keys[i]);
    owner_len = 0;
}

/*
 * The node's processors (pending_cpus, which the table of keys takes over)
 * become a cache's home; a later, smaller node of the same list wins.
 */
static void own_cpus(devtree_node *dn) {
    owner_keys = (char **)room_for_one(owner_keys, owner_len, &owner_cap, sizeof(*owner_keys));
    char *key = pending_cpus;
    owner_keys[owner_len++] = key;
    pending_cpus = NULL;
    if (cpus_owner == NULL) cpus_owner = h_create(127);
    h_enter(cpus_owner, key, dn, NULL);
}

/* A child of parent named `name` exactly, or null. */
static devtree_node *child_named(devtree_node *parent, const char *name) {
    for (devtree_node *c = parent->dt_child; c != NULL; c = c->dt_next)
        if (c->dt_name != NULL && strcmp(c->dt_name, name) == 0) return c;
    return NULL;
}

/* A child of parent named `name` with that "instance", or null. */
static devtree_node *child_instance(devtree_node *parent, const char *name, const char *instance) {
    for (devtree_node *c = parent->dt_child; c != NULL; c = c->dt_next) {
        if (c->dt_name == NULL || strcmp(c->dt_name, name) != 0) continue;
        devtree_prop *p = devtree_getprop(c, "instance");
        if (p != NULL && strcmp(p->dp_value, instance) == 0) return c;
    }
    return NULL;
}

/*
 * A node named by its id, below the system node: "instance" = the id, so
 * that post-processing names it NAME(ID) with that short path name. Null
 * when the id is no id or a node of that name and id exists already (the
 * first fact wins; the others are said).
 */
static devtree_node *id_node(devtree_node *parent, const char *name, devtree_node *f, unsigned max) {
    unsigned id;
    if (!parse_id(fv(f, "id"), max, &id)) {
        _error2("linux: %s: %s without a usable id; left out\n", facts_path, f->dt_name);
        return NULL;
    }
    const char *inst = itoa((int)id);
    if (child_instance(parent, name, inst) != NULL) {
        _error2("linux: %s: second %s %u; left out\n", facts_path, f->dt_name, id);
        return NULL;
    }
    devtree_node *dn = insert_devtree_node(parent, NULL, name);
    devtree_addprop(dn, "instance", inst);
    return dn;
}

/*
 * A node named "NAME(ID)" itself, for the levels whose ids count within their
 * parent (cores of a package, clusters): its path name then runs through the
 * parent's ("package(0).core(3)"), so that two packages' core 0 stay apart.
 */
static devtree_node *local_node(devtree_node *parent, const char *name, devtree_node *f) {
    unsigned id;
    char buf[LX_MAX_NAME];
    if (!parse_id(fv(f, "id"), INT_MAX, &id)) {
        _error2("linux: %s: %s without a usable id; left out\n", facts_path, f->dt_name);
        return NULL;
    }
    snprintf(buf, sizeof(buf), "%s(%u)", name, id);
    if (child_named(parent, buf) != NULL) {
        _error2("linux: %s: second %s %u in one %s; left out\n", facts_path, f->dt_name, id, parent->dt_name);
        return NULL;
    }
    return insert_devtree_node(parent, NULL, buf);
}

/* A node named "KIND(LINUX-NAME)" below the system node, for devices Linux names itself. */
static devtree_node *named_node(devtree_node *root, const char *kind, devtree_node *f) {
    const char *name = fv(f, "name");
    char buf[LX_MAX_NAME];
    if (!plain_name(name)) return NULL;
    snprintf(buf, sizeof(buf), "%s(%s)", kind, name);
    if (child_named(root, buf) != NULL) return NULL;
    devtree_node *dn = insert_devtree_node(root, NULL, buf);
    devtree_addprop(dn, "linux-name", name);
    return dn;
}

/* "cpus" in canonical form; with `home` set the node may take the caches of its processors. */
static void put_cpus(devtree_node *dn, devtree_node *f, int home) {
    free(pending_cpus);
    pending_cpus = canonical_cpus(fv(f, "cpus"));
    if (pending_cpus == NULL) return;
    devtree_addprop(dn, "cpus", pending_cpus);
    if (home) {
        own_cpus(dn);
    } else {
        free(pending_cpus);
        pending_cpus = NULL;
    }
}

/* Counts the cores and logical processors of a package as its nodes show them. */
static void count_package(devtree_node *pkg) {
    unsigned cores = 0;
    for (devtree_node *c = pkg->dt_child; c != NULL; c = c->dt_next) {
        if (strncmp(c->dt_name, "core(", 5) == 0) cores++;
        if (strncmp(c->dt_name, "cluster(", 8) == 0)
            for (devtree_node *k = c->dt_child; k != NULL; k = k->dt_next)
                if (strncmp(k->dt_name, "core(", 5) == 0) cores++;
    }
    if (cores > 0) devtree_addprop(pkg, "cores", itoa((int)cores));
}

/*
 * The packages with their clusters and cores, as the facts nest them
 * (package, cluster at depth 2, core at depth 2 or 3).
 */
static void add_package(devtree_node *root, devtree_node *f) {
    devtree_node *pkg = id_node(root, "package", f, INT_MAX);
    if (pkg == NULL) return;
    put(pkg, "model", fv(f, "model"));
    put_cpus(pkg, f, 1);
    for (devtree_node *c = f->dt_child; c != NULL; c = c->dt_next) {
        if (strcmp(c->dt_name, "cluster") == 0) {
            devtree_node *cl = local_node(pkg, "cluster", c);
            if (cl == NULL) continue;
            put_cpus(cl, c, 1);
            for (devtree_node *k = c->dt_child; k != NULL; k = k->dt_next) {
                if (strcmp(k->dt_name, "core") != 0) continue;
                devtree_node *core = local_node(cl, "core", k);
                if (core == NULL) continue;
                put_cpus(core, k, 1);
            }
        } else if (strcmp(c->dt_name, "core") == 0) {
            devtree_node *core = local_node(pkg, "core", c);
            if (core == NULL) continue;
            put_cpus(core, c, 1);
        }
    }
    count_package(pkg);
}

static const prop_copy cache_copies[] = {
    {"level", NULL},
    {"type", "cache-type"},
    {"line-bytes", NULL},
    {"ways", NULL},
};

/* A cache below the package, cluster or core whose processors it serves, else below the system node. */
static void add_cache(devtree_node *root, devtree_node *f, int index) {
    devtree_node *home = root;
    char *canon = canonical_cpus(fv(f, "cpus"));
    if (canon != NULL && cpus_owner != NULL) {
        devtree_node *owner = (devtree_node *)h_lookup(cpus_owner, canon);
        if (owner != NULL) home = owner;
    }
    free(canon);
    devtree_node *dn = insert_devtree_node(home, NULL, "cache");
    devtree_addprop(dn, "instance", itoa(index));
    put_all(dn, f, cache_copies, COUNT(cache_copies));
    put_size(dn, f, "size", 1);
    put_cpus(dn, f, 0);
}

static void add_numa_node(devtree_node *root, devtree_node *f) {
    devtree_node *dn = id_node(root, "numa-node", f, INT_MAX);
    if (dn == NULL) return;
    put_cpus(dn, f, 0);
    unsigned long long bytes;
    const char *mem = fv(f, "memory-bytes");
    if (parse_u64(mem, &bytes)) {
        char buf[48];
        human_size(bytes, 1, buf, sizeof(buf));
        devtree_addprop(dn, "memory-bytes", mem);
        devtree_addprop(dn, "memory", buf);
    }
    put(dn, "distances", fv(f, "distances"));
}

/* The firmware and chassis identity: one node per part that the facts name. */
typedef struct identity_part {
    const char *node;
    prop_copy props[6]; /* ended by the first empty entry */
} identity_part;

static const identity_part identity_parts[] = {
    {"bios",
     {{"bios-vendor", "vendor"},
      {"bios-version", "version"},
      {"bios-date", "date"},
      {"bios-release", "release"}}},
    {"baseboard",
     {{"board-vendor", "vendor"},
      {"board-name", "model"},
      {"board-version", "version"},
      {"board-serial", "serial"},
      {"board-asset-tag", "asset-tag"}}},
    {"chassis",
     {{"chassis-vendor", "vendor"},
      {"chassis-type", "chassis-type-code"},
      {"chassis-version", "version"},
      {"chassis-serial", "serial"},
      {"chassis-asset-tag", "asset-tag"}}},
};

/*
 * The chassis types of the system management firmware's enclosure record,
 * by their code (1 to 36), as the standard names them.
 */
static const char *const chassis_types[] = {
    NULL,
    "Other",
    "Unknown",
    "Desktop",
    "Low Profile Desktop",
    "Pizza Box",
    "Mini Tower",
    "Tower",
    "Portable",
    "Laptop",
    "Notebook",
    "Hand Held",
    "Docking Station",
    "All in One",
    "Sub Notebook",
    "Space-saving",
    "Lunch Box",
    "Main Server Chassis",
    "Expansion Chassis",
    "SubChassis",
    "Bus Expansion Chassis",
    "Peripheral Chassis",
    "RAID Chassis",
    "Rack Mount Chassis",
    "Sealed-case PC",
    "Multi-system chassis",
    "Compact PCI",
    "Advanced TCA",
    "Blade",
    "Blade Enclosure",
    "Tablet",
    "Convertible",
    "Detachable",
    "IoT Gateway",
    "Embedded PC",
    "Mini PC",
    "Stick PC",
};

/* The product's own identity goes on the system node, beside the library's "serial_number". */
static const prop_copy product_copies[] = {
    {"sys-vendor", "product-vendor"},
    {"product-name", NULL},
    {"product-version", NULL},
    {"product-serial", NULL},
    {"product-uuid", NULL},
    {"product-family", NULL},
    {"product-sku", NULL},
};

static void add_identity(devtree_node *root, devtree_node *f) {
    /* One identity per machine: a second dmi fact adds nothing. */
    for (size_t i = 0; i < COUNT(identity_parts); i++)
        if (child_named(root, identity_parts[i].node) != NULL) return;
    for (size_t i = 0; i < COUNT(identity_parts); i++) {
        const identity_part *part = &identity_parts[i];
        int any = 0;
        for (size_t k = 0; k < COUNT(part->props) && part->props[k].fact; k++) {
            const char *v = fv(f, part->props[k].fact);
            any |= v != NULL && *v != '\0';
        }
        if (!any) continue;
        devtree_node *dn = insert_devtree_node(root, NULL, part->node);
        for (size_t k = 0; k < COUNT(part->props) && part->props[k].fact; k++)
            put(dn, part->props[k].node, fv(f, part->props[k].fact));
    }
    unsigned code;
    devtree_node *chassis = child_named(root, "chassis");
    if (chassis != NULL && parse_id(fv(f, "chassis-type"), COUNT(chassis_types) - 1, &code) && code > 0)
        devtree_addprop(chassis, "chassis-type", chassis_types[code]);
    put_all(root, f, product_copies, COUNT(product_copies));
}

static const prop_copy usb_copies[] = {
    {"vendor-id", NULL}, {"product-id", NULL}, {"class", "usb-class"}, {"manufacturer", NULL},
    {"product", NULL},   {"serial", NULL},     {"speed-mbps", NULL},   {"version", "usb-version"},
};

/* Persistent memory and DAX devices: the node's kind by the fact's. */
typedef struct sized_kind {
    const char *fact;
    const char *node;
} sized_kind;

static const sized_kind sized_kinds[] = {
    {"pmem-region", "pmem-region"},
    {"pmem-device", "pmem-device"},
    {"dax-device", "dax-device"},
};

/*
 * Slot 9: the memory total as the generic module raises it, then the nodes
 * of the facts that the firmware copy has no node for, below the system
 * node. The packages are placed first, wherever the facts list them, so
 * that each cache finds the package, cluster or core it serves.
 */
static int linux_tree_prepare(devtree_node *root) {
    default_tree_prepare(root);
    free_owners();
    if (root == NULL || facts_row == NULL) return 0;
    for (devtree_node *f = facts_row->dt_child; f != NULL; f = f->dt_next)
        if (strcmp(f->dt_name, "package") == 0) add_package(root, f);
    int cache_index = 0, memdev_index = 0;
    for (devtree_node *f = facts_row->dt_child; f != NULL; f = f->dt_next) {
        const char *kind = f->dt_name;
        if (strcmp(kind, "package") == 0) {
            continue;
        } else if (strcmp(kind, "cache") == 0) {
            add_cache(root, f, cache_index++);
        } else if (strcmp(kind, "numa-node") == 0) {
            add_numa_node(root, f);
        } else if (strcmp(kind, "dmi") == 0) {
            add_identity(root, f);
        } else if (strcmp(kind, "memory-device") == 0) {
            /* A memory device that no dimm node of the firmware copy took has a node of its own. */
            int index = memdev_index++;
            if (dimm_is_taken(f)) continue;
            devtree_node *dn = insert_devtree_node(root, NULL, "memory-device");
            devtree_addprop(dn, "instance", itoa(index));
            put(dn, "locator", fv(f, "locator"));
            put_memory_device(dn, f);
        } else if (strcmp(kind, "usb-device") == 0) {
            devtree_node *dn = named_node(root, "usb-device", f);
            if (dn != NULL) put_all(dn, f, usb_copies, COUNT(usb_copies));
        } else {
            for (size_t i = 0; i < COUNT(sized_kinds); i++) {
                if (strcmp(kind, sized_kinds[i].fact) != 0) continue;
                devtree_node *dn = named_node(root, sized_kinds[i].node, f);
                if (dn == NULL) continue;
                put_size(dn, f, "size", 0);
                put(dn, "numa-node", fv(f, "numa-node"));
            }
        }
    }
    free_owners();
    return 0;
}

/* ======================================================================== */
/* Disks, partitions and interfaces (slot 10)                               */
/* ======================================================================== */

static const prop_copy disk_copies[] = {
    {"linux-name", NULL}, {"vendor", NULL}, {"model", NULL},      {"revision", NULL},  {"serial", NULL},
    {"wwn", NULL},        {"blocks", NULL}, {"block-size", NULL}, {"removable", NULL}, {"rotational", NULL},
};

/*
 * The partitions of a disk that the mount table does not list get nodes
 * like the mounted ones (the slice name NAMEsN, "device_type" "partition"),
 * and every partition the facts know gets its Linux name, number, start and
 * size.
 */
static void disk_partitions(devtree_node *disk, devtree_node *f) {
    devtree_prop *dname = devtree_getprop(disk, "name");
    if (dname == NULL) return;
    for (devtree_node *p = f->dt_child; p != NULL; p = p->dt_next) {
        unsigned number;
        if (strcmp(p->dt_name, "partition") != 0 || !parse_id(fv(p, "number"), 1024, &number)) continue;
        char slice[LX_MAX_NAME + 16];
        int n = snprintf(slice, sizeof(slice), "%ss%u", dname->dp_value, number);
        if (n < 0 || (size_t)n >= sizeof(slice)) continue;
        devtree_node *part = child_named(disk, slice);
        if (part == NULL) {
            part = insert_devtree_node(disk, NULL, slice);
            devtree_addprop(part, "device_type", "partition");
            devtree_addprop(part, "mounted", "no");
        }
        put(part, "linux-name", fv(p, "linux-name"));
        devtree_addprop(part, "number", itoa((int)number));
        put(part, "start", fv(p, "start"));
        put(part, "blocks", fv(p, "blocks"));
        put_size(part, p, "size", 0);
        put(part, "mounted-on", fv(p, "mounted-on"));
    }
}

/* The fact of a disk node: through its driver instance's physical path in the instance table. */
static devtree_node *disk_fact(devtree_node *dn) {
    devtree_prop *inst = devtree_getprop(dn, "instance");
    unsigned instance;
    if (inst == NULL || dn->dt_name == NULL || pti_by_ni == NULL ||
        !parse_id(inst->dp_value, INT_MAX, &instance))
        return NULL;
    pti_entry *e = (pti_entry *)h_lookup(pti_by_ni, makekey_ni(dn->dt_name, (int)instance));
    return e != NULL ? fact_for("disk:", e->physical_name) : NULL;
}

static void disk_facts(devtree_node *dn) {
    devtree_node *f = disk_fact(dn);
    if (f == NULL) return;
    put_all(dn, f, disk_copies, COUNT(disk_copies));
    put_size(dn, f, "size", 0);
    disk_partitions(dn, f);
}

/*
 * An attached interface ("name" set by attachment): its hardware address in
 * the usual form, from the facts (which hold the long addresses of
 * InfiniBand interfaces too) or else from the library's "ether".
 */
static void network_facts(devtree_node *dn) {
    devtree_prop *name = devtree_getprop(dn, "name");
    if (name == NULL) return;
    char buf[64];
    devtree_node *f = fact_for("net:", name->dp_value);
    const char *addr = f != NULL ? fv(f, "address") : NULL;
    devtree_prop *ether = devtree_getprop(dn, "ether");
    if ((addr != NULL && usual_address(addr, buf, sizeof(buf))) ||
        (ether != NULL && usual_address(ether->dp_value, buf, sizeof(buf))))
        devtree_addprop(dn, "hardware-address", buf);
}

/* InfiniBand ports below the PCI function that carries the device. */
static void infiniband_ports(devtree_node *dn) {
    devtree_prop *addr = devtree_getprop(dn, "pci-address");
    devtree_node *ib = addr != NULL ? fact_for("ib:", addr->dp_value) : NULL;
    if (ib == NULL) return;
    for (devtree_node *p = ib->dt_child; p != NULL; p = p->dt_next) {
        unsigned number;
        if (strcmp(p->dt_name, "port") != 0 || !parse_id(fv(p, "number"), 255, &number)) continue;
        char buf[32];
        snprintf(buf, sizeof(buf), "infiniband-port(%u)", number);
        if (child_named(dn, buf) != NULL) continue;
        devtree_node *port = insert_devtree_node(dn, NULL, buf);
        put(port, "state", fv(p, "state"));
        put(port, "phys-state", fv(p, "phys-state"));
        put(port, "rate", fv(p, "rate"));
        put(port, "lid", fv(p, "lid"));
        put(port, "gid", fv(p, "gid"));
        put(port, "link-layer", fv(p, "link-layer"));
    }
}

static int is_text(devtree_prop *p, const char *text) { return p != NULL && strcmp(p->dp_value, text) == 0; }

static void place_io_facts(devtree_node *n) {
    for (; n != NULL; n = n->dt_next) {
        /* Children first: the nodes this adds below a node are not walked again. */
        place_io_facts(n->dt_child);
        devtree_prop *type = devtree_getprop(n, "device_type");
        if (is_text(type, "disk") || is_text(type, "CD-ROM"))
            disk_facts(n);
        else if (is_text(type, "network"))
            network_facts(n);
        infiniband_ports(n);
    }
}

/*
 * Slot 10: disks and interfaces are attached by now. Interfaces get their
 * usual address from the library's own even without facts.
 */
static int linux_io_done(devtree_node *root) {
    default_io_done(root);
    if (root != NULL) place_io_facts(root->dt_child);
    return 0;
}

/* ======================================================================== */
/* Sample slots                                                             */
/* ======================================================================== */

/* The module serves the machines that carry the Linux facts. */
static int linux_probe(const char *platform) {
    struct stat st;
    return sif_stat(facts_path, &st) == 0 && S_ISREG(st.st_mode);
}

/*
 * Slot 14, after the kernel copy: the machine has been read again by now
 * when its devices changed, so the facts read here belong to this sample's
 * copy.
 */
static int linux_kdev_done(int unused) {
    refresh_facts();
    return 0;
}

/*
 * Slot 6, the start of every assembly: the system node gets the interface
 * count that interface attachment raises, and the memory modules of the
 * previous tree are forgotten.
 */
static int linux_root_info(devtree_node *root) {
    dimm_taken_len = 0;
    default_root_info(root);
    if (root != NULL) devtree_addprop(root, "total_network_devices", "0");
    return 0;
}

/* ======================================================================== */
/* The vector                                                               */
/* ======================================================================== */

/*
 * Slots 7, 13 and 16 are reserved; 18 is null, as in the generic module,
 * which re-reads the firmware itself in mv_sample_start.
 */
__attribute__((visibility("default"))) machinevec linux_machinevec __asm__("machinevec") = {
    linux_probe,               /* 0 */
    default_prom_first,        /* 1 */
    default_prom_first_done,   /* 2 */
    linux_copy_node,           /* 3 */
    default_io_prepare,        /* 4 */
    default_tree_preprocessed, /* 5 */
    linux_root_info,           /* 6 */
    NULL,                      /* 7, reserved */
    default_sample_start,      /* 8 */
    linux_tree_prepare,        /* 9 */
    linux_io_done,             /* 10 */
    default_prom_walk,         /* 11 */
    default_prom_show,         /* 12 */
    NULL,                      /* 13, reserved */
    linux_kdev_done,           /* 14 */
    default_prom_done,         /* 15 */
    NULL,                      /* 16, reserved */
    default_controller_path,   /* 17 */
    NULL,                      /* 18, mv_sample_done */
};
