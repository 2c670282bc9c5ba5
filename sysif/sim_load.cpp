/*
 * sim_load.cpp - reading a machine description (docs/machine-format.md).
 *
 * The whole file is read and checked before anything of it is used: a
 * description is taken whole or refused whole, with a message that names the
 * file and the place in it as a path of keys and indexes. Every value from the
 * file is checked for type, range and length here, so that the backend can
 * serve the records without checking them again.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sim.h"

namespace sysif {

using json = nlohmann::ordered_json;

namespace {

// Deeper nesting than this is refused before the file is parsed; it keeps
// the recursive walks over the trees far from the stack's end.
constexpr int max_json_depth = 512;
// Node identifiers are 0xf0000100 + 0x100 * index and must not wrap.
constexpr size_t max_prom_nodes = 0x0ffffe;
// Longest path or link target taken from the file, counted in bytes without a closing NUL. It is
// applied to the text as the file writes it, by machine_path(), check_machine_path() and the
// readers of links and of path_to_inst.
constexpr size_t max_path = 1023;

// One errno symbol with the number the host's errno.h gives it. errno_by_name() searches the table
// by name and stops at the first match, so two names that share one number on a platform, as
// ENOTSUP and EOPNOTSUPP may, do no harm.
struct errno_name {
    const char *name;
    int value;
};

constexpr errno_name errno_names[] = {
    {"EPERM", EPERM},       {"ENOENT", ENOENT},   {"EINTR", EINTR},
    {"EIO", EIO},           {"ENXIO", ENXIO},     {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},     {"EACCES", EACCES},   {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},       {"ENODEV", ENODEV},   {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},     {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},     {"EROFS", EROFS},     {"EDEADLK", EDEADLK},
    {"ENOLCK", ENOLCK},     {"ENOSYS", ENOSYS},   {"ENOSTR", ENOSTR},
    {"ETIME", ETIME},       {"EPROTO", EPROTO},   {"ENOTSUP", ENOTSUP},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"EAFNOSUPPORT", EAFNOSUPPORT},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL}, {"ENOBUFS", ENOBUFS},
};

// First path components, written without a slash because check_machine_path() compares them with
// the whole first component. The callers pass the count 5 by hand, so an entry added here is not
// looked at until those calls are changed as well.
constexpr const char *mapped_prefixes[] = {"dev", "devices", "etc", "var", "tmp"};

constexpr const char *standard_dirs[] = {"/dev", "/dev/rdsk", "/dev/rmt", "/devices", "/etc", "/tmp",
                                         "/var", "/var/opt", "/var/opt/VELMOagent",
                                         "/var/opt/VELMOagent/cfg"};

struct Refusal {
    std::string where;
    std::string what;
};

// Writes one path segment: plain when it is a simple key or index, in
// double quotes when it holds a '/' (device paths are keys).
std::string segment(const std::string &s)
{
    if (s.find('/') == std::string::npos && s.find('"') == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// Texts from the file are quoted into messages with anything unprintable
// escaped and long texts cut.
std::string shown(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size() && i < 80; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > 80)
        out += "...";
    return out;
}

class Loader {
public:
    explicit Loader(Machine &m) : m_(m) {}
    void machine(const json &top);

private:
    Machine &m_;
    std::vector<std::string> path_;
    // Every path the description places, with what it is, to find clashes
    // and to check link targets.
    enum Entry { E_DIR, E_FILE, E_DEVICE, E_LINK };
    std::map<std::string, Entry> entries_;

    struct Scope {
        Loader &l;
        Scope(Loader &loader, std::string s) : l(loader) { l.path_.push_back(std::move(s)); }
        Scope(Loader &loader, size_t i) : l(loader) { l.path_.push_back(std::to_string(i)); }
        ~Scope() { l.path_.pop_back(); }
    };

    [[noreturn]] void fail(const std::string &what)
    {
        std::string where;
        for (const std::string &s : path_)
            where += "/" + segment(s);
        if (where.empty())
            where = "/";
        throw Refusal{where, what};
    }

    static const char *type_name(const json &j)
    {
        switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a text";
        case json::value_t::array: return "a list";
        case json::value_t::object: return "an object";
        case json::value_t::number_float: return "a fractional number";
        default: return "a number";
        }
    }

    [[noreturn]] void wrong(const json &j, const char *expected)
    {
        fail(std::string("expected ") + expected + ", found " + type_name(j));
    }

    [[noreturn]] void unknown_key(const std::string &k) { fail("unknown key \"" + shown(k) + "\""); }

    void object(const json &j)
    {
        if (!j.is_object())
            wrong(j, "an object");
    }
    void array(const json &j)
    {
        if (!j.is_array())
            wrong(j, "a list");
    }

    std::string text(const json &j, size_t maxlen = 4096)
    {
        if (!j.is_string())
            wrong(j, "a text");
        const std::string &s = j.get_ref<const std::string &>();
        if (s.size() > maxlen)
            fail("text longer than " + std::to_string(maxlen) + " characters");
        return s;
    }

    // A text that is stored in a C string: no NUL inside.
    std::string ctext(const json &j, size_t maxlen = 4096)
    {
        std::string s = text(j, maxlen);
        if (s.find('\0') != std::string::npos)
            fail("text holds a NUL character");
        return s;
    }

    bool boolean(const json &j)
    {
        if (!j.is_boolean())
            wrong(j, "true or false");
        return j.get<bool>();
    }

    // An integer: a JSON number, or a text in C notation.
    long long integer(const json &j, long long lo, long long hi)
    {
        long long v;
        if (j.is_number_unsigned()) {
            unsigned long long u = j.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                fail("integer out of range");
            v = static_cast<long long>(u);
        } else if (j.is_number_integer()) {
            v = j.get<long long>();
        } else if (j.is_string()) {
            const std::string &s = j.get_ref<const std::string &>();
            if (s.empty() || s.size() > 40 || s.find('\0') != std::string::npos)
                fail("\"" + shown(s) + "\" is not an integer");
            errno = 0;
            char *end = nullptr;
            v = strtoll(s.c_str(), &end, 0);
            if (errno != 0 || end == s.c_str() || *end != '\0')
                fail("\"" + shown(s) + "\" is not an integer");
        } else {
            wrong(j, "an integer");
        }
        if (v < lo || v > hi)
            fail("integer " + std::to_string(v) + " out of range " + std::to_string(lo) + ".." +
                 std::to_string(hi));
        return v;
    }

    // A 32-bit word: signed or unsigned range, kept modulo 2^32.
    uint32_t word(const json &j)
    {
        return static_cast<uint32_t>(integer(j, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<uint32_t>::max()));
    }

    int errnum(const json &j)
    {
        if (j.is_string()) {
            int e = errno_by_name(j.get_ref<const std::string &>());
            if (e == 0)
                fail("unknown errno name \"" + shown(j.get_ref<const std::string &>()) + "\"");
            return e;
        }
        if (j.is_number_integer() || j.is_number_unsigned())
            return static_cast<int>(integer(j, 1, 4095));
        wrong(j, "an errno name");
    }

    std::string hex(const json &j)
    {
        std::string s = text(j, 1 << 20);
        std::string out;
        int nibbles = 0, acc = 0;
        for (size_t i = 0; i < s.size(); i++) {
            char c = s[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else if ((c == ' ' || c == ':' || c == '.') && nibbles == 0)
                continue;
            else
                fail("bad hex bytes: unexpected \"" + shown(std::string(1, c)) + "\" at character " +
                     std::to_string(i + 1));
            acc = acc * 16 + d;
            if (++nibbles == 2) {
                out += static_cast<char>(acc);
                nibbles = 0;
                acc = 0;
            }
        }
        if (nibbles != 0)
            fail("bad hex bytes: odd number of digits");
        return out;
    }

    static void put16(uint8_t *p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    static void put32(uint8_t *p, uint32_t v)
    {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
    static void append32(std::string &s, uint32_t v)
    {
        uint8_t b[4];
        put32(b, v);
        s.append(reinterpret_cast<char *>(b), 4);
    }

    // The 16-bit counterpart of word(): -1 and 65535 both give 0xffff, and anything outside the
    // two ranges is refused rather than cut.
    uint16_t half(const json &j) { return static_cast<uint16_t>(integer(j, -32768, 65535)); }

    // ---- paths ----------------------------------------------------------

    // An absolute machine path below one of the mapped prefixes, without
    // empty, "." or ".." components.
    std::string machine_path(const json &j, const char *const *prefixes, size_t nprefixes)
    {
        std::string p = ctext(j, max_path);
        check_machine_path(p, prefixes, nprefixes);
        return p;
    }

    void check_machine_path(const std::string &p, const char *const *prefixes, size_t nprefixes)
    {
        if (p.size() > max_path)
            fail("path longer than " + std::to_string(max_path) + " characters");
        if (p.empty() || p[0] != '/')
            fail("\"" + shown(p) + "\" is not an absolute path");
        if (p.find('\0') != std::string::npos)
            fail("path holds a NUL character");
        std::vector<std::string> comps = split(p);
        if (comps.empty())
            fail("\"" + shown(p) + "\" names the system root itself");
        for (const std::string &c : comps) {
            if (c.empty() || c == "." || c == "..")
                fail("\"" + shown(p) + "\" has an empty, \".\" or \"..\" component");
            if (c.size() > 255)
                fail("\"" + shown(p) + "\" has a component longer than 255 characters");
        }
        bool ok = false;
        for (size_t i = 0; i < nprefixes; i++)
            ok = ok || comps[0] == prefixes[i];
        if (!ok) {
            std::string list;
            for (size_t i = 0; i < nprefixes; i++)
                list += std::string(i ? ", /" : "/") + prefixes[i];
            fail("\"" + shown(p) + "\" is not below " + list);
        }
    }

    static std::vector<std::string> split(const std::string &p)
    {
        std::vector<std::string> out;
        size_t i = 1;
        while (i <= p.size()) {
            size_t k = p.find('/', i);
            if (k == std::string::npos)
                k = p.size();
            out.push_back(p.substr(i, k - i));
            i = k + 1;
        }
        return out;
    }

    // Records a path the description places, and its parents as directories.
    void place(const std::string &p, Entry e)
    {
        size_t k = 0;
        while ((k = p.find('/', k + 1)) != std::string::npos) {
            std::string dir = p.substr(0, k);
            auto it = entries_.find(dir);
            if (it == entries_.end())
                entries_.emplace(dir, E_DIR);
            else if (it->second != E_DIR)
                fail("\"" + shown(p) + "\" lies below \"" + shown(dir) + "\", which is not a directory");
        }
        auto r = entries_.emplace(p, e);
        if (!r.second) {
            if (r.first->second == E_DIR && e == E_DIR)
                return;
            fail("\"" + shown(p) + "\" is described twice");
        }
    }

    // ---- trees ---------------------------------------------------------------

    /*
     * Reads a node's "children" in order and links them below it: the first
     * as its child, each later one as the previous one's sibling. Both trees
     * link their nodes by index into `nodes`; `read` reads one child with its
     * subtree and returns its index. Each link is stored after its read,
     * since reading may grow the vector. `tree` names the tree in the
     * message for a tree that is too deep.
     */
    template <class Nodes, class ReadChild>
    void read_children(const json &list, const char *tree, Nodes &nodes, int self, int depth, ReadChild read)
    {
        Scope s(*this, "children");
        if (depth >= max_json_depth / 2)
            fail(std::string(tree) + " tree deeper than " + std::to_string(max_json_depth / 2) + " levels");
        int prev = -1;
        for (size_t i = 0; i < list.size(); i++) {
            Scope c(*this, i);
            int k = read(list[i], depth + 1);
            (prev < 0 ? nodes[self].child : nodes[prev].sibling) = k;
            prev = k;
        }
    }

    // ---- sections ----------------------------------------------------------

    void sysinfo(const json &j);
    void clock(const json &j);
    void processors(const json &j);
    void firmware(const json &j);
    int prom_node(const json &j, int parent, int depth);
    std::string prom_value(const json &v);
    std::string prom_bytes(const json &v);
    std::string prom_int_list(const json &items);
    void kernel(const json &j);
    int kernel_node(const json &j, int depth);
    void kernel_prop(const std::string &name, const json &v, sif_di_prop &p);
    void devices(const json &j);
    void device(const std::string &path, const json &j, Device &d);
    void dkinfo(const json &j, Device &d);
    void mtget(const json &j, Device &d);
    void dlpi(const std::string &path, const json &j, Device &d);
    void dlpi_ppa_field(const std::string &k, const json &v, DlpiPpa &p);
    void dlpi_reply(const json &j, DlpiReply &r);
    void ether(const json &j, uint8_t out[6]);
    void links(const json &j);
    void dirs(const json &j);
    void files(const json &j);
    void path_to_inst(const json &j);
    void mounts(const json &j);
    void network(const json &j);
    void kmem(const json &j);
    void ksyms(const json &j);
    void faults(const json &j);
    void check_links();
    enum Resolved { R_FOUND, R_MISSING, R_CLIMBS, R_LOOP };
    Resolved resolve(std::vector<std::string> cur, const std::string &target,
                     const std::map<std::string, const Link *> &links, std::string *out);
    void finish_kernel();

    // The kernel tree while it is read: indexes, made into pointers at the end.
    struct KNode {
        int child = -1, sibling = -1, first_prop = -1;
    };
    std::vector<KNode> knodes_;
    std::vector<int> kprop_next_;
    // Set by links() and read as a mark that the section was present; check_links() itself works
    // on the records in m_.links.
    const json *links_json_ = nullptr;
};

