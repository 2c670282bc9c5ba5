// capture_gather.cpp - the gather archive of configd-capture.
#include "capture_gather.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_sanitize.h"
#include "common/files.h"
#include "sysif/linux/probe.h"

namespace capture {

namespace {

// An octal field of a ustar header: width - 1 digits with leading zeros,
// then a NUL. (No file of a gather comes near the 8 GiB that fit.)
void octal(char *field, size_t width, unsigned long long v) {
    // Digits are written from the right, three bits at a time, and what does not fit on the left
    // is dropped. Mode 0444 in a field of 8 becomes "0000444" and a NUL.
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

}  // namespace

bool TarWriter::block(const char *data, size_t n) {
    out_->append(data, n);
    out_->append((512 - n % 512) % 512, '\0');
    return true;
}

bool TarWriter::header(const std::string &name, char type, unsigned mode, unsigned long long size,
                       const std::string &linkname) {
    // Where the name does not fit the header's 100 + 155 bytes (split at a
    // '/') or the link text its 100, an extended header says it in full.
    std::string nm = name, prefix;
    bool long_name = false;
    if (nm.size() > 100) {
        // The last '/' at index 155 or before leaves a prefix of at most 155 bytes. The '/' itself
        // is stored in neither field, as a reader puts it back between them.
        size_t cut = nm.rfind('/', 155);
        while (cut != std::string::npos && nm.size() - cut - 1 > 100)
            cut = std::string::npos;  // the rest is too long for the name field
        if (cut != std::string::npos && cut > 0) {
            prefix = nm.substr(0, cut);
            nm = nm.substr(cut + 1);
        } else {
            long_name = true;
        }
    }
    bool long_link = linkname.size() > 100;
    if (long_name || long_link) {
        std::string records;
        auto record = [&](const std::string &key, const std::string &value) {
            // "LEN key=value\n", LEN counting itself.
            size_t body = key.size() + value.size() + 3;
            // The length counts its own digits, so it is raised until it agrees with itself. For
            // "path" with a value of 101 bytes, body is 108; the search starts at 109 and ends at
            // 111, which is 108 and three digits.
            size_t len = body + 1;
            while (std::to_string(len).size() + body != len) len++;
            records += std::to_string(len) + " " + key + "=" + value + "\n";
        };
        if (long_name) record("path", name);
        if (long_link) record("linkpath", linkname);
        // At most 91 bytes with an empty link text, so the nested header call fits the plain
        // fields and cannot recurse again.
        std::string xname = "PaxHeaders/" + name.substr(0, 80);
        if (!header(xname, 'x', 0644, records.size(), "") || !block(records.data(), records.size()))
            return false;
        if (long_name) nm = name.substr(0, 100);
    }
    char h[512] = {};
    // A name of exactly 100 bytes fills the field without a NUL, which ustar allows.
    memcpy(h, nm.data(), std::min<size_t>(nm.size(), 100));
    octal(h + 100, 8, mode & 07777);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, static_cast<unsigned long long>(mtime_ < 0 ? 0 : mtime_));
    h[156] = type;
    memcpy(h + 157, linkname.data(), std::min<size_t>(linkname.size(), 100));
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    // The checksum is defined over the header with its own field read as eight blanks, so every
    // other field must be set before this point. The sum is at most 512 * 255, which fits six
    // octal digits.
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h + 148, 8, "%06o", sum);  // six digits, a NUL, and the blank already there
    h[155] = ' ';
    return block(h, sizeof h);
}

bool TarWriter::dir(const std::string &name) { return header(name, '5', 0755, 0, ""); }

bool TarWriter::file(const std::string &name, const std::string &content, unsigned mode) {
    return header(name, '0', mode, content.size(), "") && block(content.data(), content.size());
}

bool TarWriter::link(const std::string &name, const std::string &target) {
    return header(name, '2', 0777, 0, target);
}

bool TarWriter::finish() {
    out_->append(1024, '\0');
    return true;
}

namespace {

class Packer {
public:
    Packer(sysif::Reader &r, Sanitizer *s, TarWriter &tar, GatherCount &count)
        : r_(r), s_(s), tar_(tar), count_(count) {}

