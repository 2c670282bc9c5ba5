/*
 * cache.cpp - publication: the node-type cache, the property query, I/O
 * marking and the topology file.
 *
 * The cache holds private copies of every node's name and properties,
 * grouped by node type, so that the host's queries and the topology file
 * need nothing of the merged tree, which the name table owns after the
 * sample.
 *
 * Ownership inside the cache: global_cache -> nt_next owns the types, a
 * type's nt_first -> cn_next chain owns its nodes, a node's cn_props chain
 * owns its copied properties. cn_child and cn_sibling only point. Every
 * record is linked into its owning chain before any text is copied into it,
 * so a sample abandoned at any allocation leaves a cache that
 * free_list_node releases whole.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/cache.h"
#include "configd/devtree.h"
#include "configd/misc.h"
#include "internal.h"
#include "sysif/sysif.h"

/* ======================================================================== */
/* Node-type cache                                                           */
/* ======================================================================== */

node_type *global_cache = nullptr;

namespace {

/*
 * A type as the cache keeps it: the public record first, so that a
 * node_type pointer and its type_rec are the same address, then the tail of
 * its node chain (appending stays constant-time for types with thousands of
 * nodes) and its link in the lookup buckets.
 */
struct type_rec {
    node_type nt;
    cache_node *tail;
    type_rec *hnext;
};

constexpr unsigned type_bucket_count = 257;
type_rec *type_buckets[type_bucket_count];
type_rec *type_last; /* tail of global_cache */

/* Set while cache_data runs: a cache found with it set was abandoned half-built. */
int cache_building = 0;

/* The query's iteration state. */
int more = 1;
cache_node *cursor = nullptr;

/*
 * The type name a candidate name belongs to, as a span of the candidate:
 * "disk" for names beginning with "disk" (but not "disk_backplane" or
 * "disk_fan"), else the name up to its first "(".
 */
const char disk_type[] = "disk";

void type_span(const char *cand, const char **start, size_t *len) {
    if (strncmp(cand, "disk", 4) == 0 && strncmp(cand, "disk_backplane", 14) != 0 &&
        strncmp(cand, "disk_fan", 8) != 0) {
        *start = disk_type;
        *len = 4;
        return;
    }
    *start = cand;
    *len = strcspn(cand, "(");
}

unsigned span_hash(const char *s, size_t n) {
    unsigned h = 5381;
    for (size_t i = 0; i < n; i++) h = h * 33 + (unsigned char)s[i];
    return h % type_bucket_count;
}

/*
 * The type that a candidate name joins. The lookup compares the type name
 * the candidate would create (its span): for every candidate whose span is
 * its cut name this is exactly the eq_node_type rule, since type names never
 * contain "(". For the other candidates, names such as diskette(0) that
 * belong to the type "disk", comparing the cut names would never find the
 * "disk" type they create, and every such node would open another type of
 * the same name with instance 1 again: rows and topology lines whose
 * (type, instance) pairs repeat. The span comparison files them all under
 * the one "disk" type.
 */
type_rec *find_type(const char *cand) {
    const char *s;
    size_t n;
    type_span(cand, &s, &n);
    for (type_rec *t = type_buckets[span_hash(s, n)]; t != nullptr; t = t->hnext) {
        const char *name = t->nt.nt_name;
        if (name != nullptr && strlen(name) == n && memcmp(name, s, n) == 0) return t;
    }
    return nullptr;
}

type_rec *new_type(const char *cand) {
    const char *s;
    size_t n;
    type_span(cand, &s, &n);
    type_rec *t = static_cast<type_rec *>(cf_arena_calloc(CF_ARENA_CACHE, sizeof(type_rec)));
    if (type_last != nullptr)
        type_last->nt.nt_next = &t->nt;
    else
        global_cache = &t->nt;
    type_last = t;
    unsigned b = span_hash(s, n);
    t->hnext = type_buckets[b];
    type_buckets[b] = t;
    t->nt.nt_name = dup_node_type(cand);
    return t;
}

/* Caches one node: its type, its instance number, copies of its texts. */
cache_node *cache_one(devtree_node *node) {
    const char *name = node->dt_name != nullptr ? node->dt_name : "";
    const char *cand = (node->dt_flags & (DT_IO_CONTROLLER | DT_IO_DEVICE)) != 0 ? find_io_table(node) : name;
    type_rec *t = find_type(cand);
    if (t == nullptr) t = new_type(cand);

    cache_node *cn = static_cast<cache_node *>(cf_arena_calloc(CF_ARENA_CACHE, sizeof(cache_node)));
    if (t->tail != nullptr)
        t->tail->cn_next = cn;
    else
        t->nt.nt_first = cn;
    t->tail = cn;
    cn->cn_instance = ++t->nt.nt_count;
    cn->cn_type = &t->nt;
    cn->cn_propcnt = (int)node->dt_propcnt;
    cn->cn_name = cfstrdup(name);

    /* Each text a block of its own: the records call them owned. */
    devtree_prop **tail = &cn->cn_props;
    for (devtree_prop *p = node->dt_props; p != nullptr; p = p->dp_next) {
        devtree_prop *c = static_cast<devtree_prop *>(cf_arena_calloc(CF_ARENA_CACHE, sizeof(devtree_prop)));
        *tail = c;
        tail = &c->dp_next;
        c->dp_flags = p->dp_flags;
        c->dp_name = cfstrdup(p->dp_name);
        c->dp_value = cfstrdup(p->dp_value);
    }
    return cn;
}

/*
 * Pre-order: the node, the subtree under its first child, then its later
 * siblings. Children recurse; siblings are a loop, which numbers the nodes
 * in the same order without deepening the stack on long sibling chains.
 */
cache_node *recur_cache_data(devtree_node *node) {
    cache_node *first = nullptr;
    cache_node *prev = nullptr;
    for (; node != nullptr; node = node->dt_next) {
        cache_node *cn = cache_one(node);
        if (prev != nullptr)
            prev->cn_sibling = cn;
        else
            first = cn;
        prev = cn;
        cn->cn_child = recur_cache_data(node->dt_child);
    }
    return first;
}

}  // namespace

