/*
 * generic.c - the generic platform module's work, as a library that platform
 * modules link: DEFAULT.so.2 is this with a probe that accepts every
 * platform, and mirova.so.2 builds the server platform's knowledge on it.
 *
 * It walks the firmware tree into the PROM copy, makes one board (board 0)
 * holding the root's children, fills the instance table from the instance
 * file, names copied firmware nodes after their driver instance, turns
 * processors into "cpu-unit" nodes, raises the system's memory total and
 * hangs each disk's mounted partitions, read from the mount table, on its
 * disk record. docs/modules.md describes it for authors of other modules;
 * generic.h lists what a module takes from it.
 *
 * Written in C against the public headers. Every toolkit call may end the
 * sample with a longjmp to the host, so this code keeps its state in
 * file-scope variables that the next sample can find and release, and links
 * every node it allocates into the copy before it allocates the next one.
 * Each module that links the library has its own copy of that state.
 */
#define _POSIX_C_SOURCE 200809L

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/disks.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "configd/pti.h"
/* The mount table and the partitions' sizes are the machine's. */
#include "configd/system.h"

#include "generic.h"

/* ======================================================================== */
/* Firmware node paths                                                      */
/* ======================================================================== */

/*
 * Each node of the copy carries in aux0 an index into path_tab, which holds
 * the node's physical path ("/NAME@UNIT" for every ancestor below the root
 * and the node itself). The board's copy of the root's children keeps the
 * indexes of the nodes it was copied from, so mv_copy_node finds the path of
 * whichever copy the assembly hands it. Index 0 is never used: aux0 = 0 means
 * "no path known". The table is emptied at the start of every walk, so a
 * re-read reuses it instead of adding to it.
 */
typedef struct path_entry {
    char *path; /* owned; null when the node has no name or the path does not fit */
} path_entry;

static path_entry *path_tab;
static uint32_t path_len; /* entries in use, index 0 included */
static uint32_t path_cap;

/* Longest physical path kept: the instance file's paths are no longer. */
#define MAX_PATH_LEN 1023
/* Longest driver name accepted from the instance file. */
#define MAX_DRIVER_LEN 64
/*
 * Deepest level of the firmware tree that is walked: the walk recurses once
 * per level, and no firmware comes near this depth.
 */
#define MAX_DEPTH 64

static void path_reset(void) {
    /*
     * The first table is allocated before anything counts as in use: an
     * allocation that ends the sample here leaves no length without a table.
     */
    if (path_cap == 0) {
        path_tab = (path_entry *)cfcalloc(64, sizeof(path_entry));
        path_cap = 64;
    }
    for (uint32_t i = 0; i < path_len; i++) free(path_tab[i].path);
    path_len = 1;
    path_tab[0].path = NULL;
}

/* A new slot, its path still null; the table grows by doubling. */
static uint32_t path_new(void) {
    if (path_len == path_cap) {
        /*
         * The old table stays in place until the new one is filled, so an
         * allocation failure here leaves it whole.
         */
        path_entry *grown = (path_entry *)cfcalloc((size_t)path_cap * 2, sizeof(path_entry));
        memcpy(grown, path_tab, (size_t)path_len * sizeof(path_entry));
        free(path_tab);
        path_tab = grown;
        path_cap *= 2;
    }
    path_tab[path_len].path = NULL;
    return path_len++;
}

const char *path_of(const prom_node *pn) {
    if (pn == NULL || pn->aux0 == 0 || pn->aux0 >= path_len) return NULL;
    return path_tab[pn->aux0].path;
}

/* ======================================================================== */
/* Reading firmware values                                                  */
/* ======================================================================== */

/* The property of that name, or null; unlike find_prop it prints nothing. */
prom_prop *prop_of(const prom_node *pn, const char *name) {
    for (prom_prop *p = pn ? pn->props : NULL; p != NULL; p = p->next)
        if (p->name != NULL && strcmp(p->name->oprom_array, name) == 0) return p;
    return NULL;
}

