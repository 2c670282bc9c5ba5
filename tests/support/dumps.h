// dumps.h - the shared dumps of real machines' /sys and /proc, for tests
// that read them through a root prefix. They lie beside the clone (or where
// CONFIGD_FIXTURES_DIR says), not in the repository: a test that finds none
// reports itself skipped.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace dumps {

// Where the real machines' data is: CONFIGD_FIXTURES_DIR from the
// environment when set, else the build's (beside the clone by default).
inline std::string fixtures_dir() {
    const char *env = getenv("CONFIGD_FIXTURES_DIR");
    return env != nullptr && env[0] != '\0' ? env : CONFIGD_FIXTURES_DIR;
}

// The folder of the dumps, for messages: fixtures_dir()/linux-roots.
inline std::string where() { return fixtures_dir() + "/linux-roots"; }

// The folder of the dumps (NAME.tar.bz2 each), or "" when there is none or
// bzip2 is missing.
inline std::string folder() {
    std::string dir = where();
    if (!std::filesystem::is_directory(dir) || system("bzip2 --help >/dev/null 2>&1") != 0) return "";
    return dir;
}

// The archive of one dump by its name ("256ppc-8n8s4t"), or "" when it is
// not there.
inline std::string archive(const std::string &name) {
    std::string dir = folder();
    std::string file = dir + "/" + name + ".tar.bz2";
    return !dir.empty() && std::filesystem::is_regular_file(file) ? file : "";
}

// The dumps' archives, sorted.
inline std::vector<std::string> archives() {
    std::vector<std::string> out;
    std::string dir = folder();
    if (dir.empty()) return out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".tar.bz2") == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Unpacks an archive below `into` and returns the root it holds, or "".
inline std::string unpack(const std::string &archive, const std::string &into) {
    std::filesystem::create_directories(into);
    if (system(("tar -xjf '" + archive + "' -C '" + into + "'").c_str()) != 0) return "";
    std::string root;
    for (const auto &sub : std::filesystem::directory_iterator(into)) root = sub.path().string();
    return root;
}

}  // namespace dumps
