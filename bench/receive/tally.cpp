/*
 * Keeps one process-wide tally that on_frame updates and the accessors read. write_payload and
 * on_frame must agree on the payload: sender in byte 0, big-endian sequence in bytes 4 to 7, send
 * time in bytes 8 to 15. A run begins with reset_tally, and only the frame count is atomic, so the
 * rest may be reset or read only while no thread is in on_frame.
 */
#include "receive/tally.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace nodra::bench {
namespace {

struct Tally {
    std::atomic<std::uint64_t> frames{0};
    std::uint64_t out_of_order = 0;
    // One past the highest sequence number seen from each sender; 0 before the first frame, which
    // is where the senders start counting.
    std::uint32_t next_sequence[kMaxSenders] = {};
    bool record_latency = false;
    std::vector<std::uint64_t> latencies_ns;  // reserved before a run, never grown during one
};

Tally tally;

std::uint32_t read_be32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void write_payload(int sender, std::uint32_t sequence, std::uint8_t* payload) {
    payload[0] = static_cast<std::uint8_t>(sender);
    payload[1] = payload[2] = payload[3] = 0;
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    }
    // Taken after the other fields are written, to keep that work out of the latency. It stays in
    // the machine's own byte order, as on_frame copies it back unchanged.
    const std::uint64_t stamp = now_ns();
    std::memcpy(payload + 8, &stamp, sizeof stamp);
}

void on_frame(std::uint16_t command, void* payload, std::uint32_t length,
              std::uint32_t /*localIP*/) {
    if (command != kCommand || length != kPayloadSize) {
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    // The modulo keeps the index inside next_sequence whatever the byte holds.
    const int sender = bytes[0] % kMaxSenders;
    const std::uint32_t sequence = read_be32(bytes + 4);
    // Losses leave gaps; a frame older than one already seen is out of order.
    if (sequence < tally.next_sequence[sender]) {
        ++tally.out_of_order;
    } else {
        // After 0, 1 and 5 this holds 6; a late 3 or a second 5 then counts as out of order and
        // leaves it at 6.
        tally.next_sequence[sender] = sequence + 1;
    }
    // Recording stops once the reserved space is full, so push_back does not reallocate and
    // distort the timing.
    if (tally.record_latency && tally.latencies_ns.size() < tally.latencies_ns.capacity()) {
        std::uint64_t stamp;
        std::memcpy(&stamp, bytes + 8, sizeof stamp);
        tally.latencies_ns.push_back(now_ns() - stamp);
    }
    // One writer: a plain store, no locked add.
    tally.frames.store(tally.frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void reset_tally(bool record_latency, std::size_t latency_capacity) {
    tally.frames.store(0, std::memory_order_relaxed);
    tally.out_of_order = 0;
    std::memset(tally.next_sequence, 0, sizeof tally.next_sequence);
    tally.record_latency = record_latency;
    tally.latencies_ns.clear();
    tally.latencies_ns.reserve(record_latency ? latency_capacity : 0);
}

std::uint64_t frames_delivered() { return tally.frames.load(std::memory_order_relaxed); }

std::uint64_t frames_out_of_order() { return tally.out_of_order; }

std::vector<double> latencies_us() {
    std::vector<double> result;
    result.reserve(tally.latencies_ns.size());
    for (const std::uint64_t ns : tally.latencies_ns) {
        result.push_back(static_cast<double>(ns) / 1000.0);
    }
    return result;
}

}  // namespace nodra::bench
