/*
 * sysif/engine/linux_facts.cpp - the facts file that a machine serves to
 * its platform module (linux_facts.h).
 */
#include "sysif/engine/linux_facts.h"

namespace sysif {

namespace {

/* The text format's limit for a value. */
constexpr size_t max_value = 255;

/* A value as an entry line can hold it: no line end or other control
   character (a blank instead), no double quote (a single one instead), at
   most max_value bytes without cutting a character in two. */
std::string line_value(const std::string &v, FactType type) {
    if ((type == FT_CPUS || type == FT_NUMBERS) && v.size() > max_value) return "";
    std::string out;
    out.reserve(v.size() < max_value ? v.size() : max_value);
    for (char c : v) {
        unsigned char u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7f ? ' ' : c == '"' ? '\'' : c;
    }
    if (out.size() > max_value) {
        size_t n = max_value;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xc0) == 0x80) n--;
        out.resize(n);
    }
    return out;
}

}  // namespace

std::string render_linux_facts(const LinuxFacts &facts) {
    std::string out = "0 linux-facts\n";
    for (const FactEntry &e : facts.entries) {
        const FactKind &k = fact_kinds[e.kind];
        out += std::to_string(e.depth);
        out += ' ';
        out += k.entry;
        for (const auto &[p, v] : e.props) {
            std::string shown = line_value(v, k.props[p].type);
            if (shown.empty()) continue;
            out += ' ';
            out += k.props[p].name;
            out += "=\"";
            out += shown;
            out += '"';
        }
        out += '\n';
    }
    return out;
}

}  // namespace sysif
