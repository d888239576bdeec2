// nodra monitor on the loopback interface, beside a host and devices that hold the port: it sees
// both directions and who sent what was rejected, without binding the port. Capturing needs root
// (or the capture capabilities); the suite runs as root in CI, where nothing here is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tool_test_support.h"

namespace nodra::test {
namespace {

constexpr const char* kDenied = "nodra monitor: cannot capture on lo: permission denied";

// From `"key":{` to its closing brace (the objects here hold no objects).
std::string json_object(const std::string& line, const std::string& key) {
    const std::size_t at = line.find("\"" + key + "\":{");
    return at == std::string::npos ? "" : line.substr(at, line.find('}', at) - at + 1);
}

using Monitor = ToolTest;

TEST_F(Monitor, SeesAHostAndADeviceExchangeWithoutBindingThePort) {
    ChildProcess monitor(nodra_command("monitor --json --duration 20 --port " + port()),
                         kToolLimitSeconds);
    const std::string opened = monitor.read_line().value_or("");
    if (json_field(opened, "event") != "open") {
        const ToolResult ended = monitor.finish();
        if (ended.err.rfind(kDenied, 0) == 0 && ::geteuid() != 0) {
            GTEST_SKIP() << "not run: this user may not capture on lo (" << lines_of(ended.err)[0]
                         << "); the suite runs it as root";
        }
        FAIL() << "the monitor did not start: " << ended.err;
    }
    EXPECT_EQ(json_field(opened, "interface"), "lo");
    // The device and the host bind the port after the monitor started.
    ChildProcess device(nodra_command("device --reply 0101 0a0b --duration 20 --port " + port()),
                        kToolLimitSeconds);
    ASSERT_NE(device.read_line().value_or("").find(" listening on "), std::string::npos);
    std::string host_opened;
    const auto host = start_host("--online-check 127.0.0.2 --port " + port(), host_opened);
    ASSERT_EQ(without_time(host_opened), "session open on " + at("127.0.0.1"));
    EXPECT_EQ(tool("send --local 127.0.0.3 raw 1112").exit_code, 0);
    EXPECT_EQ(tool("send --local 127.0.0.3 frame 1234 010203").exit_code, 0);

    // The online check, the reply, and what 127.0.0.3 sent, in either order between senders.
    std::map<std::string, std::string> seen;  // "from to" and what it was
    while (seen.size() < 4) {
        const auto line = monitor.read_line();
        ASSERT_TRUE(line) << "the monitor ended before it saw the exchange";
        if (json_field(*line, "event") == "captured") {
            seen[json_field(*line, "source_ip") + " " + json_field(*line, "destination_ip") + " " +
                 json_field(*line, "datagram")] = json_field(*line, "accepted") == "true"
                                                        ? json_field(*line, "command")
                                                        : json_field(*line, "rejected");
            EXPECT_EQ(json_field(*line, "source_port"), port()) << *line;
            EXPECT_EQ(json_field(*line, "destination_port"), port()) << *line;
        }
    }
    host->interrupt();
    device.interrupt();
    EXPECT_EQ(host->finish().exit_code, 0);
    EXPECT_EQ(device.finish().exit_code, 0);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {"127.0.0.1 127.0.0.2 11000200047f000002ab03", "2"},
                        {"127.0.0.2 127.0.0.1 11010100020a0b1903", "257"},
                        {"127.0.0.3 127.0.0.1 1112", "shorter than a frame"},
                        {"127.0.0.3 127.0.0.1 1112340003010203e303", "4660"},
                    }));

    // At the end, each sender's figures, then the summary.
    monitor.interrupt();
    const ToolResult result = monitor.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> figures;
    std::string summary;
    for (const std::string& line : lines_of(result.out)) {
        if (json_field(line, "event") == "stats") {
            figures[json_field(line, "source_ip")] =
                json_field(line, "frames") + " " + json_object(line, "commands") + " " +
                json_field(line, "rejected") + " " + json_field(line, "rejected_short");
        }
        summary = json_field(line, "event") == "summary" ? line : summary;
    }
    EXPECT_EQ(figures, (std::map<std::string, std::string>{
                           {"127.0.0.1", "1 \"commands\":{\"0x0002\":1} 0 0"},
                           {"127.0.0.2", "1 \"commands\":{\"0x0101\":1} 0 0"},
                           {"127.0.0.3", "1 \"commands\":{\"0x1234\":1} 1 1"},
                       }));
    EXPECT_EQ(json_field(summary, "captured"), "4") << summary;
    EXPECT_EQ(json_field(summary, "frames"), "3") << summary;
    EXPECT_EQ(json_field(summary, "rejected"), "1") << summary;
}

TEST_F(Monitor, WithoutThePermissionToCaptureSaysSoInOneLine) {
    std::string command = nodra_command("monitor --duration 5 --port " + port());
    if (::geteuid() == 0) {
        // As a user without privileges: nobody.
        const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        if (run_tool(as_nobody + nodra_command("--version")).exit_code != 0) {
            GTEST_SKIP() << "not run: the user nobody cannot run the program here (or setpriv "
                            "is missing)";
        }
        command = as_nobody + command;
    }
    const ToolResult result = run_tool(command, kToolLimitSeconds);
    if (result.exit_code == 0) {
        GTEST_SKIP() << "not run: this user may capture";
    }
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind(std::string(kDenied) + ": capturing needs root", 0), 0u)
        << result.err;
}

}  // namespace
}  // namespace nodra::test
