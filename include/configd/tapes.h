/*
 * tapes.h - tape discovery: one record per tape drive found under
 * "/dev/rmt", in the table tape_list keyed by the drive's physical name.
 *
 * Tape records live for one sample: the sampling cycle calls free_tape_data
 * at the end of every sample, whether or not a scan ran.
 */
#ifndef CONFIGD_TAPES_H
#define CONFIGD_TAPES_H

#include "configd.h"
#include "hash.h"

CONFIGD_BEGIN_DECLS

/* Bits of tape_info.flags. */
#define TAPE_SEEN 0x01     /* found by this scan */
#define TAPE_ATTACHED 0x02 /* attached to the merged tree in this sample */
#define TAPE_LISTED 0x04   /* entered in tape_list */
#define TAPE_BUSY 0x08     /* the open failed: the device was busy */
#define TAPE_IOERR 0x10    /* the open failed with an I/O error (no tape, or drive offline) */

/* One tape drive. Every string is the record's own. */
typedef struct tape_info {
    char *name;             /* device path, such as /dev/rmt/0bn */
    char *model;            /* model text, or null */
    char *physical;         /* physical device name of name; the key in tape_list */
    int flags;              /* TAPE_* */
    struct tape_info *next; /* next record of the scan */
} tape_info;

/* One row of the table of tape types: the status request's type code and
 * the model that the code stands for. */
typedef struct tape_type {
    int16_t tt_code; /* 0 ends the table */
    const char *tt_model;
    uint32_t tt_aux1; /* 0, not read */
    uint32_t tt_aux2; /* 0, not read */
} tape_type;

/* The tape types, ended by a row with code 0. Read only. */
extern CONFIGD_API const tape_type tape_info_list[];

/* physical name -> tape_info, owning the records; null when no drive was
 * found in this sample. */
extern CONFIGD_API htable_t tape_list;
/* Records made since the last free_tape_data. */
extern CONFIGD_API int tapecnt;

/*
 * One tape scan of "/dev/rmt": opens each drive's no-rewind device (entries
 * NNbn), asks for its type, status and name, and makes one record per drive;
 * then save_tape_list. The argument is ignored. Returns 0 (a directory that
 * cannot be read is logged and skipped), or -1 after "Cannot get current
 * directory" when the current directory cannot be saved. Ends the sample on
 * exhausted memory; the current directory is restored either way (by
 * tapes_recover after a fatal exit).
 */
CONFIGD_API int tape_search(int unused);

/*
 * Examines the device `entry` of the directory `dir`, which must be the
 * current directory (the entry is opened relative to it): makes a record for
 * a drive not met before in this sample, or updates the record of the same
 * physical name. A device that cannot be opened for another reason than
 * "busy" or an I/O error, or that is not a character device, is ignored, as
 * is a null argument. The record belongs to the sample's tape data. Ends the
 * sample on exhausted memory.
 */
CONFIGD_API void add_device_to_tapelist(const char *dir, const char *entry);

/*
 * Enters the records of this sample that are not in tape_list yet, creating
 * the table (twice as many buckets as records) when there is none. Does
 * nothing when no record was made. Ends the sample on exhausted memory.
 */
CONFIGD_API void save_tape_list(void);

/*
 * Releases every tape record of this sample, also those of a scan that ended
 * half-way, and destroys tape_list; afterwards tape_list is null and tapecnt
 * 0. Safe to call at any time. Never ends the sample.
 */
CONFIGD_API void free_tape_data(void);

/* Releases a record and its strings; a null record is ignored. Never ends the sample. */
CONFIGD_API void free_tape_info(tape_info *tape);

/* Lists the records of this sample on standard output, flushing after each. Never ends the sample. */
CONFIGD_API void show_tape_list(void);

CONFIGD_END_DECLS

#endif
