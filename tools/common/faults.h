// Faults a simulated device puts into what it sends, drawn from a seeded generator so that the
// same seed gives the same faults in the same order: loss, duplicates, corruption (a bad
// checksum, a length field that lies, a wrong start or end byte), truncation, reordering,
// delay and jitter.
#ifndef NODRA_TOOLS_FAULTS_H
#define NODRA_TOOLS_FAULTS_H

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input_text.h"

namespace nodra::tools {

// A chance as parts per million, so that 0.5% is exact.
using Chance = std::uint32_t;
inline constexpr Chance kCertain = 1000000;

// "5%", "5" or "0.25%", from 0 to 100.
std::optional<Chance> parse_percent(const std::string& text);
std::string percent_text(Chance chance);

struct FaultOptions {
    Chance loss = 0;
    Chance duplicate = 0;
    Chance corrupt = 0;
    Chance truncate = 0;
    Chance reorder = 0;
    std::optional<std::chrono::milliseconds> delay;
    std::optional<std::chrono::milliseconds> jitter;  // varies each delay by up to this, either way
    std::uint64_t seed = 1;

    // Whether any fault was asked for.
    bool any() const;
};

enum class Fault {
    kLost,
    kDuplicated,
    kBadChecksum,
    kBadLength,
    kBadStart,
    kBadEnd,
    kTruncated,
    kReordered,
    kDelayed,
};
inline constexpr std::size_t kFaultKinds = 9;

// "lost", "corrupted checksum"...; the JSON name: "lost", "bad_checksum"...
const char* fault_text(Fault fault);
const char* fault_name(Fault fault);

using FaultCounts = std::array<std::uint64_t, kFaultKinds>;

// A datagram to send, after its delay.
struct Outgoing {
    std::chrono::microseconds delay;
    Bytes bytes;
};

// The faults of one device: its own stream of draws, from the seed and the device's number.
class FaultInjector {
public:
    FaultInjector(const FaultOptions& options, std::uint64_t stream);

    // What goes out for one frame, in order, and the faults that made it so (appended to
    // `faults`). A frame held back for reordering goes out after the next one.
    std::vector<Outgoing> apply(const Bytes& frame, std::vector<Fault>& faults);
    // The frame still held back, at the end of a run.
    std::vector<Outgoing> release();

private:
    bool happens(Chance chance);
    std::uint64_t next();
    std::chrono::microseconds draw_delay();

    FaultOptions options_;
    std::uint64_t state_;
    std::optional<Outgoing> held_;
};

}  // namespace nodra::tools

#endif
