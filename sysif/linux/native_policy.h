/*
 * sysif/linux/native_policy.h - the live policy's hooks (sysif/linux/native_policy.cpp): how the layer starts on the
 * running system or a root prefix, and what tests may replace.
 */
#ifndef CONFIGD_SYSIF_LINUX_NATIVE_POLICY_H
#define CONFIGD_SYSIF_LINUX_NATIVE_POLICY_H

#include <string>

namespace sysif {

class Reader;
struct InstanceMemory;
struct ProbeResult;

/* The probe the live policy runs (probe_linux unless a test replaces it). */
using ProbeFn = bool (*)(Reader &r, InstanceMemory &memory, ProbeResult *out, std::string *err);
extern ProbeFn live_probe_fn;

/*
 * Opens a tape drive's Linux node ("/dev/nst0") to learn its state, without
 * moving the tape: 0 when the drive can be used or cannot be asked (the
 * machine's record answers then), EBUSY when another process has it, EIO
 * when it holds no tape, is off line or does not answer (the states a
 * capture stores). A replacement may also answer ENXIO: the drive has gone.
 * `running_system` is false below a root prefix, where the node of the
 * running system is not the machine's drive: open_real_tape then asks
 * nothing and answers 0.
 */
using TapeOpenFn = int (*)(const char *linux_dev, bool running_system);
extern TapeOpenFn live_tape_open_fn;
int open_real_tape(const char *linux_dev, bool running_system);

/* Whether the machine in force is the live one of the running system ("/"). */
bool live_on_running_system();

/* The live machine is probed again at its next entry point, whatever the
   uevent counter says (events were lost). */
void live_force_probe();

/*
 * Keeps instance and controller numbers in the file at path (null or "":
 * in memory only): read before a root's first probe (a damaged or foreign
 * file is set aside with a warning in the log), written after each probe
 * that numbered anything new.
 */
void live_instance_file(const char *path);

/* The running system's sleep (::sleep unless a test replaces it, to count
   the waits a sample makes). */
using SleepFn = unsigned (*)(unsigned seconds);
extern SleepFn live_sleep_fn;

/* Drops the live machine; the next call starts it again on the default root. */
void live_forget();

/* Starts the live machine on root (null or "": the default). 0, or -1 with *err. */
int live_sysroot(const char *root, std::string *err);

/* Whether root (null or "": the default) holds a machine (root_holds_machine). 0, or -1 with *err. */
int live_sysroot_check(const char *root, std::string *err);

}  // namespace sysif

#endif
