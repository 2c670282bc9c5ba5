/*
 * sysif/linux/names_ahead.h - reverse name lookups asked ahead of the sample
 * that wants them.
 *
 * The first sample of the running system names every interface address
 * through the resolver (a query that waits for an answer from the network),
 * after the probe. The answers are asked for on a thread of their own while
 * the probe runs, and the native backend's gethostbyaddr answers from them:
 * the same lookup the resolver would make, answered the same way (the name,
 * its aliases and addresses, or no entry and the reason in h_errno). Each
 * answer serves one call, and only while it is fresh; anything else is asked
 * of the resolver at the call, as before.
 */
#ifndef SYSIF_LINUX_NAMES_AHEAD_H
#define SYSIF_LINUX_NAMES_AHEAD_H

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

namespace sysif {

/* gethostbyaddr_r's form: the resolver's reentrant reverse lookup. */
using ReverseLookupFn = int (*)(const void *addr, socklen_t len, int type, struct hostent *ret, char *buf,
                                size_t buflen, struct hostent **result, int *h_errnop);

class NamesAhead {
public:
    /* keep_seconds: how long after its lookup an answer still serves. */
    explicit NamesAhead(ReverseLookupFn lookup = ::gethostbyaddr_r, double keep_seconds = 1.0);
    ~NamesAhead();
    NamesAhead(const NamesAhead &) = delete;
    NamesAhead &operator=(const NamesAhead &) = delete;

    /* Starts the lookups, on a thread, of the IPv4 addresses (network
       order) that `list` gives there. False when no thread could be had:
       nothing is answered ahead then. */
    bool start(std::function<std::vector<uint32_t>()> list);

    /* Whether the call gethostbyaddr(addr, len, type) is answered here. If
       so, *out is its answer, valid until the next one answered here, and
       h_errno is set as the resolver set it. A lookup still under way for
       the address is waited for. */
    bool answer(const void *addr, int len, int type, struct hostent **out);

    struct State; /* shared with the thread, which may outlive this */

private:
    bool give(const void *addr, int len, int type, struct hostent **out);
    std::shared_ptr<State> state_;
};

/* The running system's interface addresses, IPv4, each once, in the
   kernel's order. */
std::vector<uint32_t> interface_addresses();

}  // namespace sysif

#endif
