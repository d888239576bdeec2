// Capture files on libpcap: the datagrams a tool took, written as raw IPv4/UDP packets with
// their arrival times, and the UDP datagrams of any capture read back (pcap or pcapng; Ethernet,
// Linux cooked or raw IP links; IPv4 only), with what was skipped and why.
#ifndef NODRA_TOOLS_PCAP_FILE_H
#define NODRA_TOOLS_PCAP_FILE_H

#include <chrono>
#include <cstdint>
#include <map>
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
};

// Reads every UDP datagram of the file, or only those to `to_port` when it is not 0. Empty, or
// one line saying why the file cannot be read.
std::string read_capture(const std::string& path, std::uint16_t to_port, Capture& capture);

// The IPv4 packet (20-byte header, UDP header, payload) that carries the datagram, as a raw
// link capture holds it.
Bytes ipv4_udp_packet(const UdpDatagram& datagram);

}  // namespace nodra::tools

#endif
