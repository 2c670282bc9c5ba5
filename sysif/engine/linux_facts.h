/*
 * sysif/engine/linux_facts.h - the facts of a Linux machine that a platform
 * module reads: disks, PCI functions, NUMA nodes, processor hierarchy and
 * caches, firmware identity, memory devices, InfiniBand, GPUs, USB and
 * persistent memory.
 *
 * A description holds them under its "linux" key (docs/machine-format.md);
 * the loader checks them against the table below and keeps them as entries
 * in pre-order; the machine serves them as the file linux_facts_path in the
 * text node format (include/configd/textif.h), which the Linux platform
 * module converts with t_convertdata. The table is the one place that says
 * which facts exist, what each holds, in which order they are written and
 * where each kind may stand.
 *
 * Nothing here reaches the library's fatal exit.
 */
#ifndef CONFIGD_SYSIF_ENGINE_LINUX_FACTS_H
#define CONFIGD_SYSIF_ENGINE_LINUX_FACTS_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace sysif {

/* Where the machine serves its facts. */
inline constexpr const char linux_facts_path[] = "/etc/configd/linux-facts";

/* What a fact's value is in the description:
   FT_TEXT    any text (written cleaned and cut, see render_linux_facts);
   FT_NUMBER  a non-negative integer, written in decimal;
   FT_HEX     an identifier in hexadecimal digits (1 to 16), written in
              lower case without "0x";
   FT_CPUS    a list of logical processor ids as the kernel writes it
              ("0-7,16-23"): digits, ',' and '-';
   FT_NUMBERS decimal numbers separated by blanks ("10 21 21").
   A list is written whole or not at all. */
enum FactType { FT_TEXT, FT_NUMBER, FT_HEX, FT_CPUS, FT_NUMBERS };

struct FactProp {
    const char *name;
    FactType type;
};

/* One kind of fact: its list's key in the description (in its parent's
   object, or at the top of "linux"), the entry name in the text, the kind
   it stands below (-1: the top), whether it is one object rather than a
   list, and its properties in the order they are written. */
struct FactKind {
    const char *key;
    const char *entry;
    int parent;
    bool single;
    const FactProp *props;
    size_t nprops;
};

