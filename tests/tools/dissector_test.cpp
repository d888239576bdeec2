// The Wireshark dissector, run by tshark over a capture file written here. No packet is sent:
// the capture holds hand-built IPv4/UDP datagrams between 127.0.0.2 and 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "protocol/frame.h"

namespace nodra::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 50123;  // claimed by no dissector that comes with tshark

void put16(Bytes& out, std::uint16_t value) {  // big-endian, as on the wire
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32le(std::ofstream& out, std::uint32_t value) {  // the capture file's own byte order
    for (int shift = 0; shift < 32; shift += 8) {
        out.put(static_cast<char>(value >> shift));
    }
}

std::uint16_t ip_header_checksum(const Bytes& header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < header.size(); i += 2) {
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet from 127.0.0.2 to 127.0.0.1 carrying `payload` in a UDP datagram on kPort.
Bytes udp_packet(const Bytes& payload) {
    const auto udp_length = static_cast<std::uint16_t>(8 + payload.size());
    Bytes packet = {0x45, 0x00};  // version 4, 20-byte header
    put16(packet, static_cast<std::uint16_t>(20 + udp_length));
    put16(packet, 0x0001);                                                    // identification
    put16(packet, 0x4000);                                                    // don't fragment
    packet.insert(packet.end(), {64, 17, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1});  // TTL, UDP
    const std::uint16_t checksum = ip_header_checksum(packet);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    put16(packet, kPort);
    put16(packet, kPort);
    put16(packet, udp_length);
    put16(packet, 0);  // no UDP checksum
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

struct Datagram {
    Bytes bytes;
    std::size_t captured;  // bytes of the packet kept in the capture; 0 keeps all
};

// A classic pcap file of raw IPv4 packets (link type 228), one a second.
void write_capture(const std::string& path, const std::vector<Datagram>& datagrams) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put32le(out, 0xA1B2C3D4);    // magic, microsecond timestamps
    put32le(out, 2 | 4u << 16);  // version 2.4
    put32le(out, 0);             // time zone
    put32le(out, 0);             // timestamp accuracy
    put32le(out, 65535);         // snapshot length
    put32le(out, 228);           // LINKTYPE_IPV4
    std::uint32_t second = 0;
    for (const Datagram& datagram : datagrams) {
        const Bytes packet = udp_packet(datagram.bytes);
        const std::size_t kept = datagram.captured == 0 ? packet.size() : datagram.captured;
        put32le(out, second++);
        put32le(out, 0);
        put32le(out, static_cast<std::uint32_t>(kept));
        put32le(out, static_cast<std::uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(kept));
    }
}

Bytes encoded(std::uint16_t command, const Bytes& payload) {
    const auto frame = encode_frame(command, payload.data(), payload.size());
    return Bytes(frame.get(), frame.get() + payload.size() + FRAME_OVERHEAD);
}

const char* const kFields[] = {
    "nodra.start",         "nodra.command",   "nodra.length",
    "nodra.payload",       "nodra.device",    "nodra.ack.code",
    "nodra.ack.value",     "nodra.checksum",  "nodra.checksum.computed",
    "nodra.checksum.good", "nodra.end",       "_ws.expert.message",
    "_ws.col.Info",        "frame.protocols",
};

using Row = std::map<std::string, std::string>;

struct Case {
    const char* name;
    Datagram datagram;
    Row expected;        // fields that must have exactly these values
    const char* expert;  // text an expert message must contain; null: no message
    bool frame;          // recognised without the port preference
};

const Case kCases[] = {
    {"online check to 10.0.1.2",
     {{0x11, 0x00, 0x02, 0x00, 0x04, 0x0A, 0x00, 0x01, 0x02, 0x1F, 0x03}, 0},
     {{"nodra.start", "0x11"},
      {"nodra.command", "0x0002"},
      {"nodra.length", "4"},
      {"nodra.payload", "0a000102"},
      {"nodra.device", "10.0.1.2"},
      {"nodra.ack.code", ""},
      {"nodra.checksum", "0x1f"},
      {"nodra.checksum.computed", "0x1f"},
      {"nodra.checksum.good", "1"},
      {"nodra.end", "0x03"},
      {"_ws.col.Info", "Online check to 10.0.1.2, 4 payload bytes"}},
     nullptr,
     true},
    {"registration acknowledgement, value 0x11223344, code 0x01",
     {{0x11, 0x00, 0x80, 0x00, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0xF1,
       0x03},
      0},
     {{"nodra.command", "0x0080"},
      {"nodra.length", "9"},
      {"nodra.payload", "0a0001020111223344"},
      {"nodra.device", "10.0.1.2"},
      {"nodra.ack.code", "0x01"},
      {"nodra.ack.value", "0x11223344"},
      {"nodra.checksum", "0xf1"},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info",
       "Registration acknowledgement to 10.0.1.2, code 0x01, value 0x11223344, 9 payload bytes"}},
     nullptr,
     true},
    {"command 0x1234 with payload 01 02 03",
     {{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03}, 0},
     {{"nodra.command", "0x1234"},
      {"nodra.length", "3"},
      {"nodra.payload", "010203"},
      {"nodra.device", ""},
      {"nodra.checksum", "0xe3"},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info", "Command 0x1234, 3 payload bytes"}},
     nullptr,
     true},
    {"empty payload",
     {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03}, 0},
     {{"nodra.command", "0x1234"},
      {"nodra.length", "0"},
      {"nodra.payload", ""},
      {"nodra.checksum", "0xec"},
      {"nodra.checksum.good", "1"},
      {"nodra.end", "0x03"}},
     nullptr,
     true},
    // The length field's high byte counts: 300 = 0x012C.
    {"300-byte payload",
     {encoded(0x0102, Bytes(300, 0x5A)), 0},
     {{"nodra.command", "0x0102"}, {"nodra.length", "300"}, {"nodra.checksum.good", "1"}},
     nullptr,
     true},
    {"checksum one off",
     {{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03}, 0},
     {{"nodra.command", "0x1234"},
      {"nodra.payload", "010203"},
      {"nodra.checksum", "0xe4"},
      {"nodra.checksum.computed", "0xe3"},
      {"nodra.checksum.good", "0"},
      {"_ws.col.Info", "Command 0x1234, 3 payload bytes [wrong checksum]"}},
     "Checksum 0xE4, computed 0xE3",
     false},
    // Right checksum over the bytes it has, but the length field says one byte more.
    {"length field one more",
     {{0x11, 0x12, 0x34, 0x00, 0x04, 0x01, 0x02, 0x03, 0xE2, 0x03}, 0},
     {{"nodra.length", "4"},
      {"nodra.payload", "010203"},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info", "Command 0x1234, 3 payload bytes [malformed]"}},
     "Length field 4, the datagram holds 3 payload bytes",
     false},
    {"length field one less",
     {{0x11, 0x12, 0x34, 0x00, 0x02, 0x01, 0x02, 0x03, 0xE4, 0x03}, 0},
     {{"nodra.length", "2"}, {"nodra.checksum.good", "1"}},
     "Length field 2, the datagram holds 3 payload bytes",
     false},
    {"three bytes",
     {{0x11, 0x00, 0x02}, 0},
     {{"nodra.command", ""}, {"_ws.col.Info", "Malformed: 3 bytes"}},
     "Datagram of 3 bytes, a frame has at least 7",
     false},
    {"six bytes",
     {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC}, 0},
     {{"nodra.start", ""}},
     "Datagram of 6 bytes",
     false},
    {"wrong start byte",
     {{0x12, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03}, 0},
     {{"nodra.start", "0x12"}, {"nodra.end", "0x03"}, {"nodra.checksum.good", "1"}},
     "Start byte 0x12, expected 0x11",
     false},
    {"wrong end byte",
     {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x04}, 0},
     {{"nodra.start", "0x11"}, {"nodra.end", "0x04"}},
     "End byte 0x04, expected 0x03",
     false},
    {"online check with a 3-byte payload",
     {encoded(CMD_ONLINE_CHECK, {0x0A, 0x00, 0x01}), 0},
     {{"nodra.command", "0x0002"}, {"nodra.device", ""}, {"nodra.checksum.good", "1"}},
     "Online check payload of 3 bytes, expected 4",
     true},
    // IPv4 and UDP headers, then the first 8 bytes of the acknowledgement.
    {"cut short by the capture",
     {{0x11, 0x00, 0x80, 0x00, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0xF1,
       0x03},
      36},
     {{"nodra.command", ""}},
     "Datagram cut short by the capture",
     false},
};

