// Frames and datagrams as text: one line each, with the rule that rejected a datagram, as the
// library applies it (its own frame code, and its receive limit).
#ifndef NODRA_TOOLS_FRAME_TEXT_H
#define NODRA_TOOLS_FRAME_TEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_text.h"
#include "output.h"
#include "protocol/frame.h"

namespace nodra::tools {

// A frame as COMMAND [HEX], the way a user gives one.
struct FrameArgument {
    std::uint16_t command = 0;
    Bytes payload;
    // The whole frame, encoded by the library's frame code.
    Bytes encoded() const;
};

// "1 byte", "11 bytes".
std::string byte_count(std::size_t count);

// "0a 00 01 02"; empty for no bytes.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);
// "0a000102", as JSON carries bytes.
std::string hex_digits(const std::uint8_t* bytes, std::size_t count);
// hex_bytes() of at most the first 32 bytes, with " ..." when there are more.
std::string hex_preview(const std::uint8_t* bytes, std::size_t count);

// The name the tools and the dissector give a command, or null for one they do not name.
const char* command_name(std::uint16_t command);
// "0102": a command as four hex digits, as topics name it and "0x0102" shows it.
std::string command_digits(std::uint16_t command);
// "Online check (0x0002)" or "command 0x1234".
std::string command_text(std::uint16_t command);

// What the library does with a datagram is classify_datagram() (protocol/frame.h): the tools
// give the same verdict through the same function, for whole datagrams as they were captured.
inline constexpr std::size_t kVerdictKinds = kVerdictCount;
// Datagrams by verdict, indexed by the Verdict's value.
using VerdictCounts = std::array<std::uint64_t, kVerdictKinds>;

inline Verdict check_datagram(const std::uint8_t* data, std::size_t size, Frame& frame) {
    return classify_datagram(data, size, false, frame);
}

// "empty", "shorter than a frame", "over the 4,096-byte receive limit: dropped whole by the library"...
std::string verdict_text(Verdict verdict);
// The library's counter of datagrams with this verdict, as nodra_stats names it: "frames",
// "empty", "oversized", "rejected_short", "rejected_length", "rejected_delimiters",
// "rejected_checksum".
const char* verdict_counter(Verdict verdict);
// "rejected 5 (checksum does not match: 4, empty: 1)": every verdict but kAccepted, those with
// no datagram left out of the brackets.
std::string rejected_text(const VerdictCounts& counts);

// "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2": the command, named
// when known, the payload and, for the two known messages, their fields. The checksum fields of
// `frame` are not used.
std::string describe_message(const Frame& frame);

// One line for any datagram: the message and its checksum, or "rejected, " and the rule that
// rejected it.
std::string describe_datagram(const std::uint8_t* data, std::size_t size);

// The same in JSON: "command", "length" and "payload" as the C interface names them, then what
// the text shows beside them: "name" for a named command, "device" (and "code" and "value" of an
// acknowledgement), or "unexpected_payload_size". For a datagram first "datagram" (all its
// bytes in hex) and "accepted"; when it was rejected "rejected" (the rule) and "bytes"; for a
// frame, or a datagram whose checksum alone is wrong, the message and "checksum", and then
// "expected_checksum".
void add_message_json(JsonObject& object, const Frame& frame);
void add_datagram_json(JsonObject& object, const std::uint8_t* data, std::size_t size);

}  // namespace nodra::tools

#endif
