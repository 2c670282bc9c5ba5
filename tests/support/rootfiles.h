// rootfiles.h - reading the files of a machine's root (a dump of /sys and
// /proc, or the running system) in tests, without the probe: what a test
// expects of the tree is read this way, independently of the code it checks.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dumps.h"

namespace rootfiles {

// The entries of a directory but "." and "..", sorted; empty when it cannot be read.
inline std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A file's whole content; "" when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file's first line without its newline; "" when it cannot be read.
inline std::string line_of(const std::string &path) {
    std::ifstream in(path);
    std::string l;
    std::getline(in, l);
    return l;
}

// A link's text; "" when the path is no link.
inline std::string link_text(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The dumps of real machines (dumps.h; NAME.tar.bz2, each a folder with a
// machine's /sys and /proc): each is unpacked in turn into a private
// directory, f is called with the folder, and the directory is removed.
// Returns false, calling nothing, when there is no dump.
inline bool each_dump(const std::function<void(const std::string &root)> &f) {
    std::vector<std::string> dumps = dumps::archives();
    for (const std::string &dump : dumps) {
        SCOPED_TRACE(dump);
        char tmpl[] = "/tmp/configd-dump-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            continue;
        }
        std::string tmp = tmpl;
        std::string cmd = "tar -xjf '" + dump + "' -C '" + tmp + "' 2>/dev/null";
        std::vector<std::string> top;
        if (system(cmd.c_str()) == 0) top = entries(tmp);
        EXPECT_EQ(top.size(), 1u) << cmd;
        if (top.size() == 1) f(tmp + "/" + top[0]);
        EXPECT_EQ(system(("rm -rf '" + tmp + "'").c_str()), 0);
    }
    return !dumps.empty();
}

}  // namespace rootfiles
