// fakeroot.cpp - see fakeroot.h.
#include "fakeroot.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace {

// Makes p and what is missing above it, from the deepest directory there.
void make_dirs(const std::string &p) {
    // An empty path ends the recursion, and a directory that already exists counts as made. With
    // only /tmp/r there, /tmp/r/sys/class first fails with ENOENT, so /tmp/r/sys is made and then
    // class is tried again.
    if (p.empty() || mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return;
    if (errno != ENOENT) throw std::runtime_error("mkdir " + p);
    make_dirs(p.substr(0, p.rfind('/')));
    // EEXIST is fine on the second try too: for "/r/a/" with /r absent, the recursion on "/r/a"
    // has already made the directory.
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + p);
}

// For a path directly below the root, such as "/dev", this is "", so that root_ + dir_of(path) is
// the fake root itself.
std::string dir_of(const std::string &p) { return p.substr(0, p.rfind('/')); }

std::string base_of(const std::string &p) { return p.substr(p.rfind('/') + 1); }

}  // namespace

FakeRoot::FakeRoot() {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/configd-fakeroot-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = buf.data();
}

FakeRoot::~FakeRoot() {
    std::string cmd = "rm -rf '" + root_ + "'";
    // Only reported, since an exception leaving a destructor would end the test program.
    if (system(cmd.c_str()) != 0) fprintf(stderr, "fakeroot: could not remove %s\n", root_.c_str());
}

