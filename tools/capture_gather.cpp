// capture_gather.cpp - the gather archive of configd-capture.
#include "capture_gather.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_sanitize.h"
#include "sysif/engine/machine_model.h"

namespace capture {

namespace {

// An octal field of a ustar header: width - 1 digits with leading zeros,
// then a NUL. (No file of a gather comes near the 8 GiB that fit.)
void octal(char *field, size_t width, unsigned long long v) {
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
}

}  // namespace

bool TarWriter::block(const char *data, size_t n) {
    static const char zeros[512] = {};
    if (n > 0 && fwrite(data, 1, n, out_) != n) return false;
    size_t pad = (512 - n % 512) % 512;
    return pad == 0 || fwrite(zeros, 1, pad, out_) == pad;
}

bool TarWriter::header(const std::string &name, char type, unsigned mode, unsigned long long size,
                       const std::string &linkname) {
    // Where the name does not fit the header's 100 + 155 bytes (split at a
    // '/') or the link text its 100, an extended header says it in full.
    std::string nm = name, prefix;
    bool long_name = false;
    if (nm.size() > 100) {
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
            size_t len = body + 1;
            while (std::to_string(len).size() + body != len) len++;
            records += std::to_string(len) + " " + key + "=" + value + "\n";
        };
        if (long_name) record("path", name);
        if (long_link) record("linkpath", linkname);
        std::string xname = "PaxHeaders/" + name.substr(0, 80);
        if (!header(xname, 'x', 0644, records.size(), "") || !block(records.data(), records.size()))
            return false;
        if (long_name) nm = name.substr(0, 100);
    }
    char h[512] = {};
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
    static const char zeros[1024] = {};
    return fwrite(zeros, 1, sizeof zeros, out_) == sizeof zeros && fflush(out_) == 0;
}

namespace {

class Packer {
public:
    Packer(const std::string &root, Sanitizer *s, TarWriter &tar, GatherCount &count)
        : root_(root == "/" ? "" : root), s_(s), tar_(tar), count_(count) {}

    // Packs one machine path with everything on the way to it.
    bool add(const std::string &path) {
        std::string real;
        if (!walk(path, 0, &real)) return ok_;
        struct stat st;
        if (::lstat((root_ + real).c_str(), &st) != 0) return ok_;
        if (S_ISREG(st.st_mode) && !packed_.count(real)) {
            std::string content;
            // No file a probe reads comes near this size.
            if (!sysif::read_whole_at(AT_FDCWD, (root_ + real).c_str(), &content, 64u << 20)) {
                count_.notes.push_back(path + ": " + strerror(errno));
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
    std::string root_;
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
            if (::lstat((root_ + next).c_str(), &st) != 0) return false;
            if (S_ISLNK(st.st_mode)) {
                char buf[4096];
                ssize_t n = ::readlink((root_ + next).c_str(), buf, sizeof buf - 1);
                if (n < 0) return false;
                std::string target(buf, static_cast<size_t>(n));
                if (!packed_.count(next)) {
                    packed_.insert(next);
                    ok_ = ok_ && tar_.link(stored(next).substr(1), stored(target));
                    count_.links++;
                }
                std::string rest;
                for (size_t k = i + 1; k < parts.size(); k++) rest += "/" + parts[k];
                std::string via = target[0] == '/' ? target : (cur.empty() ? "" : cur) + "/" + target;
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

bool gather(const std::string &root, const std::vector<std::string> &paths, Sanitizer *s, FILE *out,
            long long mtime, GatherCount *count, std::string *err) {
    TarWriter tar(out, mtime);
    Packer p(root, s, tar, *count);
    for (const std::string &path : paths) {
        if (!p.add(path)) {
            *err = std::string("cannot write the archive: ") + strerror(errno);
            return false;
        }
    }
    if (!tar.finish()) {
        *err = std::string("cannot write the archive: ") + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace capture
