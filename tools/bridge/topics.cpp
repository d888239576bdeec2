#include "topics.h"

#include "frame_text.h"
#include "input_text.h"

namespace nodra::tools {
namespace {

constexpr std::size_t kCommandDigits = 4;

std::optional<std::uint16_t> command_level(const std::string& level) {
    if (level.size() != kCommandDigits) {
        return std::nullopt;
    }
    const auto value = level.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos
                           ? parse_hex_number(level, 0xFFFF)
                           : std::nullopt;
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::string Topics::frame(std::uint32_t source_ip, std::uint16_t command) const {
    return prefix_ + "/frames/" + ipv4_text(source_ip) + "/" + command_digits(command);
}

std::variant<SendTarget, std::string> Topics::send_target(const std::string& topic) const {
    const std::string head = prefix_ + "/send/";
    const std::string expected = "the topic is not " + head + "DEVICE/CMD";
    if (topic.compare(0, head.size(), head) != 0) {
        return expected;
    }
    const std::string rest = topic.substr(head.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) {
        return expected;
    }
    const std::string device_level = rest.substr(0, slash);
    const std::string command_text = rest.substr(slash + 1);
    const auto device = parse_ipv4(device_level);
    if (!device) {
        return "'" + device_level + "' is not a device address (a.b.c.d)";
    }
    const auto command = command_level(command_text);
    if (!command) {
        return "'" + command_text + "' is not a command (four hex digits)";
    }
    return SendTarget{*device, *command};
}

std::optional<std::string> topic_prefix_problem(const std::string& prefix) {
    if (prefix.empty()) {
        return "the topic prefix is empty";
    }
    if (prefix.find_first_of("+#") != std::string::npos) {
        return "the topic prefix has a wildcard (+ or #)";
    }
    if (prefix.back() == '/') {
        return "the topic prefix ends with '/'";
    }
    return std::nullopt;
}

}  // namespace nodra::tools