namespace facts_detail {
inline constexpr FactProp disk[] = {
    {"linux-name", FT_TEXT},   {"disk-name", FT_TEXT},    {"path", FT_TEXT},   {"blocks", FT_NUMBER},
    {"block-size", FT_NUMBER}, {"size-bytes", FT_NUMBER}, {"vendor", FT_TEXT}, {"model", FT_TEXT},
    {"revision", FT_TEXT},     {"serial", FT_TEXT},       {"wwn", FT_TEXT},    {"removable", FT_NUMBER},
    {"rotational", FT_NUMBER}, {"cdrom", FT_NUMBER}};
inline constexpr FactProp partition[] = {{"linux-name", FT_TEXT},
                                         {"number", FT_NUMBER},
                                         {"start", FT_NUMBER},
                                         {"blocks", FT_NUMBER},
                                         {"size-bytes", FT_NUMBER}};
inline constexpr FactProp pci[] = {{"address", FT_TEXT},
                                   {"path", FT_TEXT},
                                   {"vendor-id", FT_HEX},
                                   {"device-id", FT_HEX},
                                   {"subsystem-vendor-id", FT_HEX},
                                   {"subsystem-device-id", FT_HEX},
                                   {"class", FT_HEX},
                                   {"revision", FT_HEX},
                                   {"vendor-name", FT_TEXT},
                                   {"device-name", FT_TEXT},
                                   {"link-speed", FT_TEXT},
                                   {"link-width", FT_NUMBER},
                                   {"numa-node", FT_NUMBER},
                                   {"slot", FT_TEXT},
                                   {"driver", FT_TEXT}};
inline constexpr FactProp numa[] = {
    {"id", FT_NUMBER}, {"cpus", FT_CPUS}, {"memory-bytes", FT_NUMBER}, {"distances", FT_NUMBERS}};
inline constexpr FactProp group[] = {{"id", FT_NUMBER}, {"cpus", FT_CPUS}};
inline constexpr FactProp package[] = {{"id", FT_NUMBER}, {"cpus", FT_CPUS}, {"model", FT_TEXT}};
inline constexpr FactProp cache[] = {{"level", FT_NUMBER},      {"type", FT_TEXT},
                                     {"size-bytes", FT_NUMBER}, {"line-bytes", FT_NUMBER},
                                     {"ways", FT_NUMBER},       {"cpus", FT_CPUS}};
inline constexpr FactProp processor[] = {
    {"id", FT_NUMBER},      {"model", FT_TEXT},  {"max-mhz", FT_NUMBER},  {"package", FT_NUMBER},
    {"cluster", FT_NUMBER}, {"core", FT_NUMBER}, {"numa-node", FT_NUMBER}};
inline constexpr FactProp dmi[] = {
    {"sys-vendor", FT_TEXT},      {"product-name", FT_TEXT},   {"product-version", FT_TEXT},
    {"product-serial", FT_TEXT},  {"product-uuid", FT_TEXT},   {"product-family", FT_TEXT},
    {"product-sku", FT_TEXT},     {"board-vendor", FT_TEXT},   {"board-name", FT_TEXT},
    {"board-version", FT_TEXT},   {"board-serial", FT_TEXT},   {"board-asset-tag", FT_TEXT},
    {"bios-vendor", FT_TEXT},     {"bios-version", FT_TEXT},   {"bios-date", FT_TEXT},
    {"bios-release", FT_TEXT},    {"chassis-vendor", FT_TEXT}, {"chassis-type", FT_NUMBER},
    {"chassis-version", FT_TEXT}, {"chassis-serial", FT_TEXT}, {"chassis-asset-tag", FT_TEXT}};
inline constexpr FactProp memdev[] = {{"handle", FT_HEX},        {"locator", FT_TEXT},
                                      {"bank", FT_TEXT},         {"size-bytes", FT_NUMBER},
                                      {"form-factor", FT_TEXT},  {"type", FT_TEXT},
                                      {"speed-mts", FT_NUMBER},  {"configured-speed-mts", FT_NUMBER},
                                      {"data-width", FT_NUMBER}, {"manufacturer", FT_TEXT},
                                      {"part-number", FT_TEXT},  {"serial", FT_TEXT},
                                      {"asset-tag", FT_TEXT},    {"rank", FT_NUMBER}};
inline constexpr FactProp infiniband[] = {{"name", FT_TEXT},           {"node-guid", FT_TEXT},
                                          {"sys-image-guid", FT_TEXT}, {"node-type", FT_TEXT},
                                          {"firmware", FT_TEXT},       {"pci-address", FT_TEXT}};
inline constexpr FactProp ibport[] = {{"number", FT_NUMBER}, {"state", FT_TEXT}, {"phys-state", FT_TEXT},
                                      {"rate", FT_TEXT},     {"lid", FT_HEX},    {"link-layer", FT_TEXT},
                                      {"gid", FT_TEXT}};
inline constexpr FactProp gpu[] = {{"name", FT_TEXT}, {"pci-address", FT_TEXT}, {"driver", FT_TEXT}};
inline constexpr FactProp usb[] = {{"name", FT_TEXT},   {"vendor-id", FT_HEX},     {"product-id", FT_HEX},
                                   {"class", FT_HEX},   {"manufacturer", FT_TEXT}, {"product", FT_TEXT},
                                   {"serial", FT_TEXT}, {"speed-mbps", FT_TEXT},   {"version", FT_TEXT}};
inline constexpr FactProp sized[] = {{"name", FT_TEXT}, {"size-bytes", FT_NUMBER}, {"numa-node", FT_NUMBER}};
inline constexpr FactProp network[] = {
    {"name", FT_TEXT}, {"type", FT_NUMBER}, {"address", FT_TEXT}, {"pci-address", FT_TEXT}};
}  // namespace facts_detail

