// Arbitrary bytes into the machine description loader. An accepted
// description is also given a system root, replacing the one accepted
// before, so that building, carrying files over and moving times forward
// run on whatever the loader lets through; each root is removed again.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "sysif/engine/machine_model.h"

namespace {
std::unique_ptr<sysif::Machine> previous;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string err;
    std::unique_ptr<sysif::Machine> m =
        sysif::parse_machine(reinterpret_cast<const char *>(data), size, "fuzz.json", &err);
    if (!m) {
        // A refusal always names the file.
        if (err.compare(0, 11, "fuzz.json: ") != 0) __builtin_trap();
        return 0;
    }
    if (sysif::build_root(*m, previous.get(), 1000000000, &err)) previous = std::move(m);
    return 0;
}
