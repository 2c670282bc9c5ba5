/*
 * devtree.cpp - the kernel device copy and the assembly of the merged tree.
 *
 * Kernel copy: once per sample the device-information snapshot is copied
 * into a private tree of kdev_node records (kdev_root_node); the snapshot is
 * released before do_kdevinfo returns, so nothing refers to it afterwards.
 *
 * Assembly: combine_data builds the merged tree of the sample in rootp_cur
 * from the board list and each board's firmware subtree, lets the platform
 * module, the I/O attachment and the storage modules add to it, names every
 * node, counts the nodes and sorts the tree.
 *
 * Attachment: attach_iodevices turns the firmware's disk, tape and network
 * placeholders into the devices that the kernel copy, the instance table and
 * the disk, tape and interface records agree about, and rebuilds the
 * children of fibre-channel adapters from the kernel copy.
 *
 * Fatal exits: every record below is linked into its tree as soon as it is
 * allocated, and every text is stored in its record right after it is
 * copied, so that a sample abandoned at any allocation leaves trees that the
 * usual releases (free_kdevinfo_data, the store's recovery) take apart whole.
 * No frame here holds an object with a destructor.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/devtree.h"
#include "configd/disks.h"
#include "configd/misc.h"
#include "configd/networks.h"
#include "configd/pdevinfo.h"
#include "configd/pti.h"
#include "configd/storage.h"
#include "configd/tapes.h"
#include "internal.h"
#include "sysif/sysif.h"

/* ======================================================================== */
/* Kernel device copy                                                        */
/* ======================================================================== */

kdev_node *kdev_root_node = nullptr;
void *di_root_node = nullptr;

namespace {

/* The target drivers whose nodes keep their properties. */
constexpr const char *kdev_prop_drivers[] = {"st", "sd", "ssd"};

bool keeps_props(const char *binding) {
    if (binding == nullptr) return false;
    for (const char *d : kdev_prop_drivers)
        if (strcmp(binding, d) == 0) return true;
    return false;
}

/* One kept property's value as text, by its type; num holds a formatted number. */
const char *getpropdata(di_prop_t prop, char num[16]) {
    const char *text = "unknown";
    switch (sif_di_prop_type(prop)) {
    case DI_PROP_TYPE_BOOLEAN:
        text = "Boolean Value";
        break;
    case DI_PROP_TYPE_INT: {
        /*
         * An integer property that holds no integers carries no number: its
         * value is the empty text rather than a made-up 0, which a reader
         * of "target" would take for a real SCSI target.
         */
        int *ints = nullptr;
        text = "";
        if (sif_di_prop_ints(prop, &ints) > 0 && ints != nullptr) {
            text_buf t = text_start(num, 16);
            text_num(t, ints[0]);
            text = num;
        }
        break;
    }
    case DI_PROP_TYPE_STRING: {
        /* Likewise a string property without strings reads as the empty text. */
        char *strs = nullptr;
        text = "";
        if (sif_di_prop_strings(prop, &strs) > 0 && strs != nullptr) text = strs;
        break;
    }
    case DI_PROP_TYPE_BYTE:
        text = "Byte Value";
        break;
    default: /* DI_PROP_TYPE_UNKNOWN and any code the table does not know */
        break;
    }
    return text;
}

/*
 * The node's properties in the snapshot's order. Each record is appended to
 * the list before its texts are copied, so a partial list is always whole.
 */
void getproplist(kdev_prop **head, di_node_t dnode) {
    kdev_prop **tail = head;
    for (di_prop_t p = sif_di_prop_next(dnode, DI_PROP_NIL); p != DI_PROP_NIL;
         p = sif_di_prop_next(dnode, p)) {
        const char *name = sif_di_prop_name(p);
        if (name == nullptr || name[0] == '\0') continue;
        char num[16];
        const char *value = getpropdata(p, num);
        kdev_prop *kp = static_cast<kdev_prop *>(cf_arena_calloc(CF_ARENA_KDEV, sizeof(kdev_prop)));
        *tail = kp;
        tail = &kp->next;
        kp->name = cfstrdup(name);
        kp->value = cfstrdup(value);
    }
}

void freeproplist(kdev_prop *kp) {
    while (kp != nullptr) {
        kdev_prop *next = kp->next;
        free(kp->name);
        free(kp->value);
        cf_free_record(kp);
        kp = next;
    }
}

/*
 * A zero-filled kernel node, stored at *slot (where the copy's owner finds
 * it) before copies of dnode's binding name and bus address are made, so an
 * exit in those copies loses nothing. The two texts are blocks of their own,
 * which a module may free and replace.
 */
kdev_node *new_kdev_node(kdev_node **slot, di_node_t dnode) {
    kdev_node *n = static_cast<kdev_node *>(cf_arena_calloc(CF_ARENA_KDEV, sizeof(kdev_node)));
    *slot = n;
    n->kd_binding = cfstrdup(sif_di_binding_name(dnode));
    n->kd_busaddr = cfstrdup(sif_di_bus_addr(dnode));
    return n;
}

/*
 * Fills `node` from `dnode` and copies its children and its later siblings.
 * Children recurse (the depth of the kernel tree is small); siblings are a
 * loop, so a bus with thousands of devices does not deepen the stack.
 */
void build_devs(kdev_node *parent, kdev_node *node, di_node_t dnode) {
    for (;;) {
        node->kd_parent = parent;
        node->kd_instance = parent == nullptr ? 0 : sif_di_instance(dnode);
        node->kd_drvops = sif_di_driver_ops(dnode);
        if (keeps_props(node->kd_binding)) getproplist(&node->kd_props, dnode);

        /* The children of "pseudo" are never copied. */
        bool pseudo = node->kd_binding != nullptr && strcmp(node->kd_binding, "pseudo") == 0;
        di_node_t dchild = pseudo ? DI_NODE_NIL : sif_di_child_node(dnode);
        if (dchild != DI_NODE_NIL) {
            build_devs(node, new_kdev_node(&node->kd_child, dchild), dchild);
        }

        di_node_t dnext = sif_di_sibling_node(dnode);
        if (dnext == DI_NODE_NIL) return;
        node = new_kdev_node(&node->kd_sibling, dnext);
        dnode = dnext;
    }
}

}  // namespace

