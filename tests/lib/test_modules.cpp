// Platform module selection and storage module loading, through the shared
// library as a host uses it.
//
// The test modules (tests/modules/cycle_*) report every call to this program
// (cyc_event) and answer as it says (cyc_answer); each names itself by the
// file it was loaded from, so one module copied under several names gives
// several candidates. Each case builds a module home of its own and runs in a
// child process, because selection runs once and modules stay loaded for the
// life of a process.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "configd/cache.h"
#include "configd/configd.h"
#include "configd/misc.h"
#include "configd/storage.h"
#include "isolated.h"
#include "testhost.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// What the test modules call back
// ---------------------------------------------------------------------------

struct Event {
    std::string module, what, arg;
    // All three fields take part, so a comparison of whole event vectors also checks how many
    // calls were made, in which order and with which argument.
    bool operator==(const Event &o) const { return module == o.module && what == o.what && arg == o.arg; }
};
// Defined beside Event in the global namespace, where argument-dependent lookup from GoogleTest
// finds it. Inside the unnamed namespace a failed comparison would not print the events readably.
std::ostream &operator<<(std::ostream &os, const Event &e) {
    return os << e.module << ":" << e.what << "(" << e.arg << ")";
}

namespace {
// Filled by cyc_event in the order of the calls and emptied by nothing but the tests, so a test
// that checks a second step clears it first.
std::vector<Event> g_events;
// For example, "no.so.2/probe" -> 0 makes the copy named no.so.2 refuse the platform.
std::map<std::string, int> g_answers;  // "module/what" -> answer
}  // namespace

// C linkage gives the function an unmangled name, and default visibility keeps it exportable, so
// that a module loaded at run time can bind to it in this program.
extern "C" __attribute__((visibility("default"))) void cyc_event(const char *module, const char *what,
                                                                 const char *arg) {
    // A null argument is stored as "", because a std::string must not be built from a null
    // pointer. Expected events therefore write "" for it.
    g_events.push_back({module, what, arg != nullptr ? arg : ""});
}

// The module passes its own default as fallback and gets it back when the test has set nothing for
// this file name and question.
extern "C" __attribute__((visibility("default"))) int cyc_answer(const char *module, const char *what,
                                                                 int fallback) {
    // The key must be built exactly as answer() builds it, or the set value is missed and the
    // fallback is returned.
    auto it = g_answers.find(std::string(module) + "/" + what);
    return it != g_answers.end() ? it->second : fallback;
}

namespace {

// A later call for the same module and question replaces the value, which lets a test change a
// module's behaviour between two samples.
void answer(const std::string &module, const std::string &what, int value) {
    g_answers[module + "/" + what] = value;
}

// Returns copies in call order, so the result stays valid after g_events is cleared.
std::vector<Event> events_named(const std::string &what) {
    std::vector<Event> out;
    for (const Event &e : g_events)
        if (e.what == what) out.push_back(e);
    return out;
}

// ---------------------------------------------------------------------------
// Module homes
// ---------------------------------------------------------------------------

const std::string built_dir = std::string(CONFIGD_BINARY_DIR) + "/testhomes/cycle/lib";
// The built modules are sources for copies. Each copy is a file of its own, so the loader maps it
// separately and gives it its own vector, and the tests can tell the copies apart by address.
const std::string probe_module = built_dir + "/platform/cfg/cyc_probe.so.2";
// A loadable shared object that exports neither "machinevec" nor "storagevec", so it serves as the
// broken candidate for both kinds of module.
const std::string novec_module = built_dir + "/platform/cfg/cyc_novec.so.2";
const std::string store_module = built_dir + "/storage/cfg/cyc_store.so.2";

// A private VELMOHOME below the build directory (not below a prefix that a
// simulated machine maps), with both module directories, all mode 0755 so
// that the loader trusts them whatever the umask.
class TestHome {
public:
    // Builds the directory tree and points VELMOHOME at it. With several homes in one process the
    // one constructed last is in force, so a test that needs another one must set the variable
    // again.
    TestHome() {
        std::string base = std::string(CONFIGD_BINARY_DIR) + "/testhomes";
        fs::create_directories(base);
        std::string tmpl = base + "/run-XXXXXX";
        // mkdtemp writes the generated name into its argument, so it needs a writable,
        // null-terminated buffer rather than the string's const data.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        EXPECT_NE(mkdtemp(buf.data()), nullptr);
        root = buf.data();
        platform = root + "/lib/platform/cfg";
        storage = root + "/lib/storage/cfg";
        fs::create_directories(platform);
        fs::create_directories(storage);
        // mkdtemp creates the root with mode 0700 and create_directories obeys the umask, so the
        // mode of each level is set explicitly.
        for (const std::string &d :
             {root, root + "/lib", root + "/lib/platform", root + "/lib/storage", platform, storage})
            chmod(d.c_str(), 0755);
        setenv("VELMOHOME", root.c_str(), 1);
    }
    // Removes the whole tree, including anything a test put below root. VELMOHOME is left as it is
    // and then names a directory that is gone.
    ~TestHome() { fs::remove_all(root); }

    // A copy of a built module (or any file) as dir/name with the mode given.
    std::string add(const std::string &dir, const std::string &name, const std::string &from,
                    mode_t mode = 0755) {
        std::string path = dir + "/" + name;
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        // Set after the copy, since copy_file carries over the source's permissions and a mode
        // given to chmod is not reduced by the umask. Cases with modes such as 0775 depend on
        // getting exactly these bits.
        chmod(path.c_str(), mode);
        return path;
    }
    // Makes a file that has a module's name but not its contents. Mode 0755 gets it past the
    // permission check, so that it is dlopen that rejects it.
    std::string add_text(const std::string &dir, const std::string &name, const std::string &text) {
        std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the mode is set and the file is used.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0755);
        return path;
    }

    // Paths without a trailing slash. Tests join file names to them with "/" and compare the
    // result with log texts character by character.
    std::string root, platform, storage;
};