/* Length of a value's text: up to its first NUL, never past its count. */
size_t text_len(const prom_buf *b) { return strnlen(b->oprom_array, b->oprom_size); }

int prop_text_is(const prom_node *pn, const char *name, const char *text) {
    prom_prop *p = prop_of(pn, name);
    if (p == NULL || p->value == NULL) return 0;
    size_t n = text_len(p->value);
    return n == strlen(text) && memcmp(p->value->oprom_array, text, n) == 0;
}

/* Number of whole 32-bit cells in a value. */
static uint32_t cell_count(const prom_buf *b) { return b ? b->oprom_size / 4 : 0; }

/* The value's cell i, a 32-bit big-endian word; the caller checks i. */
static uint32_t cell(const prom_buf *b, uint32_t i) {
    const unsigned char *c = (const unsigned char *)b->oprom_array + 4 * (size_t)i;
    return ((uint32_t)c[0] << 24) | ((uint32_t)c[1] << 16) | ((uint32_t)c[2] << 8) | c[3];
}

/* The first cell of a property into *out: 1, or 0 when it has none. */
int first_cell(const prom_node *pn, const char *name, uint32_t *out) {
    prom_prop *p = prop_of(pn, name);
    if (p == NULL || cell_count(p->value) == 0) return 0;
    *out = cell(p->value, 0);
    return 1;
}

/*
 * The physical path of a node from its parent's: parent + "/NAME@UNIT",
 * where UNIT is the first one or two "reg" cells in lower-case hex joined by
 * ","; without "reg" there is no "@UNIT". Null when the node has no name,
 * the parent has no path, or the path would pass MAX_PATH_LEN.
 */
static char *make_path(const char *parent, const prom_node *pn) {
    prom_prop *name = prop_of(pn, "name");
    if (parent == NULL || name == NULL || name->value == NULL) return NULL;
    size_t nlen = text_len(name->value);
    if (nlen == 0) return NULL;
    char buf[MAX_PATH_LEN + 1];
    int len;
    prom_prop *reg = prop_of(pn, "reg");
    uint32_t cells = reg ? cell_count(reg->value) : 0;
    if (cells >= 2)
        len = snprintf(buf, sizeof(buf), "%s/%.*s@%x,%x", parent, (int)nlen, name->value->oprom_array,
                       cell(reg->value, 0), cell(reg->value, 1));
    else if (cells == 1)
        len = snprintf(buf, sizeof(buf), "%s/%.*s@%x", parent, (int)nlen, name->value->oprom_array,
                       cell(reg->value, 0));
    else
        len = snprintf(buf, sizeof(buf), "%s/%.*s", parent, (int)nlen, name->value->oprom_array);
    if (len < 0 || (size_t)len >= sizeof(buf)) return NULL;
    return cfstrdup(buf);
}

/* ======================================================================== */
/* The walk (slot 11) and the board (slot 15)                               */
/* ======================================================================== */

/* Memory found in the firmware's description, in megabytes; -1: none found. */
long long memory_mb = -1;

static void record_path(prom_node *pn, uint32_t parent) {
    uint32_t idx = path_new();
    pn->aux0 = idx;
    path_tab[idx].path = make_path(path_tab[parent].path, pn);
}

/*
 * Walks the children of the driver's node id below pn. Each node is linked
 * into the copy as soon as it exists, and its properties are read right
 * after the child() or next() call that reached it, as the driver demands.
 */
static void walk_children(prom_node *pn, int id, int depth) {
    prom_node **link = &pn->child;
    for (int cid = child(id); cid != 0; cid = next(cid)) {
        prom_node *c = (prom_node *)cfcalloc(1, sizeof(prom_node));
        *link = c;
        link = &c->sibling;
        dump_node(c);
        record_path(c, pn->aux0);
        if (depth < MAX_DEPTH)
            walk_children(c, cid, depth + 1);
        else if (child(cid) != 0)
            _error2("%s: firmware tree deeper than %d levels; the levels below are not read\n",
                    generic_module_name, MAX_DEPTH);
    }
}