// ---- top level ---------------------------------------------------------------

void Loader::machine(const json &top)
{
    object(top);
    // Sections are read in a fixed order, whatever the file's order, because
    // links are checked against everything else the file places.
    static constexpr const char *order[] = {"format", "description", "standard_dirs", "sysinfo",
                                            "clock", "processors", "firmware", "kernel", "kmem",
                                            "ksyms", "devices", "dirs", "files", "path_to_inst",
                                            "mounts", "network", "faults", "links"};
    for (auto it = top.begin(); it != top.end(); ++it) {
        bool known = false;
        for (const char *k : order)
            known = known || it.key() == k;
        if (!known) {
            Scope s(*this, it.key());
            unknown_key(it.key());
        }
    }
    // The standard directories are known before anything else is placed,
    // so that nothing can be described where one of them stands.
    if (auto sd = top.find("standard_dirs"); sd != top.end()) {
        Scope s(*this, "standard_dirs");
        m_.standard_dirs = boolean(*sd);
    }
    if (m_.standard_dirs)
        for (const char *d : standard_dirs)
            entries_.emplace(d, E_DIR);
    for (const char *k : order) {
        auto it = top.find(k);
        if (it == top.end())
            continue;
        Scope s(*this, k);
        const json &v = *it;
        std::string key = k;
        if (key == "format") {
            if (integer(v, 1, 1) != 1)
                fail("unsupported format");
        } else if (key == "description") {
            text(v, 1 << 20);
        } else if (key == "standard_dirs") {
            m_.standard_dirs = boolean(v);
        } else if (key == "sysinfo") {
            sysinfo(v);
        } else if (key == "clock") {
            clock(v);
        } else if (key == "processors") {
            processors(v);
        } else if (key == "firmware") {
            firmware(v);
        } else if (key == "kernel") {
            kernel(v);
        } else if (key == "kmem") {
            kmem(v);
        } else if (key == "ksyms") {
            ksyms(v);
        } else if (key == "devices") {
            devices(v);
        } else if (key == "dirs") {
            dirs(v);
        } else if (key == "files") {
            files(v);
        } else if (key == "path_to_inst") {
            path_to_inst(v);
        } else if (key == "mounts") {
            mounts(v);
        } else if (key == "network") {
            network(v);
        } else if (key == "faults") {
            faults(v);
        } else if (key == "links") {
            links(v);
        }
    }
    // Devices that a section implies but the description did not list.
    auto implied = [&](const char *p, DeviceKind kind) {
        auto e = entries_.find(p);
        if (e == entries_.end())
            place(p, E_DEVICE);
        else if (e->second != E_DEVICE)
            fail("\"" + std::string(p) + "\" is a device node and cannot be described otherwise");
        Device &d = m_.devices[p];
        d.path = p;
        d.kind = kind;
    };
    if (m_.fw.present)
        implied("/dev/openprom", DEV_OPENPROM);
    if (m_.has_kmem)
        implied("/dev/kmem", DEV_KMEM);
    if (m_.has_ksyms)
        implied("/dev/ksyms", DEV_KSYMS);
    if (links_json_ != nullptr) {
        Scope s(*this, "links");
        check_links();
    }
    if (m_.faults[F_DI_INIT] == 0)
        m_.faults[F_DI_INIT] = m_.di_init_error;
}

