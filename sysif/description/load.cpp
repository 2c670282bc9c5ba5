/*
 * sysif/description/load.cpp - reading a machine description (docs/machine-format.md).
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
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "sysif/description/json.h"
#include "sysif/description/tables.h"
#include "sysif/engine/machine_model.h"

static_assert(std::size(sysif::sysinfo_keys) == sysif::SK_COUNT, "a key for each sysinfo command");
static_assert(std::size(sysif::fault_keys) == sysif::F_COUNT, "a key for each fault");

namespace sysif {

using json = JsonValue;

namespace {

// Deeper nesting than this is refused while the file is parsed; it keeps
// the recursive walks over the trees far from the stack's end.
constexpr int max_json_depth = 512;
// Node identifiers are 0xf0000100 + 0x100 * index and must not wrap.
constexpr size_t max_prom_nodes = 0x0ffffe;
/* Properties of one firmware or kernel node: far above any real node's
   hundred or so, and a bound on what one walk of a node's list costs. */
constexpr size_t max_node_props = 131072;
constexpr size_t max_path = 1023;

constexpr const char *mapped_prefixes[] = {"dev", "devices", "etc", "var", "tmp"};

constexpr const char *standard_dirs[] = {"/dev",
                                         "/dev/rdsk",
                                         "/dev/rmt",
                                         "/devices",
                                         "/etc",
                                         "/tmp",
                                         "/var",
                                         "/var/opt",
                                         "/var/opt/VELMOagent",
                                         "/var/opt/VELMOagent/cfg"};

struct Refusal {
    std::string where;
    std::string what;
    size_t offset = 0;  // where the place starts in the text
};

// Texts from the file are quoted into messages with anything unprintable
// escaped and long texts cut.
std::string shown(std::string_view s) {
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
    if (s.size() > 80) out += "...";
    return out;
}

class Loader {
public:
    explicit Loader(Machine &m) : m_(m) {}
    void machine(const json &top) {
        top_ = &top;
        read(top);
    }
    // What the file most likely did not mean, in the order met.
    const std::vector<Refusal> &warnings() const { return warnings_; }

private:
    Machine &m_;
    const json *top_ = nullptr;
    void read(const json &top);
    // A top-level section: its key and the member that reads its value.
    struct Section {
        const char *key;
        void (Loader::*read)(const json &v);
    };
    static const Section sections[];
    void format(const json &v);
    void description(const json &v);
    void standard_dirs_key(const json &v);
    void prepare_entries(const json &top);
    void implied_devices();
    // The place being read: keys (views into the document or names that
    // outlive the scope) and list indexes; made into text only for a message.
    using Segment = PlaceSegment;
    std::vector<Segment> path_;
    // Every path the description places, with what it is, to find clashes
    // and to check link targets. The keys are views into the document, into
    // constant tables, or into the machine's link records, which do not move
    // once they are all read.
    enum Entry { E_DIR, E_FILE, E_DEVICE, E_LINK };
    StringTable<Entry> entries_;
    // The directory that was last found recorded as a directory; everything
    // above it is one too, so walks through it need not look again.
    std::string known_dir_;
    // The parent of the path placed last, a directory (a view like the keys).
    std::string_view last_parent_;

    bool below_known_dir(std::string_view p) const {
        return known_dir_.size() >= p.size() && known_dir_.compare(0, p.size(), p) == 0 &&
               (known_dir_.size() == p.size() || known_dir_[p.size()] == '/');
    }

    struct Scope {
        Loader &l;
        Scope(Loader &loader, std::string_view s) : l(loader) { l.path_.push_back(Segment{s, 0, false}); }
        Scope(Loader &loader, const char *s) : l(loader) { l.path_.push_back(Segment{s, 0, false}); }
        Scope(Loader &loader, size_t i) : l(loader) { l.path_.push_back(Segment{{}, i, true}); }
        // A key must outlive its scope: never a temporary.
        Scope(Loader &, std::string &&) = delete;
        ~Scope() { l.path_.pop_back(); }
    };

    // The place being read as a JSON pointer.
    std::string where() const { return place_text(path_); }

    // Where the place starts in the text: the value it names, or the nearest
    // value above it that the file holds (a place may name what is missing).
    size_t offset() const {
        const json *v = top_;
        if (v == nullptr) return 0;
        for (const Segment &s : path_) {
            const json *next = nullptr;
            if (s.is_index && v->is_array() && s.index < v->size()) {
                next = &(*v)[s.index];
            } else if (!s.is_index && v->is_object()) {
                auto it = v->find(s.key);
                if (it != v->end()) next = &*it;
            }
            if (next == nullptr) break;
            v = next;
        }
        return v->offset();
    }

    [[noreturn]] void fail(const std::string &what) { throw Refusal{where(), what, offset()}; }

    // Property names already warned about, so that each is named once.
    std::set<std::string, std::less<>> warned_;
    std::vector<Refusal> warnings_;

    /*
     * A property whose value is an integer by its nature (a clock, an
     * address, a cell count, an identifier) but which the file writes as a
     * text ("clock-frequency": "0x4f790d5") is taken as the text it is
     * written as; that is almost always a mistake, since the reader of the
     * property then decodes the characters as a number. It is said once per
     * property name, at the first place it is met.
     */
    void check_integer_nature(std::string_view name, const json &v) {
        using namespace std::string_view_literals;
        static constexpr std::string_view integer_props[] = {"clock-frequency"sv,
                                                             "reg"sv,
                                                             "#address-cells"sv,
                                                             "#size-cells"sv,
                                                             "#interrupt-cells"sv,
                                                             "cpuid"sv,
                                                             "portid"sv,
                                                             "upa-portid"sv,
                                                             "board#"sv,
                                                             "device-id"sv,
                                                             "vendor-id"sv,
                                                             "revision-id"sv,
                                                             "class-code"sv,
                                                             "soc-fcode"sv,
                                                             "size"sv,
                                                             "ecache-size"sv,
                                                             "ecache-line-size"sv,
                                                             "ecache-associativity"sv,
                                                             "dcache-size"sv,
                                                             "dcache-line-size"sv,
                                                             "icache-size"sv,
                                                             "icache-line-size"sv,
                                                             "interrupts"sv};
        bool textual = v.is_string();
        if (v.is_array() && !v.empty()) {
            textual = true;
            for (const json &e : v) textual = textual && e.is_string();
        }
        if (!textual) return;
        bool integral = false;
        for (std::string_view p : integer_props) integral = integral || name == p;
        if (!integral || warned_.count(name) != 0) return;
        warned_.emplace(name);
        warnings_.push_back(Refusal{where(),
                                    "\"" + shown(name) +
                                        "\" is an integer property but is written as a text, "
                                        "so it holds the characters; write a JSON number "
                                        "(or {\"text\": ...} if a text is meant)",
                                    offset()});
    }

    static const char *type_name(const json &j) {
        switch (j.type()) {
        case json::T_NULL:
            return "null";
        case json::T_BOOLEAN:
            return "a boolean";
        case json::T_STRING:
            return "a text";
        case json::T_ARRAY:
            return "a list";
        case json::T_OBJECT:
            return "an object";
        case json::T_FLOAT:
            return "a fractional number";
        default:
            return "a number";
        }
    }

