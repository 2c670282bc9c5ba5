// capture_fit.h - fitting what a real machine holds into the limits of the
// description format, for configd-capture.
//
// Real machines meet limits that written descriptions never do: a mount
// point listed twice, a property name longer than 255 characters, a value
// longer than one firmware request block, a text too long for its field, a
// blank in a mount table field. Each is handled here so that a capture is
// never refused for it, and each is noted, to be said on standard error and
// kept in the description's "description" text.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace capture {

void fit_format(nlohmann::ordered_json &desc, std::vector<std::string> &notes);

}  // namespace capture
