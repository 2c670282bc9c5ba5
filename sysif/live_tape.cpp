/*
 * live_tape.cpp - a tape drive's state from its Linux node.
 *
 * Kept apart from the layer's own header, whose tape request names differ
 * from the running system's.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include "live.h"

namespace sysif {

int open_real_tape(const char *linux_dev)
{
    // Without blocking, the drive opens even when it holds no tape.
    int fd = ::open(linux_dev, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EBUSY:
            return EBUSY;
        case EACCES:
        case EPERM:
        case ENOENT:
            return 0;                     // not ours to open: the record answers
        case ENXIO:
        case ENODEV:
            return ENXIO;
        default:
            return EIO;                   // no medium, or the drive does not answer
        }
    }
    struct mtget g = {};
    int result = 0;
    if (::ioctl(fd, MTIOCGET, &g) == 0 && !GMT_ONLINE(g.mt_gstat))
        result = EIO;                     // no tape loaded or drive off line
    ::close(fd);
    return result;
}

} // namespace sysif