void do_kdevinfo(void) {
    /* A copy left over from an earlier call of this sample is not leaked. */
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;

    di_node_t snap = sif_di_init("/", DINFOCPYALL);
    if (snap == DI_NODE_NIL) do_exit(_error("di_init fails"));
    di_root_node = snap;

    /* Stored at once, so that an abandoned copy can be found and released. */
    build_devs(nullptr, new_kdev_node(&kdev_root_node, snap), snap);

    sif_di_fini(snap);
    di_root_node = nullptr;
}

kdev_node *kdev_search(kdev_node *from, const char *binding, int instance) {
    if (binding == nullptr) return nullptr;
    for (kdev_node *n = from; n != nullptr; n = n->kd_sibling) {
        /* A node without an instance number hides its whole subtree. */
        if (n->kd_instance < 0) continue;
        if (n->kd_binding != nullptr && n->kd_binding[0] == binding[0] &&
            strcmp(n->kd_binding, binding) == 0) {
            if (n->kd_instance == instance) return n;
            continue; /* another instance of the driver: its subtree is not searched */
        }
        kdev_node *found = kdev_search(n->kd_child, binding, instance);
        if (found != nullptr) return found;
    }
    return nullptr;
}

void free_kdevinfo_data(kdev_node *node) {
    while (node != nullptr) {
        kdev_node *next = node->kd_sibling;
        free_kdevinfo_data(node->kd_child);
        freeproplist(node->kd_props);
        free(node->kd_busaddr);
        free(node->kd_binding);
        cf_free_record(node);
        node = next;
    }
}

void walk_devs(kdev_node *node, int depth) {
    for (; node != nullptr; node = node->kd_sibling) {
        /* A node the system bound no driver name to is shown as "(no binding name)". */
        printf("%*s%s, instance #%d%s\n", depth * 4, "",
               node->kd_binding != nullptr ? node->kd_binding : "(no binding name)", node->kd_instance,
               node->kd_drvops == nullptr ? " (driver not attached)" : "");
        walk_devs(node->kd_child, depth + 1);
    }
}

/*
 * A fatal exit while copying leaves the snapshot open and a partial copy in
 * kdev_root_node (every node of it linked and every text stored): release
 * both, so the next sample copies afresh.
 */
void kdev_recover(void) {
    if (di_root_node != nullptr) sif_di_fini(static_cast<di_node_t>(di_root_node));
    di_root_node = nullptr;
    free_kdevinfo_data(kdev_root_node);
    kdev_root_node = nullptr;
}

/* ======================================================================== */
/* The RAID layer's hooks: not built, and inert in every sample              */
/* ======================================================================== */

int check_kelvara_status(void) { return 0; }
void check_kelvara(void) {}
void reset_kelvara(void) {}
void attach_kelvara_properties(devtree_node *) {}

/* ======================================================================== */
/* Assembly                                                                  */
/* ======================================================================== */

namespace {

/* Names of field-replaceable units; a node matches by strinlist. */
constexpr const char *fru_list[] = {"board",        "cpu-unit",   "simm",         "dimm",       "ssd",
                                    "cdrom",        "cdrom0",     "power-supply", "sd",         "st",
                                    "sr",           "QXRT,fdtwo", "QXRT,fdthree", "sbus-board", "pci-board",
                                    "system-board", nullptr};
static_assert(sizeof(fru_list) / sizeof(fru_list[0]) == 17, "16 FRU names and the end mark");

/*
 * The name a node gets when neither its firmware node (no usable "name"
 * property) nor the platform module named it: the fru test, path names and
 * the cache all need one, and dropping the node would drop its children.
 */
constexpr const char unnamed_node[] = "unnamed";

/*
 * Calls a machine-vector slot that the module must provide. A module that
 * left such a slot null does nothing at that point instead of taking the
 * host process down with a call through a null pointer.
 */
#define MV_CALL(slot, ...)                                                                                   \
    do {                                                                                                     \
        if (machv != nullptr && machv->slot != nullptr) (void)machv->slot(__VA_ARGS__);                      \
    } while (0)

/*
 * A new node named `name` (copied) as the parent's first child. The node is
 * linked before its name is copied, so a failing copy leaves nothing loose.
 */
devtree_node *new_child(devtree_node *parent, const char *name) {
    devtree_node *n = static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof(devtree_node)));
    insert_devtree_node(parent, n, nullptr);
    n->dt_name = cfstrdup(name);
    return n;
}

/* Replaces a node's name (or path name) with a copy of `text`. */
void set_text(char **field, const char *text) {
    char *copy = cfstrdup(text); /* copied first: a failure leaves the old text */
    free(*field);
    *field = copy;
}

/* Length of a PROM text: its bytes up to the first NUL inside the block's count. */
size_t prom_textlen(const prom_buf *b) { return b == nullptr ? 0 : strnlen(b->oprom_array, b->oprom_size); }

/* First four bytes of a value as a 32-bit big-endian word; false if shorter. */
bool prom_word(const prom_buf *b, uint32_t *out) {
    if (b == nullptr || b->oprom_size < 4) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b->oprom_array);
    *out = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
    return true;
}

/*
 * Work areas for one firmware property's name and value text. Firmware texts
 * are short, but the blocks come from modules and a value may hold any
 * length: an area grows to what is needed (the new area is obtained before
 * the old one is released) and is kept for later calls. Being file-scope
 * and never released, an area loses nothing when a fatal exit leaves in the
 * middle, which a temporary copy handed to devtree_addprop would.
 */
struct work_area {
    char fixed[256];
    char *buf = fixed;
    size_t size = sizeof(fixed);

