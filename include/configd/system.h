/*
 * system.h - the system interface calls that a plug-in module may use.
 *
 * Every platform service the library uses goes through its system interface
 * layer, so that a simulated machine can play the system or the running
 * Linux system answers. A module that reads a system file or asks the system
 * a question uses these calls too, so that it sees the same machine as the
 * library does: a module that reads the mount table uses sif_fopen, not
 * fopen. The layer is linked into libconfigd.so, which exports these names.
 *
 * Paths: absolute system paths ("/dev/...", "/devices/...", "/etc/...",
 * "/var/opt/...", "/tmp/...") resolve inside a simulated machine's private
 * system root; sif_getcwd() answers in the machine's own terms (the root
 * prefix removed). Module directories below VELMOHOME are real paths and are
 * not mapped.
 *
 * None of these calls ends a sample or allocates through the cf* allocators,
 * and none lets an exception out: they may be called from any frame. Like
 * the library, the layer is single-threaded.
 *
 * The rest of the layer (device requests, the kernel's device snapshot,
 * STREAMS, signals) serves the library's collectors; a module reaches what
 * they gather through the toolkit instead.
 */
#ifndef CONFIGD_SYSTEM_H
#define CONFIGD_SYSTEM_H

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifndef SIF_API
#define SIF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- files and directories ---------------------------------------------- */

/*
 * The usual calls, with the usual results (-1 or null with errno). With a
 * simulated machine, absolute paths below "/dev", "/devices", "/etc", "/var"
 * and "/tmp" are the machine's; its device nodes are reported as character
 * devices, and opening one may fail as the machine says (EBUSY, EIO, ENXIO,
 * EAGAIN for a busy firmware device). sif_close must be used for every
 * descriptor that one of these calls gave.
 */

SIF_API int sif_open(const char *path, int flags, ...);
SIF_API int sif_close(int fd);
SIF_API ssize_t sif_read(int fd, void *buf, size_t n);
SIF_API ssize_t sif_write(int fd, const void *buf, size_t n);
SIF_API off_t sif_lseek(int fd, off_t off, int whence);
SIF_API int sif_fstat(int fd, struct stat *st);
SIF_API int sif_stat(const char *path, struct stat *st);
SIF_API int sif_lstat(const char *path, struct stat *st);
SIF_API ssize_t sif_readlink(const char *path, char *buf, size_t n);
SIF_API int sif_chdir(const char *path);
SIF_API int sif_fchdir(int fd);
SIF_API char *sif_getcwd(char *buf, size_t n);
SIF_API DIR *sif_opendir(const char *path);
SIF_API struct dirent *sif_readdir(DIR *dir);
SIF_API int sif_closedir(DIR *dir);
SIF_API int sif_unlink(const char *path);
SIF_API int sif_rename(const char *from, const char *to);
SIF_API FILE *sif_fopen(const char *path, const char *mode);
SIF_API int sif_lockf(int fd, int cmd, off_t len);

/* ---- time and sleeps ---------------------------------------------------- */

/*
 * Sleeps in the machine's time: a simulated machine advances its clock at
 * once. Returns 0, or the seconds left when an alarm ended the sleep early.
 */
SIF_API unsigned sif_sleep(unsigned seconds);
/* Seconds since the epoch (the simulated clock for a simulated machine). */
SIF_API time_t sif_time(time_t *t);
/* The 26-byte ctime text into buf (UTC for a simulated machine); buf, or null. */
SIF_API char *sif_ctime_r(const time_t *t, char *buf);
/* ---- system information ------------------------------------------------- */

#define SI_SYSNAME 1
#define SI_HOSTNAME 2
#define SI_RELEASE 3
#define SI_VERSION 4
#define SI_MACHINE 5
#define SI_ARCHITECTURE 6
#define SI_HW_SERIAL 7
#define SI_PLATFORM 513

/*
 * Copies the answer to `command` into buf (at most count bytes, terminated
 * when count > 0) and returns the answer's length plus one, or -1 with errno
 * when the system has no answer.
 */
SIF_API long sif_sysinfo(int command, char *buf, long count);
/* ---- mounted file systems ------------------------------------------------- */

/*
 * Sizes of the file system mounted at `path`: fragment size in bytes and the
 * counts of blocks of that size in all, free and available to ordinary users.
 * Returns 0, or -1 with errno (ENOENT when nothing is known about the path).
 * A simulated machine answers for the mount points of its mount table
 * ("/etc/mnttab").
 */
typedef struct sif_statvfs {
    unsigned long f_frsize;
    unsigned long f_blocks;
    unsigned long f_bfree;
    unsigned long f_bavail;
} sif_statvfs_t;
SIF_API int sif_statvfs(const char *path, sif_statvfs_t *st);

#ifdef __cplusplus
}
#endif

#endif /* CONFIGD_SYSTEM_H */