// Replaces earlier content. Binary mode and the string's own length let NUL bytes through, which
// the device tree properties need. A failed open also shows in the stream's state checked at the
// end.
void FakeRoot::file(const std::string &path, const std::string &content) {
    make_dirs(root_ + dir_of(path));
    std::ofstream out(root_ + path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("write " + path);
}

void FakeRoot::dir(const std::string &path) { make_dirs(root_ + path); }

void FakeRoot::link(const std::string &path, const std::string &text) {
    make_dirs(root_ + dir_of(path));
    // symlink does not replace an existing name, so an old link or file goes first. Finding none
    // is the usual case, hence the ignored result.
    unlink((root_ + path).c_str());
    if (symlink(text.c_str(), (root_ + path).c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// Both paths must be absolute, as the splitting below skips their first character. The target need
// not exist. From /sys/class/block/sda to /sys/devices/x/block/sda only "sys" is shared, which
// gives "../../devices/x/block/sda".
void FakeRoot::rlink(const std::string &path, const std::string &to) {
    // Climb from the link's directory to the deepest common ancestor.
    std::string from = dir_of(path);
    std::vector<std::string> a, b;
    for (size_t i = 1, j; i < from.size(); i = j + 1) {
        j = from.find('/', i);
        if (j == std::string::npos) j = from.size();
        a.push_back(from.substr(i, j - i));
    }
    for (size_t i = 1, j; i < to.size(); i = j + 1) {
        j = to.find('/', i);
        if (j == std::string::npos) j = to.size();
        b.push_back(to.substr(i, j - i));
    }
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) k++;
    std::string text;
    for (size_t i = k; i < a.size(); i++) text += "../";
    // No slash follows the last name. When `to` is itself an ancestor nothing is added, and the
    // text stays a plain climb such as "../../".
    for (size_t i = k; i < b.size(); i++) text += b[i] + (i + 1 < b.size() ? "/" : "");
    link(path, text);
}

// A path that is not there is no error, because of -f. A link is removed without touching what it
// points to.
void FakeRoot::remove(const std::string &path) {
    std::string cmd = "rm -rf '" + root_ + path + "'";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("rm " + path);
}

static std::string hex(unsigned v, int width) {
    // The width counts the digits after "0x": class 0x060000 with width 6 becomes "0x060000",
    // keeping its leading zero.
    char b[32];
    snprintf(b, sizeof b, "0x%0*x\n", width, v);
    return b;
}

void FakeRoot::pci(const std::string &dev, unsigned vendor, unsigned device, unsigned cls,
                   const std::string &driver) {
    file(dev + "/vendor", hex(vendor, 4));
    file(dev + "/device", hex(device, 4));
    file(dev + "/class", hex(cls, 6));
    // Only the link is made, not the driver's directory, so it dangles unless the test adds that
    // directory.
    if (!driver.empty()) rlink(dev + "/driver", "/sys/bus/pci/drivers/" + driver);
    rlink("/sys/bus/pci/devices/" + base_of(dev), dev);
}

void FakeRoot::disk(const std::string &blockdir, const std::string &devnum,
                    const std::vector<std::pair<std::string, std::pair<std::string, int>>> &parts) {
    file(blockdir + "/dev", devnum + "\n");
    file(blockdir + "/removable", "0\n");
    file(blockdir + "/queue/max_sectors_kb", "1280\n");
    rlink("/sys/class/block/" + base_of(blockdir), blockdir);
    // A partition lies inside its disk's directory but gets a class link beside the disk's. An
    // entry {"sda1", {"8:1", 1}} writes 8:1 to sda1/dev and 1 to sda1/partition.
    for (const auto &[name, p] : parts) {
        file(blockdir + "/" + name + "/dev", p.first + "\n");
        file(blockdir + "/" + name + "/partition", std::to_string(p.second) + "\n");
        rlink("/sys/class/block/" + name, blockdir + "/" + name);
    }
}

void FakeRoot::scsi(const std::string &sdev, int type, const std::string &vendor, const std::string &model,
                    const std::string &rev) {
    file(sdev + "/type", std::to_string(type) + "\n");
    // sysfs pads the inquiry strings with blanks
    file(sdev + "/vendor", vendor + "   \n");
    file(sdev + "/model", model + "   \n");
    file(sdev + "/rev", rev + "\n");
}

void FakeRoot::scsi_host(const std::string &hostdir, const std::string &proc_name) {
    // The host's name appears twice: .../host0 gets .../host0/scsi_host/host0/proc_name.
    file(hostdir + "/scsi_host/" + base_of(hostdir) + "/proc_name", proc_name + "\n");
}

void FakeRoot::net(const std::string &name, const std::string &devdir, int ifindex, int type,
                   const std::string &address) {
    std::string d = devdir.empty() ? "/sys/devices/virtual/net/" + name : devdir + "/net/" + name;
    file(d + "/ifindex", std::to_string(ifindex) + "\n");
    file(d + "/type", std::to_string(type) + "\n");
    file(d + "/address", address + "\n");
    // Leads from .../net/NAME back up to the device, so the text is "../../". A virtual interface
    // has no such link.
    if (!devdir.empty()) rlink(d + "/device", devdir);
    rlink("/sys/class/net/" + name, d);
}

// n must be at least 1 for the present range to make sense. `online` is written as given, and
// cpuinfo lists all n processors whatever it says. They share physical id 0 and have distinct core
// ids, so they look like one package of n cores.
void FakeRoot::cpus(int n, const std::string &online, int mhz) {
    std::string info;
    for (int i = 0; i < n; i++) {
        dir("/sys/devices/system/cpu/cpu" + std::to_string(i));
        info += "processor\t: " + std::to_string(i) +
                "\nvendor_id\t: ExampleVendor\nmodel name\t: Example CPU\n" +
                "cpu MHz\t\t: " + std::to_string(mhz) +
                ".000\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i) + "\nflags\t\t: fpu lm sse\n\n";
    }
    file("/sys/devices/system/cpu/present", "0-" + std::to_string(n - 1) + "\n");
    file("/sys/devices/system/cpu/online", online + "\n");
    file("/proc/cpuinfo", info);
}

void FakeRoot::meminfo(unsigned long long kb) {
    file("/proc/meminfo", "MemTotal:       " + std::to_string(kb) + " kB\nMemFree:        1000 kB\n");
}

void FakeRoot::small_machine(int n) {
    cpus(n, n > 1 ? "0-" + std::to_string(n - 1) : "0");
    // In kB: 4 * 1024 * 1024 kB is 4 GiB.
    meminfo(4 * 1024 * 1024);
    file("/proc/sys/kernel/hostname", "box\n");
    file("/proc/sys/kernel/ostype", "Linux\n");
    file("/proc/sys/kernel/osrelease", "6.1.0\n");
    file("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
    pci("/sys/devices/pci0000:00/0000:00:00.0", 0x8086, 0x1237, 0x060000, "");
}

void FakeRoot::acme_board(const std::string &b) {
    file(b + "/compatible", std::string("acme,board-1\0acme,soc\0", 23));
    // The explicit length keeps the closing NUL, 12 characters plus 1; without it the string would
    // end before the NUL.
    file(b + "/model", std::string("Acme Board 1\0", 13));
    file(b + "/#address-cells", dt_cells({2}));
    file(b + "/#size-cells", dt_cells({2}));
    file(b + "/serial-number", std::string("SN4711\0", 7));
    file(b + "/cpus/#address-cells", dt_cells({2}));
    // With no size cells, a processor's reg holds just its address, two cells long.
    file(b + "/cpus/#size-cells", dt_cells({0}));
}
