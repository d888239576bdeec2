// nodra record and nodra replay on loopback: a recorded exchange read back by tshark with the
// dissector and replayed into a second recorder and into a host; captures of other link types
// and formats, written here, replayed the same; inputs that cannot be replayed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "frame_text.h"
#include "pcap_file.h"
#include "tool_test_support.h"

namespace nodra::test {
namespace {

using tools::Bytes;
using tools::UdpDatagram;

// A datagram as tests write it: the sender and the bytes in hex.
struct Sent {
    // Loopback address the datagram leaves from. It is handed to send as --local in one test and
    // parsed into a source IP in another, so it must be a plain dotted IPv4 address.
    const char* source;
    const char* hex;
};

// A known exchange: two well-formed frames and one datagram for each rule that rejects one.
const Sent kExchange[] = {
    {"127.0.0.2", "1112340003010203e303"},  // command 0x1234
    {"127.0.0.3", "1112340003010203e403"},  // checksum does not match
    {"127.0.0.2", "11010100020a0b1903"},    // command 0x0101
    {"127.0.0.3", "1112340004010203e203"},  // length field does not match
    {"127.0.0.4", "0112340003010203e303"},  // wrong start byte
    {"127.0.0.2", "1112"},                  // shorter than a frame
};

// Fixture shared by the tests: each gets its own scratch folder and port, so files with the same
// name in two tests do not meet. Because the fixture is called Capture, the tests below have to
// write tools::Capture for the type that read_capture fills.
class Capture : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so the tests can use the folder and
    // port_ without checking them again.
    void SetUp() override {
        ASSERT_NE(directory_.path(), "");
        port_ = free_tool_port();
        ASSERT_NE(port_, 0);
    }

    std::string file(const std::string& name) const { return directory_.path() + "/" + name; }
    std::string port() const { return std::to_string(port_); }

    // Runs the tool to its end before returning, so consecutive calls send in the order they are
    // written.
    ToolResult tool(const std::string& arguments) const {
        return run_tool(nodra_command(arguments), kToolLimitSeconds);
    }

    // `nodra record FILE --port PORT --json` until it has taken `count` datagrams sent by
    // `send`; Ctrl-C then ends it.
    template <typename Send>
    ToolResult record(const std::string& path, std::size_t count, Send send) const {
        // The recorder runs as a child beside the test, because the datagrams have to be sent
        // while it is listening. The time limit bounds a recorder that never reports enough
        // datagrams.
        ChildProcess recorder(nodra_command("record " + test::quoted(path) + " --json --port " + port()),
                              kToolLimitSeconds);
        // Wait for the open event before sending: UDP neither queues nor repeats a datagram for a
        // port nobody has bound yet, so an earlier send could be lost and the count never reached.
        const auto opened = recorder.read_line();
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void. The same holds for the ADD_FAILURE with break below.
        EXPECT_TRUE(opened && json_field(*opened, "event") == "open") << opened.value_or("");
        send();
        // Counts only recorded events. With count 6, the loop ends at the sixth such line, and
        // lines for other events are read and passed over.
        for (std::size_t taken = 0; taken < count;) {
            const auto line = recorder.read_line();
            if (!line) {
                ADD_FAILURE() << "the recorder ended after " << taken << " datagrams";
                break;
            }
            taken += json_field(*line, "event") == "recorded" ? 1 : 0;
        }
        // Interrupting only after the last expected datagram was reported keeps the recording
        // complete. finish then gives the exit code and the summary on stderr that the tests
        // compare.
        recorder.interrupt();
        return recorder.finish();
    }

    // Source and payload of every UDP datagram in the file, as tshark reads it with the
    // installed dissector (the command field shows where it recognised a frame).
    std::vector<std::string> tshark_rows(const std::string& path) const {
        // With -T fields tshark prints one line per packet with tabs between the columns, and
        // leaves a column empty when the packet lacks that field. stderr is dropped so that its
        // notices cannot be mixed with the rows.
        const ToolResult result =
            run_tool(installed_tshark().command + " -n -r " + test::quoted(path) +
                         " -T fields -e ip.src -e udp.payload -e nodra.command 2>/dev/null",
                     kToolLimitSeconds);
        EXPECT_EQ(result.exit_code, 0);
        return lines_of(result.out);
    }

