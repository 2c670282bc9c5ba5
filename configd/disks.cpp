/*
 * disks.cpp - disk discovery.
 *
 * Once per sample disk_search lets the storage modules search, takes the
 * disk names from the raw-disk directory, opens each whole-disk device, asks
 * the driver for its controller record and keeps one disk_info per disk or
 * CD-ROM in two tables: disk_byni (driver name and unit; owns the records)
 * and disk_byname (disk name; owns nothing). Records persist while their
 * disk stays: every scan marks what it finds and drops the rest. The
 * controllers and controller types met are kept in two lists that only grow.
 *
 * Plain C-style code: a fatal exit is a longjmp to the host, so no frame here
 * keeps an object with a destructor alive. What a scan holds while it can
 * reach a fatal exit (the saved directory, the open directory stream, the
 * name list being rebuilt, the record being made) is kept in file-scope
 * state that disks_recover releases.
 */
#include "configd/disks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "configd/configd.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "configd/pti.h"
#include "configd/storage.h"
#include "internal.h"
#include "sysif/sysif.h"

static_assert(DKIOCINFO_SIZE == CTLR_RECORD_SIZE, "the driver fills one whole controller record");
static_assert(DKC_CDROM == CTLR_TYPE_CDROM, "one CD-ROM controller type");

/* ======================================================================== */
/* State                                                                    */
/* ======================================================================== */

htable_t disk_byni = nullptr;
int diskcnt = 0;
disk_name *disk_names = nullptr;

