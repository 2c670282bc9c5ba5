// openmetrics.cpp - the textfile for node_exporter.
#include "openmetrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace host {

// ---------------------------------------------------------------------------
// Labels of a node
// ---------------------------------------------------------------------------

namespace {

// A label and the property it shows. Property names hold dashes and capitals
// that label names may not (or, as with "type" and "name", already mean
// something else), so each label is named here.
struct LabelProp {
    const char *label;
    const char *prop;
};

// Every node: its model and status when it has them.
const std::vector<LabelProp> common_labels = {{"model", "model"}, {"status", "status"}};

// What the Linux platform module adds to disks, partitions and PCI functions,
// wherever a node has it.
const std::vector<LabelProp> linux_labels = {{"linux_device", "linux-name"},
                                             {"size", "size"},
                                             {"vendor", "vendor"},
                                             {"device_name", "device-name"},
                                             {"pci_address", "pci-address"}};

// The properties a person looks for first, by node type; types without an
// entry get `other_labels`. Identities (serial numbers, addresses, host
// names) come only when asked for.
const std::map<std::string, std::vector<LabelProp>> &type_labels() {
    static const std::map<std::string, std::vector<LabelProp>> table = {
        {"system",
         {{"platform", "platform"}, {"machine", "machine"}, {"os", "OS"}, {"architecture", "architecture"}}},
        {"slot", {{"slot", "slot-num"}}},
        {"board", {{"board_type", "type"}, {"state", "state"}}},
        {"cpu-unit", {{"cpu_type", "cpu-type"}, {"clock_frequency", "clock-frequency"}}},
        {"io_controller", {{"device_type", "device_type"}}},
        {"disk", {{"device", "name"}, {"device_type", "device_type"}}},
        {"tape", {{"device", "name"}}},
        {"network", {{"device", "name"}}},
        {"io_device", {{"device", "name"}, {"device_type", "device_type"}}},
    };
    return table;
}
const std::vector<LabelProp> other_labels = {{"device_type", "device_type"}, {"state", "state"}};

const std::map<std::string, std::vector<LabelProp>> &identity_labels() {
    static const std::map<std::string, std::vector<LabelProp>> table = {
        {"system", {{"hostname", "hostname"}, {"serial_number", "serial_number"}}},
        {"network", {{"inet", "inet"}, {"ether", "ether"}, {"symbol", "symbol"}}},
    };
    return table;
}

const std::vector<LabelProp> &labels_of(const std::map<std::string, std::vector<LabelProp>> &table,
                                        const std::string &type, const std::vector<LabelProp> &other) {
    auto it = table.find(type);
    return it == table.end() ? other : it->second;
}

// ---------------------------------------------------------------------------
// Writing families
// ---------------------------------------------------------------------------

// Numbers are written without the C library's formatting, which follows the
// locale the library sets from the environment.
std::string number(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

class Family {
public:
    Family(std::string &out, const char *name, const char *type, const char *help) : out_(out), name_(name) {
        out_ += std::string("# HELP ") + name + " " + help + "\n";
        out_ += std::string("# TYPE ") + name + " " + type + "\n";
    }
    // One sample; labels are (name, value) pairs with the values unescaped.
    void sample(const std::vector<std::pair<std::string, std::string>> &labels, const std::string &value) {
        out_ += name_;
        if (!labels.empty()) {
            out_ += "{";
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i) out_ += ",";
                out_ += labels[i].first + "=\"" + label_value(labels[i].second) + "\"";
            }
            out_ += "}";
        }
        out_ += " " + value + "\n";
    }
    void sample(const std::string &value) { sample({}, value); }

private:
    std::string &out_;
    const char *name_;
};

// A whole number at the start of a property value ("2048 mb", "13"), or -1.
long long leading_number(const std::string &v) {
    if (v.empty() || v[0] < '0' || v[0] > '9') return -1;
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    return errno == 0 ? n : -1;
}

// total_memory as the library writes it, "N mb" (mebibytes), in bytes; -1
// when it reads otherwise.
long long memory_bytes(const std::string &v) {
    long long n = leading_number(v);
    if (n < 0) return -1;
    size_t at = v.find_first_not_of("0123456789");
    std::string unit = at == std::string::npos ? "" : v.substr(at);
    while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
    for (char &c : unit) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    long long scale = unit == "kb" ? 1LL << 10 : unit == "mb" ? 1LL << 20 : unit == "gb" ? 1LL << 30 : 0;
    if (scale == 0 || n > (1LL << 62) / scale) return -1;
    return n * scale;
}