    // Packs one machine path with everything on the way to it.
    bool add(const std::string &path) {
        std::string real;
        if (!walk(path, 0, &real)) return ok_;
        struct stat st;
        if (!r_.stat(real, &st, false)) return ok_;
        if (S_ISREG(st.st_mode) && !packed_.count(real)) {
            std::string content;
            // No file a probe reads comes near this size; a file that is
            // not whole is not packed, as a part of it would be taken for it.
            configd_common::Got got = r_.read_whole(real, &content, 64u << 20, false);
            if (got != configd_common::Got::whole) {
                count_.notes.push_back(
                    path + ": " + (got == configd_common::Got::cut ? "longer than 64 MiB" : strerror(errno)));
                return ok_;
            }
            if (s_ != nullptr) content = s_->file(path, content);
            packed_.insert(real);
            ok_ = ok_ && tar_.file(stored(real).substr(1), content);
            count_.files++;
        } else if (S_ISDIR(st.st_mode)) {
            dir(real);
        }
        return ok_;
    }

private:
    sysif::Reader &r_;
    Sanitizer *s_;
    TarWriter &tar_;
    GatherCount &count_;
    std::set<std::string> packed_;
    bool ok_ = true;

    // The name a path (or a link's target) is stored under: sanitised, an
    // interface named after its hardware address gets its made-up name.
    std::string stored(const std::string &p) { return s_ != nullptr ? s_->path(p) : p; }

    void dir(const std::string &real) {
        if (real == "/" || real.empty() || packed_.count(real)) return;
        packed_.insert(real);
        ok_ = ok_ && tar_.dir(stored(real).substr(1));
        count_.dirs++;
    }

    /*
     * Follows a machine path below the root as the kernel would, packing
     * every directory and link on the way at the place it really is. *real
     * is where the path leads (links resolved, ".." kept inside the root).
     * Every look goes through the probe's reader, which resolves inside the
     * root: a directory swapped for a link out of it after this walk leads
     * nowhere outside when the file is read.
     */
    bool walk(const std::string &path, int depth, std::string *real) {
        if (depth > 40) {
            count_.notes.push_back(path + ": too many levels of links");
            return false;
        }
        std::vector<std::string> parts;
        for (size_t i = 0; i < path.size();) {
            size_t k = path.find('/', i);
            if (k == std::string::npos) k = path.size();
            if (k > i) parts.push_back(path.substr(i, k - i));
            i = k + 1;
        }
        std::string cur;
        for (size_t i = 0; i < parts.size(); i++) {
            const std::string &c = parts[i];
            if (c == ".") continue;
            if (c == "..") {
                if (!cur.empty()) cur.resize(cur.rfind('/'));
                continue;
            }
            std::string next = cur + "/" + c;
            struct stat st;
            if (!r_.stat(next, &st, false)) return false;
            if (S_ISLNK(st.st_mode)) {
                std::string target;
                if (!r_.read_link(next, &target) || target.empty()) return false;
                if (!packed_.count(next)) {
                    packed_.insert(next);
                    ok_ = ok_ && tar_.link(stored(next).substr(1), stored(target));
                    count_.links++;
                }
                std::string rest;
                for (size_t k = i + 1; k < parts.size(); k++) rest += "/" + parts[k];
                std::string via = target[0] == '/' ? target : cur + "/" + target;
                return walk(via + rest, depth + 1, real);
            }
            if (S_ISDIR(st.st_mode)) dir(next);
            cur = next;
        }
        *real = cur.empty() ? "/" : cur;
        return true;
    }
};

}  // namespace

bool gather(sysif::Reader &r, const std::vector<std::string> &paths, Sanitizer *s, std::string *archive,
            long long mtime, GatherCount *count, std::string *err) {
    archive->clear();
    TarWriter tar(archive, mtime);
    Packer p(r, s, tar, *count);
    try {
        for (const std::string &path : paths) p.add(path);
        tar.finish();
    } catch (const std::bad_alloc &) {
        *err = "out of memory while making the archive";
        return false;
    }
    return true;
}

}  // namespace capture
