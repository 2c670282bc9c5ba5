// source.cpp - the machine to sample.
#include "source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host {

// Turns a machine choice into a description file path, describes that choice in a line of text and
// loads the file through the library. resolve_machine fills a MachineChoice, whose kind
// machine_line uses for its wording and whose path can be given to load_machine. Resolving a
// path-like value does not check that the file exists, so a missing one shows up only on loading.
// Stamps taken here before and after can be compared to notice an edited file; a failed stat
// leaves the default stamp with ok false.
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

std::vector<std::string> bundled_machine_names() {
    std::vector<std::string> names;
    std::string dir = bundled_machines_dir();
    if (dir.empty()) return names;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty range instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        // The size test leaves out a file called just ".json", whose name would be empty;
        // "server.json" gives "server".
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
            names.push_back(n.substr(0, n.size() - 5));
    }
    std::sort(names.begin(), names.end());
    return names;
}

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool resolve_machine(const std::string &value, const std::string &origin, MachineChoice &out,
                     std::string &err) {
    // Clears whatever an earlier call left; on failure out holds only the origin and the default
    // kind.
    out = MachineChoice{};
    out.origin = origin;
    if (value.find('/') != std::string::npos || ends_with(value, ".json")) {
        out.kind = MachineChoice::file;
        out.path = value;
        return true;
    }
    std::string dir = bundled_machines_dir();
    struct stat st;
    // A bundled machine wins over a working-directory file of the same name; writing "./" before
    // the name selects the file instead.
    if (!dir.empty() && ::stat((dir + "/" + value + ".json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out.kind = MachineChoice::bundled;
        out.name = value;
        out.path = dir + "/" + value + ".json";
        return true;
    }
    if (::stat(value.c_str(), &st) == 0) {
        out.kind = MachineChoice::file;
        out.path = value;
        return true;
    }
    std::vector<std::string> names = bundled_machine_names();
    std::string list;
    for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
    // The message repeats the setting as the user gave it: "--machine foo" or
    // "CONFIGD_MACHINE=foo".
    err = (origin == "--machine" ? "--machine " : origin + "=") + value +
          ": no bundled machine and no file of that name";
    if (names.empty())
        err += " (no bundled machines were found beside the program)";
    else
        err += "; the bundled machines are " + list + " (in " + dir + ")";
    err += "; name a description file by its path (./" + value + ")";
    return false;
}

std::string machine_line(const MachineChoice &m) {
    switch (m.kind) {
    case MachineChoice::native: {
        const char *root = std::getenv("CONFIGD_SYSROOT");
        // An empty CONFIGD_SYSROOT counts as unset.
        if (root && *root)
            return std::string("machine: this machine's copy below ") + root +
                   " (CONFIGD_SYSROOT), read as the running system would be";
        return "machine: this machine, the running system (/sys and /proc)";
    }
    case MachineChoice::bundled:
        return "machine: " + m.name + ", a bundled simulated machine (" + m.path + ")";
    case MachineChoice::file:
        break;
    }
    return "machine: " + m.path + ", a simulated machine from its description";
}

bool load_machine(const Library &lib, const std::string &path, std::string &err) {
    // Starting out empty lets the code below tell a failure without a message from one that left a
    // text.
    char buf[1024] = "";
    if (guarded_machine_load(lib, path.c_str(), buf, sizeof buf) == 0) return true;
    buf[sizeof buf - 1] = '\0';
    err = buf[0] ? buf : path + ": the machine description does not load";
    return false;
}

}  // namespace host