void cache_data(devtree_node *root) {
    cache_building = 1;
    (void)recur_cache_data(root);
    cache_building = 0;
}

void free_prop_node(devtree_prop *prop) {
    while (prop != nullptr) {
        devtree_prop *next = prop->dp_next;
        free(prop->dp_value);
        free(prop->dp_name);
        cf_free_record(prop);
        prop = next;
    }
}

void free_cache_node(cache_node *node) {
    while (node != nullptr) {
        cache_node *next = node->cn_next;
        free(node->cn_name);
        free_prop_node(node->cn_props);
        cf_free_record(node);
        node = next;
    }
}

void free_list_node(void) {
    node_type *t = global_cache;
    while (t != nullptr) {
        node_type *next = t->nt_next;
        free_cache_node(t->nt_first);
        free(t->nt_name);
        cf_free_record(reinterpret_cast<type_rec *>(t));
        t = next;
    }
    global_cache = nullptr;
    type_last = nullptr;
    memset(type_buckets, 0, sizeof(type_buckets));
    cache_building = 0;
    /* An iteration in progress ends: the cursor would point at freed nodes. */
    cursor = nullptr;
}

void cache_recover(void) {
    /*
     * Only a cache abandoned while it was being built is discarded; a whole
     * cache left by a sample that failed later (in the topology file step,
     * say) still describes that sample's tree.
     */
    if (cache_building) free_list_node();
}

int eq_node_type(const char *type, const char *name) {
    if (type == nullptr || name == nullptr) return 0;
    size_t a = strcspn(type, "(");
    size_t b = strcspn(name, "(");
    return a == b && memcmp(type, name, a) == 0 ? 1 : 0;
}

char *dup_node_type(const char *name) {
    const char *s;
    size_t n;
    type_span(name != nullptr ? name : "", &s, &n);
    /* The system allocator, so that its failure carries this function's own message. */
    char *t = static_cast<char *>(malloc(n + 1));
    if (t == nullptr) do_exit(_error("dup_node_type (malloc)"));
    memcpy(t, s, n);
    t[n] = '\0';
    return t;
}