prom_node *default_prom_walk(int unused0, int rootid, int unused2) {
    path_reset();
    memory_mb = -1;
    prom_node *root = (prom_node *)cfcalloc(1, sizeof(prom_node));
    /*
     * The copy is published at once, so that a walk that ends fatally leaves
     * everything it built where free_prom_data releases it.
     */
    root_node = root;
    dump_node(root);
    uint32_t idx = path_new();
    root->aux0 = idx;
    path_tab[idx].path = cfstrdup("");
    walk_children(root, rootid, 1);
    return root;
}

void copy_prom_props(const prom_prop *from, prom_prop **to) {
    for (; from != NULL; from = from->next) {
        prom_prop *p = (prom_prop *)cfcalloc(1, sizeof(prom_prop));
        *to = p;
        to = &p->next;
        size_t nsize = sizeof(prom_buf) + from->name->oprom_size + 1;
        p->name = (prom_buf *)cfmalloc(nsize);
        memcpy(p->name, from->name, nsize);
        size_t vsize = sizeof(prom_buf) + from->value->oprom_size;
        p->value = (prom_buf *)cfmalloc(vsize);
        memcpy(p->value, from->value, vsize);
    }
}

/* Copies a sibling list with everything below it into *to, linking as it goes. */
void copy_prom_list(const prom_node *from, prom_node **to) {
    for (; from != NULL; from = from->sibling) {
        prom_node *n = (prom_node *)cfcalloc(1, sizeof(prom_node));
        *to = n;
        to = &n->sibling;
        n->aux0 = from->aux0;
        n->aux1 = from->aux1;
        copy_prom_props(from->props, &n->props);
        copy_prom_list(from->child, &n->child);
    }
}

/* A root property holding one small cell count, or the default. */
static uint32_t cells_of(const char *name, uint32_t dflt) {
    uint32_t v;
    if (!first_cell(root_node, name, &v) || v < 1 || v > 4) return dflt;
    return v;
}

/*
 * Sums the sizes in the "reg" of every memory node below the root (named
 * "memory", or of "device_type" "memory"). Each "reg" entry is an address of
 * the root's "#address-cells" cells (2 when absent) followed by a size of its
 * "#size-cells" cells (1 when absent); a size of two cells is a 64-bit
 * number, high word first.
 */
long long firmware_memory_mb(void) {
    uint32_t ac = cells_of("#address-cells", 2);
    uint32_t sc = cells_of("#size-cells", 1);
    unsigned long long bytes = 0;
    int found = 0;
    for (prom_node *n = root_node ? root_node->child : NULL; n != NULL; n = n->sibling) {
        if (!prop_text_is(n, "name", "memory") && !prop_text_is(n, "device_type", "memory")) continue;
        prom_prop *reg = prop_of(n, "reg");
        if (reg == NULL) continue;
        uint32_t cells = cell_count(reg->value);
        for (uint32_t e = 0; e + ac + sc <= cells; e += ac + sc) {
            unsigned long long size = 0;
            for (uint32_t k = 0; k < sc; k++) size = (size << 32) | cell(reg->value, e + ac + k);
            /* Sizes from the firmware saturate rather than wrap. */
            bytes = (bytes + size < bytes) ? ULLONG_MAX : bytes + size;
        }
        found = 1;
    }
    return found ? (long long)(bytes / (1024ULL * 1024ULL)) : -1;
}

int default_prom_done(void) {
    /* Board 0 holds its own copy of the root's children: free_prom_data
     * releases the board's subtree and root_node's separately. */
    board_node *b = insert_board_opt(0, 0, NULL);
    if (root_node != NULL) copy_prom_list(root_node->child, &b->prom);
    memory_mb = firmware_memory_mb();
    /* A table brought up to date here needs no second read of the copy. */
    refresh_table();
    return 0;
}

/* ======================================================================== */
/* The instance file                                                        */
/* ======================================================================== */

/*
 * State of the table fill. pti_filling stays set while the table is being
 * built: a fill that ended fatally is found by the next sample, which
 * releases the half-built table and the entry that was not yet entered, and
 * reads the file again.
 */