void Loader::sysinfo(const json &j)
{
    static constexpr const char *keys[SK_COUNT] = {"hostname", "machine", "platform", "hw_serial",
                                                   "architecture", "version", "sysname", "release"};
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        int k = -1;
        for (int i = 0; i < SK_COUNT; i++)
            if (it.key() == keys[i])
                k = i;
        if (k < 0)
            unknown_key(it.key());
        if (it->is_null())
            continue;
        m_.sysinfo[k] = ctext(*it, 1024);
        m_.has_sysinfo[k] = true;
    }
}

void Loader::clock(const json &j)
{
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        if (it.key() != "now")
            unknown_key(it.key());
        // ctime's text must keep a four-digit year.
        m_.clock_now = integer(*it, 0, 253402300799LL);
        m_.clock_given = true;
    }
}

void Loader::processors(const json &j)
{
    array(j);
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        const json &p = j[i];
        object(p);
        Processor pr;
        bool has_id = false;
        int id = 0;
        for (auto it = p.begin(); it != p.end(); ++it) {
            Scope k(*this, it.key());
            const std::string &key = it.key();
            if (key == "id") {
                id = static_cast<int>(integer(*it, 0, std::numeric_limits<int>::max()));
                has_id = true;
            } else if (key == "state") {
                if (it->is_string()) {
                    const std::string &st = it->get_ref<const std::string &>();
                    if (st == "online")
                        pr.state = P_ONLINE;
                    else if (st == "offline")
                        pr.state = P_OFFLINE;
                    else if (st == "poweroff")
                        pr.state = P_POWEROFF;
                    else
                        fail("unknown processor state \"" + shown(st) + "\"");
                } else {
                    pr.state = static_cast<int>(integer(*it, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
                }
            } else if (key == "type") {
                pr.type = ctext(*it, sizeof(processor_info_t::pi_processor_type) - 1);
            } else if (key == "fpu") {
                pr.fpu = ctext(*it, sizeof(processor_info_t::pi_fputypes) - 1);
            } else if (key == "clock_mhz") {
                pr.clock_mhz = static_cast<int>(integer(*it, 0, std::numeric_limits<int>::max()));
            } else {
                unknown_key(key);
            }
        }
        if (!has_id)
            fail("a processor needs an \"id\"");
        if (!m_.processors.emplace(id, std::move(pr)).second)
            fail("processor id " + std::to_string(id) + " is listed twice");
    }
}

// ---- firmware ------------------------------------------------------------------

int prom_request(const std::string &name)
{
    static constexpr const char *names[PR_COUNT] = {"OPROMNEXT", "OPROMCHILD", "OPROMGETPROP",
                                                    "OPROMNXTPROP", "OPROMGETCONS"};
    for (int i = 0; i < PR_COUNT; i++)
        if (name == names[i])
            return i;
    return -1;
}

void Loader::firmware(const json &j)
{
    object(j);
    m_.fw.present = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        if (key == "open_error") {
            m_.fw.open_error = errnum(*it);
        } else if (key == "busy_tries") {
            m_.fw.busy_tries = static_cast<int>(integer(*it, 0, 1000000));
        } else if (key == "console_flags") {
            m_.fw.console_flags = static_cast<uint8_t>(integer(*it, 0, 255));
        } else if (key == "request_errors") {
            object(*it);
            for (auto r = it->begin(); r != it->end(); ++r) {
                Scope rs(*this, r.key());
                int req = prom_request(r.key());
                if (req < 0)
                    fail("unknown OpenPROM request \"" + shown(r.key()) + "\"");
                m_.fw.request_errors[req] = errnum(*r);
            }
        } else if (key == "root") {
            prom_node(*it, -1, 0);
        } else {
            unknown_key(key);
        }
    }
    for (size_t i = 0; i < m_.fw.nodes.size(); i++) {
        PromNode &n = m_.fw.nodes[i];
        n.id = static_cast<int32_t>(0xf0000100u + 0x100u * static_cast<uint32_t>(i));
        m_.fw.by_id.emplace(n.id, static_cast<int>(i));
    }
}

int Loader::prom_node(const json &j, int parent, int depth)
{
    object(j);
    if (m_.fw.nodes.size() >= max_prom_nodes)
        fail("more than " + std::to_string(max_prom_nodes) + " firmware nodes");
    int self = static_cast<int>(m_.fw.nodes.size());
    m_.fw.nodes.emplace_back();
    m_.fw.nodes[self].parent = parent;
    const json *children = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        if (key == "props") {
            object(*it);
            std::vector<PromProp> props;
            props.reserve(it->size());
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                const std::string &name = p.key();
                if (name.empty())
                    fail("a firmware property needs a name");
                if (name.size() > 31)
                    fail("property name longer than 31 characters");
                if (name.find('\0') != std::string::npos)
                    fail("property name holds a NUL character");
                props.push_back(PromProp{name, prom_value(*p)});
            }
            m_.fw.nodes[self].props = std::move(props);
        } else if (key == "errors") {
            object(*it);
            for (auto r = it->begin(); r != it->end(); ++r) {
                Scope rs(*this, r.key());
                int req = prom_request(r.key());
                if (req < 0 || req == PR_GETCONS)
                    fail("unknown per-node OpenPROM request \"" + shown(r.key()) + "\"");
                m_.fw.nodes[self].errors[req] = errnum(*r);
            }
        } else if (key == "children") {
            array(*it);
            children = &*it;
        } else {
            unknown_key(key);
        }
    }
    if (children != nullptr)
        read_children(*children, "firmware", m_.fw.nodes, self, depth,
                      [&](const json &c, int d) { return prom_node(c, self, d); });
    return self;
}

