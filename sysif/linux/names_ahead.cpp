/*
 * sysif/linux/names_ahead.cpp - reverse name lookups asked ahead (names_ahead.h).
 */
#include "sysif/linux/names_ahead.h"

#include "sysif/linux/probe.h"

#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sysif {

namespace {

// Uses the monotonic clock so that setting the time of day cannot make an answer look older or
// fresher than it is.
double monotonic_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* One address's answer, copied out of the resolver's buffer. */
struct Answer {
    // Kept in network order, as the resolver takes it, so give() can compare it with the caller's
    // four bytes without conversion.
    uint32_t addr = 0;
    bool done = false;
    bool used = false;
    double when = 0;    /* monotonic seconds at the end of its lookup */
    bool found = false; /* an entry, else none and herr says why */
    int herr = 0;
    std::string name;
    std::vector<std::string> aliases;
    int addrtype = 0;
    int length = 0;
    std::vector<std::string> addrs; /* each `length` bytes */
};

// A deep copy, because the entry's pointers lead into a buffer that run() gives up after each
// lookup. Addresses are copied by length, since their bytes may include zeros.
void copy_entry(const struct hostent &h, Answer *a) {
    a->name = h.h_name != nullptr ? h.h_name : "";
    for (char **p = h.h_aliases; p != nullptr && *p != nullptr; p++) a->aliases.emplace_back(*p);
    a->addrtype = h.h_addrtype;
    a->length = h.h_length;
    for (char **p = h.h_addr_list; p != nullptr && *p != nullptr && h.h_length > 0; p++)
        a->addrs.emplace_back(*p, static_cast<size_t>(h.h_length));
}

}  // namespace

// The mutex guards the list, its answers and the entry handed out; the lookup function and the
// keep time are set before the thread starts and only read afterwards.
struct NamesAhead::State {
    ReverseLookupFn lookup;
    double keep;
    std::mutex m;
    std::condition_variable cv;
    bool listed = false; /* the addresses are known (answers may be pending) */
    std::vector<Answer> answers;
    /* The answer handed out last, and the entry that points into it. */
    Answer given;
    struct hostent entry;
    std::vector<char *> alias_ptrs, addr_ptrs;

    // Publishes one pending answer per address first, then fills them in order. A caller can thus
    // tell at once whether its address is coming, and waits only for that one.
    void run(const std::function<std::vector<uint32_t>()> &list) {
        std::vector<uint32_t> addrs;
        try {
            addrs = list();
        } catch (...) {
            // A list that fails counts as an empty one; the flag below is still set, so a waiting
            // caller goes on to the resolver.
            addrs.clear();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            // Answers keep the order of the addresses, so the same index serves both in the loop
            // below.
            for (uint32_t a : addrs) {
                Answer x;
                x.addr = a;
                answers.push_back(std::move(x));
            }
            listed = true;
        }
        cv.notify_all();
        for (size_t i = 0; i < addrs.size(); i++) {
            Answer got;
            got.addr = addrs[i];
            struct in_addr in;
            in.s_addr = addrs[i];
            std::vector<char> buf(1024);
            struct hostent he, *result = nullptr;
            int herr = 0;
            for (;;) {
                int rc = lookup(&in, sizeof in, AF_INET, &he, buf.data(), buf.size(), &result, &herr);
                // The buffer doubles from 1024 bytes up to 1048576, ten times at most; ERANGE at
                // that size ends the loop.
                if (rc == ERANGE && buf.size() < (1u << 20)) {
                    buf.resize(buf.size() * 2);
                    continue;
                }
                break;
            }
            got.found = result != nullptr;
            got.herr = herr;
            if (result != nullptr) copy_entry(*result, &got);
            got.when = monotonic_now();
            got.done = true;
            {
                // The lock is held only to store the answer, not during the lookup, so a slow
                // query does not block a caller whose answer is ready.
                std::lock_guard<std::mutex> lock(m);
                answers[i] = std::move(got);
            }
            cv.notify_all();
        }
    }
};

NamesAhead::NamesAhead(ReverseLookupFn lookup, double keep_seconds) : state_(std::make_shared<State>()) {
    state_->lookup = lookup;
    state_->keep = keep_seconds;
}

NamesAhead::~NamesAhead() = default;

bool NamesAhead::start(std::function<std::vector<uint32_t>()> list) {
    try {
        /* The thread keeps the state alive: a lookup may outlast its asker. */
        std::thread([s = state_, list = std::move(list)] { s->run(list); }).detach();
        return true;
    } catch (const std::system_error &) {
        // Without this flag give() would wait forever for a list that no thread will deliver.
        std::lock_guard<std::mutex> lock(state_->m);
        state_->listed = true; /* nothing to wait for */
        return false;
    }
}

bool NamesAhead::answer(const void *addr, int len, int type, struct hostent **out) {
    try {
        return give(addr, len, type, out);
    } catch (...) {
        return false; /* out of memory: the resolver is asked */
    }
}

bool NamesAhead::give(const void *addr, int len, int type, struct hostent **out) {
    if (addr == nullptr || len != 4 || type != AF_INET) return false;
    uint32_t a;
    memcpy(&a, addr, sizeof a);
    State &s = *state_;
    std::unique_lock<std::mutex> lock(s.m);
    // Needs an earlier start(), whether it succeeded or not, since nothing else sets this flag.
    s.cv.wait(lock, [&] { return s.listed; });
    // An address listed twice has two answers and so serves two calls.
    auto it = std::find_if(s.answers.begin(), s.answers.end(),
                           [&](const Answer &x) { return x.addr == a && !x.used; });
    if (it == s.answers.end()) return false;
    size_t k = static_cast<size_t>(it - s.answers.begin());
    s.cv.wait(lock, [&] { return s.answers[k].done; });
    Answer &x = s.answers[k];
    x.used = true; /* one call each, whatever follows */
    // With a keep of 1.0, a lookup that ended at 10.0 serves a call at 10.8; at 11.2 the answer is
    // spent and the resolver is asked.
    if (monotonic_now() - x.when > s.keep) return false;
    if (!x.found) {
        h_errno = x.herr;
        *out = nullptr;
        return true;
    }
    // The pointers below lead into this copy's strings, so they are rebuilt after each assignment.
    s.given = x;
    s.alias_ptrs.clear();
    for (std::string &t : s.given.aliases) s.alias_ptrs.push_back(t.data());
    s.alias_ptrs.push_back(nullptr);
    s.addr_ptrs.clear();
    for (std::string &t : s.given.addrs) s.addr_ptrs.push_back(t.data());
    s.addr_ptrs.push_back(nullptr);
    s.entry.h_name = s.given.name.data();
    s.entry.h_aliases = s.alias_ptrs.data();
    s.entry.h_addrtype = s.given.addrtype;
    s.entry.h_length = s.given.length;
    s.entry.h_addr_list = s.addr_ptrs.data();
    *out = &s.entry;
    return true;
}

// Duplicates are dropped by a linear search rather than by sorting, which keeps the order. A
// failure gives an empty list, so nothing is looked up ahead.
std::vector<uint32_t> interface_addresses() {
    std::vector<uint32_t> out;
    try {
        std::vector<RouteLink> links;
        std::vector<RouteAddr> addrs;
        running_interfaces(&links, &addrs);
        for (const RouteAddr &a : addrs)
            if (std::find(out.begin(), out.end(), a.addr) == out.end()) out.push_back(a.addr);
    } catch (...) {
        out.clear();
    }
    return out;
}

}  // namespace sysif
