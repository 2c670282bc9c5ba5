/*
 * gen_machine.h - the machine generator's entry points (gen_machine.cpp),
 * for configd-genmachine and for tests and benchmarks that build machines
 * in-process; they link the library configd_genmachine.
 */
#ifndef CONFIGD_TOOLS_GEN_MACHINE_H
#define CONFIGD_TOOLS_GEN_MACHINE_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace genmachine {

using json = nlohmann::ordered_json;

/* ======================================================================== */
/* Parameters                                                               */
/* ======================================================================== */

enum class Count { Sample, Description };

struct Params {
    long boards = 2;
    long processors = 4;
    long memory = 8;      /* memory modules */
    long controllers = 2; /* SCSI controllers */
    long disks = 4;       /* disks per controller */
    long tapes = 1;
    long interfaces = 2; /* network interfaces besides lo0 */
    long slices = 1;     /* slices per disk that get links (s2 first) */
    uint64_t seed = 1;
    std::string platform = "QXRT,Synthetic";
};

/* Upper bounds: they keep a mistyped number from filling the disk. */
constexpr long MAX_BOARDS = 4096;
constexpr long MAX_PER_KIND = 1000000;
constexpr long MAX_TOTAL_DEVICES = 2000000;

/* What a machine holds, for --stats and for picking the numbers. */
struct Stats {
    long firmware_nodes = 0;
    long kernel_nodes = 0;
    long sample_nodes = 0; /* nodes of one sample through the generic module */
    long disks = 0;
    long tapes = 0;
    long interfaces = 0;
    long device_files = 0;
    long links = 0;
};

/*
 * Checks the numbers. Returns an empty text when they describe a machine the
 * generator can write, else what is wrong.
 */
std::string check_params(const Params &p);

/* Builds the machine; the numbers must have passed check_params. */
json generate(const Params &p, Stats *stats = nullptr);

/* The size of a machine without building it (device files and links stay 0). */
Stats measure(const Params &p);

/*
 * Picks the numbers for a machine of about `target` nodes (counted as
 * `count` says), keeping p.seed, p.slices and p.platform. Returns an empty
 * text, or what is wrong.
 */
std::string pick_for_nodes(long target, Count count, Params &p);

}  // namespace genmachine

#endif /* CONFIGD_TOOLS_GEN_MACHINE_H */