std::string Loader::prom_int_list(const json &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++) {
        Scope s(*this, i);
        append32(out, word(items[i]));
    }
    return out;
}

// The exact bytes of a firmware property value, whatever form it is written
// in. A value that does not fit one request block is refused here, so that
// the driver never meets one.
std::string Loader::prom_value(const json &v)
{
    std::string out = prom_bytes(v);
    if (out.size() > OPROMMAXPARAM)
        fail("value longer than " + std::to_string(OPROMMAXPARAM) + " bytes");
    return out;
}

std::string Loader::prom_bytes(const json &v)
{
    std::string out;
    if (v.is_string())
        return v.get_ref<const std::string &>() + '\0';
    if (v.is_boolean()) {
        if (!v.get<bool>())
            fail("false is not a value: leave the property out");
        return out;
    }
    if (v.is_number()) {
        append32(out, word(v));
        return out;
    }
    if (v.is_array()) {
        if (v.empty())
            fail("an empty list is ambiguous: write true, {\"texts\": []} or {\"ints\": []}");
        bool any_number = false;
        for (const json &e : v)
            any_number = any_number || e.is_number();
        if (any_number)
            return prom_int_list(v);
        for (size_t i = 0; i < v.size(); i++) {
            Scope s(*this, i);
            out += text(v[i], 32768) + '\0';
        }
        return out;
    }
    if (!v.is_object())
        wrong(v, "a property value");
    if (v.size() != 1)
        fail("a typed value has exactly one of \"text\", \"texts\", \"int\", \"ints\", \"bytes\", \"empty\"");
    auto it = v.begin();
    Scope s(*this, it.key());
    const std::string &k = it.key();
    if (k == "text") {
        out = text(*it, 32768) + '\0';
    } else if (k == "texts") {
        array(*it);
        for (size_t i = 0; i < it->size(); i++) {
            Scope e(*this, i);
            out += text((*it)[i], 32768) + '\0';
        }
    } else if (k == "int") {
        append32(out, word(*it));
    } else if (k == "ints") {
        array(*it);
        out = prom_int_list(*it);
    } else if (k == "bytes") {
        out = hex(*it);
    } else if (k == "empty") {
        if (!boolean(*it))
            fail("\"empty\" must be true");
    } else {
        unknown_key(k);
    }
    return out;
}

// ---- kernel tree -------------------------------------------------------------------

void Loader::kernel(const json &j)
{
    object(j);
    m_.has_kernel = true;
    m_.snap = new Snapshot();
    bool has_root = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        if (key == "di_init_error") {
            m_.di_init_error = errnum(*it);
        } else if (key == "root") {
            kernel_node(*it, 0);
            has_root = true;
        } else {
            unknown_key(key);
        }
    }
    if (!has_root) {
        // An empty kernel: a root with nothing below it.
        Scope s(*this, "root");
        kernel_node(json::object(), 0);
    }
    finish_kernel();
}

int Loader::kernel_node(const json &j, int depth)
{
    object(j);
    Snapshot &sn = *m_.snap;
    if (sn.nodes.size() >= 4000000)
        fail("more than 4000000 kernel nodes");
    int self = static_cast<int>(sn.nodes.size());
    sn.nodes.emplace_back();
    knodes_.emplace_back();
    sif_di_node init{};
    init.instance = -1;
    init.driver = 1;
    init.snap = &sn;
    sn.nodes[self] = init;
    const json *children = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        if (key == "binding" || key == "bus_addr") {
            if (it->is_null())
                continue;
            sn.texts.push_back(ctext(*it, 1024));
            (key == "binding" ? sn.nodes[self].binding : sn.nodes[self].bus_addr) = sn.texts.back().data();
        } else if (key == "instance") {
            sn.nodes[self].instance = static_cast<int>(integer(*it, -1, std::numeric_limits<int>::max()));
        } else if (key == "driver") {
            sn.nodes[self].driver = boolean(*it) ? 1 : 0;
        } else if (key == "props") {
            object(*it);
            int prev = -1;
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                sif_di_prop prop{};
                kernel_prop(p.key(), *p, prop);
                int k = static_cast<int>(sn.props.size());
                sn.props.push_back(prop);
                kprop_next_.push_back(-1);
                if (prev < 0)
                    knodes_[self].first_prop = k;
                else
                    kprop_next_[prev] = k;
                prev = k;
            }
        } else if (key == "children") {
            array(*it);
            children = &*it;
        } else {
            unknown_key(key);
        }
    }
    if (children != nullptr)
        read_children(*children, "kernel", knodes_, self, depth,
                      [&](const json &c, int d) { return kernel_node(c, d); });
    return self;
}

void Loader::kernel_prop(const std::string &name, const json &v, sif_di_prop &p)
{
    Snapshot &sn = *m_.snap;
    if (name.size() > 1024 || name.find('\0') != std::string::npos)
        fail("property name too long or holding a NUL character");
    sn.texts.push_back(name);
    p.name = sn.texts.back().data();
    p.nints = -1;
    p.nstrings = -1;
    auto ints = [&](const json &list) {
        array(list);
        std::vector<int> vals;
        for (size_t i = 0; i < list.size(); i++) {
            Scope s(*this, i);
            vals.push_back(static_cast<int>(word(list[i])));
        }
        p.type = DI_PROP_TYPE_INT;
        p.nints = static_cast<int>(vals.size());
        sn.ints.push_back(std::move(vals));
        p.ints = sn.ints.back().data();
    };
    auto strings = [&](const json &list) {
        array(list);
        std::string all;
        for (size_t i = 0; i < list.size(); i++) {
            Scope s(*this, i);
            all += ctext(list[i], 32768) + '\0';
        }
        p.type = DI_PROP_TYPE_STRING;
        p.nstrings = static_cast<int>(list.size());
        sn.texts.push_back(std::move(all));
        p.strings = sn.texts.back().data();
    };
    if (v.is_boolean()) {
        if (!v.get<bool>())
            fail("false is not a value: leave the property out");
        p.type = DI_PROP_TYPE_BOOLEAN;
        p.nints = 0;
        p.nstrings = 0;
        return;
    }
    if (v.is_number()) {
        ints(json::array({v}));
        return;
    }
    if (v.is_string()) {
        strings(json::array({v}));
        return;
    }
    if (v.is_array()) {
        if (v.empty())
            fail("an empty list is ambiguous: write {\"ints\": []} or {\"strings\": []}");
        bool any_number = false;
        for (const json &e : v)
            any_number = any_number || e.is_number();
        if (any_number)
            ints(v);
        else
            strings(v);
        return;
    }
    if (!v.is_object())
        wrong(v, "a property value");
    auto t = v.find("type");
    if (t != v.end()) {
        long long code;
        {
            Scope s(*this, "type");
            code = integer(*t, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            if (code >= DI_PROP_TYPE_BOOLEAN && code <= DI_PROP_TYPE_UNKNOWN)
                fail("type codes 0 to 4 are written in their own forms");
        }
        for (auto it = v.begin(); it != v.end(); ++it) {
            Scope s(*this, it.key());
            if (it.key() == "bytes")
                hex(*it);
            else if (it.key() != "type")
                unknown_key(it.key());
        }
        p.type = static_cast<int>(code);
        return;
    }
    if (v.size() != 1)
        fail("a typed value has exactly one of \"ints\", \"strings\", \"bytes\", \"unknown\", or \"type\" with \"bytes\"");
    auto it = v.begin();
    Scope s(*this, it.key());
    const std::string &k = it.key();
    if (k == "ints") {
        ints(*it);
    } else if (k == "strings") {
        strings(*it);
    } else if (k == "bytes") {
        hex(*it);
        p.type = DI_PROP_TYPE_BYTE;
    } else if (k == "unknown") {
        hex(*it);
        p.type = DI_PROP_TYPE_UNKNOWN;
    } else {
        unknown_key(k);
    }
}

void Loader::finish_kernel()
{
    Snapshot &sn = *m_.snap;
    for (size_t i = 0; i < sn.nodes.size(); i++) {
        const KNode &k = knodes_[i];
        sn.nodes[i].child = k.child >= 0 ? &sn.nodes[k.child] : nullptr;
        sn.nodes[i].sibling = k.sibling >= 0 ? &sn.nodes[k.sibling] : nullptr;
        sn.nodes[i].props = k.first_prop >= 0 ? &sn.props[k.first_prop] : nullptr;
    }
    for (size_t i = 0; i < sn.props.size(); i++)
        sn.props[i].next = kprop_next_[i] >= 0 ? &sn.props[kprop_next_[i]] : nullptr;
}

// ---- device nodes --------------------------------------------------------------------

void Loader::devices(const json &j)
{
    static constexpr const char *prefixes[] = {"dev", "devices"};
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), prefixes, 2);
        place(it.key(), E_DEVICE);
        Device &d = m_.devices[it.key()];
        d.path = it.key();
        device(it.key(), *it, d);
    }
}

