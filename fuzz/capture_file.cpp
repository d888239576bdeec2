// Any bytes as a capture file that `nodra replay` reads (pcap or pcapng, through libpcap), then
// paced as a replay paces it. Whatever is read holds a UDP datagram that fits its packet and a
// time a replay can wait for, and no pace overflows. The verdict: unreadable (not a capture, or
// a link type the tools do not read, before any datagram), empty (readable, no UDP datagram),
// datagrams, or retimed (a datagram's timestamp was out of range and was replaced).
#include <chrono>
#include <cstdio>
#include <string>

#include "fuzz/require.h"
#include "pcap_file.h"

using nodra::fuzz::require;
namespace tools = nodra::tools;

namespace {

constexpr std::size_t kLargestUdpPayload = 65535 - 8;
// The speeds a user may give, from the slowest to the fastest --speed takes.
constexpr double kSpeeds[] = {1e-300, 0.001, 1, 10, 1e6};

void check_pacing(const tools::Capture& capture) {
    const auto first = capture.datagrams.front().time;
    for (const tools::UdpDatagram& datagram : capture.datagrams) {
        for (const double speed : kSpeeds) {
            const auto offset = tools::paced_offset(datagram.time - first, speed);
            require(offset.count() >= 0, "a replay never waits a negative time");
            require(offset <= std::chrono::hours(24 * 366 * 32), "a replay waits at most decades");
        }
    }
}

const char* verdict_of(const std::string& error, const tools::Capture& capture) {
    if (capture.retimed > 0) {
        return "retimed";
    }
    if (!capture.datagrams.empty()) {
        return "datagrams";
    }
    return error.empty() ? "empty" : "unreadable";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        nodra::fuzz::report_verdict("unreadable");
        return 0;
    }
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    require(stream != nullptr, "the input opens as a stream");
    tools::Capture capture;
    const std::string error = tools::read_capture(stream, "input", 0, capture);
    const auto latest = std::chrono::seconds(tools::kLatestCaptureSecond + 1);
    for (const tools::UdpDatagram& datagram : capture.datagrams) {
        require(datagram.bytes.size() <= kLargestUdpPayload, "a datagram fits a UDP packet");
        require(datagram.time.count() >= 0 && datagram.time < latest,
                "every time is one a replay can wait for");
    }
    require(capture.retimed <= capture.datagrams.size(), "only datagrams are retimed");
    if (!capture.datagrams.empty()) {
        check_pacing(capture);
    }
    nodra::fuzz::report_verdict(verdict_of(error, capture));
    return 0;
}
