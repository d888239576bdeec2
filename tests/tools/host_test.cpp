// The command-line host, run as a program with a simulated device on loopback.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

std::string host_command(const std::string& arguments) {
    return quoted(NODRA_HOST) + " " + arguments;
}

TEST(Host, SendsOnRequestAndPrintsEveryFrameItTakes) {
    const UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    const std::string port = std::to_string(device.port());
    // Long enough for the frames below, sent as soon as the host has sent its messages.
    ChildProcess host(host_command("--port " + port +
                                   " --seconds 3 --online-check 127.0.0.2"
                                   " --reg-ack 127.0.0.2,11223344,01"),
                      30);
    ASSERT_EQ(host.read_line(), "session open on 127.0.0.1:" + port);
    EXPECT_EQ(host.read_line(), "online check to device 127.0.0.2: sent 11 bytes");
    EXPECT_EQ(host.read_line(), "registration acknowledgement to device 127.0.0.2: sent 16 bytes");
    ASSERT_TRUE(device.send_to(kHostIP, device.port(),
                               {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03}));
    ASSERT_TRUE(device.send_to(kHostIP, device.port(),
                               {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03}));
    const ToolResult result = host.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The frame with the wrong checksum is dropped by the session and never printed.
    EXPECT_EQ(result.out, "frame on 127.0.0.1: command 0x1234, length 3, payload 01 02 03\n");
    const auto sent = device.receive_until_quiet(200ms);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes,
              (Bytes{0x11, 0x00, 0x02, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02, 0xAB, 0x03}));
    EXPECT_EQ(sent[1].bytes, (Bytes{0x11, 0x00, 0x80, 0x00, 0x09, 0x7F, 0x00, 0x00, 0x02, 0x01,
                                    0x11, 0x22, 0x33, 0x44, 0x7D, 0x03}));
}

TEST(Host, OrsItsHighByteIntoDeviceAddresses) {
    const UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    const std::string port = std::to_string(device.port());
    const ToolResult result = run_tool(
        host_command("--port " + port + " --high 127 --seconds 0.1 --online-check 0.0.0.2"));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto sent = device.receive(2s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes,
              (Bytes{0x11, 0x00, 0x02, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02, 0xAB, 0x03}));
}

TEST(HostCommandLine, RefusesBadCommandLinesAndAddressesItCannotBind) {
    struct Case {
        const char* arguments;
        int exit_code;
        const char* message;
    };
    const Case cases[] = {
        {"", 2, "nodra-host: --port is required"},
        {"--port 1 extra", 2, "nodra-host: unexpected argument extra"},
        {"--port 1 --seconds", 2, "nodra-host: --seconds needs a value"},
        {"--port 1 --high 256", 2, "nodra-host: --high takes a whole number from 0 to 255"},
        {"--port 1 --online-check 10.0.1", 2, "nodra-host: not an IPv4 address: 10.0.1"},
        {"--port 1 --reg-ack 127.0.0.2,11223344", 2,
         "nodra-host: --reg-ack takes DEVICE,VALUE,CODE"},
        {"--port 1 --reg-ack 127.0.0.2,112233,01", 2,
         "nodra-host: --reg-ack takes a 4-byte VALUE and a 1-byte CODE"},
        {"--port 1 --reg-ack 127.0.0.2,11223344,1", 2, "nodra-host: not hex bytes: 1"},
        {"--port 1 --nosuch 1", 2, "nodra-host: unknown option --nosuch"},
        // Not an address of this machine: opening fails and nothing is sent.
        {"--local 192.0.2.1 --port 40000 --seconds 0.1", 1,
         "nodra-host: cannot open a session on 192.0.2.1:40000"},
    };
    for (const Case& c : cases) {
        const ToolResult result = run_tool(host_command(c.arguments));
        EXPECT_EQ(result.exit_code, c.exit_code) << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.arguments << "\n" << result.err;
    }
}

}  // namespace
}  // namespace nodra::test
