// The Wireshark dissector as it is installed, loaded by tshark from the plugin folder without -X,
// over a capture file written here. No packet is sent: the capture holds hand-built IPv4/UDP
// datagrams between 127.0.0.1 and devices from 127.0.0.2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.h"
#include "frame_text.h"
#include "protocol/frame.h"
#include "support/frames.h"

namespace nodra::test {
namespace {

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

struct Datagram {
    Bytes bytes;
    std::size_t captured;  // bytes of the packet kept in the capture; 0 keeps all
    std::uint16_t port = kPort;  // at both ends
    std::uint8_t device = 2;     // 127.0.0.N, which sends to 127.0.0.1
    bool to_device = false;      // sent the other way, by 127.0.0.1
};

// The IPv4 packet that carries the datagram's bytes in a UDP datagram.
Bytes udp_packet(const Datagram& datagram) {
    const Bytes& payload = datagram.bytes;
    const auto udp_length = static_cast<std::uint16_t>(8 + payload.size());
    Bytes packet = {0x45, 0x00};  // version 4, 20-byte header
    put16(packet, static_cast<std::uint16_t>(20 + udp_length));
    put16(packet, 0x0001);                  // identification
    put16(packet, 0x4000);                  // don't fragment
    packet.insert(packet.end(), {64, 17, 0, 0});  // TTL, UDP, the checksum below
    const Bytes device = {127, 0, 0, datagram.device};
    const Bytes host = {127, 0, 0, 1};
    const Bytes& source = datagram.to_device ? host : device;
    const Bytes& destination = datagram.to_device ? device : host;
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), destination.begin(), destination.end());
    const std::uint16_t checksum = ip_header_checksum(packet);
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    put16(packet, datagram.port);
    put16(packet, datagram.port);
    put16(packet, udp_length);
    put16(packet, 0);  // no UDP checksum
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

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
        const Bytes packet = udp_packet(datagram);
        const std::size_t kept = datagram.captured == 0 ? packet.size() : datagram.captured;
        put32le(out, second++);
        put32le(out, 0);
        put32le(out, static_cast<std::uint32_t>(kept));
        put32le(out, static_cast<std::uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(kept));
    }
}

const char* const kFields[] = {
    "nodra.start",         "nodra.command",   "nodra.length",
    "nodra.payload",       "nodra.device",    "nodra.ack.code",
    "nodra.ack.value",     "nodra.checksum",  "nodra.checksum.computed",
    "nodra.checksum.good", "nodra.end",       "nodra.malformed", "_ws.expert.message",
    "_ws.col.Info",        "_ws.col.Protocol", "frame.protocols",
};

using Row = std::map<std::string, std::string>;