    [[noreturn]] void wrong(const json &j, const char *expected) {
        fail(std::string("expected ") + expected + ", found " + type_name(j));
    }

    [[noreturn]] void unknown_key(std::string_view k) { fail("unknown key \"" + shown(k) + "\""); }

    void object(const json &j) {
        if (!j.is_object()) wrong(j, "an object");
    }
    void array(const json &j) {
        if (!j.is_array()) wrong(j, "a list");
    }

    // A text, as a view into the document.
    std::string_view view(const json &j, size_t maxlen = 4096) {
        if (!j.is_string()) wrong(j, "a text");
        std::string_view s = j.text();
        if (s.size() > maxlen) fail("text longer than " + std::to_string(maxlen) + " characters");
        return s;
    }

    std::string text(const json &j, size_t maxlen = 4096) { return std::string(view(j, maxlen)); }

    // A text that is stored in a C string: no NUL inside.
    std::string_view cview(const json &j, size_t maxlen = 4096) {
        std::string_view s = view(j, maxlen);
        if (s.find('\0') != std::string_view::npos) fail("text holds a NUL character");
        return s;
    }

    std::string ctext(const json &j, size_t maxlen = 4096) { return std::string(cview(j, maxlen)); }

    bool boolean(const json &j) {
        if (!j.is_boolean()) wrong(j, "true or false");
        return j.boolean();
    }

    // An integer: a JSON number, or a text in C notation.
    long long integer(const json &j, long long lo, long long hi) {
        long long v;
        if (j.is_number_unsigned()) {
            unsigned long long u = j.unsigned_integer();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                fail("integer out of range");
            v = static_cast<long long>(u);
        } else if (j.is_number_integer()) {
            v = j.integer();
        } else if (j.is_string()) {
            std::string_view s = j.text();
            if (s.empty() || s.size() > 40 || s.find('\0') != std::string_view::npos)
                fail("\"" + shown(s) + "\" is not an integer");
            char buf[48];  // 40 characters and the NUL, checked above
            memcpy(buf, s.data(), s.size());
            buf[s.size()] = '\0';
            errno = 0;
            char *end = nullptr;
            v = strtoll(buf, &end, 0);
            if (errno != 0 || end == buf || *end != '\0') fail("\"" + shown(s) + "\" is not an integer");
        } else {
            wrong(j, "an integer");
        }
        if (v < lo || v > hi)
            fail("integer " + std::to_string(v) + " out of range " + std::to_string(lo) + ".." +
                 std::to_string(hi));
        return v;
    }

    // A 32-bit word: signed or unsigned range, kept modulo 2^32.
    uint32_t word(const json &j) {
        return static_cast<uint32_t>(
            integer(j, std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()));
    }

    int errnum(const json &j) {
        if (j.is_string()) {
            int e = errno_by_name(j.text());
            if (e == 0) fail("unknown errno name \"" + shown(j.text()) + "\"");
            return e;
        }
        if (j.is_number_integer() || j.is_number_unsigned()) return static_cast<int>(integer(j, 1, 4095));
        wrong(j, "an errno name");
    }

