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
 * The calls a plug-in module may use (files and directories, time, system
 * information, file system sizes) are public, in configd/system.h, which this
 * header includes; what they say about paths and failures holds for every
 * call here. The rest serves the library's collectors.
 *
 * The machine in force is chosen with configd_machine_load() and
 * configd_machine_native() (configd/machine.h) or the environment variable
 * CONFIGD_MACHINE; docs/machine-format.md describes simulated machines.
 */
#ifndef CONFIGD_SYSIF_H
#define CONFIGD_SYSIF_H

#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/time.h>

#include "configd/machine.h"
#include "configd/openprom.h"
#include "configd/system.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- signals ------------------------------------------------------------ */

typedef void (*sif_sighandler_t)(int);
/*
 * signal() and alarm(). With a simulated machine SIGALRM is the layer's own:
 * the handler is only recorded, and it runs when a simulated wait reaches
 * the alarm (sif_sleep, or sif_getmsg with no answer coming); no real signal
 * is sent. Other signals are the running system's.
 */
SIF_API sif_sighandler_t sif_signal(int sig, sif_sighandler_t handler);
SIF_API unsigned sif_alarm(unsigned seconds);
/*
 * setitimer() for ITIMER_REAL (any other timer: -1 with EINVAL) and raise().
 * alarm() knows whole seconds and cancels an interval, so a wait that must
 * give the host's timer back takes and restores the whole timer with
 * sif_setitimer. With a simulated machine the timer is the layer's one
 * alarm: a value or interval is rounded up to whole simulated seconds, an
 * interval re-arms the alarm each time it expires, and sif_raise(SIGALRM)
 * runs the recorded handler at once.
 */
SIF_API int sif_setitimer(int which, const struct itimerval *value, struct itimerval *old);
SIF_API int sif_raise(int sig);

/*
 * 1 when the running system's backend makes the file at path itself (a path
 * its probed machine invents: the instance file, the mount table, the device
 * nodes, kernel memory), so that whether it is there cannot change by
 * waiting for it; 0 for any other path, and always with a simulated machine,
 * whose waits cost no real time.
 */
SIF_API int sif_backend_file(const char *path);

/*
 * The log for what the layer has to say: the library gives the host's log
 * when it is loaded; until then, and in a program that uses the layer
 * without the library, the layer writes its lines to standard error. Null
 * goes back to standard error. Not exported: the library and the layer are
 * one shared object.
 */
typedef int (*sif_log_fn)(const char *level, const char *text);
void sif_set_log(sif_log_fn log);

/* ---- locale ------------------------------------------------------------- */

/* setlocale() and textdomain(); a simulated machine leaves the process's
 * locale alone and answers "C". */
SIF_API char *sif_setlocale(int category, const char *locale);
SIF_API char *sif_textdomain(const char *domain);

/* ---- device requests ---------------------------------------------------- */

/*
 * Device requests (OpenPROM, disk controller, tape, interface requests).
 * Returns 0 (or the request's non-negative answer), or -1 with errno: ENOTTY
 * for a request the device does not know, EINVAL for a null argument, and
 * the error a simulated device was told to give.
 */
SIF_API int sif_ioctl(int fd, unsigned long request, void *arg);

/* OpenPROM requests (configd/openprom.h) on a sif_oprom block (count set to
 * its capacity before each request; node identifiers are native ints in the
 * first data word). */

typedef struct sif_oprom {
    uint32_t oprom_size; /* capacity in, byte count out */
    char oprom_array[OPROMMAXPARAM];
} sif_oprom;

/* Disk controller request: fills a 68-byte big-endian controller record. */
#define DKIOCINFO 0x0403
#define DKIOCINFO_SIZE 68
#define DKC_CDROM 1 /* controller type of a CD-ROM */

/* Tape requests: SIF_MTIOCGET fills a 24-byte big-endian status record;
 * MTIOCGETDRIVETYPE fills the caller's buffer with the drive's name. The
 * status request has a name of the layer's own: the running system's
 * sys/mtio.h gives MTIOCGET another value, and both headers may be included
 * together. */
#define SIF_MTIOCGET 0x6D02
#define MTIOCGET_SIZE 24
#define MTIOCGETDRIVETYPE 0x6D03
#define MT_ISSCSI_FLAG 0x01 /* status flags: a SCSI drive */

