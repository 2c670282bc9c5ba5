/*
 * sysif/description/tables.h - what the description's reader and writer both
 * know about its keys: the errno names a fault or an answer may give, and the
 * fields of the disk controller and tape records by their key, place and
 * width. The loader fills the records from these tables and the writer reads
 * them back by the same ones, so that a key is spelled in one place.
 */
#ifndef CONFIGD_SYSIF_DESCRIPTION_TABLES_H
#define CONFIGD_SYSIF_DESCRIPTION_TABLES_H

#include <errno.h>
#include <stddef.h>

#include <string_view>

namespace sysif {

struct ErrnoName {
    const char *name;
    int value;
};

/* In the order a writer prefers a name where two share a value
   (ENOTSUP before EOPNOTSUPP). */
inline constexpr ErrnoName errno_names[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EDEADLK", EDEADLK},
    {"ENOLCK", ENOLCK},
    {"ENOSYS", ENOSYS},
    {"ENOSTR", ENOSTR},
    {"ETIME", ETIME},
    {"EPROTO", EPROTO},
    {"ENOTSUP", ENOTSUP},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ENOBUFS", ENOBUFS},
};

/* A field of a controller or tape record: its key in the description, where
   it starts, and its width (2 or 4 bytes big-endian; 0: a text of 15 bytes
   at most, up to its NUL, in a 16-byte field). */
struct RecordField {
    const char *name;
    size_t at;
    int width;
};

/* The 68-byte controller record. */
inline constexpr RecordField dkinfo_fields[] = {
    {"controller", 0, 0}, {"type", 16, 2},      {"flags", 18, 2},       {"number", 20, 2}, {"address", 24, 4},
    {"space", 28, 4},     {"priority", 32, 4},  {"vector", 36, 4},      {"drive", 40, 0},  {"unit", 56, 4},
    {"slave", 60, 4},     {"partition", 64, 2}, {"maxtransfer", 66, 2},
};

/* The 24-byte tape status record. */
inline constexpr RecordField mtget_fields[] = {
    {"type", 0, 2},    {"status", 2, 2}, {"error_reg", 4, 2}, {"resid", 8, 4},
    {"fileno", 12, 4}, {"blkno", 16, 4}, {"flags", 20, 2},    {"bf", 22, 2},
};

/* The "sysinfo" keys, in the order of Machine::sysinfo (SysinfoKey; the
   loader checks the count). The Linux probe writes them in this order too. */
inline constexpr const char *sysinfo_keys[] = {"hostname",     "machine", "platform", "hw_serial",
                                               "architecture", "version", "sysname",  "release"};

/* The "faults" keys, in the order of Machine::faults (Fault; the loader
   checks the count). */
inline constexpr const char *fault_keys[] = {"di_init", "socket", "SIOCGIFNUM", "SIOCGIFCONF", "lockf"};

/* The place of `key` in a table of keys (sysinfo_keys, fault_keys), or -1. */
template <size_t N>
constexpr int key_index(const char *const (&keys)[N], std::string_view key) {
    for (size_t i = 0; i < N; i++)
        if (key == keys[i]) return static_cast<int>(i);
    return -1;
}

/* The field of `fields` with that key, or null. */
template <size_t N>
constexpr const RecordField *record_field(const RecordField (&fields)[N], std::string_view key) {
    for (const RecordField &f : fields)
        if (key == f.name) return &f;
    return nullptr;
}

}  // namespace sysif

#endif
