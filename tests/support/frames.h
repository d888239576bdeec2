// Frames as tests send and expect them, needing nothing but the frame layer.
#ifndef NODRA_TESTS_FRAMES_H
#define NODRA_TESTS_FRAMES_H

#include <cstdint>
#include <vector>

#include "protocol/frame.h"

namespace nodra::test {

using Bytes = std::vector<std::uint8_t>;

// The two messages to device 127.0.0.2 as they must look on the wire, written out rather than
// encoded by the library under test: the online check, and the registration acknowledgement of
// value 0x11223344 with code 0x01.
inline const Bytes kOnlineCheckTo127_0_0_2{0x11, 0x00, 0x02, 0x00, 0x04, 0x7F,
                                           0x00, 0x00, 0x02, 0xAB, 0x03};
inline const Bytes kRegAckTo127_0_0_2{0x11, 0x00, 0x80, 0x00, 0x09, 0x7F, 0x00, 0x00,
                                      0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0x7D, 0x03};

// The frame for `command` and `payload`, as the library encodes it.
inline Bytes frame_bytes(std::uint16_t command, const Bytes& payload = {}) {
    const auto encoded = encode_frame(command, payload.data(), payload.size());
    return Bytes(encoded.get(), encoded.get() + payload.size() + FRAME_OVERHEAD);
}

// `number` as a 4-byte payload, most significant byte first.
inline Bytes numbered_payload(std::uint32_t number) {
    return {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
            static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

inline Bytes numbered_frame(std::uint16_t command, std::uint32_t number) {
    return frame_bytes(command, numbered_payload(number));
}

}  // namespace nodra::test

#endif
