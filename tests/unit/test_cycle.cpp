// The sampling cycle: change counters, the tape-monitor marker, the order of
// a sample's module calls, PROM re-reads on request, and recovery after a
// sample that ended through the fatal exit.
//
// The static core cannot load modules, so the samples here run with a
// platform vector of the test's own (first_call = 0, machv set) on a small
// simulated machine. Every sampling case runs in a child process of its own,
// so that each starts before the first sample.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "configd/cache.h"
#include "configd/configd.h"
#include "configd/devtree.h"
#include "configd/misc.h"
#include "configd/pdevinfo.h"
#include "internal.h"
#include "isolated.h"
#include "machine.h"
#include "sysif/sysif.h"
#include "testhost.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// A platform vector that records its calls and lets the test change the tree
// ---------------------------------------------------------------------------

std::vector<std::string> g_events;
// The system node's "cyc-value"; changing it changes one property value.
const char *g_root_value = "a";
// Whether the tree holds the node "widget" under the system node.
bool g_widget = true;
int g_sample_done_answer = 0;

void note(const char *what) { g_events.emplace_back(what); }

int tv_probe(const char *) { return 1; }
int tv_prom_first(int) {
    note("prom_first");
    return 0;
}
int tv_prom_first_done(void) {
    note("prom_first_done");
    return 0;
}
int tv_copy_node(devtree_node *, prom_node *) {
    // One entry for a run of copies keeps the expected sequences short.
    if (g_events.empty() || g_events.back() != "copy_node") note("copy_node");
    return 0;
}
int tv_io_prepare(devtree_node *, int) {
    note("io_prepare");
    return 0;
}
int tv_tree_preprocessed(devtree_node *) {
    note("tree_preprocessed");
    return 0;
}
int tv_root_info(devtree_node *root) {
    note("root_info");
    devtree_addprop(root, "cyc-value", g_root_value);
    return 0;
}
int tv_sample_start(int) {
    note("sample_start");
    return 0;
}
int tv_tree_prepare(devtree_node *root) {
    note("tree_prepare");
    if (g_widget) insert_devtree_node(root, nullptr, "widget");
    return 0;
}
int tv_io_done(devtree_node *) {
    note("io_done");
    return 0;
}

// The module convention: PROM nodes come from the malloc family. Each node
// is linked into the copy before it is filled, so that a fatal exit in the
// middle of the walk leaves it where the library's recovery releases it.
void walk_into(prom_node **slot, int id) {
    prom_node *node = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    *slot = node;
    dump_node(node);
    int c = child(id);
    if (c != 0) walk_into(&node->child, c);
    int s = next(id);
    if (s != 0) walk_into(&node->sibling, s);
}

// The root reaches root_node only when the walk returns; until then it is
// kept here, and a walk that ended fatally leaves it for the next one to free.
prom_node *g_pending_root = nullptr;

prom_node *tv_prom_walk(int, int rootid, int) {
    note("prom_walk");
    free_prom_node(g_pending_root);
    g_pending_root = static_cast<prom_node *>(calloc(1, sizeof(prom_node)));
    dump_node(g_pending_root);
    board_node *board = insert_board_opt(0, 0, nullptr);
    int c = child(rootid);
    if (c != 0) walk_into(&board->prom, c);
    prom_node *root = g_pending_root;
    g_pending_root = nullptr;
    return root;
}
int tv_prom_show(prom_node *, int) { return 0; }
int tv_kdev_done(int) {
    note("kdev_done");
    return 0;
}
int tv_prom_done(void) {
    note("prom_done");
    return 0;
}
int tv_sample_done(devtree_node *root) {
    note(root == nullptr ? "sample_done(null)" : "sample_done(root)");
    return g_sample_done_answer;
}

machinevec test_vector = {
    tv_probe,       tv_prom_first, tv_prom_first_done, tv_copy_node,    tv_io_prepare, tv_tree_preprocessed,
    tv_root_info,   nullptr,       tv_sample_start,    tv_tree_prepare, tv_io_done,    tv_prom_walk,
    tv_prom_show,   nullptr,       tv_kdev_done,       tv_prom_done,    nullptr,       nullptr,
    tv_sample_done,
};