const char *find_io_table(devtree_node *node) {
    if ((node->dt_flags & DT_IO_CONTROLLER) != 0) return "io_controller";
    devtree_prop *p = devtree_getprop(node, "device_type");
    if (p == nullptr || p->dp_value == nullptr) return "io_device";
    struct io_rule {
        const char *device_type;
        const char *type;
    };
    static constexpr io_rule rules[] = {
        {"disk", "disk"}, {"CD-ROM", "disk"}, {"tape drive", "tape"}, {"network", "network"}};
    for (const io_rule &r : rules)
        if (strcmp(p->dp_value, r.device_type) == 0) return r.type;
    return "io_device";
}

/* ======================================================================== */
/* Property query                                                            */
/* ======================================================================== */

namespace {

/* The display properties of the header record and the topology file, in field order. */
constexpr const char *display_names[6] = {"image_name", "pdistr",  "view_points",
                                          "pv_parent",  "link_to", "has_menu"};

/*
 * The display property a name is, as an index into display_names, or -1.
 * The first letter picks the one or two names it can be, so that a
 * property costs at most two compares, not six.
 */
int display_index(const char *name) {
    auto is = [name](int i) { return strcmp(name, display_names[i]) == 0; };
    switch (name[0]) {
    case 'i':
        return is(0) ? 0 : -1;
    case 'p':
        return is(1) ? 1 : is(3) ? 3 : -1;
    case 'v':
        return is(2) ? 2 : -1;
    case 'l':
        return is(4) ? 4 : -1;
    case 'h':
        return is(5) ? 5 : -1;
    default:
        return -1;
    }
}

/* The last occurrence of each display property, or "null". */
void display_props(const cache_node *cn, const char *out[6]) {
    for (int i = 0; i < 6; i++) out[i] = "null";
    for (const devtree_prop *p = cn->cn_props; p != nullptr; p = p->dp_next) {
        if (p->dp_name == nullptr) continue;
        int i = display_index(p->dp_name);
        if (i >= 0) out[i] = p->dp_value != nullptr ? p->dp_value : "null";
    }
}

/*
 * Record fields. The header record and a topology line are fields joined by
 * ':', and a topology line ends at a newline, so no text placed in a field
 * may hold either as it is: a node name taken from a device or a firmware
 * string could otherwise end its line early, so that the text after it
 * stands as a record of its own, or shift the fields after it. Each byte that
 * could do so is written as '%' and two upper-case hexadecimal digits: the
 * control characters 0x01-0x1f and 0x7f, ':' (%3A) and '%' itself (%25), so
 * that a reader can always turn a field back into the text. Every other
 * byte, UTF-8 sequences included, is written as it is: ordinary names and
 * values read exactly as before.
 */
bool field_escaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == ':' || c == '%'; }

constexpr char hex_upper[] = "0123456789ABCDEF";

size_t record_size(const char *const *fields, int n) {
    size_t size = n > 0 ? (size_t)n - 1 : 0;
    for (int i = 0; i < n; i++)
        for (const char *s = fields[i]; *s != '\0'; s++) size += field_escaped((unsigned char)*s) ? 3 : 1;
    return size;
}

/* Writes the record and a terminating NUL into out, which holds record_size() + 1 bytes. */
void record_put(char *out, const char *const *fields, int n) {
    for (int i = 0; i < n; i++) {
        if (i > 0) *out++ = ':';
        for (const char *s = fields[i]; *s != '\0'; s++) {
            unsigned char c = (unsigned char)*s;
            if (field_escaped(c)) {
                *out++ = '%';
                *out++ = hex_upper[c >> 4];
                *out++ = hex_upper[c & 15];
            } else {
                *out++ = (char)c;
            }
        }
    }
    *out = '\0';
}

/* Writes the record and a newline to the file (no allocation: the file is open). */
void record_write(FILE *fp, const char *const *fields, int n) {
    for (int i = 0; i < n; i++) {
        if (i > 0) putc(':', fp);
        const char *run = fields[i];
        const char *s = run;
        for (; *s != '\0'; s++) {
            unsigned char c = (unsigned char)*s;
            if (!field_escaped(c)) continue;
            fwrite(run, 1, (size_t)(s - run), fp);
            char esc[3] = {'%', hex_upper[c >> 4], hex_upper[c & 15]};
            fwrite(esc, 1, sizeof(esc), fp);
            run = s + 1;
        }
        fwrite(run, 1, (size_t)(s - run), fp);
    }
    putc('\n', fp);
}

