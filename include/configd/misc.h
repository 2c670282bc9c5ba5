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
 * Logs a diagnostic at level "error": the "progname: " prefix when progname
 * is set, the formatted text, then ": <system error text>\n" for the errno
 * found at entry when positive, else "\n" unless the format is empty or ends
 * in a newline. Resets errno to 0 and returns 1 (the status for do_exit).
 * A null format logs nothing. A message that would pass 1023 characters has
 * its formatted text cut so that the error text and newline still end it.
 * Never ends the sample.
 */
CONFIGD_API int _error(const char *fmt, ...) CONFIGD_PRINTF(1, 2);
/* As _error without the system error text; errno is as it was. Returns 1. */
CONFIGD_API int _error2(const char *fmt, ...) CONFIGD_PRINTF(1, 2);
/* Jumps to the host's buffer with the status; never returns. */
CONFIGD_API CONFIGD_NORETURN void do_exit(int status);
/*
 * Logs "Assertion failed [%s], %s, line %d\n" and ends the sample; declared
 * int so that it fits the CONFIGD_ASSERT expression, but never returns.
 */
CONFIGD_API CONFIGD_NORETURN int assfail(const char *expr, const char *file, int line);
/* progname becomes the part of path after its last '/' (no copy is made: path
 * must outlive its use); a null path clears it. */
CONFIGD_API void setprogname(const char *path);

/* The library's assertion: the condition holds, or the sample ends. */
#define CONFIGD_ASSERT(cond) ((void)((cond) || assfail(#cond, __FILE__, __LINE__)))

/*
 * Allocate or die: these never return null except for a null text. Exhausted
 * memory logs "malloc", "calloc" or "strdup (malloc)" (with the system's
 * out-of-memory text) and ends the sample. The caller owns and free()s the
 * result. configd_fail_alloc (configd.h) makes them take that road on demand.
 */
/* n uninitialised bytes (a request for 0 bytes gets a 1-byte block). */
CONFIGD_API void *cfmalloc(size_t n);
/* count * size zero bytes; a product that overflows size_t is exhausted memory. */
CONFIGD_API void *cfcalloc(size_t count, size_t size);
/* A private copy of s, or null (without allocating) for a null text. */
CONFIGD_API char *cfstrdup(const char *s);
/*
 * A new len + 1 byte buffer holding at most len characters of s and a NUL,
 * or null for a null text; s need not be terminated within len characters.
 */
CONFIGD_API char *cfstrndup(const char *s, size_t len);
/* Sets n bytes at p to zero (aligned 8-byte stores for 16 bytes and more). */
CONFIGD_API void cfbzero(void *p, size_t n);

/*
 * Natural order: negative, 0 or positive as a orders before, with or after b.
 * At the first difference, when both sides begin a number (a digit, or '-'
 * before one), the numbers are read in base 16 and compared by value; else
 * the two characters compare as signed 8-bit values. Both must be texts.
 */
CONFIGD_API int strnumcmp(const char *a, const char *b);
/*
 * The first entry of the null-terminated list that text equals, or equals
 * followed by "(" (dimm(3) matches dimm); null when none does or when the
 * list or text is null. The result points into the caller's list.
 */
CONFIGD_API const char *strinlist(const char *const *list, const char *text);
/*
 * The helpers below return a static buffer that the next call of the same
 * family overwrites; none allocates or ends the sample. A result longer than
 * 255 characters is cut to 255; a null text prints as "".
 */
/* "%d" in the itoa buffer. */
CONFIGD_API char *itoa(int n);
/* "%s%d", "%s%d+%d", "%s%d+%d+%d", "%s(%s)" in the shared key buffer. */
CONFIGD_API char *makekey_ni(const char *name, int i);
CONFIGD_API char *makekey_nii(const char *name, int i, int j);
CONFIGD_API char *makekey_niii(const char *name, int i, int j, int k);
CONFIGD_API char *make_devname(const char *name, const char *instance);
/* Replaces every `from` with `to` in place up to the NUL; a null s is left alone. */
CONFIGD_API void replace_chars(char *s, int from, int to);
/*
 * The physical device path that path leads to through symbolic links, with
 * a leading "/devices" and the ":minor" suffix dropped, in a static 1024-byte
 * buffer that the next call overwrites. Returns "" when no link was followed
 * (a plain file), for a dangling link, a loop of links (more than 64), a name
 * or result that does not fit 1023 characters, or a failure; failures are
 * logged with the system error text. A path without '/' is looked up in the
 * current directory. The working directory is the same on return. Never ends
 * the sample.
 */
CONFIGD_API char *get_physical_name(const char *path);
/*
 * Reads the whole file at path: returns the byte count and fills img (buf, a
 * new NUL-terminated copy that the caller frees; size; nlines; mtime); -2
 * when img->mtime is nonzero and the file is not newer (img untouched); -1
 * when the file cannot be opened after 6 attempts (pauses of 1 to 5 seconds
 * through the layer's sleep), cannot be examined or read whole, or holds
 * INT_MAX bytes or more. A previous img->buf is not released. Logs nothing;
 * exhausted memory ends the sample.
 */
CONFIGD_API int read_file(const char *path, file_image *img);

CONFIGD_END_DECLS

#endif