// ---------------------------------------------------------------------------
// The simulated machine and what the tests observe of it
// ---------------------------------------------------------------------------

const char *const machine_json = R"({
  "format": 1,
  "sysinfo": { "hostname": "cyc.example.com", "machine": "sun4u", "platform": "QXRT,Testbox" },
  "firmware": { "root": {
    "props": { "name": "QXRT,Testbox" },
    "children": [
      { "props": { "name": "memory", "device_type": "memory" } },
      { "props": { "name": "counter", "model": "c1" },
        "children": [ { "props": { "name": "tick" } } ] }
    ] } },
  "kernel": { "root": { "binding": "rootnex", "instance": 0 } },
  "devices": {
    "/devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw": {
      "dkinfo": { "controller": "esp", "type": 4, "drive": "sd", "unit": 3 } },
    "/devices/sbus@1f,0/esp@e,8800000/st@4,0:bn": { "mtget": { "type": 52 }, "drivetype": "Tape 4" } },
  "links": {
    "/dev/rdsk/c0t3d0s2": "../../devices/sbus@1f,0/esp@e,8800000/sd@3,0:c,raw",
    "/dev/rmt/0bn": "../../devices/sbus@1f,0/esp@e,8800000/st@4,0:bn" }MARKER
})";

const char topology_name[] = "Halvixv7.tree";

std::string write_machine(bool with_marker) {
    std::string text = machine_json;
    std::string marker = with_marker ? R"(,
  "files": { "/tmp/Velmo_DISABLETAPEMON": "" })"
                                     : "";
    text.replace(text.find("MARKER"), 6, marker);
    return temp_file(text, "cyc_machine");
}

// Loads the machine and puts the test vector in place of module selection.
[[nodiscard]] bool start_machine(bool with_marker = false) {
    std::string path = write_machine(with_marker);
    std::string err = load_machine_file(path);
    unlink(path.c_str());
    EXPECT_EQ(err, "");
    if (!err.empty()) return false;
    first_call = 0;
    machv = &test_vector;
    g_events.clear();
    th_clear_log();
    return true;
}

std::string in_root(const char *path) { return std::string(configd_machine_root()) + path; }

// Counts the times the topology file was written, through inotify: a close
// after writing it in place, or another file renamed over it. Opens are
// watched too, so that two writes in a row are two events and not one
// coalesced one.
class TopologyWrites {
public:
    TopologyWrites() {
        fd_ = inotify_init1(IN_NONBLOCK);
        EXPECT_GE(fd_, 0);
        std::string dir = in_root("/var/opt/VELMOagent/cfg");
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_MOVED_TO), 0) << dir;
    }
    ~TopologyWrites() { close(fd_); }
    // Writes since the last call.
    int take() {
        int n = 0;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            ssize_t len = read(fd_, buf, sizeof buf);
            if (len <= 0) break;
            for (char *p = buf; p < buf + len;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev->len > 0 &&
                    strcmp(ev->name, topology_name) == 0)
                    n++;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return n;
    }

private:
    int fd_ = -1;
};

struct Counters {
    int model;
    int config;
    bool operator==(const Counters &o) const { return model == o.model && config == o.config; }
};
std::ostream &operator<<(std::ostream &os, const Counters &c) {
    return os << "{model " << c.model << ", config " << c.config << "}";
}

Counters counters() {
    Counters c{-1, -1};
    EXPECT_EQ(get_prom_changed_value(&c.model, 0), 0);
    EXPECT_EQ(get_prom_changed_value(&c.config, 1), 0);
    return c;
}

// One sample that must complete; afterwards the sample's tree and kernel copy are gone.
void sample_ok() {
    bool fatal = th_fatal([] { do_main(); });
    ASSERT_FALSE(fatal) << (th_log_texts().empty() ? "" : th_log_texts().back());
    EXPECT_EQ(rootp_cur, nullptr);
    EXPECT_EQ(kdev_root_node, nullptr);
}

