// How a run of nodra device ends: after the last send of --count (and --linger), with
// everything held back or delayed sent first.
#include <gtest/gtest.h>

#include <string>

#include "tool_test_support.h"

namespace nodra::test {
namespace {

using DeviceRun = ToolTest;

TEST_F(DeviceRun, CountEndsTheRunOnceEveryFrameIsOut) {
    // Without --duration: only the count can end it before the tool limit would.
    const struct {
        const char* options;
        const char* summary;
    } cases[] = {
        {"--devices 3 --send 1234 010203 --count 3 --every 10ms",
         "nodra device: 3 device(s), sent 9, failed 0"},
        // The last frame held back for reordering, and every frame delayed, still go out.
        {"--send 1234 --count 4 --rate 200 --reorder 100% --delay 50ms",
         "nodra device: 1 device(s), sent 4, failed 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const ToolResult result = run_tool(
            nodra_command("device --port " + port() + " " + c.options), kToolLimitSeconds);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err.rfind(c.summary, 0), 0u) << result.err;
    }
}

TEST_F(DeviceRun, LingerTakesAndAnswersWhatComesAfterTheLastSend) {
    ChildProcess device(nodra_command("device --port " + port() +
                                      " --send 1234 --count 1 --linger 2s --reply 0101 0a0b"),
                        kToolLimitSeconds);
    for (std::string line; line.find(" sent to ") == std::string::npos;) {
        const auto read = device.read_line();
        ASSERT_TRUE(read) << "the device ended before it sent";
        line = *read;
    }
    // An online check from another address, after the device's last send.
    const ToolResult check = run_tool(nodra_command("send --port " + port() +
                                                    " --local 127.0.0.5 --host 127.0.0.2 "
                                                    "frame 0002 7f000002"),
                                      kToolLimitSeconds);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    const ToolResult result = device.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(" 127.0.0.2 from 127.0.0.5:" + port() + ": Online check (0x0002)"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" 127.0.0.2 replied to 127.0.0.5:" + port() +
                              ": command 0x0101, length 2, payload 0a 0b"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("sent 1, failed 0, received 1 (rejected 0), replied 1"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace nodra::test