struct Case {
    const char* name;
    Datagram datagram;
    Row expected;        // fields that must have exactly these values
    const char* expert;  // text an expert message must contain; null: no message
    bool frame;          // recognised without the port preference
    std::vector<std::string> absent = {};  // texts no expert message may contain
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
     {frame_bytes(0x0102, Bytes(300, 0x5A)), 0},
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
      {"_ws.col.Info", "Command 0x1234, 3 payload bytes, wrong checksum [malformed]"}},
     "Checksum 0xE4, computed 0xE3",
     false},
    // Right checksum over the bytes it has, but the length field says one byte more: once the
    // length is wrong, the checksum and end byte are not looked at.
    {"length field one more",
     {{0x11, 0x12, 0x34, 0x00, 0x04, 0x01, 0x02, 0x03, 0xE2, 0x03}, 0},
     {{"nodra.length", "4"},
      {"nodra.payload", "010203"},
      {"nodra.checksum", ""},
      {"nodra.end", ""},
      {"_ws.col.Info", "Command 0x1234, 3 payload bytes, length mismatch [malformed]"}},
     "Length field 4, the datagram holds 3 payload bytes",
     false},
    {"length field one less",
     {{0x11, 0x12, 0x34, 0x00, 0x02, 0x01, 0x02, 0x03, 0xE4, 0x03}, 0},
     {{"nodra.length", "2"}, {"nodra.checksum.good", ""}},
     "Length field 2, the datagram holds 3 payload bytes",
     false},
    // The bytes where a receiver looks for the checksum and the end byte are payload here.
    {"length field short of a longer payload",
     {{0x11, 0x12, 0x34, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0},
     {{"nodra.length", "2"},
      {"_ws.col.Info", "Command 0x1234, 4 payload bytes, length mismatch [malformed]"}},
     "Length field 2, the datagram holds 4 payload bytes",
     false,
     {"Checksum", "End byte"}},
    // UDP hands no dissector an empty datagram; the dissector takes it after the others.
    {"empty datagram",
     {{}, 0},
     {{"nodra.command", ""}, {"_ws.col.Info", "Empty datagram, empty [malformed]"}},
     "Empty datagram: the library counts it as empty and drops it",
     false},
    {"three bytes",
     {{0x11, 0x00, 0x02}, 0},
     {{"nodra.command", ""}, {"_ws.col.Info", "Datagram of 3 bytes, shorter than a frame [malformed]"}},
     "Datagram of 3 bytes, a frame has at least 7",
     false},
    {"six bytes",
     {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC}, 0},
     {{"nodra.start", ""}},
     "Datagram of 6 bytes",
     false},
    {"wrong start byte",
     {{0x12, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03}, 0},
     {{"nodra.start", "0x12"},
      {"nodra.end", "0x03"},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info", "Command 0x1234, 0 payload bytes, wrong start byte [malformed]"}},
     "Start byte 0x12, expected 0x11",
     false},
    {"wrong end byte",
     {{0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x04}, 0},
     {{"nodra.start", "0x11"},
      {"nodra.end", "0x04"},
      {"_ws.col.Info", "Command 0x1234, 0 payload bytes, wrong end byte [malformed]"}},
     "End byte 0x04, expected 0x03",
     false},
    // The library delivers it; only the host can tell that the payload makes no sense.
    {"online check with a 3-byte payload",
     {frame_bytes(CMD_ONLINE_CHECK, {0x0A, 0x00, 0x01}), 0},
     {{"nodra.command", "0x0002"},
      {"nodra.device", ""},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info", "Online check, 3 payload bytes"}},
     "Online check payload of 3 bytes, expected 4",
     true},
    // Well-formed, but one byte over what the library takes.
    {"4,097-byte frame",
     {frame_bytes(0x0102, Bytes(4097 - FRAME_OVERHEAD, 0x5A)), 0},
     {{"nodra.length", "4090"},
      {"nodra.checksum.good", "1"},
      {"_ws.col.Info", "Command 0x0102, 4090 payload bytes, over the receive limit [malformed]"}},
     "Datagram of 4097 bytes, over the 4,096-byte receive limit: dropped whole by the library",
     true},
    {"4,096-byte frame",
     {frame_bytes(0x0102, Bytes(4096 - FRAME_OVERHEAD, 0x5A)), 0},
     {{"nodra.length", "4089"}, {"_ws.col.Info", "Command 0x0102, 4089 payload bytes"}},
     nullptr,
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
        if (!installed_tshark().skipped.empty()) {
            GTEST_SKIP() << installed_tshark().skipped << ": the dissector is not checked";
        }
        ASSERT_EQ(installed_tshark().failed, "");
        // The process id keeps runs of the suite from different build trees apart.
        capture_ = ::testing::TempDir() + "nodra-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        std::vector<Datagram> datagrams;
        for (const Case& c : kCases) {
            datagrams.push_back(c.datagram);
        }
        write_capture(capture_, datagrams);
    }
    void TearDown() override { std::remove(capture_.c_str()); }

    // tshark, which loads the installed dissector itself; `options` go before the capture file.
    ToolResult tshark(const std::string& options) const {
        return run_tool(installed_tshark().command + " -n " + options + " -r " + quoted(capture_));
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
        EXPECT_EQ(row.at("_ws.col.Protocol"), "nodra") << c.name;
        for (const auto& [field, value] : c.expected) {
            EXPECT_EQ(normalised(row.at(field)), value) << c.name << ": " << field;
        }
        const std::string& experts = row.at("_ws.expert.message");
        if (c.expert == nullptr) {
            EXPECT_EQ(experts, "") << c.name;
        } else {
            EXPECT_NE(experts.find(c.expert), std::string::npos) << c.name << ": " << experts;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(experts.find(text), std::string::npos) << c.name << ": " << experts;
        }
        // Every datagram the library drops carries the one tag, and no other does.
        const bool malformed = row.at("_ws.col.Info").find(" [malformed]") != std::string::npos;
        EXPECT_EQ(normalised(row.at("nodra.malformed")), malformed ? "1" : "") << c.name;
        Frame frame{};
        const bool dropped = classify_datagram(c.datagram.bytes.data(), c.datagram.bytes.size(),
                                               false, frame) != Verdict::kAccepted;
        if (c.datagram.captured == 0) {
            EXPECT_EQ(malformed, dropped) << c.name << ": " << row.at("_ws.col.Info");
        }
    }
}

TEST_F(Dissector, RecognisesWellFormedFramesByContentAlone) {
    // Each datagram between peers of its own, so that no frame takes another's conversation.
    std::vector<Datagram> datagrams;
    for (const Case& c : kCases) {
        datagrams.push_back(c.datagram);
        datagrams.back().port = static_cast<std::uint16_t>(kPort + datagrams.size());
    }
    write_capture(capture_, datagrams);
    const auto table = rows("");
    ASSERT_EQ(table.size(), std::size(kCases));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const bool dissected = table[i].at("frame.protocols").find(":nodra") != std::string::npos;
        EXPECT_EQ(dissected, kCases[i].frame) << kCases[i].name;
    }
}