typedef struct sif_mtdrivetype_request {
    int32_t size; /* bytes at mtdtp (120) */
    char *mtdtp;  /* receives the NUL-terminated name */
} sif_mtdrivetype_request;

/*
 * Interface requests on a datagram socket, with the platform's values under
 * names of the layer's own, since the running system's sys/ioctl.h gives
 * SIOCGIFCONF and SIOCGIFADDR other values and requests of its own shape
 * (the native backend translates).
 * SIF_SIOCGIFNUM stores the number of interfaces in an int; SIF_SIOCGIFCONF
 * fills ic_len bytes of 32-byte records at ic_buf (whole records only) and
 * sets ic_len to the bytes used; SIF_SIOCGIFADDR fills the address of the
 * named interface.
 */
#define SIF_SIOCGIFNUM 0x40046957
#define SIF_SIOCGIFCONF 0xC0086914
#define SIF_SIOCGIFADDR 0xC020690D
#define SIF_IFNAMSIZ 16

/* Field names differ from the running system's so that both headers can be
 * included together (its names are macros). */
typedef struct sif_ifreq {
    char ir_name[SIF_IFNAMSIZ]; /* NUL-terminated interface name */
    struct {
        uint16_t sin_family; /* AF_INET, host order */
        uint16_t sin_port;   /* 0 */
        uint32_t sin_addr;   /* IPv4 address, network order */
        uint8_t sin_zero[8];
    } ir_addr;
} sif_ifreq;

typedef struct sif_ifconf {
    int ic_len;   /* buffer bytes in, bytes used out */
    char *ic_buf; /* sif_ifreq records */
} sif_ifconf;

/* ---- device-information snapshot ----------------------------------------- */

typedef struct sif_di_node *di_node_t;
typedef struct sif_di_prop *di_prop_t;
#define DI_NODE_NIL ((di_node_t)0)
#define DI_PROP_NIL ((di_prop_t)0)

/*
 * Snapshot flags. Each flag carries the request family in its high byte, so
 * that the subtree, its minor nodes and its properties together make the
 * platform's 0xdf07.
 */
#define DINFO_FAMILY 0xdf00u
#define DINFOSUBTREE (DINFO_FAMILY | 0x01u)
#define DINFOMINOR (DINFO_FAMILY | 0x02u)
#define DINFOPROP (DINFO_FAMILY | 0x04u)
#define DINFOCPYALL (DINFOSUBTREE | DINFOMINOR | DINFOPROP)

#define DI_PROP_TYPE_BOOLEAN 0
#define DI_PROP_TYPE_INT 1
#define DI_PROP_TYPE_STRING 2
#define DI_PROP_TYPE_BYTE 3
#define DI_PROP_TYPE_UNKNOWN 4

/*
 * A snapshot of the kernel's device tree from phys_path ("/" only): its root,
 * or DI_NODE_NIL with errno (ENXIO: the system has none; EINVAL: another
 * path, or flags that leave out the subtree, its minor nodes or its
 * properties, since a simulated machine gives whole snapshots only; a
 * simulated machine's fault otherwise). Everything reached from the root belongs to
 * the snapshot until sif_di_fini(root), which ignores anything that is not
 * an unreleased root.
 */
SIF_API di_node_t sif_di_init(const char *phys_path, unsigned flags);
SIF_API void sif_di_fini(di_node_t root);
SIF_API char *sif_di_binding_name(di_node_t node); /* null when none */
SIF_API char *sif_di_bus_addr(di_node_t node);     /* null when none */
SIF_API int sif_di_instance(di_node_t node);       /* -1 when none */
SIF_API void *sif_di_driver_ops(di_node_t node);   /* null: no driver attached */
SIF_API di_node_t sif_di_child_node(di_node_t node);
SIF_API di_node_t sif_di_sibling_node(di_node_t node);
SIF_API di_prop_t sif_di_prop_next(di_node_t node, di_prop_t prev);
SIF_API char *sif_di_prop_name(di_prop_t prop);
SIF_API int sif_di_prop_type(di_prop_t prop);
/* Number of values and a pointer to them (owned by the snapshot), or -1. */
SIF_API int sif_di_prop_ints(di_prop_t prop, int **values);
SIF_API int sif_di_prop_strings(di_prop_t prop, char **values); /* NUL-separated */

