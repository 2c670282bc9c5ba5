/*
 * sysif/linux/probe_internal.h - what the probe's source files share.
 */
#ifndef CONFIGD_SYSIF_LINUX_PROBE_INTERNAL_H
#define CONFIGD_SYSIF_LINUX_PROBE_INTERNAL_H

#include <string>
#include <vector>

#include "common/paths.h"
#include "sysif/linux/probe.h"

namespace sysif {
namespace lp {

/* The layer's processor states (sysif.h's P_ONLINE, P_OFFLINE), spelled here
   so that this code can use the platform's own tape request names. */
#define P_ONLINE_STATE 2
#define P_OFFLINE_STATE 1

/* "0-3,5,8-9" -> {0,1,2,3,5,8,9}; bad parts are skipped. */
std::vector<int> parse_ranges(const std::string &text);

/* Texts read from the machine: valid UTF-8 kept, control characters made
   blanks, other bytes '?'. */
std::string clean_text(const std::string &s);
/* At most n bytes of a clean text, no character cut in two. */
std::string cut_text(const std::string &s, size_t n);
/* A name for a physical path, binding or driver: letters, digits and
   , . _ + - kept, every other byte '_'. */
std::string clean_name(const std::string &s);
/* An interface name the probe takes: at most 15 of letters, digits and
   . _ + - @ # =, nothing that splits a line, a path or a quoted field. */
bool plain_ifname(const std::string &n);
/* The decimal digits of s from `from` on as a number in lo..hi. */
bool bounded(const std::string &s, size_t from, long long lo, long long hi, long long *v);

using configd_common::base_name;
using configd_common::dir_name;

/* "8:1" -> makedev(8, 1); false when the text is no device number. */
bool parse_devnum(const std::string &text, dev_t *out);

/* One mounted file system as the mount table shows it. */
struct MountEntry {
    std::string special, mount_point, fstype, options;
    bool on_disk = false; /* the special is a slice of a probed disk */
};

/* The mounts in order, a mount point listed twice kept once (its last mount). */
std::vector<MountEntry> read_mounts(Reader &r, const std::vector<ProbedDisk> &disks);

/* /proc/stat "btime", or -1. */
long long boot_time(Reader &r);

}  // namespace lp
}  // namespace sysif

#endif
