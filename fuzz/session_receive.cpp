// An arbitrary datagram handed to the session's receive handler, as its worker would: the
// callback sees exactly the frames that the datagram's verdict accepts, with the payload in place and the
// session's own address. The session is never opened, so no socket is involved. The verdict is
// delivered or dropped.
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz/require.h"
#include "protocol/frame.h"
#include "session/nodra_protocol.h"

using nodra::fuzz::require;

namespace {

constexpr std::uint32_t kSessionIP = 0x7F000001;
constexpr std::uint32_t kSenderIP = 0x7F000002;
constexpr std::uint16_t kSenderPort = 40000;

struct Call {
    int count;
    std::uint16_t command;
    const void* payload;
    std::uint32_t length;
    std::uint32_t local_ip;
};
Call g_call;

void record(std::uint16_t command, void* payload, std::uint32_t length, std::uint32_t localIP) {
    g_call = {g_call.count + 1, command, payload, length, localIP};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return 0;
    }
    static CNodraProtocol session(record, 0x7F, kSessionIP);
    // The handler takes the worker's writable buffer; an exact-size copy keeps reads in bounds.
    std::vector<std::uint8_t> datagram(data, data + size);
    g_call = Call{};
    session.OnReceive(datagram.data(), static_cast<std::int32_t>(size), kSenderIP, kSenderPort);

    nodra::Frame frame{};
    const bool accepted = nodra::classify_datagram(datagram.data(), size, false, frame) ==
                          nodra::Verdict::kAccepted;
    require(g_call.count == (accepted ? 1 : 0), "one callback per accepted frame, none otherwise");
    nodra::fuzz::report_verdict(g_call.count == 1 ? "delivered" : "dropped");
    if (accepted) {
        require(g_call.command == frame.command, "command");
        require(g_call.payload == datagram.data() + nodra::FRAME_HEADER_SIZE, "payload in place");
        require(g_call.length == frame.length, "payload length");
        require(g_call.local_ip == kSessionIP, "the session's own address");
    }
    return 0;
}
