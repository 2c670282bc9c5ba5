/*
 * machine.h - which machine the library samples: the running system or a
 * simulated machine read from a description file (docs/machine-format.md).
 *
 * These calls belong to the system interface layer, which is linked into
 * libconfigd.so and exports them; configd.h includes this header, so a host
 * that includes configd.h has them. Without a call, the environment
 * variable CONFIGD_MACHINE names a description file, and without that the
 * running system is sampled. Call them between samples, never from a module.
 */
#ifndef CONFIGD_MACHINE_H
#define CONFIGD_MACHINE_H

#include <stddef.h>

/* The layer's exported calls (system.h gives the same definition). */
#ifndef SIF_API
#define SIF_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Plays the machine described by the JSON file at `path` instead of the
 * running system, from the next system call on. May be called again between
 * samples to replace the machine. Returns 0, or -1 with a message naming the
 * file and the place in it written to `err` (at most errlen bytes, always
 * terminated); on failure the previous machine stays in place.
 */
SIF_API int configd_machine_load(const char *path, char *err, size_t errlen);

/*
 * Reads the file of the last successful configd_machine_load again (after it
 * was rewritten) and replaces the machine with it. Returns 0, or -1 with the
 * message in `err` as for configd_machine_load (also when no machine is
 * loaded); on failure the machine in force stays.
 */
SIF_API int configd_machine_reload(char *err, size_t errlen);

/*
 * Returns to the running system (the native backend): the Linux machine the
 * library runs on, read from "/" or from the root prefix that the
 * environment variable CONFIGD_SYSROOT names.
 */
SIF_API void configd_machine_native(void);

/*
 * The native backend on a root prefix: a directory holding a copy of a
 * Linux machine's /sys and /proc, read as the running system would be but
 * with nothing taken from the running system itself (null or "": the
 * default root). An empty directory gives a machine without any service.
 * Returns 0, or -1 with the message in `err` as for configd_machine_load;
 * on failure the running system has no services until the next call.
 */
SIF_API int configd_machine_sysroot(const char *root, char *err, size_t errlen);

/*
 * Checks a root prefix before any sample reads it: `root`, or when null or
 * "" the one that CONFIGD_SYSROOT names ("/" when unset). Returns 0 when it
 * is "/" or a directory holding /sys or /proc; -1 with the reason in `err`
 * ("DIR does not exist", "DIR is not a directory", "DIR holds no /sys or
 * /proc"). It changes no choice: configd_machine_sysroot still serves an
 * empty directory as a machine without services. The root it found holding
 * a machine stays open for the next start of the native backend on that
 * root, which reads it by that descriptor rather than opening it again.
 */
SIF_API int configd_sysroot_check(const char *root, char *err, size_t errlen);

/*
 * The directory in which the simulated machine's absolute system paths live,
 * or null for the native backend (and when no machine is in force). The text
 * belongs to the layer and stays valid until the next configd_machine_load,
 * _reload, _native or _sysroot (the machine it names may be replaced then);
 * copy it to keep it longer.
 */
SIF_API const char *configd_machine_root(void);

/*
 * A descriptor that becomes readable when the machine in force may have
 * changed, for a host to wait on with poll, select or epoll beside its own
 * descriptors (readable: POLLIN). It gathers, for the native backend on the
 * running system, the kernel's own device events (its uevent socket: a
 * device added, removed or changed, a processor taken off or put on line;
 * no device manager daemon is needed), the routing socket's link and
 * address events (an interface or an address added or removed) and the
 * mount table (a mount or an unmount); for a simulated machine, a change of
 * its description file (written and closed, or renamed over, as an editor
 * saves it). Readable means "sample again", never what changed: every
 * sample compares the whole tree. A processor going on or off line wakes it
 * twice: the sample after its event shows the new state (read live) without
 * probing the machine again, and the descriptor wakes once more, after that
 * sample, for the one that probes (the processor's core and caches).
 *
 * Returns the same descriptor for the life of the process; what it gathers
 * follows the machine in force (after configd_machine_load, _native or
 * _sysroot). It belongs to the layer: the caller must not read or close it.
 * Returns -1 with errno ENODEV when the machine in force has nothing to
 * watch (the native backend on a root prefix, a description read from a
 * memory file), or another errno when the descriptor cannot be made; the
 * call may be made again later.
 */
SIF_API int configd_machine_change_fd(void);

/*
 * Takes what is pending on the change descriptor without waiting, so that
 * it is no longer readable until something new happens. Returns 1 when the
 * machine may have changed since the last drain (anything arrived that
 * concerns it; a lost event counts: when the kernel dropped events because
 * the receive buffer overflowed, the next sample probes the machine again
 * in full), 0 when nothing did (the descriptor woke for another file of the
 * description's directory, or nothing was pending), and -1 with errno
 * ENODEV when there is no descriptor.
 */
SIF_API int configd_machine_change_drain(void);

/*
 * Keeps the native backend's instance and controller numbers in the file at
 * `path` (null: in memory only, the default), so that a device keeps its
 * number across restarts and reboots while its physical path stays, a new
 * path takes the next free number, and a number once given is never given
 * to another path. The file is read before the backend's first probe (or at
 * once, when it has probed already) and rewritten atomically after a probe
 * that numbered anything new. A damaged file, or one kept for another root
 * prefix, is renamed to PATH.bad with a warning in the host's log and never
 * trusted; numbering then starts afresh. Never fails.
 */
SIF_API void configd_machine_instance_file(const char *path);

/*
 * Test hooks of the native backend's reader, as configd_fail_alloc is the
 * allocators': from now on (the reader of the native backend in force and
 * of every later start), every read of the machine path `path`
 * ("/sys/class/net/eth0/address") fails with the errno `error`, as the
 * file system would fail it. Faults add up; a null path or an error of 0
 * clears them all. configd_native_read_paths() gives the machine paths the
 * backend's reader has read since it started, one a line in the order first
 * read ("" when the native backend has not started); the text belongs to
 * the layer and lives until the next call.
 */
SIF_API void configd_native_fail_read(const char *path, int error);
SIF_API const char *configd_native_read_paths(void);

#ifdef __cplusplus
}
#endif

#endif /* CONFIGD_MACHINE_H */