    char *reserve(size_t need) {
        if (need > size) {
            char *bigger = static_cast<char *>(cfmalloc(need));
            if (buf != fixed) free(buf);
            buf = bigger;
            size = need;
        }
        return buf;
    }
    /* A terminated copy of `len` bytes at `p`. */
    const char *text(const char *p, size_t len) {
        char *t = reserve(len + 1);
        memcpy(t, p, len);
        t[len] = '\0';
        return t;
    }
};

work_area name_area;
work_area value_area;

/* Stores a PROM text value, whole: its length is bounded by the block, not by a buffer. */
void add_prom_text(devtree_node *node, const char *name, const prom_buf *b, size_t off, size_t len) {
    devtree_addprop(node, name, value_area.text(b->oprom_array + off, len));
}

enum class copy_rule { text, int32, mhz, compatible, none };

struct prop_rule {
    const char *name;
    copy_rule rule;
};

/* Firmware properties that the merged tree keeps, by exact name. */
constexpr prop_rule prop_rules[] = {
    {"device_type", copy_rule::text},    {"alias", copy_rule::text},
    {"chip", copy_rule::text},           {"model", copy_rule::text},
    {"bank-0-status", copy_rule::text},  {"bank-1-status", copy_rule::text},
    {"status", copy_rule::text},         {"device-id", copy_rule::int32},
    {"board#", copy_rule::int32},        {"soc-fcode", copy_rule::int32},
    {"clock-frequency", copy_rule::mhz}, {"compatible", copy_rule::compatible},
};

copy_rule rule_for(const char *name) {
    for (const prop_rule &r : prop_rules)
        if (strcmp(name, r.name) == 0) return r.rule;
    if (strstr(name, "-wwn") != nullptr) return copy_rule::int32;
    return copy_rule::none;
}

void copy_one_property(devtree_node *node, const char *name, const prom_buf *v) {
    char buf[64];
    uint32_t w;
    switch (rule_for(name)) {
    case copy_rule::text:
        add_prom_text(node, name, v, 0, prom_textlen(v));
        break;
    case copy_rule::int32:
        /* A value shorter than one word holds no integer and is not copied. */
        if (!prom_word(v, &w)) break;
        snprintf(buf, sizeof(buf), "%" PRId32, (int32_t)w);
        devtree_addprop(node, name, buf);
        break;
    case copy_rule::mhz: {
        /*
         * Read unsigned and summed in 64 bits, so clocks above 2.1 GHz stay
         * right. A value of exactly two cells is one 64-bit number, high
         * cell first, as firmware writes clocks above 4.29 GHz.
         */
        if (!prom_word(v, &w)) break;
        uint64_t hz = w;
        if (v->oprom_size == 8) {
            const unsigned char *c = reinterpret_cast<const unsigned char *>(v->oprom_array) + 4;
            hz = (hz << 32) | ((uint32_t)c[0] << 24) | ((uint32_t)c[1] << 16) | ((uint32_t)c[2] << 8) | c[3];
        }
        uint64_t mhz = (hz + 500000) / 1000000;
        snprintf(buf, sizeof(buf), "%" PRIu64 " MHz", mhz);
        devtree_addprop(node, name, buf);
        break;
    }
    case copy_rule::compatible: {
        /*
         * One property per string that ends with its NUL inside the byte
         * count. A last string that the count cuts before its NUL is no
         * whole string and is dropped.
         */
        size_t off = 0;
        for (int i = 0; off < v->oprom_size; i++) {
            size_t len = strnlen(v->oprom_array + off, v->oprom_size - off);
            if (off + len >= v->oprom_size) break;
            text_buf t = text_start(buf, sizeof(buf));
            text_str(t, name);
            text_num(t, i);
            add_prom_text(node, buf, v, off, len);
            off += len + 1;
        }
        break;
    }
    case copy_rule::none:
        break;
    }
}

/* Raises a decimal count property by `by` ("by" itself when it is missing). */
void raise_count(devtree_node *node, const char *name, int by) {
    devtree_prop *p = devtree_getprop(node, name);
    long v = p != nullptr && p->dp_value != nullptr ? strtol(p->dp_value, nullptr, 10) : 0;
    char buf[24];
    text_buf t = text_start(buf, sizeof(buf));
    text_num(t, v + by);
    devtree_addprop(node, name, buf);
}

/* A decimal integer text, whole; false for anything else. */
bool parse_int(const char *s, int *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int)v;
    return true;
}

/* Final name and path name of one node, then its counts (see postprocess_tree). */
void postprocess_node(devtree_node *node) {
    if (node->dt_name == nullptr) set_text(&node->dt_name, unnamed_node);
    if (strinlist(fru_list, node->dt_name) != nullptr) devtree_addprop(node, "fru", "yes");

    devtree_prop *ip = devtree_getprop(node, "instance");
    devtree_prop *tp;
    if (ip != nullptr && ip->dp_value != nullptr) {
        /* A module may have preset the path name (the driver name) as the base. */
        const char *base = node->dt_pathname != nullptr ? node->dt_pathname : node->dt_name;
        char *name = cfstrdup(make_devname(base, ip->dp_value));
        free(node->dt_name);
        node->dt_name = name;
        set_text(&node->dt_pathname, name);
    } else if (strcmp(node->dt_name, "cpu-unit") == 0) {
        devtree_prop *kp = devtree_getprop(node, "processor-id");
        CONFIGD_ASSERT(kp != NULL);
        char *name = cfstrdup(make_devname("cpu-unit", kp->dp_value));
        free(node->dt_name);
        node->dt_name = name;
        set_text(&node->dt_pathname, name);
        devtree_node *root = node;
        while (root->dt_parent != nullptr) root = root->dt_parent;
        raise_count(root, "total_processors", 1);
    } else if ((tp = devtree_getprop(node, "device_type")) != nullptr && tp->dp_value != nullptr &&
               strcmp(tp->dp_value, "partition") == 0) {
        set_text(&node->dt_pathname, node->dt_name);
    }

    devtree_node *parent = node->dt_parent;
    if (parent != nullptr && parent->dt_name != nullptr && strncmp(parent->dt_name, "isp", 3) == 0 &&
        check_kelvara_status() != 0)
        attach_kelvara_properties(node);

    if (node->dt_pathname == nullptr) node->dt_pathname = make_nodepathname(node);

    if (parent != nullptr) parent->dt_childcnt++;
    total_node_cnt++;
}

}  // namespace