std::vector<std::string> events_of_sample() {
    g_events.clear();
    sample_ok();
    return g_events;
}

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

TEST(CycleCounters, EachSampleAddsAtMostOneToEachCounter) {
    struct Case {
        int added, removed, names, values;
        int model_delta, config_delta;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0},  // nothing changed
        {3, 0, 0, 0, 1, 1},  // three nodes added: one sample
        {0, 1, 0, 0, 1, 1},  // a node removed
        {0, 0, 2, 0, 1, 0},  // property names changed only
        {0, 0, 0, 5, 1, 0},  // property values changed only
        {1, 1, 1, 1, 1, 1},  // everything at once
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "added " << c.added << " removed " << c.removed << " names "
                                        << c.names << " values " << c.values);
        number_model_changed = 10;
        number_config_changed = 20;
        newnodes = c.added;
        node_removed = c.removed;
        propname_changed = c.names;
        propval_changed = c.values;
        find_if_changes();
        EXPECT_EQ(number_model_changed, 10 + c.model_delta);
        EXPECT_EQ(number_config_changed, 20 + c.config_delta);
        EXPECT_EQ(node_removed, 0);
    }
    newnodes = node_removed = propname_changed = propval_changed = 0;
    number_model_changed = number_config_changed = 0;
}

TEST(CycleCounters, SelectorZeroReadsTheModelCounterAnyOtherTheConfigCounter) {
    number_model_changed = 7;
    number_config_changed = 3;
    int v = -1;
    EXPECT_EQ(get_prom_changed_value(&v, 0), 0);
    EXPECT_EQ(v, 7);
    for (int selector : {1, 5, -1}) {
        v = -1;
        EXPECT_EQ(get_prom_changed_value(&v, selector), 0);
        EXPECT_EQ(v, 3) << "selector " << selector;
    }
    EXPECT_EQ(get_prom_changed_value(nullptr, 0), 0);
    number_model_changed = number_config_changed = 0;
}

// ---------------------------------------------------------------------------
// The tape-monitor marker (running system, a private directory)
// ---------------------------------------------------------------------------

class TapeMarker : public testing::Test {
protected:
    void SetUp() override {
        configd_machine_native();
        char tmpl[] = "/tmp/cyc_marker_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        marker_ = dir_ + "/Velmo_DISABLETAPEMON";
        saved_ = tape_disable_file;
        tape_disable_file = marker_.c_str();
        tape_monitoring = 1;
        th_clear_log();
    }
    void TearDown() override {
        tape_disable_file = saved_;
        tape_monitoring = 1;
        fs::remove_all(dir_);
    }
    void make_file() { std::ofstream(marker_) << ""; }
    bool marker_exists() {
        struct stat st;
        return lstat(marker_.c_str(), &st) == 0;
    }

    std::string dir_, marker_;
    const char *saved_ = nullptr;
};

TEST_F(TapeMarker, OwnFileSwitchesMonitoringOffOnceAndIsConsumed) {
    EXPECT_EQ(checkTapeDriveMon(), 1) << "no marker: monitoring runs";
    EXPECT_TRUE(th_log().empty());

    make_file();
    EXPECT_EQ(checkTapeDriveMon(), 0);
    EXPECT_FALSE(marker_exists());
    ASSERT_EQ(th_log().size(), 1u);
    EXPECT_EQ(th_log()[0], (LogEntry{"info", "Disabling the Tape Drive Monitoring Feature"}));

    // Off for good: a new marker is neither needed nor consumed.
    make_file();
    EXPECT_EQ(checkTapeDriveMon(), 0);
    EXPECT_TRUE(marker_exists());
    EXPECT_EQ(th_log().size(), 1u);
}

