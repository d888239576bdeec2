// Frame layer: the byte layout of one datagram, its checksum and the rules for accepting it.
// Pure functions over caller-owned bytes; nothing here does I/O.
//
// Layout for a payload of n bytes (all multi-byte fields big-endian):
//   0: FRAME_START | 1-2: command | 3-4: n | 5..4+n: payload | 5+n: checksum | 6+n: FRAME_END
#ifndef NODRA_PROTOCOL_FRAME_H
#define NODRA_PROTOCOL_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace nodra {

inline constexpr std::uint8_t FRAME_START = 0x11;
inline constexpr std::uint8_t FRAME_END = 0x03;
// Header (start, command, length), checksum and end byte.
inline constexpr std::size_t FRAME_OVERHEAD = 7;
inline constexpr std::size_t FRAME_HEADER_SIZE = 5;
// Bytes from the command code through the checksum sum to this, modulo 256.
inline constexpr std::uint8_t CHECKSUM_TARGET = 0x32;
// The largest payload a frame's length field can state, and so the most any send may carry.
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 0xFFFF;
// The largest datagram a receiver takes whole; a longer one is dropped, never handed on cut short.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = 4096;

inline constexpr std::uint16_t CMD_ONLINE_CHECK = 0x0002;
inline constexpr std::uint16_t CMD_REG_ACK = 0x0080;
inline constexpr std::size_t ONLINE_CHECK_PAYLOAD_SIZE = 4;
inline constexpr std::size_t REG_ACK_PAYLOAD_SIZE = 9;

// An accepted frame. `payload` points into the datagram it was accepted from (offset 5, even
// when `length` is 0) and is valid only as long as that datagram is.
struct Frame {
    std::uint16_t command;
    const std::uint8_t* payload;
    std::uint32_t length;
    std::uint8_t checksum;           // the byte the datagram carries
    std::uint8_t expected_checksum;  // the byte its contents call for
};

// What a received datagram is: accepted as a frame, or the first rule that rejects it. In the
// order of the counters that count each kind (frames, rejected_short, rejected_length,
// rejected_delimiters, rejected_checksum, oversized, empty).
enum class Verdict {
    kAccepted,
    kTooShort,
    kLengthMismatch,
    kBadDelimiters,
    kBadChecksum,
    kOversized,
    kEmpty,
};
inline constexpr int kVerdictCount = 7;

// The checksum byte for `count` bytes: the command code, length field and payload.
std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count);

// The one verdict on a received datagram of `size` bytes, as every receiver of the library and
// its tools give it. `truncated`: the system cut it short (it was longer than the buffer). The
// rules, in order: empty (0 bytes), oversized (truncated or over MAX_DATAGRAM_SIZE), then the
// frame's (check_frame): at least FRAME_OVERHEAD bytes, a length field equal to size - FRAME_OVERHEAD, the
// start and end bytes, and a matching checksum. Never reads outside [datagram, datagram+size).
// `frame` is filled as soon as the length and delimiters pass, so after kBadChecksum it still
// shows what the datagram carried (tools print it); after the other rejections it is left as it
// was.
Verdict classify_datagram(const std::uint8_t* datagram, std::size_t size, bool truncated,
                          Frame& frame);

// The frame's rules alone, for bytes of any length (an encoded frame may be longer than a
// receiver takes): kAccepted, kTooShort, kLengthMismatch, kBadDelimiters or kBadChecksum.
Verdict check_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame);
// True and `frame` filled when check_frame() accepts the bytes.
bool accept_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame);

// True when a frame can carry `length` bytes at `payload`: at most MAX_PAYLOAD_SIZE, and
// payload may be null only when length is 0.
constexpr bool payload_fits(const void* payload, std::size_t length) {
    return length <= MAX_PAYLOAD_SIZE && (payload != nullptr || length == 0);
}

// Writes the frame for `payload` (`length` bytes, at most MAX_PAYLOAD_SIZE) into `out`, which
// must hold length + FRAME_OVERHEAD bytes. Returns the number of bytes written.
std::size_t encode_frame_into(std::uint16_t command, const std::uint8_t* payload,
                              std::size_t length, std::uint8_t* out);

// The frame in a buffer of its own, allocated once; null when `length` exceeds
// MAX_PAYLOAD_SIZE or the allocation fails.
std::unique_ptr<std::uint8_t[]> encode_frame(std::uint16_t command, const std::uint8_t* payload,
                                             std::size_t length);

// Payload of the online check: the device address.
std::array<std::uint8_t, ONLINE_CHECK_PAYLOAD_SIZE> online_check_payload(std::uint32_t device);

// Payload of the registration acknowledgement: the device address, then the one-byte code,
// then the 32-bit value. Note the code precedes the value on the wire.
std::array<std::uint8_t, REG_ACK_PAYLOAD_SIZE> reg_ack_payload(std::uint32_t device,
                                                               std::uint32_t value,
                                                               std::uint8_t code);

// The big-endian 32-bit number at `bytes`, as every address and value in a payload is written.
std::uint32_t read_be32(const std::uint8_t* bytes);

// The address a device is sent to: the session's high byte ORed into bits 24-31 (ORed, not
// substituted: bits already set in the device's top byte stay set).
constexpr std::uint32_t device_address(std::uint32_t device, std::uint8_t addrHigh) {
    return device | (static_cast<std::uint32_t>(addrHigh) << 24);
}

// The fields of a registration acknowledgement.
struct RegAck {
    std::uint32_t device;
    std::uint32_t value;
    std::uint8_t code;
};

// The device address an online check carries; nothing when `frame` is another command or its
// payload is not ONLINE_CHECK_PAYLOAD_SIZE bytes.
std::optional<std::uint32_t> read_online_check(const Frame& frame);

// The fields a registration acknowledgement carries; nothing when `frame` is another command or
// its payload is not REG_ACK_PAYLOAD_SIZE bytes.
std::optional<RegAck> read_reg_ack(const Frame& frame);

}  // namespace nodra

#endif