int combine_data(void) {
    CONFIGD_ASSERT(rootp_cur == NULL);

    devtree_node *root = static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof(devtree_node)));
    rootp_cur = root; /* before anything else is allocated: recovery finds it here */
    root->dt_name = cfstrdup("system");
    root->dt_level = 0;

    attach_root_info(root);

    if (board_list == nullptr) do_exit(_error2("No boards!\n"));

    for (board_node *b = board_list; b != nullptr; b = b->next) {
        char num[16];
        snprintf(num, sizeof(num), "%d", b->board_num);

        devtree_node *parent = root;
        if (b->in_slot != 0) {
            parent = new_child(root, make_devname("slot", num));
            devtree_addprop(parent, "slot-num", num);
        }
        devtree_node *bn = new_child(parent, b->name != nullptr ? b->name : make_devname("board", num));
        devtree_addprop(bn, "board-num", num);
        devtree_addprop(bn, "type", b->type_name != nullptr ? b->type_name : "<unknown>");
        char code[16];
        snprintf(code, sizeof(code), "%d", b->type_code);
        devtree_addprop(bn, "type-int", code);
        devtree_addprop(bn, "fru", "yes");
        devtree_addprop(bn, "state", "active");

        /*
         * A board without a firmware subtree gets no child: there is nothing
         * to copy, and an empty unnamed node would only be noise in the tree.
         */
        if (b->prom == nullptr) continue;
        devtree_node *first =
            static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof(devtree_node)));
        first->dt_parent = bn;
        bn->dt_child = first;
        walk_and_copy(first, b->prom, nullptr);
    }

    MV_CALL(mv_tree_prepare, root);
    preprocess_tree(root);
    MV_CALL(mv_tree_preprocessed, root);
    MV_CALL(mv_io_prepare, root, 0);
    attach_iodevices(root);
    attach_storage_devices(root);
    MV_CALL(mv_io_done, root);

    total_node_cnt = 0;
    postprocess_tree(root);

    if (check_kelvara_status() != 0) reset_kelvara();
    sort_tree(root);
    return 0;
}

void attach_root_info(devtree_node *root) {
    char buf[256];
    char rel[256];

    MV_CALL(mv_root_info, root);

    if (sif_sysinfo(SI_HW_SERIAL, buf, sizeof(buf)) > 0) devtree_addprop(root, "serial_number", buf);
    devtree_addprop(root, "platform", platform);
    devtree_addprop(root, "machine", machinetype);
    if (sif_sysinfo(SI_ARCHITECTURE, buf, sizeof(buf)) > 0) devtree_addprop(root, "architecture", buf);
    if (sif_sysinfo(SI_VERSION, buf, sizeof(buf)) > 0) devtree_addprop(root, "OS_version", buf);
    if (sif_sysinfo(SI_SYSNAME, buf, sizeof(buf)) > 0 && sif_sysinfo(SI_RELEASE, rel, sizeof(rel)) > 0) {
        char os[sizeof(buf) + sizeof(rel) + 1];
        snprintf(os, sizeof(os), "%s %s", buf, rel);
        devtree_addprop(root, "OS", os);
    }
    devtree_addprop(root, "hostname", hostname != nullptr ? hostname : "not found");

    time_t now = sif_time(nullptr);
    snprintf(buf, sizeof(buf), "%lld", (long long)now);
    devtree_addprop(root, "timestamp_raw", buf);
    char ct[64]; /* ctime_r writes at most 26 bytes */
    if (sif_ctime_r(&now, ct) != nullptr) {
        size_t n = strnlen(ct, sizeof(ct) - 1);
        ct[n] = '\0';
        if (n > 0 && ct[n - 1] == '\n') ct[n - 1] = '\0';
        devtree_addprop(root, "timestamp", ct);
    }

    snprintf(buf, sizeof(buf), "%d", samplecount);
    devtree_addprop(root, "sample#", buf);

    devtree_addprop(root, "total_tape_devices", "0");
    devtree_addprop(root, "total_disks", "0");
    devtree_addprop(root, "total_memory", "0 mb");
    devtree_addprop(root, "total_processors", "0");
}

void walk_and_copy(devtree_node *node, prom_node *pnode, devtree_node *prev) {
    /*
     * Children recurse; the sibling chain is a loop with the same effect as
     * the recursion on dt_next, so a long firmware bus does not deepen the
     * stack. Each new node is linked before anything is copied into it.
     */
    for (;;) {
        node->dt_prev = prev;
        node->dt_level = node->dt_parent != nullptr ? node->dt_parent->dt_level + 1 : 0;
        copy_properties(node, pnode);
        MV_CALL(mv_copy_node, node, pnode);

        if (pnode->child != nullptr) {
            devtree_node *c =
                static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof(devtree_node)));
            c->dt_parent = node;
            node->dt_child = c;
            walk_and_copy(c, pnode->child, nullptr);
        }
        if (pnode->sibling == nullptr) return;
        devtree_node *s = static_cast<devtree_node *>(cf_arena_calloc(CF_ARENA_TREE, sizeof(devtree_node)));
        s->dt_parent = node->dt_parent;
        node->dt_next = s;
        prev = node;
        node = s;
        pnode = pnode->sibling;
    }
}

