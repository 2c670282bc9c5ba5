// fakeroot.h - a private directory that holds a made-up /sys and /proc.
//
// Tests write the files, directories and relative symbolic links of a
// Linux machine as sysfs has them, and hand the directory to the probe as
// its root prefix. Paths are machine paths ("/sys/class/block/sda"); every
// directory on the way is made. The directory is removed with the object.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class FakeRoot {
public:
    FakeRoot();
    ~FakeRoot();
    FakeRoot(const FakeRoot &) = delete;
    FakeRoot &operator=(const FakeRoot &) = delete;

    const std::string &path() const { return root_; }

    void file(const std::string &path, const std::string &content);
    void dir(const std::string &path);
    // A link whose text is exactly `text`.
    void link(const std::string &path, const std::string &text);
    // A link to the machine path `to`, written relative to the link's
    // directory ("../../devices/..."), as sysfs writes its links.
    void rlink(const std::string &path, const std::string &to);
    void remove(const std::string &path);

    // ---- shapes of sysfs ------------------------------------------------------
    // A PCI function at `dev` (a /sys/devices path ending in DDDD:BB:DD.F):
    // vendor, device and class files, the driver link (none when empty) and
    // its entry in /sys/bus/pci/devices.
    void pci(const std::string &dev, unsigned vendor, unsigned device, unsigned cls,
             const std::string &driver);
    // A whole disk: `blockdir` is its directory (.../block/NAME), with "dev",
    // the class link, and its partitions (name, "MAJ:MIN", number).
    void disk(const std::string &blockdir, const std::string &devnum,
              const std::vector<std::pair<std::string, std::pair<std::string, int>>> &parts = {});
    // A SCSI device directory (.../H:C:T:L) with type, vendor, model, rev.
    void scsi(const std::string &sdev, int type, const std::string &vendor, const std::string &model,
              const std::string &rev = "1.0");
    // The SCSI host directory's name of its driver.
    void scsi_host(const std::string &hostdir, const std::string &proc_name);
    // A network interface; `devdir` empty: a virtual one.
    void net(const std::string &name, const std::string &devdir, int ifindex, int type,
             const std::string &address);
    // Processors 0..n-1 with the online list, and /proc/cpuinfo.
    void cpus(int n, const std::string &online, int mhz = 2000);
    void meminfo(unsigned long long kb);

    // ---- machines the tests share -------------------------------------------------
    // The small machine most probe tests start from: `cpus` processors on
    // line, 4 GiB of memory, the kernel's names (host "box", Linux 6.1.0), a
    // boot time and a host bridge at 0000:00:00.0.
    void small_machine(int cpus = 2);
    // The root of a device-tree board below `base`: compatible "acme,board-1"
    // and "acme,soc", model "Acme Board 1", two address and two size cells, a
    // serial number "SN4711", and a cpus node of two address cells and none
    // for sizes (its processors are the test's).
    void acme_board(const std::string &base);

private:
    std::string root_;
};

// Cells as a device tree property holds them: each a 32-bit big-endian word.
inline std::string dt_cells(std::initializer_list<uint32_t> cells) {
    std::string s;
    for (uint32_t c : cells)
        for (int k = 3; k >= 0; k--) s += char((c >> (8 * k)) & 0xff);
    return s;
}
