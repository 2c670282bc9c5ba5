// capture_gather.h - a tar archive of the files a probe read, for
// configd-capture --gather.
//
// The archive holds each file at the place its path leads to, and every
// symbolic link and directory on the way, so that it unpacks into a tree
// that the probe reads again through its root prefix (--root) as it read
// the machine. It is a POSIX ustar archive; a name or link text too long
// for the ustar header gets an extended (pax) header record before it.
#pragma once

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

namespace capture {

class Sanitizer;

class TarWriter {
public:
    explicit TarWriter(FILE *out, long long mtime) : out_(out), mtime_(mtime) {}
    // Names are relative ("sys/class/net"), without a trailing '/'.
    bool dir(const std::string &name);
    bool file(const std::string &name, const std::string &content, unsigned mode = 0444);
    bool link(const std::string &name, const std::string &target);
    bool finish();  // the two zero blocks that end an archive
private:
    FILE *out_;
    long long mtime_;
    bool header(const std::string &name, char type, unsigned mode, unsigned long long size,
                const std::string &linkname);
    bool block(const char *data, size_t n);
};

struct GatherCount {
    size_t files = 0, links = 0, dirs = 0;
    std::vector<std::string> notes;  // paths that could not be packed, and why
};

/*
 * Packs the files at `paths` (machine paths as the probe named them) below
 * `root` into `out`, with their links and directories; `s` sanitises each
 * file's content (null: as they are). Returns false with *err when the
 * archive could not be written; files that vanished are noted and left out.
 */
bool gather(const std::string &root, const std::vector<std::string> &paths, Sanitizer *s, FILE *out,
            long long mtime, GatherCount *count, std::string *err);

}  // namespace capture
