// source.h - the machine configd-host samples: a description file, the one
// embedded in the program, or the running system; and noticing that a
// description file was edited between samples.
#pragma once

#include <sys/types.h>

#include <string>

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

// The embedded description as a file the layer can open: an anonymous memory
// file when the system has them, else a private temporary file that is
// removed at exit. Returns "" with a message in err when neither works.
std::string embedded_machine_path(std::string &err);

// Loads a description through the layer. Returns false with the layer's
// message (which names the file and the place in it) in err.
bool load_machine(const Library &lib, const std::string &path, std::string &err);

}  // namespace host
