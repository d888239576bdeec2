// The library's own work per received frame, without the kernel: a 23-byte frame handed to the
// session as its receiving thread hands one (verdict, counters, callback load, stop checks,
// callback), against the bare verdict and the same callback. The difference is what nodra adds to
// every frame on top of any receiver's own check.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/frame.h"
#include "session/nodra_protocol.h"

namespace {

void consume(void* context, const nodra_frame* frame) {
    benchmark::DoNotOptimize(frame->length);
    benchmark::DoNotOptimize(context);
}

std::vector<std::uint8_t> frame_of_23_bytes() {
    const std::uint8_t payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const auto frame = nodra::encode_frame(0x1234, payload, sizeof payload);
    return std::vector<std::uint8_t>(frame.get(), frame.get() + sizeof payload + nodra::FRAME_OVERHEAD);
}

void BM_SessionFrame(benchmark::State& state) {
    std::vector<std::uint8_t> datagram = frame_of_23_bytes();
    CNodraProtocol session(nodra::Callback::of_context(consume, nullptr), 0x7F, 0x7F000001);
    const nodra::os::ReceiveSlot slot{datagram.data(), datagram.size(),
                                      static_cast<std::int32_t>(datagram.size()), 0x7F000002,
                                      false, 40000};
    for (auto _ : state) {
        session.OnDatagram(slot);
    }
}
BENCHMARK(BM_SessionFrame);

void BM_BareVerdictAndCallback(benchmark::State& state) {
    std::vector<std::uint8_t> datagram = frame_of_23_bytes();
    for (auto _ : state) {
        nodra::Frame frame{};
        if (nodra::classify_datagram(datagram.data(), datagram.size(), false, frame) ==
            nodra::Verdict::kAccepted) {
            const nodra_frame delivered{frame.command, frame.payload, frame.length,
                                        0x7F000001,    0x7F000002,    40000};
            consume(nullptr, &delivered);
        }
    }
}
BENCHMARK(BM_BareVerdictAndCallback);

}  // namespace
