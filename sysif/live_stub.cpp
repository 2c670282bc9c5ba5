/*
 * live_stub.cpp - stands in for the Linux probe until it lands: an empty
 * machine whatever the root holds, and nothing read live but the uevent
 * counter.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux_probe.h"

namespace sysif {

Reader::Reader(std::string root) : root_(std::move(root))
{
    // read_file joins root_ to an absolute path, so "/mnt/r//" is cut to "/mnt/r"; the size test
    // keeps a bare "/" from becoming empty.
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
}

// Counts the attempt, then looks the path up as the caller gave it, without the root; true means
// errno holds the injected error and the caller must fail.
bool Reader::hit(const std::string &path)
{
    calls++;
    auto it = inject.find(path);
    if (it == inject.end())
        return false;
    errno = it->second;
    return true;
}

void Reader::note(const std::string &) {}

bool Reader::read_file(const std::string &path, std::string *out, size_t limit)
{
    if (hit(path))
        return false;
    // A root of "/" is not prepended, which avoids "//sys/...".
    std::string full = root_ == "/" ? path : root_ + path;
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[4096];
    ssize_t k;
    // The limit is tested only between reads, so the result can pass it by up to 4095 bytes: a
    // limit of 5000 may return 8192.
    while (out->size() < limit && (k = ::read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(k));
    ::close(fd);
    return true;
}

bool Reader::read_line(const std::string &path, std::string *out)
{
    if (!read_file(path, out, 4096))
        return false;
    // Without a newline the text stays whole; an empty file gives an empty line and still
    // succeeds.
    out->resize(out->find('\n') == std::string::npos ? out->size() : out->find('\n'));
    return true;
}

// These four fail without consulting hit(), so they neither count calls nor honour injected
// errors.
bool Reader::list_dir(const std::string &, std::vector<std::string> *) { errno = ENOENT; return false; }
bool Reader::read_link(const std::string &, std::string *) { errno = ENOENT; return false; }
bool Reader::stat(const std::string &, struct stat *, bool) { errno = ENOENT; return false; }
bool Reader::resolve(const std::string &, std::string *) { errno = ENOENT; return false; }

bool probe_linux(Reader &r, InstanceMemory &, ProbeResult *out, std::string *)
{
    out->description = nlohmann::ordered_json::object();
    // An unreadable counter leaves this empty and does not fail the probe.
    out->uevent_seqnum = live_uevent_seqnum(r);
    return true;
}

std::string live_uevent_seqnum(Reader &r)
{
    std::string s;
    return r.read_line("/sys/kernel/uevent_seqnum", &s) ? s : std::string();
}

std::map<int, int> live_processor_states(Reader &, const std::vector<int> &) { return {}; }
std::string live_mnttab(Reader &, const std::vector<ProbedDisk> &, long long) { return ""; }
std::vector<LiveInterface> live_interfaces(Reader &, const std::vector<ProbedInterface> &) { return {}; }
// The address array is left unwritten.
bool live_hardware_address(Reader &, const std::string &, uint8_t[6]) { return false; }

} // namespace sysif
