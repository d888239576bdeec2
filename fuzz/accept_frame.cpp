// Arbitrary bytes as a datagram: acceptance never reads outside it, and an accepted frame is
// exactly the frame its command and payload encode to.
#include <cstring>
#include <vector>

#include "fuzz/require.h"
#include "protocol/frame.h"

using nodra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nodra::Frame frame{};
    if (!nodra::accept_frame(data, size, frame)) {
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