// A probe answer that makes the test module end the sample (CYC_END_SAMPLE).
constexpr int end_sample = 99;

// The entries of a directory in the order the system lists them.
std::vector<std::string> listing(const std::string &dir) {
    // The result is unsorted and includes "." and "..". A directory that cannot be opened gives an
    // empty list.
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *de = readdir(d)) names.push_back(de->d_name);
    closedir(d);
    return names;
}

// Of `names`, the one listed first in dir.
std::string first_listed(const std::string &dir, const std::vector<std::string> &names) {
    // Valid as a prediction of the library's order only while the directory stays unchanged
    // between the library's reading and this one. With none of the names present the result is
    // empty.
    for (const std::string &n : listing(dir))
        if (std::find(names.begin(), names.end(), n) != names.end()) return n;
    return {};
}

// The vector a loaded module exports, or null when the file is not loaded.
void *loaded_symbol(const std::string &path, const char *symbol) {
    // RTLD_NOLOAD gives a handle only if the file is already loaded, so the question does not
    // itself load the module.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    void *sym = dlsym(h, symbol);
    // Drops just the reference taken above. The symbol's address stays usable as long as the
    // library holds its own reference to the module.
    dlclose(h);
    return sym;
}
// The reference taken for the test is given back at once, so asking does not keep a module loaded
// and later answers are not affected.
bool is_loaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// The loader's own error texts for a file that cannot be loaded and for a
// missing symbol, taken the same way the library takes them.
std::string dlopen_error(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_LAZY);
    if (h != nullptr) {
        dlclose(h);
        // No real loader message looks like this, so a file that unexpectedly loads makes the
        // caller's text comparison fail visibly.
        return "(loaded)";
    }
    // dlerror reports the latest failure once, so it is read before any other dl call. The message
    // can contain the path, so the caller must pass the same path the library used.
    return dlerror();
}
// Loads the file for the moment of the question and releases it again, so a later is_loaded check
// still speaks about the library's own references.
std::string dlsym_error(const std::string &path, const char *symbol) {
    void *h = dlopen(path.c_str(), RTLD_LAZY);
    if (h == nullptr) return "(not loaded)";
    // Clears any earlier pending error, so that the text read after dlsym belongs to dlsym.
    dlerror();
    void *sym = dlsym(h, symbol);
    std::string text = sym == nullptr ? dlerror() : "(found)";
    dlclose(h);
    return text;
}

// True means that machine_config ended the sample; false means that it returned normally.
bool run_machine_config() {
    return th_fatal([] { machine_config(); });
}

// Open descriptors that refer to the module directories of home.
int open_module_dirs(const TestHome &home) {
    // Each entry of /proc/self/fd is a link to what the descriptor refers to, so a directory left
    // open by the library shows up under its path.
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        // With an error_code a link that cannot be read, such as that of a descriptor closed
        // meanwhile, is passed over instead of raising an exception.
        std::error_code ec;
        fs::path target = fs::read_symlink(e.path(), ec);
        if (!ec && (target == home.platform || target == home.storage)) n++;
    }
    return n;
}

// Standard error is collected in a file while `fn` runs.
template <class F>
std::string capture_stderr(F &&fn) {
    // Text still buffered goes to the old destination before descriptor 2 is switched, and so
    // stays out of the captured result.
    std::fflush(stderr);
    char path[] = "/tmp/cyc_stderr_XXXXXX";
    int fd = mkstemp(path);
    // The switch is made on the descriptor, not on the stdio stream, so that output written by the
    // shared library is collected too. The duplicate keeps the original destination for the way
    // back.
    int saved = dup(2);
    dup2(fd, 2);
    // fn must return for descriptor 2 to be restored. Callers therefore keep th_fatal inside it,
    // which turns an ended sample into a normal return.
    fn();
    // Flushed while descriptor 2 still refers to the file; after the next line, leftover text
    // would go to the restored destination.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    // Opened anew by path, so reading starts at the beginning of the file whatever offset the
    // writing descriptor had reached. The file is unlinked only after it has been read.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// The vectors from the head of the library's list onwards, which is the order in which the library
// asks the modules.
std::vector<storagevec *> storage_list() {
    std::vector<storagevec *> out;
    for (storagevec_entry *e = storagevec_list; e != nullptr; e = e->next) out.push_back(e->vec);
    return out;
}

// ---------------------------------------------------------------------------
// Platform module selection
// ---------------------------------------------------------------------------

TEST(PlatformSelection, OnlyTheDefaultModuleIsTakenWithoutAskingIt) {
    run_isolated([] {
        TestHome home;
        std::string def = home.add(home.platform, "DEFAULT.so.2", probe_module);
        // With Tflg set the names are the fixed "Corvane-Server-X" and "vorn7", so no machine
        // description has to be loaded here.
        Tflg = 1;
        // The streamed part of an assertion is evaluated only when it fails. That matters for
        // front(), which may not be called on an empty vector.
        ASSERT_FALSE(run_machine_config()) << th_log_texts().front();
        EXPECT_TRUE(g_events.empty()) << g_events.front();
        // The loader maps one file once, so equal addresses prove that machv is the vector of
        // exactly this copy.
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(def, "machinevec"));
        EXPECT_STREQ(platform, "Corvane-Server-X");
        EXPECT_STREQ(machinetype, "vorn7");
        // One note says what was chosen.
        EXPECT_EQ(th_log(),
                  (std::vector<LogEntry>{{"info", "configd: platform module " + def +
                                                      " (the fallback) chosen for Corvane-Server-X"}}));
    });
}

