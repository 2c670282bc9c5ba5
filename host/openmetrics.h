// openmetrics.h - the merged tree and the agent's own figures in the
// Prometheus text exposition format, for node_exporter's textfile collector,
// and writing that file so that a scrape never sees half of it.
//
// Families (each with its # HELP and # TYPE lines, in this order):
//   configd_node_info{type,class,path,name,...} 1   one per node: its row type,
//                                            its class (classes.h), labels by type
//   configd_nodes{type}                      nodes per type
//   configd_processors_online                cpu-unit nodes whose status is online
//   configd_memory_bytes                     the system node's total_memory
//   configd_disks, configd_interfaces        the system node's totals
//   configd_model_changes_total              the host's change counters (state.h),
//   configd_config_changes_total             kept across restarts
//   configd_usage_changes_total              samples in which only usage moved
//   configd_last_model_change_timestamp_seconds   when each counter last moved
//   configd_last_config_change_timestamp_seconds
//   configd_last_sample_timestamp_seconds    when the last good sample ended
//   configd_sample_duration_seconds          how long it took
//   configd_sample_failures_total            samples that ended in the fatal exit
// Without a good sample yet only the failure counter is written.
#pragma once

#include <sys/types.h>

#include <string>

#include "rows.h"
#include "sanitize.h"
#include "state.h"

namespace host {

// What the agent adds to a sample's tree.
struct MetricsState {
    long failures = 0;          // samples that ended in the fatal exit so far
    double sample_time = 0;     // Unix time in seconds at which the last good sample ended
    double sample_seconds = 0;  // how long its sampling request took
    Counters counters;          // the host's change counters
};

// The file's text. `snap` is the last good sample, or null when there is
// none. With `identities` the node labels include serial numbers, addresses
// and host names; masked by `san` when it is enabled, like every other label.
std::string metrics_text(const Snapshot *snap, const MetricsState &state, bool identities,
                         const Sanitizer &san);

// A label value as the format writes it between double quotes: backslash,
// double quote and newline escaped, and bytes that are not UTF-8 replaced by
// U+FFFD (the format's parsers refuse the whole file otherwise).
std::string label_value(const std::string &v);

// The file itself is written with configd_common::write_file_atomically
// (common/files.h). It gets 0644 by default, readable by all (the exporter
// reading it runs as another user); a file with identities is written 0640,
// for the group of the directory's new files.

}  // namespace host
