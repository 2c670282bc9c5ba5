// configd-host --openmetrics: the file for node_exporter's textfile collector.
// The writer's own rules are tested on the host's sources compiled in here;
// the rest runs the program, and where Debian's prometheus-node-exporter is
// installed, has the exporter parse and serve the file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "../../host/openmetrics.cpp"
#include "../../host/sanitize.cpp"
#include "host_program.h"

using namespace hostprog;
using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// A reader of the text format, strict enough to notice a broken line
// ---------------------------------------------------------------------------

using Labels = std::map<std::string, std::string>;
// Labels live in a sorted map, so two samples compare equal whatever order their labels were
// written in. The lookups and the comparison of configd's file with what the exporter serves
// depend on that.
struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

// The casts matter: isalpha and isdigit are undefined for negative values, which bytes above 0x7f
// are where char is signed. A digit is refused in first place, so a line that starts with a number
// yields an empty name.
bool name_char(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// One sample line: name, optional {label="value",...}, a blank, the value.
bool parse_sample(const std::string &l, Sample &s) {
    // i is the one cursor, left by each stage on the first character not yet read. For a{b="c"} 1
    // the name ends at 1, the label runs from 2 to 3, the value's quote is at 4, its closing quote
    // at 6, the brace at 7, the blank at 8, and the number starts at 9.
    size_t i = 0;
    while (i < l.size() && name_char(l[i], i == 0)) ++i;
    if (i == 0) return false;
    s.name = l.substr(0, i);
    s.labels.clear();
    if (i < l.size() && l[i] == '{') {
        ++i;
        while (i < l.size() && l[i] != '}') {
            size_t start = i;
            while (i < l.size() && name_char(l[i], i == start)) ++i;
            std::string label = l.substr(start, i - start);
            // The length test comes before the look at l[i + 1]. An empty label also catches a
            // stray comma or a character that cannot start a name.
            if (label.empty() || i + 1 >= l.size() || l[i] != '=' || l[i + 1] != '"') return false;
            i += 2;
            std::string v;
            for (; i < l.size() && l[i] != '"'; ++i) {
                if (l[i] != '\\') {
                    v += l[i];
                    continue;
                }
                if (++i >= l.size()) return false;
                if (l[i] == 'n')
                    v += '\n';
                else if (l[i] == '\\' || l[i] == '"')
                    v += l[i];
                else
                    return false;
            }
            // Reaching the end here means the closing quote is missing. A label that already holds
            // a value is refused a second time, since the map would otherwise silently keep one of
            // the two.
            if (i >= l.size() || s.labels.count(label)) return false;
            // An empty value is no label (the exporter pads the labels
            // other samples of the family have with empty ones).
            if (!v.empty()) s.labels[label] = v;
            ++i;
            // A comma before the closing brace is accepted, because the outer loop then sees the
            // brace and stops.
            if (i < l.size() && l[i] == ',') ++i;
        }
        if (i >= l.size()) return false;
        ++i;
    }
    // The value must be the last thing on the line. With a timestamp after it, as in "1 123",
    // strtod stops at the second blank, *end is not the terminator, and the line is refused.
    if (i >= l.size() || l[i] != ' ') return false;
    std::string value = l.substr(i + 1);
    char *end = nullptr;
    s.value = std::strtod(value.c_str(), &end);
    // The test for an empty string is needed because strtod then converts nothing and leaves end
    // on the terminator, which would pass for a parsed 0.
    return !value.empty() && *end == '\0';
}

// A whole exposition: samples in order, and the families' HELP and TYPE.
struct Exposition {
    // Kept in file order; the test of the server's figures takes the first configd_node_info
    // sample to be the system node.
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;
    // Counts the HELP lines per family instead of keeping their text, so that a repeated one shows
    // up as 2.
    std::map<std::string, int> helps;
    std::vector<std::string> bad_lines;

    // Returns copies, so the result may outlive the exposition: one test loops over
    // parse(...).of(...), where the exposition is a temporary gone before the loop body runs.
    std::vector<Sample> of(const std::string &name) const {
        std::vector<Sample> out;
        for (const Sample &s : samples)
            if (s.name == name) out.push_back(s);
        return out;
    }
    // The value of the one sample with that name and labels; NaN when absent.
    double value(const std::string &name, const Labels &labels = {}) const {
        // The labels must match as a whole: asking with no labels does not find a sample that has
        // some.
        for (const Sample &s : samples)
            if (s.name == name && s.labels == labels) return s.value;
        // NaN equals nothing, itself included, so an absent sample fails EXPECT_EQ, and conditions
        // such as ">= 2" or "== 0" stay false while a test waits for it to appear.
        return std::nan("");
    }
};

// Comments other than HELP and TYPE and empty lines are skipped. Whatever else does not parse is
// collected in bad_lines instead of failing here, so the reader also serves for the exporter's own
// output and for polling a file.
Exposition parse(const std::string &text) {
    Exposition e;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP ". In "# HELP configd_disks Disks" the next blank is at
            // 20, so the name is the 13 characters from 7.
            ++e.helps[l.substr(7, l.find(' ', 7) - 7)];
        } else if (l.rfind("# TYPE ", 0) == 0) {
            size_t sp = l.find(' ', 7);
            e.types[l.substr(7, sp - 7)] = l.substr(sp + 1);
        } else if (!l.empty() && l[0] != '#') {
            Sample s;
            if (parse_sample(l, s))
                e.samples.push_back(s);
            else
                e.bad_lines.push_back(l);
        }
    }
    return e;
}