// Each file is a working module that reports its probe, so a name wrongly taken for a candidate
// would leave an event. ".so.2" has nothing before the suffix, "x.so.2.bak" has more after it, and
// the other two lack part of it.
TEST(PlatformSelection, CandidatesAreTakenByTheirNameAlone) {
    run_isolated([] {
        TestHome home;
        // Loadable modules all; only "x.so.2" has the form of a candidate.
        for (const char *name : {".so.2", "x.so.2", "x.so.2.bak", "x.so", "xso.2"}) {
            home.add(home.platform, name, probe_module);
            // A refusal makes the search go on to the end of the directory, so every entry gets
            // its chance to be examined.
            answer(name, "probe", 0);
        }
        std::string def = home.add(home.platform, "DEFAULT.so.2", probe_module);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());
        // The single event also shows that DEFAULT.so.2 is not probed as an ordinary candidate,
        // although its name has the right form.
        EXPECT_EQ(g_events, (std::vector<Event>{{"x.so.2", "probe", "Corvane-Server-X"}}));
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(def, "machinevec"));
        EXPECT_FALSE(is_loaded(home.platform + "/x.so.2")) << "a refusing candidate is unloaded";
        EXPECT_EQ(th_log(), (std::vector<LogEntry>{
                                {"info", "configd: platform module " + def +
                                             " (the fallback) chosen for Corvane-Server-X; refused: " +
                                             home.platform + "/x.so.2 (does not serve this platform)"}}));
    });
}

// One candidate fails in dlopen, one in dlsym and one by its answer. None of them may stop the
// search, which has to end at the default module.
TEST(PlatformSelection, UnusableCandidatesAreReportedAndSkipped) {
    run_isolated([] {
        TestHome home;
        std::string junk = home.add_text(home.platform, "junk.so.2", "not a shared object\n");
        std::string novec = home.add(home.platform, "novec.so.2", novec_module);
        std::string no = home.add(home.platform, "no.so.2", probe_module);
        answer("no.so.2", "probe", 0);
        std::string def = home.add(home.platform, "DEFAULT.so.2", probe_module);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());

        // Complete expected reports by file name, with the loader's part obtained for the same
        // paths. They cannot be fixed strings, since both the paths and the loader's wording vary.
        std::map<std::string, std::string> expected = {
            {"junk.so.2", "dlopen of '" + junk + "' failed:\n\t" + dlopen_error(junk) + "\n"},
            {"novec.so.2",
             "dlsym for library '" + novec + "' failed:\n\t" + dlsym_error(novec, "machinevec") + "\n"},
        };
        // Reports appear as the entries are examined, and the directory may list the two files
        // either way round, so the expected order is taken from the listing.
        std::vector<std::string> in_order;
        for (const std::string &n : listing(home.platform))
            if (expected.count(n)) in_order.push_back(expected[n]);
        EXPECT_EQ(th_log_texts(), in_order);
        EXPECT_EQ(g_events, (std::vector<Event>{{"no.so.2", "probe", "Corvane-Server-X"}}));
        EXPECT_FALSE(is_loaded(novec)) << "a candidate without the vector is unloaded";
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(def, "machinevec"));
    });
}

// All four copies accept when no answer is set. The directory's order need not be alphabetical, so
// the winner is looked up rather than assumed to be a.so.2.
TEST(PlatformSelection, FirstAcceptingCandidateInListingOrderWins) {
    run_isolated([] {
        TestHome home;
        std::vector<std::string> names = {"a.so.2", "b.so.2", "c.so.2", "d.so.2"};
        for (const std::string &n : names) home.add(home.platform, n, probe_module);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());
        std::string winner = first_listed(home.platform, names);
        EXPECT_EQ(g_events, (std::vector<Event>{{winner, "probe", "Corvane-Server-X"}}))
            << "entries after the winner are not examined";
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(home.platform + "/" + winner, "machinevec"));
        for (const std::string &n : names)
            if (n != winner) {
                // The losers were not loaded even briefly for a probe: the event list above holds
                // the winner's probe alone.
                EXPECT_FALSE(is_loaded(home.platform + "/" + n)) << n;
            }
    });
}

TEST(PlatformSelection, WithoutXflgNoFallbackAndNoPlatformName) {
    run_isolated([] {
        TestHome home;
        home.add(home.platform, "no.so.2", probe_module);
        answer("no.so.2", "probe", 0);
        home.add(home.platform, "DEFAULT.so.2", probe_module);
        Tflg = 1;
        // The fallback and the platform name depend on this flag. With it cleared, a home whose
        // one candidate refuses has no module to offer, although DEFAULT.so.2 is there.
        Xflg = 0;
        EXPECT_TRUE(run_machine_config());
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{"Corvane-Server-X not a supported platform\n"});
        // machv stays null after a failed selection, which is what allows the second attempt below
        // in the same process.
        EXPECT_EQ(machv, nullptr);

        // An accepting module is selected, and platform stays unset.
        th_clear_log();
        answer("no.so.2", "probe", 1);
        ASSERT_FALSE(run_machine_config());
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(home.platform + "/no.so.2", "machinevec"));
        EXPECT_EQ(platform, nullptr);
        EXPECT_STREQ(machinetype, "vorn7");
    });
}