TEST_F(TapeMarker, MarkerThatIsNotATrustedPlainFileIsLeftAlone) {
    struct Case {
        const char *what;
        bool (*make)(const std::string &marker, const std::string &dir);
    };
    const Case cases[] = {
        {"link to an own file",
         [](const std::string &m, const std::string &d) {
             std::ofstream(d + "/target") << "";
             return symlink((d + "/target").c_str(), m.c_str()) == 0;
         }},
        {"dangling link",
         [](const std::string &m, const std::string &d) {
             return symlink((d + "/nowhere").c_str(), m.c_str()) == 0;
         }},
        {"directory", [](const std::string &m, const std::string &) { return mkdir(m.c_str(), 0755) == 0; }},
        {"fifo", [](const std::string &m, const std::string &) { return mkfifo(m.c_str(), 0644) == 0; }},
        {"file of another user",
         [](const std::string &m, const std::string &) {
             std::ofstream(m) << "";
             return geteuid() == 0 && chown(m.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(marker_);
        if (!c.make(marker_, dir_)) {
            if (std::string(c.what) == "file of another user") continue;  // needs root
            ADD_FAILURE() << "cannot set up the marker";
            continue;
        }
        tape_monitoring = 1;
        EXPECT_EQ(checkTapeDriveMon(), 1);
        EXPECT_EQ(tape_monitoring, 1);
        EXPECT_TRUE(marker_exists());
        EXPECT_TRUE(th_log().empty());
        // Still on at the next sample.
        EXPECT_EQ(checkTapeDriveMon(), 1);
    }
}

// ---------------------------------------------------------------------------
// Samples
// ---------------------------------------------------------------------------

TEST(Sampling, FirstSampleRaisesBothCountersAndWritesTheTopologyFileTwice) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        TopologyWrites writes;
        EXPECT_EQ(counters(), (Counters{0, 0}));
        sample_ok();
        EXPECT_EQ(counters(), (Counters{1, 1}));
        EXPECT_EQ(writes.take(), 2);
        EXPECT_TRUE(fs::exists(in_root("/var/opt/VELMOagent/cfg/Halvixv7.tree")));
        EXPECT_EQ(first_sample, 0);
        EXPECT_NE(node_byname, nullptr);
    });
}

TEST(Sampling, UnchangedSampleMovesNothingAndWritesNoTopology) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        TopologyWrites writes;
        sample_ok();
        writes.take();
        int entries = h_entries(node_byname);
        sample_ok();
        EXPECT_EQ(counters(), (Counters{1, 1}));
        EXPECT_EQ(writes.take(), 0);
        EXPECT_EQ(h_entries(node_byname), entries);
    });
}

TEST(Sampling, ValueChangeIsAModelChangeOnly) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        TopologyWrites writes;
        sample_ok();
        writes.take();
        g_root_value = "b";
        sample_ok();
        EXPECT_EQ(counters(), (Counters{2, 1}));
        EXPECT_EQ(writes.take(), 0);
    });
}

TEST(Sampling, RemovedAndAddedNodesAreConfigChangesAndRewriteTheTopology) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        TopologyWrites writes;
        sample_ok();
        writes.take();
        int entries = h_entries(node_byname);

        g_widget = false;
        sample_ok();
        EXPECT_EQ(counters(), (Counters{2, 2}));
        EXPECT_EQ(writes.take(), 1);
        EXPECT_EQ(h_entries(node_byname), entries - 1);
        EXPECT_EQ(node_removed, 0) << "cleared once counted";

        g_widget = true;
        sample_ok();
        EXPECT_EQ(counters(), (Counters{3, 3}));
        EXPECT_EQ(writes.take(), 1);
        EXPECT_EQ(h_entries(node_byname), entries);
    });
}

TEST(Sampling, ModuleIsCalledAtTheFixedPointsOfASample) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        const std::vector<std::string> first = {
            "sample_start", "prom_walk", "prom_done",         "prom_first",   "prom_first_done",
            "kdev_done",    "root_info", "copy_node",         "tree_prepare", "tree_preprocessed",
            "io_prepare",   "io_done",   "sample_done(null)",
        };
        EXPECT_EQ(events_of_sample(), first);
        const std::vector<std::string> later = {
            "sample_start",      "kdev_done",  "root_info", "copy_node",         "tree_prepare",
            "tree_preprocessed", "io_prepare", "io_done",   "sample_done(null)",
        };
        EXPECT_EQ(events_of_sample(), later);

        // The two slots that may be empty are not called when they are.
        test_vector.mv_kdev_done = nullptr;
        test_vector.mv_sample_done = nullptr;
        std::vector<std::string> bare = later;
        std::erase(bare, "kdev_done");
        std::erase(bare, "sample_done(null)");
        EXPECT_EQ(events_of_sample(), bare);
    });
}