// The full set of families with their types, against which both the file and the exporter's answer
// are checked. A family added to the writer must be added here too, or expect_well_formed fails on
// it.
const std::map<std::string, std::string> families = {
    {"configd_node_info", "gauge"},
    {"configd_nodes", "gauge"},
    {"configd_processors_online", "gauge"},
    {"configd_memory_bytes", "gauge"},
    {"configd_disks", "gauge"},
    {"configd_interfaces", "gauge"},
    {"configd_model_changes_total", "counter"},
    {"configd_config_changes_total", "counter"},
    {"configd_usage_changes_total", "counter"},
    {"configd_last_model_change_timestamp_seconds", "gauge"},
    {"configd_last_config_change_timestamp_seconds", "gauge"},
    {"configd_last_sample_timestamp_seconds", "gauge"},
    {"configd_sample_duration_seconds", "gauge"},
    {"configd_sample_failures_total", "counter"},
};

// Every line of configd's file is a sample of one of its families, and each
// family has one HELP and one TYPE line.
void expect_well_formed(const Exposition &e) {
    // front() is not reached on an empty vector: the message operands are evaluated only when the
    // expectation fails.
    EXPECT_TRUE(e.bad_lines.empty()) << e.bad_lines.front();
    for (const Sample &s : e.samples) EXPECT_TRUE(families.count(s.name)) << s.name;
    // The loop covers the families present, not those expected, so a file with the failure counter
    // alone passes too. Tests that need the complete set compare the number of types as well.
    for (const auto &[name, type] : e.types) {
        // An assertion, because families.at below would throw for an unknown name. It leaves this
        // helper only; the calling test goes on.
        ASSERT_TRUE(families.count(name)) << name;
        EXPECT_EQ(type, families.at(name)) << name;
        // A family with a TYPE but no HELP makes at() throw, which fails the test; a second HELP
        // gives 2.
        EXPECT_EQ(e.helps.at(name), 1) << name;
    }
}

