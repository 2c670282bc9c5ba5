// Writing a machine back as a description: reading what was written gives
// the same machine, record for record, for the bundled machines, the
// generator's, a description that uses every form of the format, and the
// machines the Linux probe describes (fake roots, this machine, real
// machines' dumps).
#include <string.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dumps.h"
#include "fakeroot.h"
#include "sysif/description/write.h"
#include "sysif/engine/machine_model.h"
#include "sysif/linux/probe.h"

#include "tools/gen_machine.h"

namespace {

using sysif::Machine;
namespace fs = std::filesystem;

// Opened in binary mode so the bytes reach the parser unchanged. A file that cannot be opened
// gives an empty string here rather than an error.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A parse failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The result is then null, so callers assert on it before they dereference it.
std::unique_ptr<Machine> parse(const std::string &text, const std::string &name) {
    std::string err;
    auto m = sysif::parse_machine(text.data(), text.size(), name, &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// Writes in two steps, machine to ordered JSON and JSON to text. A writer error is recorded but
// does not stop the test, and the text of whatever the document holds by then is returned.
std::string written(const Machine &m) {
    nlohmann::ordered_json d;
    std::string err;
    EXPECT_TRUE(sysif::write_machine(m, &d, &err)) << err;
    return sysif::description_text(d);
}

// ---- comparing two machines field by field; each difference is named ------

struct Diff {
    // Names of the fields that differ, in the order they were compared; an empty list means the
    // machines agree.
    std::vector<std::string> found;
    template <class T>
    void eq(const std::string &what, const T &a, const T &b) {
        // Keeps the first 20 names so that one early difference, such as a shifted list, does not
        // flood the test output. The limit cannot hide a mismatch, since the first one found is
        // always kept.
        if (!(a == b) && found.size() < 20) found.push_back(what);
    }
    // Gives one name per line, and exactly "" when nothing differed, which is what the callers
    // compare with.
    std::string text() const {
        std::string s;
        for (const std::string &f : found) s += f + "\n";
        return s;
    }
};

// Copies raw memory into a string so that fixed arrays and buffers can go through Diff::eq. The
// explicit length keeps zero bytes in the comparison.
std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// Compares every field whatever the kind says, so a value left behind in a field that the kind
// does not use also counts as a difference. The set_ flags are compared apart from the values, so
// a zero that was set differs from one that was not.
void reply(Diff &d, const std::string &w, const sysif::DlpiReply &a, const sysif::DlpiReply &b) {
    d.eq(w + " kind", a.kind, b.kind);
    d.eq(w + " error_ack", std::make_pair(a.dl_errno, a.unix_errno),
         std::make_pair(b.dl_errno, b.unix_errno));
    d.eq(w + " modifiers", std::vector<bool>{a.set_prim, a.set_ackprim, a.set_len, a.set_off},
         std::vector<bool>{b.set_prim, b.set_ackprim, b.set_len, b.set_off});
    d.eq(w + " values", std::vector<uint32_t>{a.prim, a.ackprim, a.len, a.off},
         std::vector<uint32_t>{b.prim, b.ackprim, b.len, b.off});
    d.eq(w + " short", a.short_n, b.short_n);
    d.eq(w + " raw", a.raw, b.raw);
}

// The address bytes are compared even when both sides say there is no address, so those bytes must
// be the same on both sides too.
void ppa(Diff &d, const std::string &w, const sysif::DlpiPpa &a, const sysif::DlpiPpa &b) {
    d.eq(w + " has address", a.has_addr, b.has_addr);
    d.eq(w + " address", bytes(a.addr, 6), bytes(b.addr, 6));
    reply(d, w + " attach", a.attach, b.attach);
    reply(d, w + " phys_addr", a.phys, b.phys);
}

// Walks two device trees in step: the loop follows siblings and recursion follows children. The
// name grows by one index per level, so the second child of the root is reported as "kernel/0/1".
void kernel_node(Diff &d, const std::string &w, const sif_di_node *a, const sif_di_node *b) {
    // Goes on while either list has a node, so that a longer sibling list on one side is noticed
    // and not cut off silently.
    for (int i = 0; a != nullptr || b != nullptr; i++) {
        std::string here = w + "/" + std::to_string(i);
        // With only one node left there is nothing to pair it with. The difference is recorded and
        // the rest of this sibling list is left out.
        if (a == nullptr || b == nullptr) {
            d.eq(here + " present", a != nullptr, b != nullptr);
            return;
        }
        // Keeps a null pointer apart from text: null gives "null", an empty string gives "=", and
        // the text "null" gives "=null".
        auto str = [](const char *s) { return s ? std::string("=") + s : std::string("null"); };
        d.eq(here + " binding", str(a->binding), str(b->binding));
        d.eq(here + " bus_addr", str(a->bus_addr), str(b->bus_addr));
        d.eq(here + " instance", a->instance, b->instance);
        d.eq(here + " driver", a->driver, b->driver);
        const sif_di_prop *p = a->props, *q = b->props;
        // Properties are paired by position, not by name, so their order is part of what must
        // survive. The loop ends with the shorter list; the check after it catches what is left
        // over.
        for (; p != nullptr && q != nullptr; p = p->next, q = q->next) {
            std::string pw = here + " prop " + p->name;
            d.eq(pw + " name", std::string(p->name), std::string(q->name));
            d.eq(pw + " type", p->type, q->type);
            d.eq(pw + " counts", std::make_pair(p->nints, p->nstrings),
                 std::make_pair(q->nints, q->nstrings));
            // The values are read only when both counts agree, so neither buffer is read past its
            // end. Unequal counts have already been reported above.
            if (p->nints > 0 && p->nints == q->nints)
                d.eq(pw + " ints", bytes(p->ints, sizeof(int) * p->nints),
                     bytes(q->ints, sizeof(int) * q->nints));
            if (p->nstrings >= 0 && p->nstrings == q->nstrings) {
                // The strings lie back to back, each with its ending zero, so the total length has
                // to be found by stepping through them. For "a", "" and "b" the offset n goes 0,
                // 2, 3, 5, and five bytes are compared.
                size_t n = 0, m = 0;
                for (int k = 0; k < p->nstrings; k++) {
                    n += strlen(p->strings + n) + 1;
                    m += strlen(q->strings + m) + 1;
                }
                d.eq(pw + " strings", bytes(p->strings, n), bytes(q->strings, m));
            }
            // A property without bytes has a null pointer here, and a string must not be built
            // from null, so "" stands in for it.
            d.eq(pw + " bytes", bytes(p->bytes ? p->bytes : "", size_t(p->nbytes)),
                 bytes(q->bytes ? q->bytes : "", size_t(q->nbytes)));
        }
        // At least one pointer is null after the loop. Both are null only when the lists were
        // equally long, so this compares the lengths without counting.
        d.eq(here + " property count", p == nullptr, q == nullptr);
        // The children carry this node's name as their prefix; the sibling loop then goes on at
        // the present level.
        kernel_node(d, here, a->child, b->child);
        a = a->sibling;
        b = b->sibling;
    }
}

// Lists are compared by size first and then element by element up to the shorter one, so a missing
// record shows up as a count and nothing is read out of range. Names are taken from the first
// machine. A field that is not compared here can be lost by the writer without this function
// noticing, so new machine fields need a line here.
std::string compare(const Machine &a, const Machine &b) {
    Diff d;
    for (int k = 0; k < sysif::SK_COUNT; k++) {
        // The flag is compared besides the text, since a value given as empty and one not given at
        // all could hold the same text.
        d.eq("sysinfo " + std::to_string(k), a.has_sysinfo[k], b.has_sysinfo[k]);
        d.eq("sysinfo text " + std::to_string(k), a.sysinfo[k], b.sysinfo[k]);
    }
    d.eq("clock given", a.clock_given, b.clock_given);
    d.eq("clock", a.clock_now, b.clock_now);
    d.eq("processor count", a.processors.size(), b.processors.size());
    // Both containers are walked in step and the ids compared as well, since equal counts can hide
    // different ids. After one id that differs the pairs stay shifted, so the entries behind it
    // may be reported too.
    for (auto i = a.processors.begin(), j = b.processors.begin();
         i != a.processors.end() && j != b.processors.end(); ++i, ++j) {
        std::string w = "processor " + std::to_string(i->first);
        d.eq(w + " id", i->first, j->first);
        d.eq(w + " state", i->second.state, j->second.state);
        d.eq(w + " type", i->second.type + "/" + i->second.fpu, j->second.type + "/" + j->second.fpu);
        d.eq(w + " clock", i->second.clock_mhz, j->second.clock_mhz);
    }
    const sysif::Firmware &f = a.fw, &g = b.fw;
    d.eq("firmware present", f.present, g.present);
    d.eq("firmware open", std::make_pair(f.open_error, f.busy_tries),
         std::make_pair(g.open_error, g.busy_tries));
    d.eq("console flags", f.console_flags, g.console_flags);
    // These arrays are compared as a whole, so an error set for any request counts, without a list
    // of the requests here.
    d.eq("request errors", bytes(f.request_errors, sizeof f.request_errors),
         bytes(g.request_errors, sizeof g.request_errors));
    d.eq("firmware node count", f.nodes.size(), g.nodes.size());
    for (size_t i = 0; i < f.nodes.size() && i < g.nodes.size(); i++) {
        const sysif::PromNode &n = f.nodes[i], &o = g.nodes[i];
        std::string w = "firmware node " + std::to_string(i);
        // The links are node numbers, so comparing them checks the shape of the tree without
        // walking it. It also means that reading back must number the nodes in the same order.
        d.eq(w + " links", std::vector<int>{n.id, n.parent, n.child, n.sibling},
             std::vector<int>{o.id, o.parent, o.child, o.sibling});
        d.eq(w + " errors", bytes(n.errors, sizeof n.errors), bytes(o.errors, sizeof o.errors));
        d.eq(w + " property count", n.props.size(), o.props.size());
        // Properties are paired by position, as with the kernel tree, so a changed order is a
        // difference even when names and values are all there.
        for (size_t p = 0; p < n.props.size() && p < o.props.size(); p++) {
            d.eq(w + " property " + n.props[p].name, n.props[p].name, o.props[p].name);
            d.eq(w + " value of " + n.props[p].name, n.props[p].value, o.props[p].value);
        }
    }
    d.eq("firmware ids", f.by_id, g.by_id);
    d.eq("kernel", std::make_pair(a.has_kernel, a.di_init_error),
         std::make_pair(b.has_kernel, b.di_init_error));
    // Whether there is a snapshot is compared first; its contents are looked at only when both
    // machines have one.
    d.eq("snapshot", a.snap != nullptr, b.snap != nullptr);
    if (a.snap && b.snap) {
        d.eq("kernel node count", a.snap->nodes.size(), b.snap->nodes.size());
        // Node 0 is the root, from which the walk reaches the others through child and sibling
        // pointers. An empty snapshot has no node 0, hence the test.
        if (!a.snap->nodes.empty() && !b.snap->nodes.empty())
            kernel_node(d, "kernel", &a.snap->nodes[0], &b.snap->nodes[0]);
    }
    d.eq("device count", a.devices.size(), b.devices.size());
    // Devices are paired by index, so the writer has to keep their order, not just the set of
    // paths.
    for (size_t i = 0; i < a.devices.size() && i < b.devices.size(); i++) {
        const sysif::Device &x = a.devices[i], &y = b.devices[i];
        std::string w = "device " + x.path;
        d.eq(w + " path", x.path, y.path);
        d.eq(w + " kind", x.kind, y.kind);
        d.eq(w + " char/open", std::make_pair(x.chr, x.open_error), std::make_pair(y.chr, y.open_error));
        // The flag, the error and the raw record go into one tuple, so any of the three is
        // reported under the one name "dkinfo". The record is compared to its full size, including
        // bytes that no field of the description may name.
        d.eq(w + " dkinfo", std::make_tuple(x.has_dkinfo, x.dkinfo_error, bytes(x.dkinfo, sizeof x.dkinfo)),
             std::make_tuple(y.has_dkinfo, y.dkinfo_error, bytes(y.dkinfo, sizeof y.dkinfo)));
        d.eq(w + " mtget", std::make_tuple(x.has_mtget, x.mtget_error, bytes(x.mtget, sizeof x.mtget)),
             std::make_tuple(y.has_mtget, y.mtget_error, bytes(y.mtget, sizeof y.mtget)));
        d.eq(w + " drivetype", std::make_tuple(x.has_drivetype, x.drivetype_error, x.drivetype),
             std::make_tuple(y.has_drivetype, y.drivetype_error, y.drivetype));
        d.eq(w + " volname", std::make_pair(x.has_volname, x.volname),
             std::make_pair(y.has_volname, y.volname));
        d.eq(w + " dlpi", x.dlpi != nullptr, y.dlpi != nullptr);
        // The DLPI part is optional and reached through a pointer; a device that has it on one
        // side only was reported just above.
        if (x.dlpi && y.dlpi) {
            const sysif::Dlpi &p = *x.dlpi, &q = *y.dlpi;
            d.eq(w + " style", p.style, q.style);
            d.eq(w + " msg errors", std::make_pair(p.putmsg_error, p.getmsg_error),
                 std::make_pair(q.putmsg_error, q.getmsg_error));
            d.eq(w + " ppa count", p.ppas.size(), q.ppas.size());
            // Walks both sets of units by key and compares the key too, as for the processors. The
            // device's own unit, self, is held outside the set and needs its own comparison below.
            for (auto s = p.ppas.begin(), t = q.ppas.begin(); s != p.ppas.end() && t != q.ppas.end();
                 ++s, ++t) {
                d.eq(w + " ppa number", s->first, t->first);
                ppa(d, w + " ppa " + std::to_string(s->first), s->second, t->second);
            }
            ppa(d, w + " self", p.self, q.self);
        }
    }
    d.eq("link count", a.links.size(), b.links.size());
    // Path, target and the dangling mark are compared together, so a link whose target text was
    // rewritten on reading back is seen here.
    for (size_t i = 0; i < a.links.size() && i < b.links.size(); i++)
        d.eq("link " + a.links[i].path,
             std::make_tuple(a.links[i].path, a.links[i].target, a.links[i].dangling),
             std::make_tuple(b.links[i].path, b.links[i].target, b.links[i].dangling));
    d.eq("dirs", a.dirs, b.dirs);
    d.eq("file count", a.files.size(), b.files.size());
    // The mode is part of the tuple, so a file given with its own mode has to come back with it,
    // not just with its text.
    for (auto i = a.files.begin(), j = b.files.begin(); i != a.files.end() && j != b.files.end(); ++i, ++j)
        d.eq("file " + i->first, std::make_tuple(i->first, i->second.content, i->second.mode),
             std::make_tuple(j->first, j->second.content, j->second.mode));
    d.eq("mount count", a.mounts.size(), b.mounts.size());
    for (size_t i = 0; i < a.mounts.size() && i < b.mounts.size(); i++) {
        const sysif::Mount &x = a.mounts[i], &y = b.mounts[i];
        d.eq("mount " + x.mount_point, std::make_tuple(x.special, x.mount_point, x.fstype, x.options, x.time),
             std::make_tuple(y.special, y.mount_point, y.fstype, y.options, y.time));
        d.eq("mount sizes " + x.mount_point,
             std::vector<unsigned long>{x.block_size, x.blocks, x.bfree, x.bavail},
             std::vector<unsigned long>{y.block_size, y.blocks, y.bfree, y.bavail});
    }
    d.eq("interface count", a.interfaces.size(), b.interfaces.size());
    for (size_t i = 0; i < a.interfaces.size() && i < b.interfaces.size(); i++) {
        const sysif::Interface &x = a.interfaces[i], &y = b.interfaces[i];
        d.eq("interface " + x.name, std::make_tuple(x.name, x.has_addr, x.addr, x.addr_error),
             std::make_tuple(y.name, y.has_addr, y.addr, y.addr_error));
    }
    d.eq("hosts", a.hosts, b.hosts);
    // The two flags are held apart from the segments and symbols, so a machine with an empty kmem
    // section is told from one without the section.
    d.eq("kmem", std::make_pair(a.has_kmem, a.has_ksyms), std::make_pair(b.has_kmem, b.has_ksyms));
    d.eq("kmem segment count", a.kmem.size(), b.kmem.size());
    for (size_t i = 0; i < a.kmem.size() && i < b.kmem.size(); i++)
        d.eq("kmem segment " + std::to_string(i), std::make_pair(a.kmem[i].address, a.kmem[i].bytes),
             std::make_pair(b.kmem[i].address, b.kmem[i].bytes));
    d.eq("ksyms", a.ksyms, b.ksyms);
    d.eq("faults", bytes(a.faults, sizeof a.faults), bytes(b.faults, sizeof b.faults));
    d.eq("standard dirs", a.standard_dirs, b.standard_dirs);
    // The caller expects "" for equal machines; otherwise this is the list of differing names that
    // the failure message shows.
    return d.text();
}

// Reading what the writer made gives the same machine, and writing that
// again gives the same text.
void round_trip(const std::string &text, const std::string &name) {
    SCOPED_TRACE(name);
    auto m = parse(text, name);
    ASSERT_TRUE(m);
    std::string once = written(*m);
    auto again = parse(once, name + " (written)");
    // Shows only the start of the text, as the description of a whole machine can be very long.
    ASSERT_TRUE(again) << once.substr(0, 2000);
    EXPECT_EQ(compare(*m, *again), "");
    // Comparing the two texts also covers anything the writer puts out that compare has no line
    // for.
    EXPECT_EQ(written(*again), once);
}

TEST(Write, BundledMachinesReadBackTheSame) {
    int n = 0;
    for (const auto &e : fs::directory_iterator(std::string(CONFIGD_SOURCE_DIR) + "/machines")) {
        // Other files in the directory are not descriptions and are passed over.
        if (e.path().extension() != ".json") continue;
        round_trip(read_text(e.path()), e.path().filename());
        n++;
    }
    // Without this the test would pass when the directory holds no description at all.
    EXPECT_GT(n, 0);
}

// Each size has its own seed, which also goes into the trace name, so a failure tells which of the
// four machines it was. The smallest has one of everything but no tapes.
TEST(Write, GeneratedMachinesReadBackTheSame) {
    struct Size {
        long boards, processors, controllers, disks, tapes, interfaces, slices;
        uint64_t seed;
    };
    for (Size s : {Size{1, 1, 1, 1, 0, 1, 1, 1}, Size{2, 4, 2, 4, 1, 2, 1, 7}, Size{3, 6, 3, 3, 2, 3, 3, 42},
                   Size{8, 16, 6, 12, 4, 8, 2, 12345}}) {
        genmachine::Params p;
        p.boards = s.boards;
        p.processors = s.processors;
        p.controllers = s.controllers;
        p.disks = s.disks;
        p.tapes = s.tapes;
        p.interfaces = s.interfaces;
        p.slices = s.slices;
        p.seed = s.seed;
        round_trip(genmachine::generate(p).dump(), "generated seed " + std::to_string(s.seed));
    }
}

// Every form of the format, the unusual ones above all: each must come back
// as the same record.
const char every_form[] = R"({
  "format": 1, "standard_dirs": false,
  "sysinfo": {"hostname": "alpha.example.com", "machine": "sun4u", "platform": null, "hw_serial": "123"},
  "clock": {"now": 1234567890},
  "processors": [{"id": 0, "type": "vornv9", "fpu": "x", "clock_mhz": 400}, {"id": 2, "state": "offline"},
                 {"id": 5, "state": "poweroff"}, {"id": 7, "state": 9}],
  "firmware": {
    "busy_tries": 2, "open_error": "EIO", "console_flags": 0, "request_errors": {"OPROMGETCONS": "EIO"},
    "root": {"props": {"name": "QXRT,Mirova", "compatible": ["a", "b"], "empty-text": "", "two-empty": {"texts": ["", ""]},
                       "word": 7, "words": [0, "0xf0000000"], "zero": {"bytes": "00 00 00 00"}, "odd": {"bytes": "01 02 03"},
                       "high": {"bytes": "c3 a9 00"}, "flag": true, "tab": "a\tb"},
             "errors": {"OPROMNXTPROP": 5},
             "children": [{"props": {"name": "cpu"}, "children": [{}]}, {"errors": {"OPROMCHILD": "EIO"}}]}
  },
  "kernel": {"di_init_error": "ENOMEM", "root": {"binding": "root", "instance": 0, "children": [
    {"binding": "sd", "bus_addr": "3,0", "instance": 3, "driver": false,
     "props": {"target": 3, "neg": -1, "ids": [1, 2, 3], "none": {"ints": []}, "s": "SEAGATE", "ss": ["a", "", "b"],
               "nos": {"strings": []}, "b": true, "blob": {"bytes": "dead"}, "odd": {"unknown": "00"},
               "strange": {"type": 9, "bytes": ""}, "other": {"type": -7, "bytes": "00 ff 10"},
               "raw": {"unknown": "7f 00 80 01 02"}, "": 1}},
    {"binding": null, "instance": -1}]}},
  "kmem": [{"address": "0xf0010000", "bytes": "00 00 00 2a"}, {"address": 16, "bytes": "01"}],
  "ksyms": {"hz": "0xf0010000"},
  "devices": {
    "/devices/x/sd@3,0:c,raw": {"dkinfo": {"controller": "esp", "type": 4, "number": 2, "address": "0xffffffff",
        "space": 1, "priority": 2, "vector": 3, "drive": "sd", "unit": 3, "slave": 4, "partition": 2, "maxtransfer": 65535}},
    "/devices/x/sd@6,0:c,raw": {"open_error": "EBUSY", "volname": "cdrom0", "dkinfo": {"controller": "0123456789abcde"}},
    "/devices/x/sd@0,0:c,raw": {"dkinfo": {"error": "EIO"}},
    "/devices/pseudo/plain@0:x": {"char": false},
    "/devices/x/st@4,0:bn": {"mtget": {"type": "0x28", "status": 1, "error_reg": 2, "resid": 3, "fileno": 4,
        "blkno": 5, "flags": 1, "bf": 6}, "drivetype": "Exabyte EXB-8505"},
    "/devices/x/st@5,0:bn": {"mtget": {"error": "EIO"}, "drivetype": {"error": "EIO"}},
    "/devices/x/st@6,0:bn": {"mtget": {}},
    "/dev/kmem": {"open_error": "EACCES"},
    "/dev/hme": {"dlpi": {"getmsg_error": "EIO", "ppas": {
        "0": {"address": "8:0:20:aa:bb:cc"}, "1": {"attach": {"error_ack": [8, 0]}}, "2": {"attach": "none"},
        "3": {"attach": {"primitive": 99, "short": 0}}, "5": {"attach": {"ack_primitive": 12}},
        "6": {"phys_addr": {"length": 4, "offset": 4000}}, "8": {"phys_addr": {"error_ack": [18, 0]}},
        "9": {"phys_addr": {"words": [50, 6]}}, "10": {"phys_addr": {"bytes": "01 02"}}, "4294967295": {}}}},
    "/dev/xyz0": {"dlpi": {"address": "0:1:2:3:4:5", "phys_addr": "none"}},
    "/dev/abc1": {"dlpi": {"style": 2}},
    "/dev/le": {"dlpi": {"style": 1, "putmsg_error": 6}}
  },
  "dirs": ["/dev/cfg", "/var/opt/x"],
  "files": {"/etc/motd": "hello\n", "/etc/secret": {"text": "x", "mode": "0600"}, "/tmp/empty": ""},
  "path_to_inst": [["/x", 0, "esp"]],
  "mounts": [{"special": "/dev/dsk/c0t3d0s0", "mount_point": "/", "time": 939000000, "block_size": 512,
              "blocks": 9, "free": 8, "avail": 7},
             {"special": "swap", "mount_point": "/tmp", "fstype": "tmpfs", "options": "rw,size=1"}],
  "network": {"interfaces": [{"name": "lo0", "address": "127.0.0.1"}, {"name": "qfe1", "address_error": "EADDRNOTAVAIL"},
                             {"name": "xyz0"}],
              "hosts": {"10.1.2.3": "alpha.example.com"}},
  "faults": {"socket": "EMFILE", "lockf": "ENOLCK", "SIOCGIFNUM": 200},
  "links": {"/dev/rdsk/c0t3d0s2": "../../devices/x/sd@3,0:c,raw", "/dev/rmt/0bn": "/devices/x/st@4,0:bn",
            "/dev/rdsk/c9": {"target": "../../devices/gone@0:c,raw", "dangling": true},
            "/dev/rdsk/c8": {"target": "c0t3d0s2", "dangling": false}}
})";

TEST(Write, EveryFormReadsBackTheSame) {
    round_trip(every_form, "every form");
    // Sections left out and sections given but empty are tried apart, since compare looks at the
    // presence of the firmware, the kernel and kmem separately from their records.
    round_trip("{}", "empty");
    round_trip(R"({"firmware": {}, "kernel": {}, "kmem": [], "ksyms": {}, "network": {"hosts": {}}})",
               "empty sections");
}

// The forms the writer chooses: readable where the bytes allow it.
TEST(Write, ValuesTakeTheirReadableForm) {
    // Looks at the JSON itself, not at a machine read back: a writer that put everything out as
    // bytes could pass the round trip and still be unreadable.
    auto m = parse(every_form, "every form");
    ASSERT_TRUE(m);
    nlohmann::ordered_json d;
    std::string err;
    ASSERT_TRUE(sysif::write_machine(*m, &d, &err));
    const auto &props = d["firmware"]["root"]["props"];
    EXPECT_EQ(props["name"], "QXRT,Mirova");
    EXPECT_EQ(props["compatible"], nlohmann::ordered_json({"a", "b"}));
    EXPECT_EQ(props["empty-text"], "");
    // The second word was given as the text "0xf0000000" and comes back as a number. It is above
    // the largest signed 32-bit value, so it must be written unsigned or it would turn negative.
    EXPECT_EQ(props["words"], nlohmann::ordered_json({0u, 0xf0000000u}));
    // The four zero bytes given for "zero" come back as the word 0, the shorter form for the same
    // value.
    EXPECT_EQ(props["zero"], 0);
    // Three bytes do not fill a four-byte word, and these do not end in a zero byte like text, so
    // they stay bytes.
    EXPECT_EQ(props["odd"]["bytes"], "01 02 03");
    EXPECT_EQ(props["flag"], true);
    // Uses count and not [], because [] on a JSON object would add the missing key instead of
    // reporting it.
    EXPECT_EQ(d["devices"].count("/dev/openprom"), 0u)
        << "an implied node without behaviour is left to the loader";
    EXPECT_EQ(d["devices"]["/dev/kmem"]["open_error"], "EACCES");
    // The target was given as an absolute path. It comes back relative to the link's directory:
    // from /dev/rmt two steps up lead to the root, then down into devices.
    EXPECT_EQ(d["links"]["/dev/rmt/0bn"], "../../devices/x/st@4,0:bn");
    // Given as 0:1:2:3:4:5; the writer puts out two digits for each byte.
    EXPECT_EQ(d["devices"]["/dev/xyz0"]["dlpi"]["address"], "00:01:02:03:04:05");
    EXPECT_EQ(sysif::errno_name(EIO), "EIO");
    // A number without a name gives an empty string, so a caller can tell that it has to use the
    // number itself.
    EXPECT_EQ(sysif::errno_name(4000), "");
}

// Texts that JSON cannot hold are written all the same (each bad byte
// becomes U+FFFD) rather than lost with the whole description.
TEST(Write, InvalidUtf8IsReplacedNotRefused) {
    auto m = parse("{}", "empty");
    ASSERT_TRUE(m);
    // The byte is put straight into the machine, because a JSON description could not carry it in.
    // The literal is split because "\xffb" would be read as one longer hex escape.
    m->files["/etc/motd"].content = std::string("a\xff") + "b";
    std::string t = written(*m);
    ASSERT_NE(t, "");
    auto again = parse(t, "written");
    ASSERT_TRUE(again);
    // The bytes ef bf bd are U+FFFD in UTF-8. The neighbours a and b must still be there, so just
    // the one bad byte was replaced.
    EXPECT_EQ(again->files["/etc/motd"].content, "a\xef\xbf\xbd"
                                                 "b");
}

}  // namespace