static int pti_filling;
static pti_entry *pti_pending;
static file_image pti_img; /* mtime of the file the table was built from */
static char *pti_text;     /* that file's contents, to tell a touch from a change */
static int pti_text_size;

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

/* A quoted field of 1 to max characters, without NUL bytes; *s moves past it. */
static int parse_quoted(const char **s, const char *end, const char **text, size_t *len, size_t max) {
    const char *p = *s;
    if (p >= end || *p != '"') return 0;
    const char *start = ++p;
    while (p < end && *p != '"' && *p != '\0') p++;
    if (p >= end || *p != '"') return 0;
    *len = (size_t)(p - start);
    if (*len == 0 || *len > max) return 0;
    *text = start;
    *s = p + 1;
    return 1;
}

/*
 * Parses one line `"PATH" INSTANCE "DRIVER"` (blanks around the fields, no
 * other text). 1 with the fields set, 0 when the line is malformed: a field
 * missing or unterminated, a path that does not begin with '/' or passes
 * MAX_PATH_LEN, an instance that is not a decimal number of at most nine
 * digits, a driver name that is empty, longer than MAX_DRIVER_LEN or holds
 * blanks or control characters, or anything after the driver.
 */
static int parse_line(const char *s, const char *end, const char **path, size_t *plen, int *inst,
                      const char **drv, size_t *dlen) {
    while (s < end && is_blank(*s)) s++;
    if (!parse_quoted(&s, end, path, plen, MAX_PATH_LEN) || (*path)[0] != '/') return 0;
    if (s >= end || !is_blank(*s)) return 0;
    while (s < end && is_blank(*s)) s++;
    long v = 0;
    int digits = 0;
    while (s < end && *s >= '0' && *s <= '9' && digits < 10) {
        v = v * 10 + (*s - '0');
        s++;
        digits++;
    }
    if (digits == 0 || digits > 9 || s >= end || !is_blank(*s)) return 0;
    *inst = (int)v;
    while (s < end && is_blank(*s)) s++;
    if (!parse_quoted(&s, end, drv, dlen, MAX_DRIVER_LEN)) return 0;
    for (size_t i = 0; i < *dlen; i++)
        if ((*drv)[i] <= ' ' || (*drv)[i] == 0x7f) return 0;
    while (s < end && is_blank(*s)) s++;
    return s == end;
}

/* Adds the entry of one line; a line naming an instance or a path already listed is skipped. */
static void add_entry(const char *path, size_t plen, int inst, const char *drv, size_t dlen, int lineno) {
    char pbuf[MAX_PATH_LEN + 1];
    char dbuf[MAX_DRIVER_LEN + 1];
    memcpy(pbuf, path, plen);
    pbuf[plen] = '\0';
    memcpy(dbuf, drv, dlen);
    dbuf[dlen] = '\0';
    if (h_lookup(pti_by_ni, makekey_ni(dbuf, inst)) != NULL || h_lookup(pti_by_nbs, pbuf) != NULL) {
        _error2("%s: line %d: %s instance %d or its path is listed before; line skipped\n", ptifile, lineno,
                dbuf, inst);
        return;
    }
    pti_entry *e = (pti_entry *)cfcalloc(1, sizeof(pti_entry));
    pti_pending = e;
    e->physical_name = cfstrdup(pbuf);
    e->device = cfstrdup(dbuf);
    e->instance = inst;
    e->board = 0; /* the module's one board */
    e->slot = 0;
    e->upa_mid = -1; /* not known to a generic module */
    h_enter(pti_by_ni, makekey_ni(e->device, e->instance), e, NULL);
    pti_pending = NULL; /* pti_by_ni owns it now */
    h_enter(pti_by_nbs, e->physical_name, e, NULL);
}

