// Arbitrary bytes as a datagram: acceptance never reads outside it, agrees with the rule that
// rejects it, and an accepted frame is exactly the frame its command and payload encode to. The
// verdict is that rule: accepted, too_short, length_mismatch, bad_delimiters or bad_checksum.
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "protocol/frame.h"

using nodra::fuzz::require;

namespace {

const char* verdict_name(nodra::Verdict check) {
    switch (check) {
        case nodra::Verdict::kAccepted:
            return "accepted";
        case nodra::Verdict::kTooShort:
            return "too_short";
        case nodra::Verdict::kLengthMismatch:
            return "length_mismatch";
        case nodra::Verdict::kBadDelimiters:
            return "bad_delimiters";
        case nodra::Verdict::kBadChecksum:
            return "bad_checksum";
        case nodra::Verdict::kOversized:
        case nodra::Verdict::kEmpty:
            break;  // the receiver's rules, not the frame's
    }
    return "unknown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nodra::Frame checked{};
    const nodra::Verdict check = nodra::check_frame(data, size, checked);
    nodra::fuzz::report_verdict(verdict_name(check));
    nodra::Frame frame{};
    const bool accepted = nodra::accept_frame(data, size, frame);
    require(accepted == (check == nodra::Verdict::kAccepted), "accepts what the rules pass");
    if (!accepted) {
        return 0;
    }
    require(frame.payload == data + nodra::FRAME_HEADER_SIZE, "payload points to offset 5");
    require(frame.length + nodra::FRAME_OVERHEAD == size, "payload length is size - 7");
    std::vector<std::uint8_t> again(size);
    require(
        nodra::encode_frame_into(frame.command, frame.payload, frame.length, again.data()) == size,
        "re-encoded size");
    require(std::memcmp(again.data(), data, size) == 0, "re-encodes to the datagram");
    return 0;
}