// Each row starts from a home with one refusing candidate, then setup changes it. The search thus
// reaches the fallback, except in the row whose directory is removed. Any of these faults has to
// end the sample with one message and leave machv null.
TEST(PlatformSelection, UnusableDefaultModuleOrDirectoryEndsTheSample) {
    struct Case {
        const char *what;
        void (*setup)(TestHome &);
        std::string (*message)(const TestHome &);
    };
    const Case cases[] = {
        {"no default module", [](TestHome &) {},
         [](const TestHome &h) {
             // The message is built after the run, when the loader can be asked about the same
             // path. The fallback's text has a tab after "failed:", where a skipped candidate's
             // has a newline and a tab.
             std::string p = h.platform + "/DEFAULT.so.2";
             return "dlopen of '" + p + "' failed:\t" + dlopen_error(p) + "\n";
         }},
        {"default module without machinevec",
         [](TestHome &h) { h.add(h.platform, "DEFAULT.so.2", novec_module); },
         [](const TestHome &h) {
             std::string p = h.platform + "/DEFAULT.so.2";
             return "dlsym for library '" + p + "' failed:\t" + dlsym_error(p, "machinevec") + "\n";
         }},
        {"no platform directory", [](TestHome &h) { fs::remove_all(h.platform); },
         [](const TestHome &h) {
             return "Error opening configd platform support directory '" + h.platform +
                    "': " + std::strerror(ENOENT) + "\n";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A child for each row, because modules and the selection's state would otherwise carry
        // over from one row to the next.
        run_isolated([&] {
            TestHome home;
            home.add(home.platform, "no.so.2", probe_module);
            answer("no.so.2", "probe", 0);
            // Runs after the candidate has been added, so the row that removes the directory
            // removes the candidate with it.
            c.setup(home);
            Tflg = 1;
            EXPECT_TRUE(run_machine_config());
            EXPECT_EQ(th_log_texts(), std::vector<std::string>{c.message(home)});
            EXPECT_EQ(machv, nullptr);
            EXPECT_FALSE(is_loaded(home.platform + "/DEFAULT.so.2"));
        });
    }
}

TEST(PlatformSelection, WithoutVelmohomeTheInstallHomeIsSearched) {
    // An existing directory would be searched and its modules loaded, and the expected "no such
    // directory" message would not appear.
    if (fs::exists("/opt/VELMOagent/lib/platform/cfg")) GTEST_SKIP() << "an agent is installed here";
    run_isolated([] {
        unsetenv("VELMOHOME");
        Tflg = 1;
        EXPECT_TRUE(run_machine_config());
        EXPECT_EQ(th_log_texts(),
                  std::vector<std::string>{std::string("Error opening configd platform support directory "
                                                       "'/opt/VELMOagent/lib/platform/cfg': ") +
                                           std::strerror(ENOENT) + "\n"});
    });
}

// The names come from the system unless Tflg is set.
TEST(PlatformSelection, ProbeIsAskedWithThePlatformNameOrElseTheMachineName) {
    // One row per combination of names. With both, the probe is given the platform name; with the
    // machine name alone, that name serves for both; without a machine name the sample ends with
    // "can't get machine" and EINVAL. The last three expected names are null where they do not
    // apply.
    struct Case {
        const char *sysinfo;
        bool fatal;
        const char *probed;
        const char *platform;
        const char *machine;
        const char *message;
    };
    const Case cases[] = {
        {R"({"machine": "sun4u", "platform": "QXRT,Testbox"})", false, "QXRT,Testbox", "QXRT,Testbox",
         "sun4u", nullptr},
        {R"({"machine": "sun4u"})", false, "sun4u", "sun4u", "sun4u", nullptr},
        {R"({"platform": "QXRT,Testbox"})", true, nullptr, nullptr, nullptr, "can't get machine"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sysinfo);
        run_isolated([&] {
            TestHome home;
            // This copy accepts because no answer is set, so the rows that succeed need no default
            // module.
            home.add(home.platform, "p.so.2", probe_module);
            std::string desc = home.root + "/machine.json";
            std::ofstream(desc) << R"({"format": 1, "sysinfo": )" << c.sysinfo << "}";
            char err[512] = "";
            ASSERT_EQ(configd_machine_load(desc.c_str(), err, sizeof err), 0) << err;
            // Makes the library take the names from the description just loaded instead of the
            // fixed ones.
            Tflg = 0;
            EXPECT_EQ(run_machine_config(), c.fatal);
            if (c.fatal) {
                EXPECT_EQ(th_log_texts(), std::vector<std::string>{std::string(c.message) + ": " +
                                                                   std::strerror(EINVAL) + "\n"});
                // The missing machine name ends the sample before any candidate is asked.
                EXPECT_TRUE(g_events.empty());
                return;
            }
            EXPECT_EQ(g_events, (std::vector<Event>{{"p.so.2", "probe", c.probed}}));
            EXPECT_STREQ(platform, c.platform);
            EXPECT_STREQ(machinetype, c.machine);
        });
    }
}

// Files and directories that users other than root and this process's user
// could change are not loaded.
TEST(PlatformSelection, ModulesOthersCanChangeAreRefused) {
    // The rows differ in how w.so.2 is put in place, by a copy or by a link. A DEFAULT.so.2 with
    // good permissions is added afterwards, so that refusing w.so.2 leaves a usable choice.
    struct Case {
        const char *what;
        // Sets up the candidate "w.so.2"; returns false when the case cannot run here.
        bool (*setup)(TestHome &h, std::string &outside);
    };
    const Case cases[] = {
        {"writable by all",
         [](TestHome &h, std::string &) {
             // Mode 0757 gives the write bit to others but not to the group, so this row tests
             // that bit alone.
             h.add(h.platform, "w.so.2", probe_module, 0757);
             return true;
         }},
        {"writable by the group",
         [](TestHome &h, std::string &) {
             // Mode 0775 is the opposite: the group may write and others may not.
             h.add(h.platform, "w.so.2", probe_module, 0775);
             return true;
         }},
        {"owned by another user",
         [](TestHome &h, std::string &) {
             std::string p = h.add(h.platform, "w.so.2", probe_module);
             // Giving a file away needs root, so without it the row reports that it cannot run.
             // The file keeps mode 0755, which leaves the owner as the one reason for refusal.
             return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;
         }},
        {"link to a file writable by all",
         [](TestHome &h, std::string &outside) {
             // The link lies in a directory with good permissions and only its target is writable
             // by all, so the check has to look at the file behind the link.
             std::string target = h.add(outside, "target.so.2", probe_module, 0777);
             return symlink(target.c_str(), (h.platform + "/w.so.2").c_str()) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            TestHome home;
            // Lies inside the home but outside both module directories: it is not searched, yet it
            // is removed together with the home.
            std::string outside = home.root + "/elsewhere";
            fs::create_directories(outside);
            chmod(outside.c_str(), 0755);
            if (!c.setup(home, outside)) {
                std::printf("skipped: %s (needs root)\n", c.what);
                return;
            }
            std::string def = home.add(home.platform, "DEFAULT.so.2", probe_module);
            Tflg = 1;
            ASSERT_FALSE(run_machine_config());
            // Three of the rows end in the same reason, since the link is judged by its target's
            // mode. Only a foreign owner has a text of its own.
            std::string why = std::string(c.what) == "owned by another user" ? "owned by another user"
                                                                             : "writable by other users";
            EXPECT_EQ(th_log_texts(),
                      std::vector<std::string>{home.platform + "/w.so.2: refused, " + why + "\n"});
            EXPECT_TRUE(g_events.empty()) << "a refused module is not loaded, so not probed";
            EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(def, "machinevec"));
        });
    }
}

// The home has no default module, so the selection can succeed only through the link. The module
// reports the link's name, l.so.2, while the lookup by the target's path finds the same loaded
// object.
TEST(PlatformSelection, LinkToAModuleNobodyElseCanChangeIsLoaded) {
    run_isolated([] {
        TestHome home;
        std::string outside = home.root + "/elsewhere";
        fs::create_directories(outside);
        chmod(outside.c_str(), 0755);
        std::string target = home.add(outside, "real.so.2", probe_module);
        ASSERT_EQ(symlink(target.c_str(), (home.platform + "/l.so.2").c_str()), 0);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());
        EXPECT_EQ(g_events, (std::vector<Event>{{"l.so.2", "probe", "Corvane-Server-X"}}));
        EXPECT_EQ(th_log_texts("error"), std::vector<std::string>{});
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(target, "machinevec"));
    });
}

