#include "frame_text.h"

#include <cctype>
#include <cstdio>

namespace nodra::tools {
namespace {

std::string format(const char* pattern, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string without_hex_prefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? text.substr(2)
                                                                                    : text;
}

const char* command_name(std::uint16_t command) {
    switch (command) {
        case CMD_ONLINE_CHECK: return "Online check";
        case CMD_REG_ACK: return "Registration acknowledgement";
        default: return nullptr;
    }
}

const char* rejection(FrameCheck check) {
    switch (check) {
        case FrameCheck::kTooShort: return "shorter than a frame";
        case FrameCheck::kLengthMismatch: return "length field does not match the datagram";
        case FrameCheck::kBadDelimiters: return "wrong start or end byte";
        default: return "not a frame";
    }
}

}  // namespace

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : " ") + format("%02x", bytes[i]);
    }
    return text;
}

std::optional<Bytes> parse_hex_bytes(const std::string& text) {
    const std::string digits = without_hex_prefix(text);
    if (digits.empty() && !text.empty()) {
        return std::nullopt;  // a bare 0x
    }
    Bytes bytes;
    int high = -1;  // the first digit of a byte, while waiting for its second
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit >= 0 && high < 0) {
            high = digit;
        } else if (digit >= 0) {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        } else if (high >= 0 || (c != ' ' && c != ':' && c != '-')) {
            return std::nullopt;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::uint16_t> parse_command(const std::string& text) {
    const std::string digits = without_hex_prefix(text);
    if (digits.empty() || digits.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

std::string ipv4_text(std::uint32_t ip) {
    return format("%u", ip >> 24) + "." + format("%u", ip >> 16 & 0xFF) + "." +
           format("%u", ip >> 8 & 0xFF) + "." + format("%u", ip & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    std::uint32_t ip = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        unsigned part = 0;
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3;
             ++at, ++digits) {
            part = part * 10 + static_cast<unsigned>(text[at] - '0');
        }
        if (digits == 0 || part > 255) {
            return std::nullopt;
        }
        ip = ip << 8 | part;
        if (++parts < 4 && (at >= text.size() || text[at++] != '.')) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return ip;
}

std::string describe_message(const Frame& frame) {
    const char* name = command_name(frame.command);
    std::string text = name != nullptr
                           ? std::string(name) + " (" + format("0x%04x", frame.command) + ")"
                           : "command " + format("0x%04x", frame.command);
    text += ", length " + std::to_string(frame.length);
    if (frame.length > 0) {
        text += ", payload " + hex_bytes(frame.payload, frame.length);
    }
    if (const auto device = read_online_check(frame)) {
        text += ", device " + ipv4_text(*device);
    } else if (const auto ack = read_reg_ack(frame)) {
        text += ", device " + ipv4_text(ack->device) + ", code " + format("0x%02x", ack->code) +
                ", value " + format("0x%08x", ack->value);
    } else if (name != nullptr) {
        text += ", unexpected payload size";
    }
    return text;
}

std::string describe_datagram(const std::uint8_t* data, std::size_t size) {
    Frame frame{};
    const FrameCheck check = check_frame(data, size, frame);
    if (check == FrameCheck::kAccepted) {
        return describe_message(frame) + ", checksum ok (" + format("0x%02x", frame.checksum) + ")";
    }
    if (check == FrameCheck::kBadChecksum) {
        return describe_message(frame) + ", checksum bad (" + format("0x%02x", frame.checksum) +
               ", expected " + format("0x%02x", frame.expected_checksum) + ")";
    }
    return std::string("rejected, ") + rejection(check) + ", " + std::to_string(size) +
           " bytes: " + hex_bytes(data, size);
}

}  // namespace nodra::tools
