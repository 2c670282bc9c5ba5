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
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "configd/storage.h"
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

/* One kept property's value as text, by its type. */
void getpropdata(kdev_prop *kp, di_prop_t prop) {
    char num[16];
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
            snprintf(num, sizeof(num), "%d", ints[0]);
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
    kp->value = cfstrdup(text);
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
        kdev_prop *kp = static_cast<kdev_prop *>(cfcalloc(1, sizeof(kdev_prop)));
        *tail = kp;
        tail = &kp->next;
        kp->name = cfstrdup(name);
        getpropdata(kp, p);
    }
}

void freeproplist(kdev_prop *kp) {
    while (kp != nullptr) {
        kdev_prop *next = kp->next;
        free(kp->name);
        free(kp->value);
        free(kp);
        kp = next;
    }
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
        node->kd_binding = cfstrdup(sif_di_binding_name(dnode));
        node->kd_busaddr = cfstrdup(sif_di_bus_addr(dnode));
        if (keeps_props(node->kd_binding)) getproplist(&node->kd_props, dnode);

        /* The children of "pseudo" are never copied. */
        bool pseudo = node->kd_binding != nullptr && strcmp(node->kd_binding, "pseudo") == 0;
        di_node_t dchild = pseudo ? DI_NODE_NIL : sif_di_child_node(dnode);
        if (dchild != DI_NODE_NIL) {
            node->kd_child = static_cast<kdev_node *>(cfcalloc(1, sizeof(kdev_node)));
            build_devs(node, node->kd_child, dchild);
        }

        di_node_t dnext = sif_di_sibling_node(dnode);
        if (dnext == DI_NODE_NIL) return;
        node->kd_sibling = static_cast<kdev_node *>(cfcalloc(1, sizeof(kdev_node)));
        node = node->kd_sibling;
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
    kdev_root_node = static_cast<kdev_node *>(cfcalloc(1, sizeof(kdev_node)));
    build_devs(nullptr, kdev_root_node, snap);

    sif_di_fini(snap);
    di_root_node = nullptr;
}

kdev_node *kdev_search(kdev_node *from, const char *binding, int instance) {
    if (binding == nullptr) return nullptr;
    for (kdev_node *n = from; n != nullptr; n = n->kd_sibling) {
        /* A node without an instance number hides its whole subtree. */
        if (n->kd_instance < 0) continue;
        if (n->kd_binding != nullptr && strcmp(n->kd_binding, binding) == 0) {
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
        free(node->kd_binding);
        free(node->kd_busaddr);
        free(node);
        node = next;
    }
}

void walk_devs(kdev_node *node, int depth) {
    for (; node != nullptr; node = node->kd_sibling) {
        /* A node the system bound no driver name to is shown as "(no binding name)". */
        printf("%*s%s, instance #%d%s\n", depth * 4, "",
               node->kd_binding != nullptr ? node->kd_binding : "(no binding name)",
               node->kd_instance, node->kd_drvops == nullptr ? " (driver not attached)" : "");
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
constexpr const char *fru_list[] = {
    "board", "cpu-unit", "simm", "dimm", "ssd", "cdrom", "cdrom0", "power-supply",
    "sd", "st", "sr", "QXRT,fdtwo", "QXRT,fdthree", "sbus-board", "pci-board", "system-board",
    nullptr};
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
#define MV_CALL(slot, ...)                                      \
    do {                                                        \
        if (machv != nullptr && machv->slot != nullptr)         \
            (void)machv->slot(__VA_ARGS__);                     \
    } while (0)

/*
 * A new node named `name` (copied) as the parent's first child. The node is
 * linked before its name is copied, so a failing copy leaves nothing loose.
 */
devtree_node *new_child(devtree_node *parent, const char *name) {
    devtree_node *n = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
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
size_t prom_textlen(const prom_buf *b) {
    return b == nullptr ? 0 : strnlen(b->oprom_array, b->oprom_size);
}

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
void add_prom_text(devtree_node *node, const char *name, const prom_buf *b, size_t off,
                   size_t len) {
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
    case copy_rule::mhz:
        /* Read unsigned and summed in 64 bits, so clocks above 2.1 GHz stay right. */
        if (!prom_word(v, &w)) break;
        snprintf(buf, sizeof(buf), "%d MHz", (int)(((uint64_t)w + 500000) / 1000000));
        devtree_addprop(node, name, buf);
        break;
    case copy_rule::compatible: {
        /*
         * One property per string inside the byte count. A last string that
         * the count cuts before its NUL is kept too, bounded by the count.
         */
        size_t off = 0;
        for (int i = 0; off < v->oprom_size; i++) {
            size_t len = strnlen(v->oprom_array + off, v->oprom_size - off);
            snprintf(buf, sizeof(buf), "%s%d", name, i);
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
    snprintf(buf, sizeof(buf), "%ld", v + by);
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
    } else if ((tp = devtree_getprop(node, "device_type")) != nullptr &&
               tp->dp_value != nullptr && strcmp(tp->dp_value, "partition") == 0) {
        set_text(&node->dt_pathname, node->dt_name);
    }

    devtree_node *parent = node->dt_parent;
    if (parent != nullptr && parent->dt_name != nullptr &&
        strncmp(parent->dt_name, "isp", 3) == 0 && check_kelvara_status() != 0)
        attach_kelvara_properties(node);

    if (node->dt_pathname == nullptr) node->dt_pathname = make_nodepathname(node);

    if (parent != nullptr) parent->dt_childcnt++;
    total_node_cnt++;
}

}  // namespace

void attach_iodevices(devtree_node *) {}

int combine_data(void) {
    CONFIGD_ASSERT(rootp_cur == NULL);

    devtree_node *root = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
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
        devtree_node *first = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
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
            devtree_node *c = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
            c->dt_parent = node;
            node->dt_child = c;
            walk_and_copy(c, pnode->child, nullptr);
        }
        if (pnode->sibling == nullptr) return;
        devtree_node *s = static_cast<devtree_node *>(cfcalloc(1, sizeof(devtree_node)));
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
            (pid = devtree_getprop(node, "processor-id")) != nullptr &&
            parse_int(pid->dp_value, &id) && sif_processor_info(id, &pi) == 0) {
            char buf[sizeof(pi.pi_processor_type) + 1];
            devtree_addprop(node, "status", pi.pi_state == P_ONLINE ? "online" : "offline");
            /* The type text is the system's record: bounded by its field. */
            memcpy(buf, pi.pi_processor_type, sizeof(pi.pi_processor_type));
            buf[sizeof(pi.pi_processor_type)] = '\0';
            devtree_addprop(node, "cpu-type", buf);
            char mhz[24];
            snprintf(mhz, sizeof(mhz), "%d MHz", pi.pi_clock);
            devtree_addprop(node, "clock-frequency", mhz);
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