/* Builds the table from the file's text: entries, both indexes, pinfolist. */
static void fill_table(const char *text, int size, int nlines) {
    pti_by_ni = h_create(nlines + 1);
    pti_by_nbs = h_create(nlines + 1);
    const char *end = text + size;
    int lineno = 0;
    for (const char *line = text; line < end;) {
        const char *eol = memchr(line, '\n', (size_t)(end - line));
        if (eol == NULL) eol = end;
        lineno++;
        const char *s = line;
        while (s < eol && is_blank(*s)) s++;
        if (s < eol && *s != '#') {
            const char *path, *drv;
            size_t plen, dlen;
            int inst;
            if (parse_line(s, eol, &path, &plen, &inst, &drv, &dlen))
                add_entry(path, plen, inst, drv, dlen, lineno);
            else
                _error2("%s: line %d: malformed; line skipped\n", ptifile, lineno);
        }
        line = eol + 1;
    }
    int count = h_entries(pti_by_ni);
    pti_entry **list = (pti_entry **)cfcalloc((size_t)count + 1, sizeof(pti_entry *));
    int i = 0;
    h_next(pti_by_ni, 0);
    for (pti_entry *e; i < count && (e = (pti_entry *)h_next(pti_by_ni, 1)) != NULL;) list[i++] = e;
    qsort(list, (size_t)i, sizeof(pti_entry *), pticmp_di);
    list[i] = NULL;
    pinfolist = list;
    pti_entries = i;
}

/* Releases what an interrupted fill left and forgets the file, so it is read again. */
static void pti_recover(void) {
    free_pti(pti_pending);
    pti_pending = NULL;
    free_pti_data();
    free(pti_text);
    pti_text = NULL;
    pti_text_size = 0;
    free(pti_img.buf);
    pti_img.buf = NULL;
    pti_img.mtime = 0;
    pti_filling = 0;
}

/*
 * Brings the table up to date with the instance file: 1 when it changed (a
 * new table was built or the old one emptied), 0 when it is as before.
 */
int refresh_table(void) {
    if (pti_filling) pti_recover();
    pti_img.buf = NULL;
    int n = read_file(ptifile, &pti_img);
    /*
     * -2: not modified since the table was built. -1: it could not be read
     * even after read_file's retries; the table of the last good read stays.
     */
    if (n < 0) return 0;
    if (pti_text != NULL && n == pti_text_size && memcmp(pti_text, pti_img.buf, (size_t)n) == 0) {
        /* Touched but not changed. */
        free(pti_img.buf);
        pti_img.buf = NULL;
        return 0;
    }
    pti_filling = 1;
    free(pti_text);
    pti_text = pti_img.buf;
    pti_text_size = n;
    pti_img.buf = NULL;
    free_pti_data();
    fill_table(pti_text, n, pti_img.nlines);
    pti_filling = 0;
    return 1;
}

/* ======================================================================== */
/* Mounted partitions (slot 4)                                              */
/* ======================================================================== */

/*
 * The mount table lists one mounted file system a line, five tab-separated
 * fields: SPECIAL MOUNT-POINT FSTYPE OPTIONS TIME. A SPECIAL of the form
 * /dev/dsk/cNtNdNsN is a slice of the disk cNtNdN; its sizes come from
 * statvfs on the mount point.
 */
static const char mnttab_path[] = "/etc/mnttab";
static const char dsk_prefix[] = "/dev/dsk/";
/* Longest mount table line read; a longer one is skipped whole. */
#define MNT_LINE_MAX 2047

/*
 * What a fill holds while it can be ended by a fatal exit: the open table
 * and the lock. The next fill (or the next sample's start) releases them.
 * The records a fill makes are linked to their disk as soon as they exist,
 * so an abandoned fill leaves nothing that the disk scan does not release.
 */
static FILE *mnt_file;
static int mnt_lock = -1;
static char mnt_line[MNT_LINE_MAX + 1];

static void mounts_recover(void) {
    if (mnt_file != NULL) {
        fclose(mnt_file);
        mnt_file = NULL;
    }
    if (mnt_lock >= 0) {
        sif_close(mnt_lock);
        mnt_lock = -1;
    }
}

