// Text for the command-line tools: frames and datagrams as one line each, and the hex bytes,
// command codes and IPv4 addresses a user types.
#ifndef NODRA_TOOLS_FRAME_TEXT_H
#define NODRA_TOOLS_FRAME_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace nodra::tools {

using Bytes = std::vector<std::uint8_t>;

// "0a 00 01 02"; empty for no bytes.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t count);

// Hex digits in pairs, with or without a leading 0x, optionally with ' ', ':' or '-' between
// bytes. Nothing for an odd number of digits or any other character.
std::optional<Bytes> parse_hex_bytes(const std::string& text);

// One to four hex digits, with or without a leading 0x.
std::optional<std::uint16_t> parse_command(const std::string& text);

// Dotted decimal, a.b.c.d.
std::string ipv4_text(std::uint32_t ip);
std::optional<std::uint32_t> parse_ipv4(const std::string& text);

// "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2": the command, named
// when known, the payload and, for the two known messages, their fields. The checksum fields of
// `frame` are not used.
std::string describe_message(const Frame& frame);

// One line for any datagram: the message and whether its checksum is right, or why it is not a
// frame at all.
std::string describe_datagram(const std::uint8_t* data, std::size_t size);

}  // namespace nodra::tools

#endif
