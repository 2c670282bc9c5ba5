/*
 * networks.cpp - network interface discovery.
 *
 * Every sample asks the kernel for its configured interfaces. A name seen for
 * the first time gets a record: its IPv4 address, the host name of that
 * address, and the Ethernet address that its data-link driver gives in a
 * short DLPI exchange over the driver's STREAMS device. Records stay in
 * network_list for the life of the library; later scans only mark them seen.
 *
 * A scan can end part-way through the fatal exit (an allocation). What it
 * holds at such a point is kept where networks_recover finds it: the socket,
 * the interface list, the DLPI stream and its reply buffer in file-local
 * slots, and every new record on network_ll from the moment it is allocated.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "configd/configd.h"
#include "configd/hash.h"
#include "configd/internal.h"
#include "configd/misc.h"
#include "configd/networks.h"
#include "sysif/sysif.h"

htable_t network_list = nullptr;
int networkcnt = 0;

namespace {

/* ======================================================================== */
/* Constants and scan state                                                 */
/* ======================================================================== */

// Seconds to wait for a DLPI acknowledgement; fixed, no setting changes it.
constexpr unsigned dlpi_timeout = 60;

// The DLPI primitives and codes are the layer's (sysif/sysif.h).

// A reply buffer holds one word ahead of the 32768 bytes of a STREAMS
// control part; the whole of it is offered to the receive.
constexpr int dlpi_bufsize = 4 + 32768;
constexpr size_t ether_len = 6;

constexpr int ifreq_size = 32;
static_assert(sizeof(sif_ifreq) == ifreq_size, "interface request records are 32 bytes");
// Interfaces assumed when the kernel does not tell their number.
constexpr int default_ifnum = 256;

constexpr size_t devpath_size = 128;
constexpr size_t symbol_size = 257;

// Records made by the scan under way, newest first. Each is linked here as
// soon as it is allocated, so that a scan ended part-way leaves it findable.
network_info *network_ll = nullptr;

// Resources of the scan under way; -1 / null when none is held.
int scan_socket = -1;
char *scan_iflist = nullptr;
int dlpi_fd = -1;          // the stream dlpi_get_address has open
char *dlpi_buf = nullptr;  // the reply buffer of the exchange under way
bool alarm_owned = false;  // SIGALRM handler and alarm are the scan's

// What SIGALRM was before the wait under way, put back after it: the host's
// disposition, its whole real-time timer (what was left of it and its
// interval, to the microsecond) and the second the wait began, so that the
// timer is re-armed for what remains and keeps its phase.
sif_sighandler_t host_alrm_handler = SIG_DFL;
struct itimerval host_timer = {};
time_t wait_started = 0;

// Set by the SIGALRM handlers; the time-out is reported once the receive it
// cut short has returned, outside the handler (which may run in a real
// signal context where the host's log cannot be written safely).
enum : int { ALARM_NONE = 0, ALARM_ATTACH = 1, ALARM_PHYS_ADDR = 2 };
volatile sig_atomic_t alarm_expired = ALARM_NONE;

/* ======================================================================== */
/* Records                                                                  */
/* ======================================================================== */

void free_network_info(network_info *ni) {
    if (ni == nullptr) return;
    free(ni->name);
    free(ni->inet);
    free(ni->symbol);
    free(ni->ether);
    free(ni);
}

// The table's release function.
void release_network_info(void *data) { free_network_info(static_cast<network_info *>(data)); }

// True when the record is the one network_list holds under its name.
bool in_network_list(const network_info *ni) {
    return network_list != nullptr && ni->name != nullptr && h_lookup(network_list, ni->name) == ni;
}

/* ======================================================================== */
/* Big-endian words of DLPI messages                                        */
/* ======================================================================== */

