// What every command-line tool prints for --help.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace nodra::test {
namespace {

// Runs each program through the shell with --help alone and after other arguments, and expects
// exit status 0 each time, so help wins over the work the rest of the line asks for. The output
// must begin with the name and version and hold the usage further down.
TEST(ToolHelp, PrintsNameLibraryVersionAndUsageWhereverItIsAsked) {
    struct Case {
        const char* name;
        const char* program;
        const char* arguments;
    };
    const Case cases[] = {
        {"nodra-device", NODRA_DEVICE, "--help"},
        {"nodra-device", NODRA_DEVICE, "--port 1 send --help"},
        {"nodra-host", NODRA_HOST, "--help"},
        {"nodra-host", NODRA_HOST, "--port 1 --help"},
    };
    for (const Case& c : cases) {
        const ToolResult result = run_tool(quoted(c.program) + " " + c.arguments);
        EXPECT_EQ(result.exit_code, 0) << c.name << " " << c.arguments;
        // rfind with position 0 matches only at the very start, so nothing may be printed before
        // the name.
        EXPECT_EQ(result.out.rfind(std::string(c.name) + " " + NODRA_VERSION + "\n", 0), 0u)
            << result.out;
        EXPECT_NE(result.out.find("usage:\n  " + std::string(c.name) + " --port N"),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
}  // namespace nodra::test
