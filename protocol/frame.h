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
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 0xFFFF;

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

// The acceptance rules in the order they are checked, and the verdict when all pass.
enum class FrameCheck { kAccepted, kTooShort, kLengthMismatch, kBadDelimiters, kBadChecksum };

// The checksum byte for `count` bytes: the command code, length field and payload.
std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count);

// Returns true and fills `frame` when `datagram` holds exactly one well-formed frame: at least
// FRAME_OVERHEAD bytes, a length field equal to size - FRAME_OVERHEAD, the start and end bytes,
// and a matching checksum, checked in that order. Never reads outside [datagram, datagram+size).
// `frame` is meaningful only when it returns true.
bool accept_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame);

// The same rules, telling which one rejected the datagram first. `frame` is filled as soon as
// the length and delimiters pass, so after kBadChecksum it still shows what the datagram carried
// (tools print it); after the other rejections it is left as it was.
FrameCheck check_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame);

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
