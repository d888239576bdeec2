// What every receiver in the receive benchmark does with an accepted frame, so that they differ
// only in how they take datagrams from the socket: count the frame, check that each sender's
// frames arrive in order, and, when asked, record how long the frame took from its sender.
#ifndef NODRA_BENCH_TALLY_H
#define NODRA_BENCH_TALLY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nodra::bench {

// The host on 127.0.0.1, devices from 127.0.0.2 up: loopback only.
inline constexpr std::uint32_t kHostIP = 0x7F000001;
inline constexpr std::uint32_t kFirstDeviceIP = 0x7F000002;
// Senders the tally tells apart; a flood uses up to this many (each on an address of its own).
inline constexpr int kMaxSenders = 64;

inline constexpr std::uint16_t kCommand = 0x0101;
// Sender number, sequence number and send time: a 16-byte payload, a 23-byte frame.
inline constexpr std::size_t kPayloadSize = 16;

// Nanoseconds of the monotonic clock, which the senders stamp into every frame.
std::uint64_t now_ns();

// Writes the payload of frame `sequence` of sender `sender`, stamped with the current time.
void write_payload(int sender, std::uint32_t sequence, std::uint8_t* payload);

// The callback work, with the host callback's signature. Called on one receiving thread at a time.
void on_frame(std::uint16_t command, void* payload, std::uint32_t length, std::uint32_t localIP);

// Clears the tally for the next run; latencies are recorded, up to `latency_capacity`, only
// when `record_latency` is set.
void reset_tally(bool record_latency, std::size_t latency_capacity);

// Frames counted so far; may be read while a receiver runs.
std::uint64_t frames_delivered();

// Read only once the receiving thread has ended.
std::uint64_t frames_out_of_order();
std::vector<double> latencies_us();

}  // namespace nodra::bench

#endif
