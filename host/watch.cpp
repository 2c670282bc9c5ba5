// watch.cpp - the wait between samples with --watch (watch.h).
#include "watch.h"

#include <poll.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace host {

double monotonic_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void keep_heap() {
#if defined(__GLIBC__)
    // A free top of up to 64 MiB stays; each growth takes 1 MiB more than asked.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 1 << 20);
    ::mallopt(M_MXFAST, 0);
#endif
}

void Watch::sampling() {
    last_sample_ = monotonic_now();
    first_pending_ = -1;
}

bool Watch::wait(double interval, const volatile std::sig_atomic_t &stop) {
    for (;;) {
        if (stop) return false;
        double now = monotonic_now();
        // Each wake-up of the descriptor is drained before anything else, so
        // that a burst read once counts once.
        int drained = fd_ >= 0 ? drain_() : 0;
        if (drained < 0) fd_ = -1;  // no longer a descriptor to wait on: the interval alone
        if (drained == 1) {
            // Quiet: nothing seen and nothing sampled within `settle`.
            bool quiet = first_pending_ < 0 && now - last_event_ >= settle && now - last_sample_ >= settle;
            last_event_ = now;
            if (quiet) {
                first_of_burst_ = true;
                return true;
            }
            if (first_pending_ < 0) first_pending_ = now;
        }
        double due = last_sample_ + interval, pause = first_of_burst_ ? quick : settle;
        if (first_pending_ >= 0) due = std::min(due, std::min(last_event_ + pause, first_pending_ + hold));
        if (now >= due) {
            first_of_burst_ = false;
            return true;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        // Rounded up, so that the wait never ends just before it is due.
        double ms = std::ceil((due - now) * 1000);
        int timeout = ms > 2e9 ? 2000000000 : static_cast<int>(ms);
        int n = ::poll(&p, fd_ >= 0 ? 1 : 0, timeout);
        if (n < 0 && errno != EINTR) return !stop;  // cannot wait: sample now
    }
}

}  // namespace host