void put_word(unsigned char *buf, int index, uint32_t value) {
    unsigned char *p = buf + 4 * index;
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// Word `index` of a reply of len bytes; a word that did not arrive reads 0.
uint32_t get_word(const char *buf, int len, int index) {
    if (len < 4 * (index + 1)) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(buf) + 4 * index;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

/* ======================================================================== */
/* DLPI device of an interface                                              */
/* ======================================================================== */

/*
 * The value of the name's trailing decimal digits (0 when it ends in none)
 * and, in *stem, the length of what precedes them. -1 when the digits do not
 * fit an int: no PPA can be formed from them.
 */
int trailing_ppa(const char *name, size_t *stem) {
    size_t len = strlen(name);
    size_t i = len;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
    *stem = i;
    long long value = 0;
    for (size_t k = i; k < len; k++) {
        value = value * 10 + (name[k] - '0');
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

// Style-2 node: "/dev/" + the name without its trailing digits; returns the
// PPA those digits give (-1 when they give none; the path is then empty).
int ifnametotype2device(const char *name, char *path) {
    size_t stem = 0;
    int ppa = trailing_ppa(name, &stem);
    path[0] = '\0';
    if (ppa < 0) return -1;
    int n = snprintf(path, devpath_size, "/dev/%.*s", static_cast<int>(stem), name);
    if (n < 0 || static_cast<size_t>(n) >= devpath_size) {
        path[0] = '\0';
        return -1;
    }
    return ppa;
}

// Style-1 node: "/dev/" + the whole name; returns the same PPA (0 when the
// digits give none: a style-1 stream is never attached). Empty path when the
// name does not fit.
int ifnametotype1device(const char *name, char *path) {
    size_t stem = 0;
    int ppa = trailing_ppa(name, &stem);
    int n = snprintf(path, devpath_size, "/dev/%s", name);
    if (n < 0 || static_cast<size_t>(n) >= devpath_size) path[0] = '\0';
    return ppa < 0 ? 0 : ppa;
}

/*
 * Finds the DLPI device node of an interface: 2 for a style-2 node (the PPA
 * must be attached), 1 for a style-1 node, -1 when there is none. The path
 * buffer holds devpath_size bytes. An interface name that holds a '/' is not
 * one name below "/dev" and has no device: the kernel's list cannot lead the
 * open elsewhere.
 */
int ifname2device_ppa(const char *name, char *path, int *ppa) {
    struct stat st;
    path[0] = '\0';
    if (strchr(name, '/') != nullptr) return -1;
    int p = ifnametotype2device(name, path);
    if (p >= 0) {
        if (sif_stat(path, &st) == 0) {
            *ppa = p;
            return 2;
        }
        if (errno != ENOENT) return -1;
    }
    p = ifnametotype1device(name, path);
    if (path[0] != '\0' && sif_stat(path, &st) == 0) {
        *ppa = p;
        return 1;
    }
    return -1;
}

void sigalarm_attach(int) { alarm_expired = ALARM_ATTACH; }
void sigalarm_phys_addr(int) { alarm_expired = ALARM_PHYS_ADDR; }

constexpr long long usec_per_sec = 1000000;

long long timeval_usec(const struct timeval &tv) {
    return static_cast<long long>(tv.tv_sec) * usec_per_sec + static_cast<long long>(tv.tv_usec);
}

struct timeval usec_timeval(long long usec) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(usec / usec_per_sec);
    tv.tv_usec = static_cast<suseconds_t>(usec % usec_per_sec);
    return tv;
}

/*
 * SIGALRM and the real-time timer are the process's, and the host may use
 * them too (alarm, or setitimer with an interval). Before a DLPI wait the
 * host's timer is taken off whole, value and interval together (so that it
 * cannot fire into the wait's handler), then the host's disposition is saved
 * as the wait's handler replaces it, and the wait's own timer is started.
 * alarm() would not do: it knows whole seconds and cancels an interval.
 *
 * The wait itself (take_alarm to give_back_alarm) calls nothing that can
 * reach the fatal exit: only the layer's signal, timer, time and receive
 * calls, which never leave through the host's jump buffer. Every report and
 * allocation comes after give_back_alarm, so no fatal exit of a scan can
 * leave the wait's handler in place. Should the wait be left some other way
 * (a host's own handler of another signal jumping out of the receive),
 * alarm_owned stays set and networks_recover, run by the next sample and by
 * every scan, gives the host's state back in the same way.
 */
void take_alarm(sif_sighandler_t on_alarm) {
    const struct itimerval off = {};
    alarm_expired = ALARM_NONE;
    if (sif_setitimer(ITIMER_REAL, &off, &host_timer) != 0) host_timer = off;
    wait_started = sif_time(nullptr);
    host_alrm_handler = sif_signal(SIGALRM, on_alarm);
    if (host_alrm_handler == SIG_ERR) host_alrm_handler = SIG_DFL;
    alarm_owned = true;
    struct itimerval wait = {};
    wait.it_value.tv_sec = static_cast<time_t>(dlpi_timeout);
    sif_setitimer(ITIMER_REAL, &wait, nullptr);
}

/*
 * Microseconds the wait took: what the wait's own timer ran down, read as it
 * is stopped. A timer that ran out says only that the whole time-out passed;
 * the clock's seconds then tell whether more did (a wait left and recovered
 * a sample later).
 */
long long stop_wait_timer() {
    const struct itimerval off = {};
    struct itimerval left = {};
    long long timeout = static_cast<long long>(dlpi_timeout) * usec_per_sec;
    if (sif_setitimer(ITIMER_REAL, &off, &left) == 0 && timeval_usec(left.it_value) > 0) {
        long long spent = timeout - timeval_usec(left.it_value);
        return spent > 0 ? spent : 0;
    }
    time_t now = sif_time(nullptr);
    long long clock = now > wait_started ? static_cast<long long>(now - wait_started) * usec_per_sec : 0;
    return clock > timeout ? clock : timeout;
}

/*
 * Stops the wait's timer, puts the host's disposition back and re-arms the
 * host's timer for what it had left less the time the wait took, with its
 * interval. When the host's timer came due during the wait (the wait's own
 * timer stood in for it): a one-shot alarm is re-armed for the soonest time
 * the backend can set (a simulated machine's is 1 second), so that the
 * host's handler still runs, late by the wait; an interval timer gets its
 * missed expiry as a signal now and resumes at its next expiry of the old
 * phase, as if it had run all along (expiries missed in between count as
 * one, as a pending signal does).
 */
void give_back_alarm() {
    long long spent = stop_wait_timer();
    sif_signal(SIGALRM, host_alrm_handler);
    alarm_owned = false;
    long long value = timeval_usec(host_timer.it_value);
    long long interval = timeval_usec(host_timer.it_interval);
    bool missed = false;
    if (value > 0) {
        struct itimerval again = host_timer;
        if (spent < value) {
            again.it_value = usec_timeval(value - spent);
        } else if (interval <= 0) {
            again.it_value = usec_timeval(1);
        } else {
            missed = true;
            again.it_value = usec_timeval(interval - (spent - value) % interval);
        }
        sif_setitimer(ITIMER_REAL, &again, nullptr);
    }
    host_alrm_handler = SIG_DFL;
    host_timer = {};
    if (missed) sif_raise(SIGALRM);
}

void release_dlpi_buf() {
    free(dlpi_buf);
    dlpi_buf = nullptr;
}

void close_dlpi(int fd) {
    sif_close(fd);
    if (fd == dlpi_fd) dlpi_fd = -1;
}

/*
 * Sends one request of `words` words from req and receives one reply into
 * dlpi_buf, with `on_alarm` handling SIGALRM for at most dlpi_timeout
 * seconds. Afterwards SIGALRM and the host's timer are as they were before
 * (the timer less the time spent), whatever happened. Returns 0 with *len set to the reply's
 * control bytes (-1 when it had none), or -1 after reporting "putmsg" or
 * "getmsg" (preceded by the time-out message when the alarm cut the wait).
 */
int dlpi_exchange(int fd, const unsigned char *req, int words, sif_sighandler_t on_alarm, int *len) {
    struct strbuf ctl;
    ctl.maxlen = 0;
    ctl.len = 4 * words;
    ctl.buf = reinterpret_cast<char *>(const_cast<unsigned char *>(req));
    if (sif_putmsg(fd, &ctl, nullptr, 0) < 0) {
        _error("putmsg");
        return -1;
    }

    struct strbuf reply;
    reply.maxlen = dlpi_bufsize;
    reply.len = -1;
    reply.buf = dlpi_buf;
    int flags = 0;
    take_alarm(on_alarm);
    int rc = sif_getmsg(fd, &reply, nullptr, &flags);
    int saved = errno;
    give_back_alarm();

    if (alarm_expired == ALARM_ATTACH)
        _error2("attach failed: timeout waiting for attach acknowledgement\n");
    else if (alarm_expired == ALARM_PHYS_ADDR)
        _error2("phys_addr failed: timeout waiting for phys_addr acknowledgement\n");
    alarm_expired = ALARM_NONE;
    if (rc < 0) {
        errno = saved;
        _error("getmsg");
        return -1;
    }
    // A provider cannot have sent more than the buffer took.
    *len = reply.len > dlpi_bufsize ? dlpi_bufsize : reply.len;
    return 0;
}

/*
 * Opens the interface's DLPI device and, for a style-2 device, attaches its
 * PPA. Returns the descriptor (also held in dlpi_fd until the caller closes
 * it with close_dlpi), or -1: with errno ENXIO when there is no device or the
 * driver refused the PPA, after a report for a broken exchange.
 */
int dlpi_open_attach(const char *name) {
    char path[devpath_size];
    int ppa = 0;
    int style = ifname2device_ppa(name, path, &ppa);
    if (style < 0) {
        errno = ENXIO;
        return -1;
    }
    int fd = sif_open(path, O_RDWR);
    if (fd < 0) return -1;
    dlpi_fd = fd;
    dlpi_buf = static_cast<char *>(cfmalloc(dlpi_bufsize));
    if (style == 1) {
        release_dlpi_buf();
        return fd;
    }

    unsigned char req[8];
    put_word(req, 0, DL_ATTACH_REQ);
    put_word(req, 1, static_cast<uint32_t>(ppa));
    int len = -1;
    bool ok = false;
    bool refused = false;
    if (dlpi_exchange(fd, req, 2, sigalarm_attach, &len) == 0) {
        uint32_t prim = get_word(dlpi_buf, len, 0);
        if (len < 4) {
            _error2("attach failed:  short reply to attach request\n");
        } else if (prim == DL_ERROR_ACK) {
            refused = true;
        } else if (prim != DL_OK_ACK) {
            _error2("attach failed:  unrecognizable dl_primitive %d received", static_cast<int>(prim));
        } else if (len < 8) {
            _error2("attach failed:  short attach acknowledgement received\n");
        } else if (get_word(dlpi_buf, len, 1) != DL_ATTACH_REQ) {
            _error2("attach failed:  returned prim %d != requested prim %d\n",
                    static_cast<int>(get_word(dlpi_buf, len, 1)), static_cast<int>(DL_ATTACH_REQ));
        } else {
            ok = true;
        }
    }
    release_dlpi_buf();
    if (!ok) {
        close_dlpi(fd);
        if (refused) errno = ENXIO;
        return -1;
    }
    return fd;
}

/*
 * Asks the attached stream for its current physical address. Returns 0 with
 * the 6 bytes in addr, or -1: after a report for a broken exchange or an
 * error acknowledgement, silently when the driver has no such address
 * (DL_UNSUPPORTED, DL_NOTSUPPORTED) or gave one that is not 6 bytes lying
 * inside the reply.
 */
int dlpi_get_phys(int fd, unsigned char *addr) {
    dlpi_buf = static_cast<char *>(cfmalloc(dlpi_bufsize));
    unsigned char req[8];
    put_word(req, 0, DL_PHYS_ADDR_REQ);
    put_word(req, 1, DL_CURR_PHYS_ADDR);
    int len = -1;
    int result = -1;
    if (dlpi_exchange(fd, req, 2, sigalarm_phys_addr, &len) == 0) {
        uint32_t prim = get_word(dlpi_buf, len, 0);
        if (len < 4) {
            _error2("phys_addr failed:  short reply to phys_addr request\n");
        } else if (prim == DL_ERROR_ACK) {
            // Words of a short error acknowledgement that did not arrive read 0.
            uint32_t dl_errno = get_word(dlpi_buf, len, 2);
            if (dl_errno != DL_UNSUPPORTED && dl_errno != DL_NOTSUPPORTED)
                _error2("phys_addr failed:  dl_errno %d unix_errno %d\n", static_cast<int>(dl_errno),
                        static_cast<int>(get_word(dlpi_buf, len, 3)));
        } else if (prim != DL_PHYS_ADDR_ACK) {
            _error2("phys_addr failed:  unrecognizable dl_primitive %d received\n", static_cast<int>(prim));
        } else if (len < 12) {
            _error2("phys_addr failed:  short phys_addr acknowledgement received\n");
        } else {
            uint32_t alen = get_word(dlpi_buf, len, 1);
            uint32_t off = get_word(dlpi_buf, len, 2);
            uint32_t have = static_cast<uint32_t>(len);
            if (alen == ether_len && off <= have && have - off >= ether_len) {
                memcpy(addr, dlpi_buf + off, ether_len);
                result = 0;
            }
        }
    }
    release_dlpi_buf();
    return result;
}

// The interface's Ethernet address into addr (6 bytes): 0, or -1 when its
// driver cannot be reached or does not tell it.
int dlpi_get_address(const char *name, unsigned char *addr) {
    int fd = dlpi_open_attach(name);
    if (fd < 0) return -1;
    int rc = dlpi_get_phys(fd, addr);
    close_dlpi(fd);
    return rc == 0 ? 0 : -1;
}

/* ======================================================================== */
/* Host names                                                               */
/* ======================================================================== */

/*
 * The host name of an IPv4 address (network order), without the local domain
 * when it lies in it, or the dotted address when the address has no name.
 * The local domain is what follows the first '.' of this host's own name,
 * read on the first call only (empty when that name has no dot or cannot be
 * read). Returns a static buffer that the next call overwrites; names longer
 * than 256 characters are cut.
 */
const char *netsymbol(uint32_t address) {
    static bool domain_read = false;
    static char own_name[symbol_size];
    static const char *local_domain = "";
    static char result[symbol_size];

    if (!domain_read) {
        domain_read = true;
        if (sif_sysinfo(SI_HOSTNAME, own_name, symbol_size - 1) != -1) {
            own_name[symbol_size - 1] = '\0';
            const char *dot = strchr(own_name, '.');
            if (dot != nullptr) local_domain = dot + 1;
        }
    }

    const struct hostent *he = sif_gethostbyaddr(&address, 4, AF_INET);
    if (he != nullptr && he->h_name != nullptr) {
        const char *found = he->h_name;
        size_t keep = strlen(found);
        const char *dot = strchr(found, '.');
        if (dot != nullptr && strcmp(dot + 1, local_domain) == 0) keep = static_cast<size_t>(dot - found);
        if (keep > symbol_size - 1) keep = symbol_size - 1;
        memcpy(result, found, keep);
        result[keep] = '\0';
    } else {
        struct in_addr in;
        in.s_addr = address;
        const char *dotted = sif_inet_ntoa(in);
        snprintf(result, sizeof result, "%s", dotted != nullptr ? dotted : "");
    }
    return result;
}

/* ======================================================================== */
/* The scan                                                                 */
/* ======================================================================== */

// The name of an interface request record, terminated even when the kernel
// filled all 16 bytes.
void record_name(const sif_ifreq *rec, char *name) {
    memcpy(name, rec->ir_name, SIF_IFNAMSIZ);
    name[SIF_IFNAMSIZ] = '\0';
}

/*
 * One interface of the kernel's list. A known name is marked seen and listed;
 * nothing of its record is refreshed. A new name gets a record with its
 * address, host name and Ethernet address, pushed on network_ll. A name that
 * the same listing gave before is the same interface and is only marked.
 */
void add_device_to_networklist(int sock, const sif_ifreq *rec) {
    char name[SIF_IFNAMSIZ + 1];
    record_name(rec, name);

    network_info *known =
        network_list != nullptr ? static_cast<network_info *>(h_lookup(network_list, name)) : nullptr;
    if (known != nullptr) {
        known->flags |= NET_SEEN | NET_LISTED;
        return;
    }
    for (network_info *p = network_ll; p != nullptr; p = p->next) {
        if (p->name != nullptr && strcmp(p->name, name) == 0) {
            p->flags |= NET_SEEN;
            return;
        }
    }

    network_info *ni = static_cast<network_info *>(cfcalloc(1, sizeof *ni));
    ni->next = network_ll;
    network_ll = ni;
    ni->name = cfstrdup(name);
    ni->flags = NET_SEEN;

    sif_ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ir_name, name, strlen(name));
    uint32_t address = 0;
    errno = 0;
    if (sif_ioctl(sock, SIF_SIOCGIFADDR, &req) == 0)
        address = req.ir_addr.sin_addr;
    else if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT)
        _error("SIOCGIFADDR");

    struct in_addr in;
    in.s_addr = address;
    const char *dotted = sif_inet_ntoa(in);
    ni->inet = cfstrdup(dotted != nullptr ? dotted : "0.0.0.0");
    ni->symbol = cfstrdup(netsymbol(sif_inet_addr(ni->inet)));

    unsigned char ether[ether_len];
    if (dlpi_get_address(name, ether) == 0) ni->ether = cfstrdup(sif_ether_ntoa(ether));

    networkcnt++;
}

// Enters the scan's new records in network_list, creating the table on the
// first scan that found any (twice as many buckets as records, for good).
void save_network_list() {
    if (networkcnt == 0) return;
    if (network_list == nullptr) network_list = h_create(networkcnt * 2);
    for (network_info *p = network_ll; p != nullptr; p = p->next) {
        if (p->flags & NET_LISTED) continue;
        h_enter(network_list, p->name, p, release_network_info);
        p->flags |= NET_LISTED;
    }
}

void end_scan() {
    if (scan_socket >= 0) sif_close(scan_socket);
    scan_socket = -1;
    free(scan_iflist);
    scan_iflist = nullptr;
}

}  // namespace

