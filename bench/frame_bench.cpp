// Encoding and acceptance of frames of the sizes that matter: the smallest frame (empty payload),
// a typical telemetry frame, and the largest frame the receive buffer takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/frame.h"

namespace {

constexpr std::uint16_t kCommand = 0x0101;

std::vector<std::uint8_t> payload_of(std::size_t length) {
    std::vector<std::uint8_t> payload(length);
    for (std::size_t i = 0; i < length; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return payload;
}

std::size_t payload_size(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) - nodra::FRAME_OVERHEAD;
}

void set_bytes_processed(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One allocation per frame, as a send makes it.
void BM_EncodeFrame(benchmark::State& state) {
    const auto payload = payload_of(payload_size(state));
    for (auto _ : state) {
        auto frame = nodra::encode_frame(kCommand, payload.data(), payload.size());
        benchmark::DoNotOptimize(frame.get());
    }
    set_bytes_processed(state);
}

void BM_AcceptFrame(benchmark::State& state) {
    const auto payload = payload_of(payload_size(state));
    const auto frame = nodra::encode_frame(kCommand, payload.data(), payload.size());
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.get());
        nodra::Frame accepted{};
        const bool ok = nodra::accept_frame(frame.get(), size, accepted);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(accepted);
    }
    set_bytes_processed(state);
}

// The checksum alone: the only part of acceptance that grows with the frame.
void BM_Checksum(benchmark::State& state) {
    const auto bytes = payload_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(nodra::frame_checksum(bytes.data(), bytes.size()));
    }
    set_bytes_processed(state);
}

// Frame sizes: empty payload, 16-byte payload, the largest frame received.
#define NODRA_FRAME_SIZES Arg(7)->Arg(23)->Arg(4096)
BENCHMARK(BM_EncodeFrame)->NODRA_FRAME_SIZES;
BENCHMARK(BM_AcceptFrame)->NODRA_FRAME_SIZES;
BENCHMARK(BM_Checksum)->Arg(4)->Arg(16)->Arg(64)->Arg(4093);

}  // namespace
