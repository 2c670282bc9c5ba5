/*
 * sysif/linux/probe_pciids.cpp - vendor and device names from the PCI id
 * database, looking at only the vendors a machine has.
 *
 * Reading and parsing the whole database (about 36,000 lines) costs as much
 * as a whole probe of a small machine; what a machine needs is a handful of
 * vendor blocks. The file is mapped, and each wanted vendor's line, then
 * each wanted device's line in its block, is found by a binary search over
 * the offsets (vendors, and each vendor's devices, are in ascending order):
 * nothing of it is copied. A search step that lands inside a big block
 * (Intel's is a third of the file) still passes over its lines to the next
 * vendor, sixteen bytes at a time.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* "XXXX  NAME" at p (end e): the id, or false. */
bool id_of(const char *p, const char *e, unsigned *id) {
    if (e - p < 7) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexval(p[i]);
        if (h < 0) return false;
        v = v * 16 + unsigned(h);
    }
    if (p[4] != ' ' || p[5] != ' ') return false;
    *id = v;
    return true;
}

/* The name of such a line, cleaned; empty when it has none. Made only for
   the lines wanted: a vendor block holds thousands of lines. */
std::string name_of(const char *p, const char *e) {
    const char *n = p + 6;
    while (e > n && (e[-1] == ' ' || e[-1] == '\r')) e--;
    return e > n ? cut_text(clean_text(std::string(n, size_t(e - n))), 255) : std::string();
}

/* The first line at or after the line start p, before e, that does not
   begin with a tab; e when there is none. A vendor's block is thousands of
   tabbed lines: they are passed over sixteen bytes at a time, each line end
   in them looked at together with the byte after it. */
const char *untabbed_line(const char *p, const char *e) {
    if (p >= e || *p != '\t') return p;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t');
    while (e - p > 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        unsigned ends = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(here, nl)));
        unsigned tabs = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(next, tab)));
        if (unsigned m = ends & ~tabs) return p + __builtin_ctz(m) + 1;
        p += 16;
    }
#endif
    for (; p < e; p++)
        if (*p == '\n' && (p + 1 == e || p[1] != '\t')) return p + 1;
    return e;
}

/* The database file mapped for reading into *bytes and *size. false with
   errno set when it cannot be; an empty file is no database either, but
   *empty tells it from a failure (a database without names). */
bool map_database(const std::string &path, const char **bytes, size_t *size, bool *empty) {
    *empty = false;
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
        *empty = st.st_size == 0;
        return false;
    }
    *size = size_t(st.st_size);
    void *map = ::mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0);
    int e = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        errno = e;
        return false;
    }
    *bytes = static_cast<const char *>(map);
    return true;
}

/* The mapped database's lines: vendors ("VVVV  NAME") in ascending order,
   each followed by its devices ("\tDDDD  NAME") and their subsystems. */
struct Database {
    const char *b, *end;
    size_t size;

    const char *line_end(const char *p) const {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        return nl ? nl : end;
    }

    /* The first vendor line at or after the line start p and before
       `stop`, with its id; stop when there is none (the class list
       "C 02  ..." ends the vendors). */
    const char *vendor_at(const char *p, const char *stop, unsigned *id) const {
        while ((p = untabbed_line(p, stop)) < stop) {
            const char *le = line_end(p);
            if (p[0] == 'C' && le - p > 1 && p[1] == ' ') return stop;
            if (p[0] != '\t' && p[0] != '#' && id_of(p, le, id)) return p;
            p = le + 1;
        }
        return stop;
    }

