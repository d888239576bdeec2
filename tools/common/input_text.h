// What a user types on the command line, read strictly: hex for commands, bytes, values and
// the address high byte; decimal for ports, counts and durations; addresses as a.b.c.d.
#ifndef NODRA_TOOLS_INPUT_TEXT_H
#define NODRA_TOOLS_INPUT_TEXT_H

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodra::tools {

using Bytes = std::vector<std::uint8_t>;

// Hex digits in pairs, with or without a leading 0x, optionally with ' ' or ':' between
// bytes. Nothing for an odd number of digits or any other character.
std::optional<Bytes> parse_hex_bytes(const std::string& text);

// One line of datagrams given as text: blank (nothing to decode), hex bytes as
// parse_hex_bytes() reads them, with white space around them, or neither.
struct DatagramLine {
    enum Kind { kBlank, kHex, kNotHex } kind;
    Bytes bytes;
};
DatagramLine read_datagram_line(const std::string& line);

// Everything left on `stream`, as bytes; nothing when it cannot be read.
std::optional<Bytes> read_binary_input(std::FILE* stream);

// One hex number, with or without a leading 0x, at most `max`.
std::optional<std::uint32_t> parse_hex_number(const std::string& text, std::uint32_t max);

// Decimal digits only, from `low` to `high`.
std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t low,
                                           std::uint64_t high);

// A decimal number with a unit, ms, s, m or h (none means seconds): "2s", "500ms", "0.5".
// At most a week; 0 is allowed.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);

// Where the tools and the demo put the host and the first device by default.
inline constexpr std::uint32_t kLoopbackHost = 0x7F000001;    // 127.0.0.1
inline constexpr std::uint32_t kLoopbackDevice = 0x7F000002;  // 127.0.0.2

// Dotted decimal, a.b.c.d.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string ipv4_text(std::uint32_t ip);

// Addresses a.b.c.d/BITS (BITS 0 to 32; without it, the one address): the address's bits
// beyond the first BITS are not looked at.
struct Ipv4Network {
    std::uint32_t address;
    unsigned bits;
    bool contains(std::uint32_t ip) const;
};
std::optional<Ipv4Network> parse_ipv4_network(const std::string& text);
// "10.1.0.0/16", or "10.1.2.3" for one address.
std::string network_text(const Ipv4Network& network);

// "127.0.0.1:40000".
std::string address_text(std::uint32_t ip, std::uint16_t port);

// "500ms", "2s", "1.5s".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace nodra::tools

#endif