void copy_properties(devtree_node *node, prom_node *pnode) {
    if (node->dt_name == nullptr) {
        /*
         * The node's name is the firmware's "name" text. Without a usable one
         * (missing or empty) the node is called "unnamed" and still keeps
         * its selected properties: they are data of a real device.
         */
        prom_prop *np = find_prop(pnode, "name");
        size_t len = np != nullptr ? prom_textlen(np->value) : 0;
        node->dt_name = len > 0 ? cfstrndup(np->value->oprom_array, len) : cfstrdup(unnamed_node);
    }
    for (prom_prop *p = pnode->props; p != nullptr; p = p->next) {
        if (p->name == nullptr || p->value == nullptr) continue;
        /*
         * The name block's text, bounded by its count (modules build these
         * blocks, so the NUL is not taken on trust).
         */
        size_t len = prom_textlen(p->name);
        if (len == 0) continue;
        copy_one_property(node, name_area.text(p->name->oprom_array, len), p->value);
    }
}

void preprocess_tree(devtree_node *node) {
    for (; node != nullptr; node = node->dt_next) {
        devtree_prop *pid;
        int id;
        processor_info_t pi;
        if (node->dt_name != nullptr && strcmp(node->dt_name, "cpu-unit") == 0 &&
            (pid = devtree_getprop(node, "processor-id")) != nullptr && parse_int(pid->dp_value, &id) &&
            sif_processor_info(id, &pi) == 0) {
            char buf[sizeof(pi.pi_processor_type) + 1];
            devtree_addprop(node, "status", pi.pi_state == P_ONLINE ? "online" : "offline");
            /* The type text is the system's record: bounded by its field. */
            memcpy(buf, pi.pi_processor_type, sizeof(pi.pi_processor_type));
            buf[sizeof(pi.pi_processor_type)] = '\0';
            devtree_addprop(node, "cpu-type", buf);
            /* A clock of 0 is no clock the system knows: the firmware's
               value stays, or the node has none, rather than "0 MHz". */
            if (pi.pi_clock > 0) {
                char mhz[24];
                snprintf(mhz, sizeof(mhz), "%d MHz", pi.pi_clock);
                devtree_addprop(node, "clock-frequency", mhz);
            }
        }
        preprocess_tree(node->dt_child);
    }
}

void postprocess_tree(devtree_node *node) {
    /*
     * Each node is named before its children are visited, so a child's path
     * name is built from its parent's final one. A node's properties are
     * sorted only after its subtree and its later siblings are done, since
     * those may still raise counts on it (the root's "total_processors").
     */
    for (devtree_node *n = node; n != nullptr; n = n->dt_next) {
        postprocess_node(n);
        postprocess_tree(n->dt_child);
    }
    for (devtree_node *n = node; n != nullptr; n = n->dt_next) sort_props(n);
}

/* ======================================================================== */
/* I/O device attachment                                                     */
/* ======================================================================== */

/*
 * The firmware copy describes disks and tapes by generic placeholders below
 * their controllers and interfaces without their addresses. attach_iodevices
 * hands each placeholder to its routine, which asks the kernel copy what is
 * really attached and matches it with the collectors' records. Every node is
 * linked into the tree as it is created (insert_devtree_node), and nothing
 * here allocates anything else, so a fatal exit leaves only tree nodes,
 * which the store's recovery frees with the tree.
 */

namespace {

/* Texts that attachment writes. */
constexpr const char soc_adapter_type[] = "Serial Optical Channel Processor Host Adapter";
constexpr const char array_controller_type[] = "Orbex Storage Array";
constexpr const char tape_busy_status[] = "drive present, but busy";
constexpr const char tape_ioerr_status[] = "no tape loaded or drive offline (info not available)";

/* Properties "compatible0", "compatible1" ... tried for a controller, and for a device. */
constexpr int CTLR_COMPATIBLE_MAX = 10;
constexpr int DEV_COMPATIBLE_MAX = 8;

bool name_is(const devtree_node *n, const char *name) {
    return n->dt_name != nullptr && strcmp(n->dt_name, name) == 0;
}

bool type_is(const char *type, const char *want) { return type != nullptr && strcmp(type, want) == 0; }

/*
 * The decimal value of a text: the number it begins with (after blanks, an
 * optional sign), the rest ignored, as the system's own readers of these
 * properties take it. False when it begins with no digit or the number does
 * not fit an int: such a property counts as absent.
 */
bool decimal_value(const char *s, int *out) {
    if (s == nullptr) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int)v;
    return true;
}

bool prop_value(devtree_node *node, const char *name, int *out) {
    devtree_prop *p = devtree_getprop(node, name);
    return p != nullptr && decimal_value(p->dp_value, out);
}

devtree_node *tree_root(devtree_node *n) {
    while (n->dt_parent != nullptr) n = n->dt_parent;
    return n;
}

/* Raises a system total, only when the system node has it (a module may create those it wants). */
void raise_total(devtree_node *node, const char *name, int by) {
    devtree_node *root = tree_root(node);
    if (devtree_getprop(root, name) != nullptr) raise_count(root, name, by);
}

/*
 * A controller that attached nothing gets its count "0", unless an earlier
 * placeholder of the same controller already counted devices there: counts
 * add up over the placeholders of one controller and are never reset.
 */
void zero_count_unless_set(devtree_node *ctlr, const char *name) {
    if (devtree_getprop(ctlr, name) == nullptr) devtree_addprop(ctlr, name, "0");
}

/* The text of the node's "compatibleN" property (N from 0 to 99), or null. */
const char *compatible_name(devtree_node *node, int i) {
    char name[24] = "compatible";
    size_t at = sizeof("compatible") - 1;
    if (i >= 10) name[at++] = (char)('0' + i / 10 % 10);
    name[at++] = (char)('0' + i % 10);
    name[at] = '\0';
    devtree_prop *p = devtree_getprop(node, name);
    return p != nullptr ? p->dp_value : nullptr;
}

