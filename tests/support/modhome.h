// modhome.h - a private module home for tests that load modules.
//
// A test that must see exactly some modules (the generic module alone, say)
// copies the built ones into build/testhomes/NAME and points VELMOHOME there,
// so that whatever else the build's module home holds cannot be selected. The
// loader refuses directories and files that other users can write, so the
// modes are set explicitly whatever the umask.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// Builds the home once per process and returns its path. Each module is a
// (kind, file name) pair, the kind being "platform" or "storage".
inline std::string private_module_home(const char *name,
                                       std::initializer_list<std::pair<const char *, const char *>> modules) {
    std::string h = std::string(CONFIGD_BINARY_DIR) + "/testhomes/" + name;
    std::string cmd =
        "rm -rf '" + h + "' && mkdir -p '" + h + "/lib/platform/cfg' '" + h + "/lib/storage/cfg'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (std::string d : {h, h + "/lib", h + "/lib/platform", h + "/lib/platform/cfg", h + "/lib/storage",
                          h + "/lib/storage/cfg"})
        chmod(d.c_str(), 0755);
    for (auto [kind, file] : modules) {
        std::string from = std::string(CONFIGD_MODULE_HOME) + "/lib/" + kind + "/cfg/" + file;
        std::ifstream in(from, std::ios::binary);
        EXPECT_TRUE(in.good()) << file << " is not built";
        std::string to = h + "/lib/" + kind + "/cfg/" + file;
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        out.close();
        chmod(to.c_str(), 0755);
    }
    return h;
}