    std::string hex(const json &j) {
        std::string_view s = view(j, 1 << 20);
        std::string out;
        out.reserve(s.size() / 2);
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
                fail("bad hex bytes: unexpected \"" + shown(std::string_view(&s[i], 1)) + "\" at character " +
                     std::to_string(i + 1));
            acc = acc * 16 + d;
            if (++nibbles == 2) {
                out += static_cast<char>(acc);
                nibbles = 0;
                acc = 0;
            }
        }
        if (nibbles != 0) fail("bad hex bytes: odd number of digits");
        return out;
    }

    static void put16(uint8_t *p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    static void put32(uint8_t *p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
    static void append32(std::string &s, uint32_t v) {
        uint8_t b[4];
        put32(b, v);
        s.append(reinterpret_cast<char *>(b), 4);
    }

    uint16_t half(const json &j) { return static_cast<uint16_t>(integer(j, -32768, 65535)); }

    // ---- paths ----------------------------------------------------------

    // An absolute machine path below one of the mapped prefixes, without
    // empty, "." or ".." components; a view into the document.
    std::string_view machine_path(const json &j, const char *const *prefixes, size_t nprefixes) {
        std::string_view p = cview(j, max_path);
        check_machine_path(p, prefixes, nprefixes);
        return p;
    }

    void check_machine_path(std::string_view p, const char *const *prefixes, size_t nprefixes) {
        if (p.size() > max_path) fail("path longer than " + std::to_string(max_path) + " characters");
        if (p.empty() || p[0] != '/') fail("\"" + shown(p) + "\" is not an absolute path");
        if (p.find('\0') != std::string_view::npos) fail("path holds a NUL character");
        // The components one by one, as split() would give them.
        std::string_view first;
        for (size_t i = 1, n = 0; i <= p.size(); n++) {
            size_t k = p.find('/', i);
            if (k == std::string_view::npos) k = p.size();
            std::string_view c = p.substr(i, k - i);
            if (n == 0) first = c;
            if (c.empty() || c == "." || c == "..")
                fail("\"" + shown(p) + "\" has an empty, \".\" or \"..\" component");
            if (c.size() > 255) fail("\"" + shown(p) + "\" has a component longer than 255 characters");
            i = k + 1;
        }
        bool ok = false;
        for (size_t i = 0; i < nprefixes; i++) ok = ok || first == prefixes[i];
        if (!ok) {
            std::string list;
            for (size_t i = 0; i < nprefixes; i++) list += std::string(i ? ", /" : "/") + prefixes[i];
            fail("\"" + shown(p) + "\" is not below " + list);
        }
    }

    // The components of an absolute path, as views into it.
    static std::vector<std::string_view> split(std::string_view p) {
        std::vector<std::string_view> out;
        size_t i = 1;
        while (i <= p.size()) {
            size_t k = p.find('/', i);
            if (k == std::string_view::npos) k = p.size();
            out.push_back(p.substr(i, k - i));
            i = k + 1;
        }
        return out;
    }

    /*
     * Records a path the description places, and its parents as
     * directories. p must outlive the loader (see entries_). Every recorded
     * path has all its parents recorded as directories, and nothing lies
     * below a path that is not a directory; so the parents are looked at
     * from the nearest up to the first one already recorded, which is the
     * one a walk from the top would have stopped at too.
     */
    void place(std::string_view p, Entry e) {
        size_t k = p.size();
        size_t missing_from = p.size();  // parents shorter than this are recorded
        size_t slash = p.rfind('/');
        if (slash != std::string_view::npos && slash > 0 && p.substr(0, slash) == last_parent_)
            k = 0;  // the same directory as the path before
        while (k > 0 && (k = p.rfind('/', k - 1)) != std::string_view::npos && k > 0) {
            std::string_view dir = p.substr(0, k);
            if (const Entry *it = entries_.find(dir)) {
                if (*it != E_DIR)
                    fail("\"" + shown(p) + "\" lies below \"" + shown(dir) + "\", which is not a directory");
                break;
            }
            missing_from = k;
        }
        for (size_t m = missing_from; m < p.size(); m = p.find('/', m + 1))
            entries_.emplace(p.substr(0, m), E_DIR);
        if (slash != std::string_view::npos && slash > 0) last_parent_ = p.substr(0, slash);
        auto r = entries_.emplace(p, e);
        if (!r.second) {
            if (*r.first == E_DIR && e == E_DIR) return;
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
    void read_children(const json &list, const char *tree, Nodes &nodes, int self, int depth,
                       ReadChild read) {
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
    struct KProp;
    void kernel_prop(std::string_view name, const json &v, sif_di_prop &p, KProp &kp);
    void kprop_bytes(const json &j, sif_di_prop &p, KProp &kp);
    void kprop_ints(const json *items, size_t n, sif_di_prop &p, KProp &kp);
    void kprop_strings(const json *items, size_t n, sif_di_prop &p, KProp &kp);
    void kprop_typed(const json &v, sif_di_prop &p, KProp &kp);
    void kprop_tagged(const json &v, sif_di_prop &p, KProp &kp);
    void devices(const json &j);
    void device(std::string_view path, const json &j, Device &d);
    template <size_t N>
    void record(const json &j, uint8_t *r, const RecordField (&fields)[N]);
    void dkinfo(const json &j, Device &d);
    void mtget(const json &j, Device &d);
    void dlpi(std::string_view path, const json &j, Device &d);
    void dlpi_ppa_field(std::string_view k, const json &v, DlpiPpa &p);
    void dlpi_reply(const json &j, DlpiReply &r);
    void ether(const json &j, uint8_t out[6]);
    void links(const json &j);
    void dirs(const json &j);
    void files(const json &j);
    void linux_facts(const json &j);
    void fact_entry(const json &j, int kind, int depth);
    void path_to_inst(const json &j);
    void mounts(const json &j);
    void network(const json &j);
    void kmem(const json &j);
    void ksyms(const json &j);
    void faults(const json &j);
    void check_links();
    enum Resolved { R_FOUND, R_MISSING, R_CLIMBS, R_LOOP };
    Resolved resolve(std::string_view dir, std::string_view target, const StringTable<const Link *> &links);
    void finish_kernel();

    // The kernel tree while it is read: indexes, made into pointers at the end,
    // as are the places of texts and integers in the snapshot's pools.
    struct KNode {
        int child = -1, sibling = -1, first_prop = -1;
        long binding = -1, bus_addr = -1;  // offsets into the text pool, -1: none
    };
    struct KProp {
        int next = -1;
        size_t name = 0;    // offset into the text pool
        long strings = -1;  // offset into the text pool, -1: none
        long ints = -1;     // offset into the integer pool, -1: none
        long bytes = -1;    // offset into the text pool, -1: none
    };
    std::vector<KNode> knodes_;
    std::vector<KProp> kprops_;
    const json *links_json_ = nullptr;

    size_t pool_text(std::string_view s) {
        std::vector<char> &pool = m_.snap->text_pool;
        size_t at = pool.size();
        pool.insert(pool.end(), s.begin(), s.end());
        pool.push_back('\0');
        return at;
    }
};

// ---- top level ---------------------------------------------------------------

// The sections in the order they are read, whatever the file's order,
// because links are checked against everything else the file places.
const Loader::Section Loader::sections[] = {
    {"format", &Loader::format},
    {"description", &Loader::description},
    {"standard_dirs", &Loader::standard_dirs_key},
    {"sysinfo", &Loader::sysinfo},
    {"clock", &Loader::clock},
    {"processors", &Loader::processors},
    {"firmware", &Loader::firmware},
    {"kernel", &Loader::kernel},
    {"kmem", &Loader::kmem},
    {"ksyms", &Loader::ksyms},
    {"devices", &Loader::devices},
    {"dirs", &Loader::dirs},
    {"files", &Loader::files},
    {"linux", &Loader::linux_facts},
    {"path_to_inst", &Loader::path_to_inst},
    {"mounts", &Loader::mounts},
    {"network", &Loader::network},
    {"faults", &Loader::faults},
    {"links", &Loader::links},
};

void Loader::read(const json &top) {
    object(top);
    for (auto it = top.begin(); it != top.end(); ++it) {
        bool known = false;
        for (const Section &sec : sections) known = known || it.key() == sec.key;
        if (!known) {
            Scope s(*this, it.key());
            unknown_key(it.key());
        }
    }
    prepare_entries(top);
    for (const Section &sec : sections) {
        auto it = top.find(sec.key);
        if (it == top.end()) continue;
        Scope s(*this, sec.key);
        (this->*sec.read)(*it);
    }
    implied_devices();
    if (links_json_ != nullptr) {
        Scope s(*this, "links");
        check_links();
    }
    if (m_.faults[F_DI_INIT] == 0) m_.faults[F_DI_INIT] = m_.di_init_error;
}

void Loader::format(const json &v) {
    if (integer(v, 1, 1) != 1) fail("unsupported format");
}

void Loader::description(const json &v) { text(v, 1 << 20); }

void Loader::standard_dirs_key(const json &v) { m_.standard_dirs = boolean(v); }

// The standard directories are known before anything else is placed, so
// that nothing can be described where one of them stands.
void Loader::prepare_entries(const json &top) {
    if (auto sd = top.find("standard_dirs"); sd != top.end()) {
        Scope s(*this, "standard_dirs");
        m_.standard_dirs = boolean(*sd);
    }
    // Room for every path placed and about one parent directory in five.
    size_t placed = 64;
    for (const char *k : {"devices", "links", "files", "dirs"})
        if (auto it = top.find(k); it != top.end()) placed += it->size();
    entries_.reserve(placed + placed / 4);
    if (m_.standard_dirs)
        for (const char *d : standard_dirs) entries_.emplace(d, E_DIR);
}

// Devices that a section implies but the description did not list.
void Loader::implied_devices() {
    auto implied = [&](const char *p, DeviceKind kind) {
        const Entry *e = entries_.find(p);
        if (e == nullptr)
            place(p, E_DEVICE);
        else if (*e != E_DEVICE)
            fail("\"" + std::string(p) + "\" is a device node and cannot be described otherwise");
        // A described node of that name only gets its kind.
        auto known =
            std::find_if(m_.devices.begin(), m_.devices.end(), [&](const Device &x) { return x.path == p; });
        Device &d = known != m_.devices.end() ? *known : m_.devices.emplace_back();
        d.path = p;
        d.kind = kind;
    };
    if (m_.fw.present) implied("/dev/openprom", DEV_OPENPROM);
    if (m_.has_kmem) implied("/dev/kmem", DEV_KMEM);
    if (m_.has_ksyms) implied("/dev/ksyms", DEV_KSYMS);
}

void Loader::sysinfo(const json &j) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        int k = key_index(sysinfo_keys, it.key());
        if (k < 0) unknown_key(it.key());
        if (it->is_null()) continue;
        m_.sysinfo[k] = ctext(*it, 1024);
        m_.has_sysinfo[k] = true;
    }
}

void Loader::clock(const json &j) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        if (it.key() != "now") unknown_key(it.key());
        // ctime's text must keep a four-digit year.
        m_.clock_now = integer(*it, 0, 253402300799LL);
        m_.clock_given = true;
    }
}