// Takes the count from the JSON view, so the metrics are held against another output of the
// program. EXPECT is used since ASSERT cannot return from a function with a result.
int node_count(const ScratchDir &dir, const std::string &machine) {
    Result r = run_host(dir, {"--machine", machine, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out)["nodes"].get<int>();
}

// A query for one property of one node prints a header line, the node's name and then the value,
// hence the third line.
std::string system_value(const ScratchDir &dir, const std::string &machine, const std::string &prop) {
    Result r = run_host(dir, {"--machine", machine, "--query", "system", prop});
    EXPECT_EQ(r.status, 0) << r.err;
    std::stringstream in(r.out);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    return line;
}

// The description with processor 0 off line and the first disk's links gone.
json changed_server() {
    // Two changes at once: the processor moves the online gauge and the missing links move the
    // disk figures, so one replacement of the file exercises both.
    json m = json::parse(slurp(server_json));
    m["processors"][0]["state"] = "offline";
    std::string disk;
    for (auto it = m["links"].begin(); it != m["links"].end(); ++it)
        if (it.key().rfind("/dev/rdsk/", 0) == 0) {
            // 10 is the length of "/dev/rdsk/" and the last 's' starts the slice: in
            // "/dev/rdsk/c0t3d0s2" it is at 16, which leaves the 6 characters "c0t3d0".
            disk = it.key().substr(10, it.key().rfind('s') - 10);
            break;
        }
    // The "s" after the disk's name keeps c0t1d1 from also matching the links of c0t1d10. erase
    // returns the following element, so the iterator is advanced only when nothing was erased.
    for (auto it = m["links"].begin(); it != m["links"].end();)
        if (!disk.empty() && it.key().rfind("/dev/rdsk/" + disk + "s", 0) == 0)
            it = m["links"].erase(it);
        else
            ++it;
    return m;
}

// Replaces a file the way editors do: a new file renamed over the old one.
void replace(const std::string &path, const std::string &content) {
    // The temporary stream is destroyed at the end of this statement, so the content is written
    // out before the rename. The running program then finds either the old description or the new
    // one under the path, not half of one.
    std::ofstream(path + ".new") << content;
    fs::rename(path + ".new", path);
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer
// ---------------------------------------------------------------------------

TEST(OpenMetricsText, LabelValuesAreEscapedAndValidUtf8) {
    // ef bf bd is U+FFFD. In these cases one stands for each invalid byte, not for each broken
    // sequence: the overlong pair gives two, the surrogate three, the cut sequence two. Valid
    // UTF-8 such as c3 a9 passes unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"x\xff"
         "y",
         "x\xef\xbf\xbdy"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong '/'
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(host::label_value(in), out) << in;
}

// A null first argument means there is no good sample to describe. The gauges have to be missing
// rather than 0, since a reader would take 0 disks for a real figure.
TEST(OpenMetricsText, WithoutAGoodSampleOnlyTheFailuresAreWritten) {
    host::MetricsState st;
    st.failures = 3;
    Exposition e = parse(host::metrics_text(nullptr, st, false, host::Sanitizer{}));
    expect_well_formed(e);
    ASSERT_EQ(e.samples.size(), 1u);
    EXPECT_EQ(e.value("configd_sample_failures_total"), 3);
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

TEST(OpenMetrics, TheBundledServersFigures) {
    ScratchDir dir;
    std::string file = dir / "configd.prom";
    Result r = run_host(dir, {"--machine", server_json, "--openmetrics", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "the file is the output";
    Exposition e = parse(slurp(file));
    expect_well_formed(e);
    // Together with expect_well_formed, which knows each type line's family, equal counts mean
    // that no family is missing.
    EXPECT_EQ(e.types.size(), families.size());

    json m = json::parse(slurp(server_json));
    // Counted from the description itself, not through another view of the program.
    int online = 0;
    for (const json &p : m["processors"]) online += p["state"] == "online";
    EXPECT_EQ(e.value("configd_processors_online"), online);
    EXPECT_EQ(e.value("configd_nodes", {{"type", "cpu-unit"}}), m["processors"].size());
    // total_memory is in megabytes of 1024 * 1024 bytes, the gauge in bytes: 2048 becomes
    // 2147483648.
    EXPECT_EQ(e.value("configd_memory_bytes"),
              std::stod(system_value(dir, server_json, "total_memory")) * 1024 * 1024);
    EXPECT_EQ(e.value("configd_disks"), std::stod(system_value(dir, server_json, "total_disks")));
    EXPECT_EQ(e.value("configd_interfaces"),
              std::stod(system_value(dir, server_json, "total_network_devices")));
    // The first sample counts as a change from nothing, so both counters start at 1 in a single
    // run.
    EXPECT_EQ(e.value("configd_model_changes_total"), 1);
    EXPECT_EQ(e.value("configd_config_changes_total"), 1);
    EXPECT_EQ(e.value("configd_sample_failures_total"), 0);
    // Read after the run has ended; the tolerance of 60 seconds leaves room for a slow machine.
    double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(e.value("configd_last_sample_timestamp_seconds"), now, 60);
    EXPECT_GT(e.value("configd_sample_duration_seconds"), 0);
    EXPECT_LT(e.value("configd_sample_duration_seconds"), 60);

    // One info sample per node, each path once; the nodes per type add up.
    std::vector<Sample> info = e.of("configd_node_info");
    EXPECT_EQ(info.size(), static_cast<size_t>(node_count(dir, server_json)));
    std::set<std::string> paths;
    // Summing over the types shows that the nodes are neither counted twice nor dropped from the
    // per-type figures.
    double per_type = 0;
    for (const Sample &s : e.of("configd_nodes")) per_type += s.value;
    EXPECT_EQ(per_type, info.size());
    // Set by whichever node fits and checked after the loop: not every tape needs a model, but one
    // must have it, and one board must have both its type and its state.
    bool tape_model = false, board_type = false;
    for (const Sample &s : info) {
        EXPECT_EQ(s.value, 1);
        // insert reports false for a path already in the set, which is how a repeated node is
        // noticed.
        EXPECT_TRUE(paths.insert(s.labels.at("path")).second) << s.labels.at("path");
        EXPECT_TRUE(s.labels.count("type") && s.labels.count("name"));
        // No identities unless asked for.
        for (const char *id : {"hostname", "serial_number", "inet", "ether", "symbol"})
            EXPECT_FALSE(s.labels.count(id)) << id;
        tape_model |= s.labels.at("type") == "tape" && s.labels.count("model");
        board_type |=
            s.labels.at("type") == "board" && s.labels.count("board_type") && s.labels.count("state");
    }
    EXPECT_TRUE(tape_model && board_type);
    // The maps are compared whole, so a label too many fails as well as a missing one.
    EXPECT_EQ(info[0].labels, (Labels{{"type", "system"},
                                      {"class", "system"},
                                      {"path", "system"},
                                      {"name", "system"},
                                      {"platform", m["sysinfo"]["platform"]},
                                      {"machine", m["sysinfo"]["machine"]},
                                      {"os", "Halvix 7.0"},
                                      {"architecture", m["sysinfo"]["architecture"]}}));
}

// The class label counts what a node is: the workstation's CD-ROM and its
// firmware node "disk-label", both of row type disk, are no disks.
TEST(OpenMetrics, DisksByClassAreTheMachinesDisks) {
    ScratchDir dir;
    for (const char *name : {"server", "workstation"}) {
        std::string machine = std::string(CONFIGD_SOURCE_DIR) + "/machines/" + name + ".json";
        Result r = run_host(dir, {"--machine", machine, "--openmetrics", dir / "c.prom"});
        ASSERT_EQ(r.status, 0) << r.err;
        // by_class counts the nodes of every row type by class; disk_rows counts by class only
        // those whose row type is disk, which shows where the two notions part.
        std::map<std::string, int> by_class, disk_rows;
        for (const Sample &s : parse(slurp(dir / "c.prom")).of("configd_node_info")) {
            ++by_class[s.labels.at("class")];
            if (s.labels.at("type") == "disk") ++disk_rows[s.labels.at("class")];
        }
        // The system node's own count of disks, the third string of its row.
        Result sys = run_host(dir, {"--machine", machine, "--query", "system", "total_disks"});
        ASSERT_EQ(sys.status, 0) << sys.err;
        std::stringstream rows(sys.out);
        std::string header, node, total;
        // Same layout as in system_value: header, node, value. The value is compared as text, so
        // it need not be converted first.
        std::getline(rows, header), std::getline(rows, node), std::getline(rows, total);
        EXPECT_EQ(std::to_string(by_class["disk"]), total) << name;
        if (std::string(name) == "workstation") {
            EXPECT_EQ(disk_rows["cdrom"], 1);
            EXPECT_EQ(disk_rows["generic"], 1);  // disk-label
        }
    }
}

TEST(OpenMetrics, IdentitiesOnlyWhenAskedAndMaskedWhenSanitized) {
    ScratchDir dir;
    json m = json::parse(slurp(server_json));
    std::string serial = m["sysinfo"]["hw_serial"], hostname = m["sysinfo"]["hostname"];
    // Both rounds write the same file, and the run after the loop writes it once more without
    // identities.
    for (bool sanitize : {false, true}) {
        std::vector<std::string> args = {"--machine", server_json, "--openmetrics", dir / "c.prom",
                                         "--openmetrics-identities"};
        if (sanitize) args.push_back("--sanitize");
        Result r = run_host(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = slurp(dir / "c.prom");
        struct stat st;
        ASSERT_EQ(stat((dir / "c.prom").c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "identities are for the exporter's group only";
        Exposition e = parse(text);
        expect_well_formed(e);
        Labels sys = e.of("configd_node_info").at(0).labels;
        // One expectation for both rounds: the label must equal the real value without --sanitize
        // and differ from it with it. at() also requires that the masked label is still there.
        EXPECT_EQ(sys.at("serial_number") == serial, !sanitize) << sys.at("serial_number");
        EXPECT_EQ(sys.at("hostname") == hostname, !sanitize) << sys.at("hostname") << " " << hostname;
        // Searches the whole file, so a serial number that slips into some other label or node is
        // found too.
        EXPECT_EQ(text.find(serial) == std::string::npos, sanitize);
        EXPECT_EQ(text.find("192.0.2.10") == std::string::npos, sanitize);
        // Checked in both rounds: sanitizing has to mask the addresses, not drop their labels.
        int with_inet = 0;
        for (const Sample &s : e.of("configd_node_info")) with_inet += s.labels.count("inet");
        EXPECT_GT(with_inet, 0);
    }
    // Without identities the file is the exporter's to read again.
    ASSERT_EQ(run_host(dir, {"--machine", server_json, "--openmetrics", dir / "c.prom"}).status, 0);
    struct stat st;
    // The file still had mode 0640 from the loop, so this shows that the mode follows the current
    // run and is not inherited from the file being replaced.
    ASSERT_EQ(stat((dir / "c.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The identities option without --openmetrics is refused as a usage error, status 2, not as a
    // failed run.
    Result bad = run_host(dir, {"--openmetrics-identities"});
    EXPECT_EQ(bad.status, 2);
}

TEST(OpenMetrics, HostileValuesStayInsideTheirLabels) {
    ScratchDir dir;
    std::string machine = dir / "hostile.json", file = dir / "configd.prom";
    write_hostile_machine(machine);
    Result r = run_host(dir, {"--machine", machine, "--openmetrics", file});
    ASSERT_EQ(r.status, 0) << r.err;
    Exposition e = parse(slurp(file));
    expect_well_formed(e);
    // A value that broke out of its label would add samples or leave bad lines, so the count must
    // still be one per node.
    EXPECT_EQ(e.of("configd_node_info").size(), static_cast<size_t>(node_count(dir, machine)));
    // The values come back whole from their labels.
    std::set<std::string> values;
    // parse_sample has undone the escapes, so finding the original strings here proves the round
    // trip, not merely that the file parses.
    for (const Sample &s : e.samples)
        for (const auto &kv : s.labels) values.insert(kv.second);
    EXPECT_TRUE(values.count(hostile_model));
    EXPECT_TRUE(values.count(hostile_machine));
    bool name_found = false;
    // Looked for as a part of a value, because labels such as the path can hold more than the
    // name.
    for (const std::string &v : values) name_found |= v.find(hostile_name) != std::string::npos;
    EXPECT_TRUE(name_found);
}

TEST(OpenMetrics, AChangeOfTheMachineMovesTheCountersAndGauges) {
    ScratchDir dir;
    std::string machine = dir / "machine.json", file = dir / "configd.prom";
    fs::copy_file(server_json, machine);
    // The program goes on sampling until finish sends it SIGTERM; --reload makes it notice the
    // description replaced below.
    Process p({host_program, "--machine", machine, "--reload", "--openmetrics", file, "--samples", "0",
               "--interval", "0.05"},
              dir / "out", dir / "err");
    // The file is read as soon as it exists, so this also relies on it appearing with its content
    // already in place.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); })) << p.err();
    Exposition before = parse(slurp(file));
    ASSERT_EQ(before.value("configd_model_changes_total"), 1);

    replace(machine, changed_server().dump(1));
    Exposition after;
    // The condition keeps the exposition that satisfied it, so the checks below look at that one
    // snapshot and not at a later sample.
    ASSERT_TRUE(eventually([&] {
        after = parse(slurp(file));
        return after.value("configd_model_changes_total") >= 2;
    })) << p.err();
    expect_well_formed(after);
    EXPECT_EQ(after.value("configd_config_changes_total"), 2) << "a disk went away";
    EXPECT_EQ(after.value("configd_processors_online"), before.value("configd_processors_online") - 1);
    EXPECT_LT(after.value("configd_disks"), before.value("configd_disks"));
    EXPECT_LT(after.value("configd_nodes", {{"type", "disk"}}),
              before.value("configd_nodes", {{"type", "disk"}}));
    // Samples are 0.05 seconds apart and can fall within the same second, so a strict increase
    // needs timestamps with fractions.
    EXPECT_GT(after.value("configd_last_sample_timestamp_seconds"),
              before.value("configd_last_sample_timestamp_seconds"));
    bool offline = false;
    for (const Sample &s : after.of("configd_node_info"))
        if (s.labels.at("name") == "cpu-unit(0)") offline = s.labels.at("status") == "offline";
    EXPECT_TRUE(offline);
    EXPECT_EQ(p.finish(SIGTERM).status, 0);
}

TEST(OpenMetrics, AFatalSampleIsCountedAndTheLastGoodFiguresStay) {
    ScratchDir dir;
    // Without any good sample the file holds the failures alone.
    std::string empty = dir / "empty.json", file = dir / "configd.prom";
    // Valid JSON that describes no machine: the file parses, but no sample can be made from it.
    std::ofstream(empty) << "{}";
    Result r = run_host(dir, {"--machine", empty, "--openmetrics", file});
    EXPECT_EQ(r.status, 1);
    Exposition first = parse(slurp(file));
    ASSERT_EQ(first.samples.size(), 1u) << slurp(file);
    EXPECT_EQ(first.value("configd_sample_failures_total"), 1);

    // A machine that fails after good samples: the counter moves, the last
    // good sample's figures and time stay.
    std::string machine = dir / "machine.json";
    fs::copy_file(server_json, machine);
    Process p({host_program, "--machine", machine, "--reload", "--openmetrics", file, "--samples", "0",
               "--interval", "0.05"},
              dir / "out", dir / "err");
    // The file is left over from the run above and holds one failure, so waiting for it to exist
    // would succeed at once. A count of 0 shows that the new process has written it.
    ASSERT_TRUE(eventually([&] { return parse(slurp(file)).value("configd_sample_failures_total") == 0; }));
    size_t nodes = parse(slurp(file)).of("configd_node_info").size();
    replace(machine, "{}");
    Exposition failed;
    // Waits for a first failure before noting the time and the count, so that both come from a
    // file written after the machine broke.
    ASSERT_TRUE(eventually([&] {
        failed = parse(slurp(file));
        return failed.value("configd_sample_failures_total") >= 1;
    }));
    double ts = failed.value("configd_last_sample_timestamp_seconds");
    double count = failed.value("configd_sample_failures_total");
    Exposition later;
    // Two more failures mean that the file was rewritten since. The timestamp must be unchanged,
    // and as NaN does not equal itself, the comparison also fails if the sample vanished.
    ASSERT_TRUE(eventually([&] {
        later = parse(slurp(file));
        return later.value("configd_sample_failures_total") >= count + 2;
    }));
    expect_well_formed(later);
    EXPECT_EQ(later.value("configd_last_sample_timestamp_seconds"), ts);
    EXPECT_EQ(later.of("configd_node_info").size(), nodes);
    // Failed samples do not count as changes of the model.
    EXPECT_EQ(later.value("configd_model_changes_total"), 1);
    EXPECT_EQ(p.finish(SIGTERM).status, 1) << "samples ended in the fatal exit";
}

TEST(OpenMetrics, AFileThatCannotBeWrittenIsReportedAndFailsTheRun) {
    ScratchDir dir;
    // The directory is missing, and the message names it rather than the file.
    Result r = run_host(dir, {"--machine", server_json, "--openmetrics", dir / "none/configd.prom"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("configd-host: openmetrics: cannot create a file in " + (dir / "none")),
              std::string::npos)
        << r.err;
}

// ---------------------------------------------------------------------------
// node_exporter reads it
// ---------------------------------------------------------------------------

namespace {

// Binding to port 0, as the zeroed address asks, lets the kernel choose; getsockname tells which
// port it took. The port is free again once the socket is closed, so another process can grab it
// before the caller does. -1 when no port was obtained.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A plain HTTP/1.0 GET on the loopback address; the body of a 200 answer,
// or nothing.
std::optional<std::string> http_get(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return std::nullopt;
    }
    // With HTTP/1.0 the server closes the connection after its answer, so the loop below can read
    // to the end of the stream without looking at a length or at chunks.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return std::nullopt;
    }
    std::string resp;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t body = resp.find("\r\n\r\n");
    // The status code starts at 9, after "HTTP/1.0 ". The prefix is tested first, so an empty
    // answer is turned away before compare would throw for a position past the end.
    if (resp.rfind("HTTP/1.", 0) != 0 || resp.compare(9, 3, "200") != 0 || body == std::string::npos)
        return std::nullopt;
    return resp.substr(body + 4);
}

// The exporter with the textfile collector alone, pointed at a directory.
class NodeExporter : public ::testing::Test {
protected:
    void SetUp() override {
        // The program goes by either name, depending on how it was installed. Skipping in SetUp
        // keeps the test body from running.
        program_ = find_program("prometheus-node-exporter");
        if (program_.empty()) program_ = find_program("node_exporter");
        if (program_.empty())
            GTEST_SKIP()
                << "prometheus-node-exporter is not installed (apt-get install prometheus-node-exporter)";
        fs::create_directory(dir_ / "textfile");
        // A port found free may be taken before the exporter binds it: retry.
        for (int attempt = 0; attempt < 5 && !proc_; ++attempt) {
            port_ = free_port();
            auto p = std::make_unique<Process>(
                std::vector<std::string>{program_, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--collector.disable-defaults", "--collector.textfile",
                                         "--collector.textfile.directory=" + (dir_ / "textfile")},
                dir_ / "exporter.out", dir_ / "exporter.err");
            // The wait also ends when the process dies, for instance because its port was taken,
            // so a lost race costs little time. The second running() tells the two outcomes apart;
            // on failure p is destroyed and the next attempt takes another port.
            if (eventually([&] { return !p->running() || http_get(port_, "/metrics").has_value(); }, 10) &&
                p->running())
                proc_ = std::move(p);
        }
        ASSERT_TRUE(proc_) << "the exporter did not start: " << slurp(dir_ / "exporter.err");
    }
    // What the exporter serves for configd's file written by these arguments.
    Exposition scrape_of(const std::vector<std::string> &args, std::string &file_text) {
        // The collector reads its directory at each scrape, so the file is written first and no
        // wait is needed before the request. file_text hands back what was on disk for the
        // comparison.
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--openmetrics", dir_ / "textfile/configd.prom"});
        Result r = run_host(dir_, a);
        EXPECT_EQ(r.status, 0) << r.err;
        file_text = slurp(dir_ / "textfile/configd.prom");
        auto body = http_get(port_, "/metrics");
        EXPECT_TRUE(body.has_value());
        // Without an answer the result is an empty exposition, which the callers' checks then fail
        // on.
        return parse(body.value_or(""));
    }
    // Each of configd's samples is served with its labels and value.
    void expect_served(const Exposition &file, const Exposition &served) {
        EXPECT_EQ(served.value("node_textfile_scrape_error"), 0) << slurp(dir_ / "exporter.err");
        // The exporter adds samples of its own, so only configd's are counted. An equal count
        // together with each file sample found by its exact labels means nothing was lost or
        // added.
        size_t configd_samples = 0;
        for (const Sample &s : served.samples) configd_samples += s.name.rfind("configd_", 0) == 0;
        EXPECT_EQ(configd_samples, file.samples.size());
        for (const Sample &s : file.samples) EXPECT_EQ(served.value(s.name, s.labels), s.value) << s.name;
        // at() throws for a family that is not served, so this helper suits only files from a good
        // sample, which hold all the families.
        for (const auto &[name, type] : families) EXPECT_EQ(served.types.at(name), type) << name;
    }
    // Members are destroyed in reverse order, so proc_ goes before the directory that the exporter
    // reads and logs to. Keep dir_ declared first.
    ScratchDir dir_;
    std::string program_;
    int port_ = -1;
    std::unique_ptr<Process> proc_;
};

}  // namespace

TEST_F(NodeExporter, ServesConfigdsFamiliesWithTheServersValues) {
    std::string text;
    Exposition served = scrape_of({"--machine", server_json}, text);
    Exposition file = parse(text);
    expect_served(file, served);
    // Fixed figures, because comparing the file with the answer cannot notice a value that is
    // wrong in both.
    EXPECT_EQ(served.value("configd_processors_online"), 3);
    EXPECT_EQ(served.value("configd_memory_bytes"), 2048.0 * 1024 * 1024);
    EXPECT_EQ(served.value("configd_model_changes_total"), 1);
}

TEST_F(NodeExporter, ServesTheRunningSystem) {
    // What the running system gives depends on it; the file is well formed
    // and served whole either way, and a sample that failed is counted.
    std::vector<std::string> a = {"--native", "--no-state", "--openmetrics", dir_ / "textfile/configd.prom"};
    // Run directly and not through scrape_of, which expects status 0; here 1 is a legitimate
    // outcome.
    Result r = run_host(dir_, a);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    Exposition file = parse(slurp(dir_ / "textfile/configd.prom"));
    expect_well_formed(file);
    EXPECT_EQ(file.value("configd_sample_failures_total"), r.status == 0 ? 0 : 1);
    auto body = http_get(port_, "/metrics");
    ASSERT_TRUE(body.has_value());
    Exposition served = parse(*body);
    EXPECT_EQ(served.value("node_textfile_scrape_error"), 0);
    // Compared sample by sample without expect_served, since after a failed sample the file lacks
    // most families.
    for (const Sample &s : file.samples) EXPECT_EQ(served.value(s.name, s.labels), s.value) << s.name;
}

TEST_F(NodeExporter, HostileValuesAreServedAsValuesNotSamples) {
    std::string machine = dir_ / "hostile.json";
    write_hostile_machine(machine);
    std::string text;
    Exposition served = scrape_of({"--machine", machine}, text);
    expect_served(parse(text), served);
    // These are names that the hostile strings would give rise to if the exporter took part of a
    // label for a line of its own.
    for (const Sample &s : served.samples)
        for (const char *name : {"configd_fake", "configd_evil", "configd_injected", "x"})
            EXPECT_NE(s.name, name);
    bool model = false;
    // By now the value has been escaped twice, by configd's writer and by the exporter, and must
    // still come back unchanged.
    for (const Sample &s : served.of("configd_node_info"))
        model |= s.labels.count("model") && s.labels.at("model") == hostile_model;
    EXPECT_TRUE(model);
}