void Loader::device(const std::string &path, const json &j, Device &d)
{
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        // {"error": ERRNO} in place of an answer.
        auto error_only = [&](const json &v, int &err) {
            object(v);
            if (!v.contains("error"))
                fail("expected {\"error\": ERRNO}");
            for (auto f = v.begin(); f != v.end(); ++f) {
                Scope e(*this, f.key());
                if (f.key() != "error")
                    unknown_key(f.key());
                err = errnum(*f);
            }
        };
        if (key == "char") {
            d.chr = boolean(*it);
        } else if (key == "open_error") {
            d.open_error = errnum(*it);
        } else if (key == "dkinfo") {
            d.has_dkinfo = true;
            object(*it);
            if (it->contains("error"))
                error_only(*it, d.dkinfo_error);
            else
                dkinfo(*it, d);
        } else if (key == "mtget") {
            d.has_mtget = true;
            object(*it);
            if (it->contains("error"))
                error_only(*it, d.mtget_error);
            else
                mtget(*it, d);
        } else if (key == "drivetype") {
            d.has_drivetype = true;
            if (it->is_object())
                error_only(*it, d.drivetype_error);
            else
                d.drivetype = ctext(*it, 63);
        } else if (key == "volname") {
            d.has_volname = true;
            d.volname = ctext(*it, 1024);
        } else if (key == "dlpi") {
            dlpi(path, *it, d);
        } else {
            unknown_key(key);
        }
    }
}

void Loader::dkinfo(const json &j, Device &d)
{
    uint8_t *r = d.dkinfo;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &k = it.key();
        if (k == "controller" || k == "drive") {
            std::string t = ctext(*it, 15);
            memcpy(r + (k == "controller" ? 0 : 40), t.data(), t.size());
        } else if (k == "type") {
            put16(r + 16, half(*it));
        } else if (k == "flags") {
            put16(r + 18, half(*it));
        } else if (k == "number") {
            put16(r + 20, half(*it));
        } else if (k == "address") {
            put32(r + 24, word(*it));
        } else if (k == "space") {
            put32(r + 28, word(*it));
        } else if (k == "priority") {
            put32(r + 32, word(*it));
        } else if (k == "vector") {
            put32(r + 36, word(*it));
        } else if (k == "unit") {
            put32(r + 56, word(*it));
        } else if (k == "slave") {
            put32(r + 60, word(*it));
        } else if (k == "partition") {
            put16(r + 64, half(*it));
        } else if (k == "maxtransfer") {
            put16(r + 66, half(*it));
        } else {
            unknown_key(k);
        }
    }
}

void Loader::mtget(const json &j, Device &d)
{
    uint8_t *r = d.mtget;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &k = it.key();
        if (k == "type")
            put16(r + 0, half(*it));
        else if (k == "status")
            put16(r + 2, half(*it));
        else if (k == "error_reg")
            put16(r + 4, half(*it));
        else if (k == "resid")
            put32(r + 8, word(*it));
        else if (k == "fileno")
            put32(r + 12, word(*it));
        else if (k == "blkno")
            put32(r + 16, word(*it));
        else if (k == "flags")
            put16(r + 20, half(*it));
        else if (k == "bf")
            put16(r + 22, half(*it));
        else
            unknown_key(k);
    }
}

void Loader::ether(const json &j, uint8_t out[6])
{
    std::string s = ctext(j, 64);
    unsigned v[6];
    char tail;
    int n = sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail);
    bool ok = n == 6;
    // sscanf's %x also takes signs and "0x"; only plain hex digits and ':' are an address.
    for (char c : s)
        ok = ok && (isxdigit(static_cast<unsigned char>(c)) || c == ':');
    if (!ok)
        fail("\"" + shown(s) + "\" is not an Ethernet address (six hex bytes separated by ':')");
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<uint8_t>(v[i]);
}

void Loader::dlpi_reply(const json &j, DlpiReply &r)
{
    r = DlpiReply();
    if (j.is_string()) {
        const std::string &s = j.get_ref<const std::string &>();
        if (s == "ok")
            r.kind = DlpiReply::OK;
        else if (s == "none")
            r.kind = DlpiReply::NONE;
        else
            fail("a reply is \"ok\", \"none\" or an object, not \"" + shown(s) + "\"");
        return;
    }
    object(j);
    if (j.empty())
        fail("an empty reply object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &k = it.key();
        bool exclusive = k == "error_ack" || k == "words" || k == "bytes";
        if (exclusive && j.size() != 1)
            fail("\"" + k + "\" stands alone in a reply");
        if (k == "error_ack") {
            array(*it);
            if (it->size() != 2)
                fail("expected [dl_errno, unix_errno]");
            r.kind = DlpiReply::ERROR_ACK;
            {
                Scope e(*this, size_t(0));
                r.dl_errno = word((*it)[0]);
            }
            Scope e(*this, size_t(1));
            r.unix_errno = word((*it)[1]);
        } else if (k == "words") {
            array(*it);
            r.kind = DlpiReply::RAW;
            for (size_t i = 0; i < it->size(); i++) {
                Scope e(*this, i);
                append32(r.raw, word((*it)[i]));
            }
            if (r.raw.size() > OPROMMAXPARAM)
                fail("reply longer than 32768 bytes");
        } else if (k == "bytes") {
            r.kind = DlpiReply::RAW;
            r.raw = hex(*it);
            if (r.raw.size() > OPROMMAXPARAM)
                fail("reply longer than 32768 bytes");
        } else if (k == "primitive") {
            r.set_prim = true;
            r.prim = word(*it);
        } else if (k == "ack_primitive") {
            r.set_ackprim = true;
            r.ackprim = word(*it);
        } else if (k == "length") {
            r.set_len = true;
            r.len = word(*it);
        } else if (k == "offset") {
            r.set_off = true;
            r.off = word(*it);
        } else if (k == "short") {
            r.short_n = static_cast<long>(integer(*it, 0, OPROMMAXPARAM));
        } else {
            unknown_key(k);
        }
    }
}

