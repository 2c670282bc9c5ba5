// misc.cpp - diagnostics, the fatal exit, the allocators and the text helpers
// that the collectors, the assembly and the modules share.
//
// Everything here is plain C-style code: a fatal exit (do_exit) is a longjmp
// to the host, so no frame of this file keeps an object with a destructor
// alive across a call that can end the sample.

#include "configd/misc.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define CONFIGD_LSAN_ROOTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONFIGD_LSAN_ROOTS 1
#endif
#endif
#ifdef CONFIGD_LSAN_ROOTS
#include <sanitizer/lsan_interface.h>
#endif
#include "sysif/sysif.h"

/* ======================================================================== */
/* Module state                                                             */
/* ======================================================================== */

char *progname = nullptr;

namespace {

// Each diagnostic is assembled here; a finished message holds at most 1023
// characters.
constexpr size_t MSGBUF_SIZE = 1024;
// The tail of a diagnostic (": <system error text>\n" or "\n").
constexpr size_t MSGTAIL_SIZE = 256;

constexpr size_t ITOA_BUF_SIZE = 256;
constexpr size_t KEYBUF_SIZE = 256;
constexpr size_t NRESULT_SIZE = 1024;
// Work areas of get_physical_name (link targets, names, directories, cwd).
constexpr size_t PATHBUF_SIZE = 1024;
// Links followed by one get_physical_name call before the name is taken as
// not resolvable; a loop of links therefore ends.
constexpr int MAX_LINKS = 64;

char itoa_buf[ITOA_BUF_SIZE];
char keybuf[KEYBUF_SIZE];
char nresult[NRESULT_SIZE];

// Allocation failure hook: the fail_at-th cf* allocation counted since the
// hook was set fails, and with fail_persistent every later one too.
long alloc_count = 0;
long fail_at = 0;
int fail_persistent = 0;

// The file read_file holds open while it allocates its buffer: an exhausted
// allocation there ends the sample, and misc_recover closes it.
int read_file_fd = -1;

}  // namespace

/* ======================================================================== */
/* Diagnostics and the fatal exit                                           */
/* ======================================================================== */

namespace {

// Formats one diagnostic into msg and logs it. The tail (the system error
// text, or the newline that the format lacks) is always kept: when the
// message would pass 1023 characters, the caller's text is cut so that the
// reason and the newline still end the one log entry.
void log_message(const char *fmt, va_list ap, int err) {
    char tail[MSGTAIL_SIZE];
    tail[0] = '\0';
    size_t fmtlen = strlen(fmt);
    if (err > 0) {
        const char *text = strerror(err);
        snprintf(tail, sizeof(tail), ": %s\n", text ? text : "unknown error");
        // A system text too long for the tail area still ends the line.
        size_t tl = strlen(tail);
        if (tl == sizeof(tail) - 1 && tail[tl - 1] != '\n') tail[tl - 1] = '\n';
    } else if (fmtlen > 0 && fmt[fmtlen - 1] != '\n') {
        tail[0] = '\n';
        tail[1] = '\0';
    }
    size_t taillen = strlen(tail);

    char msg[MSGBUF_SIZE];
    size_t limit = sizeof(msg) - 1 - taillen;  // characters left for the body
    size_t pos = 0;
    msg[0] = '\0';
    if (progname) {
        int r = snprintf(msg, limit + 1, "%s: ", progname);
        if (r > 0) pos = (size_t)r < limit ? (size_t)r : limit;
    }
    int r = vsnprintf(msg + pos, limit + 1 - pos, fmt, ap);
    if (r > 0)
        pos = pos + (size_t)r < limit ? pos + (size_t)r : limit;
    else
        msg[pos] = '\0';
    memcpy(msg + pos, tail, taillen + 1);
    ddlPrintf("error", msg);
}

/* What the system interface layer has to say goes to the host's log as the
   library's own messages do. */
const bool layer_logs_here = (sif_set_log(ddlPrintf), true);

}  // namespace

int _error(const char *fmt, ...) {
    int saved = errno;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        log_message(fmt, ap, saved);
        va_end(ap);
    }
    errno = 0;
    return 1;
}

int _error2(const char *fmt, ...) {
    int saved = errno;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        log_message(fmt, ap, 0);
        va_end(ap);
    }
    // Formatting and the host's log may touch errno; the caller's value stays.
    errno = saved;
    return 1;
}

