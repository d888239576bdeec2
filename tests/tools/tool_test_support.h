// What the tests of the nodra program share: running it, finding free ports, reading its lines.
#ifndef NODRA_TESTS_TOOLS_TOOL_TEST_SUPPORT_H
#define NODRA_TESTS_TOOLS_TOOL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace nodra::test {

inline constexpr int kToolLimitSeconds = 30;  // a hung tool is killed after this

// `nodra ARGUMENTS`, for the shell.
std::string nodra_command(const std::string& arguments);

// A port that is free on 127.0.0.1 to 127.0.0.5 when this returns (each was bound to see), for
// a host and devices that all run as tools.
std::uint16_t free_tool_port();

// The text after `"key":` in a JSON line, up to the next comma or brace, without quotes; empty
// when the key is not there.
std::string json_field(const std::string& line, const std::string& key);

// The line without its leading time ("14:03:27.125 ").
std::string without_time(const std::string& line);

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text);

// A test of the program on a port free on 127.0.0.1 to 127.0.0.5.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_tool_port();
        ASSERT_NE(port_, 0);
    }
    std::string port() const { return std::to_string(port_); }
    // "127.0.0.2:PORT".
    std::string at(const char* ip) const { return std::string(ip) + ":" + port(); }
    // `nodra ARGUMENTS --port PORT`, run to its end.
    ToolResult tool(const std::string& arguments) const {
        return run_tool(nodra_command(arguments + " --port " + port()), kToolLimitSeconds);
    }

    std::uint16_t port_ = 0;
};

// tshark as it runs where nodra's tools are installed: the build installed under a scratch
// prefix (cmake --install), whose Wireshark plugin folder tshark then loads by itself, with no
// -X: as Wireshark's global plugin folder (WIRESHARK_PLUGIN_DIR), or, for root, whom tshark
// denies that, as the personal one of a scratch home. Set up once a process.
struct InstalledTshark {
    std::string command;  // "env ... tshark", to which options and the capture are added
    std::string skipped;  // why there is none that is no fault of the project: no tshark
    std::string failed;   // why there is none otherwise
};
const InstalledTshark& installed_tshark();

// Starts `nodra host ARGUMENTS` and reads up to the line that says the session is open (text,
// or the "open" event with --json); that line is checked by the caller through `first_line`.
std::unique_ptr<ChildProcess> start_host(const std::string& arguments, std::string& first_line);

}  // namespace nodra::test

#endif
