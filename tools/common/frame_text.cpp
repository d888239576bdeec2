#include "frame_text.h"

#include <cstdio>
#include <vector>


namespace nodra::tools {
namespace {

constexpr std::size_t kPreviewBytes = 32;

// `pattern` must take exactly one unsigned value, and its result must fit 15 characters or it is
// cut.
std::string format(const char* pattern, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// 4096 as "4,096".
std::string with_thousands(std::size_t value) {
    std::string digits = std::to_string(value);
    // Works from the right, so an inserted comma never moves a position still to come: 1234567
    // becomes "1234,567", then "1,234,567".
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

std::string checksum_text(const Frame& frame) {
    return format("0x%02x", frame.checksum);
}

}  // namespace

std::string byte_count(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

Bytes FrameArgument::encoded() const {
    // The buffer must hold the payload and the frame's own bytes before encoding, as the encoder
    // gets only a pointer to write to.
    Bytes frame(payload.size() + FRAME_OVERHEAD);
    encode_frame_into(command, payload.data(), payload.size(), frame.data());
    return frame;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : " ") + format("%02x", bytes[i]);
    }
    return text;
}

std::string hex_digits(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += format("%02x", bytes[i]);
    }
    return text;
}

// The limit itself is shown in full: 32 bytes have no dots, 33 show the first 32 and " ...".
std::string hex_preview(const std::uint8_t* bytes, std::size_t count) {
    return count <= kPreviewBytes ? hex_bytes(bytes, count)
                                  : hex_bytes(bytes, kPreviewBytes) + " ...";
}

// Callers must test for null: command_text() falls back to the number, and describe_message() uses
// it to tell whether a payload should have had a known form.
const char* command_name(std::uint16_t command) {
    switch (command) {
        case CMD_ONLINE_CHECK: return "Online check";
        case CMD_REG_ACK: return "Registration acknowledgement";
        default: return nullptr;
    }
}

std::string command_digits(std::uint16_t command) { return format("%04x", command); }

std::string command_text(std::uint16_t command) {
    const char* name = command_name(command);
    const std::string hex = "0x" + command_digits(command);
    return name != nullptr ? std::string(name) + " (" + hex + ")" : "command " + hex;
}

std::string verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::kAccepted: return "accepted";
        case Verdict::kEmpty: return "empty";
        case Verdict::kOversized:
            return "over the " + with_thousands(MAX_DATAGRAM_SIZE) +
                   "-byte receive limit: dropped whole by the library";
        case Verdict::kTooShort: return "shorter than a frame";
        case Verdict::kLengthMismatch: return "length field does not match the datagram";
        case Verdict::kBadDelimiters: return "wrong start or end byte";
        case Verdict::kBadChecksum: return "checksum does not match";
    }
    return "not a frame";
}

const char* verdict_counter(Verdict verdict) {
    switch (verdict) {
        case Verdict::kAccepted: return "frames";
        case Verdict::kEmpty: return "empty";
        case Verdict::kOversized: return "oversized";
        case Verdict::kTooShort: return "rejected_short";
        case Verdict::kLengthMismatch: return "rejected_length";
        case Verdict::kBadDelimiters: return "rejected_delimiters";
        case Verdict::kBadChecksum: return "rejected_checksum";
    }
    return "rejected_delimiters";
}

std::string rejected_text(const VerdictCounts& counts) {
    std::uint64_t rejected = 0;
    std::vector<std::string> reasons;
    for (std::size_t verdict = 0; verdict < kVerdictKinds; ++verdict) {
        const std::uint64_t count = counts[verdict];
        if (verdict == static_cast<std::size_t>(Verdict::kAccepted) || count == 0) {
            continue;
        }
        rejected += count;
        reasons.push_back(verdict_text(static_cast<Verdict>(verdict)) + ": " +
                          std::to_string(count));
    }
    return "rejected " + std::to_string(rejected) + listed(reasons);
}

std::string describe_message(const Frame& frame) {
    std::string text = command_text(frame.command) + ", length " + std::to_string(frame.length);
    if (frame.length > 0) {
        text += ", payload " + hex_preview(frame.payload, frame.length);
    }
    // Each reader returns an empty optional for a frame that is not its message, so at most one of
    // the two adds fields.
    if (const auto device = read_online_check(frame)) {
        text += ", device " + ipv4_text(*device);
    } else if (const auto ack = read_reg_ack(frame)) {
        text += ", device " + ipv4_text(ack->device) + ", code " + format("0x%02x", ack->code) +
                ", value " + format("0x%08x", ack->value);
    } else if (command_name(frame.command) != nullptr) {
        text += ", unexpected payload size";
    }
    return text;
}

std::string describe_datagram(const std::uint8_t* data, std::size_t size) {
    Frame frame{};
    const Verdict verdict = check_datagram(data, size, frame);
    if (verdict == Verdict::kAccepted) {
        return describe_message(frame) + ", checksum ok (" + checksum_text(frame) + ")";
    }
    const std::string rejected = "rejected, " + verdict_text(verdict);
    // Here the frame is parsed, so the line gives both checksums and still describes the message.
    if (verdict == Verdict::kBadChecksum) {
        return rejected + " (" + checksum_text(frame) + ", expected " +
               format("0x%02x", frame.expected_checksum) + "): " + describe_message(frame);
    }
    // Nothing to count or preview.
    if (verdict == Verdict::kEmpty) {
        return rejected;
    }
    return rejected + ", " + byte_count(size) + ": " + hex_preview(data, size);
}

void add_message_json(JsonObject& object, const Frame& frame) {
    object.add("command", std::uint64_t{frame.command})
        .add("length", std::uint64_t{frame.length})
        .add("payload", hex_digits(frame.payload, frame.length));
    const char* name = command_name(frame.command);
    if (name != nullptr) {
        object.add("name", name);
    }
    if (const auto device = read_online_check(frame)) {
        object.add("device", ipv4_text(*device));
    } else if (const auto ack = read_reg_ack(frame)) {
        object.add("device", ipv4_text(ack->device))
            .add("code", std::uint64_t{ack->code})
            .add("value", std::uint64_t{ack->value});
    } else if (name != nullptr) {
        object.add_bool("unexpected_payload_size", true);
    }
}

void add_datagram_json(JsonObject& object, const std::uint8_t* data, std::size_t size) {
    Frame frame{};
    const Verdict verdict = check_datagram(data, size, frame);
    object.add("datagram", hex_digits(data, size)).add_bool("accepted", verdict == Verdict::kAccepted);
    if (verdict != Verdict::kAccepted) {
        object.add("rejected", verdict_text(verdict)).add("bytes", std::uint64_t{size});
    }
    if (verdict == Verdict::kAccepted || verdict == Verdict::kBadChecksum) {
        add_message_json(object, frame);
        object.add("checksum", std::uint64_t{frame.checksum});
    }
    if (verdict == Verdict::kBadChecksum) {
        object.add("expected_checksum", std::uint64_t{frame.expected_checksum});
    }
}

}  // namespace nodra::tools
