// What the tools print for datagrams and how they read what a user types.
#include "frame_text.h"

#include <gtest/gtest.h>

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;

// Checks the text layer of the tools in both directions, with tables of inputs and the exact
// results expected. The describing side turns a datagram into one line, or into the reason it is
// rejected. The parsing side returns an optional, where no value means the text was refused as a
// whole, never read in part. The tests share no state and need no network.
TEST(FrameText, DescribesEveryKindOfDatagram) {
    struct Case {
        Bytes datagram;
        const char* line;
    };
    // A wrong payload size for a known command is only remarked on, and the frame still counts as
    // accepted; a wrong checksum rejects it, but its fields are printed all the same.
    const Case cases[] = {
        {{0x11, 0x00, 0x02, 0x00, 0x04, 0x0A, 0x00, 0x01, 0x02, 0x1F, 0x03},
         "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2, checksum ok "
         "(0x1f)"},
        {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03},
         "command 0x1234, length 0, checksum ok (0xec)"},
        {{0x11, 0x00, 0x02, 0x00, 0x03, 0x0A, 0x00, 0x01, 0x22, 0x03},
         "Online check (0x0002), length 3, payload 0a 00 01, unexpected payload size, "
         "checksum ok (0x22)"},
        {{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03},
         "rejected, checksum does not match (0xe4, expected 0xe3): command 0x1234, length 3, "
         "payload 01 02 03"},
        {{}, "rejected, empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_datagram(c.datagram.data(), c.datagram.size()), c.line);
    }
}

// The receive limit comes before the frame rules, as in the library: a frame that passes every
// rule is still dropped when it is one byte over.
TEST(FrameText, PutsTheReceiveLimitBeforeTheFrameRules) {
    for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
        // The payload fills what the 7 bytes of overhead leave, 4,089 or 4,090 bytes, so the total
        // size is the only difference that can change the verdict.
        const Bytes payload(size - FRAME_OVERHEAD, 0x11);
        Bytes frame(size);
        encode_frame_into(0x0003, payload.data(), payload.size(), frame.data());
        Frame decoded{};
        EXPECT_EQ(classify_datagram(frame.data(), frame.size(), false, decoded),
                  size == 4096 ? Verdict::kAccepted : Verdict::kOversized);
    }
    EXPECT_EQ(verdict_text(Verdict::kOversized),
              "over the 4,096-byte receive limit: dropped whole by the library");
}

TEST(InputText, ReadsHexBytesInTheUsualSpellings) {
    const Bytes expected = {0x0A, 0x00, 0xFF, 0x02};
    for (const char* text : {"0a00ff02", "0A00FF02", "0x0a00ff02", "0a:00:ff:02", "0a 00 ff 02",
                             " 0a00 ff02 "}) {
        EXPECT_EQ(parse_hex_bytes(text), expected) << text;
    }
    // Empty text is a valid list of no bytes, while "0x" below promises digits and has none.
    EXPECT_EQ(parse_hex_bytes(""), Bytes{});
    // Separators may stand only between whole bytes, so "0 a" is refused rather than joined to 0a.
    for (const char* text : {"0a0", "0g", "0a 0", "0 a", "0a,00", "0a-00", "0x", "x0a"}) {
        EXPECT_EQ(parse_hex_bytes(text), std::nullopt) << text;
    }
}

TEST(InputText, ReadsHexNumbersUpToTheirLimit) {
    EXPECT_EQ(parse_hex_number("2", 0xFFFF), 0x0002u);
    EXPECT_EQ(parse_hex_number("0x0080", 0xFFFF), 0x0080u);
    // The limit applies to the value, not to the digits: eight digits pass here, while the five of
    // 10000 below do not.
    EXPECT_EQ(parse_hex_number("0000ffff", 0xFFFF), 0xFFFFu);
    EXPECT_EQ(parse_hex_number("FFFFFFFF", 0xFFFFFFFF), 0xFFFFFFFFu);
    for (const char* text : {"", "0x", "10000", "12g4", "-1", " 12", "1ffffffffff"}) {
        EXPECT_EQ(parse_hex_number(text, 0xFFFF), std::nullopt) << text;
    }
}

TEST(InputText, ReadsDecimalNumbersAndDurations) {
    EXPECT_EQ(parse_decimal("65535", 1, 65535), 65535u);
    for (const char* text : {"0", "65536", "010x", "0x10", "-1", "+1", " 1", ""}) {
        EXPECT_EQ(parse_decimal(text, 1, 65535), std::nullopt) << text;
    }
    EXPECT_EQ(parse_decimal("010", 1, 65535), 10u) << "decimal, never octal";
    EXPECT_EQ(parse_duration("2s"), 2000ms);
    EXPECT_EQ(parse_duration("500ms"), 500ms);
    EXPECT_EQ(parse_duration("1.5m"), 90000ms);
    // A number without a unit is in seconds.
    EXPECT_EQ(parse_duration("0.25"), 250ms);
    EXPECT_EQ(parse_duration("1h"), 3600000ms);
    EXPECT_EQ(parse_duration("0s"), 0ms);
    // 168 hours make a week; 169h shows that there is an upper limit.
    for (const char* text : {"", "s", ".", "2 s", "2sec", "-1s", "1e3", "169h"}) {
        EXPECT_EQ(parse_duration(text), std::nullopt) << text;
    }
    EXPECT_EQ(duration_text(500ms), "500ms");
    EXPECT_EQ(duration_text(2000ms), "2s");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
    EXPECT_EQ(duration_text(12050ms), "12.05s");
}

TEST(InputText, ReadsAndWritesIPv4Addresses) {
    EXPECT_EQ(parse_ipv4("127.0.0.2"), 0x7F000002u);
    EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    // The first part of the address is the highest byte of the number: 0x0A is the 10.
    EXPECT_EQ(ipv4_text(0x0A000102), "10.0.1.2");
    for (const char* text : {"", "127.0.0", "127.0.0.1.", "127.0.0.1.5", "256.0.0.1", "1..2.3",
                             "1.2.3.4x", "1.2.3.0004", " 1.2.3.4", "-1.2.3.4"}) {
        EXPECT_EQ(parse_ipv4(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace nodra::tools