void do_exit(int status) { longjmp(configd_error_env, status); }

int assfail(const char *expr, const char *file, int line) {
    _error2("Assertion failed [%s], %s, line %d\n", expr ? expr : "", file ? file : "", line);
    do_exit(1);
}

void setprogname(const char *path) {
    // A null path clears the prefix.
    if (!path) {
        progname = nullptr;
        return;
    }
    const char *slash = strrchr(path, '/');
    progname = const_cast<char *>(slash ? slash + 1 : path);
}

/* ======================================================================== */
/* Allocators                                                               */
/* ======================================================================== */

namespace {

// Counts one allocation and tells whether the failure hook claims it.
bool hook_fails() {
    ++alloc_count;
    if (fail_at <= 0) return false;
    return alloc_count == fail_at || (fail_persistent && alloc_count > fail_at);
}

// The exhausted-memory road shared by all allocators: the message, with the
// system's out-of-memory text when errno carries it, then the fatal exit.
[[noreturn]] void out_of_memory(const char *what) { do_exit(_error("%s", what)); }

// n bytes from the system allocator, or the fatal exit under `what`. A
// request for 0 bytes asks for 1, so that a system allocator that answers 0
// with null is not taken for exhausted memory.
void *alloc_or_die(size_t n, const char *what) {
    if (hook_fails()) {
        errno = ENOMEM;
        out_of_memory(what);
    }
    void *p = malloc(n ? n : 1);
    if (!p) out_of_memory(what);
    return p;
}

}  // namespace

void configd_fail_alloc(long n, int persistent) {
    alloc_count = 0;
    fail_at = n > 0 ? n : 0;
    fail_persistent = persistent;
}

long configd_alloc_count(void) { return alloc_count; }

void *cfmalloc(size_t n) { return alloc_or_die(n, "malloc"); }

void *cfcalloc(size_t count, size_t size) {
    // A product that does not fit size_t could only give a smaller block than
    // asked for: it is exhausted memory.
    if (size != 0 && count > SIZE_MAX / size) {
        ++alloc_count;
        errno = ENOMEM;
        out_of_memory("calloc");
    }
    size_t n = count * size;
    void *p = alloc_or_die(n, "calloc");
    cfbzero(p, n);
    return p;
}

char *cfstrdup(const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(alloc_or_die(n, "strdup (malloc)"));
    memcpy(p, s, n);
    return p;
}