#define CONFIGD_FACT_PROPS(a) facts_detail::a, sizeof(facts_detail::a) / sizeof(facts_detail::a[0])
/* The kinds in the order the text has them; a kind's children follow it. */
inline constexpr FactKind fact_kinds[] = {
    /* 0 */ {"disks", "disk", -1, false, CONFIGD_FACT_PROPS(disk)},
    /* 1 */ {"partitions", "partition", 0, false, CONFIGD_FACT_PROPS(partition)},
    /* 2 */ {"pci-functions", "pci-function", -1, false, CONFIGD_FACT_PROPS(pci)},
    /* 3 */ {"numa-nodes", "numa-node", -1, false, CONFIGD_FACT_PROPS(numa)},
    /* 4 */ {"packages", "package", -1, false, CONFIGD_FACT_PROPS(package)},
    /* 5 */ {"clusters", "cluster", 4, false, CONFIGD_FACT_PROPS(group)},
    /* 6 */ {"cores", "core", 5, false, CONFIGD_FACT_PROPS(group)},
    /* 7 */ {"cores", "core", 4, false, CONFIGD_FACT_PROPS(group)},
    /* 8 */ {"caches", "cache", -1, false, CONFIGD_FACT_PROPS(cache)},
    /* 9 */ {"processors", "processor", -1, false, CONFIGD_FACT_PROPS(processor)},
    /* 10 */ {"dmi", "dmi", -1, true, CONFIGD_FACT_PROPS(dmi)},
    /* 11 */ {"memory-devices", "memory-device", -1, false, CONFIGD_FACT_PROPS(memdev)},
    /* 12 */ {"infiniband", "infiniband", -1, false, CONFIGD_FACT_PROPS(infiniband)},
    /* 13 */ {"ports", "port", 12, false, CONFIGD_FACT_PROPS(ibport)},
    /* 14 */ {"gpus", "gpu", -1, false, CONFIGD_FACT_PROPS(gpu)},
    /* 15 */ {"usb-devices", "usb-device", -1, false, CONFIGD_FACT_PROPS(usb)},
    /* 16 */ {"pmem-regions", "pmem-region", -1, false, CONFIGD_FACT_PROPS(sized)},
    /* 17 */ {"dax-devices", "dax-device", -1, false, CONFIGD_FACT_PROPS(sized)},
    /* 18 */ {"pmem-devices", "pmem-device", -1, false, CONFIGD_FACT_PROPS(sized)},
    /* 19 */ {"networks", "network", -1, false, CONFIGD_FACT_PROPS(network)},
};
#undef CONFIGD_FACT_PROPS
inline constexpr size_t fact_kind_count = sizeof(fact_kinds) / sizeof(fact_kinds[0]);

/* One fact as the loader keeps it: its kind (an index into fact_kinds),
   its depth below the root entry (1: top level), and its values by
   property index, in the kind's order; numbers and ids already in their
   written form. */
struct FactEntry {
    int kind = 0;
    int depth = 1;
    std::vector<std::pair<int, std::string>> props;
};

/* The facts of a machine in pre-order; empty: the machine has none. */
struct LinuxFacts {
    std::vector<FactEntry> entries;
};

/*
 * The facts as the text node format has them: "0 linux-facts", then one
 * entry line per fact, "DEPTH NAME name=\"value\" ...". A value's control
 * characters become blanks and its double quotes single ones (the format
 * has no escape); it is cut to 255 bytes at a character's start; a value
 * left empty is left out, and a list (FT_CPUS, FT_NUMBERS) longer than 255
 * bytes is left out whole rather than cut into a wrong list. The texts are valid
 * UTF-8 (the loader's JSON reader refuses anything else). Never throws
 * anything but std::bad_alloc.
 */
std::string render_linux_facts(const LinuxFacts &facts);

}  // namespace sysif

#endif
