/*
 * sysif/linux/instance_file.h - the native backend's instance and controller
 * numbers kept in a file, so that a device keeps its number across restarts
 * and reboots while its physical path stays.
 *
 * The file holds every path the backend ever numbered, with its driver and
 * number: a path that went away keeps its entry, so that its number is
 * never given to another path. It names the root prefix it belongs to; a
 * file that does not read as such a list, or that belongs to another root,
 * is renamed aside (FILE.bad) with a warning and never trusted.
 *
 * Nothing here reaches the library's fatal exit.
 */
#ifndef CONFIGD_SYSIF_LINUX_INSTANCE_FILE_H
#define CONFIGD_SYSIF_LINUX_INSTANCE_FILE_H

#include <string>

namespace sysif {

struct InstanceMemory;

/*
 * Reads the file at path into *memory for the probe of `root`. Returns
 * true when the file was read, or is missing (nothing to read: *memory
 * unchanged). Returns false when it is damaged or foreign: it is then
 * renamed to path + ".bad" (replacing an older one), *memory is left
 * unchanged, and *warning says what was wrong and where the file went.
 */
bool instance_file_read(const std::string &path, const std::string &root, InstanceMemory *memory,
                        std::string *warning);

/*
 * Writes *memory for `root` to path through a new file renamed over the old
 * one (mode 0644), so that a reader sees the old list or the new, never a
 * part. Returns false with *err when it cannot; the old file then stays.
 */
bool instance_file_write(const std::string &path, const std::string &root, const InstanceMemory &memory,
                         std::string *err);

}  // namespace sysif

#endif