void Loader::processors(const json &j) {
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
            std::string_view key = it.key();
            if (key == "id") {
                id = static_cast<int>(integer(*it, 0, std::numeric_limits<int>::max()));
                has_id = true;
            } else if (key == "state") {
                if (it->is_string()) {
                    std::string_view st = it->text();
                    if (st == "online")
                        pr.state = P_ONLINE;
                    else if (st == "offline")
                        pr.state = P_OFFLINE;
                    else if (st == "poweroff")
                        pr.state = P_POWEROFF;
                    else
                        fail("unknown processor state \"" + shown(st) +
                             "\" (a state is online, offline, poweroff or a number)");
                } else {
                    pr.state = static_cast<int>(
                        integer(*it, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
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
        if (!has_id) fail("a processor needs an \"id\"");
        if (!m_.processors.emplace(id, std::move(pr)).second)
            fail("processor id " + std::to_string(id) + " is listed twice");
    }
}

// ---- firmware ------------------------------------------------------------------

int prom_request(std::string_view name) {
    static constexpr const char *names[PR_COUNT] = {"OPROMNEXT", "OPROMCHILD", "OPROMGETPROP", "OPROMNXTPROP",
                                                    "OPROMGETCONS"};
    for (int i = 0; i < PR_COUNT; i++)
        if (name == names[i]) return i;
    return -1;
}

void Loader::firmware(const json &j) {
    object(j);
    m_.fw.present = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view key = it.key();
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
                if (req < 0) fail("unknown OpenPROM request \"" + shown(r.key()) + "\"");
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

int Loader::prom_node(const json &j, int parent, int depth) {
    object(j);
    if (m_.fw.nodes.size() >= max_prom_nodes)
        fail("more than " + std::to_string(max_prom_nodes) + " firmware nodes");
    int self = static_cast<int>(m_.fw.nodes.size());
    m_.fw.nodes.emplace_back();
    m_.fw.nodes[self].parent = parent;
    const json *children = nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view key = it.key();
        if (key == "props") {
            object(*it);
            if (it->size() > max_node_props)
                fail("more than " + std::to_string(max_node_props) + " properties in one node");
            std::vector<PromProp> props;
            props.reserve(it->size());
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                std::string_view name = p.key();
                if (name.empty()) fail("a firmware property needs a name");
                if (name.size() > 255) fail("property name longer than 255 characters");
                if (name.find('\0') != std::string::npos) fail("property name holds a NUL character");
                check_integer_nature(name, *p);
                props.push_back(PromProp{std::string(name), prom_value(*p)});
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

std::string Loader::prom_int_list(const json &items) {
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
std::string Loader::prom_value(const json &v) {
    std::string out = prom_bytes(v);
    if (out.size() > OPROMMAXPARAM) fail("value longer than " + std::to_string(OPROMMAXPARAM) + " bytes");
    return out;
}

std::string Loader::prom_bytes(const json &v) {
    std::string out;
    if (v.is_string()) {
        std::string_view t = v.text();
        out.reserve(t.size() + 1);
        out.append(t);
        out += '\0';
        return out;
    }
    if (v.is_boolean()) {
        if (!v.boolean()) fail("false is not a value: leave the property out");
        return out;
    }
    if (v.is_number()) {
        append32(out, word(v));
        return out;
    }
    if (v.is_array()) {
        if (v.empty()) fail("an empty list is ambiguous: write true, {\"texts\": []} or {\"ints\": []}");
        bool any_number = false;
        for (const json &e : v) any_number = any_number || e.is_number();
        if (any_number) return prom_int_list(v);
        for (size_t i = 0; i < v.size(); i++) {
            Scope s(*this, i);
            out += view(v[i], 32768);
            out += '\0';
        }
        return out;
    }
    if (!v.is_object()) wrong(v, "a property value");
    if (v.size() != 1)
        fail("a typed value has exactly one of \"text\", \"texts\", \"int\", \"ints\", \"bytes\", \"empty\"");
    auto it = v.begin();
    Scope s(*this, it.key());
    std::string_view k = it.key();
    if (k == "text") {
        out = text(*it, 32768);
        out += '\0';
    } else if (k == "texts") {
        array(*it);
        for (size_t i = 0; i < it->size(); i++) {
            Scope e(*this, i);
            out += view((*it)[i], 32768);
            out += '\0';
        }
    } else if (k == "int") {
        append32(out, word(*it));
    } else if (k == "ints") {
        array(*it);
        out = prom_int_list(*it);
    } else if (k == "bytes") {
        out = hex(*it);
    } else if (k == "empty") {
        if (!boolean(*it)) fail("\"empty\" must be true");
    } else {
        unknown_key(k);
    }
    return out;
}

// ---- kernel tree -------------------------------------------------------------------

void Loader::kernel(const json &j) {
    object(j);
    m_.has_kernel = true;
    m_.snap = new Snapshot();
    bool has_root = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view key = it.key();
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
        kernel_node(json::empty_object(), 0);
    }
    finish_kernel();
}

int Loader::kernel_node(const json &j, int depth) {
    object(j);
    Snapshot &sn = *m_.snap;
    if (sn.nodes.size() >= 4000000) fail("more than 4000000 kernel nodes");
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
        std::string_view key = it.key();
        if (key == "binding" || key == "bus_addr") {
            if (it->is_null()) continue;
            long at = static_cast<long>(pool_text(cview(*it, 1024)));
            (key == "binding" ? knodes_[self].binding : knodes_[self].bus_addr) = at;
        } else if (key == "instance") {
            sn.nodes[self].instance = static_cast<int>(integer(*it, -1, std::numeric_limits<int>::max()));
        } else if (key == "driver") {
            sn.nodes[self].driver = boolean(*it) ? 1 : 0;
        } else if (key == "props") {
            object(*it);
            if (it->size() > max_node_props)
                fail("more than " + std::to_string(max_node_props) + " properties in one node");
            int prev = -1;
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                sif_di_prop prop{};
                KProp kp;
                kernel_prop(p.key(), *p, prop, kp);
                check_integer_nature(p.key(), *p);
                int k = static_cast<int>(sn.props.size());
                sn.props.push_back(prop);
                kprops_.push_back(kp);
                if (prev < 0)
                    knodes_[self].first_prop = k;
                else
                    kprops_[prev].next = k;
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

void Loader::kernel_prop(std::string_view name, const json &v, sif_di_prop &p, KProp &kp) {
    if (name.size() > 1024 || name.find('\0') != std::string_view::npos)
        fail("property name too long or holding a NUL character");
    kp.name = pool_text(name);
    p.nints = -1;
    p.nstrings = -1;
    p.nbytes = 0;
    if (v.is_boolean()) {
        if (!v.boolean()) fail("false is not a value: leave the property out");
        p.type = DI_PROP_TYPE_BOOLEAN;
        p.nints = 0;
        p.nstrings = 0;
    } else if (v.is_number()) {
        kprop_ints(&v, 1, p, kp);
    } else if (v.is_string()) {
        kprop_strings(&v, 1, p, kp);
    } else if (v.is_array()) {
        if (v.empty()) fail("an empty list is ambiguous: write {\"ints\": []} or {\"strings\": []}");
        bool any_number = false;
        for (const json &e : v) any_number = any_number || e.is_number();
        if (any_number)
            kprop_ints(v.data(), v.size(), p, kp);
        else
            kprop_strings(v.data(), v.size(), p, kp);
    } else if (!v.is_object()) {
        wrong(v, "a property value");
    } else if (v.find("type") != v.end()) {
        kprop_typed(v, p, kp);
    } else {
        kprop_tagged(v, p, kp);
    }
}

// A value held as bytes (byte, unknown and other-typed properties) keeps
// them, so that a description written back from the machine has them.
void Loader::kprop_bytes(const json &j, sif_di_prop &p, KProp &kp) {
    Snapshot &sn = *m_.snap;
    std::string b = hex(j);
    if (b.empty()) return;
    kp.bytes = static_cast<long>(sn.text_pool.size());
    sn.text_pool.insert(sn.text_pool.end(), b.begin(), b.end());
    p.nbytes = static_cast<int>(b.size());
}

// A single value is read as a list of one, so that a place in it is named
// as in a list (".../0").
void Loader::kprop_ints(const json *items, size_t n, sif_di_prop &p, KProp &kp) {
    Snapshot &sn = *m_.snap;
    size_t at = sn.int_pool.size();
    for (size_t i = 0; i < n; i++) {
        Scope s(*this, i);
        sn.int_pool.push_back(static_cast<int>(word(items[i])));
    }
    p.type = DI_PROP_TYPE_INT;
    p.nints = static_cast<int>(n);
    kp.ints = n > 0 ? static_cast<long>(at) : -1;
}

// The texts one after the other, each with its NUL, and one more NUL.
void Loader::kprop_strings(const json *items, size_t n, sif_di_prop &p, KProp &kp) {
    Snapshot &sn = *m_.snap;
    size_t at = sn.text_pool.size();
    for (size_t i = 0; i < n; i++) {
        Scope s(*this, i);
        std::string_view t = cview(items[i], 32768);
        sn.text_pool.insert(sn.text_pool.end(), t.begin(), t.end());
        sn.text_pool.push_back('\0');
    }
    sn.text_pool.push_back('\0');
    p.type = DI_PROP_TYPE_STRING;
    p.nstrings = static_cast<int>(n);
    kp.strings = static_cast<long>(at);
}

// {"type": CODE, "bytes": ...}: a type of no form of its own, with its bytes.
void Loader::kprop_typed(const json &v, sif_di_prop &p, KProp &kp) {
    long long code;
    {
        Scope s(*this, "type");
        code = integer(*v.find("type"), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (code >= DI_PROP_TYPE_BOOLEAN && code <= DI_PROP_TYPE_UNKNOWN)
            fail("type codes 0 to 4 are written in their own forms");
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        Scope s(*this, it.key());
        if (it.key() == "bytes")
            kprop_bytes(*it, p, kp);
        else if (it.key() != "type")
            unknown_key(it.key());
    }
    p.type = static_cast<int>(code);
}

// {"ints": [...]}, {"strings": [...]}, {"bytes": ...} or {"unknown": ...}.
void Loader::kprop_tagged(const json &v, sif_di_prop &p, KProp &kp) {
    if (v.size() != 1)
        fail("a typed value has exactly one of \"ints\", \"strings\", \"bytes\", \"unknown\", or \"type\" "
             "with \"bytes\"");
    auto it = v.begin();
    Scope s(*this, it.key());
    std::string_view k = it.key();
    if (k == "ints") {
        array(*it);
        kprop_ints(it->data(), it->size(), p, kp);
    } else if (k == "strings") {
        array(*it);
        kprop_strings(it->data(), it->size(), p, kp);
    } else if (k == "bytes") {
        kprop_bytes(*it, p, kp);
        p.type = DI_PROP_TYPE_BYTE;
    } else if (k == "unknown") {
        kprop_bytes(*it, p, kp);
        p.type = DI_PROP_TYPE_UNKNOWN;
    } else {
        unknown_key(k);
    }
}

void Loader::finish_kernel() {
    Snapshot &sn = *m_.snap;
    char *texts = sn.text_pool.data();
    int *ints = sn.int_pool.data();
    for (size_t i = 0; i < sn.nodes.size(); i++) {
        const KNode &k = knodes_[i];
        sn.nodes[i].child = k.child >= 0 ? &sn.nodes[k.child] : nullptr;
        sn.nodes[i].sibling = k.sibling >= 0 ? &sn.nodes[k.sibling] : nullptr;
        sn.nodes[i].props = k.first_prop >= 0 ? &sn.props[k.first_prop] : nullptr;
        sn.nodes[i].binding = k.binding >= 0 ? texts + k.binding : nullptr;
        sn.nodes[i].bus_addr = k.bus_addr >= 0 ? texts + k.bus_addr : nullptr;
    }
    for (size_t i = 0; i < sn.props.size(); i++) {
        const KProp &k = kprops_[i];
        sn.props[i].next = k.next >= 0 ? &sn.props[k.next] : nullptr;
        sn.props[i].name = texts + k.name;
        sn.props[i].strings = k.strings >= 0 ? texts + k.strings : nullptr;
        sn.props[i].ints = k.ints >= 0 ? ints + k.ints : nullptr;
        sn.props[i].bytes = k.bytes >= 0 ? texts + k.bytes : nullptr;
    }
}

// ---- device nodes --------------------------------------------------------------------

void Loader::devices(const json &j) {
    static constexpr const char *prefixes[] = {"dev", "devices"};
    object(j);
    m_.devices.reserve(j.size() + 3);  // and the three a section may imply
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), prefixes, 2);
        place(it.key(), E_DEVICE);
        Device &d = m_.devices.emplace_back();
        d.path = it.key();
        device(it.key(), *it, d);
    }
}

void Loader::device(std::string_view path, const json &j, Device &d) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view key = it.key();
        // {"error": ERRNO} in place of an answer.
        auto error_only = [&](const json &v, int &err) {
            object(v);
            if (!v.contains("error")) fail("expected {\"error\": ERRNO}");
            for (auto f = v.begin(); f != v.end(); ++f) {
                Scope e(*this, f.key());
                if (f.key() != "error") unknown_key(f.key());
                err = errnum(*f);
            }
        };
        if (key == "char") {
            d.chr = boolean(*it);
        } else if (key == "open_error") {
            d.open_error = errnum(*it);
        } else if (key == "dkinfo" || key == "mtget") {
            // A record of the request's answer, or {"error": ERRNO}.
            bool dk = key == "dkinfo";
            (dk ? d.has_dkinfo : d.has_mtget) = true;
            object(*it);
            if (it->contains("error"))
                error_only(*it, dk ? d.dkinfo_error : d.mtget_error);
            else if (dk)
                dkinfo(*it, d);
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

// A record's fields by the key each has in the description (tables.h).
template <size_t N>
void Loader::record(const json &j, uint8_t *r, const RecordField (&fields)[N]) {
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        const RecordField *f = record_field(fields, it.key());
        if (f == nullptr) {
            unknown_key(it.key());
        } else if (f->width == 0) {
            std::string t = ctext(*it, 15);
            memcpy(r + f->at, t.data(), t.size());
        } else if (f->width == 2) {
            put16(r + f->at, half(*it));
        } else {
            put32(r + f->at, word(*it));
        }
    }
}

void Loader::dkinfo(const json &j, Device &d) { record(j, d.dkinfo, dkinfo_fields); }

void Loader::mtget(const json &j, Device &d) { record(j, d.mtget, mtget_fields); }

void Loader::ether(const json &j, uint8_t out[6]) {
    std::string s = ctext(j, 64);
    unsigned v[6];
    char tail;
    int n = sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail);
    bool ok = n == 6;
    // sscanf's %x also takes signs and "0x"; only plain hex digits and ':' are an address.
    for (char c : s) ok = ok && (isxdigit(static_cast<unsigned char>(c)) || c == ':');
    if (!ok) fail("\"" + shown(s) + "\" is not an Ethernet address (six hex bytes separated by ':')");
    for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(v[i]);
}

void Loader::dlpi_reply(const json &j, DlpiReply &r) {
    r = DlpiReply();
    if (j.is_string()) {
        std::string_view s = j.text();
        if (s == "ok")
            r.kind = DlpiReply::OK;
        else if (s == "none")
            r.kind = DlpiReply::NONE;
        else
            fail("a reply is \"ok\", \"none\" or an object, not \"" + shown(s) + "\"");
        return;
    }
    object(j);
    if (j.empty()) fail("an empty reply object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view k = it.key();
        bool exclusive = k == "error_ack" || k == "words" || k == "bytes";
        if (exclusive && j.size() != 1) fail("\"" + std::string(k) + "\" stands alone in a reply");
        if (k == "error_ack") {
            array(*it);
            if (it->size() != 2) fail("expected [dl_errno, unix_errno]");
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
            if (r.raw.size() > OPROMMAXPARAM) fail("reply longer than 32768 bytes");
        } else if (k == "bytes") {
            r.kind = DlpiReply::RAW;
            r.raw = hex(*it);
            if (r.raw.size() > OPROMMAXPARAM) fail("reply longer than 32768 bytes");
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

void Loader::dlpi_ppa_field(std::string_view k, const json &v, DlpiPpa &p) {
    if (k == "address") {
        ether(v, p.addr);
        p.has_addr = true;
    } else if (k == "attach") {
        dlpi_reply(v, p.attach);
        if (p.attach.set_len || p.attach.set_off)
            fail("\"length\" and \"offset\" belong to a phys_addr reply");
    } else if (k == "phys_addr") {
        dlpi_reply(v, p.phys);
        if (p.phys.set_ackprim) fail("\"ack_primitive\" belongs to an attach reply");
    } else {
        unknown_key(k);
    }
}

void Loader::dlpi(std::string_view path, const json &j, Device &d) {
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
        std::string_view k = it.key();
        if (k == "style") {
            continue;
        } else if (k == "putmsg_error") {
            dl.putmsg_error = errnum(*it);
        } else if (k == "getmsg_error") {
            dl.getmsg_error = errnum(*it);
        } else if (k == "ppas") {
            if (dl.style != 2) fail("\"ppas\" belong to a style-2 node");
            object(*it);
            for (auto p = it->begin(); p != it->end(); ++p) {
                Scope ps(*this, p.key());
                const std::string ppa(p.key());
                char *end = nullptr;
                errno = 0;
                unsigned long n = strtoul(ppa.c_str(), &end, 10);
                if (ppa.empty() || !isdigit(static_cast<unsigned char>(ppa[0])) || *end != '\0' ||
                    errno != 0 || n > 0xffffffffUL || ppa.size() > 10)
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
                fail("\"" + std::string(k) + "\" on a style-2 node belongs to one of its \"ppas\"");
            dlpi_ppa_field(k, *it, dl.self);
        } else {
            unknown_key(k);
        }
    }
}

// ---- files and links ----------------------------------------------------------------

void Loader::links(const json &j) {
    object(j);
    links_json_ = &j;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), mapped_prefixes, 5);
        Link l;
        l.path = std::string(it.key());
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
            if (target == &*it) fail("a link needs a \"target\"");
        }
        if (target != &*it) {
            Scope ts(*this, "target");
            l.target = ctext(*target, max_path);
        } else {
            l.target = ctext(*target, max_path);
        }
        if (l.target.empty()) fail("empty link target");
        place(it.key(), E_LINK);
        m_.links.push_back(std::move(l));
    }
}

// The pieces of a link target between its '/'s, as split("/" + target)
// gives them, pushed so that the first is on top of the stack.
void push_pieces(std::vector<std::string_view> &stack, std::string_view target) {
    size_t mark = stack.size();
    size_t i = 0;
    for (;;) {
        size_t k = target.find('/', i);
        if (k == std::string_view::npos) {
            stack.push_back(target.substr(i));
            break;
        }
        stack.push_back(target.substr(i, k - i));
        i = k + 1;
    }
    std::reverse(stack.begin() + static_cast<ptrdiff_t>(mark), stack.end());
}

/*
 * Follows a target from a directory ("" is the root, else "/a/b") through
 * the described links, as the kernel will once they are on disk. The texts
 * of the targets must outlive the walk.
 */
Loader::Resolved Loader::resolve(std::string_view dir, std::string_view target,
                                 const StringTable<const Link *> &links) {
    std::string cur(dir);
    std::vector<std::string_view> todo;
    push_pieces(todo, target);
    int hops = 0;
    while (!todo.empty()) {
        std::string_view c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (cur.empty()) return R_CLIMBS;
            cur.resize(cur.rfind('/'));
            continue;
        }
        size_t before = cur.size();
        cur += '/';
        cur += c;
        if (below_known_dir(cur)) continue;
        const Entry *e = entries_.find(cur);
        if (e == nullptr) return R_MISSING;
        if (*e == E_DIR) {
            known_dir_ = cur;
        } else if (*e == E_LINK) {
            if (++hops > 40) return R_LOOP;
            std::string_view next = (*links.find(cur))->target;
            cur.resize(before);
            push_pieces(todo, next);
        } else if (!todo.empty()) {
            return R_MISSING;  // a file where a directory is needed
        }
    }
    return R_FOUND;
}

void Loader::check_links() {
    // Absolute targets first become relative ones, so that they resolve
    // inside the system root.
    StringTable<const Link *> by_path(m_.links.size());
    for (Link &l : m_.links) {
        Scope s(*this, l.path);
        if (l.target[0] == '/') {
            std::string t = l.target;
            while (t.size() > 1 && t.back() == '/') t.pop_back();
            check_machine_path(t, mapped_prefixes, 5);
            std::string rel;
            for (size_t i = 1; i < static_cast<size_t>(std::count(l.path.begin(), l.path.end(), '/')); i++)
                rel += "../";
            l.target = rel + t.substr(1);
        }
        by_path.emplace(l.path, &l);
    }
    // Then every target is followed, links included, so that no chain of
    // links can lead out of the root, whatever the link says about itself.
    for (Link &l : m_.links) {
        Scope s(*this, l.path);
        std::string_view dir = std::string_view(l.path).substr(0, l.path.rfind('/'));
        switch (resolve(dir, l.target, by_path)) {
        case R_FOUND:
            break;
        case R_CLIMBS:
            fail("link target \"" + shown(l.target) + "\" climbs above the system root");
        case R_LOOP:
            if (!l.dangling) fail("link target \"" + shown(l.target) + "\" leads into a loop of links");
            break;
        case R_MISSING:
            if (!l.dangling) {
                // Name the place as the link's own text leads to it.
                std::string where(dir);
                std::string whole = "/" + l.target;
                for (std::string_view c : split(whole)) {
                    if (c == "..") {
                        if (!where.empty()) where.resize(where.rfind('/'));
                    } else if (!c.empty() && c != ".") {
                        where += '/';
                        where += c;
                    }
                }
                fail("link target \"" + shown(l.target) + "\" does not exist (" + shown(where) + ")");
            }
            break;
        }
    }
}

void Loader::dirs(const json &j) {
    array(j);
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        std::string_view p = machine_path(j[i], mapped_prefixes, 5);
        place(p, E_DIR);
        m_.dirs.push_back(std::string(p));
    }
}

void Loader::files(const json &j) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        check_machine_path(it.key(), mapped_prefixes, 5);
        FileSpec f;
        if (it->is_string()) {
            f.content = std::string(it->text());
        } else {
            object(*it);
            bool has_content = false;
            for (auto k = it->begin(); k != it->end(); ++k) {
                Scope ks(*this, k.key());
                if (k.key() == "text" || k.key() == "lines") {
                    if (has_content) fail("a file has one of \"text\" and \"lines\"");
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
                    // The system root is made by the host's own user: a file
                    // of it that is set-user-id, set-group-id or sticky, or
                    // that anyone may write, has no place in a description.
                    char shown_mode[8];
                    snprintf(shown_mode, sizeof shown_mode, "0%o", static_cast<unsigned>(f.mode));
                    if (f.mode > 0777)
                        fail(std::string("mode ") + shown_mode +
                             " sets the set-user-id, set-group-id or sticky bit; a file's mode is at most "
                             "0777");
                    if ((f.mode & 0002) != 0)
                        fail(std::string("mode ") + shown_mode +
                             " lets everyone write the file; a file's mode leaves out the others' write bit "
                             "(0002)");
                } else {
                    unknown_key(k.key());
                }
            }
        }
        place(it.key(), E_FILE);
        m_.files[std::string(it.key())] = std::move(f);
    }
}