/*
 * Reads the next line of the table into mnt_line, without its newline.
 * Returns its length, or -1 at the end of the file. A line longer than
 * MNT_LINE_MAX or holding a NUL byte is read to its end and reported
 * through *bad, so that its rest is never taken for a line of its own.
 */
static int read_mnt_line(FILE *f, int *bad) {
    size_t n = 0;
    int c;
    *bad = 0;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (c == '\0' || n == MNT_LINE_MAX)
            *bad = 1;
        else
            mnt_line[n++] = (char)c;
    }
    if (c == EOF && n == 0 && !*bad) return -1;
    mnt_line[n] = '\0';
    return (int)n;
}

/* Releases a mounts list: every text of this list is malloc-family. */
static void free_mounts(mnt_info *m) {
    while (m != NULL) {
        mnt_info *next = m->next;
        free(m->part_name);
        free(m->name);
        free(m->aux);
        free(m->total_bytes);
        free(m->used_bytes);
        free(m->avail_bytes);
        free(m->percent_used);
        free(m);
        m = next;
    }
}

/*
 * The size of count units of unit bytes as byteconv writes it. byteconv
 * takes 32-bit counts and unit sizes, so a larger size is handed over in
 * kilobytes, megabytes or gigabytes, the smallest whose count fits: the
 * text (whole kbytes up to 1024 of them, else whole mbytes) stays exact up
 * to 4 PB and is rounded down to the gigabyte above. Sizes saturate at the
 * largest count of gigabytes rather than wrap.
 */
static void size_text(unsigned long long count, unsigned long long unit, char *buf) {
    if (count <= UINT_MAX && unit <= UINT_MAX) {
        byteconv((unsigned)count, (unsigned)unit, buf);
        return;
    }
    unsigned long long bytes = (unit != 0 && count > ULLONG_MAX / unit) ? ULLONG_MAX : count * unit;
    unsigned long long n = bytes >> 10;
    unsigned scale = 1024;
    while (n > UINT_MAX && scale < (1u << 30)) {
        n >>= 10;
        scale <<= 10;
    }
    byteconv(n > UINT_MAX ? UINT_MAX : (unsigned)n, scale, buf);
}

/*
 * The share of the space open to users that is used, as df shows it: used /
 * (used + available), rounded up so that a partition with anything used
 * never shows 0%; 0 for a file system without blocks.
 */
static unsigned percent_used(unsigned long long used, unsigned long long avail) {
    if (used == 0) return 0;
    if (used <= ULLONG_MAX / 100 && avail <= ULLONG_MAX - used) {
        unsigned long long base = used + avail;
        return (unsigned)((used * 100 + base - 1) / base);
    }
    /* Past 64-bit products the ratio is taken in floating point. */
    double p = 100.0 * ((double)used / ((double)used + (double)avail));
    unsigned r = (unsigned)p;
    return r < p ? r + 1 : r;
}

static int has_mount(const disk_info *d, const char *slice) {
    for (const mnt_info *m = d->mounts; m != NULL; m = m->next)
        if (m->part_name != NULL && strcmp(m->part_name, slice) == 0) return 1;
    return 0;
}

/*
 * One line of the table: a disk slice of a disk the scan recorded, whose
 * sizes can be read, is appended to that disk's list. Lines of other file
 * systems (no /dev/dsk slice), of disks not recorded, with fewer than two
 * fields or a mount point that is not absolute, whose sizes cannot be read,
 * or naming a slice already on the list (the first line wins) add nothing.
 */