namespace {

// The comparison itself sees a changed record, so that an empty answer above
// means the machines agree.
TEST(Write, ComparisonSeesAChangedRecord) {
    // The same text is parsed twice to get two separate machines, so that changes to b cannot
    // reach a. They must compare as equal before anything is changed.
    auto a = parse(every_form, "a"), b = parse(every_form, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare(*a, *b), "");
    // One change for each way of comparing: a firmware value by its string, a device record by its
    // raw bytes with a single bit flipped, and a kernel property by its integer, target going from
    // 3 to 4.
    b->fw.nodes[0].props[1].value += 'x';
    b->devices[0].dkinfo[57] ^= 1;
    b->snap->props[0].ints[0] = 4;
    std::string d = compare(*a, *b);
    // All three must be reported in one run, which also shows that the comparison goes on after
    // the first difference.
    EXPECT_NE(d.find("value of compatible"), std::string::npos) << d;
    EXPECT_NE(d.find("device /devices/x/sd@3,0:c,raw dkinfo"), std::string::npos) << d;
    EXPECT_NE(d.find("prop target ints"), std::string::npos) << d;
}

// Byte-typed, unknown-typed and other-typed kernel properties keep their
// bytes through the machine, and the writer writes them back.
TEST(Write, KernelPropertyBytesAreKept) {
    auto m = parse(every_form, "bytes");
    ASSERT_TRUE(m);
    // Collects the properties of all nodes by name. That works because each kernel property name
    // occurs once in every_form; a second one of the same name would replace the first.
    std::map<std::string, std::string> held;
    for (const sif_di_prop &p : m->snap->props)
        held[p.name] = std::string(p.bytes != nullptr ? p.bytes : "", size_t(p.nbytes));
    // The lengths are given explicitly, since several of these values hold zero bytes at which a
    // plain literal would end.
    EXPECT_EQ(held["blob"], std::string("\xde\xad", 2));
    EXPECT_EQ(held["odd"], std::string("\x00", 1));
    EXPECT_EQ(held["strange"], "");
    EXPECT_EQ(held["other"], std::string("\x00\xff\x10", 3));
    EXPECT_EQ(held["raw"], std::string("\x7f\x00\x80\x01\x02", 5));
    nlohmann::ordered_json out;
    std::string err;
    ASSERT_TRUE(sysif::write_machine(*m, &out, &err)) << err;
    const auto &props = out["kernel"]["root"]["children"][0]["props"];
    // The input had "dead" without a space; the writer separates the bytes, so the text differs
    // though the bytes do not. The extra parentheses keep the commas inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(props["blob"], (nlohmann::ordered_json{{"bytes", "de ad"}}));
    EXPECT_EQ(props["odd"], (nlohmann::ordered_json{{"unknown", "00"}}));
    // A type number without a name of its own is written beside the bytes, so that both can be
    // read back.
    EXPECT_EQ(props["other"], (nlohmann::ordered_json{{"type", -7}, {"bytes", "00 ff 10"}}));

    auto b = parse(every_form, "changed");
    ASSERT_TRUE(b);
    // Flips the lowest bit of the last of the five bytes, 02 to 03. Finding it shows that the
    // comparison does not stop at the zero byte earlier in the value.
    for (sif_di_prop &p : b->snap->props)
        if (std::string(p.name) == "raw") p.bytes[4] ^= 1;
    EXPECT_NE(compare(*m, *b).find("prop raw bytes"), std::string::npos);
}

}  // namespace

