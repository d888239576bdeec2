// nodra host against nodra device and nodra send on loopback, in text and JSON: the frames with
// each sender's own address, what the host sends, the summary when Ctrl-C ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include "protocol/frame.h"
#include "session/nodra_lists.h"
#include "support/frames.h"
#include "support/udp_peer.h"
#include "tool_test_support.h"

namespace nodra::test {
namespace {

// Runs nodra host as a child process on loopback, sends to it from other nodra processes or
// UdpPeer sockets, and checks the printed lines and exit codes. The usual course is to start the
// host and take its opening line, so that the session is open before anything is sent, then to
// read lines until the expected traffic has shown up. interrupt and finish then end the host and
// return the output not yet read, with the summary on standard error. Senders are separate
// addresses on one port, and their order is not fixed, so results are sorted or keyed by sender.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// A well-formed frame of 4,097 bytes, which the library drops whole.
std::string oversized_frame() {
    // 4,097 less the 7 bytes of overhead leaves a payload of 4,090 bytes, 0x0ffa, which is the
    // length field in the output expected below.
    return hex_of(frame_bytes(0x1234, Bytes(4097 - FRAME_OVERHEAD, 0x5A)));
}

using Host = ToolTest;

TEST_F(Host, PrintsEveryFrameWithItsSenderAndSumsUpOnCtrlC) {
    std::string opened;
    const auto host = start_host("--port " + port(), opened);
    ASSERT_EQ(without_time(opened), "session open on " + at("127.0.0.1"));

    const ToolResult devices = tool("device --devices 3 --send 1234 010203 --seconds 300ms");
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    // A fourth address keeps this sender apart from the three devices in the summary.
    const ToolResult frame = tool("send --local 127.0.0.5 frame 0101 0a0b");
    EXPECT_EQ(frame.exit_code, 0) << frame.err;
    EXPECT_EQ(without_time(lines_of(frame.out).at(0)),
              "sent 9 bytes from " + at("127.0.0.5") + " to " + at("127.0.0.1") +
                  ": 11 01 01 00 02 0a 0b 19 03");
    // Two the session drops: a wrong checksum, and a frame over its receive limit.
    EXPECT_EQ(tool("send raw 1112340003010203e403").exit_code, 0);
    const ToolResult oversized = tool("send raw " + oversized_frame());
    EXPECT_EQ(oversized.exit_code, 0) << oversized.err;
    EXPECT_EQ(lines_of(oversized.out).at(1),
              "  rejected, over the 4,096-byte receive limit: dropped whole by the library, "
              "4097 bytes: 11 12 34 0f fa 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a 5a "
              "5a 5a 5a 5a 5a 5a 5a 5a 5a ...");

    // Every frame is printed before the send that carried it has returned, give or take the
    // worker's turn: wait for the last one before pressing Ctrl-C.
    std::vector<std::string> frames;
    // The two rejected datagrams get no line of their own, so four lines are the four frames. If
    // the host ends early, the assertion stops the loop instead of letting it wait for lines that
    // cannot come.
    while (frames.size() < 4) {
        const auto line = host->read_line();
        ASSERT_TRUE(line) << "the host ended early";
        frames.push_back(without_time(*line));
    }
    host->interrupt();
    const ToolResult result = host->finish();
    EXPECT_EQ(result.exit_code, 0);
    // finish returns only what read_line has not taken, so empty output means no line followed the
    // four frames.
    EXPECT_EQ(result.out, "") << "after the frames";
    // The lines start with the sender's address, so sorting puts them in the order of the list
    // below whichever arrived first.
    std::sort(frames.begin(), frames.end());
    const std::string frame_1234 = ": command 0x1234, length 3, payload 01 02 03";
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "from " + at("127.0.0.2") + frame_1234,
                          "from " + at("127.0.0.3") + frame_1234,
                          "from " + at("127.0.0.4") + frame_1234,
                          "from " + at("127.0.0.5") + ": command 0x0101, length 2, payload 0a 0b",
                      }));
    const auto summary = lines_of(result.err);
    // Five lines of totals and headings, then one for each of the four senders.
    ASSERT_EQ(summary.size(), 9u) << result.err;
    // rfind with position 0 tests for a prefix only, since the duration that follows differs from
    // run to run.
    EXPECT_EQ(summary[0].rfind("nodra host: closed " + at("127.0.0.1") + " after ", 0), 0u);
    EXPECT_EQ(summary[1], "frames: 4 (command 0x0101: 1, command 0x1234: 3)");
    EXPECT_EQ(summary[2],
              "rejected: 2 (checksum does not match: 1, over the 4,096-byte receive limit: "
              "dropped whole by the library: 1)");
    EXPECT_EQ(summary[3], "sent: 0, failed: 0");
    EXPECT_EQ(summary[4],
              "by sender (frames only; nodra monitor names who sent what was rejected):");
    // Twelve characters fit a time of day with milliseconds, such as 12:34:56.789.
    const std::string first_and_last = ", first [0-9:.]{12}, last [0-9:.]{12}";
    const std::string frame_1234_count = ": frames 1 \\(command 0x1234: 1\\)" + first_and_last;
    for (int i = 0; i < 4; ++i) {
        // The dots are escaped because the text becomes part of a regular expression, where a bare
        // dot would match any character.
        const std::string device = "127\\.0\\.0\\." + std::to_string(i + 2) + ":" + port();
        const std::string figures =
            i < 3 ? frame_1234_count : ": frames 1 \\(command 0x0101: 1\\)" + first_and_last;
        EXPECT_TRUE(std::regex_match(summary[5 + i], std::regex("  " + device + figures)))
            << summary[5 + i];
    }
}