static void add_mount_line(char *line) {
    char *tab = strchr(line, '\t');
    if (tab == NULL) return;
    *tab = '\0';
    char *mount_point = tab + 1;
    char *tab2 = strchr(mount_point, '\t');
    if (tab2 != NULL) *tab2 = '\0';
    if (mount_point[0] != '/') return;
    if (strncmp(line, dsk_prefix, sizeof(dsk_prefix) - 1) != 0) return;
    const char *slice = line + sizeof(dsk_prefix) - 1;
    if (!conventional_name(slice)) return;

    /* The reduced name is never longer than the slice name. */
    char disk[MNT_LINE_MAX + 1];
    canonicalize_name(disk, slice);
    disk_info *d = disk_find_byname(disk);
    if (d == NULL || has_mount(d, slice)) return;

    sif_statvfs_t st;
    if (sif_statvfs(mount_point, &st) != 0) return;
    unsigned long long used = st.f_blocks > st.f_bfree ? st.f_blocks - st.f_bfree : 0;
    char total_text[BYTECONV_BUFSIZE], used_text[BYTECONV_BUFSIZE], avail_text[BYTECONV_BUFSIZE];
    char percent_text[16];
    size_text(st.f_blocks, st.f_frsize, total_text);
    size_text(used, st.f_frsize, used_text);
    size_text(st.f_bavail, st.f_frsize, avail_text);
    snprintf(percent_text, sizeof(percent_text), "%u%%", percent_used(used, st.f_bavail));

    /* Linked first, filled after: the disk record owns it at every step. */
    mnt_info **tail = &d->mounts;
    while (*tail != NULL) tail = &(*tail)->next;
    mnt_info *m = (mnt_info *)cfcalloc(1, sizeof(mnt_info));
    *tail = m;
    m->part_name = cfstrdup(slice);
    m->name = cfstrdup(mount_point);
    m->total_bytes = cfstrdup(total_text);
    m->used_bytes = cfstrdup(used_text);
    m->avail_bytes = cfstrdup(avail_text);
    m->percent_used = cfstrdup(percent_text);
}

/*
 * Fills the mounts lists of this sample's disk records from the mount
 * table. A list left on a record (the disk scan releases the lists at its
 * end, but a scan that could not read the disk directory leaves them, and a
 * fill may have been abandoned) is released first, so the lists always
 * describe this reading of the table. A table that cannot be opened leaves
 * every disk without partitions. The lock is taken only once the table
 * exists, so a system without one gets no lock file.
 */
static void fill_mounts(void) {
    mounts_recover();
    if (disk_byni == NULL) return;
    h_next(disk_byni, 0);
    for (void *p; (p = h_next(disk_byni, 1)) != NULL && p != (void *)-1;) {
        disk_info *d = (disk_info *)p;
        mnt_info *old = d->mounts;
        d->mounts = NULL;
        free_mounts(old);
    }
    mnt_file = sif_fopen(mnttab_path, "r");
    if (mnt_file == NULL) return;
    /* Read without the lock when it cannot be had: the table is only read. */
    mnt_lock = lock_mnttab();
    int bad;
    while (read_mnt_line(mnt_file, &bad) >= 0)
        if (!bad) add_mount_line(mnt_line);
    mounts_recover();
}

/* ======================================================================== */
/* Sample and assembly slots                                                */
/* ======================================================================== */

/*
 * Slot 8: the instance table is brought up to date before anything of the
 * sample reads it. When the instance file changed after the firmware copy was
 * taken, the devices may have changed too, so the copy is read again here,
 * in this sample, and the new table and the new copy are used together.
 * Without a copy (the first sample, or a read the library will repeat) the
 * table is filled when the copy is read, in mv_prom_done: a machine whose
 * firmware cannot be read then fails at once rather than after read_file's
 * waits for a missing instance file.
 */
int default_sample_start(int unused) {
    /* A mount table fill that ended fatally still holds the table open. */
    mounts_recover();
    if (root_node == NULL) return 0;
    if (refresh_table()) {
        free_prom_data();
        do_prominfo(0);
    }
    return 0;
}

int default_prom_first(int unused) { return 0; }
int default_prom_first_done(void) { return 0; }

/*
 * Slot 3: a firmware node listed in the instance table gets its "instance"
 * and its driver name as preset path name, so that it is named DRIVER(N); a
 * processor becomes "cpu-unit" with its "processor-id". A processor with no
 * "cpuid", "portid" or "reg" keeps its firmware name, since a "cpu-unit"
 * without an id cannot be named.
 */
