// The simulated device, run as a program against a host session of the library on loopback.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "session/nodra_interface.h"
#include "support/recorders.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

constexpr std::uint8_t kHigh = 0x7F;   // device 0x000002 is then 127.0.0.2
constexpr int kToolLimitSeconds = 30;  // a hung tool is killed after this

// Only the program path is quoted, so a path with spaces stays one word while the arguments still
// split into several.
std::string device_command(const std::string& arguments) {
    return quoted(NODRA_DEVICE) + " " + arguments;
}

class Device : public ::testing::Test {
protected:
    void SetUp() override {
        // The log belongs to callback slot 0, not to the fixture, so entries from an earlier test
        // would otherwise count here. Clearing and registering come before OpenSocket, so no frame
        // can arrive ahead of them.
        callback_log<0>().clear();
        host_.SetCallBackFn(recording_callback<0>);
        // A port the host holds on 127.0.0.1 and that is free on 127.0.0.2 for the tool once the
        // probe socket is gone.
        const auto probe = device_with_host(kDeviceIP, [&](std::uint16_t port) {
            return host_.OpenSocket(kHostIP, port, kHigh) == 1;
        });
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with port_
        // still 0.
        ASSERT_TRUE(probe);
        port_ = probe->port();
    }

    std::string with_port(const std::string& arguments) const {
        return device_command("--port " + std::to_string(port_) + " " + arguments);
    }

    // Starts the tool in listen mode and waits until it has bound its socket.
    std::unique_ptr<ChildProcess> listening(const std::string& options) const {
        auto device =
            std::make_unique<ChildProcess>(with_port(options + " listen"), kToolLimitSeconds);
        // EXPECT is used because ASSERT cannot return from a function that has a result. Reading
        // this line also takes it out of what finish() returns later, which is why the expected
        // listen output starts with the first datagram.
        EXPECT_EQ(device->read_line(), "listening on 127.0.0.2:" + std::to_string(port_));
        return device;
    }

    CNodraInterface host_;
    std::uint16_t port_ = 0;
};

TEST_F(Device, SendsFramesAndBytesTheHostTakesOrDrops) {
    struct Step {
        const char* arguments;
        const char* printed;
    };
    // Each text is a piece of the output, not the whole. The "sent" texts stop at the colon
    // because the port is chosen at run time. A raw step must still exit with 0: the tool
    // describes a bad frame and sends it all the same.
    const Step steps[] = {
        {"send 1234 010203", "  command 0x1234, length 3, payload 01 02 03, checksum ok (0xe3)"},
        {"send 0x0002 0a:00:01:02", "device 10.0.1.2"},
        {"send 1234", "sent 1 of 1 to 127.0.0.1:"},
        // The host drops these two.
        {"raw 1112340003010203e403", "checksum bad (0xe4, expected 0xe3)"},
        {"raw 110002", "rejected, shorter than a frame"},
        {"--repeat 3 --rate 200 send 0101 ff", "sent 3 of 3 to 127.0.0.1:"},
        {"--local 127.0.0.3 --host 127.0.0.1 send 0080 0a0001020111223344",
         "device 10.0.1.2, code 0x01, value 0x11223344, checksum ok (0xf1)"},
    };
    for (const Step& step : steps) {
        // Each run ends before the next begins, so the frames reach the host in table order.
        const ToolResult result = run_tool(with_port(step.arguments), kToolLimitSeconds);
        EXPECT_EQ(result.exit_code, 0) << step.arguments << "\n" << result.err;
        EXPECT_NE(result.out.find(step.printed), std::string::npos) << step.arguments << "\n"
                                                                    << result.out;
    }
    // Three single sends, three repeats and the last send make 7 callbacks; the two raw datagrams
    // add none. Waiting for at least 7 leaves it to the size check below to catch an extra one.
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() >= 7; }));
    const auto calls = callback_log<0>().entries();
    const std::pair<std::uint16_t, Bytes> expected[] = {
        {0x1234, {0x01, 0x02, 0x03}},
        {0x0002, {0x0A, 0x00, 0x01, 0x02}},
        {0x1234, {}},
        {0x0101, {0xFF}},
        {0x0101, {0xFF}},
        {0x0101, {0xFF}},
        {0x0080, {0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44}},
    };
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].command, expected[i].first) << i;
        EXPECT_EQ(calls[i].payload, expected[i].second) << i;
        EXPECT_EQ(calls[i].local_ip, kHostIP) << i;
    }
}

TEST_F(Device, ListenDecodesWhatTheLibrarySendsAndWhatItWouldDrop) {
    // The count must equal the number of datagrams sent below, two from the host and two from the
    // stranger. The 20 seconds stay under kToolLimitSeconds.
    const auto device = listening("--count 4 --seconds 20");
    EXPECT_EQ(host_.SendOnLineCheck(0x000002), 11);
    // The result is the frame size: 7 bytes of framing plus 4 for the address, 1 for the code and
    // 4 for the value make 16. The value is passed before the code here, but the code goes first
    // on the wire: 01 11 22 33 44.
    EXPECT_EQ(host_.SendRegACK(0x000002, 0x11223344, 0x01), 16);
    const UdpPeer stranger(kDevice2IP, 0);
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(stranger.send_to(kDeviceIP, port_,
                                 {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03}));
    ASSERT_TRUE(stranger.send_to(kDeviceIP, port_, {0x11, 0x00, 0x02}));
    const ToolResult result = device->finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The whole output is compared, so the sends above must keep their order.
    EXPECT_EQ(result.out,
              "from 127.0.0.1: Online check (0x0002), length 4, payload 7f 00 00 02, "
              "device 127.0.0.2, checksum ok (0xab)\n"
              "from 127.0.0.1: Registration acknowledgement (0x0080), length 9, "
              "payload 7f 00 00 02 01 11 22 33 44, device 127.0.0.2, code 0x01, "
              "value 0x11223344, checksum ok (0x7d)\n"
              "from 127.0.0.3: command 0x1234, length 3, payload 01 02 03, "
              "checksum bad (0xe4, expected 0xe3)\n"
              "from 127.0.0.3: rejected, shorter than a frame, 3 bytes: 11 00 02\n"
              "received 4 datagrams\n");
}

