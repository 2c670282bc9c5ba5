/*
 * disks.h - disk discovery: the records of the disks and CD-ROMs found under
 * "/dev/rdsk", the tables that hold them, and helpers for modules (disk-name
 * tests, size texts, the mount table lock, a listing).
 *
 * Records persist from sample to sample while their disk stays: every scan
 * marks the records it finds with DISK_SEEN and drops the others. disk_byni
 * owns the records; modules may read them and may hang mnt_info lists on
 * `mounts` after the scan (the next scan releases those lists).
 */
#ifndef CONFIGD_DISKS_H
#define CONFIGD_DISKS_H

#include "configd.h"
#include "hash.h"

CONFIGD_BEGIN_DECLS

/* Size of the controller record that the disk driver fills (big-endian words). */
#define CTLR_RECORD_SIZE 68
/* Controller type of a CD-ROM controller. */
#define CTLR_TYPE_CDROM 1

/* Bits of disk_info.flags. */
#define DISK_SEEN 0x01     /* found by the current scan */
#define DISK_ATTACHED 0x02 /* attached to the merged tree; set by attachment, never cleared */
#define DISK_CDROM 0x20
#define DISK_DISK 0x40

/* One mounted partition of a disk. Filled outside the library, every string
 * from the malloc family; released by the disk scan. */
typedef struct mnt_info {
    char *part_name; /* name of the partition node */
    char *name;      /* text of the partition's "name" property */
    char *aux;       /* not read by the library */
    char *total_bytes;
    char *used_bytes;
    char *avail_bytes;
    char *percent_used;
    struct mnt_info *next;
} mnt_info;

/* One distinct controller type met by a scan; never released. */
typedef struct ctlr_type {
    uint16_t ctype; /* controller type from the controller record */
    char *cname;    /* controller name */
    struct ctlr_type *next;
} ctlr_type;

/* One distinct controller met by a scan; never released. */
typedef struct ctlr_info {
    unsigned char *cinfo; /* copy of the CTLR_RECORD_SIZE-byte controller record */
    ctlr_type *type;
    struct ctlr_info *next;
} ctlr_info;

/* One disk or CD-ROM. Every string is the record's own. */
typedef struct disk_info {
    ctlr_info *ctlr;  /* null for a CD-ROM recorded through the volume manager */
    int unit;         /* driver instance (-1: volume-managed CD-ROM not in the instance table) */
    int flags;        /* DISK_* */
    char *name;       /* disk name, such as c0t3d0 */
    char *volname;    /* volume manager's name of a CD-ROM, or null */
    char *path;       /* device path opened, such as /dev/rdsk/c0t3d0s2 */
    char *physical;   /* physical device name of path ("" when not a link) */
    char *driver;     /* drive name from the controller record ("sd" for a volume-managed CD-ROM) */
    mnt_info *mounts; /* mounted partitions, or null */
} disk_info;

/* One entry of the raw-disk directory that a scan examines. */
typedef struct disk_name {
    char *name; /* disk name (c0t3d0), or the entry itself */
    char *path; /* "/dev/rdsk/" + entry */
    struct disk_name *next;
} disk_name;

/* makekey_ni(driver, unit) -> disk_info; owns the records. Null before the first scan. */
extern CONFIGD_API htable_t disk_byni;
/* Number of records after the last complete scan. */
extern CONFIGD_API int diskcnt;
/* The directory entries examined by the scans, in examination order (the
 * reverse of the directory's reading order). The library's; read only. */
extern CONFIGD_API disk_name *disk_names;

/*
 * One disk scan: runs the storage modules' searches, re-reads "/dev/rdsk"
 * when its modification time has grown, opens every listed device, marks the
 * records found with DISK_SEEN, makes records for new disks and drops the
 * records not found. The argument is ignored. Returns 0, or -1 after a
 * logged message when the directory cannot be read (records are then left
 * as the previous scan left them). Ends the sample on exhausted memory or
 * when the two tables disagree; the current directory is restored either way
 * (by disks_recover after a fatal exit).
 */
CONFIGD_API int disk_search(int unused);

/*
 * Disk-name tests. Each returns 1 when the whole name has the form, else 0
 * (also for a null name). N is a run of zero or more decimal digits and the
 * tN part is optional:
 *   whole_disk_name    cNtNdNs2
 *   canonical_name     cNtNdN
 *   conventional_name  cNtNdNsN
 */
CONFIGD_API int whole_disk_name(const char *name);
CONFIGD_API int canonical_name(const char *name);
CONFIGD_API int conventional_name(const char *name);

/*
 * The record of the disk named name (c0t3d0) as the last scan keeps it in
 * its name table, or null when there is none, before the first scan, or for
 * a null name. The record belongs to disk_byni and lives until a scan drops
 * it; a module may hang a mounts list on it. Never ends the sample.
 */
CONFIGD_API disk_info *disk_find_byname(const char *name);

/*
 * The disk name of a device name: for a name beginning with "/", the text
 * after its last "/", otherwise the text from its first letter c; when that
 * text begins with c it is copied into buf and cut at its last letter s (a
 * text without s stays whole), otherwise buf becomes empty. buf must have
 * room for strlen(name) + 1 bytes (the result is never longer than name)
 * and must not be null. Returns buf; a null name gives empty text. Never
 * ends the sample.
 */
CONFIGD_API char *canonicalize_name(char *buf, const char *name);

/* Bytes that byteconv may write, the NUL included. */
#define BYTECONV_BUFSIZE 32
/*
 * The size of count units of unitsize bytes as text in buf, which holds at
 * least BYTECONV_BUFSIZE bytes and must not be null: "N kbytes" up to 1024
 * kilobytes, else "N mbytes" (whole megabytes). Both are rounded down, and
 * sizes past 4 TB are exact (64-bit arithmetic). Returns buf. Never ends the
 * sample.
 */
CONFIGD_API char *byteconv(unsigned count, unsigned unitsize, char *buf);

/*
 * Takes the mount table lock: opens (creating and truncating) the lock file
 * "/etc/.mnttab.lock" with mode 0644 and locks it whole, waiting for the
 * lock. Returns the descriptor, which the caller closes with sif_close to
 * release the lock, or -1 when the file cannot be opened or locked. Logs
 * nothing; never ends the sample. The library itself never calls it.
 */
CONFIGD_API int lock_mnttab(void);

/*
 * Lists the controller types, controllers and disk records on standard
 * output, which it switches to unbuffered for the rest of the process.
 * Never ends the sample.
 */
CONFIGD_API void show_disk_list(void);

/*
 * Releases a record: its strings, its mounts list and the record itself,
 * not its controller. A null record is ignored. Never ends the sample.
 */
CONFIGD_API void free_disk_infot(disk_info *disk);

CONFIGD_END_DECLS

#endif