int default_copy_node(devtree_node *dn, prom_node *pn) {
    if (dn == NULL || pn == NULL) return 0;
    const char *path = path_of(pn);
    pti_entry *e = (path && pti_by_nbs) ? (pti_entry *)h_lookup(pti_by_nbs, path) : NULL;
    if (e != NULL) {
        devtree_addprop(dn, "instance", itoa(e->instance));
        char *preset = cfstrdup(e->device);
        free(dn->dt_pathname);
        dn->dt_pathname = preset;
    }
    if (prop_text_is(pn, "device_type", "cpu")) {
        uint32_t id;
        if (first_cell(pn, "cpuid", &id) || first_cell(pn, "portid", &id) || first_cell(pn, "reg", &id)) {
            devtree_addprop(dn, "processor-id", itoa((int)id));
            char *name = cfstrdup("cpu-unit");
            free(dn->dt_name);
            dn->dt_name = name;
        }
    }
    return 0;
}

/*
 * Slot 9: the system node's "total_memory" exists by now (the assembly sets
 * it to "0 mb" after mv_root_info); it is raised by the firmware's memory.
 */
int default_tree_prepare(devtree_node *root) {
    if (root == NULL || memory_mb < 0) return 0;
    devtree_prop *p = devtree_getprop(root, "total_memory");
    long long total = (p && p->dp_value) ? strtoll(p->dp_value, NULL, 10) : 0;
    total += memory_mb;
    if (total > INT_MAX) total = INT_MAX;
    char buf[32];
    snprintf(buf, sizeof(buf), "%d mb", (int)total);
    devtree_addprop(root, "total_memory", buf);
    return 0;
}

int default_root_info(devtree_node *root) { return 0; }
int default_tree_preprocessed(devtree_node *root) { return 0; }
/*
 * Slot 4: disk discovery is done and disk attachment not yet begun, so this
 * is where the disk records get their mounted partitions.
 */
int default_io_prepare(devtree_node *root, int unused) {
    fill_mounts();
    return 0;
}
int default_io_done(devtree_node *root) { return 0; }

/* A generic module knows no RAID controller paths. */
char *default_controller_path(const char *devpath) { return NULL; }

/* ======================================================================== */
/* Listing (slot 12)                                                        */
/* ======================================================================== */

static int printable_text(const prom_buf *b) {
    if (b->oprom_size == 0 || b->oprom_array[b->oprom_size - 1] != '\0') return 0;
    for (uint32_t i = 0; i + 1 < b->oprom_size; i++) {
        unsigned char c = (unsigned char)b->oprom_array[i];
        if (c == '\0') {
            if (i == 0 || b->oprom_array[i - 1] == '\0') return 0;
        } else if (c < ' ' || c > '~') {
            return 0;
        }
    }
    return 1;
}

static void show_value(const prom_buf *b) {
    if (b->oprom_size == 0) {
        printf("<no value>");
    } else if (printable_text(b)) {
        /* A list of texts is shown with its parts joined by ", ". */
        for (uint32_t i = 0; i < b->oprom_size - 1; i++)
            b->oprom_array[i] ? putchar(b->oprom_array[i]) : printf(", ");
    } else if (b->oprom_size % 4 == 0) {
        for (uint32_t i = 0; i < b->oprom_size / 4; i++) printf("%s%08x", i ? "." : "", cell(b, i));
    } else {
        for (uint32_t i = 0; i < b->oprom_size; i++) printf("%02x", (unsigned char)b->oprom_array[i]);
    }
}

static void show_list(const prom_node *pn, int depth) {
    for (; pn != NULL; pn = pn->sibling) {
        const char *path = path_of(pn);
        printf("%*s%s\n", depth * 4, "", path && *path ? path : "/");
        for (const prom_prop *p = pn->props; p != NULL; p = p->next) {
            printf("%*s    %s: ", depth * 4, "", p->name->oprom_array);
            show_value(p->value);
            printf("\n");
        }
        show_list(pn->child, depth + 1);
    }
}

int default_prom_show(prom_node *pn, int board) {
    show_list(pn, board ? 1 : 0);
    return 0;
}
