/*
 * linux_probe_reader.cpp - the probe's one way to the files of a machine.
 *
 * Every call puts the root prefix in front of the machine path, counts one
 * system call and, when the path is listed in `inject`, fails with that errno
 * without touching the file system, so that tests can make any file vanish or
 * refuse itself.
 */
#include "linux_probe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sysif {

namespace {

/* "/a/b/../c/./d" -> "/a/c/d"; ".." never climbs above "/". */
std::string normalise(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

} // namespace

Reader::Reader(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (root_.empty()) root_ = "/";
}

bool Reader::hit(const std::string &path) {
    calls++;
    auto it = inject.find(path);
    if (it == inject.end()) return false;
    errno = it->second;
    return true;
}

void Reader::note(const std::string &path) {
    if (listed_.insert(path).second) read_list.push_back(path);
}

static std::string prefixed(const std::string &root, const std::string &path) {
    return root == "/" ? path : root + path;
}

bool Reader::read_file(const std::string &path, std::string *out, size_t limit) {
    if (hit(path)) return false;
    int fd = ::open(prefixed(root_, path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    out->clear();
    char buf[8192];
    for (;;) {
        size_t want = limit - out->size() < sizeof buf ? limit - out->size() : sizeof buf;
        if (want == 0) break;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out->append(buf, size_t(n));
    }
    ::close(fd);
    note(path);
    return true;
}

bool Reader::read_line(const std::string &path, std::string *out) {
    std::string all;
    if (!read_file(path, &all, 65536)) return false;
    size_t nl = all.find('\n');
    if (nl != std::string::npos) all.resize(nl);
    size_t b = 0, e = all.size();
    while (b < e && (all[b] == ' ' || all[b] == '\t' || all[b] == '\r')) b++;
    while (e > b && (all[e - 1] == ' ' || all[e - 1] == '\t' || all[e - 1] == '\r' || all[e - 1] == '\0')) e--;
    *out = all.substr(b, e - b);
    return true;
}

bool Reader::list_dir(const std::string &path, std::vector<std::string> *out) {
    if (hit(path)) return false;
    DIR *d = ::opendir(prefixed(root_, path).c_str());
    if (d == nullptr) return false;
    out->clear();
    while (struct dirent *e = ::readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        out->emplace_back(e->d_name);
    }
    ::closedir(d);
    note(path);
    return true;
}

bool Reader::read_link(const std::string &path, std::string *out) {
    if (hit(path)) return false;
    char buf[4096];
    ssize_t n = ::readlink(prefixed(root_, path).c_str(), buf, sizeof buf);
    if (n < 0) return false;
    if (size_t(n) == sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    out->assign(buf, size_t(n));
    note(path);
    return true;
}

bool Reader::stat(const std::string &path, struct stat *st, bool follow) {
    if (hit(path)) return false;
    std::string p = prefixed(root_, path);
    return (follow ? ::stat(p.c_str(), st) : ::lstat(p.c_str(), st)) == 0;
}

bool Reader::resolve(const std::string &path, std::string *out) {
    std::string text;
    if (!read_link(path, &text)) return false;
    if (!text.empty() && text[0] == '/') {
        *out = normalise(text);
        return true;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash);
    *out = normalise(dir + "/" + text);
    return true;
}

} // namespace sysif
