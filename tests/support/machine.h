// machine.h - simulated machines from text, for tests linked with the
// library (end-to-end tests load theirs through their agent).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "configd/configd.h"

// Writes text to a new private file "TMPDIR/PREFIX-XXXXXX.json" (TMPDIR or
// /tmp) and returns its path; the caller removes it. Records a failure and
// returns "" when the file cannot be written.
inline std::string temp_file(const std::string &text, const char *prefix = "configd-test") {
    const char *t = getenv("TMPDIR");
    std::string name = std::string(t && *t ? t : "/tmp") + "/" + prefix + "-XXXXXX.json";
    int fd = mkstemps(name.data(), 5);
    if (fd < 0) {
        ADD_FAILURE() << "cannot make a temporary file like " << name;
        return "";
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    EXPECT_TRUE(ok) << "cannot write " << name;
    return name;
}

// Plays the machine described in the file at path: the layer's message, or
// "" when it loaded.
inline std::string load_machine_file(const std::string &path) {
    char err[1024] = "";
    return configd_machine_load(path.c_str(), err, sizeof err) == 0 ? std::string() : std::string(err);
}

// Plays the machine described by text (through a temporary file that is
// removed again): the layer's message, or "" when it loaded.
inline std::string load_machine_text(const std::string &text) {
    std::string path = temp_file(text);
    if (path.empty()) return "no temporary file";
    std::string err = load_machine_file(path);
    unlink(path.c_str());
    return err;
}

// A description (or any text) in a private file, removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &text, const char *prefix = "configd-test")
        : path(temp_file(text, prefix)) {}
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};
