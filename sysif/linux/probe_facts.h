/*
 * sysif/linux/probe_facts.h - the facts of a Linux machine that its platform
 * module places (disks, PCI functions, NUMA nodes, processor hierarchy and
 * caches, DMI identity, memory devices, InfiniBand, GPUs, USB, persistent
 * memory, interfaces), gathered at probe time into the description's
 * "linux" section (docs/machine-format.md, "Linux facts"; docs/native.md
 * says where each comes from).
 *
 * Facts are read when the machine is probed, that is when the uevent
 * counter moved, never at a steady sample. Nothing here throws but
 * std::bad_alloc, and nothing reaches the library's fatal exit.
 */
#ifndef CONFIGD_SYSIF_LINUX_PROBE_FACTS_H
#define CONFIGD_SYSIF_LINUX_PROBE_FACTS_H

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sysif/linux/probe.h"

namespace sysif {
namespace lp {

/* What the probe already knows and the facts refer to. */
struct FactsInput {
    struct Disk {
        std::string block; /* "sda" */
        std::string name;  /* "c0t0d0" */
        std::string path;  /* physical path, as the instance file has it */
        bool cdrom = false;
    };
    struct Pci {
        std::string sysfs; /* "/sys/devices/pci0000:00/0000:00:02.0" */
        std::string path;  /* its node's physical path */
    };
    std::vector<Disk> disks;
    std::vector<Pci> pci;
    std::vector<int> cpus;               /* logical processors present */
    std::map<int, std::string> models;   /* processor -> model text */
    std::map<int, int> max_mhz;          /* processor -> highest clock */
    std::vector<std::string> interfaces; /* interfaces with a device */
    /* The PCI id database; empty: none is read. */
    std::string pci_ids = "/usr/share/misc/pci.ids";
};

/* A note of what could not be read, said once by the probe. */
using FactNote = std::function<void(const std::string &)>;

/*
 * The facts that need only the processor list (NUMA nodes, packages,
 * clusters, cores, caches, DMI, memory devices, InfiniBand, GPUs, USB,
 * persistent memory), read on a few helper threads, each with a reader of
 * its own below r.root() (with r's injected faults), while the probe goes
 * on; the threads live until gather_linux_facts. Where no thread can be
 * had, gather_linux_facts reads them itself. Throws only std::bad_alloc.
 */
struct EarlyFacts;
std::shared_ptr<EarlyFacts> start_early_facts(const Reader &r, const std::vector<int> &cpus);

/*
 * The facts of the PCI functions (their paths left empty) read on a helper
 * thread of `early` while the probe goes on; gather_linux_facts takes them
 * where its input lists the same functions, and reads them itself where
 * not (or where no thread could be had). Throws only std::bad_alloc.
 */
void start_pci_facts(const std::shared_ptr<EarlyFacts> &early, const Reader &r,
                     std::vector<FactsInput::Pci> pci);

/*
 * Reads the facts below r.root() into *out (the "linux" section's object;
 * left empty when the machine has none of them), with those of `early`
 * (null: read here). What cannot be read is left out, with a note where
 * the failure was not just an absent file. The helpers' reads are added to
 * r's count and list, each file once. What a helper threw is thrown here.
 */
void gather_linux_facts(Reader &r, const FactsInput &in, const std::shared_ptr<EarlyFacts> &early,
                        nlohmann::ordered_json *out, const FactNote &note);

/* ---- the PCI id database -------------------------------------------------------- */

/*
 * Vendor and device names of the PCI id database (the text form: a vendor
 * line "VVVV  NAME", its devices below it as "\tDDDD  NAME", the vendors in
 * ascending order). Only the blocks of the vendors asked for are looked at:
 * the file is mapped, not read, and each vendor found by a binary search. A
 * name absent from the database is no entry.
 */
struct PciNames {
    std::map<unsigned, std::string> vendors;                      /* vendor -> name */
    std::map<std::pair<unsigned, unsigned>, std::string> devices; /* (vendor, device) -> name */
};

/* The names of `wanted` (vendor -> its devices) from the database at
   `path` (a path of the running system). false with errno set when the
   file cannot be opened or mapped; *out then holds nothing. */
bool pci_names(const std::string &path, const std::map<unsigned, std::set<unsigned>> &wanted, PciNames *out);

}  // namespace lp
}  // namespace sysif

#endif
