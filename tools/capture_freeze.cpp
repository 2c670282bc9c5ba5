// capture_freeze.cpp - the live answers of the native backend, stored.
#include "capture_freeze.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "sysif/linux_probe.h"
#include "sysif/live.h"
#include "sysif/sim_write.h"
#include "sysif/sysif.h"

namespace capture {

using ojson = nlohmann::ordered_json;

namespace {

// Gives the boot time in seconds since the epoch, or 0 when /proc/stat cannot be read or has no
// btime line.
long long boot_time(sysif::Reader &r)
{
    std::string stat;
    if (!r.read_file("/proc/stat", &stat))
        return 0;
    // The newline in front makes the match stand at the start of a line, and the 7 skips the
    // matched characters; atoll stops after the number.
    size_t k = stat.find("\nbtime ");
    return k == std::string::npos ? 0 : atoll(stat.c_str() + k + 7);
}

std::vector<std::string> fields(const std::string &line, char sep)
{
    // Starting with one empty field gives one field more than there are separators, so positions
    // hold: a line with "a", two tabs and "b" gives "a", an empty field and "b".
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The DLPI provider of each interface, as the native backend makes it,
// with the interface's hardware address.
void providers(sysif::Reader &r, const sysif::ProbeResult &p, ojson &desc)
{
    for (const sysif::ProbedInterface &i : p.interfaces) {
        if (i.dlpi_device.empty())
            continue;
        // Indexing adds a missing entry as null, which the is_object tests here and below turn
        // into an object before anything is stored. An object already there is kept and added to.
        ojson &d = desc["devices"][i.dlpi_device];
        if (!d.is_object())
            d = ojson::object();
        ojson &dl = d["dlpi"];
        if (!dl.is_object())
            dl = ojson::object();
        if (!dl.contains("style"))
            dl["style"] = i.dlpi_device == "/dev/" + i.name ? 1 : 2;
        ojson *entry = &dl;
        // With style 1 the device is the interface itself, so the address goes on the dlpi object.
        // With style 2 several interfaces can share a device, each under its PPA: /dev/eth with
        // PPA 0 stores under ppas["0"], while /dev/eth0 for eth0 is style 1. A style already in
        // the description wins.
        if (dl["style"] != 1) {
            ojson &ppas = dl["ppas"];
            if (!ppas.is_object())
                ppas = ojson::object();
            ojson &pp = ppas[std::to_string(i.ppa)];
            if (!pp.is_object())
                pp = ojson::object();
            entry = &pp;
        }
        uint8_t a[6];
        if (sysif::live_hardware_address(r, i.name, a)) {
            char b[24];
            snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
            (*entry)["address"] = b;
        }
    }
}

} // namespace

void freeze(sysif::Reader &r, const sysif::ProbeResult &p, long long now, ojson &desc, std::vector<std::string> &notes)
{
    if (!desc.is_object())
        desc = ojson::object();
    desc["clock"] = ojson{{"now", now}};

    if (r.is_live()) {
        char host[256];
        // gethostname need not end a name it cut short with a NUL, so the last byte is set before
        // the buffer is read as a string.
        if (gethostname(host, sizeof host) == 0) {
            host[sizeof host - 1] = '\0';
            desc["sysinfo"]["hostname"] = host;
        }
    }

    // Processor state from the online list, as a sample reads it.
    if (desc.contains("processors") && desc["processors"].is_array()) {
        std::map<int, int> states = sysif::live_processor_states(r, p.processors);
        for (ojson &pr : desc["processors"]) {
            // A processor without an integer id, or one the live map does not hold, keeps the
            // state it has.
            if (!pr.contains("id") || !pr["id"].is_number_integer())
                continue;
            auto it = states.find(pr["id"].get<int>());
            if (it != states.end())
                pr["state"] = it->second == P_ONLINE ? ojson("online") : it->second == P_OFFLINE ? ojson("offline")
                                                                                                   : ojson(it->second);
        }
    }

    // The mount table as the backend writes it, with each file system's
    // sizes as statvfs gives them now.
    ojson mounts = ojson::array();
    std::string table = sysif::live_mnttab(r, p.disks, boot_time(r));
    size_t at = 0;
    // Each round takes one line, the last with or without its newline. A line that lacks the
    // special or the mount point is passed over.
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos)
            end = table.size();
        std::vector<std::string> f = fields(table.substr(at, end - at), '\t');
        at = end + 1;
        if (f.size() < 2 || f[0].empty() || f[1].empty())
            continue;
        ojson mt = ojson::object();
        mt["special"] = f[0];
        mt["mount_point"] = f[1];
        mt["fstype"] = f.size() > 2 && !f[2].empty() ? f[2] : "-";
        mt["options"] = f.size() > 3 && !f[3].empty() ? f[3] : "-";
        if (f.size() > 4 && !f[4].empty())
            mt["time"] = atoll(f[4].c_str());
        struct statvfs sv;
        if (r.is_live() && ::statvfs(f[1].c_str(), &sv) == 0) {
            // statvfs counts f_blocks, f_bfree and f_bavail in units of f_frsize, so this is the
            // size that the three numbers below belong to.
            mt["block_size"] = sv.f_frsize != 0 ? static_cast<unsigned long>(sv.f_frsize) : 1024ul;
            mt["blocks"] = static_cast<unsigned long>(sv.f_blocks);
            mt["free"] = static_cast<unsigned long>(sv.f_bfree);
            mt["avail"] = static_cast<unsigned long>(sv.f_bavail);
        }
        mounts.push_back(std::move(mt));
    }
    if (!mounts.empty())
        desc["mounts"] = std::move(mounts);

    // The interfaces with their addresses, and the names of those addresses.
    ojson ifs = ojson::array();
    ojson hosts = ojson::object();
    for (const sysif::LiveInterface &l : sysif::live_interfaces(r, p.interfaces)) {
        ojson i = ojson::object();
        i["name"] = l.name;
        if (l.has_addr) {
            char b[INET_ADDRSTRLEN];
            struct in_addr a;
            a.s_addr = l.addr;
            inet_ntop(AF_INET, &a, b, sizeof b);
            i["address"] = b;
            if (r.is_live()) {
                // The answer stands in storage that the next call may overwrite, so the name is
                // copied into hosts at once.
                struct hostent *h = gethostbyaddr(&a, sizeof a, AF_INET);
                if (h != nullptr && h->h_name != nullptr && h->h_name[0] != '\0')
                    hosts[b] = h->h_name;
            }
        }
        ifs.push_back(std::move(i));
    }
    if (!ifs.empty())
        desc["network"]["interfaces"] = std::move(ifs);
    if (!hosts.empty())
        desc["network"]["hosts"] = std::move(hosts);

    providers(r, p, desc);

    // Each tape drive's state, as opening it answers now.
    if (r.is_live())
        for (const sysif::ProbedTape &t : p.tapes) {
            // Zero means that the drive opened, and nothing is stored. Otherwise the errno is kept
            // by name, or as a number where errno_name gives an empty text.
            int e = sysif::open_real_tape(t.linux_dev.c_str());
            if (e == 0)
                continue;
            ojson &d = desc["devices"][t.machine_path];
            if (!d.is_object())
                d = ojson::object();
            std::string name = sysif::errno_name(e);
            d["open_error"] = name.empty() ? ojson(e) : ojson(name);
            notes.push_back("tape " + t.linux_dev + ": " + (name.empty() ? std::to_string(e) : name) +
                            " at capture time");
        }
}

} // namespace capture
