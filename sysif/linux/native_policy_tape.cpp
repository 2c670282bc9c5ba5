/*
 * sysif/linux/native_policy_tape.cpp - a tape drive's state from its Linux node.
 *
 * The drive is asked by the probe's own reading (live_tape_state), so that a
 * live sample and a capture of the same machine give the same state; this
 * file only turns the state it stores into the errno that the tape node's
 * open answers with.
 */
#include <errno.h>
#include <sys/stat.h>

#include "sysif/linux/native_policy.h"
#include "sysif/linux/probe.h"

namespace sysif {

int open_real_tape(const char *linux_dev, bool running_system) {
    if (linux_dev == nullptr || !running_system) return 0;
    try {
        // A node that is not there, or not ours to look at, is not asked:
        // the machine's record answers for the drive.
        struct stat st;
        if (::stat(linux_dev, &st) != 0)
            return errno == ENOENT || errno == EACCES || errno == EPERM ? 0 : EIO;
        Reader live("/");
        ProbedTape tape;
        tape.linux_dev = linux_dev;
        nlohmann::ordered_json state = nlohmann::ordered_json::object();
        if (!live_tape_state(live, tape, &state)) return EIO;
        auto e = state.find("open_error");
        if (e == state.end()) return 0;
        return *e == "EBUSY" ? EBUSY : EIO;
    } catch (...) {
        return EIO;
    }
}

}  // namespace sysif
