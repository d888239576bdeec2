// Capture files on libpcap: the datagrams a tool took, written as raw IPv4/UDP packets with
// their arrival times, and the UDP datagrams of any capture read back (pcap or pcapng; Ethernet,
// Linux cooked or raw IP links; IPv4 only), with what was skipped and why.
#ifndef NODRA_TOOLS_PCAP_FILE_H
#define NODRA_TOOLS_PCAP_FILE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "input_text.h"

namespace nodra::tools {

struct UdpDatagram {
    std::chrono::microseconds time;  // since the Unix epoch
    std::uint32_t source_ip;
    std::uint16_t source_port;
    std::uint32_t destination_ip;
    std::uint16_t destination_port;
    Bytes bytes;
};

// Writes datagrams to a new capture file, each flushed as it is written, so that a run that
// ends any way leaves a file that reads to its last whole datagram.
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Empty, or one line saying why the file cannot be written.
    std::string open(const std::string& path);
    // Empty, or why the datagram could not be written; the file then ends at the datagram
    // before.
    std::string write(const UdpDatagram& datagram);

private:
    struct Handles;
    Handles* handles_ = nullptr;
    std::string path_;
    long written_ = 0;  // bytes of whole records in the file
};

// What a capture holds for a replay.
struct Capture {
    std::vector<UdpDatagram> datagrams;  // in the file's order
    std::map<std::string, std::uint64_t> skipped;  // by reason
    // Datagrams whose timestamp no replay can wait for (before 1970, or centuries ahead): each
    // was given the time of the datagram before it.
    std::uint64_t retimed = 0;
};

// "3 (not IPv4: 1, not UDP: 2)": the packets skipped, then by reason.
std::string skipped_text(const std::map<std::string, std::uint64_t>& skipped);

// Reads every UDP datagram of the file, or only those to `to_port` when it is not 0. Empty, or
// one line saying why the file cannot be read.
std::string read_capture(const std::string& path, std::uint16_t to_port, Capture& capture);
// The same from an open stream, which it closes; `name` stands for the file in what it says.
std::string read_capture(std::FILE* stream, const std::string& name, std::uint16_t to_port,
                         Capture& capture);

// What one packet of libpcap's link type `link`, with `captured` bytes kept, holds: the UDP
// datagram, stored in `datagram` (all but its time), or why there is none ("not IPv4", "not
// UDP", "an IPv4 fragment", "cut short in the capture"), unless the tools cannot read the link
// type at all (Ethernet, Linux cooked v1 and v2, raw IPv4).
struct PacketRead {
    bool readable_link;
    const char* skipped;  // null: `datagram` holds the packet's datagram
};
PacketRead read_packet(int link, const std::uint8_t* data, std::size_t captured,
                       UdpDatagram& datagram);

// The latest capture time a replay takes, in seconds since the Unix epoch (in the year 2255):
// the gap between any two times up to it still fits the clocks' nanoseconds.
inline constexpr std::int64_t kLatestCaptureSecond = 9000000000;
// A packet's capture time, or nothing when it is outside 1970 to kLatestCaptureSecond or its
// microseconds are not below a second.
std::optional<std::chrono::microseconds> capture_time(std::int64_t seconds,
                                                      std::int64_t microseconds);

// When a datagram `since_first` after the first one of a capture is due in a replay at
// `speed` (above 0; 2 plays twice as fast), after the replay's start; never below 0, at most
// about thirty years.
std::chrono::nanoseconds paced_offset(std::chrono::microseconds since_first, double speed);

// The IPv4 packet (20-byte header, UDP header, payload) that carries the datagram, as a raw
// link capture holds it.
Bytes ipv4_udp_packet(const UdpDatagram& datagram);

}  // namespace nodra::tools

#endif
