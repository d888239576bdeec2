// Arbitrary text as the nodra program reads it from a user: hex bytes, hex and decimal numbers,
// durations, addresses, and lines of datagrams for decode. Whatever a reader takes stays inside
// its limits and reads back the same from the text the tools print for it; a datagram read from
// a line is described without fault. The verdict is what decode makes of the whole input as one
// line: blank, hex or not_hex.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "frame_text.h"
#include "fuzz/require.h"
#include "input_text.h"

using nodra::fuzz::require;
namespace tools = nodra::tools;

namespace {

void check_hex_bytes(const std::string& text) {
    const auto bytes = tools::parse_hex_bytes(text);
    if (!bytes) {
        return;
    }
    require(bytes->size() * 2 <= text.size(), "two digits a byte");
    require(tools::parse_hex_bytes(tools::hex_digits(bytes->data(), bytes->size())) == bytes,
            "hex digits read back");
    require(tools::parse_hex_bytes(tools::hex_bytes(bytes->data(), bytes->size())) == bytes,
            "spaced hex bytes read back");
}

void check_hex_number(const std::string& text, std::uint32_t max) {
    const auto number = tools::parse_hex_number(text, max);
    if (!number) {
        return;
    }
    require(*number <= max, "hex number within its limit");
    char written[16];
    std::snprintf(written, sizeof written, "0x%x", *number);
    require(tools::parse_hex_number(written, max) == number, "hex number reads back");
}

void check_decimal(const std::string& text) {
    const auto number = tools::parse_decimal(text, 1, 65535);
    if (!number) {
        return;
    }
    require(*number >= 1 && *number <= 65535, "decimal within its range");
    require(tools::parse_decimal(std::to_string(*number), 1, 65535) == number,
            "decimal reads back");
}

void check_duration(const std::string& text) {
    const auto duration = tools::parse_duration(text);
    if (!duration) {
        return;
    }
    require(duration->count() >= 0 && *duration <= std::chrono::hours(24 * 7),
            "duration from 0 to a week");
    require(tools::parse_duration(tools::duration_text(*duration)) == duration,
            "duration reads back");
}

void check_ipv4(const std::string& text) {
    const auto ip = tools::parse_ipv4(text);
    if (!ip) {
        return;
    }
    require(tools::parse_ipv4(tools::ipv4_text(*ip)) == ip, "address reads back");
    require(text.size() <= 15, "at most a.b.c.d of three digits each");
}

const char* verdict_name(tools::DatagramLine::Kind kind) {
    switch (kind) {
        case tools::DatagramLine::kBlank: return "blank";
        case tools::DatagramLine::kHex: return "hex";
        case tools::DatagramLine::kNotHex: return "not_hex";
    }
    return "unknown";
}

void check_datagram_line(const std::string& line) {
    const tools::DatagramLine read = tools::read_datagram_line(line);
    if (read.kind != tools::DatagramLine::kHex) {
        require(read.bytes.empty(), "no bytes without hex");
        return;
    }
    const std::string text = tools::describe_datagram(read.bytes.data(), read.bytes.size());
    require(!text.empty() && text.find('\n') == std::string::npos, "one line a datagram");
    tools::JsonObject object;
    tools::add_datagram_json(object, read.bytes.data(), read.bytes.size());
    require(object.text().find('\n') == std::string::npos, "one JSON line a datagram");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_hex_bytes(text);
    check_hex_number(text, 0xFF);
    check_hex_number(text, 0xFFFFFFFF);
    check_decimal(text);
    check_duration(text);
    check_ipv4(text);
    // decode's standard input: each line on its own.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        check_datagram_line(text.substr(start, end - start));
        start = end + 1;
    }
    nodra::fuzz::report_verdict(verdict_name(tools::read_datagram_line(text).kind));
    return 0;
}
