/*
 * sysif/change.cpp - the change descriptor (configd_machine_change_fd in
 * include/configd/machine.h): one epoll descriptor for the life of the
 * process, whose members follow the machine in force.
 *
 *  - The running system: the kernel's uevent socket (group 1, the kernel's
 *    own messages, so that no device manager daemon is needed), the routing
 *    socket's link and address groups, and /proc/self/mountinfo, which
 *    reports a mount or an unmount as an exceptional condition (EPOLLPRI).
 *  - A simulated machine: inotify on the directory of its description
 *    file, since an editor that saves by renaming a new file over the old
 *    one leaves a watch on the file itself looking at the old one.
 *
 * Only messages sent by the kernel (port id 0) count: another process may
 * send to our sockets, and what it says is not the machine. A receive
 * buffer that overflowed (ENOBUFS) lost events, so it counts as a change
 * and the native policy's machine is probed again in full at the next sample.
 *
 * The mount table's readiness is taken by whoever polls the epoll
 * descriptor first (the kernel clears it when it reports it), so the drain
 * compares the table's text with the one it read last instead.
 *
 * Each kernel uevent read is told to the native policy with its sequence
 * number and whether it is a processor going on or off line, the one change
 * a sample can show without probing again (the state is read live). When
 * the policy puts a probe off for that, it says so through an eventfd in the
 * set (change_probe_put_off), so that the descriptor wakes its poller again
 * and the next sample probes.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sysif/backend.h"
#include "sysif/change.h"
#include "sysif/engine/engine.h"
#include "sysif/linux/native_policy.h"

namespace sysif {

namespace {

enum class Watch { none, running_system, file };

int g_ep = -1;
bool g_stale = true;  // the machine in force may differ from what is watched
Watch g_watch = Watch::none;
std::string g_file;  // the description file watched (its real path)
std::string g_base;  // its name in its directory
int g_uevent = -1, g_route = -1, g_mounts = -1, g_inotify = -1, g_owed = -1;
uint64_t g_mounts_sum = 0;

void drop(int *fd) {
    if (*fd < 0) return;
    if (g_ep >= 0) ::epoll_ctl(g_ep, EPOLL_CTL_DEL, *fd, nullptr);
    ::close(*fd);
    *fd = -1;
}

void drop_members() {
    drop(&g_uevent);
    drop(&g_route);
    drop(&g_mounts);
    drop(&g_inotify);
    drop(&g_owed);
    g_watch = Watch::none;
    g_file.clear();
    g_base.clear();
}

bool add(int fd, uint32_t events) {
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(g_ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// A netlink socket bound to `groups`, or -1. Its receive buffer is made
// large, so that a burst of events (a partition rescan makes thousands)
// seldom overflows it; an overflow is still handled (ENOBUFS).
int netlink_socket(int protocol, unsigned groups) {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (s < 0) return -1;
    int size = 4 << 20;
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    a.nl_groups = groups;
    if (::bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
    return s;
}

// FNV-1a of the mount table's text, read from the start; 0 when unreadable.
uint64_t mounts_sum(int fd) {
    uint64_t h = 1469598103934665603ull;
    if (::lseek(fd, 0, SEEK_SET) != 0) return 0;
    char buf[16384];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return 0;
        if (k == 0) break;
        for (ssize_t i = 0; i < k; i++) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    return h;
}

bool watch_running_system() {
    g_uevent = netlink_socket(NETLINK_KOBJECT_UEVENT, 1);
    if (g_uevent >= 0 && !add(g_uevent, EPOLLIN)) drop(&g_uevent);
    g_route = netlink_socket(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (g_route >= 0 && !add(g_route, EPOLLIN)) drop(&g_route);
    g_mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (g_mounts >= 0 && !add(g_mounts, EPOLLPRI)) drop(&g_mounts);
    if (g_mounts >= 0) g_mounts_sum = mounts_sum(g_mounts);
    if (g_uevent < 0 && g_route < 0 && g_mounts < 0) return false;
    // Without it no probe is put off (change_probe_put_off says false).
    g_owed = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_owed >= 0 && !add(g_owed, EPOLLIN)) drop(&g_owed);
    g_watch = Watch::running_system;
    return true;
}

bool watch_file(const std::string &path) {
    // A description in a memory file (/proc/self/fd/N) has no directory.
    if (path.compare(0, 6, "/proc/") == 0 || path.compare(0, 8, "/dev/fd/") == 0) {
        errno = ENODEV;
        return false;
    }
    // The file a link names is the one an editor writes.
    char real[PATH_MAX];
    std::string file = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    g_base = slash == std::string::npos ? file : file.substr(slash + 1);
    g_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_inotify < 0) return false;
    if (::inotify_add_watch(g_inotify, dir.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0 ||
        !add(g_inotify, EPOLLIN)) {
        int e = errno;
        drop(&g_inotify);
        errno = e;
        return false;
    }
    g_file = file;
    g_watch = Watch::file;
    return true;
}

// Makes the members follow the machine in force. 0, or -1 with errno.
int follow() {
    if (g_ep < 0) {
        g_ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (g_ep < 0) return -1;
    }
    if (!g_stale) return g_watch == Watch::none ? (errno = ENODEV, -1) : 0;
    try {
        // Reads CONFIGD_MACHINE, or starts the running system, on the first call.
        (void)backend();
        std::string file = chosen_machine_file();
        Watch want = !file.empty()                ? Watch::file
                     : native_on_running_system() ? Watch::running_system
                                                  : Watch::none;
        char real[PATH_MAX];
        std::string real_file = !file.empty() && ::realpath(file.c_str(), real) != nullptr ? real : file;
        if (want == g_watch && (want != Watch::file || real_file == g_file)) {
            g_stale = false;
            return want == Watch::none ? (errno = ENODEV, -1) : 0;
        }
        drop_members();
        bool ok = want == Watch::file             ? watch_file(file)
                  : want == Watch::running_system ? watch_running_system()
                                                  : (errno = ENODEV, false);
        // A descriptor that could not be made is tried again at the next call.
        g_stale = !ok && errno != ENODEV;
        return ok ? 0 : -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

// Tells the native policy of one kernel uevent: "ACTION@DEVPATH" then
// NUL-separated KEY=VALUE fields, SEQNUM among them. A message without a
// readable sequence number is not told: the policy then sees the counter
// move past what it heard of, and probes.
void note_uevent(const char *msg, size_t len, bool cut) {
    const char *end = msg + len;
    const char *head_end = static_cast<const char *>(memchr(msg, '\0', len));
    if (head_end == nullptr) return;
    unsigned long long seq = 0;
    bool have_seq = false;
    // A field not ended by a NUL (a cut message) is not read.
    for (const char *f = head_end + 1; f < end;) {
        const char *nul = static_cast<const char *>(memchr(f, '\0', static_cast<size_t>(end - f)));
        if (nul == nullptr) break;
        if (nul - f > 7 && memcmp(f, "SEQNUM=", 7) == 0) {
            char *stop = nullptr;
            errno = 0;
            seq = strtoull(f + 7, &stop, 10);
            have_seq = errno == 0 && stop == nul && f[7] >= '0' && f[7] <= '9';
        }
        f = nul + 1;
    }
    if (!have_seq) return;
    // "online@/devices/system/cpu/cpuN" or "offline@...", and nothing cut.
    static constexpr char on[] = "online@/devices/system/cpu/cpu", off[] = "offline@/devices/system/cpu/cpu";
    size_t head = static_cast<size_t>(head_end - msg), num = 0;
    if (head > sizeof on - 1 && memcmp(msg, on, sizeof on - 1) == 0)
        num = sizeof on - 1;
    else if (head > sizeof off - 1 && memcmp(msg, off, sizeof off - 1) == 0)
        num = sizeof off - 1;
    bool processor = !cut && num > 0;
    for (size_t i = num; processor && i < head; i++) processor = msg[i] >= '0' && msg[i] <= '9';
    native_uevent_seen(seq, processor);
}

// Reads a netlink socket empty. Returns whether the kernel said anything;
// *lost is set when it dropped messages. uevents: each is told to the
// native policy (note_uevent).
bool drain_netlink(int fd, bool *lost, bool uevents) {
    bool any = false;
    char buf[8192];
    for (;;) {
        struct sockaddr_nl from = {};
        struct iovec iov = {buf, sizeof buf};
        struct msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t k = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (k < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                *lost = true;
                continue;
            }
            break;  // EAGAIN: empty
        }
        // The kernel's messages only (port id 0); a cut message still tells
        // that something happened.
        if (msg.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0 && k > 0) {
            any = true;
            if (uevents) note_uevent(buf, static_cast<size_t>(k), (msg.msg_flags & MSG_TRUNC) != 0);
        }
    }
    return any;
}

// Reads the inotify descriptor empty. Returns whether the description file
// (or its directory) was concerned.
bool drain_inotify(int fd) {
    bool any = false;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        size_t at = 0, len = static_cast<size_t>(k);
        while (len - at >= sizeof(struct inotify_event)) {
            struct inotify_event ev;
            memcpy(&ev, buf + at, sizeof ev);
            size_t whole = sizeof ev + ev.len;
            if (whole > len - at) break;
            if (ev.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                any = true;
            } else if (ev.len > 0) {
                const char *name = buf + at + sizeof ev;
                if (strnlen(name, ev.len) == g_base.size() && memcmp(name, g_base.data(), g_base.size()) == 0)
                    any = true;
            }
            at += whole;
        }
    }
    return any;
}

}  // namespace

void change_machine_replaced() { g_stale = true; }

bool change_probe_put_off() {
    if (g_owed < 0) return false;
    uint64_t one = 1;
    return ::write(g_owed, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace sysif

using namespace sysif;

extern "C" {

SIF_API int configd_machine_change_fd(void) { return follow() == 0 ? g_ep : -1; }

SIF_API int configd_machine_change_drain(void) {
    if (follow() != 0) return -1;
    bool changed = false, lost = false;
    if (g_uevent >= 0 && drain_netlink(g_uevent, &lost, true)) changed = true;
    if (lost) native_force_probe();
    if (g_route >= 0 && drain_netlink(g_route, &lost, false)) changed = true;
    uint64_t owed = 0;
    if (g_owed >= 0 && ::read(g_owed, &owed, sizeof owed) == static_cast<ssize_t>(sizeof owed) && owed > 0) {
        native_put_off_probe_due();
        changed = true;
    }
    if (g_mounts >= 0) {
        uint64_t sum = mounts_sum(g_mounts);
        if (sum != g_mounts_sum) changed = true;
        g_mounts_sum = sum;
    }
    if (g_inotify >= 0 && drain_inotify(g_inotify)) changed = true;
    return changed || lost ? 1 : 0;
}

SIF_API void configd_machine_instance_file(const char *path) { native_instance_file(path); }

}  // extern "C"
