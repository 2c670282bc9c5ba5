/*
 * misc.h - diagnostics, the fatal exit, the allocators and text helpers.
 *
 * Diagnostics go to the host's log with the level word "error". A fatal
 * problem jumps to the host's configd_error_env. The cf* allocators never
 * return null: exhausted memory is itself fatal.
 *
 * Static result buffers: itoa() uses one 256-byte buffer; makekey_ni,
 * makekey_nii, makekey_niii and make_devname share another 256-byte buffer;
 * get_physical_name() has a 1024-byte one. The next call of the same family
 * overwrites the result; callers that keep it copy it.
 */
#ifndef CONFIGD_MISC_H
#define CONFIGD_MISC_H

#include "configd.h"

CONFIGD_BEGIN_DECLS

/*
 * Logs a diagnostic (with the system error text of the errno found at entry
 * when positive), resets errno to 0 and returns 1. A null format logs nothing.
 * A message longer than 1023 characters is cut to fit the message buffer.
 */
CONFIGD_API int _error(const char *fmt, ...) CONFIGD_PRINTF(1, 2);
/* As _error without the system error text; leaves errno alone. */
CONFIGD_API int _error2(const char *fmt, ...) CONFIGD_PRINTF(1, 2);
/* Jumps to the host's buffer with the status; never returns. */
CONFIGD_API CONFIGD_NORETURN void do_exit(int status);
/* Logs "Assertion failed [%s], %s, line %d\n" and ends the sample. */
CONFIGD_API int assfail(const char *expr, const char *file, int line);
/* progname becomes the part of path after its last '/' (no copy is made). */
CONFIGD_API void setprogname(const char *path);

/* The library's assertion: the condition holds, or the sample ends. */
#define CONFIGD_ASSERT(cond) ((void)((cond) || assfail(#cond, __FILE__, __LINE__)))

/* Allocate or die: these never return null. */
CONFIGD_API void *cfmalloc(size_t n);
/* count * size zero bytes; an overflowing product is exhausted memory. */
CONFIGD_API void *cfcalloc(size_t count, size_t size);
/* A private copy, or null for a null text. */
CONFIGD_API char *cfstrdup(const char *s);
/* At most len characters of s plus a NUL, or null for a null text. */
CONFIGD_API char *cfstrndup(const char *s, size_t len);
CONFIGD_API void cfbzero(void *p, size_t n);

/* Natural order: numbers at the first difference compare by value (base 16). */
CONFIGD_API int strnumcmp(const char *a, const char *b);
/* First entry that text equals, or equals followed by "("; null if none. */
CONFIGD_API const char *strinlist(const char *const *list, const char *text);
/* "%d" in the itoa buffer. */
CONFIGD_API char *itoa(int n);
/* "%s%d", "%s%d+%d", "%s%d+%d+%d", "%s(%s)" in the shared key buffer. */
CONFIGD_API char *makekey_ni(const char *name, int i);
CONFIGD_API char *makekey_nii(const char *name, int i, int j);
CONFIGD_API char *makekey_niii(const char *name, int i, int j, int k);
CONFIGD_API char *make_devname(const char *name, const char *instance);
/* Replaces every `from` with `to` in place. */
CONFIGD_API void replace_chars(char *s, int from, int to);
/* The physical device path a link leads to (below /devices), or "". Static buffer. */
CONFIGD_API char *get_physical_name(const char *path);
/* Reads a whole file: bytes read, -1 on failure, -2 when not newer than img->mtime. */
CONFIGD_API int read_file(const char *path, file_image *img);

CONFIGD_END_DECLS

#endif
