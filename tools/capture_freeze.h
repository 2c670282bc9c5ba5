// capture_freeze.h - what the native backend reads live, stored in a
// description, for configd-capture.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sysif {
class Reader;
struct ProbeResult;
}

namespace capture {

/*
 * Stores in desc what the native backend answers live, as it answers it at
 * this moment: the host name, processor state, the mount table with the
 * sizes of its file systems, the interfaces with their addresses, the host
 * table of the machine's own addresses, the hardware addresses of the DLPI
 * providers, the state of each tape drive and the clock (`now`). Below a
 * root prefix only what the files there say is stored: no addresses, no
 * sizes, no names from the resolver, no tape state.
 */
void freeze(sysif::Reader &r, const sysif::ProbeResult &p, long long now, nlohmann::ordered_json &desc,
            std::vector<std::string> &notes);

} // namespace capture
