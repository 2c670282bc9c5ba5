// common/files.h - reading a whole file from a descriptor, and writing a file
// so that its readers see the old text or the new one, never a part.
//
// Used by the system interface layer (the Linux probe's reader, the engine's
// private root, the native backend's mount table), the host program (the
// metrics file) and the tools (configd-capture's description and gather,
// the machine generator). Nothing here reaches the library's fatal exit.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace configd_common {

// A size read_fd is not told.
constexpr size_t unknown_size = static_cast<size_t>(-1);

// What read_fd got.
enum class Got {
    whole,   // the file to its end
    cut,     // the first `limit` bytes: the file holds more
    failed,  // errno says why; *out holds what was read before the error
};

// Reads `fd` from its current offset to its end into *out (cleared first),
// at most `limit` bytes; a read interrupted by a signal is retried. One read
// past the limit tells a file of exactly `limit` bytes (whole) from a longer
// one (cut), so a cut is never taken for the whole file. The descriptor stays
// open and is the caller's. With `to_line_end`, nothing more is asked for
// once a read has brought a line end (a file of attributes gives its text in
// one read, so a line costs one read and no read of its end). `size` is the
// file's size where fstat gave it (a regular file): a read that brings the
// text to exactly that many bytes, and itself fewer than it asked for, has
// reached the end, so the read of the end is left out; a file that grew or
// shrank meanwhile is read on as any other.
Got read_fd(int fd, std::string *out, size_t limit, bool to_line_end = false, size_t size = unknown_size);

// Writes `text` to `path` as a new file that replaces the old one at once: a
// temporary file in the same directory (".NAME.XXXXXX", which no reader of
// NAME takes for it), a write loop that retries interrupted and short
// writes, fsync when `sync` is set (a file that must survive a crash: leave
// it unset only for a file that dies with the process, such as one in a
// private root), a checked close, then rename over `path`. The file gets
// `mode` whatever the umask (0600 for a file only its owner may read). The
// temporary file is created exclusively under a name of its own (a link
// planted there is not followed), and the rename replaces a link at `path`
// itself rather than writing where it points. A device node, a pipe, a
// socket or a directory at `path` (or where its link leads) is never
// replaced: that is an error.
// Returns false with a message ("cannot write PATH: REASON") in *err; the
// temporary file is then removed and the old file stays as it was.
bool write_file_atomically(const std::string &path, const std::string &text, std::string *err,
                           mode_t mode = 0644, bool sync = true);

// For a file the user names on a command line (-o FILE): where FILE is, or
// links to, a character device or a pipe (/dev/null, /dev/stdout, a FIFO),
// the text is written into it as a shell redirection would; anything else
// as write_file_atomically. False with a message as above.
bool write_output_file(const std::string &path, const std::string &text, std::string *err,
                       mode_t mode = 0644);

}  // namespace configd_common
