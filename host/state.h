// state.h - what configd-host keeps between runs in its state directory: the
// last configuration it published, its change counters and when they last
// moved. The native backend's instance numbers live beside it, in a file the
// library keeps (configd_machine_instance_file).
#pragma once

#include <memory>
#include <string>

#include "rows.h"

namespace host {

// The host's own change counters. They count samples, as the library's do,
// but a sample in which only file-system usage moved (and the sample's own
// number and time) is a usage change, not a model change; they keep counting
// across restarts.
struct Counters {
    long model = 0;          // samples in which the hardware configuration changed
    long config = 0;         // samples in which nodes appeared or disappeared
    long usage = 0;          // samples in which only usage figures changed
    double model_time = 0;   // Unix time of the last model change, 0: none yet
    double config_time = 0;  // of the last configuration change
    bool operator==(const Counters &) const = default;
};

// Counts one good sample. `prev` is the configuration before it: the previous
// sample's, the previous run's (`previous_run`, which the library knows
// nothing of, so the trees are compared here), or null (the first sample of a
// first run). lib_model and lib_config: how far the library's own counters
// moved in this sample. `when`: the sample's Unix time.
void count_sample(Counters &c, const Snapshot *prev, const Snapshot &now, bool previous_run, int lib_model,
                  int lib_config, bool all_changes, double when);

// The state directory of a run: the directory, held against a second agent
// by a lock on a file in it for the life of the process.
struct StateDir {
    std::string dir;  // "" : nothing is kept
    int lock_fd = -1;
    std::string state_file() const { return dir + "/configd-host.state"; }
    std::string instance_file() const { return dir + "/configd-instances.json"; }
};

// Opens dir as the state directory: made (with its parents) with mode 0755
// when missing, and locked. Returns false with a message in err when it
// cannot be made or written, or another agent holds it; the run then keeps
// nothing.
bool open_state_dir(const std::string &dir, StateDir &out, std::string &err);

// What the previous run left.
struct Stored {
    bool present = false;
    Counters counters;
    std::unique_ptr<Snapshot> last;  // the configuration it published last
};

// Reads the state file for `machine` (what the run samples: "native", a
// description's path). A missing file gives present false and true. A file
// that is damaged, or kept for another machine, is renamed to FILE.bad and
// false is returned with a warning in `warning` (present stays false): the
// run starts afresh.
bool read_state(const std::string &path, const std::string &machine, Stored &out, std::string &warning);

// Writes the state file atomically, readable by its owner alone (mode 0600). False with a message in err.
bool write_state(const std::string &path, const std::string &machine, const Counters &counters,
                 const Snapshot &last, std::string &err);

}  // namespace host