TEST(Sampling, PromIsReadAgainOnlyWhenTheModuleAsks) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        auto walks = [](const std::vector<std::string> &ev) {
            return std::count(ev.begin(), ev.end(), "prom_walk");
        };
        EXPECT_EQ(walks(events_of_sample()), 1);
        EXPECT_EQ(walks(events_of_sample()), 0);

        g_sample_done_answer = 1;
        EXPECT_EQ(walks(events_of_sample()), 0);
        // Released at once, at the end of the sample that asked.
        EXPECT_EQ(root_node, nullptr);
        EXPECT_EQ(board_list, nullptr);
        EXPECT_EQ(reread_prom, 1);

        g_sample_done_answer = 0;
        std::vector<std::string> ev = events_of_sample();
        EXPECT_EQ(walks(ev), 1);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "prom_first"), 0) << "a re-read is not a first read";
        EXPECT_NE(board_list, nullptr);
        EXPECT_EQ(reread_prom, 0);
        EXPECT_EQ(walks(events_of_sample()), 0);
        EXPECT_EQ(counters(), (Counters{1, 1})) << "the re-read copy gives the same tree";

        // Without mv_sample_done nothing asks for a re-read.
        test_vector.mv_sample_done = nullptr;
        for (int i = 0; i < 3; i++) EXPECT_EQ(walks(events_of_sample()), 0);
        EXPECT_NE(board_list, nullptr);
    });
}

TEST(Sampling, MarkerPresentBeforeTheFirstSampleTurnsTapeDiscoveryOff) {
    run_isolated([] {
        ASSERT_TRUE(start_machine(true));
        std::string marker = in_root("/tmp/Velmo_DISABLETAPEMON");
        ASSERT_TRUE(fs::exists(marker));
        sample_ok();
        EXPECT_EQ(tape_monitoring, 0);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(th_log_texts("info"),
                  std::vector<std::string>{"Disabling the Tape Drive Monitoring Feature"});

        std::ofstream(marker) << "";
        sample_ok();
        sample_ok();
        EXPECT_TRUE(fs::exists(marker)) << "no longer looked at";
        EXPECT_EQ(th_log_texts("info").size(), 1u);
        EXPECT_EQ(checkTapeDriveMon(), 0);
    });
}

// ---------------------------------------------------------------------------
// Recovery: fail allocation 1, 2, 3, ... of a sample until it completes
// ---------------------------------------------------------------------------

// Runs `prepare` and then one sample with allocation n failing, in a child
// each time, until the sample completes; `check` judges the child's state
// after the failed sample and one recovering sample. The machine has a disk
// and a tape, so the failures include those of the directory scans, which
// leave the working directory changed until the recovery returns to it.
// Returns the number of failing allocations tried.
int fault_loop(bool (*prepare)(), void (*check)()) {
    int n = 1;
    for (; n < 100000; n++) {
        int outcome = run_isolated_value([&] {
            if (!prepare() || testing::Test::HasFailure()) return 2;
            char cwd[4096];
            EXPECT_NE(sif_getcwd(cwd, sizeof cwd), nullptr);
            configd_fail_alloc(n, 0);
            bool fatal = th_fatal([] { do_main(); });
            configd_fail_alloc(0, 0);
            if (!fatal) return 1;  // the sample needed fewer allocations: done
            EXPECT_FALSE(th_log_texts().empty()) << "allocation " << n << ": the failure is logged";
            th_clear_log();
            sample_ok();
            char after[4096];
            EXPECT_NE(sif_getcwd(after, sizeof after), nullptr);
            EXPECT_STREQ(after, cwd) << "allocation " << n;
            check();
            return 0;
        });
        if (outcome != 0) {
            EXPECT_EQ(outcome, 1) << "allocation " << n;
            break;
        }
    }
    return n;
}

