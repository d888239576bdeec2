/*
 * Converts between UDP datagrams and packet captures through libpcap. Reading goes from
 * read_capture() to read_packets(), which passes each packet to read_packet(): network_layer()
 * finds the IPv4 header for the link type, and udp_datagram() checks lengths and copies addresses,
 * ports and payload. A packet without a usable datagram yields a reason string, counted per
 * reason, rather than an error. Writing goes the other way: CaptureWriter wraps each datagram in
 * headers through ipv4_udp_packet() and flushes it record by record, keeping in written_ the file
 * length up to the last complete record.
 */
#include "pcap_file.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "output.h"
#include "protocol/frame.h"

namespace nodra::tools {
namespace {

constexpr int kSnapshotLength = 65535;
constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
// The longest wait between two datagrams of a replay: past it, a capture's gap is no pace.
constexpr std::int64_t kLongestPacedSeconds = 1000000000;

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// The Internet checksum over 16-bit words. The checksum field must hold zero while it is computed,
// and size must be even, since an odd last byte is left out.
std::uint16_t header_checksum(const std::uint8_t* header, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += get16(header + i);
    }
    // Carries are folded back until none is left, and one round may not do: 0x1FFFE becomes
    // 0x10000, then 0x0001, and the result is 0xFFFE.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Where the IPv4 header starts in a packet of the link type, or why there is none.
struct NetworkLayer {
    std::size_t offset = 0;
    const char* skipped = nullptr;
};

// The type follows two 6-byte addresses, at offset 12. Each VLAN tag pushes it 4 bytes on, so the
// IPv4 header starts at 14 untagged and at 18 with one tag. The bound is tested before each read,
// as a capture may end inside the tags.
NetworkLayer ethernet_layer(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 12;
    while (offset + 2 <= size && get16(data + offset) == kEtherTypeVlan) {
        offset += 4;
    }
    if (offset + 2 > size) {
        return {0, "cut short in the capture"};
    }
    if (get16(data + offset) != kEtherTypeIpv4) {
        return {0, "not IPv4"};
    }
    return {offset + 2, nullptr};
}

// For link headers of fixed length. The protocol field must lie within header_bytes, as only
// header_bytes is checked against size.
NetworkLayer link_protocol_layer(const std::uint8_t* data, std::size_t size,
                                 std::size_t protocol_at, std::size_t header_bytes) {
    if (size < header_bytes) {
        return {0, "cut short in the capture"};
    }
    if (get16(data + protocol_at) != kEtherTypeIpv4) {
        return {0, "not IPv4"};
    }
    return {header_bytes, nullptr};
}

// Nothing means the link type itself is not handled, which holds for the whole capture; a
// NetworkLayer with skipped set concerns this packet alone.
std::optional<NetworkLayer> network_layer(int link, const std::uint8_t* data, std::size_t size) {
    switch (link) {
        case DLT_EN10MB:
            return ethernet_layer(data, size);
        case DLT_LINUX_SLL:  // 16 bytes, the protocol last
            return link_protocol_layer(data, size, 14, 16);
        case DLT_LINUX_SLL2:  // 20 bytes, the protocol first
            return link_protocol_layer(data, size, 0, 20);
        case DLT_RAW:
        case DLT_IPV4:
            return NetworkLayer{0, nullptr};
        default:
            return std::nullopt;
    }
}

// The UDP datagram in an IPv4 packet, or the reason it has none.
const char* udp_datagram(const std::uint8_t* ip, std::size_t size, UdpDatagram& datagram) {
    if (size < 1 || ip[0] >> 4 != 4) {
        return "not IPv4";
    }
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, with
    // options.
    const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
    if (header < kIpv4HeaderBytes || size < header) {
        return "cut short in the capture";
    }
    // The mask leaves out the don't-fragment bit: 0x4000 passes, while 0x2000 or a non-zero offset
    // is refused, since one fragment holds only part of a datagram.
    const std::uint16_t fragment = get16(ip + 6);
    if ((fragment & 0x3FFF) != 0) {  // more fragments, or an offset
        return "an IPv4 fragment";
    }
    if (ip[9] != kProtocolUdp) {
        return "not UDP";
    }
    // Link padding may follow the packet, so total rather than size bounds it. Five payload bytes
    // make total 33, though an Ethernet frame padded to its minimum carries 46.
    const std::size_t total = get16(ip + 2);
    if (total > size || total < header + kUdpHeaderBytes) {
        return "cut short in the capture";
    }
    const std::uint8_t* udp = ip + header;
    const std::size_t udp_length = get16(udp + 4);
    if (udp_length < kUdpHeaderBytes || header + udp_length > total) {
        return "cut short in the capture";
    }
    // Nothing in datagram is touched until every check has passed; its time is left to the caller.
    datagram.source_ip = read_be32(ip + 12);
    datagram.destination_ip = read_be32(ip + 16);
    datagram.source_port = get16(udp);
    datagram.destination_port = get16(udp + 2);
    datagram.bytes.assign(udp + kUdpHeaderBytes, udp + udp_length);
    return nullptr;
}

std::string link_name(int link) {
    const char* name = pcap_datalink_val_to_name(link);
    return name != nullptr ? name : "number " + std::to_string(link);
}

std::string opening_failure(const std::string& path, const char* error) {
    std::string reason = error;
    if (reason.rfind(path + ": ", 0) == 0) {  // libpcap names the file itself, at times
        reason.erase(0, path.size() + 2);
    }
    return "cannot read " + path + ": " + reason;
}

// The packet's time, or the time of the datagram before it when its own is out of range.
std::chrono::microseconds time_of(const pcap_pkthdr& header, Capture& capture) {
    if (const auto time = capture_time(header.ts.tv_sec, header.ts.tv_usec)) {
        return *time;
    }
    // Counted, so that the caller can tell how many times were replaced. Before the first kept
    // datagram there is no time to copy, and 0 is used.
    ++capture.retimed;
    return capture.datagrams.empty() ? std::chrono::microseconds(0)
                                     : capture.datagrams.back().time;
}

// Every packet of an open capture, which it closes.
std::string read_packets(pcap_t* pcap, const std::string& path, std::uint16_t to_port,
                         Capture& capture) {
    const int link = pcap_datalink(pcap);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result = 0;
    std::string failure;
    // 1 is a packet; the end of the file and an error both leave the loop, told apart below by
    // PCAP_ERROR. data is valid only until the next call, so the payload has to be copied out
    // before then.
    while ((result = pcap_next_ex(pcap, &header, &data)) == 1) {
        UdpDatagram datagram{};
        const PacketRead read = read_packet(link, data, header->caplen, datagram);
        if (!read.readable_link) {
            failure = "cannot read " + path + ": link type " + link_name(link) +
                      " is not Ethernet, Linux cooked or raw IP";
            break;
        }
        const char* skipped = read.skipped;
        if (skipped == nullptr && to_port != 0 && datagram.destination_port != to_port) {
            skipped = "to another port";
        }
        if (skipped != nullptr) {
            ++capture.skipped[skipped];
            continue;
        }
        datagram.time = time_of(*header, capture);
        capture.datagrams.push_back(std::move(datagram));
    }
    // pcap_geterr() points into the handle, so its text is copied before pcap_close(). Datagrams
    // read before a failure stay in capture.
    if (failure.empty() && result == PCAP_ERROR) {
        failure = "cannot read " + path + ": " + pcap_geterr(pcap);
    }
    pcap_close(pcap);
    return failure;
}

}  // namespace

// The length fields have 16 bits, so the payload must not exceed 65535 - 20 - 8 = 65507 bytes. A
// payload of 4 gives udp_length 12 and an IPv4 total of 32.
Bytes ipv4_udp_packet(const UdpDatagram& datagram) {
    const auto udp_length = static_cast<std::uint16_t>(kUdpHeaderBytes + datagram.bytes.size());
    Bytes packet = {0x45, 0x00};  // version 4, a 20-byte header
    put16(packet, static_cast<std::uint16_t>(kIpv4HeaderBytes + udp_length));
    put16(packet, 0);       // identification
    put16(packet, 0x4000);  // don't fragment
    packet.insert(packet.end(), {64, kProtocolUdp, 0, 0});  // TTL, protocol, checksum below
    put32(packet, datagram.source_ip);
    put32(packet, datagram.destination_ip);
    // Taken while packet holds just the IPv4 header with a zero checksum field; UDP bytes appended
    // earlier would be summed too.
    const std::uint16_t checksum = header_checksum(packet.data(), packet.size());
    packet[10] = static_cast<std::uint8_t>(checksum >> 8);
    packet[11] = static_cast<std::uint8_t>(checksum);
    put16(packet, datagram.source_port);
    put16(packet, datagram.destination_port);
    put16(packet, udp_length);
    put16(packet, 0);  // no UDP checksum, which IPv4 allows
    packet.insert(packet.end(), datagram.bytes.begin(), datagram.bytes.end());
    return packet;
}

struct CaptureWriter::Handles {
    pcap_t* pcap = nullptr;
    pcap_dumper_t* dumper = nullptr;
};

CaptureWriter::~CaptureWriter() {
    if (handles_ != nullptr) {
        if (handles_->dumper != nullptr) {
            pcap_dump_close(handles_->dumper);
        }
        pcap_close(handles_->pcap);
        delete handles_;
    }
}

std::string CaptureWriter::open(const std::string& path) {
    path_ = path;
    handles_ = new Handles;
    handles_->pcap = pcap_open_dead_with_tstamp_precision(DLT_RAW, kSnapshotLength,
                                                          PCAP_TSTAMP_PRECISION_MICRO);
    if (handles_->pcap == nullptr) {
        return "cannot write " + path + ": out of memory";
    }
    handles_->dumper = pcap_dump_open(handles_->pcap, path.c_str());
    if (handles_->dumper == nullptr) {
        return "cannot write " + path + ": " + pcap_geterr(handles_->pcap);
    }
    // Pushes the file header out now, so that a full disk is reported on opening rather than at
    // the first datagram.
    if (pcap_dump_flush(handles_->dumper) != 0) {
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    written_ = pcap_dump_ftell(handles_->dumper);
    return {};
}

std::string CaptureWriter::write(const UdpDatagram& datagram) {
    const Bytes packet = ipv4_udp_packet(datagram);
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(datagram.time.count() / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(datagram.time.count() % 1000000);
    header.caplen = static_cast<bpf_u_int32>(packet.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(handles_->dumper), &header, packet.data());
    if (pcap_dump_flush(handles_->dumper) != 0) {
        const int error = errno;
        // A partly written record would make the rest of the file unreadable: cut it off.
        std::FILE* file = pcap_dump_file(handles_->dumper);
        std::clearerr(file);
        // written_ is the length after the last good record: if that is 500 and a write breaks off
        // at 540, the file is cut back to 500 and the position follows.
        if (::ftruncate(fileno(file), written_) == 0) {
            std::fseek(file, written_, SEEK_SET);
        }
        return "cannot write " + path_ + ": " + std::strerror(error);
    }
    written_ = pcap_dump_ftell(handles_->dumper);
    return {};
}

std::optional<std::chrono::microseconds> capture_time(std::int64_t seconds,
                                                      std::int64_t microseconds) {
    // Both parts are checked before they are combined: 2 s and 500000 us give 2500000, while
    // 1000000 us is refused rather than carried.
    if (seconds < 0 || seconds > kLatestCaptureSecond || microseconds < 0 ||
        microseconds >= kMicrosecondsPerSecond) {
        return std::nullopt;
    }
    return std::chrono::microseconds(seconds * kMicrosecondsPerSecond + microseconds);
}

std::chrono::nanoseconds paced_offset(std::chrono::microseconds since_first, double speed) {
    // The negated comparison makes a NaN speed count as no speed too, giving no wait.
    if (since_first.count() <= 0 || !(speed > 0)) {
        return std::chrono::nanoseconds(0);
    }
    const double seconds = static_cast<double>(since_first.count()) / 1e6 / speed;
    // 3000000 us at speed 2 is 1.5 s, returned as 1500000000 ns. A tiny speed can make the
    // quotient huge or infinite, and converting such a double to an integer is undefined, so the
    // cap comes first.
    if (!(seconds < static_cast<double>(kLongestPacedSeconds))) {
        return std::chrono::seconds(kLongestPacedSeconds);
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

PacketRead read_packet(int link, const std::uint8_t* data, std::size_t captured,
                       UdpDatagram& datagram) {
    const auto layer = network_layer(link, data, captured);
    if (!layer) {
        return {false, nullptr};
    }
    if (layer->skipped != nullptr) {
        return {true, layer->skipped};
    }
    // The offsets network_layer() returns lie within captured, so the subtraction cannot wrap; it
    // may give 0, which udp_datagram() rejects.
    return {true, udp_datagram(data + layer->offset, captured - layer->offset, datagram)};
}

// The map keeps the reasons sorted: 3 not UDP and 2 not IPv4 give "5 (not IPv4: 2, not UDP: 3)",
// and an empty map gives "0".
std::string skipped_text(const std::map<std::string, std::uint64_t>& skipped) {
    std::uint64_t total = 0;
    std::vector<std::string> reasons;
    for (const auto& [reason, count] : skipped) {
        total += count;
        reasons.push_back(reason + ": " + std::to_string(count));
    }
    return std::to_string(total) + listed(reasons);
}

std::string read_capture(const std::string& path, std::uint16_t to_port, Capture& capture) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
    return pcap == nullptr ? opening_failure(path, error)
                           : read_packets(pcap, path, to_port, capture);
}

// Takes over stream on both paths: closed here when libpcap cannot open it, otherwise handed to
// the pcap handle, so the caller must not close it.
std::string read_capture(std::FILE* stream, const std::string& name, std::uint16_t to_port,
                         Capture& capture) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap =
        pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_MICRO, error);
    if (pcap == nullptr) {
        std::fclose(stream);
        return opening_failure(name, error);
    }
    return read_packets(pcap, name, to_port, capture);
}

}  // namespace nodra::tools
