// capture_gather.h - a tar archive of the files a probe read, for
// configd-capture --gather.
//
// The archive holds each file at the place its path leads to, and every
// symbolic link and directory on the way, so that it unpacks into a tree
// that the probe reads again through its root prefix (--root) as it read
// the machine. It is a POSIX ustar archive; a name or link text too long
// for the ustar header gets an extended (pax) header record before it. The
// archive is made in memory; the caller writes it as one file.
#pragma once

#include <stdio.h>

#include <set>
#include <string>
#include <vector>

namespace sysif {
class Reader;
}

namespace capture {

class Sanitizer;

// Appends the archive's blocks to a text.
class TarWriter {
public:
    explicit TarWriter(std::string *out, long long mtime) : out_(out), mtime_(mtime) {}
    // Names are relative ("sys/class/net"), without a trailing '/'.
    bool dir(const std::string &name);
    bool file(const std::string &name, const std::string &content, unsigned mode = 0444);
    bool link(const std::string &name, const std::string &target);
    bool finish();  // the two zero blocks that end an archive
private:
    std::string *out_;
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
 * Packs the files at `paths` (machine paths as the probe named them) into
 * *archive, with their links and directories, reading them through `r`, the
 * reader the probe used: inside its root, only regular files and directories,
 * a file only when it is whole. `s` sanitises each file's content (null: as
 * they are). Files that vanished or cannot be read are noted in count->notes
 * and left out. Returns false with *err only when memory ran out.
 */
bool gather(sysif::Reader &r, const std::vector<std::string> &paths, Sanitizer *s, std::string *archive,
            long long mtime, GatherCount *count, std::string *err);

}  // namespace capture