/*
 * The controller's kernel node: searched by its preset path name (the
 * driver name a module gave it), its name, then its compatible names, with
 * the controller's instance. Null when none is found.
 */
kdev_node *find_controller(devtree_node *ctlr, int instance) {
    kdev_node *k = nullptr;
    if (ctlr->dt_pathname != nullptr) k = kdev_search(kdev_root_node, ctlr->dt_pathname, instance);
    if (k == nullptr) k = kdev_search(kdev_root_node, ctlr->dt_name, instance);
    for (int i = 0; k == nullptr && i < CTLR_COMPATIBLE_MAX; i++) {
        const char *c = compatible_name(ctlr, i);
        if (c == nullptr) break;
        k = kdev_search(kdev_root_node, c, instance);
    }
    return k;
}

/*
 * The binding names a placeholder stands for: its name, its compatible
 * names, and the target driver of its kind. The texts belong to the
 * placeholder (or are literals) and stay valid while it is in the tree.
 */
struct candidates {
    const char *name[1 + DEV_COMPATIBLE_MAX + 1];
    int count;
};

/* Adds the placeholder's name and compatible names; returns the number of compatible names. */
int add_own_names(devtree_node *ph, candidates *c) {
    c->count = 0;
    if (ph->dt_name != nullptr) c->name[c->count++] = ph->dt_name;
    int n = 0;
    for (; n < DEV_COMPATIBLE_MAX; n++) {
        const char *cn = compatible_name(ph, n);
        if (cn == nullptr) break;
        c->name[c->count++] = cn;
    }
    return n;
}

void disk_candidates(devtree_node *ph, candidates *c) {
    if (add_own_names(ph, c) == 0 && !name_is(ph, "sd")) c->name[c->count++] = "sd";
}

void tape_candidates(devtree_node *ph, candidates *c) {
    add_own_names(ph, c);
    c->name[c->count++] = "st";
}

/*
 * The candidate that a kernel child of the controller matches: a child with
 * an instance and an attached driver whose binding name is one of the
 * candidates. Null for every other child.
 */
const char *match_child(const kdev_node *k, const candidates *c) {
    if (k->kd_instance < 0 || k->kd_drvops == nullptr || k->kd_binding == nullptr) return nullptr;
    for (int i = 0; i < c->count; i++)
        if (strcmp(k->kd_binding, c->name[i]) == 0) return c->name[i];
    return nullptr;
}

/*
 * The controller's children by name and "instance", for the question whether
 * the controller already has the node that attaching a kernel device would
 * make (same name and "instance"): given by an earlier placeholder of the
 * controller, by the firmware itself, or by this call. A disk is never
 * attached twice below one controller. The set is made at the first
 * question of an attach_disks call, from the children as they are then, and
 * the call adds every node it inserts; it is dropped at the end of the call.
 * A set left by an abandoned sample is dropped by the next call.
 */
htable_t present_nodes = nullptr;
char *present_keybuf = nullptr;
size_t present_keycap = 0;

/* "instance:name": the instance is digits with an optional sign, so the first ':' ends it. */
const char *present_key(const char *name, int instance) {
    size_t need = strlen(name) + 16;
    if (need > present_keycap) {
        char *grown = static_cast<char *>(cfmalloc(need * 2));
        free(present_keybuf);
        present_keybuf = grown;
        present_keycap = need * 2;
    }
    char digits[12];
    char *d = digits + sizeof(digits);
    unsigned u = instance < 0 ? 0u - (unsigned)instance : (unsigned)instance;
    do *--d = (char)('0' + u % 10);
    while ((u /= 10) != 0);
    if (instance < 0) *--d = '-';
    size_t n = (size_t)(digits + sizeof(digits) - d);
    memcpy(present_keybuf, d, n);
    present_keybuf[n] = ':';
    memcpy(present_keybuf + n + 1, name, strlen(name) + 1);
    return present_keybuf;
}

void present_drop(void) {
    h_destroy(present_nodes, nullptr);
    present_nodes = nullptr;
}

void present_note(devtree_node *node, int instance) {
    if (present_nodes != nullptr && node->dt_name != nullptr)
        h_enter(present_nodes, present_key(node->dt_name, instance), node, nullptr);
}

bool device_node_present(devtree_node *ctlr, const char *name, int instance) {
    if (present_nodes == nullptr) {
        int children = 0;
        for (devtree_node *c = ctlr->dt_child; c != nullptr; c = c->dt_next) children++;
        present_nodes = h_create(2 * children + 16);
        int i;
        for (devtree_node *c = ctlr->dt_child; c != nullptr; c = c->dt_next)
            if (prop_value(c, "instance", &i)) present_note(c, i);
    }
    return h_lookup(present_nodes, present_key(name, instance)) != nullptr;
}

const char *tape_status(int flags) {
    if (flags & TAPE_BUSY) return tape_busy_status;
    if (flags & TAPE_IOERR) return tape_ioerr_status;
    return "OK";
}

/*
 * A "soc" adapter's firmware children are replaced by what the kernel has
 * below it: per optical module the chain QXRT,socmod(n) -> array controller
 * (with its instance) -> one "ssd" placeholder, which disk attachment expands
 * later in the same walk. An adapter without a usable "instance" keeps its
 * firmware children; one whose kernel node is missing ends without children.
 */
