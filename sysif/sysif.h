/*
 * sysif.h - the system interface layer.
 *
 * Every platform service the library uses goes through these calls, so that
 * a simulated machine can play the system (the sim backend) or the running
 * Linux system answers (the native backend). Shapes follow the platform the
 * library was written for: requests carry the same request values, records
 * keep their byte layouts (big-endian words where the record says so), and
 * errors come back as -1 with errno set.
 *
 * Paths: absolute system paths ("/dev/...", "/devices/...", "/etc/...",
 * "/var/opt/...", "/tmp/...") resolve inside the simulated machine's private
 * system root; sif_getcwd() answers in the machine's own terms (the root
 * prefix removed). Module directories below VELMOHOME are real paths and are
 * not mapped.
 *
 * None of these calls ends a sample or allocates through the cf* allocators;
 * they may be called from frames that a fatal exit can skip.
 */
#ifndef CONFIGD_SYSIF_H
#define CONFIGD_SYSIF_H

#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- files and directories ---------------------------------------------- */

int sif_open(const char *path, int flags, ...);
int sif_close(int fd);
ssize_t sif_read(int fd, void *buf, size_t n);
ssize_t sif_write(int fd, const void *buf, size_t n);
off_t sif_lseek(int fd, off_t off, int whence);
int sif_fstat(int fd, struct stat *st);
int sif_stat(const char *path, struct stat *st);
int sif_lstat(const char *path, struct stat *st);
ssize_t sif_readlink(const char *path, char *buf, size_t n);
int sif_chdir(const char *path);
int sif_fchdir(int fd);
char *sif_getcwd(char *buf, size_t n);
DIR *sif_opendir(const char *path);
struct dirent *sif_readdir(DIR *dir);
int sif_closedir(DIR *dir);
int sif_unlink(const char *path);
int sif_rename(const char *from, const char *to);
FILE *sif_fopen(const char *path, const char *mode);
int sif_lockf(int fd, int cmd, off_t len);

/* ---- time, sleeps and signals ------------------------------------------- */

/* Sleeps in the machine's time: a simulated machine advances its clock at once. */
unsigned sif_sleep(unsigned seconds);
time_t sif_time(time_t *t);
char *sif_ctime_r(const time_t *t, char *buf);
typedef void (*sif_sighandler_t)(int);
sif_sighandler_t sif_signal(int sig, sif_sighandler_t handler);
unsigned sif_alarm(unsigned seconds);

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
long sif_sysinfo(int command, char *buf, long count);
char *sif_setlocale(int category, const char *locale);
char *sif_textdomain(const char *domain);

/* ---- device requests ---------------------------------------------------- */

/* Device requests (OpenPROM, disk controller, tape, interface requests). */
int sif_ioctl(int fd, unsigned long request, void *arg);

/* ---- device-information snapshot ----------------------------------------- */

typedef struct sif_di_node *di_node_t;
typedef struct sif_di_prop *di_prop_t;
#define DI_NODE_NIL ((di_node_t)0)
#define DI_PROP_NIL ((di_prop_t)0)

#define DINFOSUBTREE 0x01u
#define DINFOMINOR 0x02u
#define DINFOPROP 0x04u
#define DINFOCPYALL 0xdf07u

#define DI_PROP_TYPE_BOOLEAN 0
#define DI_PROP_TYPE_INT 1
#define DI_PROP_TYPE_STRING 2
#define DI_PROP_TYPE_BYTE 3
#define DI_PROP_TYPE_UNKNOWN 4

di_node_t sif_di_init(const char *phys_path, unsigned flags);
void sif_di_fini(di_node_t root);
char *sif_di_binding_name(di_node_t node);   /* null when none */
char *sif_di_bus_addr(di_node_t node);       /* null when none */
int sif_di_instance(di_node_t node);         /* -1 when none */
void *sif_di_driver_ops(di_node_t node);     /* null: no driver attached */
di_node_t sif_di_child_node(di_node_t node);
di_node_t sif_di_sibling_node(di_node_t node);
di_prop_t sif_di_prop_next(di_node_t node, di_prop_t prev);
char *sif_di_prop_name(di_prop_t prop);
int sif_di_prop_type(di_prop_t prop);
/* Number of values and a pointer to them (owned by the snapshot), or -1. */
int sif_di_prop_ints(di_prop_t prop, int **values);
int sif_di_prop_strings(di_prop_t prop, char **values); /* NUL-separated */

/* ---- processors ---------------------------------------------------------- */

#define P_OFFLINE 1
#define P_ONLINE 2
#define P_POWEROFF 5

typedef struct processor_info {
    int pi_state;
    char pi_processor_type[16];
    char pi_fputypes[32];
    int pi_clock;                 /* MHz */
} processor_info_t;

int sif_processor_info(int id, processor_info_t *info);

/* ---- kernel symbols, volume manager -------------------------------------- */

struct nlist;
int sif_nlist(const char *file, struct nlist *nl);
/* The volume manager's symbolic name of a device path, or null. */
char *sif_volmgt_symname(const char *path);

/* ---- sockets, STREAMS and names ------------------------------------------ */

int sif_socket(int domain, int type, int protocol);

struct strbuf {
    int maxlen;
    int len;
    char *buf;
};
int sif_putmsg(int fd, const struct strbuf *ctl, const struct strbuf *data, int flags);
int sif_getmsg(int fd, struct strbuf *ctl, struct strbuf *data, int *flags);

struct hostent;
struct hostent *sif_gethostbyaddr(const void *addr, int len, int type);

#ifdef __cplusplus
}
#endif

#endif /* CONFIGD_SYSIF_H */