// ---- the Linux facts ---------------------------------------------------------

/*
 * The "linux" section: an object of the top-level kinds of fact_kinds, each
 * a list of objects (one object for a single kind) whose keys are the
 * kind's properties and the lists of its child kinds. Kept in pre-order,
 * the kinds in the table's order whatever the file's, and served as the
 * file linux_facts_path, which no "files" entry may describe as well.
 */
void Loader::linux_facts(const json &j) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const FactKind &k : fact_kinds) known = known || (k.parent < 0 && it.key() == k.key);
        if (!known) {
            Scope s(*this, it.key());
            unknown_key(it.key());
        }
    }
    for (size_t k = 0; k < fact_kind_count; k++) {
        const FactKind &kind = fact_kinds[k];
        if (kind.parent >= 0) continue;
        auto it = j.find(kind.key);
        if (it == j.end()) continue;
        Scope s(*this, kind.key);
        if (kind.single) {
            fact_entry(*it, int(k), 1);
            continue;
        }
        array(*it);
        for (size_t i = 0; i < it->size(); i++) {
            Scope is(*this, i);
            fact_entry((*it)[i], int(k), 1);
        }
    }
    if (m_.linux_facts.entries.empty()) return;
    place(linux_facts_path, E_FILE);
    FileSpec f;
    f.content = render_linux_facts(m_.linux_facts);
    m_.files[linux_facts_path] = std::move(f);
}