// Once two peers have exchanged a frame, on a port the dissector was not given, every datagram
// between them is nodra's, flagged with the rule it breaks; other peers' datagrams stay UDP.
TEST_F(Dissector, TakesTheConversationOfPeersThatExchangedAFrame) {
    const Bytes frame = {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03};
    const Bytes bad_checksum = {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03};
    constexpr std::uint16_t kOtherPort = kPort + 7;
    write_capture(capture_, {
                                {bad_checksum, 0, kOtherPort},  // before any frame
                                {frame, 0, kOtherPort},
                                {bad_checksum, 0, kOtherPort, 2, true},  // the other way
                                {{}, 0, kOtherPort},
                                {{0x11, 0x12}, 0, kOtherPort, 2, true},
                                {bad_checksum, 0, kOtherPort, 3},  // peers without a frame
                                {{}, 0, kOtherPort, 3},
                            });
    const struct {
        const char* protocol;
        const char* info;
    } expected[] = {
        {"UDP", ""},
        {"nodra", "Command 0x1234, 3 payload bytes"},
        {"nodra", "Command 0x1234, 3 payload bytes, wrong checksum [malformed]"},
        {"nodra", "Empty datagram, empty [malformed]"},
        {"nodra", "Datagram of 2 bytes, shorter than a frame [malformed]"},
        {"UDP", ""},
        {"UDP", ""},
    };
    const auto table = rows("");
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].at("_ws.col.Protocol"), expected[i].protocol) << i;
        if (expected[i].protocol == std::string("nodra")) {
            EXPECT_EQ(table[i].at("_ws.col.Info"), expected[i].info) << i;
        }
    }
}

// The same names as the tools, for every command the tools name and for no other.
TEST_F(Dissector, NamesTheCommandsTheToolsName) {
    std::vector<std::uint16_t> commands;
    for (unsigned command = 0; command <= 0x100; ++command) {
        commands.push_back(static_cast<std::uint16_t>(command));
    }
    commands.push_back(0xFFFF);
    std::vector<Datagram> frames;
    for (const std::uint16_t command : commands) {
        frames.push_back({frame_bytes(command, {}), 0});
    }
    write_capture(capture_, frames);
    const auto table = rows("");
    ASSERT_EQ(table.size(), commands.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string& info = table[i].at("_ws.col.Info");
        const char* name = tools::command_name(commands[i]);
        char unnamed[24];
        std::snprintf(unnamed, sizeof unnamed, "Command 0x%04X", commands[i]);
        EXPECT_EQ(info.substr(0, info.find(',')), name != nullptr ? name : unnamed) << info;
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

// Datagrams no test above thought of: random bytes of every size up to past the receive limit,
// frames with one byte changed, and frames the capture cut anywhere, all on the port. The same
// seed every run, so that a failure is seen again.
std::vector<Datagram> random_datagrams(std::size_t count) {
    std::mt19937 random(20261225);
    const auto below = [&random](std::size_t limit) {
        return std::uniform_int_distribution<std::size_t>(0, limit - 1)(random);
    };
    std::vector<Datagram> datagrams;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes payload(below(i % 10 == 0 ? 4200 : 40));
        for (std::uint8_t& byte : payload) {
            byte = static_cast<std::uint8_t>(below(256));
        }
        switch (i % 3) {
            case 0:
                datagrams.push_back({payload, 0});
                break;
            case 1: {
                Bytes frame = frame_bytes(static_cast<std::uint16_t>(below(0x10000)), payload);
                frame[below(frame.size())] ^= static_cast<std::uint8_t>(1 + below(255));
                datagrams.push_back({frame, 0});
                break;
            }
            default: {
                const Bytes frame = frame_bytes(static_cast<std::uint16_t>(below(3)), payload);
                // The 28 bytes of IPv4 and UDP header, then any part of the frame.
                datagrams.push_back({frame, 28 + below(frame.size() + 1)});
            }
        }
    }
    return datagrams;
}

TEST_F(Dissector, ShowsRandomDatagramsWithoutALuaError) {
    constexpr std::size_t kDatagrams = 3000;
    const std::vector<Datagram> datagrams = random_datagrams(kDatagrams);
    write_capture(capture_, datagrams);
    // Every datagram on the port, empty or not, but for those the capture cut before their
    // first byte: UDP hands them to no dissector, and they are not empty.
    std::size_t with_payload = 0;
    std::size_t empty = 0;
    for (const Datagram& datagram : datagrams) {
        with_payload += !datagram.bytes.empty() && (datagram.captured == 0 || datagram.captured > 28);
        empty += datagram.bytes.empty();
    }
    EXPECT_GT(empty, 0u);
    const ToolResult result = tshark("-o nodra.port:" + std::to_string(kPort) + " -V");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(unexpected_errors(result.err), "");
    EXPECT_EQ(result.out.find("Lua Error"), std::string::npos)
        << result.out.substr(result.out.find("Lua Error"), 2000);
    // Every packet was read, and each with payload or none reached the dissector.
    std::size_t packets = 0;
    std::size_t dissected = 0;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        packets += line.rfind("Frame ", 0) == 0 ? 1 : 0;
        dissected += line.rfind("nodra frame", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(packets, kDatagrams);
    EXPECT_EQ(dissected, with_payload + empty);
    EXPECT_GT(with_payload, kDatagrams * 9 / 10);
}

}  // namespace
}  // namespace nodra::test
