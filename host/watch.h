// watch.h - waiting for the next sample with --watch: the library's change
// descriptor and the interval, in one poll.
#pragma once

#include <csignal>

namespace host {

// When to sample next. On a quiet machine a change is sampled at once; the
// changes that follow within `settle` seconds of each other are gathered
// into one more sample, taken when they pause for `settle` or at the latest
// `hold` seconds after the first of them, so that a burst of thousands of
// events gives a handful of samples. What comes while the burst's first
// sample runs or just after it (the rest of a change the kernel tells in
// several events, or the probe the library put off) is sampled once it
// pauses for `quick` only: one sample more at most. Without a change the
// next sample comes `interval` seconds after the last one began. Between changes the process
// sleeps in one poll whose timeout is the interval: nothing else wakes it.
class Watch {
public:
    static constexpr double settle = 0.03;
    static constexpr double hold = 1.0;
    static constexpr double quick = 0.003;

    // fd: the change descriptor, -1 when the machine has none; drain: the
    // library's drain call (1 changed, 0 nothing, -1 error).
    Watch(int fd, int (*drain)()) : fd_(fd), drain_(drain) {}

    // Notes that a sample begins now (the drain before it has run).
    void sampling();

    // Drains what is pending, then waits until the next sample is due.
    // Returns false when `stop` was set meanwhile (an interrupt).
    bool wait(double interval, const volatile std::sig_atomic_t &stop);

private:
    int fd_;
    int (*drain_)();
    double last_sample_ = 0;       // monotonic seconds at which the last sample began
    double last_event_ = -1;       // of the last change seen
    double first_pending_ = -1;    // of the first change not sampled yet, -1: none
    bool first_of_burst_ = false;  // the last sample was taken at once, on a quiet machine
};

// Monotonic seconds.
double monotonic_now();

// The memory a watch's samples use stays where it is between samples. Right
// after a processor comes on line, every page a process reaches first is slow
// on this kind of machine (a virtual one: tens of microseconds a page for some
// tens of milliseconds, docs/performance.md), and the sample that shows the
// processor's new state runs just then. So the heap's free top is not given
// back after each sample, to be taken again (and cleared) by the next one,
// and freed small blocks are merged when they are freed rather than kept
// apart until a later larger request walks all of them. Called once when a
// watch starts; it does nothing where the C library has no such controls.
void keep_heap();

}  // namespace host