// ---- machines the Linux probe describes ---------------------------------------------

namespace {

// The probe's description of a root, with what is read live stored, as
// configd-capture makes it; "" when the probe could not read the root.
std::string probed_text(const std::string &root) {
    sysif::Reader r(root);
    sysif::InstanceMemory mem;
    sysif::ProbeResult res;
    std::string err;
    EXPECT_TRUE(sysif::probe_linux(r, mem, &res, &err)) << err;
    EXPECT_TRUE(sysif::freeze_live(r, res, &err)) << err;
    return res.description.dump();
}

const std::string PCI0 = "/sys/devices/pci0000:00";

// Fake roots of the shapes real machines have: virtio disks and interfaces
// with mounts, an AHCI controller with a disk and a CD-ROM, a SCSI adapter
// with a tape, and a device tree with two-cell processors.
TEST(Write, ProbedFakeRootsReadBackTheSame) {
    {
        // Each shape has a FakeRoot in its own block, so no file of one machine can turn up in the
        // next.
        FakeRoot fr;
        fr.small_machine();
        std::string blk = PCI0 + "/0000:00:02.0";
        fr.pci(blk, 0x1af4, 0x1042, 0x018000, "virtio-pci");
        // Two drivers are involved, as on a real system: virtio-pci is bound to the PCI function
        // and virtio_blk to the virtio device below it.
        fr.rlink(blk + "/virtio0/driver", "/sys/bus/virtio/drivers/virtio_blk");
        fr.disk(blk + "/virtio0/block/vda", "254:0", {{"vda1", {"254:1", 1}}});
        std::string net = PCI0 + "/0000:00:03.0";
        fr.pci(net, 0x1af4, 0x1041, 0x020000, "virtio-pci");
        fr.rlink(net + "/virtio1/driver", "/sys/bus/virtio/drivers/virtio_net");
        fr.net("eth0", net + "/virtio1", 2, 1, "52:54:00:12:34:56");
        // The loopback interface gets an empty device path, as there is no hardware behind it.
        fr.net("lo", "", 1, 772, "00:00:00:00:00:00");
        // The third field is the device number that ties a mount to a disk: 254:1 is the partition
        // vda1 made above. The proc mount has 0:5, which belongs to no disk here.
        fr.file("/proc/self/mountinfo", "20 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
                                        "21 20 0:5 / /proc rw - proc proc rw\n");
        round_trip(probed_text(fr.path()), "virtio");
    }
    {
        FakeRoot fr;
        fr.small_machine();
        std::string f = PCI0 + "/0000:00:1f.2";
        fr.pci(f, 0x8086, 0x2922, 0x010601, "ahci");
        // Each port of the controller is a SCSI host of its own, so the disk and the CD-ROM sit on
        // host0 and host1 and not side by side on one bus.
        fr.scsi_host(f + "/ata1/host0", "ahci");
        fr.scsi_host(f + "/ata2/host1", "ahci");
        // The last part of each path is host:channel:target:lun, and its first number must agree
        // with the host directory above it: 0:0:0:0 under host0, 1:0:0:0 under host1.
        std::string d0 = f + "/ata1/host0/target0:0:0/0:0:0:0", c1 = f + "/ata2/host1/target1:0:0/1:0:0:0";
        fr.scsi(d0, 0, "ATA", "DISK-A");
        fr.disk(d0 + "/block/sda", "8:0", {{"sda1", {"8:1", 1}}});
        fr.scsi(c1, 5, "OPTIC", "DVD-RW");
        fr.disk(c1 + "/block/sr0", "11:0");
        std::string a = PCI0 + "/0000:00:06.0";
        fr.pci(a, 0x9005, 0x8000, 0x010000, "aic7xxx");
        fr.scsi_host(a + "/host3", "aic7xxx");
        std::string t = a + "/host3/target3:0:4/3:0:4:0";
        fr.scsi(t, 1, "HP", "C5683A DDS4");
        fr.dir(t + "/scsi_tape/nst0");
        // As in sysfs, the class entry is a link to the directory under the device, so the tape
        // can be found by its class and traced back to its adapter.
        fr.rlink("/sys/class/scsi_tape/nst0", t + "/scsi_tape/nst0");
        fr.file("/proc/self/mountinfo", "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        round_trip(probed_text(fr.path()), "ahci and tape");
    }
    {
        FakeRoot fr;
        fr.cpus(2, "0-1");
        fr.meminfo(1024 * 1024);
        std::string b = "/sys/firmware/devicetree/base";
        fr.acme_board(b);
        for (int c : {0, 1}) {
            std::string n = b + "/cpus/cpu@" + std::to_string(c);
            // Device tree strings carry their ending zero in the file. The explicit length 4 keeps
            // it; without the length the string would stop before it.
            fr.file(n + "/device_type", std::string("cpu\0", 4));
            // The address takes two 32-bit cells, the high one first, so cpu@1 is written as 0, 1.
            fr.file(n + "/reg", dt_cells({0, uint32_t(c)}));
            // Two cells make one 64-bit number: 1 * 4294967296 + 705032704 = 5000000000. It does
            // not fit in 32 bits, so a reader that took just one of the cells would get a wrong
            // clock.
            fr.file(n + "/clock-frequency", dt_cells({1, 705032704}));
            // An empty file is a property that counts by being there, without a value.
            fr.file(n + "/arm,cpu-registers-not-fw-configured", "");
        }
        fr.file(b + "/memory@80000000/device_type", std::string("memory\0", 7));
        // Two cells of address and two of size: the memory starts at 0x80000000 and is 0x40000000
        // bytes long, which is 1 GiB.
        fr.file(b + "/memory@80000000/reg", dt_cells({0, 0x80000000u, 0, 0x40000000u}));
        fr.file(b + "/chosen/bootargs", std::string("console=ttyS0\0", 14));
        round_trip(probed_text(fr.path()), "device tree");
    }
}

// This machine, and real machines' dumps beside the clone when they are there.
TEST(Write, ProbedThisMachineReadsBackTheSame) { round_trip(probed_text("/"), "this machine"); }

// Skipped and not failed when there are no archives, since the dumps lie outside the source tree.
TEST(Write, RealMachineDumpsReadBackTheSame) {
    if (dumps::archives().empty()) GTEST_SKIP() << "no machine dumps at " << dumps::where();
    for (const std::string &archive : dumps::archives()) {
        // Used here only as a directory to unpack into; a new one for each archive keeps the
        // machines from mixing.
        FakeRoot into;
        std::string root = dumps::unpack(archive, into.path());
        // Unlike a failure inside round_trip, this one ends the whole test, so the archives after
        // it are not tried.
        ASSERT_FALSE(root.empty()) << archive;
        round_trip(probed_text(root), archive);
    }
}

}  // namespace