const char *type_of(const cache_node *cn) {
    if (cn == nullptr || cn->cn_type == nullptr || cn->cn_type->nt_name == nullptr) return "null";
    return cn->cn_type->nt_name;
}

int instance_of(const cache_node *cn) { return cn != nullptr ? cn->cn_instance : 0; }

/* Appends n bytes of s at *at while they fit below cap (one byte kept for the NUL). */
void put_bytes(char *buf, size_t cap, size_t *at, const char *s, size_t n) {
    if (*at + 1 < cap) {
        size_t room = cap - 1 - *at;
        memcpy(buf + *at, s, n < room ? n : room);
    }
    *at += n;
}

/*
 * vsnprintf for the formats of the rows: plain "%s", "%d" and "%%" are
 * written here in one pass, the same text the system's formatter makes
 * ("(null)" for a null text included); a format with any other conversion
 * goes to vsnprintf whole. Returns the length of the whole text; buf holds
 * as much of it as fits in cap bytes (cap > 0), NUL-terminated.
 */
size_t row_vformat(char *buf, size_t cap, const char *fmt, va_list ap) {
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') { /* a value or a name alone */
        const char *s = va_arg(ap, const char *);
        if (s == nullptr) s = "(null)";
        size_t n = strlen(s);
        memcpy(buf, s, n < cap ? n : cap - 1);
        buf[n < cap ? n : cap - 1] = '\0';
        return n;
    }
    for (const char *f = fmt; *f != '\0'; f++)
        if (f[0] == '%' && (f[1] == 's' || f[1] == 'd' || f[1] == '%'))
            f++;
        else if (f[0] == '%') {
            int n = vsnprintf(buf, cap, fmt, ap);
            return n < 0 ? 0 : (size_t)n;
        }
    size_t at = 0;
    for (const char *f = fmt; *f != '\0'; f++) {
        if (*f != '%') {
            if (at + 1 < cap) buf[at] = *f;
            at++;
            continue;
        }
        ++f;
        if (*f == 's') {
            const char *s = va_arg(ap, const char *);
            if (s == nullptr) s = "(null)";
            put_bytes(buf, cap, &at, s, strlen(s));
        } else if (*f == 'd') {
            char digits[16];
            int v = va_arg(ap, int);
            unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
            char *d = digits + sizeof(digits);
            do *--d = (char)('0' + u % 10);
            while ((u /= 10) != 0);
            if (v < 0) *--d = '-';
            put_bytes(buf, cap, &at, d, (size_t)(digits + sizeof(digits) - d));
        } else {
            put_bytes(buf, cap, &at, "%", 1);
        }
    }
    buf[at < cap ? at : cap - 1] = '\0';
    return at;
}

/*
 * Stores one result text in a new malloc'ed buffer of at least 256 bytes:
 * the contract's size, or the content's size when that is larger. A long
 * value (a deep "node_hierarchy", a long model text) thus reaches the host
 * whole, and a host that writes up to 256 bytes into the buffer or frees it
 * with free() is unaffected. The text is formatted once, into the 256-byte
 * buffer; only a longer one is formatted again into a buffer of its size.
 * Each buffer goes into results[g_index] at once and g_index counts it, so
 * after a fatal exit in a later allocation the host still finds every text
 * it owns in results[0 .. g_index-1].
 */
CONFIGD_PRINTF(2, 3) void store_result(char **results, const char *fmt, ...) {
    constexpr size_t row_size = 256;
    char *buf = static_cast<char *>(cfmalloc(row_size));
    results[g_index++] = buf;
    va_list ap;
    va_start(ap, fmt);
    size_t len = row_vformat(buf, row_size, fmt, ap);
    va_end(ap);
    if (len < row_size) return;
    char *whole = static_cast<char *>(cfmalloc(len + 1));
    va_start(ap, fmt);
    row_vformat(whole, len + 1, fmt, ap);
    va_end(ap);
    results[g_index - 1] = whole;
    free(buf);
}

/*
 * The header record's eleven fields: the node's name, the (type, instance)
 * links of its first child and next sibling and its six display properties.
 * A topology line ends with the same eleven. The instance texts are written
 * into the caller's buffers.
 */
