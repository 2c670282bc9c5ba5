/*
 * engine.h - the request engine that serves a Machine, and the policy that
 * says how it meets the running system.
 *
 * The engine (sysif/engine/engine.cpp) answers every request from the Machine in force:
 * firmware requests and node ids, the device-information snapshot,
 * DKIOCINFO and MTIOCGET records, the DLPI exchange, sysinfo, statvfs, and
 * the descriptors that lead to the machine's device nodes. What differs
 * between a simulated machine and the running system is its policy:
 *
 *  - which absolute paths live in the machine's private root (a simulated
 *    machine: everything below /dev, /devices, /etc, /var and /tmp; the
 *    running system: only the paths its machine invents);
 *  - where time, alarms and signals come from (the backend table: the
 *    simulated clock, or the real one);
 *  - what is answered live rather than from the description (interface list
 *    and addresses, hardware addresses).
 *
 * A Machine without a policy is a simulated one. The native policy (sysif/linux/native_policy.cpp)
 * wraps the engine's table with its own entry points and installs the
 * machines it probes with engine_install().
 */
#ifndef CONFIGD_SYSIF_ENGINE_H
#define CONFIGD_SYSIF_ENGINE_H

#include <memory>
#include <string>
#include <vector>

#include "sysif/engine/machine_model.h"

namespace sysif {

class Policy {
public:
    virtual ~Policy() = default;
    /* The backend table that serves a machine of this policy. */
    virtual const Backend *table() const = 0;
    /* Whether an absolute path, in plain form ("." and ".." resolved), is
       one of the machine's own paths, to be found in its root. */
    virtual bool maps(const char *plain) const = 0;
    /* The interfaces listed to a socket, read when the socket first asks;
       false with errno when they cannot be read. */
    virtual bool interfaces(const Machine &m, std::vector<Interface> *out) = 0;
    /* The hardware address a DLPI provider gives for a PPA (style 1: ppa is
       ignored); false when it has none. */
    virtual bool hardware_address(const Machine &m, const Device &d, uint32_t ppa, uint8_t out[6]) = 0;
};

/* The machine in force (null when none). */
Machine *engine_machine();

/* Property entries whose names the firmware requests compared, since the
   process began: the work of walking nodes' properties, which tests compare
   across node sizes. */
extern unsigned long long engine_prop_steps;

/*
 * Builds m's root (replacing the machine in force, whose root it reuses as
 * build_root does) and puts m in force. now: the time of the new entries.
 * False with a message, the machine in force unchanged.
 */
bool engine_install(std::unique_ptr<Machine> m, long long now, std::string *err);

/*
 * Reads the description file at path and puts its simulated machine in
 * force, its root built over the old simulated machine's. The clock goes on
 * from the machine before (a description's own clock only moves it forward).
 * False with a message naming the file, the machine in force unchanged.
 */
bool engine_load(const char *path, std::string *err);

/* Drops the machine in force (descriptors keep theirs alive). */
void engine_drop();

/* Cancels the simulated alarm and its interval. */
void engine_clear_alarm();

/* The plain machine form of path and whether it is mapped (see Policy::maps). */
bool engine_plain(const char *path, char *out, size_t n, bool *mapped);

/* The real path of a machine path: inside the root when it is mapped. */
bool engine_real_path(const char *path, char *out, size_t n);

/* The machine's device node that a path (as the library names it) leads to, or null. */
const Device *engine_device_for(const char *path);

/* Makes the device nodes and links of the machine in force on disk when its
   root is lazy (materialise_root); false with a message. */
bool engine_materialise(std::string *err);

/* Remembers fd (a real socket) as one the engine answers interface requests on. */
bool engine_adopt_socket(int fd);

}  // namespace sysif

#endif