void Loader::fact_entry(const json &j, int kind, int depth) {
    object(j);
    const FactKind &k = fact_kinds[kind];
    size_t at = m_.linux_facts.entries.size();
    m_.linux_facts.entries.push_back(FactEntry{kind, depth, {}});
    std::vector<std::pair<int, std::string>> props;
    std::vector<std::pair<int, const json *>> children;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        int p = -1;
        for (size_t i = 0; i < k.nprops; i++)
            if (it.key() == k.props[i].name) p = int(i);
        if (p < 0) {
            int c = -1;
            for (size_t i = 0; i < fact_kind_count; i++)
                if (fact_kinds[i].parent == kind && it.key() == fact_kinds[i].key) c = int(i);
            if (c < 0) unknown_key(it.key());
            array(*it);
            children.emplace_back(c, &*it);
            continue;
        }
        std::string v;
        switch (k.props[p].type) {
        case FT_TEXT:
            v = ctext(*it);
            break;
        case FT_NUMBER:
            v = std::to_string(integer(*it, 0, std::numeric_limits<long long>::max()));
            break;
        case FT_HEX:
            v = ctext(*it, 16);
            if (v.empty() || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                fail("expected 1 to 16 hexadecimal digits without \"0x\"");
            for (char &c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            break;
        case FT_CPUS:
            v = ctext(*it);
            if (v.find_first_not_of("0123456789,-") != std::string::npos)
                fail("expected a processor list such as \"0-7,16-23\"");
            break;
        case FT_NUMBERS:
            v = ctext(*it);
            if (v.find_first_not_of("0123456789 ") != std::string::npos)
                fail("expected decimal numbers separated by blanks, such as \"10 21\"");
            break;
        }
        props.emplace_back(p, std::move(v));
    }
    // Values in the table's order, so that the text is the same however the
    // file orders its keys.
    std::sort(props.begin(), props.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    m_.linux_facts.entries[at].props = std::move(props);
    std::sort(children.begin(), children.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[c, list] : children) {
        Scope s(*this, fact_kinds[c].key);
        for (size_t i = 0; i < list->size(); i++) {
            Scope is(*this, i);
            fact_entry((*list)[i], c, depth + 1);
        }
    }
}

void Loader::path_to_inst(const json &j) {
    array(j);
    FileSpec f;
    f.content = "#path_to_inst_bootstrap_1\n";
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        const json &e = j[i];
        array(e);
        if (e.size() != 3) fail("expected [\"PHYSICAL-PATH\", INSTANCE, \"DRIVER\"]");
        std::string_view path, drv;
        long long inst;
        {
            Scope a(*this, size_t(0));
            path = cview(e[0], max_path);
            if (path.find_first_of("\"\n") != std::string_view::npos)
                fail("a physical path holds no '\"' or newline");
        }
        {
            Scope a(*this, size_t(1));
            inst = integer(e[1], 0, std::numeric_limits<int>::max());
        }
        {
            Scope a(*this, size_t(2));
            drv = cview(e[2], 255);
            if (drv.empty() || drv.find_first_of("\" \t\n") != std::string_view::npos)
                fail("a driver name is a non-empty word");
        }
        char number[24];
        snprintf(number, sizeof number, "%lld", inst);
        f.content += '"';
        f.content += path;
        f.content += "\" ";
        f.content += number;
        f.content += " \"";
        f.content += drv;
        f.content += "\"\n";
    }
    place("/etc/path_to_inst", E_FILE);
    m_.files["/etc/path_to_inst"] = std::move(f);
}

void Loader::mounts(const json &j) {
    array(j);
    std::unordered_set<std::string> points;
    for (size_t i = 0; i < j.size(); i++) {
        Scope s(*this, i);
        object(j[i]);
        Mount mt;
        mt.fstype = "ufs";
        mt.options = "rw";
        auto field = [&](const json &v) {
            std::string t = ctext(v, 1024);
            /* The table's fields are tab-separated, one mount a line: a blank
               is plain text there, a tab or a newline would split the line. */
            if (t.empty() || t.find_first_of("\t\n") != std::string::npos)
                fail("a mount table field is a non-empty text without tabs or newlines");
            return t;
        };
        for (auto it = j[i].begin(); it != j[i].end(); ++it) {
            Scope k(*this, it.key());
            std::string_view key = it.key();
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
            for (std::string_view c : split(mt.mount_point))
                plain = plain && !c.empty() && c != "." && c != "..";
            if (!plain) fail("a mount point is a plain absolute path, not \"" + shown(mt.mount_point) + "\"");
        }
        if (!points.insert(mt.mount_point).second)
            fail("mount point \"" + shown(mt.mount_point) + "\" is listed twice");
        m_.mounts.push_back(std::move(mt));
    }
    place("/etc/mnttab", E_FILE);
}

// ---- network ------------------------------------------------------------------------

void Loader::network(const json &j) {
    object(j);
    auto ipv4 = [&](const std::string &s) {
        struct in_addr a;
        if (s.size() > 15 || inet_pton(AF_INET, s.c_str(), &a) != 1)
            fail("\"" + shown(s) + "\" is not a dotted IPv4 address");
        return static_cast<uint32_t>(a.s_addr);
    };
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        std::string_view key = it.key();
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
                        if (ifc.name.empty()) fail("an empty interface name");
                    } else if (f.key() == "address") {
                        ifc.addr = ipv4(ctext(*f, 64));
                        ifc.has_addr = true;
                    } else if (f.key() == "address_error") {
                        ifc.addr_error = errnum(*f);
                    } else {
                        unknown_key(f.key());
                    }
                }
                if (ifc.name.empty()) fail("an interface needs a \"name\"");
                if (!names.insert(ifc.name).second)
                    fail("interface \"" + shown(ifc.name) + "\" is listed twice");
                m_.interfaces.push_back(std::move(ifc));
            }
        } else if (key == "hosts") {
            object(*it);
            for (auto h = it->begin(); h != it->end(); ++h) {
                Scope hs(*this, h.key());
                uint32_t a = ipv4(std::string(h.key()));
                std::string name = ctext(*h, 255);
                if (name.empty()) fail("an empty host name");
                m_.hosts[a] = name;
            }
        } else {
            unknown_key(key);
        }
    }
}