void header_fields(const cache_node *cn, const char *const disp[6], char child_inst[16],
                   char sibling_inst[16], const char *out[11]) {
    snprintf(child_inst, 16, "%d", instance_of(cn->cn_child));
    snprintf(sibling_inst, 16, "%d", instance_of(cn->cn_sibling));
    out[0] = cn->cn_name != nullptr ? cn->cn_name : "";
    out[1] = type_of(cn->cn_child);
    out[2] = type_of(cn->cn_sibling);
    out[3] = child_inst;
    out[4] = sibling_inst;
    for (int i = 0; i < 6; i++) out[5 + i] = disp[i];
}

/* The header record, each field encoded as record_put does. Stored like store_result's texts. */
void store_header(char **results, const cache_node *cn, const char *const disp[6]) {
    char child_inst[16], sibling_inst[16];
    const char *fields[11];
    header_fields(cn, disp, child_inst, sibling_inst, fields);
    size_t len = record_size(fields, 11);
    size_t size = len < 256 ? 256 : len + 1;
    char *buf = static_cast<char *>(cfmalloc(size));
    record_put(buf, fields, 11);
    results[g_index++] = buf;
}

node_type *type_named(const char *name) {
    if (name == nullptr) return nullptr;
    for (node_type *t = global_cache; t != nullptr; t = t->nt_next)
        if (t->nt_name != nullptr && strcmp(t->nt_name, name) == 0) return t;
    return nullptr;
}

int end_of_query(void) {
    cursor = nullptr;
    more = 1;
    return -1;
}

}  // namespace

int config_get_properties(char **results, const char *type, int iterate, int nnames, char **names) {
    g_index = 0;
    if (results == nullptr) return -1; /* nowhere to store: nothing happens */

    /* A cache whose building was abandoned by a fatal exit is never served. */
    if (cache_building) free_list_node();

    if (type != nullptr && strcmp(type, "system") == 0) {
        free_list_node();
        do_main();
    }

    if (!more) return end_of_query();
    if (cursor == nullptr) {
        node_type *t = type_named(type);
        if (t == nullptr || t->nt_first == nullptr) return end_of_query();
        cursor = t->nt_first;
    }

    cache_node *cn = cursor;
    const char *disp[6];
    display_props(cn, disp);
    store_header(results, cn, disp);
    store_result(results, "%s", cn->cn_name);
    if (iterate) store_result(results, "%d", cn->cn_instance);
    for (int i = 0; i < nnames; i++) {
        const char *want = names != nullptr ? names[i] : nullptr;
        const char *value = "--";
        if (want != nullptr) {
            for (const devtree_prop *p = cn->cn_props; p != nullptr; p = p->dp_next) {
                /* The first letters first: most names differ there. */
                if (p->dp_name != nullptr && p->dp_value != nullptr && p->dp_name[0] == want[0] &&
                    strcmp(p->dp_name, want) == 0) {
                    value = p->dp_value;
                    break;
                }
            }
        }
        store_result(results, "%s", value);
    }

    if (iterate) {
        cursor = cn->cn_next;
        if (cursor == nullptr) more = 0;
        return 1;
    }
    cursor = nullptr;
    more = 1;
    return 0;
}

/* ======================================================================== */
/* I/O marking                                                               */
/* ======================================================================== */

namespace {

/*
 * The path being built while marking, from the controller down. It starts
 * as a 256-byte buffer; a deeper path grows it (a new area is obtained
 * before the old one is released, so an exit in between loses nothing), so
 * that no "node_hierarchy" value is ever cut.
 */
char devices_path_fixed[256];
char *devices_path = devices_path_fixed;
size_t devices_path_size = sizeof(devices_path_fixed);
size_t devices_path_len = 0;

void path_reserve(size_t need) {
    if (need <= devices_path_size) return;
    size_t size = devices_path_size;
    while (size < need) size *= 2;
    char *bigger = static_cast<char *>(cfmalloc(size));
    memcpy(bigger, devices_path, devices_path_len + 1);
    if (devices_path != devices_path_fixed) free(devices_path);
    devices_path = bigger;
    devices_path_size = size;
}

void path_set(const char *s) {
    size_t n = strlen(s);
    path_reserve(n + 1);
    memcpy(devices_path, s, n + 1);
    devices_path_len = n;
}

void path_append(const char *s) {
    size_t n = strlen(s);
    path_reserve(devices_path_len + 1 + n + 1);
    devices_path[devices_path_len] = '.';
    memcpy(devices_path + devices_path_len + 1, s, n + 1);
    devices_path_len += 1 + n;
}

void path_cut(size_t len) {
    devices_path_len = len;
    devices_path[len] = '\0';
}

constexpr const char *controller_prefixes[] = {"sbus(", "pci(", "sbi(", "pcisch"};

bool is_controller(const devtree_node *node) {
    if ((node->dt_flags & DT_IO_CONTROLLER) != 0) return true;
    if (node->dt_name == nullptr) return false;
    for (const char *p : controller_prefixes)
        if (strncmp(node->dt_name, p, strlen(p)) == 0) return true;
    return false;
}

}  // namespace