// Two separate runs: first a directory the group may write to, then a default module others may
// write to. Neither leaves a fallback, so both end the sample.
TEST(PlatformSelection, RefusedDirectoryOrDefaultModuleEndsTheSample) {
    run_isolated([] {
        TestHome home;
        home.add(home.platform, "p.so.2", probe_module);
        // Done after the module was added. The module itself is acceptable and would accept the
        // platform, so the directory's mode is what keeps it from being loaded.
        chmod(home.platform.c_str(), 0775);
        Tflg = 1;
        EXPECT_TRUE(run_machine_config());
        EXPECT_EQ(th_log_texts(),
                  (std::vector<std::string>{home.platform + ": refused, writable by other users\n",
                                            "Error opening configd platform support directory '" +
                                                home.platform + "': " + std::strerror(EACCES) + "\n"}));
        EXPECT_TRUE(g_events.empty());
        // Refusing the directory must not leave a descriptor for it open.
        EXPECT_EQ(open_module_dirs(home), 0);
    });
    run_isolated([] {
        TestHome home;
        std::string def = home.add(home.platform, "DEFAULT.so.2", probe_module, 0757);
        Tflg = 1;
        EXPECT_TRUE(run_machine_config());
        // The refusal is the whole report here; no "dlopen failed" message follows, because dlopen
        // was not tried.
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{def + ": refused, writable by other users\n"});
        EXPECT_FALSE(is_loaded(def));
    });
}

// ---------------------------------------------------------------------------
// Storage modules
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// CONFIGD_MODULE_PATH: an author's homes, searched before VELMOHOME's
// ---------------------------------------------------------------------------

// A module home of CONFIGD_MODULE_PATH beside the installed one (VELMOHOME).
struct PathHomes {
    // The members are constructed in this order and each sets VELMOHOME, so after them the
    // variable names the author's home.
    TestHome installed, author;
    PathHomes() {
        // Puts VELMOHOME back to the installed home, undoing what the construction of author did.
        setenv("VELMOHOME", installed.root.c_str(), 1);
        // The colons at both ends add empty entries to the list. They have to be passed over
        // silently: a note without a "refused" part is expected where this value is in force.
        setenv("CONFIGD_MODULE_PATH", (":" + author.root + ":").c_str(), 1);
    }
    ~PathHomes() { unsetenv("CONFIGD_MODULE_PATH"); }
};

TEST(ModulePath, TheAuthorsHomesComeFirstAndTheNoteSaysWhatWasRefused) {
    run_isolated([] {
        PathHomes h;
        std::string mine = h.author.add(h.author.platform, "mine.so.2", probe_module);
        std::string other = h.installed.add(h.installed.platform, "other.so.2", probe_module);
        h.installed.add(h.installed.platform, "DEFAULT.so.2", probe_module);
        // Both candidates accept, so the order of the homes alone decides. The events show that
        // the installed one was not even probed.
        answer("mine.so.2", "probe", 1);
        answer("other.so.2", "probe", 1);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());
        EXPECT_EQ(g_events, (std::vector<Event>{{"mine.so.2", "probe", "Corvane-Server-X"}}));
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(mine, "machinevec"));
        EXPECT_EQ(th_log(), (std::vector<LogEntry>{{"info", "configd: platform module " + mine +
                                                                " chosen for Corvane-Server-X"}}));
    });
    // A home that is not there, or that others could change, is passed over
    // and noted; a module others could change is refused once, and named so.
    run_isolated([] {
        PathHomes h;
        // A third home, whose constructor changes VELMOHOME once more; it is set back below,
        // before the selection runs.
        TestHome loose;
        chmod(loose.platform.c_str(), 0777);
        // The order is a missing home, one with a loose directory, then the author's own. The
        // refusals in the note below follow this order.
        setenv("CONFIGD_MODULE_PATH", (h.author.root + "/none:" + loose.root + ":" + h.author.root).c_str(),
               1);
        setenv("VELMOHOME", h.installed.root.c_str(), 1);
        std::string bad = h.author.add(h.author.platform, "bad.so.2", probe_module, 0775);
        std::string def = h.installed.add(h.installed.platform, "DEFAULT.so.2", probe_module);
        Tflg = 1;
        ASSERT_FALSE(run_machine_config());
        EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(def, "machinevec"));
        // Errors come first, as the search meets them, and the note comes last. The missing home
        // appears in the note but is no error, and the note words the loose directory differently
        // from the error.
        EXPECT_EQ(th_log(),
                  (std::vector<LogEntry>{
                      {"error", loose.platform + ": refused, writable by other users\n"},
                      {"error", bad + ": refused, writable by other users\n"},
                      {"info", "configd: platform module " + def +
                                   " (the fallback) chosen for Corvane-Server-X; refused: " + h.author.root +
                                   "/none/lib/platform/cfg (No such file or directory), " + loose.platform +
                                   " (a directory other users could change), " + bad +
                                   " (writable by other users)"}}));
        EXPECT_FALSE(is_loaded(bad));
    });
}

