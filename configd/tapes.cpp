/*
 * tapes.cpp - tape discovery.
 *
 * In every sample with tape monitoring on, tape_search walks the tape
 * directory, opens each drive's no-rewind device, asks for the drive's type,
 * status and name, and makes one tape_info per drive. The records are
 * entered in tape_list under the drive's physical name and live for one
 * sample: free_tape_data, called by the cycle at the end of every sample,
 * releases them all.
 *
 * Plain C-style code: a fatal exit is a longjmp to the host. While the scan
 * can reach one it holds the saved current directory, the open directory
 * stream and perhaps a record being made; all three are file-scope state,
 * so that tapes_recover can return to the saved directory and
 * free_tape_data can release the record.
 */
#include "configd/tapes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "configd/configd.h"
#include "configd/hash.h"
#include "configd/misc.h"
#include "internal.h"
#include "sysif/sysif.h"

/* ======================================================================== */
/* State                                                                    */
/* ======================================================================== */

/* The operating system's tape type codes, as the status request reports them. */
const tape_type tape_info_list[] = {
    {0x10, "Sysgen QIC-11", 0, 0},
    {0x11, "Sysgen QIC-24", 0, 0},
    {0x14, "Emulex MT-02 QIC-24", 0, 0},
    {0x15, "Archive QIC-150", 0, 0},
    {0x16, "Wangtek QIC-150", 0, 0},
    {0x22, "Kennedy 9612 1/2-inch", 0, 0},
    {0x25, "Anritsu 1/2-inch", 0, 0},
    {0x23, "HP 88780 1/2-inch", 0, 0},
    {0x28, "Exabyte EXB-8200 8mm", 0, 0},
    {0x29, "Exabyte EXB-8500 8mm", 0, 0},
    {0x2B, "WangDAT 3.81mm", 0, 0},
    {0x2A, "Wangtek 4mm RDAT", 0, 0},
    {0x2C, "Archive Python 4mm Helical Scan", 0, 0},
    {0x24, "STC 1/2\" Cartridge", 0, 0},
    {0x37, "Tandberg 2.5 Gig QIC", 0, 0},
    {0x32, "QIC", 0, 0},
    {0x33, "REEL", 0, 0},
    {0x34, "DAT", 0, 0},
    {0x35, "8mm", 0, 0},
    {0x36, "Other", 0, 0},
    {0, nullptr, 0, 0},
};

htable_t tape_list = nullptr;
int tapecnt = 0;