// Each sender's figures, every --stats-every and at the end, as JSON "stats" events.
TEST_F(Host, CountsTheFramesOfEachSenderByCommand) {
    std::string opened;
    const auto host = start_host("--json --stats-every 100ms --port " + port(), opened);
    ASSERT_NE(opened.find("\"event\":\"open\""), std::string::npos) << opened;
    EXPECT_EQ(tool("device --send 1234 --count 3 --every 5ms").exit_code, 0);
    EXPECT_EQ(tool("device --local 127.0.0.3 --send 1234 010203 --count 1").exit_code, 0);
    EXPECT_EQ(tool("send --local 127.0.0.3 frame 0101 0a0b").exit_code, 0);
    EXPECT_EQ(tool("send --local 127.0.0.3 raw 1112").exit_code, 0);  // rejected: not counted
    // The figures of both senders once all five frames are in.
    std::map<std::string, std::string> latest;
    // Cuts the part from "frames" up to "first_seen" out of a sender's latest line, leaving out
    // the times, which cannot be predicted. A sender without a line yet gives an empty string,
    // which matches no expected figures and keeps the loop going.
    const auto frames_of = [&latest](const std::string& sender) {
        const auto found = latest.find(sender);
        if (found == latest.end()) {
            return std::string();
        }
        const std::string& line = found->second;
        const std::size_t at = line.find("\"frames\":");
        return line.substr(at, line.find(",\"first_seen\"") - at);
    };
    const std::string figures_2 = "\"frames\":3,\"commands\":{\"0x1234\":3}";
    const std::string figures_3 = "\"frames\":2,\"commands\":{\"0x0101\":1,\"0x1234\":1}";
    // The figures are running totals, so an early report may show only some of the frames. Reading
    // on until both senders match avoids depending on which 100 ms interval a frame falls into.
    while (frames_of(at("127.0.0.2")) != figures_2 || frames_of(at("127.0.0.3")) != figures_3) {
        const auto line = host->read_line();
        ASSERT_TRUE(line) << "the host ended before it counted every frame";
        const std::string ip = json_field(*line, "source_ip");
        // Frame events carry a source address too, so the event name has to be checked as well as
        // the address.
        if (json_field(*line, "event") == "stats" && !ip.empty()) {
            // Each report replaces the sender's previous one. The key is address and port, the
            // form in which frames_of is asked.
            latest[at(ip.c_str())] = *line;
            EXPECT_NE(line->find("\"source_port\":" + port() + ","), std::string::npos) << *line;
        }
    }
    host->interrupt();
    const ToolResult result = host->finish();
    EXPECT_EQ(result.exit_code, 0);
    // Anchored at the end of the line, so the two times must be the last fields of the object.
    const std::regex seen("\"first_seen\":\"([^\"]+)\",\"last_seen\":\"([^\"]+)\"}$");
    for (const auto& [sender, line] : latest) {
        std::smatch times;
        ASSERT_TRUE(std::regex_search(line, times, seen)) << line;
        EXPECT_LE(times[1].str(), times[2].str()) << line;  // UTC text sorts as time does
    }
    // In the summary as well, in text.
    EXPECT_NE(result.err.find("  " + at("127.0.0.3") +
                              ": frames 2 (command 0x0101: 1, command 0x1234: 1), first "),
              std::string::npos)
        << result.err;
}