class Dissector : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "tshark is not installed (apt-get install tshark): the dissector "
                            "is not checked";
        }
        capture_ = ::testing::TempDir() + "nodra-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        std::vector<Datagram> datagrams;
        for (const Case& c : kCases) {
            datagrams.push_back(c.datagram);
        }
        write_capture(capture_, datagrams);
    }
    void TearDown() override { std::remove(capture_.c_str()); }

    // tshark with the dissector loaded; `options` go before the capture file.
    ToolResult tshark(const std::string& options) const {
        return run_tool("tshark -n -X lua_script:" + quoted(NODRA_DISSECTOR) + " " + options +
                        " -r " + quoted(capture_));
    }

    // One row of the fields above for each packet.
    std::vector<Row> rows(const std::string& options) const {
        std::string command =
            options + " -T fields -E separator=/t -E occurrence=a -E aggregator='|'";
        for (const char* field : kFields) {
            command += std::string(" -e ") + field;
        }
        const ToolResult result = tshark(command);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(unexpected_errors(result.err), "");
        std::vector<Row> table;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            Row row;
            std::istringstream values(line);
            for (const char* field : kFields) {
                std::getline(values, row[field], '\t');
            }
            table.push_back(row);
        }
        return table;
    }

    // What tshark wrote to its standard error, less the warning it gives every root user.
    static std::string unexpected_errors(const std::string& err) {
        std::istringstream lines(err);
        std::string kept;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Running as user \"root\"") == std::string::npos) {
                kept += line + "\n";
            }
        }
        return kept;
    }

    std::string capture_;
};

