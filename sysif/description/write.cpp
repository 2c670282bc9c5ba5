/*
 * sysif/description/write.cpp - a machine back into its description (docs/machine-format.md).
 *
 * Every record is written in a form the loader reads back into the same
 * record. Defaults are left out, so that a written description reads like
 * one written by hand; the few places where the loader fills in something
 * of its own (the device nodes that the firmware, kmem and ksyms sections
 * imply, the snapshot fault copied from the kernel section) are written so
 * that the loader fills in the same again.
 */
#include "sysif/description/write.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "sysif/description/tables.h"

namespace sysif {

using ojson = nlohmann::ordered_json;

namespace {

// An errno as a name where it has one, else as its number.
ojson errno_json(int e) {
    std::string n = errno_name(e);
    if (!n.empty()) return n;
    return e;
}

std::string hex_bytes(const std::string &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 3);
    for (size_t i = 0; i < b.size(); i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (i > 0) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

uint32_t get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t get16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }

// A text field of a record: up to its NUL, at most `max` bytes.
std::string record_text(const uint8_t *p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// A record's fields, each left out where it is empty or zero (the loader's
// default).
template <size_t N>
ojson record_json(const uint8_t *r, const RecordField (&fields)[N]) {
    ojson k = ojson::object();
    for (const RecordField &f : fields) {
        if (f.width == 0) {
            std::string t = record_text(r + f.at, 15);
            if (!t.empty()) k[f.name] = t;
        } else {
            uint32_t v = f.width == 2 ? get16(r + f.at) : get32(r + f.at);
            if (v != 0) k[f.name] = v;
        }
    }
    return k;
}

bool printable(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r'; }

/*
 * A firmware value in the form that reads best and gives the same bytes:
 * texts when it is NUL-terminated printable texts (none of them empty,
 * unless the value is the one empty text), words when its length is a
 * multiple of four, else hex bytes; no bytes at all is true.
 */
ojson prom_value(const std::string &v) {
    if (v.empty()) return true;
    if (v.back() == '\0') {
        bool texts = true;
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t i = 0; i < v.size() && texts; i++) {
            if (v[i] == '\0') {
                parts.emplace_back(v, start, i - start);
                start = i + 1;
                texts = !parts.back().empty() || v.size() == 1;
            } else {
                texts = printable(static_cast<unsigned char>(v[i]));
            }
        }
        if (texts) {
            if (parts.size() == 1) return parts[0];
            return parts;
        }
    }
    if (v.size() % 4 == 0) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(v.data());
        if (v.size() == 4) return get32(p);
        ojson words = ojson::array();
        for (size_t i = 0; i < v.size(); i += 4) words.push_back(get32(p + i));
        return words;
    }
    return ojson{{"bytes", hex_bytes(v)}};
}

const char *const prom_requests[PR_COUNT] = {"OPROMNEXT", "OPROMCHILD", "OPROMGETPROP", "OPROMNXTPROP",
                                             "OPROMGETCONS"};

// A member appended to a JSON object whose keys the caller knows to be new
// (a node's property names are unique): without the ordered object's search
// of its keys at each insert, a node of n properties costs n, not n².
void append(ojson &object, const std::string &key, ojson value) {
    static_cast<ojson::object_t::Container &>(object.get_ref<ojson::object_t &>())
        .emplace_back(key, std::move(value));
}

// One firmware node with its subtree; the walk down the first children is
// a loop over siblings, so that only the tree's depth (bounded by the
// loader) is recursion.
ojson prom_node(const Firmware &fw, int i) {
    const PromNode &n = fw.nodes[static_cast<size_t>(i)];
    ojson o = ojson::object();
    if (!n.props.empty()) {
        ojson props = ojson::object();
        for (const PromProp &p : n.props) append(props, p.name, prom_value(p.value));
        o["props"] = std::move(props);
    }
    ojson errs = ojson::object();
    for (int r = 0; r < PR_COUNT; r++)
        if (n.errors[r] != 0) errs[prom_requests[r]] = errno_json(n.errors[r]);
    if (!errs.empty()) o["errors"] = std::move(errs);
    if (n.child >= 0) {
        ojson kids = ojson::array();
        for (int c = n.child; c >= 0; c = fw.nodes[static_cast<size_t>(c)].sibling)
            kids.push_back(prom_node(fw, c));
        o["children"] = std::move(kids);
    }
    return o;
}

ojson kernel_prop(const sif_di_prop &p) {
    switch (p.type) {
    case DI_PROP_TYPE_BOOLEAN:
        return true;
    case DI_PROP_TYPE_INT: {
        if (p.nints == 1) return p.ints[0];
        ojson list = ojson::array();
        for (int i = 0; i < p.nints; i++) list.push_back(p.ints[i]);
        if (list.empty()) return ojson{{"ints", std::move(list)}};
        return list;
    }
    case DI_PROP_TYPE_STRING: {
        ojson list = ojson::array();
        const char *s = p.strings;
        for (int i = 0; i < p.nstrings; i++) {
            list.push_back(std::string(s));
            s += strlen(s) + 1;
        }
        if (list.size() == 1) return list[0];
        if (list.empty()) return ojson{{"strings", std::move(list)}};
        return list;
    }
    default:
        break;
    }
    std::string b =
        p.bytes != nullptr && p.nbytes > 0 ? std::string(p.bytes, static_cast<size_t>(p.nbytes)) : "";
    if (p.type == DI_PROP_TYPE_BYTE) return ojson{{"bytes", hex_bytes(b)}};
    if (p.type == DI_PROP_TYPE_UNKNOWN) return ojson{{"unknown", hex_bytes(b)}};
    return ojson{{"type", p.type}, {"bytes", hex_bytes(b)}};
}

ojson kernel_node(const sif_di_node &n) {
    ojson o = ojson::object();
    if (n.binding != nullptr) o["binding"] = std::string(n.binding);
    if (n.bus_addr != nullptr) o["bus_addr"] = std::string(n.bus_addr);
    if (n.instance != -1) o["instance"] = n.instance;
    if (n.driver == 0) o["driver"] = false;
    if (n.props != nullptr) {
        ojson props = ojson::object();
        for (const sif_di_prop *p = n.props; p != nullptr; p = p->next)
            append(props, p->name, kernel_prop(*p));
        o["props"] = std::move(props);
    }
    if (n.child != nullptr) {
        ojson kids = ojson::array();
        for (const sif_di_node *c = n.child; c != nullptr; c = c->sibling) kids.push_back(kernel_node(*c));
        o["children"] = std::move(kids);
    }
    return o;
}

std::string ether_text(const uint8_t a[6]) {
    char b[24];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

bool default_reply(const DlpiReply &r) {
    return r.kind == DlpiReply::OK && !r.set_prim && !r.set_ackprim && !r.set_len && !r.set_off &&
           r.short_n < 0;
}

ojson dlpi_reply(const DlpiReply &r) {
    switch (r.kind) {
    case DlpiReply::NONE:
        return "none";
    case DlpiReply::ERROR_ACK:
        return ojson{{"error_ack", {r.dl_errno, r.unix_errno}}};
    case DlpiReply::RAW:
        return ojson{{"bytes", hex_bytes(r.raw)}};
    case DlpiReply::OK:
        break;
    }
    if (default_reply(r)) return "ok";
    ojson o = ojson::object();
    if (r.set_prim) o["primitive"] = r.prim;
    if (r.set_ackprim) o["ack_primitive"] = r.ackprim;
    if (r.set_len) o["length"] = r.len;
    if (r.set_off) o["offset"] = r.off;
    if (r.short_n >= 0) o["short"] = r.short_n;
    return o;
}

void dlpi_ppa(const DlpiPpa &p, ojson &o) {
    if (p.has_addr) o["address"] = ether_text(p.addr);
    if (!default_reply(p.attach)) o["attach"] = dlpi_reply(p.attach);
    if (!default_reply(p.phys)) o["phys_addr"] = dlpi_reply(p.phys);
}

ojson dlpi(const std::string &path, const Dlpi &d) {
    ojson o = ojson::object();
    int natural = (!path.empty() && isdigit(static_cast<unsigned char>(path.back()))) ? 1 : 2;
    if (d.style != natural) o["style"] = d.style;
    if (d.putmsg_error != 0) o["putmsg_error"] = errno_json(d.putmsg_error);
    if (d.getmsg_error != 0) o["getmsg_error"] = errno_json(d.getmsg_error);
    if (d.style == 2) {
        if (!d.ppas.empty()) {
            ojson ppas = ojson::object();
            for (const auto &[n, p] : d.ppas) {
                ojson po = ojson::object();
                dlpi_ppa(p, po);
                ppas[std::to_string(n)] = std::move(po);
            }
            o["ppas"] = std::move(ppas);
        }
    } else {
        dlpi_ppa(d.self, o);
    }
    return o;
}

// A device's entry, or null when it has nothing the loader would not make
// of itself (a node that a section implies, without behaviour of its own).
ojson device(const Device &d) {
    ojson o = ojson::object();
    if (!d.chr) o["char"] = false;
    if (d.open_error != 0) o["open_error"] = errno_json(d.open_error);
    if (d.has_dkinfo)
        o["dkinfo"] = d.dkinfo_error != 0 ? ojson{{"error", errno_json(d.dkinfo_error)}}
                                          : record_json(d.dkinfo, dkinfo_fields);
    if (d.has_mtget)
        o["mtget"] = d.mtget_error != 0 ? ojson{{"error", errno_json(d.mtget_error)}}
                                        : record_json(d.mtget, mtget_fields);
    if (d.has_drivetype) {
        if (d.drivetype_error != 0)
            o["drivetype"] = ojson{{"error", errno_json(d.drivetype_error)}};
        else
            o["drivetype"] = d.drivetype;
    }
    if (d.has_volname) o["volname"] = d.volname;
    if (d.dlpi) o["dlpi"] = dlpi(d.path, *d.dlpi);
    if (o.empty() && d.kind != DEV_PLAIN) return nullptr;
    return o;
}

// The "linux" section from the entries in pre-order: each entry goes into
// its kind's list in the object of the nearest entry above it one level up.
ojson linux_facts_json(const LinuxFacts &facts) {
    ojson top = ojson::object();
    std::vector<ojson *> open = {&top};  // open[d - 1]: where entries of depth d go
    for (const FactEntry &e : facts.entries) {
        const FactKind &k = fact_kinds[e.kind];
        if (e.depth < 1 || size_t(e.depth) > open.size()) continue;
        open.resize(size_t(e.depth));
        ojson o = ojson::object();
        for (const auto &[p, v] : e.props) {
            if (k.props[p].type == FT_NUMBER)
                o[k.props[p].name] = std::stoull(v);
            else
                o[k.props[p].name] = v;
        }
        ojson &parent = *open.back();
        ojson *placed;
        if (k.single) {
            parent[k.key] = std::move(o);
            placed = &parent[k.key];
        } else {
            ojson &list = parent[k.key];
            if (!list.is_array()) list = ojson::array();
            list.push_back(std::move(o));
            placed = &list.back();
        }
        open.push_back(placed);
    }
    return top;
}

ojson processors_json(const Machine &m) {
    ojson list = ojson::array();
    for (const auto &[id, p] : m.processors) {
        ojson o = ojson::object();
        o["id"] = id;
        if (p.state == P_OFFLINE)
            o["state"] = "offline";
        else if (p.state == P_POWEROFF)
            o["state"] = "poweroff";
        else if (p.state != P_ONLINE)
            o["state"] = p.state;
        if (!p.type.empty()) o["type"] = p.type;
        if (!p.fpu.empty()) o["fpu"] = p.fpu;
        if (p.clock_mhz != 0) o["clock_mhz"] = p.clock_mhz;
        list.push_back(std::move(o));
    }
    return list;
}

ojson firmware_json(const Firmware &fw) {
    ojson o = ojson::object();
    if (fw.open_error != 0) o["open_error"] = errno_json(fw.open_error);
    if (fw.busy_tries != 0) o["busy_tries"] = fw.busy_tries;
    if (fw.console_flags != 0x04) o["console_flags"] = fw.console_flags;
    ojson errs = ojson::object();
    for (int r = 0; r < PR_COUNT; r++)
        if (fw.request_errors[r] != 0) errs[prom_requests[r]] = errno_json(fw.request_errors[r]);
    if (!errs.empty()) o["request_errors"] = std::move(errs);
    if (!fw.nodes.empty()) o["root"] = prom_node(fw, 0);
    return o;
}

ojson kernel_json(const Machine &m) {
    ojson k = ojson::object();
    if (m.di_init_error != 0) k["di_init_error"] = errno_json(m.di_init_error);
    if (m.snap != nullptr && !m.snap->nodes.empty()) k["root"] = kernel_node(m.snap->nodes[0]);
    return k;
}

// The files but the facts file, which the "linux" section holds; null for none.
ojson files_json(const Machine &m) {
    ojson files = ojson::object();
    for (const auto &[path, f] : m.files) {
        if (!m.linux_facts.entries.empty() && path == linux_facts_path) continue;
        if (f.mode == 0644) {
            files[path] = f.content;
        } else {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(f.mode));
            files[path] = ojson{{"text", f.content}, {"mode", mode}};
        }
    }
    return files.empty() ? ojson() : files;
}

ojson mounts_json(const std::vector<Mount> &mounts) {
    ojson list = ojson::array();
    for (const Mount &mt : mounts) {
        ojson o = ojson::object();
        o["special"] = mt.special;
        o["mount_point"] = mt.mount_point;
        o["fstype"] = mt.fstype;
        o["options"] = mt.options;
        if (mt.time >= 0) o["time"] = mt.time;
        if (mt.block_size != 1024) o["block_size"] = mt.block_size;
        o["blocks"] = mt.blocks;
        o["free"] = mt.bfree;
        o["avail"] = mt.bavail;
        list.push_back(std::move(o));
    }
    return list;
}

ojson network_json(const Machine &m) {
    ojson net = ojson::object();
    if (!m.interfaces.empty()) {
        ojson list = ojson::array();
        for (const Interface &i : m.interfaces) {
            ojson o = ojson::object();
            o["name"] = i.name;
            if (i.has_addr) o["address"] = dotted_ipv4(i.addr);
            if (i.addr_error != 0) o["address_error"] = errno_json(i.addr_error);
            list.push_back(std::move(o));
        }
        net["interfaces"] = std::move(list);
    }
    if (!m.hosts.empty()) {
        ojson hosts = ojson::object();
        for (const auto &[addr, name] : m.hosts) hosts[dotted_ipv4(addr)] = name;
        net["hosts"] = std::move(hosts);
    }
    return net;
}

ojson links_json(const std::vector<Link> &links) {
    ojson o = ojson::object();
    for (const Link &l : links) {
        if (l.dangling)
            o[l.path] = ojson{{"target", l.target}, {"dangling", true}};
        else
            o[l.path] = l.target;
    }
    return o;
}

// The sections of the description in the order the format lists them; a
// section with nothing to say is left out.
ojson write(const Machine &m) {
    ojson top = ojson::object();
    top["format"] = 1;
    if (!m.standard_dirs) top["standard_dirs"] = false;
    ojson si = ojson::object();
    for (int k = 0; k < SK_COUNT; k++)
        if (m.has_sysinfo[k]) si[sysinfo_keys[k]] = m.sysinfo[k];
    if (!si.empty()) top["sysinfo"] = std::move(si);
    if (m.clock_given) top["clock"] = ojson{{"now", m.clock_now}};
    if (!m.processors.empty()) top["processors"] = processors_json(m);
    if (m.fw.present) top["firmware"] = firmware_json(m.fw);
    if (m.has_kernel) top["kernel"] = kernel_json(m);
    if (m.has_kmem) {
        ojson list = ojson::array();
        for (const KmemSegment &s : m.kmem)
            list.push_back(ojson{{"address", s.address}, {"bytes", hex_bytes(s.bytes)}});
        top["kmem"] = std::move(list);
    }
    if (m.has_ksyms) {
        ojson syms = ojson::object();
        for (const auto &[name, v] : m.ksyms) syms[name] = v;
        top["ksyms"] = std::move(syms);
    }
    ojson devs = ojson::object();
    for (const Device &d : m.devices) {
        ojson o = device(d);
        if (!o.is_null()) devs[d.path] = std::move(o);
    }
    if (!devs.empty()) top["devices"] = std::move(devs);
    if (!m.dirs.empty()) top["dirs"] = m.dirs;
    if (ojson files = files_json(m); !files.is_null()) top["files"] = std::move(files);
    if (!m.linux_facts.entries.empty()) top["linux"] = linux_facts_json(m.linux_facts);
    if (!m.mounts.empty()) top["mounts"] = mounts_json(m.mounts);
    if (!m.interfaces.empty() || !m.hosts.empty()) top["network"] = network_json(m);
    ojson faults = ojson::object();
    for (int f = 0; f < F_COUNT; f++)
        if (m.faults[f] != 0) faults[fault_keys[f]] = errno_json(m.faults[f]);
    if (!faults.empty()) top["faults"] = std::move(faults);
    if (!m.links.empty()) top["links"] = links_json(m.links);
    return top;
}

}  // namespace

nlohmann::ordered_json firmware_value(const std::string &bytes) { return prom_value(bytes); }

std::string errno_name(int value) {
    for (const ErrnoName &e : errno_names)
        if (e.value == value) return e.name;
    return "";
}

bool write_machine(const Machine &m, nlohmann::ordered_json *out, std::string *err) {
    try {
        *out = write(m);
        return true;
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
    } catch (const std::exception &e) {
        *err = e.what();
    } catch (...) {
        *err = "unexpected failure";
    }
    return false;
}

std::string description_text(const nlohmann::ordered_json &desc) {
    try {
        return desc.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    } catch (...) {
        return "";
    }
}

std::string dotted_ipv4(uint32_t addr) {
    char b[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addr;
    if (inet_ntop(AF_INET, &a, b, sizeof b) == nullptr) return "";
    return b;
}

}  // namespace sysif
