// embedded.h - the default machine description compiled into configd-host.
#pragma once

#include <cstddef>

namespace host {
// The bytes of the description (not terminated; embedded_machine_size of
// them). A size of 0 means this build carries no default machine.
extern const unsigned char *const embedded_machine;
extern const size_t embedded_machine_size;
// File name the description was taken from, for messages.
extern const char embedded_machine_name[];
}  // namespace host
