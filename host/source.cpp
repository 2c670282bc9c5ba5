// source.cpp - the machine to sample.
#include "source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "embedded.h"

namespace host {

// When stat fails the stamp keeps its defaults, so two failed stamps compare equal: a file that
// stays missing is no edit, while one that vanishes or returns flips ok.
FileStamp stamp_of(const std::string &path) {
    FileStamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return s;
    s.ok = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
    return s;
}

std::string embedded_machine_path(std::string &err) {
    int fd = memfd_create(embedded_machine_name, MFD_CLOEXEC);
    std::string path;
    // Static because the exit handler captures nothing; it is constructed before atexit is called,
    // so the handler runs before the string is destroyed.
    static std::string temp_file;
    if (fd >= 0) {
        path = "/proc/self/fd/" + std::to_string(fd);
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/configd-host-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        fd = mkstemp(buf.data());
        if (fd < 0) {
            err = std::string("cannot make a file for the embedded machine: ") + std::strerror(errno);
            return "";
        }
        path = temp_file = buf.data();
        std::atexit([] { ::unlink(temp_file.c_str()); });
    }
    const unsigned char *p = embedded_machine;
    size_t left = embedded_machine_size;
    while (left > 0) {
        // write may take fewer bytes than asked, so p and left move by what was taken; a call
        // interrupted by a signal is repeated from the same place.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = std::string("cannot write the embedded machine: ") + std::strerror(errno);
            return "";
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The memory file stays open for the life of the process: its path is
    // the descriptor.
    if (path.compare(0, 6, "/proc/") != 0) ::close(fd);
    return path;
}

bool load_machine(const Library &lib, const std::string &path, std::string &err) {
    char buf[1024] = "";
    // A result of 0 means loaded. buf starts empty and is terminated again after a failure, so a
    // missing message is recognised and replaced by one naming the path.
    if (guarded_machine_load(lib, path.c_str(), buf, sizeof buf) == 0) return true;
    buf[sizeof buf - 1] = '\0';
    err = buf[0] ? buf : path + ": the machine description does not load";
    return false;
}

}  // namespace host
