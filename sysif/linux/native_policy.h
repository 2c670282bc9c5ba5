/*
 * sysif/linux/native_policy.h - the native backend's policy (sysif/linux/native_policy.cpp):
 * how the layer starts on the running system or a root prefix, and what tests
 * may replace. Which backend is chosen is sysif/choice.cpp's.
 */
#ifndef CONFIGD_SYSIF_LINUX_NATIVE_POLICY_H
#define CONFIGD_SYSIF_LINUX_NATIVE_POLICY_H

#include <string>

namespace sysif {

class Reader;
struct InstanceMemory;
struct ProbeResult;

/* The probe the native policy runs (probe_linux unless a test replaces it). */
using ProbeFn = bool (*)(Reader &r, InstanceMemory &memory, ProbeResult *out, std::string *err);
extern ProbeFn native_probe_fn;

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
extern TapeOpenFn native_tape_open_fn;
int open_real_tape(const char *linux_dev, bool running_system);

/* Whether the machine in force is the native policy's, on the running system ("/"). */
bool native_on_running_system();

/* The native policy's machine is probed again at its next entry point, whatever the
   uevent counter says (events were lost). */
void native_force_probe();

/* The change descriptor's drain read a kernel uevent with sequence number
   seq; processor_state: a processor going on or off line, and nothing else. */
void native_uevent_seen(unsigned long long seq, bool processor_state);

/* The drain told its caller of a probe put off: the next entry point probes. */
void native_put_off_probe_due();

/* How the policy says that it put a probe off (change_probe_put_off unless a
   test replaces it); false: the probe is not put off. */
using PutOffFn = bool (*)();
extern PutOffFn native_put_off_fn;

/*
 * Keeps instance and controller numbers in the file at path (null or "":
 * in memory only): read before a root's first probe (a damaged or foreign
 * file is set aside with a warning in the log), written after each probe
 * that numbered anything new.
 */
void native_instance_file(const char *path);

/* The running system's sleep (::sleep unless a test replaces it, to count
   the waits a sample makes). */
using SleepFn = unsigned (*)(unsigned seconds);
extern SleepFn native_sleep_fn;

/*
 * Starts the native policy on root (a directory; "/": the running system):
 * probes it and puts its machine in force. False with a message naming the
 * root; the machine in force before stays then.
 */
bool native_start(const std::string &root, std::string *err);

/* Drops the native policy (the engine's machine in force is the caller's). */
void native_stop();

/* The root the native backend starts on when none is given: the environment
   variable CONFIGD_SYSROOT, else "/". */
std::string native_default_root();

/* Says text in the log ("configd: TEXT"), once for the life of the process. */
void native_say_once(const std::string &text);

}  // namespace sysif

#endif
