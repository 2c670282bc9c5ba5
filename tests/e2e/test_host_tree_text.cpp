// configd-host's tree view on a hostile machine: names and values with
// quotes, backslashes and newlines stay on their node's line.
#include <gtest/gtest.h>

#include "host_program.h"

using namespace hostprog;

TEST(TreeText, OneLinePerNodeWhateverTheNamesAndValues) {
    ScratchDir dir;
    std::string machine = dir / "hostile.json";
    write_hostile_machine(machine);
    Result tree = run_host(dir, {"--machine", machine});
    ASSERT_EQ(tree.status, 0) << tree.err;
    Result js = run_host(dir, {"--machine", machine, "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    size_t nodes = nlohmann::json::parse(js.out)["nodes"];

    std::vector<std::string> lines;
    std::stringstream in(tree.out);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "machine: " + machine + ", a simulated machine from its description");
    for (std::string l; std::getline(in, l) && !l.empty();) lines.push_back(l);
    EXPECT_EQ(lines.size(), nodes) << tree.out;
    // The value is quoted with its controls escaped, the name escaped.
    EXPECT_NE(tree.out.find("  model=\"cpu \\\"board\\\"\\\\ x\\nconfigd_fake{a=\\\"b\\\"} 1\\n# TYPE x "
                            "counter\"  device_type="),
              std::string::npos)
        << tree.out;
    EXPECT_NE(tree.out.find("        se\"r\\\\ial\\nconfigd_evil 1 }; n0 -> n1; {  model="),
              std::string::npos)
        << tree.out;
}