void Loader::dlpi_ppa_field(const std::string &k, const json &v, DlpiPpa &p)
{
    if (k == "address") {
        ether(v, p.addr);
        p.has_addr = true;
    } else if (k == "attach") {
        dlpi_reply(v, p.attach);
        if (p.attach.set_len || p.attach.set_off)
            fail("\"length\" and \"offset\" belong to a phys_addr reply");
    } else if (k == "phys_addr") {
        dlpi_reply(v, p.phys);
        if (p.phys.set_ackprim)
            fail("\"ack_primitive\" belongs to an attach reply");
    } else {
        unknown_key(k);
    }
}

void Loader::dlpi(const std::string &path, const json &j, Device &d)
{
    object(j);
    d.dlpi = std::make_unique<Dlpi>();
    Dlpi &dl = *d.dlpi;
    // The style follows the way the library finds the node: a name ending in
    // a digit is a style-1 node ("/dev/xyz0"), any other a style-2 node.
    dl.style = (!path.empty() && isdigit(static_cast<unsigned char>(path.back()))) ? 1 : 2;
    if (auto st = j.find("style"); st != j.end()) {
        Scope s(*this, "style");
        dl.style = static_cast<int>(integer(*st, 1, 2));
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &k = it.key();
        if (k == "style") {
            continue;
        } else if (k == "putmsg_error") {
            dl.putmsg_error = errnum(*it);
        } else if (k == "getmsg_error") {
            dl.getmsg_error = errnum(*it);
        } else if (k == "ppas") {
            if (dl.style != 2)
                fail("\"ppas\" belong to a style-2 node");
            object(*it);
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                const std::string &ppa = p.key();
                char *end = nullptr;
                errno = 0;
                unsigned long n = strtoul(ppa.c_str(), &end, 10);
                if (ppa.empty() || !isdigit(static_cast<unsigned char>(ppa[0])) || *end != '\0' || errno != 0 ||
                    n > 0xffffffffUL || ppa.size() > 10)
                    fail("a PPA is a decimal number, not \"" + shown(ppa) + "\"");
                DlpiPpa &pp = dl.ppas[static_cast<uint32_t>(n)];
                object(*p);
                for (auto f = p->begin(); f != p->end(); ++f) {
                    Scope fs(*this, f.key());
                    dlpi_ppa_field(f.key(), *f, pp);
                }
            }
        } else if (k == "address" || k == "attach" || k == "phys_addr") {
            if (dl.style != 1)
                fail("\"" + k + "\" on a style-2 node belongs to one of its \"ppas\"");
            dlpi_ppa_field(k, *it, dl.self);
        } else {
            unknown_key(k);
        }
    }
}

// ---- files and links ----------------------------------------------------------------

void Loader::links(const json &j)
{
    object(j);
    links_json_ = &j;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), mapped_prefixes, 5);
        Link l;
        l.path = it.key();
        const json *target = &*it;
        if (it->is_object()) {
            for (auto f = it->begin(); f != it->end(); ++f) {
                Scope fs(*this, f.key());
                if (f.key() == "target")
                    target = &*f;
                else if (f.key() == "dangling")
                    l.dangling = boolean(*f);
                else
                    unknown_key(f.key());
            }
            if (target == &*it)
                fail("a link needs a \"target\"");
        }
        if (target != &*it) {
            Scope ts(*this, "target");
            l.target = ctext(*target, max_path);
        } else {
            l.target = ctext(*target, max_path);
        }
        if (l.target.empty())
            fail("empty link target");
        place(l.path, E_LINK);
        m_.links.push_back(std::move(l));
    }
}

// Follows a target from a directory through the described links, as the
// kernel will once they are on disk.
Loader::Resolved Loader::resolve(std::vector<std::string> cur, const std::string &target,
                                 const std::map<std::string, const Link *> &links, std::string *out)
{
    std::deque<std::string> todo;
    for (std::string &c : split("/" + target))
        todo.push_back(std::move(c));
    int hops = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == ".")
            continue;
        if (c == "..") {
            if (cur.empty())
                return R_CLIMBS;
            cur.pop_back();
            continue;
        }
        cur.push_back(std::move(c));
        std::string p;
        for (const std::string &k : cur)
            p += "/" + k;
        auto e = entries_.find(p);
        if (e == entries_.end())
            return R_MISSING;
        if (e->second == E_LINK) {
            if (++hops > 40)
                return R_LOOP;
            cur.pop_back();
            std::vector<std::string> tc = split("/" + links.at(p)->target);
            todo.insert(todo.begin(), tc.begin(), tc.end());
        } else if (e->second != E_DIR && !todo.empty()) {
            return R_MISSING;            // a file where a directory is needed
        }
    }
    *out = "/";
    for (size_t i = 0; i < cur.size(); i++)
        *out += (i ? "/" : "") + cur[i];
    return R_FOUND;
}

void Loader::check_links()
{
    // Absolute targets first become relative ones, so that they resolve
    // inside the system root.
    std::map<std::string, const Link *> by_path;
    for (Link &l : m_.links) {
        Scope s(*this, l.path);
        if (l.target[0] == '/') {
            std::string t = l.target;
            while (t.size() > 1 && t.back() == '/')
                t.pop_back();
            check_machine_path(t, mapped_prefixes, 5);
            std::vector<std::string> from = split(l.path);
            std::string rel;
            for (size_t i = 1; i < from.size(); i++)
                rel += "../";
            l.target = rel + t.substr(1);
        }
        by_path[l.path] = &l;
    }
    // Then every target is followed, links included, so that no chain of
    // links can lead out of the root, whatever the link says about itself.
    for (Link &l : m_.links) {
        Scope s(*this, l.path);
        std::vector<std::string> dir = split(l.path);
        dir.pop_back();
        std::string resolved;
        switch (resolve(dir, l.target, by_path, &resolved)) {
        case R_FOUND:
            break;
        case R_CLIMBS:
            fail("link target \"" + shown(l.target) + "\" climbs above the system root");
        case R_LOOP:
            if (!l.dangling)
                fail("link target \"" + shown(l.target) + "\" leads into a loop of links");
            break;
        case R_MISSING:
            if (!l.dangling) {
                // Name the place as the link's own text leads to it.
                std::vector<std::string> at = dir;
                for (const std::string &c : split("/" + l.target)) {
                    if (c == "..") {
                        if (!at.empty())
                            at.pop_back();
                    } else if (!c.empty() && c != ".") {
                        at.push_back(c);
                    }
                }
                std::string where;
                for (const std::string &c : at)
                    where += "/" + c;
                fail("link target \"" + shown(l.target) + "\" does not exist (" + shown(where) + ")");
            }
            break;
        }
    }
}