// S.so.2 exists in both homes and the author's copy hides the installed one. T.so.2 exists only in
// the installed home and is loaded as well, so the replacement works file by file and not by whole
// directories.
TEST(ModulePath, AStorageModuleOfTheAuthorsHomeTakesThePlaceOfTheInstalledOne) {
    run_isolated([] {
        PathHomes h;
        std::string mine = h.author.add(h.author.storage, "S.so.2", store_module);
        std::string installed = h.installed.add(h.installed.storage, "S.so.2", store_module);
        std::string more = h.installed.add(h.installed.storage, "T.so.2", store_module);
        EXPECT_FALSE(th_fatal([] { storage_config(); }));
        EXPECT_TRUE(is_loaded(mine));
        EXPECT_FALSE(is_loaded(installed));
        // The author's home is read first and new entries go to the head of the list, so its
        // module stands last.
        EXPECT_EQ(storage_list(),
                  (std::vector<storagevec *>{static_cast<storagevec *>(loaded_symbol(more, "storagevec")),
                                             static_cast<storagevec *>(loaded_symbol(mine, "storagevec"))}));
    });
}

TEST(StorageModules, AreListedNewestFirstAndUnusableFilesGoToStandardErrorAndTheLog) {
    run_isolated([] {
        TestHome home;
        std::string a = home.add(home.storage, "A.so.2", store_module);
        std::string b = home.add(home.storage, "B.so.2", store_module);
        // Names that are not of the candidate form. They must produce neither a list entry nor a
        // report, although the files are good modules.
        for (const char *name : {".so.2", "C.so.2.bak"}) home.add(home.storage, name, store_module);
        std::string junk = home.add_text(home.storage, "junk.so.2", "not a shared object\n");
        std::string novec = home.add(home.storage, "novec.so.2", novec_module);

        std::string err = capture_stderr([] { EXPECT_FALSE(th_fatal([] { storage_config(); })); });

        std::map<std::string, std::string> expected = {
            {"junk.so.2", "dlopen of '" + junk + "' failed:\n\t" + dlopen_error(junk) + "\n"},
            {"novec.so.2",
             "dlsym for library '" + novec + "' failed:\n\t" + dlsym_error(novec, "storagevec") + "\n"},
        };
        // Built up in listing order, because the reports on standard error and in the log follow
        // the order in which the files are met.
        std::string in_order;
        std::vector<LogEntry> logged;
        for (const std::string &n : listing(home.storage)) {
            if (!expected.count(n)) continue;
            in_order += expected[n];
            logged.push_back({"error", expected[n]});
        }
        EXPECT_EQ(err, in_order);
        // The host's log has the same reports, for hosts whose standard error goes nowhere.
        EXPECT_EQ(th_log(), logged);
        EXPECT_FALSE(is_loaded(novec));

        // Listed first, loaded first, so it ends up last.
        bool a_first = first_listed(home.storage, {"A.so.2", "B.so.2"}) == "A.so.2";
        auto *va = static_cast<storagevec *>(loaded_symbol(a, "storagevec"));
        auto *vb = static_cast<storagevec *>(loaded_symbol(b, "storagevec"));
        ASSERT_NE(va, nullptr);
        ASSERT_NE(vb, nullptr);
        // The module loaded later is the head of the list and is therefore asked first by every
        // walk below.
        storagevec *later = a_first ? vb : va;
        storagevec *earlier = a_first ? va : vb;
        std::string later_name = a_first ? "B.so.2" : "A.so.2";
        std::string earlier_name = a_first ? "A.so.2" : "B.so.2";
        EXPECT_EQ(storage_list(), (std::vector<storagevec *>{later, earlier}));

        // Both claim vendor=acme: the later-listed module is found.
        EXPECT_EQ(find_storage_by_prop("vendor", "acme"), later);
        EXPECT_EQ(find_storage_by_prop("vendor", "other"), nullptr);
        // A null name or value matches no module, and in the last lookup a mere prefix of the
        // property name is not enough.
        EXPECT_EQ(find_storage_by_prop(nullptr, "acme"), nullptr);
        EXPECT_EQ(find_storage_by_prop("vendor", nullptr), nullptr);
        EXPECT_EQ(find_storage_by_prop("vendo", "acme"), nullptr);

        // Ownership: the first module that answers yes ends the question.
        devtree_node ctlr{};
        answer(later_name, "owns_disk", 1);
        answer(earlier_name, "owns_disk", 1);
        g_events.clear();
        // The event's argument "c0t3d0 3" shows that the disk's name and the final number both
        // reach the module. The earlier module would claim the disk as well but is not asked.
        EXPECT_EQ(disk_owned_by_storage_device(&ctlr, nullptr, "c0t3d0", 3), 1);
        EXPECT_EQ(g_events, (std::vector<Event>{{later_name, "owns_disk", "c0t3d0 3"}}));
        // With both saying no, the question goes through the whole list and the result is 0.
        answer(later_name, "owns_disk", 0);
        answer(earlier_name, "owns_disk", 0);
        g_events.clear();
        EXPECT_EQ(disk_owned_by_storage_device(&ctlr, nullptr, "c0t3d0", 3), 0);
        EXPECT_EQ(g_events, (std::vector<Event>{{later_name, "owns_disk", "c0t3d0 3"},
                                                {earlier_name, "owns_disk", "c0t3d0 3"}}));

        g_events.clear();
        // Both walks go through the whole list from the head, with no module ending them early.
        search_storage_devices();
        attach_storage_devices(&ctlr);
        EXPECT_EQ(g_events, (std::vector<Event>{{later_name, "search", ""},
                                                {earlier_name, "search", ""},
                                                {later_name, "attach", "root"},
                                                {earlier_name, "attach", "root"}}));
    });
}