/* ======================================================================== */
/* API                                                                      */
/* ======================================================================== */

void networks_recover(void) {
    if (alarm_owned) give_back_alarm();
    alarm_expired = ALARM_NONE;
    if (dlpi_fd >= 0) close_dlpi(dlpi_fd);
    release_dlpi_buf();
    end_scan();

    // Records of the interrupted scan that never reached the table.
    network_info *p = network_ll;
    while (p != nullptr) {
        network_info *next = p->next;
        if (!in_network_list(p)) free_network_info(p);
        p = next;
    }
    network_ll = nullptr;
    networkcnt = network_list != nullptr ? h_entries(network_list) : 0;
}

int network_search(int) {
    // A scan that ended part-way is cleaned up here too, whether or not the
    // cycle has done so already.
    networks_recover();

    if (network_list != nullptr) {
        h_next(network_list, 0);
        while (network_info *p = static_cast<network_info *>(h_next(network_list, 1))) p->flags = 0;
    }

    int sock = sif_socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        _error("socket");
        return -1;
    }
    scan_socket = sock;

    // A count the kernel cannot give, or one that no list length could hold,
    // is taken as the default.
    int count = 0;
    if (sif_ioctl(sock, SIF_SIOCGIFNUM, &count) < 0 || count < 0 || count > INT_MAX / ifreq_size)
        count = default_ifnum;
    int buflen = count * ifreq_size;
    scan_iflist = static_cast<char *>(cfmalloc(static_cast<size_t>(buflen)));

    sif_ifconf ic;
    ic.ic_len = buflen;
    ic.ic_buf = scan_iflist;
    if (sif_ioctl(sock, SIF_SIOCGIFCONF, &ic) < 0) {
        _error("ioctl(SIOCGIFCONF)");
        end_scan();
        return -1;
    }
    // Only whole records inside the buffer are read, whatever length came back.
    int used = ic.ic_len < 0 ? 0 : (ic.ic_len > buflen ? buflen : ic.ic_len);
    for (int i = 0; i < used / ifreq_size; i++) {
        sif_ifreq rec;
        memcpy(&rec, scan_iflist + static_cast<size_t>(i) * ifreq_size, sizeof rec);
        if (memcmp(rec.ir_name, "lo0", 4) == 0) continue;
        add_device_to_networklist(sock, &rec);
    }

    end_scan();
    save_network_list();
    return 0;
}

void free_network_data(void) {
    networks_recover();
    h_destroy(network_list, release_network_info);
    network_list = nullptr;
    network_ll = nullptr;
    networkcnt = 0;
}

void show_network_list(void) {
    printf("network list:\n");
    fflush(stdout);
    if (network_list == nullptr) return;
    h_next(network_list, 0);
    while (const network_info *p = static_cast<const network_info *>(h_next(network_list, 1))) {
        printf("%s: %s\t%s\t%s\n", p->name, p->symbol, p->inet, p->ether != nullptr ? p->ether : "");
        fflush(stdout);
    }
}
