// common/paths.h - the two halves of a slash-separated path, as the Linux
// probe and configd-capture split the sysfs and device tree paths they read.
// Pure string work: nothing is looked up on a file system.
#pragma once

#include <string>

namespace configd_common {

// The last component of a path ("/a/b" -> "b"; a path without '/' is its own
// last component; "/a/" -> "").
inline std::string base_name(const std::string &path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Everything before the last component ("/a/b" -> "/a"); "/" for a component
// right below the root and for a path without '/'.
inline std::string dir_name(const std::string &path) {
    size_t s = path.rfind('/');
    if (s == std::string::npos || s == 0) return "/";
    return path.substr(0, s);
}

}  // namespace configd_common