/* ---- processors ---------------------------------------------------------- */

#define P_OFFLINE 1
#define P_ONLINE 2
#define P_POWEROFF 5

typedef struct processor_info {
    int pi_state;
    char pi_processor_type[16];
    char pi_fputypes[32];
    int pi_clock; /* MHz */
} processor_info_t;

/* Fills info for processor id: 0, or -1 with EINVAL for an unknown id. */
SIF_API int sif_processor_info(int id, processor_info_t *info);

/* ---- kernel symbols, volume manager -------------------------------------- */

/*
 * Looks the names of a null-terminated nlist array up in the symbol table
 * `file` ("/dev/ksyms"): fills n_value and n_type of the names found, zeroes
 * them for the others, and returns the number not found; -1 with errno when
 * the table cannot be read. struct nlist is declared in configd/nlist.h.
 */
struct nlist;
SIF_API int sif_nlist(const char *file, struct nlist *nl);
/*
 * The volume manager's symbolic name of a device path (such as "cdrom0"), as
 * a new copy the caller releases with free(), or null when the volume manager
 * does not hold the device.
 */
SIF_API char *sif_volmgt_symname(const char *path);

/* ---- sockets, STREAMS and names ------------------------------------------ */

/* socket(); a simulated machine gives AF_INET datagram sockets only. */
SIF_API int sif_socket(int domain, int type, int protocol);

/*
 * STREAMS messages on a DLPI device node. sif_putmsg sends the control part
 * (ctl->len bytes): 0, or -1 with errno (ENOSTR: not a STREAMS device).
 * sif_getmsg receives one message: at most ctl->maxlen control bytes with
 * ctl->len set, a data part's len set to -1 (none); returns 0, MORECTL when
 * the control part did not fit, or -1 with errno (EINTR when an alarm ended
 * the wait).
 */
struct strbuf {
    int maxlen;
    int len;
    char *buf;
};
#define MORECTL 1

/* DLPI primitives (the first big-endian word of a message), the address
 * type a physical address request asks for, and the codes of an error
 * acknowledgement, as the providers speak them. */
#define DL_ERROR_ACK 5u
#define DL_OK_ACK 6u
#define DL_ATTACH_REQ 11u
#define DL_PHYS_ADDR_REQ 0x31u
#define DL_PHYS_ADDR_ACK 0x32u
#define DL_CURR_PHYS_ADDR 2u
#define DL_OUTSTATE 3u
#define DL_UNSUPPORTED 7u
#define DL_BADPPA 8u
#define DL_BADPRIM 9u
#define DL_NOTSUPPORTED 0x12u
SIF_API int sif_putmsg(int fd, const struct strbuf *ctl, const struct strbuf *data, int flags);
SIF_API int sif_getmsg(int fd, struct strbuf *ctl, struct strbuf *data, int *flags);

/*
 * Host name lookup by address: the resolver's record (static, overwritten by
 * the next call), or null when the address has no name. A simulated machine
 * answers from its host table only.
 */
struct hostent;
SIF_API struct hostent *sif_gethostbyaddr(const void *addr, int len, int type);

/* Address text helpers; the results are static and overwritten by the next
 * call of the same helper. sif_inet_addr gives (uint32_t)-1 for bad text. */
SIF_API char *sif_inet_ntoa(struct in_addr in);
SIF_API uint32_t sif_inet_addr(const char *text);
/* "%x:%x:%x:%x:%x:%x" of six bytes. */
SIF_API char *sif_ether_ntoa(const unsigned char addr[6]);

#ifdef __cplusplus
}
static_assert(sizeof(sif_ifreq) == 32, "interface records are 32 bytes");
static_assert(sizeof(sif_oprom) == 4 + OPROMMAXPARAM, "OpenPROM blocks are a count and 32768 bytes");
static_assert(DINFOCPYALL == 0xdf07u, "a whole snapshot is requested with 0xdf07");
#else
_Static_assert(sizeof(sif_ifreq) == 32, "interface records are 32 bytes");
#endif

#endif /* CONFIGD_SYSIF_H */
