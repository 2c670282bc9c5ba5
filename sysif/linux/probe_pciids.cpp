/*
 * sysif/linux/probe_pciids.cpp - vendor and device names from the PCI id
 * database, looking at only the vendors a machine has.
 *
 * Reading and parsing the whole database (about 36,000 lines) costs as much
 * as a whole probe of a small machine; what a machine needs is a handful of
 * vendor blocks. The file is mapped, its vendor lines are found by jumping
 * from line start to line start, and only the device lines of a wanted
 * vendor are parsed. The pages of the rest are touched by the line search
 * but nothing of them is copied.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysif/linux/probe_facts.h"
#include "sysif/linux/probe_internal.h"

namespace sysif {
namespace lp {

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "XXXX  NAME" at p (end e): the id and the name, or false. */
bool id_line(const char *p, const char *e, unsigned *id, std::string *name) {
    if (e - p < 7) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexval(p[i]);
        if (h < 0) return false;
        v = v * 16 + unsigned(h);
    }
    if (p[4] != ' ' || p[5] != ' ') return false;
    const char *n = p + 6;
    while (e > n && (e[-1] == ' ' || e[-1] == '\r')) e--;
    if (e == n) return false;
    *id = v;
    *name = cut_text(clean_text(std::string(n, size_t(e - n))), 255);
    return true;
}

}  // namespace

bool pci_names(const std::string &path, const std::map<unsigned, std::set<unsigned>> &wanted, PciNames *out) {
    *out = PciNames();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno ? errno : EINVAL;
        ::close(fd);
        errno = e;
        return false;
    }
    /* Far more than the database's few megabytes: anything larger is no database. */
    if (st.st_size <= 0 || st.st_size > (256 << 20)) {
        ::close(fd);
        errno = EFBIG;
        return st.st_size == 0;
    }
    size_t size = size_t(st.st_size);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int e = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        errno = e;
        return false;
    }
    const char *b = static_cast<const char *>(map), *end = b + size;
    size_t left = wanted.size();
    const std::set<unsigned> *devices = nullptr; /* the wanted vendor whose block this is */
    unsigned vendor = 0;
    for (const char *p = b; p < end && (left > 0 || devices);) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *le = nl ? nl : end;
        unsigned id;
        std::string name;
        if (*p == '\t') {
            /* A device line ("\tDDDD  NAME") of the vendor being read;
               subsystem lines have a second tab and are passed over. */
            if (devices && le - p > 1 && p[1] != '\t' && id_line(p + 1, le, &id, &name) && devices->count(id))
                out->devices[{vendor, id}] = name;
        } else if (*p != '#' && le > p) {
            devices = nullptr;
            /* The class list at the end ("C 02  ...") holds no vendor. */
            if (p[0] == 'C' && le - p > 1 && p[1] == ' ') break;
            if (id_line(p, le, &id, &name)) {
                auto w = wanted.find(id);
                if (w != wanted.end() && !out->vendors.count(id)) {
                    out->vendors[id] = name;
                    devices = &w->second;
                    vendor = id;
                    left--;
                }
            }
        }
        p = le + 1;
    }
    ::munmap(map, size);
    return true;
}

}  // namespace lp
}  // namespace sysif