// ---- kernel memory and symbols --------------------------------------------------------

void Loader::kmem(const json &j) {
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
        if (!has_addr || seg.bytes.empty()) fail("a segment needs an \"address\" and some \"bytes\"");
        m_.kmem.push_back(std::move(seg));
    }
    std::sort(m_.kmem.begin(), m_.kmem.end(),
              [](const KmemSegment &a, const KmemSegment &b) { return a.address < b.address; });
    for (size_t i = 1; i < m_.kmem.size(); i++)
        if (m_.kmem[i - 1].address + m_.kmem[i - 1].bytes.size() > m_.kmem[i].address)
            fail("segments overlap");
}

void Loader::ksyms(const json &j) {
    object(j);
    m_.has_ksyms = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        if (it.key().empty() || it.key().find('\0') != std::string_view::npos) fail("a symbol needs a name");
        m_.ksyms[std::string(it.key())] =
            static_cast<unsigned long>(integer(*it, 0, std::numeric_limits<int64_t>::max()));
    }
}

void Loader::faults(const json &j) {
    object(j);
    for (auto it = j.begin(); it != j.end(); ++it) {
        Scope s(*this, it.key());
        int k = key_index(fault_keys, it.key());
        if (k < 0) unknown_key(it.key());
        m_.faults[k] = errnum(*it);
    }
}