    ScratchFolder directory_{"capture"};
    // Zero until SetUp picks a port. Recorder, host, sender and replay in one test all use this
    // same number.
    std::uint16_t port_ = 0;
};

std::vector<std::string> exchange_rows() {
    // tshark names the command of the well-formed frames alone: 127.0.0.3 and 127.0.0.4 sent none
    // (the dissector leaves their datagrams to UDP), and 127.0.0.2's last is too short for one.
    const char* commands[] = {"0x1234", "", "0x0101", "", "", ""};
    std::vector<std::string> rows;
    // commands is read by the index of kExchange, so an entry added to or moved in one needs the
    // same change in the other.
    for (std::size_t i = 0; i < std::size(kExchange); ++i) {
        rows.push_back(std::string(kExchange[i].source) + "\t" + kExchange[i].hex + "\t" +
                       commands[i]);
    }
    return rows;
}

// The recording is checked three ways: by the recorder's own summary, by tshark's reading of the
// file, and by a second recording made from a replay of the first, which must give the same rows.
TEST_F(Capture, RecordedExchangeReadsBackInTsharkAndReplaysByteForByte) {
    // Two different outcomes: a reason in skipped skips the test, while a text in failed makes it
    // fail.
    if (!installed_tshark().skipped.empty()) {
        GTEST_SKIP() << installed_tshark().skipped;
    }
    ASSERT_EQ(installed_tshark().failed, "");
    const std::string original = file("exchange.pcap");
    const ToolResult recorded = record(original, std::size(kExchange), [this] {
        // One process per datagram, each finished before the next starts, so the file holds them
        // in the order of kExchange.
        for (const Sent& sent : kExchange) {
            const ToolResult result = tool("send --port " + port() + " --local " + sent.source +
                                           " raw " + sent.hex);
            EXPECT_EQ(result.exit_code, 0) << result.err;
        }
    });
    EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
    const std::string summary = lines_of(recorded.err).back();
    // The summary is compared in two pieces, up to " in " and from the first semicolon. What
    // stands between them is left out of the comparison.
    EXPECT_EQ(summary.substr(0, summary.find(" in ")),
              "nodra record: wrote 6 datagram(s) to " + original);
    // The counts add up to the six of kExchange: two frames and one datagram for each of the four
    // reasons.
    EXPECT_EQ(summary.substr(summary.find(';')),
              "; frames 2, rejected 4 (shorter than a frame: 1, length field does not match the "
              "datagram: 1, wrong start or end byte: 1, checksum does not match: 1)");
    EXPECT_EQ(tshark_rows(original), exchange_rows());

    // Replayed into a second recorder: the same bytes in the same order, from the same
    // addresses (each sender is played by the next address from 127.0.0.2, in order of
    // appearance, which here are the captured ones).
    const std::string again = file("again.pcap");
    // The first recorder has exited by the time record returned, so the second can bind the same
    // port.
    const ToolResult replayed = record(again, std::size(kExchange), [&] {
        const ToolResult result =
            tool("replay " + test::quoted(original) + " --port " + port() + " --speed max");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_NE(result.err.find("nodra replay: sent 6 datagram(s) of"), std::string::npos)
            << result.err;
    });
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_EQ(tshark_rows(again), exchange_rows());
}

// The capture is written directly with CaptureWriter, so this test needs neither tshark nor a
// recorder. The host must sort the replayed datagrams into the same rejection reasons as the
// recorder did.
TEST_F(Capture, ReplayIntoAHostIsRejectedByTheSameRules) {
    const std::string path = file("exchange.pcap");
    std::vector<UdpDatagram> datagrams;
    for (const Sent& sent : kExchange) {
        // The size is read before the element is added, so the timestamps run 0, 1000, 2000 up to
        // 5000 microseconds. The destination 0x7F000001 is 127.0.0.1.
        datagrams.push_back({std::chrono::microseconds(datagrams.size() * 1000),
                             *tools::parse_ipv4(sent.source), port_, 0x7F000001, port_,
                             *tools::parse_hex_bytes(sent.hex)});
    }
    {
        // The inner block destroys the writer before the replay opens the file.
        tools::CaptureWriter writer;
        ASSERT_EQ(writer.open(path), "");
        for (const UdpDatagram& datagram : datagrams) {
            ASSERT_EQ(writer.write(datagram), "");
        }
    }
    std::string opened;
    // start_host hands back the host's first line in opened. Checking it for the open event before
    // replaying makes sure that the host is already listening.
    const auto host = start_host("--json --stats --port " + port(), opened);
    ASSERT_EQ(json_field(opened, "event"), "open") << opened;
    const ToolResult replay = tool("replay " + test::quoted(path) + " --port " + port() + " --loop 2");
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    std::string stats;
    // Six datagrams looped twice make 12. The loop keeps the latest stats line and ignores other
    // events, so once it ends, stats holds the counters for the whole replay and can be compared
    // below.
    while (json_field(stats, "datagrams") != "12") {
        const auto line = host->read_line();
        ASSERT_TRUE(line) << "the host ended before it took every datagram";
        stats = json_field(*line, "event") == "stats" ? *line : stats;
    }
    host->interrupt();
    EXPECT_EQ(host->finish().exit_code, 0);
    // Each pass brings two frames and one rejection of each kind, so two passes give 4 + 2 + 2 + 2
    // + 2 = 12, the total waited for above.
    const std::pair<const char*, const char*> expected[] = {
        {"frames", "4"},          {"rejected_short", "2"},      {"rejected_length", "2"},
        {"rejected_delimiters", "2"}, {"rejected_checksum", "2"}, {"oversized", "0"},
    };
    for (const auto& [counter, count] : expected) {
        EXPECT_EQ(json_field(stats, counter), count) << counter << " in " << stats;
    }
}

// Captures as tcpdump and Wireshark write them, built here: the same datagrams in pcapng with
// Ethernet, and in pcap with Linux cooked headers (both versions) and raw IPv4, each with
// packets a replay skips.
void put16be(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put16le(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
// Low half first, each half low byte first: 0xA1B2C3D4 is written as D4 C3 B2 A1.
void put32le(Bytes& out, std::uint32_t value) {
    put16le(out, static_cast<std::uint16_t>(value));
    put16le(out, static_cast<std::uint16_t>(value >> 16));
}

// The values are the link type numbers stored in the capture files, and both file builders cast
// them straight into the header. pcapng has 16 bits for the number, which 276 still fits.
enum class Link { kEthernet = 1, kCooked = 113, kCooked2 = 276, kRaw = 101 };

// The link header for a network packet of `ether_type`.
Bytes link_header(Link link, std::uint16_t ether_type) {
    // The length depends on the link: 14 bytes for Ethernet, 16 for cooked, 20 for cooked v2 and
    // none for raw. site_packets measures it to find where the IP header starts.
    Bytes header;
    switch (link) {
        case Link::kEthernet:
            header.assign(12, 0);  // loopback MAC addresses are zero
            put16be(header, ether_type);
            break;
        case Link::kCooked:
            put16be(header, 0);    // sent to us
            put16be(header, 772);  // ARPHRD_LOOPBACK
            put16be(header, 6);
            header.insert(header.end(), 8, 0);
            put16be(header, ether_type);
            break;
        case Link::kCooked2:
            // Version 2 of the cooked header has the protocol first, where version 1 has it last.
            put16be(header, ether_type);
            put16be(header, 0);
            put32le(header, 1);  // interface index
            put16be(header, 772);
            header.insert(header.end(), {0, 6});  // packet type, address length
            header.insert(header.end(), 8, 0);
            break;
        case Link::kRaw:
            break;
    }
    return header;
}

struct Packet {
    // Offset from the fixed base second 1700000000 that both file builders use. pcap_file writes
    // it as the fraction of that second, so it has to stay below 1000000.
    std::uint32_t microseconds;
    Bytes bytes;  // with the link header
};

const std::uint32_t kSiteDevice = 0x0A010203;  // 10.1.2.3, only inside the capture
const std::uint32_t kOtherDevice = 0x0A010204;
// Source port of each site packet and destination of all but one. It differs from the test's own
// port, so the replay is told of it with --from-port 40000.
constexpr std::uint16_t kSitePort = 40000;

// Three datagrams are meant to be replayed, at 0, 2000 and 5000 microseconds. The packets between
// them each give a different reason to be skipped: a fragment, ICMP, another port. A replay that
// wrongly took one would change the bytes, the order or the count.
std::vector<Packet> site_packets(Link link) {
    auto udp = [link](std::uint32_t source, std::uint16_t to_port, const char* hex) {
        const UdpDatagram datagram{std::chrono::microseconds(0), source, kSitePort, 0x0A000001,
                                   to_port, *tools::parse_hex_bytes(hex)};
        Bytes packet = link_header(link, 0x0800);
        const Bytes ip = tools::ipv4_udp_packet(datagram);
        packet.insert(packet.end(), ip.begin(), ip.end());
        return packet;
    };
    const std::size_t ip_at = link_header(link, 0x0800).size();
    Bytes fragment = udp(kSiteDevice, kSitePort, "1112340003010203e303");
    // Byte 6 of the IPv4 header holds the flags in its top bits, and 0x20 is the one for more
    // fragments. ip_at moves the offset past the link header, so on Ethernet this is byte 20 of
    // the packet.
    fragment[ip_at + 6] |= 0x20;  // more fragments follow
    Bytes icmp = udp(kSiteDevice, kSitePort, "0800f7ff00000000");
    // Byte 9 of the IPv4 header is the protocol; 1 stands for ICMP.
    icmp[ip_at + 9] = 1;
    Bytes ipv6 = link_header(link, 0x86DD);
    // The high four bits of the first byte are the IP version, 6. With the 47 zeros the packet has
    // 48 bytes, enough for the 40-byte IPv6 header.
    ipv6.push_back(0x60);
    ipv6.insert(ipv6.end(), 47, 0);
    std::vector<Packet> packets = {
        {0, udp(kSiteDevice, kSitePort, "1112340003010203e303")},
        {1000, fragment},
        {2000, udp(kOtherDevice, kSitePort, "1112340003010203e403")},
        {3000, icmp},
        {4000, udp(kSiteDevice, kSitePort + 1, "11010100020a0b1903")},
        {5000, udp(kSiteDevice, kSitePort, "11010100020a0b1903")},
    };
    // The raw capture is kept to IPv4, which is why the test expects three skipped packets for it
    // and four for the other links.
    if (link != Link::kRaw) {
        packets.push_back({6000, ipv6});
    }
    return packets;
}

void write_file(const std::string& path, const Bytes& bytes) {
    // Truncating matters because the tests write the same file name again for each case; otherwise
    // the end of a longer capture could remain behind a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A 24-byte file header, then 16 bytes before each packet. Other tests rely on these sizes when
// they cut the file at byte 60 or change the link type at byte 20.
Bytes pcap_file(Link link, const std::vector<Packet>& packets) {
    Bytes out;
    put32le(out, 0xA1B2C3D4);
    // Two 16-bit fields written as one: major version 2 in the low half and minor version 4 in the
    // high half, giving the bytes 02 00 04 00.
    put32le(out, 2 | 4u << 16);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 65535);
    put32le(out, static_cast<std::uint32_t>(link));
    for (const Packet& packet : packets) {
        put32le(out, 1700000000);
        put32le(out, packet.microseconds);
        // Captured length and length on the wire are equal, so each packet counts as captured
        // whole.
        put32le(out, static_cast<std::uint32_t>(packet.bytes.size()));
        put32le(out, static_cast<std::uint32_t>(packet.bytes.size()));
        out.insert(out.end(), packet.bytes.begin(), packet.bytes.end());
    }
    return out;
}

// A pcapng block: type, total length, body padded to 4 bytes, total length again.
void put_block(Bytes& out, std::uint32_t type, Bytes body) {
    // Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8. The body is taken by value
    // so that the padding does not reach the caller's bytes.
    body.resize((body.size() + 3) & ~std::size_t{3}, 0);
    // The total counts the type and both length fields, 4 bytes each. An 8-byte interface body
    // therefore gives a block of 20.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    put32le(out, type);
    put32le(out, length);
    out.insert(out.end(), body.begin(), body.end());
    put32le(out, length);
}

// Section header, one interface, then one enhanced packet block per packet, in that order: a
// packet names its interface by number, so the interface has to be described first.
Bytes pcapng_file(Link link, const std::vector<Packet>& packets) {
    Bytes out;
    Bytes section;
    put32le(section, 0x1A2B3C4D);  // byte-order magic
    put16le(section, 1);
    put16le(section, 0);
    put32le(section, 0xFFFFFFFF);  // section length unknown
    put32le(section, 0xFFFFFFFF);
    put_block(out, 0x0A0D0D0A, section);
    // No options follow these fields, so the timestamps have the format's default resolution of
    // microseconds, which the calculation below uses.
    Bytes interface;
    put16le(interface, static_cast<std::uint16_t>(link));
    put16le(interface, 0);
    put32le(interface, 65535);
    put_block(out, 1, interface);
    for (const Packet& packet : packets) {
        // Microseconds since 1970 need more than 32 bits, hence the ull. The block stores the
        // value as two 32-bit words, the high one first, although each word is little-endian.
        const std::uint64_t time = 1700000000ull * 1000000 + packet.microseconds;
        Bytes block;
        put32le(block, 0);  // interface
        put32le(block, static_cast<std::uint32_t>(time >> 32));
        put32le(block, static_cast<std::uint32_t>(time));
        // The captured length is the size without padding, so a reader can tell the packet from
        // the zeros put_block may add after it.
        put32le(block, static_cast<std::uint32_t>(packet.bytes.size()));
        put32le(block, static_cast<std::uint32_t>(packet.bytes.size()));
        block.insert(block.end(), packet.bytes.begin(), packet.bytes.end());
        put_block(out, 6, block);
    }
    return out;
}

// Runs the same site packets through four pairings of file format and link type. Only the skipped
// counts may differ; the datagrams that arrive must be the same each time.
TEST_F(Capture, EveryFormatAndLinkTypeReplaysTheSameDatagrams) {
    const struct {
        const char* name;
        Link link;
        bool pcapng;
    } cases[] = {
        {"pcapng, Ethernet", Link::kEthernet, true},
        {"pcap, Linux cooked", Link::kCooked, false},
        {"pcapng, Linux cooked v2", Link::kCooked2, true},
        {"pcap, raw IPv4", Link::kRaw, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("site.cap");
        const auto packets = site_packets(c.link);
        write_file(path, c.pcapng ? pcapng_file(c.link, packets) : pcap_file(c.link, packets));
        const std::string replayed = file("replayed.pcap");
        ToolResult replay;
        // The replay runs inside the callback, while the recorder listens, and its result is kept
        // outside for the checks that follow.
        const ToolResult recorded = record(replayed, 3, [&] {
            replay = tool("replay " + test::quoted(path) + " --port " + port() +
                          " --from-port 40000 --speed 10 --map 10.1.2.4=127.0.0.5 --json");
        });
        EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
        EXPECT_EQ(replay.exit_code, 0) << replay.err;
        // Sent and skipped together account for each packet: 3 + 3 of the six in the raw capture,
        // 3 + 4 of the seven in the others.
        const std::string skipped = c.link == Link::kRaw
            ? "skipped 3 (an IPv4 fragment: 1, not UDP: 1, to another port: 1)"
            : "skipped 4 (an IPv4 fragment: 1, not IPv4: 1, not UDP: 1, to another port: 1)";
        EXPECT_NE(replay.err.find(skipped), std::string::npos) << replay.err;
        const auto lines = lines_of(replay.out);
        // The captured host, two map lines, three sends, the summary.
        ASSERT_EQ(lines.size(), 7u) << replay.out;
        EXPECT_EQ(json_field(lines[0], "event"), "captured_host");
        EXPECT_EQ(json_field(lines[0], "captured_ip"), "10.0.0.1");
        EXPECT_EQ(json_field(lines[1], "captured_ip"), "10.1.2.3");
        EXPECT_EQ(json_field(lines[1], "local_ip"), "127.0.0.2");
        EXPECT_EQ(json_field(lines[2], "captured_ip"), "10.1.2.4");
        EXPECT_EQ(json_field(lines[2], "local_ip"), "127.0.0.5");
        EXPECT_EQ(json_field(lines[6], "event"), "summary");
        EXPECT_EQ(json_field(lines[6], "sent"), "3");

        tools::Capture back;
        ASSERT_EQ(tools::read_capture(replayed, 0, back), "");
        ASSERT_EQ(back.datagrams.size(), 3u);
        const std::pair<std::uint32_t, const char*> expected[] = {
            {0x7F000002, "1112340003010203e303"},
            {0x7F000005, "1112340003010203e403"},
            {0x7F000002, "11010100020a0b1903"},
        };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back.datagrams[i].source_ip, expected[i].first);
            // The replay sends from the port it sends to, not from the captured source port 40000.
            EXPECT_EQ(back.datagrams[i].source_port, port_);
            EXPECT_EQ(back.datagrams[i].bytes, *tools::parse_hex_bytes(expected[i].second));
        }
    }
}

// A site capture of both directions, as tcpdump on the host's port takes it: the host 10.0.0.1
// checks its devices and acknowledges them, the devices 10.0.0.7 and 10.0.0.9 send to it, all
// on the one port.
std::vector<Packet> two_direction_packets() {
    // These packets have no link header, so they may only be written as Link::kRaw.
    auto udp = [](std::uint32_t source, std::uint32_t destination, const char* hex) {
        return tools::ipv4_udp_packet({std::chrono::microseconds(0), source, kSitePort,
                                       destination, kSitePort, *tools::parse_hex_bytes(hex)});
    };
    const std::uint32_t host = 0x0A000001;
    const std::uint32_t a = 0x0A000007;
    const std::uint32_t b = 0x0A000009;
    // Three packets come from the host and two from each device, seven in all. The host's lie
    // between the devices', so leaving them out must not disturb the order of the rest.
    return {
        {0, udp(host, a, "11000200040a0000071b03")},                    // online check
        {1000, udp(a, host, "1112340003010203e303")},
        {2000, udp(b, host, "11010100020a0b1903")},
        {3000, udp(host, b, "11008000090a0000090111223344eb03")},  // acknowledgement
        {4000, udp(b, host, "1112340003010203e403")},                 // a wrong checksum
        {5000, udp(host, a, "11000200040a0000071b03")},
        {6000, udp(a, host, "11010100020a0b1903")},
    };
}

TEST_F(Capture, ATwoDirectionCaptureReplaysOnlyWhatTheDevicesSent) {
    const std::string path = file("site.pcap");
    write_file(path, pcap_file(Link::kRaw, two_direction_packets()));
    const struct {
        const char* filters;
        std::vector<std::string> expected;  // what the recorder took: source and bytes
        const char* skipped;
    } cases[] = {
        {"",
         {"127.0.0.2 1112340003010203e303", "127.0.0.3 11010100020a0b1903",
          "127.0.0.3 1112340003010203e403", "127.0.0.2 11010100020a0b1903"},
         "skipped 3 (from the captured host: 3)"},
        {"--from 10.0.0.9",
         {"127.0.0.2 11010100020a0b1903", "127.0.0.2 1112340003010203e403"},
         "skipped 5 (from the captured host: 3, not from a --from address: 2)"},
        {"--from 10.0.0.0/24 --exclude 10.0.0.8/30",
         {"127.0.0.2 1112340003010203e303", "127.0.0.2 11010100020a0b1903"},
         "skipped 5 (from an --exclude address: 2, from the captured host: 3)"},
        // Named, the host is found the same; a device named as a host is left out as well.
        {"--host-address 10.0.0.1 --host-address 10.0.0.7",
         {"127.0.0.2 11010100020a0b1903", "127.0.0.2 1112340003010203e403"},
         "skipped 5 (from the captured host: 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filters);
        const std::string recorded = file("recorded.pcap");
        ToolResult replay;
        const ToolResult recorder = record(recorded, c.expected.size(), [&] {
            replay = tool("replay " + test::quoted(path) + " --port " + port() +
                          " --speed max " + c.filters);
        });
        EXPECT_EQ(recorder.exit_code, 0) << recorder.err;
        EXPECT_EQ(replay.exit_code, 0) << replay.err;
        // The semicolon before and the newline after pin down the whole list of reasons; a further
        // reason at either end would make the search fail.
        EXPECT_NE(replay.err.find("; " + std::string(c.skipped) + "\n"), std::string::npos)
            << replay.err;
        tools::Capture back;
        ASSERT_EQ(tools::read_capture(recorded, 0, back), "");
        std::vector<std::string> took;
        for (const UdpDatagram& datagram : back.datagrams) {
            took.push_back(tools::ipv4_text(datagram.source_ip) + " " +
                           tools::hex_digits(datagram.bytes.data(), datagram.bytes.size()));
        }
        EXPECT_EQ(took, c.expected);
    }
}

TEST_F(Capture, AHostReplayedIntoTakesNoneOfTheCapturedHostsMessages) {
    const std::string path = file("site.pcap");
    write_file(path, pcap_file(Link::kRaw, two_direction_packets()));
    std::string opened;
    const auto host = start_host("--json --port " + port(), opened);
    ASSERT_EQ(json_field(opened, "event"), "open") << opened;
    const ToolResult replay =
        tool("replay " + test::quoted(path) + " --port " + port() + " --speed max --json");
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_EQ(json_field(lines_of(replay.out).front(), "event"), "captured_host");
    EXPECT_EQ(json_field(lines_of(replay.out).front(), "captured_ip"), "10.0.0.1");
    std::vector<std::string> frames;
    // Four datagrams are replayed but only three give a frame event. The one with the wrong
    // checksum is sent before the last good one, so once the third frame is reported the host has
    // already met it, and the summary can be expected to show the rejection.
    while (frames.size() < 3) {
        const auto line = host->read_line();
        ASSERT_TRUE(line) << "the host ended before it took every frame";
        if (json_field(*line, "event") == "frame") {
            frames.push_back(json_field(*line, "source_ip") + " " + json_field(*line, "command"));
        }
    }
    host->interrupt();
    const ToolResult result = host->finish();
    EXPECT_EQ(result.exit_code, 0);
    // The event gives the command in decimal: 4660 is 0x1234 and 257 is 0x0101. A message of the
    // captured host would add a frame here with another command.
    EXPECT_EQ(frames, (std::vector<std::string>{"127.0.0.2 4660", "127.0.0.3 257", "127.0.0.2 257"}));
    EXPECT_NE(result.err.find("frames: 3 (command 0x0101: 2, command 0x1234: 1)\n"
                              "rejected: 1 (checksum does not match: 1)"),
              std::string::npos)
        << result.err;
}

// A pcapng timestamp far past any clock (2^64 - 2^32 microseconds) once overflowed the
// conversion to the replay's clock; it is sent right after the datagram before it, and said so.
TEST_F(Capture, ATimestampOutOfRangeIsSentWithTheOneBeforeAndSaidSo) {
    const std::string path = file("future.pcapng");
    Bytes capture = pcapng_file(Link::kEthernet, site_packets(Link::kEthernet));
    // The timestamp of the sixth packet, the second datagram the replay sends, in the block
    // after the section header, the interface and the five packets before.
    std::size_t at = 0;
    // Seven steps pass the section header of 28 bytes, the interface of 20 and five packet blocks,
    // so at ends on the start of the block for the packet at index 5 in site_packets.
    for (int block = 0; block < 7; ++block) {
        // Each block holds its total length at offset 4, little-endian. Three of the four bytes
        // are enough for blocks this small.
        at += capture[at + 4] | capture[at + 5] << 8 | capture[at + 6] << 16;
    }
    const Bytes far = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};  // high word, low word
    // The timestamp follows the type, the length and the interface number, 4 bytes each, hence at
    // + 12. The block keeps its size, so its two length fields stay right.
    std::copy(far.begin(), far.end(), capture.begin() + static_cast<std::ptrdiff_t>(at + 12));
    write_file(path, capture);
    // Nothing listens on the port in this test; the checks rest on the replay's own report alone.
    const ToolResult replay = tool("replay " + test::quoted(path) + " --port " + port() +
                                   " --from-port 40000 --json --seconds 20");
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_NE(replay.err.find("; 1 with a timestamp out of range (before 1970 or after 2255), "
                              "each sent right after the datagram before it\n"),
              std::string::npos)
        << replay.err;
    EXPECT_EQ(json_field(lines_of(replay.out).back(), "retimed"), "1") << replay.out;
    EXPECT_EQ(json_field(lines_of(replay.out).back(), "sent"), "3") << replay.out;
}

TEST_F(Capture, InputsThatCannotBeReplayedGiveOneLineAndExit1) {
    const std::string truncated = file("truncated.pcap");
    const Bytes whole = pcap_file(Link::kEthernet, site_packets(Link::kEthernet));
    // 60 bytes are the file header of 24, the packet header of 16 and 20 of the first packet's 52
    // bytes (14 Ethernet, 20 IPv4, 8 UDP, 10 payload). The expected message names the 52 and the
    // 20.
    write_file(truncated, Bytes(whole.begin(), whole.begin() + 60));
    write_file(file("text.pcap"), Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    std::vector<Packet> no_udp = site_packets(Link::kEthernet);
    // The indexes shift with each erase. From packets 0 to 6 the first call leaves 1 to 6, the
    // second removes 2, and the third removes 4 and 5. What stays is 1, 3 and 6: the fragment, the
    // ICMP packet and the IPv6 packet.
    no_udp.erase(no_udp.begin());
    no_udp.erase(no_udp.begin() + 1, no_udp.begin() + 2);
    no_udp.erase(no_udp.begin() + 2, no_udp.begin() + 4);
    write_file(file("no-udp.pcap"), pcap_file(Link::kEthernet, no_udp));
    // Two addresses that send each other the same: which is the host is not to be told.
    {
        std::vector<Packet> peers = two_direction_packets();
        Bytes back = peers[1].bytes;  // 10.0.0.7 to 10.0.0.1, turned around
        // Bytes 12 to 15 of the IPv4 header are the source and 16 to 19 the destination. The
        // checksum stays right, since it is a sum that does not depend on the order of the words.
        // Without a link header the offsets count from the packet's start.
        std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
        write_file(file("peers.pcap"), pcap_file(Link::kRaw, {peers[1], {2000, back}}));
    }
    write_file(file("other-link.pcap"), [] {
        Bytes bytes = pcap_file(Link::kEthernet, site_packets(Link::kEthernet));
        // Byte 20 is the low byte of the link type in the file header. The other three are already
        // zero for Ethernet, so changing this one is enough.
        bytes[20] = 105;  // IEEE 802.11
        return bytes;
    }());
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"replay " + file("missing.pcap"),
         "nodra replay: cannot read " + file("missing.pcap") + ": No such file or directory"},
        {"replay " + file("text.pcap"), "nodra replay: cannot read " + file("text.pcap") +
                                             ": unknown file format"},
        {"replay " + truncated, "nodra replay: cannot read " + truncated +
                                    ": truncated dump file; tried to read 52 captured bytes, "
                                    "only got 20"},
        {"replay " + file("no-udp.pcap"), "nodra replay: no UDP datagrams to replay in " +
                                              file("no-udp.pcap") +
                                              "; skipped 3 (an IPv4 fragment: 1, not IPv4: 1, "
                                              "not UDP: 1)"},
        {"replay " + file("peers.pcap"),
         "nodra replay: cannot tell which address is the host in " + file("peers.pcap") +
             ": give it with --host-address (its datagrams are not replayed)"},
        {"replay " + file("other-link.pcap"),
         "nodra replay: cannot read " + file("other-link.pcap") +
             ": link type IEEE802_11 is not Ethernet, Linux cooked or raw IP"},
        {"record /nonexistent-directory/x.pcap",
         "nodra record: cannot write /nonexistent-directory/x.pcap: "
         "/nonexistent-directory/x.pcap: No such file or directory"},
        {"record /dev/full", "nodra record: cannot write /dev/full: No space left on device"},
    };
    // The time limit ends a command that wrongly starts to work instead of failing. The whole of
    // stderr is compared, so a second line of output fails the case too. /dev/full can be opened
    // but refuses what is written, which covers an error after opening, unlike the missing
    // directory.
    for (const auto& c : cases) {
        const ToolResult result = tool(c.arguments + " --port " + port() + " --seconds 5s");
        EXPECT_EQ(result.exit_code, 1) << c.arguments;
        EXPECT_EQ(result.err, c.line + "\n") << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
    }
}

}  // namespace
}  // namespace nodra::test
