/*
 * sysif/linux/instance_file.cpp - instance and controller numbers that
 * outlive the process (sysif/linux/instance_file.h).
 *
 * The file is JSON:
 *   {"format": "configd instance numbers", "version": 1, "root": "/",
 *    "paths": [["/pci@0,0/storage@2,0/vd@0", "vd", 0], ...]}
 * Controller numbers are kept as the probe keeps them, under a key that
 * begins with "#controller" and the driver "#controller".
 */
#include "sysif/linux/instance_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "sysif/linux/probe.h"

namespace sysif {

namespace {

constexpr const char *file_format = "configd instance numbers";
constexpr int file_version = 1;
constexpr size_t file_limit = 16u << 20;  // far above any machine's list

// The whole file; false with errno (ENOENT: there is none, EFBIG: larger
// than any list).
bool slurp(const std::string &path, std::string *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    configd_common::Got got = configd_common::Got::failed;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        errno = EINVAL;
    else
        got = configd_common::read_fd(fd, out, file_limit);
    int e = got == configd_common::Got::cut ? EFBIG : errno;
    ::close(fd);
    errno = e;
    return got == configd_common::Got::whole;
}

// What is wrong with the text as a list for root, or "" when nothing is;
// *out receives the entries.
std::string check(const std::string &text, const std::string &root, InstanceMemory *out) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "not a JSON object";
    auto fmt = doc.find("format");
    if (fmt == doc.end() || !fmt->is_string() || *fmt != file_format) return "not a list of instance numbers";
    auto ver = doc.find("version");
    if (ver == doc.end() || !ver->is_number_integer() || *ver != file_version)
        return "a version this program does not read";
    auto r = doc.find("root");
    if (r == doc.end() || !r->is_string()) return "no root";
    if (*r != root) return "the numbers of another root (" + r->get<std::string>() + ")";
    auto paths = doc.find("paths");
    if (paths == doc.end() || !paths->is_array()) return "no list of paths";
    std::set<std::pair<std::string, long long>> given;
    for (const nlohmann::json &e : *paths) {
        if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() ||
            !e[2].is_number_integer())
            return "an entry that is not [path, driver, number]";
        const std::string &path = e[0].get_ref<const std::string &>();
        const std::string &driver = e[1].get_ref<const std::string &>();
        long long n = e[2].get<long long>();
        if (path.empty() || driver.empty() || n < 0 || n > INT_MAX)
            return "an entry out of range: " + e.dump();
        if (out->by_path.count(path)) return "the path " + path + " twice";
        // One number is never given to two paths.
        if (!given.insert({driver, n}).second) return driver + " " + std::to_string(n) + " given twice";
        out->by_path[path] = {driver, static_cast<int>(n)};
    }
    return "";
}

}  // namespace

bool instance_file_read(const std::string &path, const std::string &root, InstanceMemory *memory,
                        std::string *warning) {
    std::string text, what;
    try {
        if (!slurp(path, &text)) {
            if (errno == ENOENT) return true;
            what = strerror(errno);
        } else {
            InstanceMemory read;
            what = check(text, root, &read);
            if (what.empty()) {
                // Numbers given in this process before the file was read win.
                for (auto &[p, e] : read.by_path) memory->by_path.emplace(p, e);
                return true;
            }
        }
        std::string aside = path + ".bad";
        bool moved = ::rename(path.c_str(), aside.c_str()) == 0;
        *warning = "the instance number file " + path + " cannot be used (" + what +
                   "): " + (moved ? "set aside as " + aside : std::string("left in place")) +
                   "; devices are numbered afresh";
    } catch (...) {
        *warning = "the instance number file " + path + " cannot be read: out of memory";
    }
    return false;
}

bool instance_file_write(const std::string &path, const std::string &root, const InstanceMemory &memory,
                         std::string *err) {
    try {
        nlohmann::json paths = nlohmann::json::array();
        for (const auto &[p, e] : memory.by_path) paths.push_back({p, e.first, e.second});
        nlohmann::json doc = {
            {"format", file_format}, {"version", file_version}, {"root", root}, {"paths", paths}};
        return configd_common::write_file_atomically(path, doc.dump(1) + "\n", err);
    } catch (...) {
        *err = "cannot write " + path + ": out of memory";
        return false;
    }
}

}  // namespace sysif
