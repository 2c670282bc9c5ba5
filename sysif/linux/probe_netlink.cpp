/*
 * sysif/linux/probe_netlink.cpp - the running system's interfaces and IPv4
 * addresses straight from the kernel's routing socket.
 *
 * What getifaddrs gives for these two kinds of entry, in the same order, at
 * a fraction of its calls: one socket kept open for the process (getifaddrs
 * opens, binds, names and closes one each time), and one receive of several
 * messages per dump where getifaddrs receives each part and the end alone.
 */
#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "sysif/linux/probe.h"

namespace sysif {

namespace {

std::mutex g_route_mutex;
int g_route_fd = -1; /* kept open; closed when an exchange goes wrong */
unsigned g_route_seq = 0;

/* A child of a fork does not share its parent's socket: answers to one
   could be read by the other. */
void forget_in_child() {
    if (g_route_fd >= 0) ::close(g_route_fd);
    g_route_fd = -1;
}

int route_socket() {
    static bool watched = ::pthread_atfork(nullptr, nullptr, forget_in_child) == 0;
    if (!watched) {
        errno = ENOMEM; /* no way to tell a fork: not kept */
        return -1;
    }
    if (g_route_fd < 0) g_route_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    return g_route_fd;
}

void drop_route_socket() {
    if (g_route_fd >= 0) ::close(g_route_fd);
    g_route_fd = -1;
}

/* One dump of `type` for `family`; each message of its answer goes to
   `take`. False when the exchange fails (the socket is then dropped). */
template <typename Take>
bool dump(int type, unsigned char family, Take take) {
    int fd = route_socket();
    if (fd < 0) return false;
    struct {
        struct nlmsghdr h;
        struct ifaddrmsg m; /* the GETLINK request's family is in the same first byte */
    } req;
    memset(&req, 0, sizeof req);
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = static_cast<unsigned short>(type);
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++g_route_seq;
    req.m.ifa_family = family;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do sent = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof req)) {
        drop_route_socket();
        return false;
    }
    /* One receive takes every part of the answer that is there: the kernel
       makes the next part as the one before is read. */
    constexpr size_t slots = 4, slot = 32768; /* the kernel's parts are 32 KiB at most */
    alignas(struct nlmsghdr) static char buf[slots][slot];
    for (;;) {
        struct sockaddr_nl from[slots];
        struct iovec iov[slots];
        struct mmsghdr msgs[slots];
        memset(msgs, 0, sizeof msgs);
        for (size_t i = 0; i < slots; i++) {
            iov[i] = {buf[i], slot};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd, msgs, slots, MSG_WAITFORONE, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            drop_route_socket();
            return false;
        }
        for (int i = 0; i < got; i++) {
            if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || msgs[i].msg_len == 0) {
                drop_route_socket();
                return false;
            }
            if (from[i].nl_pid != 0) continue; /* not the kernel's */
            size_t left = msgs[i].msg_len;
            for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf[i]); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != req.h.nlmsg_seq) continue; /* an earlier exchange's */
                if (h->nlmsg_type == NLMSG_DONE) return true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    drop_route_socket();
                    return false;
                }
                take(h);
            }
        }
    }
}

bool route_dumps(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs) {
    std::map<int, std::string> names;
    bool ok = dump(RTM_GETLINK, AF_UNSPEC, [&](const struct nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return;
        const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
        unsigned len = static_cast<unsigned>(IFLA_PAYLOAD(h));
        for (const struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type != IFLA_IFNAME) continue;
            const char *p = static_cast<const char *>(RTA_DATA(a));
            std::string name(p, strnlen(p, RTA_PAYLOAD(a)));
            names[ifi->ifi_index] = name;
            links->push_back({name, ifi->ifi_index});
        }
    });
    ok = ok && dump(RTM_GETADDR, AF_INET, [&](const struct nlmsghdr *h) {
             if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg)))
                 return;
             const struct ifaddrmsg *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
             if (ifa->ifa_family != AF_INET) return;
             RouteAddr r;
             r.index = static_cast<int>(ifa->ifa_index);
             bool local = false, any = false;
             unsigned len = static_cast<unsigned>(IFA_PAYLOAD(h));
             for (const struct rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                 const char *p = static_cast<const char *>(RTA_DATA(a));
                 if (a->rta_type == IFA_LABEL) {
                     r.name.assign(p, strnlen(p, RTA_PAYLOAD(a)));
                 } else if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && !local)) &&
                            RTA_PAYLOAD(a) >= 4) {
                     /* The local address is the interface's own; the other end
                   of a point-to-point link is IFA_ADDRESS. */
                     memcpy(&r.addr, p, 4);
                     local = local || a->rta_type == IFA_LOCAL;
                     any = true;
                 }
             }
             if (!any) return;
             if (r.name.empty()) {
                 auto it = names.find(r.index);
                 if (it == names.end()) return; /* no name to list it under */
                 r.name = it->second;
             }
             addrs->push_back(std::move(r));
         });
    if (!ok) {
        links->clear();
        addrs->clear();
    }
    return ok;
}

}  // namespace

bool route_interfaces(std::vector<RouteLink> *links, std::vector<RouteAddr> *addrs) {
    links->clear();
    addrs->clear();
    std::lock_guard<std::mutex> lock(g_route_mutex);
    try {
        return route_dumps(links, addrs);
    } catch (...) {
        drop_route_socket(); /* a dump left half read */
        links->clear();
        addrs->clear();
        return false;
    }
}

}  // namespace sysif