namespace {

const char disk_directory[] = "/dev/rdsk";
const char mnttab_lock[] = "/etc/.mnttab.lock";

/* Paths and reduced names of directory entries are built in buffers of this size. */
constexpr size_t NAMEBUF_SIZE = 1024;
/* The volume manager's name of a CD-ROM is kept up to 251 characters. */
constexpr size_t VOLNAME_SIZE = 252;

int disk_name_count = 0;
htable_t disk_byname = nullptr;

ctlr_type *ctlr_types = nullptr;
int ctlrtypecnt = 0;
ctlr_info *ctlr_list = nullptr;
int ctlrcnt = 0;

/* Modification time of the directory at the last read of it; 0: read it next time. */
time_t rdsk_mtime = 0;
/* The tables do not exist yet. */
int first_scan = 1;

/*
 * What a directory read holds: the saved current directory (-1: none),
 * whether the process is in the disk directory, the open stream, and
 * whether the name list is half rebuilt. disks_recover undoes each.
 */
int saved_cwd = -1;
int cwd_changed = 0;
DIR *rdsk_dir = nullptr;
int list_reading = 0;

/*
 * The record being made by check_disk or check_cdrom, until it is in both
 * tables or released. A fatal exit in between leaves it here, possibly in
 * disk_byni alone; disks_recover takes it out and releases it.
 */
disk_info *pending_disk = nullptr;

/* ------------------------------------------------------------------------ */
/* The controller record                                                    */
/* ------------------------------------------------------------------------ */

/* Field offsets of the controller record. */
constexpr size_t CR_CNAME = 0;
constexpr size_t CR_CTYPE = 16;
constexpr size_t CR_CNUM = 20;
constexpr size_t CR_ADDR = 24;
constexpr size_t CR_SPACE = 28;
constexpr size_t CR_DNAME = 40;
constexpr size_t CR_UNIT = 56;
constexpr size_t CR_NAMELEN = 16;

/* The fields of a controller record that the scan reads, decoded. */
struct ctlr_fields {
    char cname[CR_NAMELEN + 1]; /* controller name, always terminated */
    uint16_t ctype;
    uint16_t cnum;
    uint32_t addr;
    uint32_t space;
    char dname[CR_NAMELEN + 1]; /* drive name, always terminated */
    int32_t unit;
};

uint16_t be16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

uint32_t be32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* A name field ends at its first NUL or after its 16 bytes, whatever the driver left there. */
void name_field(char *out, const unsigned char *p) {
    size_t n = 0;
    while (n < CR_NAMELEN && p[n] != '\0') {
        out[n] = (char)p[n];
        n++;
    }
    out[n] = '\0';
}

void decode_ctlr(const unsigned char *rec, ctlr_fields *f) {
    name_field(f->cname, rec + CR_CNAME);
    f->ctype = be16(rec + CR_CTYPE);
    f->cnum = be16(rec + CR_CNUM);
    f->addr = be32(rec + CR_ADDR);
    f->space = be32(rec + CR_SPACE);
    name_field(f->dname, rec + CR_DNAME);
    f->unit = (int32_t)be32(rec + CR_UNIT);
}

/* ------------------------------------------------------------------------ */
/* Records and lists                                                        */
/* ------------------------------------------------------------------------ */

void release_disk(void *data) { free_disk_infot(static_cast<disk_info *>(data)); }

void free_mnt_info(mnt_info *m) {
    while (m != nullptr) {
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

void free_disk_names(void) {
    while (disk_names != nullptr) {
        disk_name *next = disk_names->next;
        free(disk_names->name);
        free(disk_names->path);
        free(disk_names);
        disk_names = next;
    }
    disk_name_count = 0;
}

/*
 * The entry goes on the list before its strings are copied, so that a fatal
 * exit while copying leaves it where the recovery releases the list.
 */
void add_to_disk_name_list(const char *name, const char *path) {
    disk_name *d = static_cast<disk_name *>(cfcalloc(1, sizeof(disk_name)));
    d->next = disk_names;
    disk_names = d;
    disk_name_count++;
    d->name = cfstrdup(name);
    d->path = cfstrdup(path);
}

/*
 * The controller type with this code and name, pushed as a new entry when it
 * was not met before. The entry and its name are one block, so that there is
 * never a half-made entry to lose; types are never released.
 */
ctlr_type *find_ctlr_type(uint16_t ctype, const char *cname) {
    for (ctlr_type *t = ctlr_types; t != nullptr; t = t->next)
        if (t->ctype == ctype && strcmp(t->cname, cname) == 0) return t;
    size_t len = strlen(cname) + 1;
    ctlr_type *t = static_cast<ctlr_type *>(cfmalloc(sizeof(ctlr_type) + len));
    t->ctype = ctype;
    t->cname = reinterpret_cast<char *>(t + 1);
    memcpy(t->cname, cname, len);
    t->next = ctlr_types;
    ctlr_types = t;
    ctlrtypecnt++;
    return t;
}

/*
 * The controller with the record's name, address, bus space, type and
 * number, pushed as a new entry (entry and record copy in one block) when it
 * was not met before; controllers are never released.
 */
ctlr_info *find_ctlr(const unsigned char *rec, const ctlr_fields *f, ctlr_type *type) {
    for (ctlr_info *c = ctlr_list; c != nullptr; c = c->next) {
        ctlr_fields g;
        decode_ctlr(c->cinfo, &g);
        if (strcmp(g.cname, f->cname) == 0 && g.addr == f->addr && g.space == f->space &&
            g.ctype == f->ctype && g.cnum == f->cnum)
            return c;
    }
    ctlr_info *c = static_cast<ctlr_info *>(cfmalloc(sizeof(ctlr_info) + CTLR_RECORD_SIZE));
    c->cinfo = reinterpret_cast<unsigned char *>(c + 1);
    memcpy(c->cinfo, rec, CTLR_RECORD_SIZE);
    c->type = type;
    c->next = ctlr_list;
    ctlr_list = c;
    ctlrcnt++;
    return c;
}

/*
 * Enters the finished pending record under key and its name when neither
 * table knows them yet (the first disk examined keeps a key or a name), and
 * releases it otherwise. disk_byni is entered first: a fatal exit between
 * the two entries leaves the record there and still pending.
 */
/* A record this scan has not marked (yet) is dropped now, so that a disk
   present now takes its key or name. */
void drop_unseen(disk_info *old) {
    if (old == nullptr || (old->flags & DISK_SEEN)) return;
    if (h_lookup(disk_byname, old->name) == old) h_remove(disk_byname, old->name, nullptr);
    h_remove(disk_byni, makekey_ni(old->driver, old->unit), release_disk);
}

/* A record of the last scan that this one has not marked belongs to a disk
   that is gone or is found under other names now: it gives way to the disk
   being examined rather than keep it out of this sample (the scan would drop
   it at its end anyway). Between two disks of this scan the first examined
   keeps the key or name. */
void enter_disk(disk_info *d, const char *key_text) {
    char key[256];  // a copy: makekey_ni's buffer (256 bytes) is used again below
    snprintf(key, sizeof key, "%s", key_text);
    drop_unseen(static_cast<disk_info *>(h_lookup(disk_byni, key)));
    drop_unseen(static_cast<disk_info *>(h_lookup(disk_byname, d->name)));
    if (h_lookup(disk_byni, key) == nullptr && h_lookup(disk_byname, d->name) == nullptr) {
        h_enter(disk_byni, key, d, release_disk);
        h_enter(disk_byname, d->name, d, nullptr);
    } else {
        free_disk_infot(d);
    }
    pending_disk = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Names                                                                    */
/* ------------------------------------------------------------------------ */

const char *skip_digits(const char *p) {
    while (*p >= '0' && *p <= '9') p++;
    return p;
}

/* The text after a leading cNtNdN (tN optional), or null when the name does not begin so. */
const char *after_disk_prefix(const char *s) {
    if (s == nullptr || *s != 'c') return nullptr;
    const char *p = skip_digits(s + 1);
    if (*p == 't') p = skip_digits(p + 1);
    if (*p != 'd') return nullptr;
    return skip_digits(p + 1);
}

/* canonicalize_name into a buffer of `size` bytes; a longer result is cut. */
char *canonicalize_into(char *buf, size_t size, const char *name) {
    buf[0] = '\0';
    if (name == nullptr) return buf;
    const char *t = name[0] == '/' ? strrchr(name, '/') + 1 : strchr(name, 'c');
    if (t == nullptr || *t != 'c') return buf;
    text_buf out = text_start(buf, size);
    text_str(out, t);
    char *s = strrchr(buf, 's');
    if (s != nullptr) *s = '\0';
    return buf;
}

/* ------------------------------------------------------------------------ */
/* The directory                                                            */
/* ------------------------------------------------------------------------ */

/* Leaves the disk directory for the saved one and forgets it. */
void return_to_saved_dir(void) {
    if (cwd_changed && sif_fchdir(saved_cwd) != 0) _error("Cannot fchdir()\n");
    cwd_changed = 0;
    sif_close(saved_cwd);
    saved_cwd = -1;
}

/*
 * Rebuilds the name list from the directory when its modification time has
 * grown. Returns 0 (also when the list is kept), or -1 after a message.
 */
int get_disk_name_list(void) {
    struct stat st;
    if (sif_stat(disk_directory, &st) != 0) {
        _error("cannot stat %s\n", disk_directory);
        return -1;
    }
    if (st.st_mtime <= rdsk_mtime) return 0;

    saved_cwd = sif_open(".", O_RDONLY);
    if (saved_cwd < 0) {
        _error("open() of current directory failed");
        return -1;
    }
    if (sif_chdir(disk_directory) != 0) {
        _error("Cannot set directory to %s", disk_directory);
        sif_close(saved_cwd);
        saved_cwd = -1;
        return -1;
    }
    cwd_changed = 1;
    rdsk_dir = sif_opendir(".");
    if (rdsk_dir == nullptr) {
        _error("Cannot open %s", disk_directory);
        return_to_saved_dir();
        return -1;
    }

    /* Until the loop ends the list is half built: a fatal exit makes the recovery drop it. */
    rdsk_mtime = st.st_mtime;
    list_reading = 1;
    free_disk_names();

    struct dirent *e;
    while ((e = sif_readdir(rdsk_dir)) != nullptr) {
        const char *entry = e->d_name;
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
        char path[NAMEBUF_SIZE];
        int n = snprintf(path, sizeof path, "%s/%s", disk_directory, entry);
        if (n < 0 || (size_t)n >= sizeof path) continue;  // cannot be opened by its name anyway
        if (whole_disk_name(entry)) {
            char name[NAMEBUF_SIZE];
            add_to_disk_name_list(canonicalize_into(name, sizeof name, entry), path);
        } else if (!conventional_name(entry)) {
            add_to_disk_name_list(entry, path);
        }
        /* Other slices are represented by their disk's slice 2. */
    }
    list_reading = 0;

    DIR *d = rdsk_dir;
    rdsk_dir = nullptr;
    if (sif_closedir(d) != 0) _error("Cannot close directory %s", disk_directory);
    return_to_saved_dir();
    return 0;
}

/* ------------------------------------------------------------------------ */
/* One device                                                               */
/* ------------------------------------------------------------------------ */

/*
 * 1 when the device answers the controller request (rec is filled), or when
 * it cannot be opened but the volume manager holds it as a CD-ROM (only the
 * type of rec is set then, and *by_volmgt becomes 1); 0 when absent.
 */
int device_present(const char *path, unsigned char *rec, int *by_volmgt) {
    int fd = sif_open(path, O_RDONLY | O_NDELAY);
    if (fd < 0) {
        char *sym = sif_volmgt_symname(path);
        int cdrom = sym != nullptr && strncmp(sym, "cdrom", 5) == 0;
        free(sym);
        if (!cdrom) return 0;
        rec[CR_CTYPE] = 0;
        rec[CR_CTYPE + 1] = CTLR_TYPE_CDROM;
        *by_volmgt = 1;
        return 1;
    }
    struct stat st;
    int present = sif_fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && sif_ioctl(fd, DKIOCINFO, rec) >= 0;
    sif_close(fd);
    return present;
}

/*
 * The record of the device that rec describes, when it is known under the
 * record's drive name and unit with the same controller type and number;
 * null otherwise (and before the first scan made the tables).
 */
disk_info *disk_is_known(const unsigned char *rec) {
    if (disk_byni == nullptr) return nullptr;
    ctlr_fields f;
    decode_ctlr(rec, &f);
    disk_info *d = static_cast<disk_info *>(h_lookup(disk_byni, makekey_ni(f.dname, f.unit)));
    if (d == nullptr || d->ctlr == nullptr || d->unit != f.unit) return nullptr;
    ctlr_fields g;
    decode_ctlr(d->ctlr->cinfo, &g);
    return g.ctype == f.ctype && g.cnum == f.cnum ? d : nullptr;
}

/* A CD-ROM held by the volume manager, found by its name. */
void check_cdrom(const char *path, const char *name, const char *volname) {
    disk_info *known = static_cast<disk_info *>(h_lookup(disk_byname, name));
    if (known != nullptr) {
        known->flags |= DISK_SEEN;
        return;
    }
    disk_info *d = pending_disk = static_cast<disk_info *>(cfcalloc(1, sizeof(disk_info)));
    d->flags = DISK_SEEN | DISK_CDROM;
    d->path = cfstrdup(path);
    d->name = cfstrdup(name);
    d->volname = cfstrdup(volname);
    d->driver = cfstrdup("sd");
    d->physical = cfstrdup(get_physical_name(path));
    pti_entry *p = get_pti_bypathname(d->physical);
    d->unit = p != nullptr ? p->instance : -1;
    enter_disk(d, makekey_ni("sd", d->unit));
}

void check_disk(const char *name, const char *path) {
    unsigned char rec[CTLR_RECORD_SIZE];
    memset(rec, 0, sizeof rec);
    int by_volmgt = 0;
    if (!device_present(path, rec, &by_volmgt)) return;

    ctlr_fields f;
    decode_ctlr(rec, &f);
    if (f.ctype == CTLR_TYPE_CDROM) {
        char *sym = sif_volmgt_symname(path);
        if (sym != nullptr) {
            char volname[VOLNAME_SIZE];
            snprintf(volname, sizeof volname, "%s", sym);
            free(sym);
            check_cdrom(path, name, volname);
            return;
        }
    }
    /* Known to the volume manager a moment ago, gone now: absent. */
    if (by_volmgt) return;

    disk_info *known = disk_is_known(rec);
    if (known != nullptr) {
        known->flags |= DISK_SEEN;
        return;
    }

    /*
     * The controller is found or listed before the record is made, so that
     * the record is complete the moment it is entered.
     */
    ctlr_type *type = find_ctlr_type(f.ctype, f.cname);
    ctlr_info *ctlr = find_ctlr(rec, &f, type);

    disk_info *d = pending_disk = static_cast<disk_info *>(cfcalloc(1, sizeof(disk_info)));
    d->flags = DISK_SEEN | (f.ctype == CTLR_TYPE_CDROM ? DISK_CDROM : DISK_DISK);
    d->unit = f.unit;
    d->name = cfstrdup(name);
    d->path = cfstrdup(path);
    d->driver = cfstrdup(f.dname);
    d->physical = cfstrdup(get_physical_name(path));
    d->ctlr = ctlr;
    enter_disk(d, makekey_ni(d->driver, d->unit));
}

}  // namespace

/* ======================================================================== */
/* The scan                                                                 */
/* ======================================================================== */

int disk_search(int) {
    check_kelvara();
    search_storage_devices();

    if (get_disk_name_list() != 0) return -1;

    if (first_scan) {
        /* h_create ends the sample itself on exhausted memory; a table made
         * before an abandoned first scan is kept. */
        int buckets = disk_name_count + disk_name_count / 4;
        if (disk_byni == nullptr) disk_byni = h_create(buckets);
        if (disk_byname == nullptr) disk_byname = h_create(buckets);
        first_scan = 0;
    }

    disk_info *d;
    h_next(disk_byni, 0);
    while ((d = static_cast<disk_info *>(h_next(disk_byni, 1))) != nullptr) d->flags &= ~DISK_SEEN;

    for (disk_name *n = disk_names; n != nullptr; n = n->next) check_disk(n->name, n->path);

    /* A removal restarts the walk from the first bucket; seen records are met again, harmlessly. */
    h_next(disk_byni, 0);
    while ((d = static_cast<disk_info *>(h_next(disk_byni, 1))) != nullptr) {
        if (d->flags & DISK_SEEN) {
            free_mnt_info(d->mounts);
            d->mounts = nullptr;
            continue;
        }
        if (h_lookup(disk_byname, d->name) == d) h_remove(disk_byname, d->name, nullptr);
        h_remove(disk_byni, makekey_ni(d->driver, d->unit), release_disk);
        h_next(disk_byni, 0);
    }

    diskcnt = h_entries(disk_byni);
    CONFIGD_ASSERT(diskcnt == h_entries(disk_byname));
    return 0;
}

void disks_recover(void) {
    if (rdsk_dir != nullptr) {
        sif_closedir(rdsk_dir);
        rdsk_dir = nullptr;
    }
    if (saved_cwd >= 0) return_to_saved_dir();
    /* A half-built list is dropped and the directory read again at the next scan. */
    if (list_reading) {
        free_disk_names();
        rdsk_mtime = 0;
        list_reading = 0;
    }
    if (pending_disk != nullptr) {
        disk_info *d = pending_disk;
        pending_disk = nullptr;
        if (d->name != nullptr && h_lookup(disk_byname, d->name) == d)
            h_remove(disk_byname, d->name, nullptr);
        const char *key = makekey_ni(d->driver, d->unit);
        if (d->driver != nullptr && h_lookup(disk_byni, key) == d)
            h_remove(disk_byni, key, release_disk);
        else
            free_disk_infot(d);
    }
}

void disks_reset(void) {
    disks_recover();
    h_destroy(disk_byname, nullptr);
    h_destroy(disk_byni, release_disk);
    disk_byname = disk_byni = nullptr;
    diskcnt = 0;
    free_disk_names();
    while (ctlr_list != nullptr) {
        ctlr_info *next = ctlr_list->next;
        free(ctlr_list);
        ctlr_list = next;
    }
    ctlrcnt = 0;
    while (ctlr_types != nullptr) {
        ctlr_type *next = ctlr_types->next;
        free(ctlr_types);
        ctlr_types = next;
    }
    ctlrtypecnt = 0;
    rdsk_mtime = 0;
    first_scan = 1;
}

/* ======================================================================== */
/* Helpers for modules                                                      */
/* ======================================================================== */

int whole_disk_name(const char *name) {
    const char *p = after_disk_prefix(name);
    return p != nullptr && strcmp(p, "s2") == 0;
}

int canonical_name(const char *name) {
    const char *p = after_disk_prefix(name);
    return p != nullptr && *p == '\0';
}

int conventional_name(const char *name) {
    const char *p = after_disk_prefix(name);
    return p != nullptr && *p == 's' && *skip_digits(p + 1) == '\0';
}

disk_info *disk_find_byname(const char *name) {
    /* disk_byname is null before the first scan; h_lookup answers null then. */
    return static_cast<disk_info *>(h_lookup(disk_byname, name));
}

char *canonicalize_name(char *buf, const char *name) {
    /* The result is a tail of name, so name's own length bounds it. */
    return canonicalize_into(buf, name != nullptr ? strlen(name) + 1 : 1, name);
}

char *byteconv(unsigned count, unsigned unitsize, char *buf) {
    /*
     * The product of two 32-bit counts needs 64 bits: kilobytes are taken in
     * an unsigned 64-bit integer, exactly representable from the double.
     */
    unsigned long long kbytes = (unsigned long long)((unitsize / 1024.0) * count);
    text_buf t = text_start(buf, BYTECONV_BUFSIZE);
    text_unum(t, kbytes <= 1024 ? kbytes : kbytes / 1024);
    text_str(t, kbytes <= 1024 ? " kbytes" : " mbytes");
    return buf;
}

int lock_mnttab(void) {
    int fd = sif_open(mnttab_lock, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    if (sif_lockf(fd, F_LOCK, 0) != 0) {
        int err = errno;
        sif_close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

void show_disk_list(void) {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);

    printf("%d different controller types:\n", ctlrtypecnt);
    for (ctlr_type *t = ctlr_types; t != nullptr; t = t->next) printf("\t%s type %d\n", t->cname, t->ctype);

    printf("\n%d controllers:\n", ctlrcnt);
    for (ctlr_info *c = ctlr_list; c != nullptr; c = c->next) {
        ctlr_fields f;
        decode_ctlr(c->cinfo, &f);
        printf("\t%s/%s: cnum %d addr %x\n", f.cname, f.dname, f.cnum, f.addr);
    }

    printf("\n%d total disks/cdroms:\n", diskcnt);
    if (disk_byname == nullptr) return;
    int number = 0;
    disk_info *d;
    h_next(disk_byname, 0);
    while ((d = static_cast<disk_info *>(h_next(disk_byname, 1))) != nullptr) {
        const char *kind = (d->flags & DISK_CDROM) ? "(cdrom)" : "(disk)";
        number++;
        if (d->ctlr != nullptr) {
            ctlr_fields f;
            decode_ctlr(d->ctlr->cinfo, &f);
            /* The drive name is the disk's own: a controller's copy is that of its first disk. */
            printf("%3d. %s/%s cnum %d unit %d: %s %s %s\n\t%s\n", number, f.cname, d->driver, f.cnum,
                   d->unit, d->path, d->name, kind, d->physical);
        } else {
            printf("%3d. %s unit %d %s %s %s %s \n\t%s\n", number, d->driver, d->unit, d->path, d->name,
                   d->volname != nullptr ? d->volname : "<>", kind, d->physical);
        }
    }
}

void free_disk_infot(disk_info *disk) {
    if (disk == nullptr) return;
    free(disk->name);
    free(disk->path);
    free(disk->physical);
    free(disk->driver);
    free(disk->volname);
    free_mnt_info(disk->mounts);
    free(disk);
}