TEST_F(Host, WritesJsonLinesWithTheSendersAddressAndKeepsTheSummaryApart) {
    std::string opened;
    // The 20 seconds are only a backstop; the interrupt below ends the host as soon as the frame
    // has been read.
    const auto host = start_host("--port " + port() + " --json --stats --seconds 20", opened);
    EXPECT_EQ(opened.rfind("{\"time\":\"", 0), 0u) << opened;
    EXPECT_NE(opened.find("\"event\":\"open\",\"local_ip\":\"127.0.0.1\",\"local_port\":" +
                          port() + "}"),
              std::string::npos)
        << opened;
    const ToolResult sent = tool("send --local 127.0.0.3 --json frame 0002 7f000003");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.out.find("\"event\":\"sent\",\"local_ip\":\"127.0.0.3\",\"local_port\":" +
                            port() + ",\"destination_ip\":\"127.0.0.1\",\"destination_port\":" +
                            port() +
                            ",\"datagram\":\"11000200047f000003aa03\",\"accepted\":true,"
                            "\"command\":2,\"length\":4,\"payload\":\"7f000003\",\"name\":"
                            "\"Online check\",\"device\":\"127.0.0.3\",\"checksum\":170}\n"),
              std::string::npos)
        << sent.out;
    // Taking the frame's line here leaves only the counters for finish to return.
    const auto frame = host->read_line();
    ASSERT_TRUE(frame);
    host->interrupt();
    const ToolResult result = host->finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(frame->rfind("{\"time\":\"", 0), 0u) << *frame;
    EXPECT_NE(frame->find("Z\",\"event\":\"frame\",\"command\":2,\"length\":4,\"payload\":"
                          "\"7f000003\",\"name\":\"Online check\",\"device\":\"127.0.0.3\","
                          "\"local_ip\":\"127.0.0.1\",\"source_ip\":\"127.0.0.3\","
                          "\"source_port\":" +
                          port() + "}"),
              std::string::npos)
        << *frame;
    // Only JSON objects on standard output: here the counters at the end, every one by its
    // name, the one datagram a frame.
    std::string counters = "\"event\":\"stats\"";
    // Walking the list itself, rather than naming the counters, makes the test cover each entry,
    // in the list's order.
    for (const CounterEntry& counter : kCounterList) {
        const bool one = counter.field == &nodra_stats::datagrams ||
                         counter.field == &nodra_stats::frames;
        counters += ",\"" + std::string(counter.name) + "\":" + (one ? "1" : "0");
    }
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_EQ(lines[0].front(), '{') << lines[0];
    // The closing brace right after the last counter rules out further fields behind it.
    EXPECT_NE(lines[0].find(counters + "}"), std::string::npos) << lines[0];
    EXPECT_NE(result.err.find("frames: 1 (Online check (0x0002): 1)"), std::string::npos)
        << result.err;
}

TEST_F(Host, SendsOnASchedulePastItsHighByteAndAnswersTheCommandItIsGiven) {
    // The device waits for the host's online check and registration acknowledgement; the host
    // checks 0.0.0.2, which its high byte makes 127.0.0.2, every 100 ms, and answers each 0x1234
    // with an acknowledgement.
    ChildProcess device(nodra_command("device --port " + port() +
                                      " --send 1234 --every 100ms --expect 0080 --timeout 10s"),
                        kToolLimitSeconds);
    // The device must be listening before the host starts, or the first online check could find
    // nobody there.
    ASSERT_EQ(without_time(device.read_line().value_or("")),
              "127.0.0.2 listening on " + at("127.0.0.2") + ", the host is " + at("127.0.0.1"));
    std::string opened;
    const auto host = start_host("--port " + port() + " --high 7f --online-check 0.0.0.2 " +
                                     "--every 100ms --answer 1234 --ack-value 0x11223344 "
                                     "--ack-code 01",
                                 opened);
    // The device ends by itself once the acknowledgement has arrived, so it is waited for first;
    // interrupting the host earlier could leave it without an answer.
    const ToolResult devices = device.finish();
    host->interrupt();
    const ToolResult hosted = host->finish();
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
    // 7 bytes of overhead and a 4-byte address make 11.
    EXPECT_NE(hosted.out.find(" sent Online check (0x0002) to " + at("127.0.0.2") + ", 11 bytes\n"),
              std::string::npos)
        << hosted.out;
    // 7 bytes of overhead and 9 of payload make 16. The payload is the address 7f 00 00 02, the
    // code 01 and the value 11 22 33 44, as the device prints it below.
    EXPECT_NE(hosted.out.find(" sent Registration acknowledgement (0x0080) to " + at("127.0.0.2") +
                              ", 16 bytes\n"),
              std::string::npos)
        << hosted.out;
    EXPECT_NE(devices.out.find(" 127.0.0.2 from " + at("127.0.0.1") +
                               ": Registration acknowledgement (0x0080), length 9, payload 7f 00 "
                               "00 02 01 11 22 33 44, device 127.0.0.2, code 0x01, value "
                               "0x11223344, checksum ok (0x7d)\n"),
              std::string::npos)
        << devices.out;
}

