// The kit's example module (examples/chassis) on the bundled workstation,
// renamed to the example's platform "Example,Chassis-1", through
// the shared library as a host loads it. The module frees and replaces owned
// texts of the library's records (a property's name and value, the kernel
// copy's binding names and bus addresses) and drops a node it converted with
// its properties; several samples in a row free the records that carry the
// module's texts (the name table replaces the nodes, the kernel copy goes at
// the end of each sample). The sanitizer build checks that nothing is freed
// wrongly and nothing leaks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "configd/cache.h"
#include "configd/configd.h"
#include "isolated.h"
#include "machine.h"
#include "testhost.h"

namespace {

// The values of names for every node of type (iterating), or of its first
// node; fatal or failed queries fail the test.
std::vector<std::vector<std::string>> rows(const char *type, std::vector<const char *> names, int iterate) {
    std::vector<std::vector<std::string>> out;
    for (;;) {
        char *results[16] = {};
        int rc = -2;
        bool fatal = th_fatal([&] {
            rc = config_get_properties(results, type, iterate, static_cast<int>(names.size()),
                                       const_cast<char **>(names.data()));
        });
        EXPECT_FALSE(fatal) << testing::PrintToString(th_log_texts());
        std::vector<std::string> row;
        int skip = iterate ? 3 : 2;  // header, name and (iterating) instance
        for (int i = skip; i < g_index; i++) row.push_back(results[i]);
        for (int i = 0; i < g_index; i++) free(results[i]);
        if (fatal || rc < 0) break;
        out.push_back(row);
        if (rc == 0) break;
    }
    return out;
}

// The bundled workstation as the example's platform.
std::string chassis_machine() {
    std::ifstream in(CONFIGD_SOURCE_DIR "/machines/workstation.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return std::regex_replace(ss.str(), std::regex("\"QXRT,Lyra-5\""), "\"Example,Chassis-1\"");
}

TEST(ChassisModule, ReplacedOwnedTextsReachTheRowsAndAreFreedByTheLibrary) {
    run_isolated([] {
        setenv("VELMOHOME", CONFIGD_BINARY_DIR "/testhomes/chassis", 1);
        ASSERT_EQ(load_machine_text(chassis_machine()), "");
        for (int sample = 0; sample < 3; sample++) {
            auto sys = rows("system", {"instance_file", "kernel_platform"}, 0);
            ASSERT_EQ(sys.size(), 1u);
            EXPECT_EQ(sys[0], (std::vector<std::string>{"yes", "Chassis-1"}));
            auto trays = rows("fan-tray", {"model", "fru-label", "status"}, 1);
            EXPECT_EQ(trays, (std::vector<std::vector<std::string>>(2, {"example fan", "--", "--"})));
        }
    });
}

}  // namespace