    /* The first vendor line whose id is `want` or more, or end: a binary
       search over the offsets, since the database lists the vendors in
       ascending order. One out of order only loses names: a name is taken
       only from its own id's line. */
    const char *first_from(unsigned want) const {
        const char *from = b, *to = end;
        size_t lo = 0, hi = size;
        auto line_at = [&](size_t at) -> const char * {
            if (at == 0) return from;
            const char *nl =
                static_cast<const char *>(memchr(from + at - 1, '\n', size_t(to - (from + at - 1))));
            return nl ? nl + 1 : to;
        };
        /* A big vendor's block (Intel's is a third of the file) would be
           walked again by every step that lands in it: the stretch walked
           last holds no vendor line, so a walk that reaches it ends at once. */
        const char *gap_from = to, *gap_to = to, *gap_record = to;
        unsigned gap_id = 0, id;
        auto next_record = [&](const char *p) {
            if (p >= gap_from && p < gap_to) {
                id = gap_id;
                return gap_record;
            }
            const char *r = vendor_at(p, gap_from > p ? gap_from : to, &id);
            if (r == gap_from && gap_from != to) {
                r = gap_record;
                id = gap_id;
            }
            gap_from = p;
            gap_to = r;
            gap_record = r;
            gap_id = id;
            return r;
        };
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            const char *r = next_record(line_at(mid));
            if (r == to || id >= want)
                hi = mid;
            else
                lo = size_t(line_end(r) - from) + 1;
        }
        return next_record(line_at(lo));
    }

    /* In a vendor's block ending at `to`: the first device line ("\tDDDD
       NAME"; subsystem lines have a second tab) at or after the line start
       p, with its id; `to` when the block ends first (any other line but a
       comment or an empty one ends it). */
    const char *device_at(const char *p, const char *to, unsigned *dev) const {
        while (p < to) {
            const char *le = line_end(p);
            if (p[0] == '\t') {
                if (le - p > 1 && p[1] != '\t' && id_of(p + 1, le, dev)) return p;
            } else if (p[0] != '#' && le > p) {
                return to;
            }
            p = le + 1;
        }
        return to;
    }

    /* The line of device `want` in the block [from, to), or null: a binary
       search again, the devices being in ascending order too (Intel's block
       alone has thousands of lines with their subsystems). */
    const char *device_in(const char *from, const char *to, unsigned want) const {
        size_t lo = 0, hi = size_t(to - from);
        auto line_at = [&](size_t at) -> const char * {
            if (at == 0) return from;
            const char *nl =
                static_cast<const char *>(memchr(from + at - 1, '\n', size_t(to - (from + at - 1))));
            return nl ? nl + 1 : to;
        };
        unsigned dev;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            const char *r = device_at(line_at(mid), to, &dev);
            if (r == to || dev >= want)
                hi = mid;
            else
                lo = size_t(line_end(r) - from) + 1;
        }
        const char *r = device_at(line_at(lo), to, &dev);
        return r != to && dev == want ? r : nullptr;
    }

    /* The names of `devices` of the vendor whose line is v: a block that
       the next vendor's line ends is searched, the last vendor's (the class
       list follows it) walked up to its end; subsystem lines have a second
       tab and are passed over. */
    void device_names(const char *v, unsigned vendor, const std::set<unsigned> &devices,
                      PciNames *out) const {
        const char *block = line_end(v) + 1;
        const char *next = vendor < 0xffff ? first_from(vendor + 1) : end;
        if (block < next && next != end) {
            for (unsigned dev : devices)
                if (const char *p = device_in(block, next, dev)) {
                    std::string dn = name_of(p + 1, line_end(p));
                    if (!dn.empty()) out->devices[{vendor, dev}] = dn;
                }
            return;
        }
        for (const char *p = block; p < end;) {
            const char *le = line_end(p);
            unsigned dev;
            if (p[0] == '\t') {
                if (le - p > 1 && p[1] != '\t' && id_of(p + 1, le, &dev) && devices.count(dev)) {
                    std::string dn = name_of(p + 1, le);
                    if (!dn.empty()) out->devices[{vendor, dev}] = dn;
                }
            } else if (p[0] != '#' && le > p) {
                break;
            }
            p = le + 1;
        }
    }
};

}  // namespace

bool pci_names(const std::string &path, const std::map<unsigned, std::set<unsigned>> &wanted, PciNames *out) {
    *out = PciNames();
    Database db{};
    bool empty;
    if (!map_database(path, &db.b, &db.size, &empty)) return empty;
    db.end = db.b + db.size;
    for (const auto &[want, devices] : wanted) {
        const char *v = db.first_from(want);
        unsigned id;
        if (v == db.end || !id_of(v, db.line_end(v), &id) || id != want) continue;
        std::string name = name_of(v, db.line_end(v));
        if (!name.empty()) out->vendors[want] = name;
        db.device_names(v, want, devices, out);
    }
    ::munmap(const_cast<char *>(db.b), db.size);
    return true;
}

}  // namespace lp
}  // namespace sysif