// The list is made by hand: an all-null vector, an entry without a vector, then a vector with just
// its first field set. Every walk has to get past the first two to reach the third, and none may
// call a null slot.
TEST(StorageModules, NullVectorsAndSlotsAreSkipped) {
    run_isolated([] {
        storagevec bare{};
        storagevec half{"vendor", nullptr, nullptr, nullptr, nullptr, nullptr};
        storagevec_entry e3{&half, nullptr};
        storagevec_entry e2{nullptr, &e3};
        storagevec_entry e1{&bare, &e2};
        // The entries live on this function's stack, so the global list has to be reset before
        // they go out of scope.
        storagevec_list = &e1;
        devtree_node root{};
        search_storage_devices();
        attach_storage_devices(&root);
        EXPECT_EQ(disk_owned_by_storage_device(&root, nullptr, "c0t0d0", 0), 0);
        EXPECT_EQ(find_storage_by_prop("vendor", "acme"), nullptr);
        storagevec_list = nullptr;
    });
}

TEST(StorageModules, NoUsableDirectoryMeansNoModulesAndNoFailure) {
    struct Case {
        const char *what;
        void (*setup)(TestHome &);
        bool logged;
    };
    const Case cases[] = {
        {"empty directory", [](TestHome &) {}, false},
        {"no directory", [](TestHome &h) { fs::remove_all(h.storage); }, false},
        {"directory writable by the group",
         [](TestHome &h) {
             // A good module, so that an empty list afterwards shows that the directory's mode
             // kept it from being loaded.
             h.add(h.storage, "A.so.2", store_module);
             chmod(h.storage.c_str(), 0775);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_isolated([&] {
            TestHome home;
            c.setup(home);
            std::string err = capture_stderr([] { EXPECT_FALSE(th_fatal([] { storage_config(); })); });
            EXPECT_EQ(storagevec_list, nullptr);
            // A refused directory is reported in the log alone, unlike an unusable file, which is
            // reported on standard error too.
            EXPECT_EQ(err, "");
            if (c.logged) {
                EXPECT_EQ(th_log_texts(),
                          std::vector<std::string>{home.storage + ": refused, writable by other users\n"});
            } else {
                EXPECT_TRUE(th_log_texts("error").empty());
            }
            // With an empty list the questions still have answers: no owner and no match.
            devtree_node ctlr{};
            EXPECT_EQ(disk_owned_by_storage_device(&ctlr, nullptr, "c0t0d0", 0), 0);
            EXPECT_EQ(find_storage_by_prop("vendor", "acme"), nullptr);
            EXPECT_EQ(open_module_dirs(home), 0);
        });
    }
}

// ---------------------------------------------------------------------------
// Initialisation through do_main, and its recovery
// ---------------------------------------------------------------------------

const char machine_json[] = R"({
  "format": 1,
  "sysinfo": { "hostname": "cyc.example.com", "machine": "sun4u", "platform": "QXRT,Testbox" },
  "firmware": { "root": {
    "props": { "name": "QXRT,Testbox" },
    "children": [ { "props": { "name": "memory" } }, { "props": { "name": "counter" } } ] } },
  "kernel": { "root": { "binding": "rootnex", "instance": 0 } }
})";

// A home with one accepting platform module, a default and two storage modules,
// and the small machine loaded.
bool prepare_agent(TestHome &home, const char *machine = machine_json) {
    home.add(home.platform, "p.so.2", probe_module);
    home.add(home.platform, "DEFAULT.so.2", probe_module);
    home.add(home.storage, "A.so.2", store_module);
    home.add(home.storage, "B.so.2", store_module);
    std::string desc = home.root + "/machine.json";
    std::ofstream(desc) << machine;
    char err[512] = "";
    EXPECT_EQ(configd_machine_load(desc.c_str(), err, sizeof err), 0) << err;
    // The fixed names apply even though the description has "sun4u" and "QXRT,Testbox". The host
    // name still comes from the description.
    Tflg = 1;
    // False if any check in this process has failed so far, including those made while the home
    // was constructed.
    return !testing::Test::HasFailure();
}

// The state after a complete first sample, used after undisturbed and interrupted ones alike. The
// descriptor check also catches a module directory left open by a sample that ended in the middle
// of a search.
void expect_initialised(const TestHome &home) {
    EXPECT_EQ(static_cast<void *>(machv), loaded_symbol(home.platform + "/p.so.2", "machinevec"));
    EXPECT_STREQ(platform, "Corvane-Server-X");
    EXPECT_STREQ(machinetype, "vorn7");
    EXPECT_STREQ(hostname, "cyc.example.com");
    EXPECT_EQ(storage_list().size(), 2u);
    EXPECT_EQ(open_module_dirs(home), 0) << "module directories are closed";
}

TEST(Initialisation, FirstSampleSelectsModulesOnceAndCallsThem) {
    run_isolated([] {
        TestHome home;
        ASSERT_TRUE(prepare_agent(home));
        EXPECT_FALSE(th_fatal([] { do_main(); })) << th_log_texts().front();
        expect_initialised(home);
        // One candidate was there to ask and it accepted, so a second probe would mean that the
        // selection ran twice.
        EXPECT_EQ(events_named("probe").size(), 1u);
        EXPECT_EQ(events_named("search").size(), 2u) << "each storage module searches once a sample";
        EXPECT_EQ(events_named("attach").size(), 2u);
        EXPECT_EQ(events_named("sample_done"), (std::vector<Event>{{"p.so.2", "sample_done", "null"}}));
        // Leaves just the second sample's calls for the checks below: modules are searched again,
        // but not selected again.
        g_events.clear();
        EXPECT_FALSE(th_fatal([] { do_main(); }));
        EXPECT_TRUE(events_named("probe").empty()) << "selection runs once";
        EXPECT_EQ(events_named("search").size(), 2u);
    });
}

