#include "protocol/frame.h"

#include <cstring>
#include <new>

namespace nodra {
namespace {

std::uint16_t read_be16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

void write_be16(std::uint16_t value, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

void write_be32(std::uint32_t value, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint32_t read_be32(const std::uint8_t* bytes) {
    // Each byte is widened before its shift, since a byte promoted to int and shifted by 24 could
    // reach the sign bit.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::uint8_t frame_checksum(const std::uint8_t* bytes, std::size_t count) {
    // Only the sum modulo 256 matters, so sixteen byte lanes that wrap on their own can take
    // sixteen bytes a step. The fixed-width inner loop becomes one vector add even at -O2,
    // where a plain running sum stays a loop of one byte at a time (measured: about 30 times
    // slower on a 4 KB frame); without vector units it is still the same byte additions.
    constexpr std::size_t kLanes = 16;
    std::uint8_t lanes[kLanes] = {};
    std::size_t i = 0;
    // Whole steps of sixteen only: for 20 bytes this runs once and leaves i at 16, so the tail
    // loop adds the last four.
    for (; i + kLanes <= count; i += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lanes[lane] = static_cast<std::uint8_t>(lanes[lane] + bytes[i + lane]);
        }
    }
    std::uint32_t sum = 0;
    for (const std::uint8_t lane : lanes) {
        sum += lane;
    }
    for (; i < count; ++i) {
        sum += bytes[i];
    }
    // The difference may pass below zero, and the cast wraps it: a sum of 0x10 gives 0x22, a sum
    // of 0x40 gives 0xF2.
    return static_cast<std::uint8_t>(CHECKSUM_TARGET - sum);
}

bool accept_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame) {
    return check_frame(datagram, size, frame) == Verdict::kAccepted;
}

Verdict classify_datagram(const std::uint8_t* datagram, std::size_t size, bool truncated,
                          Frame& frame) {
    if (truncated || size > MAX_DATAGRAM_SIZE) {
        return Verdict::kOversized;
    }
    if (size == 0) {
        return Verdict::kEmpty;
    }
    return check_frame(datagram, size, frame);
}

Verdict check_frame(const std::uint8_t* datagram, std::size_t size, Frame& frame) {
    if (size < FRAME_OVERHEAD) {
        return Verdict::kTooShort;
    }
    const std::size_t length = read_be16(datagram + 3);
    if (length + FRAME_OVERHEAD != size) {
        return Verdict::kLengthMismatch;
    }
    if (datagram[0] != FRAME_START || datagram[size - 1] != FRAME_END) {
        return Verdict::kBadDelimiters;
    }
    frame.command = read_be16(datagram + 1);
    frame.payload = datagram + FRAME_HEADER_SIZE;
    frame.length = static_cast<std::uint32_t>(length);
    frame.checksum = datagram[size - 2];
    frame.expected_checksum = frame_checksum(datagram + 1, size - 3);
    return frame.checksum == frame.expected_checksum ? Verdict::kAccepted : Verdict::kBadChecksum;
}

std::size_t encode_frame_into(std::uint16_t command, const std::uint8_t* payload,
                              std::size_t length, std::uint8_t* out) {
    out[0] = FRAME_START;
    write_be16(command, out + 1);
    // The cast keeps 16 bits, so 65,536 would be written as 0. The caller has to keep to
    // MAX_PAYLOAD_SIZE, as encode_frame does before it calls.
    write_be16(static_cast<std::uint16_t>(length), out + 3);
    // An empty payload may come with a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (length > 0) {
        std::memcpy(out + FRAME_HEADER_SIZE, payload, length);
    }
    // Reads the command, length and payload back from out, so it has to follow all three writes.
    out[FRAME_HEADER_SIZE + length] = frame_checksum(out + 1, FRAME_HEADER_SIZE - 1 + length);
    out[FRAME_HEADER_SIZE + length + 1] = FRAME_END;
    return length + FRAME_OVERHEAD;
}

std::unique_ptr<std::uint8_t[]> encode_frame(std::uint16_t command, const std::uint8_t* payload,
                                             std::size_t length) {
    if (!payload_fits(payload, length)) {
        return nullptr;
    }
    std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[length + FRAME_OVERHEAD]);
    if (frame) {
        encode_frame_into(command, payload, length, frame.get());
    }
    return frame;
}

std::array<std::uint8_t, ONLINE_CHECK_PAYLOAD_SIZE> online_check_payload(std::uint32_t device) {
    std::array<std::uint8_t, ONLINE_CHECK_PAYLOAD_SIZE> payload{};
    write_be32(device, payload.data());
    return payload;
}

std::array<std::uint8_t, REG_ACK_PAYLOAD_SIZE> reg_ack_payload(std::uint32_t device,
                                                               std::uint32_t value,
                                                               std::uint8_t code) {
    std::array<std::uint8_t, REG_ACK_PAYLOAD_SIZE> payload{};
    write_be32(device, payload.data());
    payload[4] = code;
    write_be32(value, payload.data() + 5);
    return payload;
}

std::optional<std::uint32_t> read_online_check(const Frame& frame) {
    if (frame.command != CMD_ONLINE_CHECK || frame.length != ONLINE_CHECK_PAYLOAD_SIZE) {
        return std::nullopt;
    }
    return read_be32(frame.payload);
}

std::optional<RegAck> read_reg_ack(const Frame& frame) {
    if (frame.command != CMD_REG_ACK || frame.length != REG_ACK_PAYLOAD_SIZE) {
        return std::nullopt;
    }
    // RegAck is declared as device, value, code, but the wire order is device, code, value, hence
    // the offsets 0, 5, 4.
    return RegAck{read_be32(frame.payload), read_be32(frame.payload + 5), frame.payload[4]};
}

}  // namespace nodra
