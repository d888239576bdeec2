// What the command-line tools print for datagrams and how they read what a user types.
#include "frame_text.h"

#include <gtest/gtest.h>

namespace nodra::tools {
namespace {

TEST(FrameText, DescribesEveryKindOfDatagram) {
    struct Case {
        Bytes datagram;
        const char* line;
    };
    const Case cases[] = {
        {{0x11, 0x00, 0x02, 0x00, 0x04, 0x0A, 0x00, 0x01, 0x02, 0x1F, 0x03},
         "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2, checksum ok "
         "(0x1f)"},
        {{0x11, 0x00, 0x80, 0x00, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0xF1,
          0x03},
         "Registration acknowledgement (0x0080), length 9, payload 0a 00 01 02 01 11 22 33 44, "
         "device 10.0.1.2, code 0x01, value 0x11223344, checksum ok (0xf1)"},
        {{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03},
         "command 0x1234, length 3, payload 01 02 03, checksum ok (0xe3)"},
        {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03},
         "command 0x1234, length 0, checksum ok (0xec)"},
        {{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03},
         "command 0x1234, length 3, payload 01 02 03, checksum bad (0xe4, expected 0xe3)"},
        {{0x11, 0x00, 0x02, 0x00, 0x03, 0x0A, 0x00, 0x01, 0x22, 0x03},
         "Online check (0x0002), length 3, payload 0a 00 01, unexpected payload size, "
         "checksum ok (0x22)"},
        {{0x11, 0x00, 0x02}, "rejected, shorter than a frame, 3 bytes: 11 00 02"},
        {{0x11, 0x12, 0x34, 0x00, 0x04, 0x01, 0x02, 0x03, 0xE2, 0x03},
         "rejected, length field does not match the datagram, 10 bytes: "
         "11 12 34 00 04 01 02 03 e2 03"},
        {{0x12, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03},
         "rejected, wrong start or end byte, 7 bytes: 12 12 34 00 00 ec 03"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_datagram(c.datagram.data(), c.datagram.size()), c.line);
    }
}

TEST(FrameText, ReadsHexBytesInTheUsualSpellings) {
    const Bytes expected = {0x0A, 0x00, 0xFF, 0x02};
    for (const char* text : {"0a00ff02", "0A00FF02", "0x0a00ff02", "0a:00:ff:02", "0a 00 ff 02",
                             "0a-00-ff-02", " 0a00 ff02 "}) {
        EXPECT_EQ(parse_hex_bytes(text), expected) << text;
    }
    EXPECT_EQ(parse_hex_bytes(""), Bytes{});
    for (const char* text : {"0a0", "0g", "0a 0", "0 a", "0a,00", "0x", "x0a"}) {
        EXPECT_EQ(parse_hex_bytes(text), std::nullopt) << text;
    }
}

TEST(FrameText, ReadsCommandCodes) {
    EXPECT_EQ(parse_command("2"), 0x0002);
    EXPECT_EQ(parse_command("0080"), 0x0080);
    EXPECT_EQ(parse_command("0xFFFF"), 0xFFFF);
    for (const char* text : {"", "0x", "10000", "12g4", "-1", " 12"}) {
        EXPECT_EQ(parse_command(text), std::nullopt) << text;
    }
}

TEST(FrameText, ReadsAndWritesIPv4Addresses) {
    EXPECT_EQ(parse_ipv4("127.0.0.2"), 0x7F000002u);
    EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(ipv4_text(0x0A000102), "10.0.1.2");
    for (const char* text : {"", "127.0.0", "127.0.0.1.", "127.0.0.1.5", "256.0.0.1", "1..2.3",
                             "1.2.3.4x", "1.2.3.0004", " 1.2.3.4", "-1.2.3.4"}) {
        EXPECT_EQ(parse_ipv4(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace nodra::tools
