// nodra decode: one datagram for each rule the library applies, from the command line and from
// standard input, in text and JSON.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/frames.h"
#include "tool_test_support.h"

namespace nodra::test {
namespace {

// A well-formed frame of `size` bytes in hex, its payload 0x5A throughout.
std::string frame_of_size(std::size_t size) {
    std::string text;
    char byte[3];
    for (const std::uint8_t b : frame_bytes(0x0102, Bytes(size - FRAME_OVERHEAD, 0x5A))) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// A datagram as it is typed on the command line, shell quotes included, and the verdict expected
// for it.
struct Case {
    std::string hex;
    std::string line;  // what decode prints, from its start
};

// The first 32 bytes of frame_of_size(4097), as decode shows a long datagram.
std::string oversized_preview() {
    // The length field follows from the size: 4097 bytes leave a payload of 4090, which is 0f fa.
    // These five bytes and the 27 payload bytes added below make up the 32.
    std::string text = "11 01 02 0f fa";
    for (int i = 5; i < 32; ++i) {
        text += " 5a";
    }
    return text + " ...";
}

// The table is built on the first call and kept, so the returned reference stays valid. The
// wrong-length rows state 4 and then 2 for a payload of three bytes, to miss on either side.
const std::vector<Case>& rejected_cases() {
    static const std::vector<Case> cases = {
        {"''", "rejected, empty"},
        {frame_of_size(4097),
         "rejected, over the 4,096-byte receive limit: dropped whole by the library, 4097 bytes: " +
             oversized_preview()},
        {"110002", "rejected, shorter than a frame, 3 bytes: 11 00 02"},
        {"1112340000ec", "rejected, shorter than a frame, 6 bytes: 11 12 34 00 00 ec"},
        {"1112340004010203e203",
         "rejected, length field does not match the datagram, 10 bytes: 11 12 34 00 04 01 02 03 e2 03"},
        {"1112340002010203e403",
         "rejected, length field does not match the datagram, 10 bytes: 11 12 34 00 02 01 02 03 e4 03"},
        {"1212340000ec03", "rejected, wrong start or end byte, 7 bytes: 12 12 34 00 00 ec 03"},
        {"1112340000ec04", "rejected, wrong start or end byte, 7 bytes: 11 12 34 00 00 ec 04"},
        {"1112340003010203e403",
         "rejected, checksum does not match (0xe4, expected 0xe3): command 0x1234, length 3, "
         "payload 01 02 03"},
    };
    return cases;
}

TEST(Decode, NamesTheRuleThatRejectsEachDatagram) {
    for (const Case& c : rejected_cases()) {
        const ToolResult result = run_tool(nodra_command("decode " + c.hex));
        EXPECT_EQ(result.exit_code, 1) << c.line;
        // The newline is part of the prefix, so the first line of output must match in full while
        // more may follow it.
        EXPECT_EQ(result.out.rfind(c.line + "\n", 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// Gives four datagrams in one run: plain hex, hex after 0x, a quoted argument with spaces, and a
// frame of exactly 4096 bytes, one below the size that is rejected above.
TEST(Decode, AcceptsWellFormedFramesUpToTheReceiveLimit) {
    const ToolResult result = run_tool(nodra_command(
        "decode 11000200040a0001021f03 0x1112340000ec03 '11 00 80 00 09 0a 00 01 02 01 11 22 33 "
        "44 f1 03' " +
        frame_of_size(4096)));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0],
              "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2, checksum ok "
              "(0x1f)");
    EXPECT_EQ(lines[1], "command 0x1234, length 0, checksum ok (0xec)");
    EXPECT_EQ(lines[2],
              "Registration acknowledgement (0x0080), length 9, payload 0a 00 01 02 01 11 22 33 "
              "44, device 10.0.1.2, code 0x01, value 0x11223344, checksum ok (0xf1)");
    // Only the start is compared, as the line goes on with the long payload.
    EXPECT_EQ(lines[3].rfind("command 0x0102, length 4089, payload 5a 5a", 0), 0u) << lines[3];
}

TEST(Decode, ReadsOneDatagramALineFromStandardInputAndWritesJson) {
    const std::string input = ::testing::TempDir() + "nodra-decode-input.txt";
    {
        std::ofstream out(input);
        out << "11000200040a0001021f03\n\n  1112340003010203e403  \nnot hex\n110002\n"
            << "11008000090a0001020111223344f103\n11008000040a000102a103\n";
    }
    const ToolResult result = run_tool(nodra_command("decode --json < " + quoted(input)));
    std::remove(input.c_str());
    // A line that is not hex outweighs a rejected datagram; the lines after it still count.
    EXPECT_EQ(result.exit_code, 2);
    // Every field the text shows, and the datagram's bytes.
    const std::regex utc_time("\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z\",");
    EXPECT_EQ(std::regex_replace(result.out, utc_time, ""),
              "{\"event\":\"decoded\",\"datagram\":\"11000200040a0001021f03\",\"accepted\":true,"
              "\"command\":2,\"length\":4,\"payload\":\"0a000102\",\"name\":\"Online check\","
              "\"device\":\"10.0.1.2\",\"checksum\":31}\n"
              "{\"event\":\"decoded\",\"datagram\":\"1112340003010203e403\",\"accepted\":false,"
              "\"rejected\":\"checksum does not match\",\"bytes\":10,\"command\":4660,"
              "\"length\":3,\"payload\":\"010203\",\"checksum\":228,\"expected_checksum\":227}\n"
              "{\"event\":\"decoded\",\"datagram\":\"110002\",\"accepted\":false,\"rejected\":"
              "\"shorter than a frame\",\"bytes\":3}\n"
              "{\"event\":\"decoded\",\"datagram\":\"11008000090a0001020111223344f103\","
              "\"accepted\":true,\"command\":128,\"length\":9,\"payload\":\"0a0001020111223344\","
              "\"name\":\"Registration acknowledgement\",\"device\":\"10.0.1.2\",\"code\":1,"
              "\"value\":287454020,\"checksum\":241}\n"
              "{\"event\":\"decoded\",\"datagram\":\"11008000040a000102a103\",\"accepted\":true,"
              "\"command\":128,\"length\":4,\"payload\":\"0a000102\","
              "\"name\":\"Registration acknowledgement\","
              "\"unexpected_payload_size\":true,\"checksum\":161}\n");
    EXPECT_EQ(result.err,
              "nodra decode: line 4 is not hex bytes (0a000102, 0a:00:01:02 or 0a 00 01 02)\n");
}

}  // namespace
}  // namespace nodra::test