void Loader::dirs(const json &j)
{
    array(j);
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        std::string p = machine_path(j[i], mapped_prefixes, 5);
        place(p, E_DIR);
        m_.dirs.push_back(p);
    }
}

void Loader::files(const json &j)
{
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), mapped_prefixes, 5);
        FileSpec f;
        if (it->is_string()) {
            f.content = it->get<std::string>();
        } else {
            object(*it);
            bool has_content = false;
            for (auto k = it->begin(); k != it->end(); ++k) {
                Scope ks(*this, k.key());
                if (k.key() == "text" || k.key() == "lines") {
                    if (has_content)
                        fail("a file has one of \"text\" and \"lines\"");
                    has_content = true;
                    if (k.key() == "text") {
                        f.content = text(*k, 64 << 20);
                    } else {
                        array(*k);
                        for (size_t i = 0; i < k->size(); i++) {
                            Scope ls(*this, i);
                            f.content += text((*k)[i], 1 << 20) + "\n";
                        }
                    }
                } else if (k.key() == "mode") {
                    if (k->is_string()) {
                        std::string t = ctext(*k, 8);
                        char *end = nullptr;
                        long v = strtol(t.c_str(), &end, 8);
                        if (t.empty() || *end != '\0' || v < 0 || v > 07777)
                            fail("a mode is an octal text such as \"0644\"");
                        f.mode = static_cast<mode_t>(v);
                    } else {
                        f.mode = static_cast<mode_t>(integer(*k, 0, 07777));
                    }
                } else {
                    unknown_key(k.key());
                }
            }
        }
        place(it.key(), E_FILE);
        m_.files[it.key()] = std::move(f);
    }
}

void Loader::path_to_inst(const json &j)
{
    array(j);
    FileSpec f;
    f.content = "#path_to_inst_bootstrap_1\n";
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        const json &e = j[i];
        array(e);
        if (e.size() != 3)
            fail("expected [\"PHYSICAL-PATH\", INSTANCE, \"DRIVER\"]");
        std::string path, drv;
        long long inst;
        {
            Scope a(*this, size_t(0));
            path = ctext(e[0], max_path);
            if (path.find_first_of("\"\n") != std::string::npos)
                fail("a physical path holds no '\"' or newline");
        }
        {
            Scope a(*this, size_t(1));
            inst = integer(e[1], 0, std::numeric_limits<int>::max());
        }
        {
            Scope a(*this, size_t(2));
            drv = ctext(e[2], 255);
            if (drv.empty() || drv.find_first_of("\" \t\n") != std::string::npos)
                fail("a driver name is a non-empty word");
        }
        f.content += "\"" + path + "\" " + std::to_string(inst) + " \"" + drv + "\"\n";
    }
    place("/etc/path_to_inst", E_FILE);
    m_.files["/etc/path_to_inst"] = std::move(f);
}

void Loader::mounts(const json &j)
{
    array(j);
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        object(j[i]);
        Mount mt;
        mt.fstype = "ufs";
        mt.options = "rw";
        auto field = [&](const json &v) {
            std::string t = ctext(v, 1024);
            if (t.empty() || t.find_first_of(" \t\n") != std::string::npos)
                fail("a mount table field is a non-empty text without blanks");
            return t;
        };
        for (auto it = j[i].begin(); it != j[i].end(); ++it) {
            Scope k(*this, it.key());
            const std::string &key = it.key();
            unsigned long max = std::numeric_limits<long>::max();
            if (key == "special")
                mt.special = field(*it);
            else if (key == "mount_point")
                mt.mount_point = field(*it);
            else if (key == "fstype")
                mt.fstype = field(*it);
            else if (key == "options")
                mt.options = field(*it);
            else if (key == "time")
                mt.time = integer(*it, 0, std::numeric_limits<int64_t>::max());
            else if (key == "block_size")
                mt.block_size = static_cast<unsigned long>(integer(*it, 1, 1 << 30));
            else if (key == "blocks")
                mt.blocks = static_cast<unsigned long>(integer(*it, 0, max));
            else if (key == "free")
                mt.bfree = static_cast<unsigned long>(integer(*it, 0, max));
            else if (key == "avail")
                mt.bavail = static_cast<unsigned long>(integer(*it, 0, max));
            else
                unknown_key(key);
        }
        if (mt.special.empty() || mt.mount_point.empty())
            fail("a mount needs \"special\" and \"mount_point\"");
        if (mt.mount_point != "/") {
            bool plain = mt.mount_point[0] == '/';
            for (const std::string &c : split(mt.mount_point))
                plain = plain && !c.empty() && c != "." && c != "..";
            if (!plain)
                fail("a mount point is a plain absolute path, not \"" + shown(mt.mount_point) + "\"");
        }
        for (const Mount &o : m_.mounts)
            if (o.mount_point == mt.mount_point)
                fail("mount point \"" + shown(mt.mount_point) + "\" is listed twice");
        m_.mounts.push_back(std::move(mt));
    }
    place("/etc/mnttab", E_FILE);
}

// ---- network ------------------------------------------------------------------------

void Loader::network(const json &j)
{
    object(j);
    auto ipv4 = [&](const std::string &s) {
        struct in_addr a;
        if (s.size() > 15 || inet_pton(AF_INET, s.c_str(), &a) != 1)
            fail("\"" + shown(s) + "\" is not a dotted IPv4 address");
        return static_cast<uint32_t>(a.s_addr);
    };
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const std::string &key = it.key();
        if (key == "interfaces") {
            array(*it);
            std::set<std::string> names;
            for (size_t i = 0; i < it->size(); i++) {
                Scope is(*this, i);
                const json &e = (*it)[i];
                object(e);
                Interface ifc;
                for (auto f = e.begin(); f != e.end(); ++f) {
                    Scope fs(*this, f.key());
                    if (f.key() == "name") {
                        ifc.name = ctext(*f, SIF_IFNAMSIZ - 1);
                        if (ifc.name.empty())
                            fail("an empty interface name");
                    } else if (f.key() == "address") {
                        ifc.addr = ipv4(ctext(*f, 64));
                        ifc.has_addr = true;
                    } else if (f.key() == "address_error") {
                        ifc.addr_error = errnum(*f);
                    } else {
                        unknown_key(f.key());
                    }
                }
                if (ifc.name.empty())
                    fail("an interface needs a \"name\"");
                if (!names.insert(ifc.name).second)
                    fail("interface \"" + shown(ifc.name) + "\" is listed twice");
                m_.interfaces.push_back(std::move(ifc));
            }
        } else if (key == "hosts") {
            object(*it);
            for (auto h = it->begin(); h != it->end(); ++h) {
                Scope hs(*this, h.key());
                uint32_t a = ipv4(h.key());
                std::string name = ctext(*h, 255);
                if (name.empty())
                    fail("an empty host name");
                m_.hosts[a] = name;
            }
        } else {
            unknown_key(key);
        }
    }
}

// ---- kernel memory and symbols --------------------------------------------------------