void tweak_soc_unit(devtree_node *node) {
    int inst;
    if (!prop_value(node, "instance", &inst)) return;
    while (node->dt_child != nullptr) remove_devtree(node->dt_child);
    kdev_node *adapter = kdev_search(kdev_root_node, node->dt_name, inst);
    if (adapter == nullptr) return;
    for (kdev_node *k = adapter->kd_child; k != nullptr; k = k->kd_sibling) {
        if (k->kd_instance < 0) continue;
        devtree_node *cur = node;
        /*
         * First children only. A kernel node without a binding name cannot
         * name a tree node, and what lies below it has no driver bound by
         * name either: the chain ends there.
         */
        for (kdev_node *d = k; d != nullptr && d->kd_binding != nullptr; d = d->kd_child) {
            devtree_node *under = cur;
            if (strncmp(d->kd_binding, "QXRT,pln", 8) == 0 || strcmp(d->kd_binding, "pln") == 0) {
                devtree_node *module = create_socmod_node(cur, d, inst);
                if (module != nullptr) under = module;
            }
            devtree_node *n = insert_devtree_node(under, nullptr, d->kd_binding);
            if (strncmp(n->dt_name, "ssd", 3) == 0)
                devtree_addprop(n, "device_type", "block");
            else
                devtree_addprop(n, "instance", itoa(d->kd_instance));
            cur = n;
        }
    }
}

/* An "sf" port with "instance" and "reg" is numbered by its reg: slot 0 or 1. */
void tweak_sf_unit(devtree_node *port) {
    int reg;
    if (devtree_getprop(port, "instance") == nullptr || !prop_value(port, "reg", &reg)) return;
    devtree_addprop(port, "slot-num", reg != 0 ? "1" : "0");
}

void tweak_socal_unit(devtree_node *node) {
    for (devtree_node *c = node->dt_child; c != nullptr; c = c->dt_next)
        if (name_is(c, "sf")) tweak_sf_unit(c);
}

}  // namespace

devtree_node *create_socmod_node(devtree_node *node, kdev_node *kd, int instance) {
    if (node == nullptr || kd == nullptr || kd->kd_binding == nullptr) return nullptr;
    pti_entry *e = static_cast<pti_entry *>(h_lookup(pti_by_ni, makekey_ni(kd->kd_binding, kd->kd_instance)));
    if (e == nullptr && strcmp(kd->kd_binding, "QXRT,pln") == 0)
        e = static_cast<pti_entry *>(h_lookup(pti_by_ni, makekey_ni("pln", kd->kd_instance)));
    if (e == nullptr || e->physical_name == nullptr) return nullptr;
    const char *at = strstr(e->physical_name, "pln@");
    if (at == nullptr) return nullptr;
    /* The port letter after "pln@": port a is the adapter's first module, any other its second. */
    bool port_a = at[4] == 'a';
    char num[24];
    snprintf(num, sizeof(num), "%lld", 2LL * instance + (port_a ? 0 : 1));
    devtree_node *n = insert_devtree_node(node, nullptr, make_devname("QXRT,socmod", num));
    devtree_addprop(n, "slot-num", port_a ? "0" : "1");
    return n;
}

void attach_iodevices(devtree_node *node) {
    devtree_node *next;
    for (devtree_node *n = node; n != nullptr; n = next) {
        /* Noted first: the routines below remove n and add nodes that are not to be walked. */
        devtree_node *child = n->dt_child;
        next = n->dt_next;

        if (name_is(n, "QXRT,soc") || name_is(n, "soc")) {
            devtree_addprop(n, "device_type", soc_adapter_type);
            tweak_soc_unit(n);
            child = n->dt_child;
        } else if (name_is(n, "socal") || name_is(n, "QXRT,socal")) {
            devtree_addprop(n, "device_type", soc_adapter_type);
            tweak_socal_unit(n);
            child = n->dt_child;
        }
        if (name_is(n, "QXRT,ba")) devtree_addprop(n, "device_type", "network");

        devtree_prop *tp = devtree_getprop(n, "device_type");
        const char *type = tp != nullptr ? tp->dp_value : nullptr;
        if (type_is(type, "block") || type_is(type, "disk")) {
            attach_disks(n);
        } else if (type_is(type, "byte")) {
            attach_tapes(n);
        } else if (type_is(type, "network")) {
            attach_networks(n);
        } else {
            attach_iodevices(child);
        }
    }
}

devtree_node *attach_disks(devtree_node *ph) {
    if (ph == nullptr) return nullptr;
    devtree_node *next = ph->dt_next;
    devtree_node *ctlr = ph->dt_parent;
    if (ctlr == nullptr) return next;

    if (ctlr->dt_name != nullptr && (strstr(ctlr->dt_name, "QXRT,pln") != nullptr || name_is(ctlr, "pln")))
        devtree_addprop(ctlr, "device_type", array_controller_type);
    /* A placeholder with an instance is a device the firmware described itself. */
    if (devtree_getprop(ph, "instance") != nullptr) return next;

    int ci;
    if (diskcnt == 0 || !prop_value(ctlr, "instance", &ci)) {
        devtree_addprop(ctlr, "disk_count", "0");
        return next;
    }
    kdev_node *kctlr = find_controller(ctlr, ci);
    if (kctlr == nullptr) return next;

    candidates cand;
    disk_candidates(ph, &cand);
    present_drop();
    int disks = 0, cdroms = 0, present = 0;
    for (kdev_node *k = kctlr->kd_child; k != nullptr; k = k->kd_sibling) {
        const char *m = match_child(k, &cand);
        if (m == nullptr) continue;
        disk_info *d = static_cast<disk_info *>(h_lookup(disk_byni, makekey_ni(m, k->kd_instance)));
        if (d == nullptr || !(d->flags & DISK_SEEN)) continue;
        bool cdrom = (d->flags & DISK_CDROM) != 0;
        const char *volname = cdrom && d->volname != nullptr && d->volname[0] != '\0' ? d->volname : nullptr;
        if (device_node_present(ctlr, volname != nullptr ? volname : m, k->kd_instance)) {
            present++;
            continue;
        }
        if (disk_owned_by_storage_device(ctlr, d, d->name, d->unit) != 0) continue;

        devtree_node *n = insert_devtree_node(ctlr, nullptr, m);
        int target;
        if (keeps_props(m))
            for (kdev_prop *p = k->kd_props; p != nullptr; p = p->next)
                if (strcmp(p->name, "target") == 0 && decimal_value(p->value, &target))
                    devtree_addprop(n, "target", itoa(target));
        devtree_addprop(n, "instance", itoa(k->kd_instance));
        devtree_addprop(n, "name", d->name);
        if (cdrom) {
            if (volname != nullptr) set_text(&n->dt_name, volname);
            devtree_addprop(n, "device_type", "CD-ROM");
            cdroms++;
        } else {
            devtree_addprop(n, "device_type", "disk");
            disks++;
        }
        present_note(n, k->kd_instance);
        add_partitions(n, d);
        d->flags |= DISK_ATTACHED;
    }
    present_drop();

    /* CD-ROMs count in neither property; a controller with CD-ROMs only gets no "disk_count". */
    if (disks > 0) {
        raise_count(ctlr, "disk_count", disks);
        raise_total(ctlr, "total_disks", disks);
    } else if (cdroms == 0 && present == 0) {
        zero_count_unless_set(ctlr, "disk_count");
    }
    remove_devtree(ph);
    return next;
}

