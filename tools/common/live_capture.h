// A live capture of one UDP port on a network interface, on libpcap: both directions, whole
// datagrams, without binding the port, so that it watches a running host beside it.
#ifndef NODRA_TOOLS_LIVE_CAPTURE_H
#define NODRA_TOOLS_LIVE_CAPTURE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "output.h"
#include "pcap_file.h"
#include "socket_set.h"

namespace nodra::tools {

class LiveCapture {
public:
    LiveCapture() = default;
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Starts capturing the IPv4 UDP datagrams to or from `port` on `interface`. Empty, or one
    // line saying why not.
    std::string open(const std::string& interface, std::uint16_t port);

    // Waits up to `timeout_ms` for packets and hands each UDP datagram to `take`, with the time
    // it was captured; a packet that holds none is counted in `skipped` by reason. Empty, or why
    // the capture failed.
    using Take = std::function<void(const UdpDatagram&, WallClock::time_point)>;
    std::string take(int timeout_ms, const Take& take, std::map<std::string, std::uint64_t>& skipped);

    // Packets the system dropped because the capture did not take them in time.
    std::uint64_t dropped() const;

private:
    struct Handle;
    Handle* handle_ = nullptr;
    SocketSet readable_;
    std::uint64_t dropped_before_ = 0;
};

}  // namespace nodra::tools

#endif
