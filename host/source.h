// source.h - the machine configd-host samples: the running system, a bundled
// machine chosen by name, or a description file; and noticing that a
// description file was edited between samples.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "library.h"

namespace host {

// Identity of a description file, to notice that it was edited or replaced.
struct FileStamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long sec = 0, nsec = 0;
    bool operator==(const FileStamp &o) const {
        return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
    }
};

// The file's stamp; one with ok false when it cannot be read.
FileStamp stamp_of(const std::string &path);

// What a run samples, and how the text view's first line names it.
struct MachineChoice {
    enum Kind { native, bundled, file } kind = native;
    std::string path;    // the description file (bundled or named); "" for native
    std::string name;    // the bundled machine's name ("server")
    std::string origin;  // where the choice came from: "--machine", "CONFIGD_MACHINE", ""
};

// Resolves a --machine (or CONFIGD_MACHINE) value: a value with a '/' or
// ending in ".json" names a file; a bare name is a bundled machine from
// bundled_machines_dir() (NAME.json there), else a file of that name in the
// working directory. Returns false with a message that lists the bundled
// machines when a bare name is neither.
bool resolve_machine(const std::string &value, const std::string &origin, MachineChoice &out,
                     std::string &err);

// The names of the bundled machines, sorted; empty when there are none.
std::vector<std::string> bundled_machine_names();

// The first line of the text view: what was read.
std::string machine_line(const MachineChoice &m);

// Loads a description through the layer. Returns false with the layer's
// message (which names the file and the place in it) in err.
bool load_machine(const Library &lib, const std::string &path, std::string &err);

}  // namespace host