void add_partitions(devtree_node *disk, disk_info *d) {
    if (disk == nullptr || d == nullptr) return;
    int count = 0;
    for (mnt_info *m = d->mounts; m != nullptr; m = m->next) {
        /* A module's entry without a partition name cannot be a node; it is left out and not counted. */
        if (m->part_name == nullptr || m->part_name[0] == '\0') continue;
        devtree_node *n = insert_devtree_node(disk, nullptr, m->part_name);
        devtree_addprop(n, "device_type", "partition");
        devtree_addprop(n, "used_bytes", m->used_bytes);
        devtree_addprop(n, "avail_bytes", m->avail_bytes);
        devtree_addprop(n, "total_bytes", m->total_bytes);
        devtree_addprop(n, "percent_used", m->percent_used);
        devtree_addprop(n, "name", m->name);
        count++;
    }
    devtree_addprop(disk, "mounted_partitions", itoa(count));
}

devtree_node *attach_tapes(devtree_node *ph) {
    if (ph == nullptr) return nullptr;
    devtree_node *next = ph->dt_next;
    devtree_node *ctlr = ph->dt_parent;
    if (ctlr == nullptr) return next;

    int ci;
    kdev_node *kctlr = nullptr;
    if (tapecnt != 0 && prop_value(ctlr, "instance", &ci)) kctlr = find_controller(ctlr, ci);
    if (kctlr == nullptr) {
        devtree_addprop(ctlr, "tape_count", "0");
        remove_devtree(ph);
        return next;
    }

    candidates cand;
    tape_candidates(ph, &cand);
    int tapes = 0;
    for (kdev_node *k = kctlr->kd_child; k != nullptr; k = k->kd_sibling) {
        const char *m = match_child(k, &cand);
        if (m == nullptr) continue;
        int target = 0;
        for (kdev_prop *p = k->kd_props; p != nullptr; p = p->next)
            if (strcmp(p->name, "target") == 0) {
                if (!decimal_value(p->value, &target)) target = 0;
                break;
            }
        pti_entry *e = static_cast<pti_entry *>(h_lookup(pti_by_ni, makekey_ni(m, k->kd_instance)));
        if (e == nullptr) {
            _error2("attach_tapes: ni lookup failed for %s, %d\n", m, k->kd_instance);
            continue;
        }
        tape_info *t = e->physical_name != nullptr
                           ? static_cast<tape_info *>(h_lookup(tape_list, e->physical_name))
                           : nullptr;
        if (t == nullptr || !(t->flags & TAPE_SEEN) || (t->flags & TAPE_ATTACHED)) continue;

        devtree_node *n = insert_devtree_node(ctlr, nullptr, m);
        devtree_addprop(n, "instance", itoa(k->kd_instance));
        devtree_addprop(n, "device_type", "tape drive");
        devtree_addprop(n, "target", itoa(target));
        devtree_addprop(n, "status", tape_status(t->flags));
        devtree_addprop(n, "name", t->name);
        devtree_addprop(n, "model", t->model);
        t->flags |= TAPE_ATTACHED;
        tapes++;
    }

    if (tapes > 0) {
        raise_count(ctlr, "tape_count", tapes);
        raise_total(ctlr, "total_tape_devices", tapes);
    } else {
        zero_count_unless_set(ctlr, "tape_count");
    }
    remove_devtree(ph);
    return next;
}

devtree_node *attach_networks(devtree_node *node) {
    if (node == nullptr) return nullptr;
    devtree_node *next = node->dt_next;
    devtree_node *parent = node->dt_parent;
    int pi;
    if (networkcnt == 0 || parent == nullptr || !prop_value(parent, "instance", &pi)) return next;

    const char *key = node->dt_pathname != nullptr ? node->dt_pathname : node->dt_name;
    int inst;
    if (key == nullptr || !prop_value(node, "instance", &inst)) {
        zero_count_unless_set(parent, "network_count");
        return next;
    }
    pti_entry *e = static_cast<pti_entry *>(h_lookup(pti_by_ni, makekey_ni(key, inst)));
    if (e == nullptr) {
        _error2("attach_networks: ni lookup failed for %s, %d\n", key, inst);
        return next;
    }
    const char *driver = e->binding_name != nullptr ? e->binding_name : e->device;
    network_info *r =
        driver != nullptr
            ? static_cast<network_info *>(h_lookup(network_list, makekey_ni(driver, e->instance)))
            : nullptr;
    if (r == nullptr || !(r->flags & NET_SEEN)) {
        zero_count_unless_set(parent, "network_count");
        return next;
    }
    if (r->flags & NET_ATTACHED) return next;

    devtree_addprop(node, "name", r->name);
    devtree_addprop(node, "symbol", r->symbol);
    devtree_addprop(node, "inet", r->inet);
    devtree_addprop(node, "ether", r->ether); /* left out when there is no Ethernet address */
    r->flags |= NET_ATTACHED;

    raise_count(parent, "network_count", 1);
    raise_total(parent, "total_network_devices", 1);
    return next;
}
