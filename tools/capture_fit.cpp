// capture_fit.cpp - a real machine into the limits of the description format.
#include "capture_fit.h"

#include <map>
#include <set>

namespace capture {

using ojson = nlohmann::ordered_json;

namespace {

// Edits a description in place until it keeps within the format's limits: long strings are cut,
// oversized firmware properties dropped, mounts escaped and reduced to one per mount point,
// interfaces and hosts filtered. fit_format visits the sections in turn and passes over a missing
// one; what it cuts or leaves out is reported in the notes. Collections that may lose entries are
// rebuilt and moved back, so nothing is erased during iteration. Lengths are counted in bytes.
constexpr size_t max_prom_name = 255;
constexpr size_t max_prom_value = 32768;
constexpr size_t max_sysinfo = 1024;
constexpr size_t max_mount_field = 1024;
constexpr size_t max_ifname = 15;

// The size of a firmware value in bytes, as the loader will make it; -1
// when the form is not one it knows (the loader will say so).
long long prom_size(const ojson &v) {
    // A boolean stands for a property that is present without a value.
    if (v.is_boolean()) return 0;
    // One byte more for the terminating zero: "abc" takes 4.
    if (v.is_string()) return static_cast<long long>(v.get_ref<const std::string &>().size()) + 1;
    if (v.is_number()) return 4;
    if (v.is_array()) {
        bool numbers = false;
        // One number is enough to make the whole array count as integers: ["ab", 7] gives 8 bytes.
        for (const ojson &e : v) numbers = numbers || e.is_number();
        if (numbers) return 4 * static_cast<long long>(v.size());
        // Each string brings its own terminating zero, so ["ab", "c"] gives 3 + 2 = 5; other
        // elements add nothing.
        long long n = 0;
        for (const ojson &e : v)
            n += e.is_string() ? static_cast<long long>(e.get_ref<const std::string &>().size()) + 1 : 0;
        return n;
    }
    if (v.is_object() && v.size() == 1) {
        const std::string &k = v.begin().key();
        const ojson &x = v.begin().value();
        if (k == "bytes" && x.is_string()) {
            // Only hex digits count, so separators are free, and an odd digit at the end is
            // dropped by the division: "0a 1b 2" has 5 digits and gives 2 bytes.
            long long digits = 0;
            for (char c : x.get_ref<const std::string &>())
                digits += isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
            return digits / 2;
        }
        if (k == "text" || k == "int") return prom_size(x);
        // "ints" takes 4 bytes per element without looking at them; an empty "texts" list comes
        // out as 0.
        if ((k == "texts" || k == "ints") && x.is_array())
            return k == "ints" ? 4 * static_cast<long long>(x.size())
                               : prom_size(x.empty() ? ojson(true) : x);
    }
    return -1;
}

// Used only for the path shown in notes. A const JSON object must not be indexed with an absent
// key, so each contains stands before its lookup.
std::string node_name(const ojson &node) {
    if (node.contains("props") && node["props"].contains("name") && node["props"]["name"].is_string())
        return node["props"]["name"].get<std::string>();
    return "?";
}

// Filters the properties of this node, then goes down into its children. The path grows by one
// name a level, and the root's "/" is replaced by nothing first, so a child reads "/pci" and its
// own child "/pci/scsi".
void firmware(ojson &node, const std::string &path, std::vector<std::string> &notes) {
    if (node.contains("props") && node["props"].is_object()) {
        ojson kept = ojson::object();
        for (auto it = node["props"].begin(); it != node["props"].end(); ++it) {
            if (it.key().size() > max_prom_name) {
                notes.push_back("firmware " + path + ": property " + it.key() +
                                " left out: its name is longer than " + std::to_string(max_prom_name) +
                                " characters");
                continue;
            }
            long long n = prom_size(it.value());
            // The limit itself still fits: a string of 32767 characters makes 32768 bytes and
            // stays, one more is left out. An unknown form gives -1, which passes here and is kept
            // for the loader to judge.
            if (n > static_cast<long long>(max_prom_value)) {
                notes.push_back("firmware " + path + ": property " + it.key() + " left out: its value of " +
                                std::to_string(n) + " bytes is longer than " +
                                std::to_string(max_prom_value));
                continue;
            }
            kept[it.key()] = it.value();
        }
        node["props"] = std::move(kept);
    }
    if (node.contains("children") && node["children"].is_array())
        for (ojson &c : node["children"]) firmware(c, (path == "/" ? "" : path) + "/" + node_name(c), notes);
}

// The mount table's fields are tab-separated, one mount a line: a blank is
// plain text there, a tab or a newline is written as the kernel writes it in
// its own tables (an octal escape).
std::string escape_breaks(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\t')
            out += "\\011";
        else if (c == '\n')
            out += "\\012";
        else
            out += c;
    }
    return out;
}

void mounts(ojson &list, std::vector<std::string> &notes) {
    // A mount point listed twice keeps its last mount, the one on top.
    std::map<std::string, size_t> last;
    // The first pass fits the text fields and records the last index of each mount point; the
    // second keeps only those indexes. For "/", "/mnt", "/mnt" the map holds 0 and 2, so entry 1
    // is dropped.
    for (size_t i = 0; i < list.size(); i++) {
        ojson &mt = list[i];
        for (const char *k : {"special", "mount_point", "fstype", "options"}) {
            if (!mt.contains(k) || !mt[k].is_string()) continue;
            std::string v = mt[k].get<std::string>();
            // Escaping comes before the length test because it lengthens the text: a tab grows
            // from one character to four.
            std::string e = escape_breaks(v);
            if (e != v)
                notes.push_back(std::string("mount ") + e + ": tabs or newlines in its " + k +
                                " written as octal escapes");
            // An empty field gets a dash as placeholder, without a note.
            if (e.empty()) e = "-";
            if (e.size() > max_mount_field) {
                notes.push_back(std::string("mount ") + e.substr(0, 40) + "...: its " + k + " cut to " +
                                std::to_string(max_mount_field) + " characters");
                e.resize(max_mount_field);
            }
            mt[k] = e;
        }
        if (mt.contains("mount_point") && mt["mount_point"].is_string())
            last[mt["mount_point"].get<std::string>()] = i;
    }
    ojson kept = ojson::array();
    for (size_t i = 0; i < list.size(); i++) {
        const ojson &mt = list[i];
        // An entry without a textual mount point cannot be compared with others and is kept as it
        // is.
        if (mt.contains("mount_point") && mt["mount_point"].is_string()) {
            std::string mp = mt["mount_point"].get<std::string>();
            if (last[mp] != i) {
                notes.push_back("mount point " + mp + " is listed twice: the mount on top is kept");
                continue;
            }
        }
        kept.push_back(mt);
    }
    list = std::move(kept);
}

}  // namespace