// "FILE: line L, column C: PLACE: WHAT", the form of every refusal and warning.
std::string message(const std::string &name, const char *text, size_t len, size_t offset,
                    const std::string &where, const std::string &what) {
    size_t line, col;
    line_column(text, len, offset, &line, &col);
    // A place hundreds of levels deep is shown by its two ends.
    std::string place = where;
    if (place.size() > 240) {
        size_t head = place.rfind('/', 120);
        size_t tail = place.find('/', place.size() - 120);
        if (head != std::string::npos && head > 0 && tail != std::string::npos && tail > head)
            place = place.substr(0, head) + "/..." + place.substr(tail);
    }
    return name + ": line " + std::to_string(line) + ", column " + std::to_string(col) + ": " + place + ": " +
           what;
}

std::unique_ptr<Machine> parse_text(const char *text, size_t len, size_t room, const std::string &name,
                                    std::string *err) {
    try {
        JsonDocument doc;
        JsonError je;
        const json *top = doc.parse(text, len, room, max_json_depth, &je);
        if (top == nullptr) {
            *err = message(name, text, len, je.offset, je.where, je.what);
            return nullptr;
        }
        auto m = std::make_unique<Machine>();
        m->file = name;
        Loader l(*m);
        try {
            l.machine(*top);
        } catch (const Refusal &r) {
            *err = message(name, text, len, r.offset, r.where, r.what);
            return nullptr;
        }
        for (const Refusal &w : l.warnings())
            m->warnings.push_back(message(name, text, len, w.offset, w.where, "warning: " + w.what));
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

}  // namespace

int errno_by_name(std::string_view name) {
    for (const ErrnoName &e : errno_names)
        if (name == e.name) return e.value;
    return 0;
}

std::unique_ptr<Machine> parse_machine(const char *text, size_t len, const std::string &name,
                                       std::string *err) {
    return parse_text(text, len, 0, name, err);
}

std::unique_ptr<Machine> read_machine(const char *path, std::string *err) {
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
        // Read straight into a buffer of the file's size and the parser's
        // padding, left uninitialised (the parser reads past the text's end
        // but never depends on those bytes), which spares the parser a copy;
        // a file that grows meanwhile is read to its end all the same.
        struct Fd {
            int fd;
            ~Fd() { ::close(fd); }
        } guard{fd};
        const size_t pad = JsonDocument::padding();
        size_t cap = static_cast<size_t>(st.st_size) + 1;
        std::unique_ptr<char[]> text(new char[cap + pad]);
        size_t have = 0;
        for (;;) {
            if (have == cap) {
                size_t bigger = cap * 2 + 65536;
                std::unique_ptr<char[]> more(new char[bigger + pad]);
                memcpy(more.get(), text.get(), have);
                text = std::move(more);
                cap = bigger;
            }
            ssize_t n = ::read(fd, text.get() + have, cap - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *err = name + ": cannot read: " + strerror(errno);
                return nullptr;
            }
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        std::unique_ptr<Machine> m = parse_text(text.get(), have, cap + pad, name, err);
        // A loaded file's warnings go to standard error too, like a refused
        // file's message; they stay on the machine for whoever loaded it.
        if (m)
            for (const std::string &w : m->warnings) fprintf(stderr, "configd: %s\n", w.c_str());
        return m;
    } catch (...) {
        *err = std::string(path != nullptr ? path : "(null)") + ": out of memory";
        return nullptr;
    }
}

}  // namespace sysif