std::string prop_of(const Node &n, const char *prop) {
    auto it = n.props.find(prop);
    return it == n.props.end() ? "" : it->second;
}

void node_families(std::string &out, const Snapshot &snap, bool identities, const Sanitizer &san) {
    Family info(out, "configd_node_info", "gauge",
                "A node of the merged hardware tree (always 1), with its key properties as labels.");
    // Masking may make two paths read the same; the format allows a label
    // set only once, so a repeated one is told apart by a suffix.
    std::set<std::pair<std::string, std::string>> used;
    for (const auto &np : snap.nodes) {
        const Node &n = *np;
        std::string path = san.text(n.path);
        for (int k = 2; !used.insert({n.type, path}).second; ++k)
            path = san.text(n.path) + "#" + std::to_string(k);
        std::vector<std::pair<std::string, std::string>> labels = {
            {"type", n.type}, {"class", n.cls}, {"path", path}, {"name", san.text(n.name)}};
        auto add = [&](const std::vector<LabelProp> &set) {
            for (const LabelProp &lp : set) {
                std::string v = prop_of(n, lp.prop);
                if (!v.empty()) labels.emplace_back(lp.label, san.value(lp.prop, v));
            }
        };
        add(common_labels);
        add(labels_of(type_labels(), n.type, other_labels));
        add(linux_labels);
        if (identities) add(labels_of(identity_labels(), n.type, {}));
        info.sample(labels, "1");
    }

    std::map<std::string, long> per_type;
    long online = 0;
    for (const auto &n : snap.nodes) {
        ++per_type[n->type];
        if (n->type == "cpu-unit" && prop_of(*n, "status") == "online") ++online;
    }
    Family nodes(out, "configd_nodes", "gauge", "Nodes of the merged hardware tree, by node type.");
    for (const auto &[type, count] : per_type) nodes.sample({{"type", type}}, std::to_string(count));
    Family(out, "configd_processors_online", "gauge", "Processors whose status is online.")
        .sample(std::to_string(online));

    // The system node's totals, or the nodes of the type where it has none.
    const Node *sys = snap.root;
    long long mem = sys ? memory_bytes(prop_of(*sys, "total_memory")) : -1;
    if (mem >= 0)
        Family(out, "configd_memory_bytes", "gauge", "Memory of the machine in bytes.")
            .sample(std::to_string(mem));
    long long disks = sys ? leading_number(prop_of(*sys, "total_disks")) : -1;
    long long nets = sys ? leading_number(prop_of(*sys, "total_network_devices")) : -1;
    Family(out, "configd_disks", "gauge", "Disks of the machine.")
        .sample(std::to_string(disks >= 0 ? disks : per_type["disk"]));
    Family(out, "configd_interfaces", "gauge", "Network interfaces of the machine.")
        .sample(std::to_string(nets >= 0 ? nets : per_type["network"]));
}

}  // namespace

// ---------------------------------------------------------------------------
// API
// ---------------------------------------------------------------------------

std::string label_value(const std::string &v) {
    std::string out;
    for (char c : configd_common::utf8_clean(v)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const Snapshot *snap, const MetricsState &state, bool identities,
                         const Sanitizer &san) {
    std::string out;
    if (snap) {
        node_families(out, *snap, identities, san);
        const Counters &c = state.counters;
        Family(out, "configd_model_changes_total", "counter",
               "Samples in which the hardware configuration changed (not only file-system usage).")
            .sample(std::to_string(c.model));
        Family(out, "configd_config_changes_total", "counter",
               "Samples in which nodes appeared or disappeared.")
            .sample(std::to_string(c.config));
        Family(out, "configd_usage_changes_total", "counter",
               "Samples in which only file-system usage figures changed.")
            .sample(std::to_string(c.usage));
        Family(out, "configd_last_model_change_timestamp_seconds", "gauge",
               "Unix time of the last sample with a model change.")
            .sample(number(c.model_time));
        Family(out, "configd_last_config_change_timestamp_seconds", "gauge",
               "Unix time of the last sample in which nodes appeared or disappeared.")
            .sample(number(c.config_time));
        Family(out, "configd_last_sample_timestamp_seconds", "gauge",
               "Unix time at which the last good sample ended.")
            .sample(number(state.sample_time));
        Family(out, "configd_sample_duration_seconds", "gauge", "How long the last good sample took.")
            .sample(number(state.sample_seconds));
    }
    Family(out, "configd_sample_failures_total", "counter", "Samples that ended in the library's fatal exit.")
        .sample(std::to_string(state.failures));
    return out;
}

}  // namespace host