TEST_F(Device, AnswersEveryFrameItTakesButNotTheOthers) {
    // Rejected datagrams count too: the host's good frame and the stranger's 3 bytes make up the
    // 2.
    const auto device = listening("--count 2 --seconds 20 --answer 0101 --answer-payload 0a000102");
    const UdpPeer stranger(kDevice2IP, 0);
    ASSERT_TRUE(stranger.ok());
    EXPECT_EQ(host_.SendOnLineCheck(0x000002), 11);
    ASSERT_TRUE(stranger.send_to(kDeviceIP, port_, {0x11, 0x00, 0x02}));
    const ToolResult result = device->finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The answer goes back to the sender's own address and port. Its bytes are start 11, command
    // 01 01, length 00 04, the four payload bytes, checksum 1f and end 03.
    const std::string answered =
        "answered 127.0.0.1:" + std::to_string(port_) + ": 11 01 01 00 04 0a 00 01 02 1f 03\n";
    EXPECT_NE(result.out.find(answered), std::string::npos) << result.out;
    // Looks for a second answer from one character past the first. If the first was not found,
    // npos + 1 wraps to 0 and the whole output is searched.
    EXPECT_EQ(result.out.find("answered", result.out.find(answered) + 1), std::string::npos)
        << result.out;
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() >= 1; }));
    const auto calls = callback_log<0>().entries();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, 0x0101);
    EXPECT_EQ(calls[0].payload, (Bytes{0x0A, 0x00, 0x01, 0x02}));
    // The tool has ended, so an answer to the stranger would already be waiting in its queue.
    EXPECT_FALSE(stranger.receive(std::chrono::milliseconds(100)));
}

TEST(DeviceCommandLine, RefusesBadCommandLinesWithUsage) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    // The ports 0 and 65536 lie just outside the accepted range, 12345 has one digit too many for
    // a 16-bit command, and 0a0 leaves half a byte over.
    const Case cases[] = {
        {"", "no mode given"},
        {"--port 1 fly", "unknown mode fly"},
        {"send 1234", "--port is required"},
        {"--port", "--port needs a value"},
        {"--port 0 send 1234", "--port takes a whole number from 1 to 65535"},
        {"--port 65536 send 1234", "--port takes a whole number from 1 to 65535"},
        {"--port 1 send", "send takes a command"},
        {"--port 1 send 12345", "not a command: 12345"},
        {"--port 1 send 1234 0a0", "not hex bytes: 0a0"},
        {"--port 1 send 1 2 3", "send takes a command"},
        {"--port 1 raw", "raw takes one argument"},
        {"--port 1 listen extra", "listen takes no arguments"},
        {"--port 1 --local 127.0.0 listen", "not an IPv4 address: 127.0.0"},
        {"--port 1 --host 127.0.0.300 send 1", "not an IPv4 address: 127.0.0.300"},
        {"--port 1 --repeat 0 send 1", "--repeat takes a whole number from 1"},
        {"--port 1 --repeat -1 send 1", "--repeat takes a whole number from 1"},
        {"--port 1 --rate 0 send 1", "--rate takes a number above 0"},
        {"--port 1 --seconds x listen", "--seconds takes a number above 0"},
        {"--port 1 --answer 1g listen", "not a command: 1g"},
        {"--port 1 --answer-payload 01 listen", "--answer-payload goes with --answer"},
        {"--port 1 --bogus 1 listen", "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        const ToolResult result = run_tool(device_command(c.arguments));
        // Exit code 2 means a refused command line; a failure at run time, such as the bind below,
        // gives 1.
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        // rfind with position 0 can only match at the start, so the error must begin with this
        // message and the usage text comes later.
        EXPECT_EQ(result.err.rfind(std::string("nodra-device: ") + c.message, 0), 0u)
            << c.arguments << "\n"
            << result.err;
        EXPECT_NE(result.err.find("usage:"), std::string::npos) << c.arguments;
    }
}

TEST(DeviceCommandLine, ReportsAnAddressItCannotBind) {
    // Not an address of this machine: the bind fails and nothing is sent.
    const ToolResult result = run_tool(device_command("--local 192.0.2.1 --port 40000 listen"));
    EXPECT_EQ(result.exit_code, 1);
    // The text after the last colon is left unchecked.
    EXPECT_EQ(result.err.rfind("nodra-device: cannot bind 192.0.2.1:40000: ", 0), 0u) << result.err;
}

}  // namespace
}  // namespace nodra::test