void mark_io_nodes(devtree_node *node, int inside) {
    for (; node != nullptr; node = node->dt_next) {
        const char *name = node->dt_name != nullptr ? node->dt_name : "";
        if (inside) {
            size_t keep = devices_path_len;
            path_append(name);
            node->dt_flags |= DT_IO_DEVICE;
            devtree_addprop(node, "node_hierarchy", devices_path);
            mark_io_nodes(node->dt_child, 1);
            path_cut(keep);
        } else if (is_controller(node)) {
            path_set(name);
            node->dt_flags |= DT_IO_CONTROLLER;
            mark_io_nodes(node->dt_child, 1);
        } else {
            mark_io_nodes(node->dt_child, 0);
        }
    }
}

/* ======================================================================== */
/* Topology file                                                             */
/* ======================================================================== */

namespace {

constexpr const char tree_file_mirova[] = CONFIGD_TREE_FILE_MIROVA;
constexpr const char tree_file_default[] = CONFIGD_TREE_FILE_DEFAULT;

}  // namespace

void print_cache_entry_file(cache_node *cn, FILE *fp) {
    const char *disp[6];
    display_props(cn, disp);
    char inst[16], quoted[18], child_inst[16], sibling_inst[16];
    snprintf(inst, sizeof(inst), "%d", cn->cn_instance);
    snprintf(quoted, sizeof(quoted), "\"%d\"", cn->cn_instance);
    /* The node's type and instance, then the header record's fields, each
       encoded as record_put does; the line ends with a newline. */
    const char *fields[14] = {type_of(cn), inst, quoted};
    header_fields(cn, disp, child_inst, sibling_inst, fields + 3);
    record_write(fp, fields, 14);
    fflush(fp);
}

void recur_print_tree_file(cache_node *cn, FILE *fp) {
    for (; cn != nullptr; cn = cn->cn_sibling) {
        print_cache_entry_file(cn, fp);
        recur_print_tree_file(cn->cn_child, fp);
    }
}

const char *config_tree_file(void) {
    char plat[256];
    return sif_sysinfo(SI_PLATFORM, plat, sizeof(plat)) > 0 && strcmp(plat, CONFIGD_TREE_PLATFORM_MIROVA) == 0
               ? tree_file_mirova
               : tree_file_default;
}

void update_tree_config(void) {
    const char *path = config_tree_file();

    /*
     * The new content goes to a fresh file beside the old one, which is
     * renamed over it only when every line was written: a reader never sees
     * half a file, and when the file cannot be written the old one stays.
     * The temporary file is created exclusively ("x"), so a link planted
     * under its name is not followed; a stale one from an interrupted run is
     * removed once.
     */
    char tmp[sizeof(tree_file_mirova) + 8];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    FILE *fp = sif_fopen(tmp, "wx");
    if (fp == nullptr && errno == EEXIST) {
        sif_unlink(tmp);
        fp = sif_fopen(tmp, "wx");
    }
    if (fp == nullptr) return;

    if (global_cache != nullptr && global_cache->nt_name != nullptr &&
        strcmp(global_cache->nt_name, "system") == 0 && global_cache->nt_first != nullptr)
        recur_print_tree_file(global_cache->nt_first, fp);

    bool ok = ferror(fp) == 0;
    if (fclose(fp) != 0) ok = false;
    if (!ok || sif_rename(tmp, path) != 0) sif_unlink(tmp);
}