// A device that sends from a port of its own (behind a NAT, or on an ephemeral port) gets the
// answer there; --answer-port session sends it to the session's port instead.
TEST_F(Host, AnswersAFrameAtTheAddressAndPortItCameFrom) {
    const Bytes request = frame_bytes(0x1234, {0x01, 0x02, 0x03});
    const struct {
        const char* option;
        bool to_session_port;
    } cases[] = {{"", false}, {" --answer-port session", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Port 0 lets the system choose a free port, which stands for the device behind a NAT.
        const UdpPeer device(kDeviceIP, 0);            // its own port
        // Both sockets are open in both cases, so the option alone decides which of them gets the
        // answer.
        const UdpPeer at_session_port(kDeviceIP, port_);  // the session's port number
        ASSERT_TRUE(device.ok() && at_session_port.ok());
        std::string opened;
        const auto host = start_host("--port " + port() +
                                         " --answer 1234 --ack-value 11223344 --ack-code 01" +
                                         c.option,
                                     opened);
        ASSERT_EQ(without_time(opened), "session open on " + at("127.0.0.1"));
        ASSERT_TRUE(device.send_to(kHostIP, port_, request));
        const UdpPeer& receiver = c.to_session_port ? at_session_port : device;
        const auto answer = receiver.receive(std::chrono::seconds(10));
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->bytes, kRegAckTo127_0_0_2);
        // The answer leaves from the session's port in both cases; only its destination changes.
        EXPECT_EQ(answer->source_port, port_);
        std::vector<std::string> lines;
        // start_host has already taken the opening line, so these two are the frame received and
        // then the answer sent.
        while (lines.size() < 2) {
            const auto line = host->read_line();
            ASSERT_TRUE(line) << "the host ended early";
            lines.push_back(without_time(*line));
        }
        host->interrupt();
        EXPECT_EQ(host->finish().exit_code, 0);
        const std::string to =
            "127.0.0.2:" + std::to_string(c.to_session_port ? port_ : device.port());
        EXPECT_EQ(lines[1], "sent Registration acknowledgement (0x0080) to " + to + ", 16 bytes");
    }
}

TEST_F(Host, DeviceRepliesToOnlineChecksAndGivesUpWaitingWithExitOne) {
    ChildProcess device(nodra_command("device --port " + port() +
                                      " --devices 2 --reply 0101 0a000102 --seconds 20"),
                        kToolLimitSeconds);
    // One line for each of the two devices: both have to be listening before the host sends its
    // checks.
    ASSERT_TRUE(device.read_line());
    ASSERT_TRUE(device.read_line());
    std::string opened;
    const auto host = start_host("--port " + port() +
                                     " --online-check 127.0.0.2 --online-check 127.0.0.3",
                                 opened);
    // The host's two sends, then the replies, in either order.
    std::vector<std::string> frames;
    // Two sends and two replies make four lines, and only the replies start with "from ". A
    // missing line becomes empty text, so it shows up as a missing reply in the comparison below.
    for (int line = 0; line < 4; ++line) {
        const std::string text = without_time(host->read_line().value_or(""));
        if (text.rfind("from ", 0) == 0) {
            frames.push_back(text);
        }
    }
    host->interrupt();
    device.interrupt();
    EXPECT_EQ(host->finish().exit_code, 0);
    const ToolResult devices = device.finish();
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    // Replies are counted apart from sends, so "sent" stays 0 although each device answered once.
    EXPECT_NE(devices.err.find("2 device(s), sent 0, failed 0, received 2 (rejected 0), replied 2"),
              std::string::npos)
        << devices.err;
    std::sort(frames.begin(), frames.end());
    const std::string reply = ": command 0x0101, length 4, payload 0a 00 01 02";
    EXPECT_EQ(frames, (std::vector<std::string>{"from " + at("127.0.0.2") + reply,
                                                "from " + at("127.0.0.3") + reply}));

    // Nobody answers now.
    const ToolResult waited = tool("device --send 1234 --expect 0080 --timeout 200ms");
    // Running out of time is a failure of the command, with exit code 1 and the reason on standard
    // error, unlike the interrupted runs above, which end with 0.
    EXPECT_EQ(waited.exit_code, 1);
    EXPECT_NE(waited.err.find("nodra device: 1 device(s) got no Registration acknowledgement "
                              "(0x0080) within 200ms"),
              std::string::npos)
        << waited.err;
}

}  // namespace
}  // namespace nodra::test
