// common/files.cpp - whole-file reads and atomic writes.
#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace configd_common {

Got read_fd(int fd, std::string *out, size_t limit, bool to_line_end, size_t size) {
    out->clear();
    char buf[65536];
    for (;;) {
        // Up to one byte past the limit, to learn whether there is more.
        size_t room = limit - out->size();
        size_t want = room < sizeof buf ? room + 1 : sizeof buf;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Got::failed;
        if (n == 0) return Got::whole;
        size_t got = static_cast<size_t>(n);
        if (got > room) {
            out->append(buf, room);
            return Got::cut;
        }
        out->append(buf, got);
        if (out->size() == size && got < want) return Got::whole;
        if (to_line_end && memchr(buf, '\n', got) != nullptr) return Got::whole;
    }
}

namespace {

// Writes all of text to fd, retrying interrupted and short writes; false
// with errno.
bool write_all(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_file_atomically(const std::string &path, const std::string &text, std::string *err, mode_t mode,
                           bool sync) {
    // What is there already, where a link leads: a regular file is replaced;
    // anything else (a device node, a pipe, a socket, a directory) is never
    // renamed over, since a device or pipe replaced by a file is lost to
    // every other user of it.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *err = "cannot write " + path + ": " +
               (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file, and is not replaced");
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        *err = path + ": names a directory, not a file";
        return false;
    }
    std::string templ = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
    std::vector<char> tmp(templ.begin(), templ.end());
    tmp.push_back('\0');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot create a file in " + dir + ": " + strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text);
    ok = ok && (!sync || ::fsync(fd) == 0);
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.data(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.data());
        *err = "cannot write " + path + ": " + strerror(saved);
    }
    return ok;
}

bool write_output_file(const std::string &path, const std::string &text, std::string *err, mode_t mode) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))
        return write_file_atomically(path, text, err, mode);
    // A character device or a pipe the user named (/dev/null, /dev/stdout,
    // a FIFO): written into as a shell redirection would, never replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    bool ok = fd >= 0 && write_all(fd, text);
    int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) *err = "cannot write " + path + ": " + strerror(saved);
    return ok;
}

}  // namespace configd_common
