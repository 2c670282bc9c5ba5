// End-to-end: a host that loads libconfigd.so with dlopen samples each bundled
// machine and reads what the sample published: the rows of every node type
// (iterating and not), the change counters and the topology file, which must
// all describe one tree, the merged tree itself.
#include "agent.h"

#include "tools/gen_machine.h"

namespace {

using namespace e2e;

// The bundled machines, and one from the generator with several boards.
Machine machine_named(const std::string &name) {
    if (name != "generated") return Machine::bundled(name);
    genmachine::Params p;
    p.boards = 3;
    p.processors = 6;
    p.controllers = 3;
    p.disks = 3;
    p.tapes = 2;
    return Machine{name, genmachine::generate(p)};
}

class Sample : public ::testing::TestWithParam<std::string> {};

// The first sample raises both counters to 1 and publishes one consistent
// tree; the system node carries the machine's identity; the processors it
// counts are the cpu-unit nodes; names that are no type give nothing.
TEST_P(Sample, FirstSamplePublishesOneTree) {
    Machine m = machine_named(GetParam());
    isolated([&] {
        TempDir tmp;
        // The way any agent chooses a simulated machine: the environment.
        setenv("CONFIGD_MACHINE", tmp.write(m.name + ".json", m.desc.dump(1)).c_str(), 1);
        Agent &a = Agent::get();
        if (!a.ok()) {
            ADD_FAILURE() << a.error();
            return;
        }
        th_clear_log();
        EXPECT_TRUE(a.sample());
        EXPECT_EQ(th_log_texts("error"), Strings{});
        EXPECT_EQ(a.model_changes(), 1);
        EXPECT_EQ(a.config_changes(), 1);

        Snapshot p = publish(a, m);
        EXPECT_EQ(check(p, a.tree()), "");
        EXPECT_GT(p.node_count(), 3u);

        // A second sample, with the system node's identity.
        Call id =
            a.query("system", 0, {"platform", "machine", "hostname", "serial_number", "total_processors"});
        ASSERT_FALSE(id.fatal);
        ASSERT_EQ(id.rc, 0);
        ASSERT_EQ(id.s.size(), 7u);
        EXPECT_EQ(id.s[1], "system");
        EXPECT_EQ(id.s[2], m.sysinfo("platform", "--"));
        EXPECT_EQ(id.s[3], m.sysinfo("machine", "--"));
        EXPECT_EQ(id.s[4], m.sysinfo("hostname", "not found"));
        EXPECT_EQ(id.s[5], m.sysinfo("hw_serial", "--"));
        auto cpus = p.rows.find("cpu-unit");
        EXPECT_EQ(id.s[6], std::to_string(cpus == p.rows.end() ? 0 : cpus->second.size()));

        for (const char *none : {"no-such-type", "system(0)", "cpu-unit(0)", "", "SYSTEM"}) {
            for (int iterate : {0, 1}) {
                Call c = a.query(none, iterate, {"status"});
                EXPECT_EQ(c.rc, -1) << none;
                EXPECT_EQ(c.stored, 0) << none;
            }
        }
        Call null_type = a.query(nullptr, 1, {});
        EXPECT_EQ(null_type.rc, -1);
        EXPECT_EQ(null_type.stored, 0);
    });
}

// Samples of an unchanged machine: counters stay, the file is not written
// again, the rows stay the same, and the merged tree (watchable from the
// second sample on) is the tree the rows describe.
TEST_P(Sample, UnchangedMachineKeepsEverything) {
    Machine m = machine_named(GetParam());
    isolated([&] {
        TempDir tmp;
        Agent *a = start(m, tmp);
        if (a == nullptr) return;
        EXPECT_TRUE(a->sample());
        Snapshot first = publish(*a, m);
        std::string file = a->root() + m.topology_file();
        for (int i = 2; i <= 4; i++) {
            age_file(file);
            FileId before = file_id(file);
            th_clear_log();
            EXPECT_TRUE(a->sample());
            EXPECT_EQ(th_log_texts("error"), Strings{});
            EXPECT_EQ(a->model_changes(), 1) << "sample " << i;
            EXPECT_EQ(a->config_changes(), 1) << "sample " << i;
            EXPECT_TRUE(file_id(file) == before) << "sample " << i << " rewrote the topology file";
            Snapshot p = publish(*a, m);
            EXPECT_NE(a->tree(), nullptr);
            EXPECT_EQ(check(p, a->tree()), "") << "sample " << i;
            EXPECT_EQ(p.text(), first.text()) << "sample " << i;
        }
        EXPECT_EQ(cfg_dir_entries(a->root()), std::set<std::string>{m.topology_name()});
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, Sample, ::testing::Values("workstation", "server", "generated"),
                         [](const auto &info) { return info.param; });

}  // namespace
