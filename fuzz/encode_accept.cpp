// An arbitrary command (the first two bytes) and payload (the rest): the encoded frame is
// accepted with the same command and payload.
#include <cstring>

#include "fuzz/require.h"
#include "protocol/frame.h"

using nodra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two bytes are enough: they make a command with an empty payload, which must also survive the
    // round trip.
    if (size < 2) {
        return 0;
    }
    // High byte first: 0x12 0x34 gives command 0x1234.
    const auto command = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const std::uint8_t* payload = data + 2;
    const std::size_t length = size - 2;
    const auto encoded = nodra::encode_frame(command, payload, length);
    // This branch returns before the null result could be dereferenced below.
    if (length > nodra::MAX_PAYLOAD_SIZE) {
        require(encoded == nullptr, "refuses a payload the length field cannot hold");
        return 0;
    }
    require(encoded != nullptr, "encodes");
    nodra::Frame frame{};
    require(nodra::accept_frame(encoded.get(), length + nodra::FRAME_OVERHEAD, frame),
            "accepts what it encodes");
    require(frame.command == command, "same command");
    require(frame.length == length, "same payload length");
    // The accepted payload is a view into the encoded buffer, not a copy, so encoded must outlive
    // frame.
    require(frame.payload == encoded.get() + nodra::FRAME_HEADER_SIZE, "payload in place");
    // With length 0 there are no bytes to compare, so memcmp is skipped.
    require(length == 0 || std::memcmp(frame.payload, payload, length) == 0, "same payload");
    return 0;
}
