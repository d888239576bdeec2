/*
 * Decides from a seeded generator what happens to each frame a simulated device sends, and builds
 * the datagrams that go out instead. apply() takes all its draws first, then loses, damages,
 * duplicates or holds back the frame. At most one datagram is held between calls; a later apply()
 * sends it after its own, or release() hands it over at the end. The generator state and the held
 * datagram make the order of calls part of the result.
 */
#include "faults.h"

#include <cstdlib>

#include "protocol/frame.h"

namespace nodra::tools {
namespace {

constexpr std::size_t kLengthAt = 3;  // after the start byte and the command

struct FaultNames {
    const char* text;
    const char* name;
};
// Indexed by the value of Fault, so the rows must stay in the order of that enum.
constexpr FaultNames kNames[kFaultKinds] = {
    {"lost", "lost"},
    {"duplicated", "duplicated"},
    {"corrupted checksum", "bad_checksum"},
    {"length field that lies", "bad_length"},
    {"wrong start byte", "bad_start"},
    {"wrong end byte", "bad_end"},
    {"truncated", "truncated"},
    {"reordered", "reordered"},
    {"delayed", "delayed"},
};

// One way of corrupting a frame, each caught by its own rule of the library.
Fault corrupt(Bytes& frame, std::uint64_t draw) {
    // Needs a frame of at least FRAME_OVERHEAD bytes, which apply() checks, since fixed positions
    // are changed without a test. The draw picks the kind by its remainder: 6 % 4 is 2, a wrong
    // start byte.
    const Fault kinds[] = {Fault::kBadChecksum, Fault::kBadLength, Fault::kBadStart,
                           Fault::kBadEnd};
    const Fault kind = kinds[draw % 4];
    switch (kind) {
        case Fault::kBadChecksum:
            // XOR with 0xFF flips every bit, so the byte is sure to differ from the right one.
            frame[frame.size() - 2] ^= 0xFF;
            break;
        case Fault::kBadLength: {
            // The length is stored high byte first. One more is always a different value, even at
            // 0xFFFF, which wraps to 0.
            const auto length = static_cast<std::uint16_t>(
                (frame[kLengthAt] << 8 | frame[kLengthAt + 1]) + 1);
            frame[kLengthAt] = static_cast<std::uint8_t>(length >> 8);
            frame[kLengthAt + 1] = static_cast<std::uint8_t>(length);
            break;
        }
        case Fault::kBadStart:
            frame.front() ^= 0xFF;
            break;
        default:
            frame.back() ^= 0xFF;
            break;
    }
    return kind;
}

}  // namespace

std::optional<Chance> parse_percent(const std::string& text) {
    std::string number = text;
    if (!number.empty() && number.back() == '%') {
        number.pop_back();
    }
    // Checked before strtod, which would also take signs, exponents, "inf" and "nan".
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (*end != '\0' || value > 100.0) {
        return std::nullopt;
    }
    // One percent is 10,000 parts, and the 0.5 rounds to the nearest: "0.25" gives 2500.5, cut to
    // 2500.
    return static_cast<Chance>(value * (kCertain / 100) + 0.5);
}

std::string percent_text(Chance chance) {
    std::string text = std::to_string(chance / (kCertain / 100));
    if (const Chance rest = chance % (kCertain / 100); rest != 0) {
        // Adding 10,000 and dropping the leading 1 keeps the zeros after the point: 2500 becomes
        // "12500", then "2500", then "25", so the text is "0.25%". A rest of 25 gives "0.0025%".
        std::string digits = std::to_string(rest + kCertain / 100).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + "%";
}

// A delay or jitter given as 0 counts the same as one not given.
bool FaultOptions::any() const {
    return loss != 0 || duplicate != 0 || corrupt != 0 || truncate != 0 || reorder != 0 ||
           delay.value_or(std::chrono::milliseconds(0)).count() != 0 ||
           jitter.value_or(std::chrono::milliseconds(0)).count() != 0;
}

const char* fault_text(Fault fault) { return kNames[static_cast<std::size_t>(fault)].text; }
const char* fault_name(Fault fault) { return kNames[static_cast<std::size_t>(fault)].name; }

// The multiplier is odd, so different streams under one seed start from different states; stream 0
// starts from the seed itself.
FaultInjector::FaultInjector(const FaultOptions& options, std::uint64_t stream)
    : options_(options), state_(options.seed ^ (stream * 0xD1B54A32D192ED03ull)) {}

// splitmix64: small, fast, and the same numbers on every platform and compiler.
std::uint64_t FaultInjector::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The remainder runs from 0 to 999,999, so a chance of 0 never happens and kCertain always does.
bool FaultInjector::happens(Chance chance) { return next() % kCertain < chance; }

std::chrono::microseconds FaultInjector::draw_delay() {
    using std::chrono::milliseconds;
    const std::int64_t jitter_us = options_.jitter.value_or(milliseconds(0)).count() * 1000;
    // Drawn even without jitter, to keep the number of draws per frame fixed.
    const std::uint64_t draw = next();
    std::int64_t delay_us = options_.delay.value_or(milliseconds(0)).count() * 1000;
    if (jitter_us > 0) {
        // With 5 ms of jitter the remainder is 0 to 10,000, which shifts to -5000 to 5000
        // microseconds. A sum below 0 is raised to 0 at the return.
        delay_us += static_cast<std::int64_t>(draw % static_cast<std::uint64_t>(2 * jitter_us + 1)) -
                    jitter_us;
    }
    return std::chrono::microseconds(delay_us > 0 ? delay_us : 0);
}

std::vector<Outgoing> FaultInjector::apply(const Bytes& frame, std::vector<Fault>& faults) {
    // Every frame takes the same number of draws whatever happens to it, so that one fault
    // never shifts the draws of the next frame's.
    const bool lost = happens(options_.loss);
    const bool corrupted = happens(options_.corrupt);
    const std::uint64_t corruption = next();
    const bool truncated = happens(options_.truncate);
    const std::uint64_t cut = next();
    const bool duplicated = happens(options_.duplicate);
    const bool reordered = happens(options_.reorder);
    const std::chrono::microseconds delay = draw_delay();

    std::vector<Outgoing> out;
    if (lost) {
        faults.push_back(Fault::kLost);
        return out;  // a frame held back waits for one that does go out
    }
    Outgoing datagram{delay, frame};
    // Corruption wins when both were drawn. A frame too short to corrupt can still be truncated,
    // but one of a single byte cannot, as the remainder below would divide by 0.
    if (corrupted && frame.size() >= FRAME_OVERHEAD) {
        faults.push_back(corrupt(datagram.bytes, corruption));
    } else if (truncated && frame.size() > 1) {
        datagram.bytes.resize(1 + cut % (frame.size() - 1));  // never empty, never whole
        faults.push_back(Fault::kTruncated);
    }
    if (delay.count() > 0) {
        faults.push_back(Fault::kDelayed);
    }
    // The copy is taken after the damage and carries the same delay. If the frame is also
    // reordered, this copy goes out now and the other is held.
    if (duplicated) {
        faults.push_back(Fault::kDuplicated);
        out.push_back(datagram);
    }
    // With a frame already held, this one goes out normally and the held one follows it.
    if (reordered && !held_) {
        faults.push_back(Fault::kReordered);
        held_ = std::move(datagram);
        return out;
    }
    out.push_back(std::move(datagram));
    if (held_) {
        out.push_back(std::move(*held_));
        held_.reset();
    }
    return out;
}

std::vector<Outgoing> FaultInjector::release() {
    std::vector<Outgoing> out;
    if (held_) {
        out.push_back(std::move(*held_));
        held_.reset();
    }
    return out;
}

}  // namespace nodra::tools
