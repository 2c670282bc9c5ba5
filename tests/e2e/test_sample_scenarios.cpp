// End-to-end: the machine changes between two samples (the host replaces the
// simulated machine with a modified copy of a bundled one), and the agent
// must see the right counters move, the topology file rewritten exactly when
// nodes came or went, and afterwards exactly what an agent that started on
// the changed machine sees.
#include <cstdlib>

#include "agent.h"

namespace {

using namespace e2e;

// ---- editing a description ---------------------------------------------------

// A 32-bit cell of a description: a number or an integer in C notation.
uint32_t cell(const json &v) {
    if (v.is_number_integer()) return static_cast<uint32_t>(v.get<long long>());
    if (v.is_string()) return static_cast<uint32_t>(std::strtoll(v.get<std::string>().c_str(), nullptr, 0));
    return 0;
}

// The unit address of a firmware node: the first two "reg" cells in hex.
std::string unit_of(const json &props) {
    auto r = props.find("reg");
    if (r == props.end()) return "";
    const json &cells = r->is_object() && r->contains("ints") ? (*r)["ints"] : *r;
    if (!cells.is_array() && !cells.is_number_integer()) return "";
    json list = cells.is_array() ? cells : json::array({cells});
    char buf[32];
    std::string u;
    for (size_t i = 0; i < list.size() && i < 2; i++) {
        snprintf(buf, sizeof(buf), "%s%x", i ? "," : "", cell(list[i]));
        u += buf;
    }
    return u;
}

std::string component_of(const json &node) {
    const json &props = node.value("props", json::object());
    std::string name =
        props.contains("name") && props["name"].is_string() ? props["name"].get<std::string>() : "";
    std::string unit = unit_of(props);
    return "/" + name + (unit.empty() ? "" : "@" + unit);
}

// Takes out every firmware node for which `pick` answers true, with
// everything the description says about it: the instance lines of its
// subtree, the kernel nodes at the same unit addresses from the root down,
// and the processors it held. Returns the physical paths taken out. The
// boards taken out here hold no device files; the test says so when that
// changes.
std::vector<std::string> remove_board(json &desc, const std::function<bool(const json &)> &pick) {
    std::vector<std::string> gone;
    std::vector<std::vector<std::string>> gone_units;
    std::set<long long> cpus;
    std::function<void(const json &)> note_cpus = [&](const json &n) {
        const json &props = n.value("props", json::object());
        if (props.value("device_type", json()) == "cpu")
            for (const char *id : {"cpuid", "portid"})
                if (props.contains(id)) cpus.insert(cell(props[id]));
        for (const json &k : n.value("children", json::array())) note_cpus(k);
    };
    std::function<void(json &, const std::string &, const std::vector<std::string> &)> walk =
        [&](json &node, const std::string &path, const std::vector<std::string> &units) {
            if (!node.contains("children")) return;
            json kept = json::array();
            for (json &c : node["children"]) {
                std::string p = path + component_of(c);
                std::vector<std::string> u = units;
                u.push_back(unit_of(c.value("props", json::object())));
                if (pick(c)) {
                    gone.push_back(p);
                    gone_units.push_back(u);
                    note_cpus(c);
                } else {
                    walk(c, p, u);
                    kept.push_back(c);
                }
            }
            node["children"] = kept;
        };
    walk(desc["firmware"]["root"], "", {});

    auto under = [&](const std::string &path) {
        for (const std::string &g : gone)
            if (path == g || path.rfind(g + "/", 0) == 0) return true;
        return false;
    };
    json pti = json::array();
    for (const json &e : desc["path_to_inst"])
        if (!under(e[0].get<std::string>())) pti.push_back(e);
    desc["path_to_inst"] = pti;

    std::function<void(json &, const std::vector<std::string> &)> kwalk =
        [&](json &node, const std::vector<std::string> &units) {
            if (!node.contains("children")) return;
            json kept = json::array();
            for (json &c : node["children"]) {
                std::vector<std::string> u = units;
                u.push_back(c.contains("bus_addr") && c["bus_addr"].is_string()
                                ? c["bus_addr"].get<std::string>()
                                : "");
                bool drop = false;
                for (const auto &g : gone_units) drop = drop || (g == u && !u.back().empty());
                if (!drop) {
                    kwalk(c, u);
                    kept.push_back(c);
                }
            }
            node["children"] = kept;
        };
    kwalk(desc["kernel"]["root"], {});

    json procs = json::array();
    for (const json &p : desc["processors"])
        if (!cpus.count(p.value("id", -1LL))) procs.push_back(p);
    desc["processors"] = procs;
    for (const auto &d : desc["devices"].items())
        if (d.key().rfind("/devices/", 0) == 0) {
            EXPECT_FALSE(under(d.key().substr(8))) << d.key();
        }
    return gone;
}

// The board each machine can lose: the server's second cpu/memory board (its
// firmware nodes carry "board#" 1), the workstation's floppy card.
std::vector<std::string> remove_a_board(const std::string &machine, json &desc) {
    if (machine == "server")
        return remove_board(desc, [](const json &n) {
            const json &p = n.value("props", json::object());
            return p.contains("board#") && cell(p["board#"]) == 1;
        });
    return remove_board(desc, [](const json &n) {
        return n.value("props", json::object()).value("name", json()) == "QXRT,fdtwo";
    });
}

void set_processor_state(json &desc, long long id, const char *state) {
    for (json &p : desc["processors"])
        if (p.value("id", -1LL) == id) p["state"] = state;
}

long long clock_of(const json &desc) {
    return desc.contains("clock") ? desc["clock"].value("now", 1000000000LL) : 1000000000LL;
}

// ---- the scenarios -------------------------------------------------------------

struct Scenario {
    const char *name;
    int ailmode;      // set before the first sample
    int model_delta;  // what the changed sample adds to the counters
    int config_delta;
    bool rewritten;  // whether the topology file is written again
};

constexpr Scenario scenarios[] = {
    {"unchanged", 0, 0, 0, false},
    {"processor_offline", 0, 1, 0, false},
    {"board_disappears", 0, 1, 1, true},
    {"board_appears", 0, 1, 1, true},
    {"timestamp_changes", 0, 0, 0, false},
    {"timestamp_changes_ailmode", 1, 1, 0, false},
    {"sample_number_changes", 0, 0, 0, false},
    {"sample_number_changes_ailmode", 1, 1, 0, false},
};

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Change : public ::testing::TestWithParam<std::tuple<std::string, Scenario>> {};

TEST_P(Change, BetweenSamples) {
    const std::string machine = std::get<0>(GetParam());
    const Scenario sc = std::get<1>(GetParam());
    const std::string what = sc.name;
    Machine full = Machine::bundled(machine);
    ASSERT_FALSE(full.empty()) << machine;

    // The machine before and after the change.
    Machine before = full, after = full;
    int samplecount_after = 0;
    long long processor = -1;
    if (what == "board_disappears" || what == "board_appears") {
        Machine &reduced = what == "board_disappears" ? after : before;
        ASSERT_FALSE(remove_a_board(machine, reduced.desc).empty());
    } else if (what == "processor_offline") {
        for (const json &p : full.desc["processors"])
            if (p.value("state", "online") == "online" && processor < 0) processor = p.value("id", -1LL);
        ASSERT_GE(processor, 0);
        set_processor_state(after.desc, processor, "offline");
    } else if (what.rfind("timestamp", 0) == 0) {
        after.desc["clock"]["now"] = clock_of(full.desc) + 3600;
    } else if (what.rfind("sample_number", 0) == 0) {
        samplecount_after = 7;
    }

    // What an agent that started on the changed machine sees.
    Clean want = clean_run(after, 1, [&](Agent &a) { a.samplecount() = samplecount_after; });
    ASSERT_FALSE(want.text.empty());

    isolated([&] {
        TempDir tmp;
        Agent *a = start(before, tmp);
        if (a == nullptr) return;
        a->ailmode() = sc.ailmode;
        ASSERT_TRUE(a->sample());
        ASSERT_TRUE(a->sample());
        Snapshot old = publish(*a, before);
        EXPECT_EQ(check(old, a->tree()), "");
        int model = a->model_changes(), config = a->config_changes();

        std::string err = a->load(tmp.write("after.json", after.desc.dump(1)));
        ASSERT_EQ(err, "");
        a->samplecount() = samplecount_after;
        std::string file = a->root() + after.topology_file();
        age_file(file);
        FileId id = file_id(file);
        th_clear_log();
        ASSERT_TRUE(a->sample());
        EXPECT_EQ(th_log_texts("error"), Strings{});
        Snapshot now = publish(*a, after);
        EXPECT_EQ(check(now, a->tree()), "");
        EXPECT_EQ(a->model_changes() - model, sc.model_delta);
        EXPECT_EQ(a->config_changes() - config, sc.config_delta);
        EXPECT_EQ(!(file_id(file) == id), sc.rewritten) << (sc.rewritten ? "not rewritten" : "rewritten");
        EXPECT_EQ(cfg_dir_entries(a->root()), std::set<std::string>{after.topology_name()});
        EXPECT_EQ(now.text(), want.text)
            << "the changed machine looks different to an agent that started on it";

        if (what == "processor_offline") {
            std::string cpu = "cpu-unit(" + std::to_string(processor) + ")";
            EXPECT_EQ(old.value(cpu, "status"), "online");
            EXPECT_EQ(now.value(cpu, "status"), "offline");
        }
        if (what.rfind("timestamp", 0) == 0) {
            EXPECT_EQ(now.value("system", "timestamp_raw"), std::to_string(clock_of(after.desc)));
            EXPECT_NE(now.value("system", "timestamp"), old.value("system", "timestamp"));
        }
        if (what.rfind("sample_number", 0) == 0) {
            EXPECT_EQ(now.value("system", "sample#"), "7");
        }
        if (what.rfind("board", 0) == 0) {
            EXPECT_NE(now.node_count(), old.node_count());
        }

        // One more sample of the same machine: nothing moves.
        age_file(file);
        id = file_id(file);
        model = a->model_changes();
        config = a->config_changes();
        ASSERT_TRUE(a->sample());
        Snapshot again = publish(*a, after);
        EXPECT_EQ(check(again, a->tree()), "");
        EXPECT_EQ(again.text(), now.text());
        EXPECT_EQ(a->model_changes(), model);
        EXPECT_EQ(a->config_changes(), config);
        EXPECT_TRUE(file_id(file) == id) << "the sample after the change rewrote the topology file";
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, Change,
                         ::testing::Combine(::testing::ValuesIn(bundled_names()),
                                            ::testing::ValuesIn(scenarios)),
                         [](const auto &info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