char *cfstrndup(const char *s, size_t len) {
    if (!s) return nullptr;
    // The buffer is len + 1 bytes; a len without room for the NUL cannot be met.
    if (len == SIZE_MAX) {
        ++alloc_count;
        errno = ENOMEM;
        out_of_memory("strdup (malloc)");
    }
    char *p = static_cast<char *>(alloc_or_die(len + 1, "strdup (malloc)"));
    // strnlen: the source need not be terminated within len characters.
    size_t n = strnlen(s, len);
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

void cfbzero(void *p, size_t n) {
    typedef uint64_t __attribute__((may_alias)) word_t;
    unsigned char *b = static_cast<unsigned char *>(p);
    if (n < 16) {
        while (n--) *b++ = 0;
        return;
    }
    while (((uintptr_t)b & 7u) != 0) {
        *b++ = 0;
        --n;
    }
    for (; n >= 8; n -= 8, b += 8) *reinterpret_cast<word_t *>(b) = 0;
    while (n--) *b++ = 0;
}

/* ======================================================================== */
/* Record arenas                                                            */
/* ======================================================================== */

/*
 * The records that every sample makes and frees by the ten thousand (the
 * tree's nodes and properties, the kernel copy, the cache) come from arenas:
 * chunks of ARENA_CHUNK bytes, aligned to their size, from which records are
 * cut one after the other. A chunk counts its live records; when the last
 * one is freed the chunk goes back to a pool that every arena takes from, so
 * the memory of one sample's cache serves the next sample's kernel copy and
 * the same chunks are used sample after sample instead of the allocator's
 * free lists, which scatter with age.
 *
 * Whether a record is an arena's is told in constant time: its address
 * rounded down to the chunk size is looked up in a small open-addressing
 * table of the chunks. A block from malloc never lies inside a chunk, so a
 * record a module made with cfcalloc is always told apart and freed with
 * free().
 *
 * Only records come from arenas. Texts that a record owns stay blocks of
 * their own from malloc, which a module may free and replace.
 *
 * Sanitizer builds give every record a block of its own by default, so that
 * the leak and use-after-free checks see each one (cf_arena_direct).
 */
namespace {

constexpr size_t ARENA_CHUNK = size_t{1} << 18; /* 256 KiB */
constexpr size_t ARENA_ALIGN = 16;

struct arena_chunk {
    arena_chunk *next_free; /* in the pool */
    long live;              /* records cut from it and not yet freed */
    int arena;              /* the arena it serves, -1 in the pool */
    int pad;
};
constexpr size_t CHUNK_HEADER = (sizeof(arena_chunk) + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);

struct arena_state {
    arena_chunk *current; /* the chunk records are cut from, or null */
    size_t used;          /* bytes of current in use, header included */
};
arena_state arenas[CF_ARENA_COUNT];
arena_chunk *chunk_pool = nullptr;
long chunk_count = 0;

/* Chunk addresses, open addressing; a power of two, at most half full. */
uintptr_t *chunk_table = nullptr;
size_t chunk_table_size = 0;

size_t chunk_slot(uintptr_t base, size_t size) {
    return (size_t)((base / ARENA_CHUNK) * 0x9E3779B97F4A7C15ull) & (size - 1);
}

bool chunk_known(uintptr_t base) {
    if (chunk_table == nullptr) return false;
    for (size_t i = chunk_slot(base, chunk_table_size);; i = (i + 1) & (chunk_table_size - 1)) {
        if (chunk_table[i] == base) return true;
        if (chunk_table[i] == 0) return false;
    }
}

void chunk_table_put(uintptr_t *table, size_t size, uintptr_t base) {
    size_t i = chunk_slot(base, size);
    while (table[i] != 0) i = (i + 1) & (size - 1);
    table[i] = base;
}

/*
 * A new chunk for arena, registered. The table grows first (one allocation
 * point), then the chunk is mapped (another): an exit in either leaves the
 * arenas as they were.
 */
arena_chunk *new_chunk(void) {
    if ((size_t)(chunk_count + 1) * 2 > chunk_table_size) {
        size_t size = chunk_table_size ? chunk_table_size * 2 : 64;
        uintptr_t *table = static_cast<uintptr_t *>(alloc_or_die(size * sizeof *table, "calloc"));
        memset(table, 0, size * sizeof *table);
        for (size_t i = 0; i < chunk_table_size; i++)
            if (chunk_table[i] != 0) chunk_table_put(table, size, chunk_table[i]);
        free(chunk_table);
        chunk_table = table;
        chunk_table_size = size;
    }
    if (hook_fails()) {
        errno = ENOMEM;
        out_of_memory("calloc");
    }
    /* Twice the size, then the parts outside one aligned chunk are unmapped. */
    void *m = mmap(nullptr, 2 * ARENA_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) out_of_memory("calloc");
    uintptr_t start = reinterpret_cast<uintptr_t>(m);
    uintptr_t base = (start + ARENA_CHUNK - 1) & ~(uintptr_t)(ARENA_CHUNK - 1);
    if (base > start) munmap(m, base - start);
    if (start + 2 * ARENA_CHUNK > base + ARENA_CHUNK)
        munmap(reinterpret_cast<void *>(base + ARENA_CHUNK), start + 2 * ARENA_CHUNK - (base + ARENA_CHUNK));
    chunk_table_put(chunk_table, chunk_table_size, base);
    chunk_count++;
#ifdef CONFIGD_LSAN_ROOTS
    /* The leak checker reads the chunk's records for the texts they own. */
    __lsan_register_root_region(reinterpret_cast<void *>(base), ARENA_CHUNK);
#endif
    arena_chunk *c = reinterpret_cast<arena_chunk *>(base);
    c->next_free = nullptr;
    c->live = 0;
    c->arena = -1;
    return c;
}

/* A chunk from the pool, else a new one. */
arena_chunk *take_chunk(int arena) {
    arena_chunk *c = chunk_pool;
    if (c != nullptr)
        chunk_pool = c->next_free;
    else
        c = new_chunk();
    c->next_free = nullptr;
    c->live = 0;
    c->arena = arena;
    return c;
}

}  // namespace

#ifdef CONFIGD_LSAN_ROOTS
int cf_arena_direct = 1;
#else
int cf_arena_direct = 0;
#endif

void *cf_arena_calloc(int arena, size_t size) {
    if (cf_arena_direct || arena < 0 || arena >= CF_ARENA_COUNT || size > ARENA_CHUNK - CHUNK_HEADER)
        return cfcalloc(1, size);
    /* Counted as cfcalloc counts: the failure loops reach every record. */
    if (hook_fails()) {
        errno = ENOMEM;
        out_of_memory("calloc");
    }
    size = (size + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1);
    arena_state *a = &arenas[arena];
    if (a->current == nullptr || a->used + size > ARENA_CHUNK) {
        arena_chunk *c = take_chunk(arena);
        /* The chunk left behind goes to the pool once its last record is freed. */
        arena_chunk *old = a->current;
        a->current = c;
        a->used = CHUNK_HEADER;
        if (old != nullptr && old->live == 0) {
            old->arena = -1;
            old->next_free = chunk_pool;
            chunk_pool = old;
        }
    }
    void *p = reinterpret_cast<char *>(a->current) + a->used;
    a->used += size;
    a->current->live++;
    cfbzero(p, size);
    return p;
}

int cf_arena_owns(const void *p) {
    if (p == nullptr) return 0;
    return chunk_known(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(ARENA_CHUNK - 1)) ? 1 : 0;
}

void cf_free_record(void *p) {
    if (p == nullptr) return;
    uintptr_t base = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(ARENA_CHUNK - 1);
    if (!chunk_known(base)) {
        free(p);
        return;
    }
    arena_chunk *c = reinterpret_cast<arena_chunk *>(base);
    if (--c->live > 0) return;
    arena_state *a = c->arena >= 0 && c->arena < CF_ARENA_COUNT ? &arenas[c->arena] : nullptr;
    if (a != nullptr && a->current == c) {
        /* The chunk records are cut from is emptied and cut from again. */
        a->used = CHUNK_HEADER;
        return;
    }
    c->arena = -1;
    c->next_free = chunk_pool;
    chunk_pool = c;
}

long cf_arena_chunks(void) { return chunk_count; }

void *cf_block_alloc(size_t n) {
#ifdef CONFIGD_LSAN_ROOTS
    /* Under the sanitizers a malloc block, whose bounds and release they check. */
    return alloc_or_die(n, "malloc");
#else
    if (hook_fails()) {
        errno = ENOMEM;
        out_of_memory("malloc");
    }
    void *m = mmap(nullptr, n ? n : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) out_of_memory("malloc");
    return m;
#endif
}

void cf_block_free(void *p, size_t n) {
    if (!p) return;
#ifdef CONFIGD_LSAN_ROOTS
    (void)n;
    free(p);
#else
    munmap(p, n ? n : 1);
#endif
}

/* ======================================================================== */
/* Text helpers                                                             */
/* ======================================================================== */

namespace {

// A number begins here: a decimal digit, or a minus sign before one.
bool begins_number(const char *s) {
    return (*s >= '0' && *s <= '9') || (*s == '-' && s[1] >= '0' && s[1] <= '9');
}

}  // namespace

int strnumcmp(const char *a, const char *b) {
    if (a == b) return 0;
    for (;;) {
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        if (!*a && !*b) return 0;
        if (!begins_number(a) || !begins_number(b)) return (int)(signed char)*a - (int)(signed char)*b;
        char *ea;
        char *eb;
        long va = strtol(a, &ea, 16);
        long vb = strtol(b, &eb, 16);
        // Only the sign is the contract; the difference of two longs may not
        // fit an int.
        if (va != vb) return va < vb ? -1 : 1;
        a = ea;
        b = eb;
    }
}

const char *strinlist(const char *const *list, const char *text) {
    if (!list || !text) return nullptr;
    for (; *list; ++list) {
        size_t n = strlen(*list);
        if (strncmp(text, *list, n) == 0 && (text[n] == '\0' || text[n] == '(')) return *list;
    }
    return nullptr;
}

// The results below never pass their buffers: a text that does not fit is
// cut to the buffer's 255 characters (snprintf's bound).
namespace {

// The decimal text of n, as "%d" writes it, into digits (12 bytes: a sign,
// ten digits and the NUL); returns its length.
size_t decimal_text(int n, char digits[12]) {
    char tmp[12];
    char *d = tmp + sizeof(tmp);
    unsigned u = n < 0 ? 0u - (unsigned)n : (unsigned)n;
    do *--d = (char)('0' + u % 10);
    while ((u /= 10) != 0);
    if (n < 0) *--d = '-';
    size_t len = (size_t)(tmp + sizeof(tmp) - d);
    memcpy(digits, d, len);
    digits[len] = '\0';
    return len;
}

}  // namespace

// Written without the system formatter (these are called for every node of
// every sample); the texts and their cut are those of snprintf.
char *itoa(int n) {
    char digits[12];
    size_t len = decimal_text(n, digits);
    static_assert(sizeof(itoa_buf) >= sizeof(digits), "every int fits the itoa buffer");
    memcpy(itoa_buf, digits, len + 1);
    return itoa_buf;
}

char *makekey_ni(const char *name, int i) {
    const char *s = name ? name : "";
    size_t cap = sizeof(keybuf) - 1, n = strlen(s);
    if (n > cap) n = cap;
    memmove(keybuf, s, n);  // the name may be an earlier key
    char digits[12];
    size_t len = decimal_text(i, digits);
    if (len > cap - n) len = cap - n;
    memcpy(keybuf + n, digits, len);
    keybuf[n + len] = '\0';
    return keybuf;
}

char *makekey_nii(const char *name, int i, int j) {
    snprintf(keybuf, sizeof(keybuf), "%s%d+%d", name ? name : "", i, j);
    return keybuf;
}

char *makekey_niii(const char *name, int i, int j, int k) {
    snprintf(keybuf, sizeof(keybuf), "%s%d+%d+%d", name ? name : "", i, j, k);
    return keybuf;
}

char *make_devname(const char *name, const char *instance) {
    // Formed apart first: either text may be an earlier key in keybuf.
    char out[sizeof(keybuf)];
    text_buf t = text_start(out, sizeof(out));
    text_str(t, name ? name : "");
    text_put(t, "(", 1);
    text_str(t, instance ? instance : "");
    text_put(t, ")", 1);
    memcpy(keybuf, out, t.len + 1);
    return keybuf;
}

void replace_chars(char *s, int from, int to) {
    if (!s) return;
    for (; *s; ++s)
        if (*s == (char)from) *s = (char)to;
}

/* ======================================================================== */
/* Link resolution                                                          */
/* ======================================================================== */

namespace {

// Changes to the directory part of `name` (the text before its last '/', or
// "/" when that text is empty) and copies the last component into `last`.
// A name without '/' stays in the current directory. Returns false after
// reporting, or, for a last component that does not fit, silently (the name
// is then simply not resolvable).
bool enter_dir_part(const char *name, char *last, size_t lastsize) {
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    if (slash) {
        char dir[PATHBUF_SIZE];
        size_t dlen = (size_t)(slash - name);
        if (dlen == 0) {
            dir[0] = '/';
            dir[1] = '\0';
        } else if (dlen < sizeof(dir)) {
            memcpy(dir, name, dlen);
            dir[dlen] = '\0';
        } else {
            errno = ENAMETOOLONG;
            _error("cannot chdir() to %.*s", (int)(dlen > INT_MAX ? INT_MAX : dlen), name);
            return false;
        }
        if (sif_chdir(dir) != 0) {
            _error("cannot chdir() to %s", dir);
            return false;
        }
    }
    size_t blen = strlen(base);
    if (blen >= lastsize) return false;
    memcpy(last, base, blen + 1);
    return true;
}

}  // namespace

void physical_path_trim(const char *full, char *out, size_t outsize) {
    if (outsize == 0) return;
    const char *p = full ? full : "";
    if (strncmp(p, "/devices", 8) == 0) p += 8;
    if (strstr(p, "/ssm")) {
        // Drop the first path component, keeping the '/' that follows it.
        const char *q = p;
        if (*q == '/') ++q;
        q = strchr(q, '/');
        p = q ? q : "";
    }
    snprintf(out, outsize, "%s", p);
}

namespace {

// Turns the resolved name in the current directory into the physical name in
// nresult. A full path that does not fit the work area leaves nresult empty:
// a cut path could name another device.
void build_physical(char *cur) {
    char *colon = strrchr(cur, ':');
    if (colon) *colon = '\0';  // the minor-name suffix

    char cwd[PATHBUF_SIZE];
    if (!sif_getcwd(cwd, sizeof(cwd))) {
        _error("getcwd() failed");
        return;
    }
    cwd[sizeof(cwd) - 1] = '\0';
    char full[PATHBUF_SIZE];
    // In the root directory the separator is already there.
    size_t cwdlen = strlen(cwd);
    const char *sep = (cwdlen > 0 && cwd[cwdlen - 1] == '/') ? "" : "/";
    int r = snprintf(full, sizeof(full), "%s%s%s", cwd, sep, cur);
    if (r < 0 || (size_t)r >= sizeof(full)) return;

    physical_path_trim(full, nresult, sizeof(nresult));
}

}  // namespace

char *get_physical_name(const char *path) {
    nresult[0] = '\0';
    if (!path) return nresult;

    int here = sif_open(".", O_RDONLY);
    if (here < 0) {
        _error("open() of current directory failed");
        return nresult;
    }

    char cur[PATHBUF_SIZE];
    char target[PATHBUF_SIZE];
    int links = 0;
    bool resolved = false;
    if (enter_dir_part(path, cur, sizeof(cur))) {
        for (;;) {
            struct stat st;
            if (sif_stat(cur, &st) != 0) break;  // dangling or unreachable: silent
            if (sif_lstat(cur, &st) != 0) {
                _error("%s: lstat() failed", cur);
                break;
            }
            if (!S_ISLNK(st.st_mode)) {
                resolved = links > 0;
                break;
            }
            if (links >= MAX_LINKS) break;  // a loop of links: not resolvable
            ssize_t n = sif_readlink(cur, target, sizeof(target));
            if (n < 0 || (size_t)n >= sizeof(target)) {
                // A target that fills the area may have been cut.
                if (n >= 0) errno = ENAMETOOLONG;
                _error("%s: readlink() failed", cur);
                break;
            }
            target[n] = '\0';
            ++links;
            if (!enter_dir_part(target, cur, sizeof(cur))) break;
        }
    }
    if (resolved) build_physical(cur);

    if (sif_fchdir(here) != 0) _error("cannot fchdir() back to original directory");
    sif_close(here);
    return nresult;
}

/* ======================================================================== */
/* Whole-file reading                                                       */
/* ======================================================================== */

int read_file(const char *path, file_image *img) {
    errno = 0;
    if (!path || !img) return -1;

    // Up to 6 attempts, pausing 1, 2, 3, 4 and 5 seconds before the later
    // ones; a file the running system's backend makes itself is there or
    // not, and no wait would bring it.
    int fd = sif_open(path, O_RDONLY);
    bool may_appear = fd < 0 && sif_backend_file(path) == 0;
    for (unsigned pause = 1; fd < 0 && may_appear && pause <= 5; ++pause) {
        sif_sleep(pause);
        fd = sif_open(path, O_RDONLY);
    }
    if (fd < 0) return -1;

    struct stat st;
    if (sif_fstat(fd, &st) != 0) {
        sif_close(fd);
        return -1;
    }
    if (img->mtime != 0 && st.st_mtime <= img->mtime) {
        sif_close(fd);
        return -2;
    }
    // The size is reported as an int and one byte more is allocated.
    if (st.st_size < 0 || st.st_size >= INT_MAX) {
        sif_close(fd);
        return -1;
    }
    size_t size = (size_t)st.st_size;

    read_file_fd = fd;
    char *buf = static_cast<char *>(cfmalloc(size + 1));
    read_file_fd = -1;

    ssize_t got = size > 0 ? sif_read(fd, buf, size) : 0;
    sif_close(fd);
    if (got < 0 || (size_t)got < size) {
        free(buf);
        return -1;
    }
    buf[size] = '\0';
    int nlines = 0;
    for (size_t i = 0; i < size; ++i)
        if (buf[i] == '\n') ++nlines;
    img->buf = buf;
    img->size = (int)size;
    img->nlines = nlines;
    img->mtime = st.st_mtime;
    return (int)size;
}

/* ======================================================================== */
/* Recovery                                                                 */
/* ======================================================================== */

// The only call here that a fatal exit can interrupt while something is held
// is read_file's buffer allocation, which happens with the file open: that
// descriptor is closed. get_physical_name reaches no fatal exit (it neither
// allocates nor asserts), so the working directory is always restored before
// it returns; the static result buffers need no repair.
void misc_recover(void) {
    if (read_file_fd >= 0) {
        sif_close(read_file_fd);
        read_file_fd = -1;
    }
}