TEST(Initialisation, WithoutXflgTheSystemNodeHasNoPlatform) {
    run_isolated([] {
        TestHome home;
        ASSERT_TRUE(prepare_agent(home));
        Xflg = 0;
        // Zeroed, so an entry the call did not fill reads as null. g_index tells how many were
        // filled.
        char *results[8] = {};
        // The call takes non-const char pointers, so the names are writable arrays and not string
        // literals.
        char platform_name[] = "platform", machine_name[] = "machine";
        char *names[2] = {platform_name, machine_name};
        // A start value different from the expected 0, so that a call that never assigns rc cannot
        // pass.
        int rc = -2;
        ASSERT_FALSE(th_fatal([&] { rc = config_get_properties(results, "system", 0, 2, names); }))
            << th_log_texts().front();
        EXPECT_EQ(rc, 0);
        // Two entries come before the values, and two properties were asked for, which makes 4.
        // The unset platform shows as "--".
        ASSERT_EQ(g_index, 4);
        EXPECT_STREQ(results[1], "system");
        EXPECT_STREQ(results[2], "--");
        EXPECT_STREQ(results[3], "vorn7");
        // The result strings belong to the caller and are released with free.
        for (int i = 0; i < g_index; i++) free(results[i]);
    });
}

TEST(Initialisation, HostNameThatCannotBeReadIsNotFound) {
    run_isolated([] {
        TestHome home;
        std::string machine = machine_json;
        // The piece to cut out must match the text of machine_json exactly, spaces included.
        // Otherwise find returns npos and replace throws.
        machine.replace(machine.find(R"("hostname": "cyc.example.com", )"),
                        std::strlen(R"("hostname": "cyc.example.com", )"), "");
        ASSERT_TRUE(prepare_agent(home, machine.c_str()));
        char *results[4] = {};
        char hostname_name[] = "hostname";
        char *names[1] = {hostname_name};
        ASSERT_FALSE(th_fatal([&] { config_get_properties(results, "system", 0, 1, names); }));
        EXPECT_STREQ(hostname, "not found");
        // Two leading entries and one property make 3, so the host name is at index 2.
        ASSERT_EQ(g_index, 3);
        EXPECT_STREQ(results[2], "not found");
        for (int i = 0; i < g_index; i++) free(results[i]);
        EXPECT_TRUE(th_log_texts("error").empty()) << "nothing is reported";
    });
}

// Fail allocation 1, 2, 3, ... of the first do_main until it completes: the
// next do_main repeats the initialisation (or the sample) and ends as one
// uninterrupted first call does.
TEST(Initialisation, InterruptedInitialisationIsRedoneFromTheStart) {
    int n = 1;
    for (; n < 100000; n++) {
        // The child returns 0 when the sample was interrupted and the next one recovered, 1 when
        // the sample finished without reaching allocation n, and 2 when the setup failed.
        int outcome = run_isolated_value([&] {
            TestHome home;
            if (!prepare_agent(home)) return 2;
            // Armed after the setup, so the counting covers do_main and not the home's own
            // allocations. It is disarmed right after the call, before the checks allocate
            // anything.
            configd_fail_alloc(n, 0);
            bool fatal = th_fatal([] { do_main(); });
            configd_fail_alloc(0, 0);
            if (!fatal) return 1;
            EXPECT_FALSE(th_log_texts().empty());
            th_clear_log();
            // Drops the interrupted sample's probes, so the count below belongs to the second
            // call: 1 if the selection had to be repeated, 0 if it was already complete.
            g_events.erase(std::remove_if(g_events.begin(), g_events.end(),
                                          [](const Event &e) { return e.what == "probe"; }),
                           g_events.end());
            EXPECT_FALSE(th_fatal([] { do_main(); }))
                << "allocation " << n << ": " << (th_log_texts().empty() ? "" : th_log_texts().front());
            expect_initialised(home);
            EXPECT_LE(events_named("probe").size(), 1u) << "a repeated selection probes once more";
            EXPECT_TRUE(th_log_texts("error").empty());
            int model = -1;
            // The interrupted attempt must not leave an extra count behind: the value is 1, as
            // after a single first sample.
            get_prom_changed_value(&model, 0);
            EXPECT_EQ(model, 1);
            return 0;
        });
        if (outcome != 0) {
            // Any result other than 0 ends the loop, but just the 1 is a proper end; a 2 would
            // mean that the test could not be set up.
            EXPECT_EQ(outcome, 1) << "allocation " << n;
            break;
        }
    }
    // Guards against a loop that ends at once because no allocation was made to fail, in which
    // case nothing would have been tested.
    EXPECT_GT(n, 5);
}

// The first sample ends inside the probe, with the selection unfinished and the module neither
// accepted nor refused. The next sample has to run the search again and ask the same file.
TEST(Initialisation, ProbeThatEndsTheSampleIsAskedAgainNextTime) {
    run_isolated([] {
        TestHome home;
        ASSERT_TRUE(prepare_agent(home));
        answer("p.so.2", "probe", end_sample);
        EXPECT_TRUE(th_fatal([] { do_main(); }));
        EXPECT_EQ(th_log_texts(), std::vector<std::string>{"p.so.2: probe gave up\n"});
        // Both records are emptied, so that the checks below see one probe and no error from the
        // second sample alone.
        th_clear_log();
        g_events.clear();
        answer("p.so.2", "probe", 1);
        EXPECT_FALSE(th_fatal([] { do_main(); }));
        expect_initialised(home);
        EXPECT_EQ(events_named("probe").size(), 1u);
        EXPECT_TRUE(th_log_texts("error").empty());
    });
}

}  // namespace