// Booleans print as 1/0 or True/False depending on the tshark version.
std::string normalised(const std::string& value) {
    return value == "True" ? "1" : value == "False" ? "0" : value;
}

TEST_F(Dissector, DecodesAndFlagsEveryDatagramOnThePort) {
    const auto table = rows("-o nodra.port:" + std::to_string(kPort));
    ASSERT_EQ(table.size(), std::size(kCases));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Case& c = kCases[i];
        const Row& row = table[i];
        EXPECT_NE(row.at("frame.protocols").find(":nodra"), std::string::npos) << c.name;
        for (const auto& [field, value] : c.expected) {
            EXPECT_EQ(normalised(row.at(field)), value) << c.name << ": " << field;
        }
        const std::string& experts = row.at("_ws.expert.message");
        if (c.expert == nullptr) {
            EXPECT_EQ(experts, "") << c.name;
        } else {
            EXPECT_NE(experts.find(c.expert), std::string::npos) << c.name << ": " << experts;
        }
    }
}

TEST_F(Dissector, RecognisesWellFormedFramesByContentAlone) {
    const auto table = rows("");
    ASSERT_EQ(table.size(), std::size(kCases));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const bool dissected = table[i].at("frame.protocols").find(":nodra") != std::string::npos;
        EXPECT_EQ(dissected, kCases[i].frame) << kCases[i].name;
    }
}

TEST_F(Dissector, ShowsEveryDatagramWithoutALuaError) {
    const ToolResult result = tshark("-o nodra.port:" + std::to_string(kPort) + " -V");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(unexpected_errors(result.err), "");
    EXPECT_EQ(result.out.find("Lua Error"), std::string::npos) << result.out;
    // Names the known commands in the tree, not only in the summary.
    EXPECT_NE(result.out.find("Command: Online check (0x0002)"), std::string::npos);
    EXPECT_NE(result.out.find("Command: Registration acknowledgement (0x0080)"), std::string::npos);
}

}  // namespace
}  // namespace nodra::test