namespace {

/* The scan list, newest first. */
tape_info *tape_ll = nullptr;

const char *const directories[] = {"/dev/rmt", nullptr};

/* Paths of devices are built in buffers of this size. */
constexpr size_t PATHBUF_SIZE = 1024;
/* Bytes offered to the drive-type request for the drive's name. */
constexpr int32_t DRIVETYPE_SIZE = 120;

/* Offsets in the status record. */
constexpr size_t MT_TYPE = 0;
constexpr size_t MT_FLAGS = 20;

/* While a scan runs: the saved current directory (-1: none) and the open stream. */
int saved_cwd = -1;
DIR *tape_dir = nullptr;

/* The record being made by add_device_to_tapelist until it is on the scan list. */
tape_info *pending_tape = nullptr;

void release_tape(void *data) { free_tape_info(static_cast<tape_info *>(data)); }

/* The row of the code, or null; the end row (code 0) never matches. */
const tape_type *find_tape_type(int16_t code) {
    for (const tape_type *row = tape_info_list; row->tt_code != 0; row++)
        if (row->tt_code == code) return row;
    return nullptr;
}

/* A drive's no-rewind device: decimal digits (perhaps none) then "bn"; the rest is not examined. */
int tapename(const char *name) {
    while (*name >= '0' && *name <= '9') name++;
    return name[0] == 'b' && name[1] == 'n';
}

void readtdir(const char *dir) {
    if (sif_chdir(dir) != 0) {
        _error("Cannot set directory to %s", dir);
        return;
    }
    tape_dir = sif_opendir(".");
    if (tape_dir == nullptr) {
        _error("Cannot open %s", dir);
        return;
    }
    struct dirent *e;
    while ((e = sif_readdir(tape_dir)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (tapename(e->d_name)) add_device_to_tapelist(dir, e->d_name);
    }
    DIR *d = tape_dir;
    tape_dir = nullptr;
    if (sif_closedir(d) != 0) _error("Cannot close directory %s", dir);
}

}  // namespace

/* ======================================================================== */
/* The scan                                                                 */
/* ======================================================================== */

int tape_search(int) {
    saved_cwd = sif_open(".", O_RDONLY);
    if (saved_cwd < 0) {
        _error("Cannot get current directory");
        return -1;
    }
    for (tape_info *t = tape_ll; t != nullptr; t = t->next) t->flags = 0;

    for (const char *const *dir = directories; *dir != nullptr; dir++) readtdir(*dir);

    if (sif_fchdir(saved_cwd) != 0) _error("Cannot set directory back to original");
    sif_close(saved_cwd);
    saved_cwd = -1;

    save_tape_list();
    return 0;
}

void add_device_to_tapelist(const char *dir, const char *entry) {
    if (dir == nullptr || entry == nullptr) return;
    int status = 0;
    unsigned char mt[MTIOCGET_SIZE];
    memset(mt, 0, sizeof mt);
    char drive[DRIVETYPE_SIZE];
    int have_status = 0;
    int have_drive = 0;

    int fd = sif_open(entry, O_RDONLY | O_NDELAY);
    if (fd < 0) {
        if (errno == EBUSY)
            status = TAPE_BUSY;
        else if (errno == EIO)
            status = TAPE_IOERR;
        else
            return;
    } else {
        struct stat st;
        if (sif_fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
            sif_close(fd);
            return;
        }
        if (sif_ioctl(fd, SIF_MTIOCGET, mt) >= 0) {
            have_status = 1;
            sif_mtdrivetype_request req;
            req.size = DRIVETYPE_SIZE;
            req.mtdtp = drive;
            memset(drive, 0, sizeof drive);
            if (sif_ioctl(fd, MTIOCGETDRIVETYPE, &req) == 0) {
                /* The name is taken up to the end of the buffer, whatever the driver wrote. */
                drive[sizeof drive - 1] = '\0';
                have_drive = 1;
            }
        }
        sif_close(fd);
    }

    const tape_type *row = nullptr;
    if (have_status) row = find_tape_type((int16_t)((mt[MT_TYPE] << 8) | mt[MT_TYPE + 1]));
    const char *model;
    if (row == nullptr)
        model = "unknown";
    else if (have_drive)
        model = drive;
    else if (((mt[MT_FLAGS] << 8) | mt[MT_FLAGS + 1]) & MT_ISSCSI_FLAG)
        model = row->tt_model;
    else
        model = nullptr;

    char path[PATHBUF_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", dir, entry);
    if (n < 0 || (size_t)n >= sizeof path) return;  // no name to record it by
    const char *physical = get_physical_name(path);

    /* One record per physical name, whether listed by an earlier scan of this sample or by this one. */
    tape_info *t = static_cast<tape_info *>(h_lookup(tape_list, physical));
    int listed = t != nullptr;
    for (tape_info *s = tape_ll; t == nullptr && s != nullptr; s = s->next)
        if (s->physical != nullptr && strcmp(s->physical, physical) == 0) t = s;
    if (t != nullptr) {
        t->flags |= TAPE_SEEN;
        if (listed) t->flags |= TAPE_LISTED;
        if (status != 0) {
            t->flags |= status;
            return;
        }
        /* Each text is copied before the old one goes, so a fatal exit leaves a whole record. */
        char *copy = cfstrdup(path);
        free(t->name);
        t->name = copy;
        copy = cfstrdup(model);
        free(t->model);
        t->model = copy;
        return;
    }

    t = pending_tape = static_cast<tape_info *>(cfcalloc(1, sizeof(tape_info)));
    t->flags = TAPE_SEEN | status;
    t->physical = cfstrdup(physical);
    t->model = cfstrdup(model);
    t->name = cfstrdup(path);
    t->next = tape_ll;
    tape_ll = t;
    pending_tape = nullptr;
    tapecnt++;
}

void save_tape_list(void) {
    if (tapecnt == 0) return;
    /* h_create ends the sample itself on exhausted memory. */
    if (tape_list == nullptr && (tape_list = h_create(tapecnt * 2)) == nullptr) do_exit(_error("malloc"));
    for (tape_info *t = tape_ll; t != nullptr; t = t->next) {
        if (t->flags & TAPE_LISTED) continue;
        h_enter(tape_list, t->physical, t, release_tape);
        t->flags |= TAPE_LISTED;
    }
}

void free_tape_data(void) {
    free_tape_info(pending_tape);
    pending_tape = nullptr;
    /*
     * After a complete scan every record of the scan list is in the table.
     * A scan that ended half-way may have left records that never got there;
     * they are released here, the others with the table.
     */
    for (tape_info *t = tape_ll; t != nullptr;) {
        tape_info *next = t->next;
        if (h_lookup(tape_list, t->physical) != t) free_tape_info(t);
        t = next;
    }
    h_destroy(tape_list, release_tape);
    tape_list = nullptr;
    tape_ll = nullptr;
    tapecnt = 0;
}

void free_tape_info(tape_info *tape) {
    if (tape == nullptr) return;
    free(tape->name);
    free(tape->physical);
    free(tape->model);
    free(tape);
}

void show_tape_list(void) {
    printf("tape list:\n");
    fflush(stdout);
    for (tape_info *t = tape_ll; t != nullptr; t = t->next) {
        printf("%s: %s\n\t%s\n", t->name, t->model != nullptr ? t->model : "", t->physical);
        fflush(stdout);
    }
}

void tapes_recover(void) {
    if (tape_dir != nullptr) {
        sif_closedir(tape_dir);
        tape_dir = nullptr;
    }
    if (saved_cwd >= 0) {
        if (sif_fchdir(saved_cwd) != 0) _error("Cannot set directory back to original");
        sif_close(saved_cwd);
        saved_cwd = -1;
    }
}