// Appends to notes without clearing them, so earlier entries stay in front.
void fit_format(ojson &d, std::vector<std::string> &notes) {
    if (d.contains("sysinfo") && d["sysinfo"].is_object())
        for (auto it = d["sysinfo"].begin(); it != d["sysinfo"].end(); ++it)
            if (it.value().is_string() && it.value().get_ref<const std::string &>().size() > max_sysinfo) {
                notes.push_back("sysinfo " + it.key() + " cut to " + std::to_string(max_sysinfo) +
                                " characters");
                it.value() = it.value().get<std::string>().substr(0, max_sysinfo);
            }
    if (d.contains("processors") && d["processors"].is_array())
        for (ojson &p : d["processors"])
            for (auto [k, max] : {std::pair<const char *, size_t>{"type", 15}, {"fpu", 31}})
                if (p.contains(k) && p[k].is_string() && p[k].get_ref<const std::string &>().size() > max) {
                    // A processor without an id shows as -1 in the note.
                    notes.push_back(std::string("processor ") + p.value("id", ojson(-1)).dump() + ": " + k +
                                    " cut to " + std::to_string(max) + " characters");
                    p[k] = p[k].get<std::string>().substr(0, max);
                }
    if (d.contains("firmware") && d["firmware"].contains("root")) firmware(d["firmware"]["root"], "/", notes);
    if (d.contains("mounts") && d["mounts"].is_array()) mounts(d["mounts"], notes);
    if (d.contains("network") && d["network"].contains("interfaces") &&
        d["network"]["interfaces"].is_array()) {
        ojson kept = ojson::array();
        std::set<std::string> names;
        for (const ojson &i : d["network"]["interfaces"]) {
            // A missing name becomes an empty string: the first such interface is kept and a
            // second one counts as listed twice.
            std::string name = i.value("name", "");
            if (name.size() > max_ifname) {
                notes.push_back("interface " + name + " left out: its name is longer than " +
                                std::to_string(max_ifname) + " characters");
                continue;
            }
            // insert reports false for a name already seen. Here the first entry wins, unlike the
            // mounts, where the last does. Overlong names have been skipped before this and never
            // enter the set.
            if (!names.insert(name).second) {
                notes.push_back("interface " + name + " is listed twice: the first is kept");
                continue;
            }
            kept.push_back(i);
        }
        d["network"]["interfaces"] = std::move(kept);
    }
    if (d.contains("network") && d["network"].contains("hosts") && d["network"]["hosts"].is_object()) {
        ojson kept = ojson::object();
        for (auto it = d["network"]["hosts"].begin(); it != d["network"]["hosts"].end(); ++it) {
            // The type test must stand first, since get_ref throws on a value that is not a
            // string. A name of 255 bytes is kept, one of 256 is not.
            if (!it.value().is_string() || it.value().get_ref<const std::string &>().empty() ||
                it.value().get_ref<const std::string &>().size() > 255) {
                notes.push_back("host table: the name of " + it.key() + " left out");
                continue;
            }
            kept[it.key()] = it.value();
        }
        d["network"]["hosts"] = std::move(kept);
    }
}

}  // namespace capture