// Nodes of the machine's tree, counted by an uninterrupted sample.
int reference_entries() {
    return run_isolated_value([] {
        if (!start_machine()) return 0;
        sample_ok();
        return h_entries(node_byname);
    });
}

int g_reference_entries = 0;

TEST(Recovery, AbandonedFirstSampleIsRepeatedAndGivesTheSameResult) {
    g_reference_entries = reference_entries();
    ASSERT_GT(g_reference_entries, 3);
    int tried = fault_loop([] { return start_machine(); },
                           [] {
                               EXPECT_EQ(counters(), (Counters{1, 1}));
                               EXPECT_EQ(first_sample, 0);
                               EXPECT_EQ(h_entries(node_byname), g_reference_entries);
                               EXPECT_NE(board_list, nullptr);
                               // A further sample finds nothing changed.
                               sample_ok();
                               EXPECT_EQ(counters(), (Counters{1, 1}));
                           });
    EXPECT_GT(tried, 10);
}

TEST(Recovery, AbandonedLaterSampleChangesNothingThatDidNotChange) {
    g_reference_entries = reference_entries();
    ASSERT_GT(g_reference_entries, 3);
    int tried = fault_loop(
        [] {
            if (!start_machine()) return false;
            sample_ok();
            return true;
        },
        [] {
            EXPECT_EQ(counters(), (Counters{1, 1}));
            EXPECT_EQ(h_entries(node_byname), g_reference_entries);
            EXPECT_NE(board_list, nullptr);
            EXPECT_EQ(reread_prom, 0);
        });
    EXPECT_GT(tried, 10);
}

// A sample abandoned while it reads the PROM again still leaves a whole copy
// for the assembly, read by the next sample.
TEST(Recovery, AbandonedReReadIsReadAgain) {
    g_reference_entries = reference_entries();
    ASSERT_GT(g_reference_entries, 3);
    int tried = fault_loop(
        [] {
            if (!start_machine()) return false;
            g_sample_done_answer = 1;
            sample_ok();
            g_sample_done_answer = 0;
            return board_list == nullptr;
        },
        [] {
            EXPECT_NE(board_list, nullptr);
            EXPECT_EQ(reread_prom, 0);
            EXPECT_EQ(counters(), (Counters{1, 1}));
            EXPECT_EQ(h_entries(node_byname), g_reference_entries);
        });
    EXPECT_GT(tried, 10);
}

// A node removed in the abandoned sample is counted once and published.
TEST(Recovery, ChangeOfAnAbandonedSampleIsCountedOnceAndPublished) {
    g_reference_entries = reference_entries();
    ASSERT_GT(g_reference_entries, 3);
    static TopologyWrites *writes;
    int tried = fault_loop(
        [] {
            if (!start_machine()) return false;
            sample_ok();
            writes = new TopologyWrites;
            writes->take();
            g_widget = false;
            return true;
        },
        [] {
            EXPECT_EQ(counters(), (Counters{2, 2}));
            EXPECT_EQ(h_entries(node_byname), g_reference_entries - 1);
            EXPECT_GE(writes->take(), 1) << "the topology file shows the removal";
            sample_ok();
            EXPECT_EQ(counters(), (Counters{2, 2}));
            EXPECT_EQ(writes->take(), 0);
        });
    EXPECT_GT(tried, 10);
}

// A platform module's operation may itself end the sample.
TEST(Recovery, SampleEndedByTheModuleIsFollowedByANormalOne) {
    run_isolated([] {
        ASSERT_TRUE(start_machine());
        sample_ok();
        int entries = h_entries(node_byname);
        test_vector.mv_tree_prepare = [](devtree_node *) -> int { do_exit(_error2("module gave up\n")); };
        EXPECT_TRUE(th_fatal([] { do_main(); }));
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{"module gave up\n"});
        test_vector.mv_tree_prepare = tv_tree_prepare;
        sample_ok();
        EXPECT_EQ(counters(), (Counters{1, 1}));
        EXPECT_EQ(h_entries(node_byname), entries);
    });
}

}  // namespace