void Loader::kmem(const json &j)
{
    array(j);
    m_.has_kmem = true;
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        object(j[i]);
        KmemSegment seg;
        bool has_addr = false;
        for (auto it = j[i].begin(); it != j[i].end(); ++it) {
            Scope k(*this, it.key());
            if (it.key() == "address") {
                seg.address = static_cast<uint64_t>(integer(*it, 0, std::numeric_limits<int64_t>::max() / 2));
                has_addr = true;
            } else if (it.key() == "bytes") {
                seg.bytes = hex(*it);
            } else {
                unknown_key(it.key());
            }
        }
        if (!has_addr || seg.bytes.empty())
            fail("a segment needs an \"address\" and some \"bytes\"");
        m_.kmem.push_back(std::move(seg));
    }
    std::sort(m_.kmem.begin(), m_.kmem.end(),
              [](const KmemSegment &a, const KmemSegment &b) { return a.address < b.address; });
    for (size_t i = 1; i < m_.kmem.size(); i++)
        if (m_.kmem[i - 1].address + m_.kmem[i - 1].bytes.size() > m_.kmem[i].address)
            fail("segments overlap");
}

void Loader::ksyms(const json &j)
{
    object(j);
    m_.has_ksyms = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        if (it.key().empty() || it.key().find('\0') != std::string::npos)
            fail("a symbol needs a name");
        m_.ksyms[it.key()] = static_cast<unsigned long>(integer(*it, 0, std::numeric_limits<int64_t>::max()));
    }
}

void Loader::faults(const json &j)
{
    static constexpr const char *keys[F_COUNT] = {"di_init", "socket", "SIOCGIFNUM", "SIOCGIFCONF", "lockf"};
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        int k = -1;
        for (int i = 0; i < F_COUNT; i++)
            if (it.key() == keys[i])
                k = i;
        if (k < 0)
            unknown_key(it.key());
        m_.faults[k] = errnum(*it);
    }
}

/*
 * Builds the document as nlohmann's own parser does, but adds an object's
 * members in constant time. The ordered object type compares every new key
 * with all earlier ones, so the "devices" and "links" objects of a large
 * machine (tens of thousands of members) would cost quadratic time to read.
 * Here a small object is still searched from the front, and an object that
 * grows past a few members gets an index of its keys. A key given twice
 * keeps its first place and takes the last value, as with the library's
 * parser.
 */
class DocumentBuilder final : public nlohmann::json_sax<json> {
public:
    json root;

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool v) override { return add(json(v)); }
    bool number_integer(number_integer_t v) override { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return add(json(v)); }
    bool string(string_t &v) override { return add(json(std::move(v))); }
    bool binary(binary_t &) override { return false; }   // JSON text has none
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t &k) override
    {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    // The error leaves as the exception it is, as from the library's parser.
    [[noreturn]] bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override
    {
        if (const auto *pe = dynamic_cast<const json::parse_error *>(&ex))
            throw *pe;
        if (const auto *oe = dynamic_cast<const json::out_of_range *>(&ex))
            throw *oe;
        throw std::runtime_error(ex.what());
    }

private:
    static constexpr size_t indexed_from = 16;   // members before an object gets an index

    struct Open {
        json *value;                              // an object or a list being filled
        std::unordered_map<std::string, size_t> index;
    };
    std::vector<Open> open_;
    std::string key_;

    // Puts a finished or newly opened value where it belongs; its address
    // stays valid while it is open, since its container does not grow then.
    json *place(json &&v)
    {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Open &o = open_.back();
        if (o.value->is_array()) {
            json::array_t &a = o.value->get_ref<json::array_t &>();
            a.push_back(std::move(v));
            return &a.back();
        }
        // The members as the plain list they are kept in.
        json::object_t::Container &members = o.value->get_ref<json::object_t &>();
        size_t at = members.size();
        if (!o.index.empty()) {
            auto it = o.index.find(key_);
            if (it != o.index.end())
                at = it->second;
        } else {
            for (size_t i = 0; i < members.size(); i++)
                if (members[i].first == key_) {
                    at = i;
                    break;
                }
        }
        if (at < members.size()) {
            members[at].second = std::move(v);
            return &members[at].second;
        }
        members.emplace_back(key_, std::move(v));
        if (!o.index.empty()) {
            o.index.emplace(key_, at);
        } else if (members.size() >= indexed_from) {
            for (size_t i = 0; i < members.size(); i++)
                o.index.emplace(members[i].first, i);
        }
        return &members.back().second;
    }
    bool add(json &&v)
    {
        place(std::move(v));
        return true;
    }
    bool open(json &&v)
    {
        json *p = place(std::move(v));
        open_.push_back(Open{p, {}});
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }
};

// The deepest nesting of lists and objects in the text, outside strings; the
// scan stops early once the limit is passed.
int json_depth(const char *text, size_t len, int limit)
{
    int depth = 0, max = 0;
    bool in_string = false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max && (max = depth) > limit)
                return max;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return max;
}

void line_column(const char *text, size_t len, size_t byte, size_t *line, size_t *col)
{
    *line = 1;
    *col = 1;
    for (size_t i = 0; i < len && i + 1 < byte; i++) {
        if (text[i] == '\n') {
            ++*line;
            *col = 1;
        } else {
            ++*col;
        }
    }
}

} // namespace

int errno_by_name(const std::string &name)
{
    for (const errno_name &e : errno_names)
        if (name == e.name)
            return e.value;
    return 0;
}

std::unique_ptr<Machine> parse_machine(const char *text, size_t len, const std::string &name,
                                       std::string *err)
{
    try {
        if (json_depth(text, len, max_json_depth) > max_json_depth) {
            *err = name + ": nesting deeper than " + std::to_string(max_json_depth) + " levels";
            return nullptr;
        }
        json top;
        try {
            DocumentBuilder doc;
            if (!json::sax_parse(text, text + len, &doc)) {
                *err = name + ": invalid JSON";
                return nullptr;
            }
            top = std::move(doc.root);
        } catch (const json::parse_error &e) {
            size_t line, col;
            line_column(text, len, e.byte, &line, &col);
            // nlohmann's own text starts with "[json.exception.parse_error.101] parse error at ...: ".
            std::string what = e.what();
            size_t k = what.find(": ");
            if (k != std::string::npos && what.compare(0, 5, "[json") == 0)
                what = what.substr(k + 2);
            *err = name + ": line " + std::to_string(line) + ", column " + std::to_string(col) +
                   ": invalid JSON: " + what;
            return nullptr;
        }
        auto m = std::make_unique<Machine>();
        m->file = name;
        Loader l(*m);
        try {
            l.machine(top);
        } catch (const Refusal &r) {
            *err = name + ": " + r.where + ": " + r.what;
            return nullptr;
        }
        return m;
    } catch (const std::bad_alloc &) {
        *err = name + ": out of memory";
    } catch (const std::exception &e) {
        *err = name + ": " + e.what();
    } catch (...) {
        *err = name + ": unexpected failure";
    }
    return nullptr;
}

std::unique_ptr<Machine> read_machine(const char *path, std::string *err)
{
    try {
        std::string name = path != nullptr ? path : "(null)";
        if (path == nullptr) {
            *err = "(null): no description file named";
            return nullptr;
        }
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *err = name + ": cannot open: " + strerror(errno);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            *err = name + ": not a regular file";
            return nullptr;
        }
        std::string text;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int e = errno;
                ::close(fd);
                *err = name + ": cannot read: " + strerror(e);
                return nullptr;
            }
            if (n == 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return parse_machine(text.data(), text.size(), name, err);
    } catch (...) {
        *err = std::string(path != nullptr ? path : "(null)") + ": out of memory";
        return nullptr;
    }
}

} // namespace sysif
