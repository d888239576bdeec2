// The bridge's MQTT topics under one prefix: where each frame is published, where messages to
// send to devices arrive, and the status and counters of the bridge.
#ifndef NODRA_TOOLS_BRIDGE_TOPICS_H
#define NODRA_TOOLS_BRIDGE_TOPICS_H

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nodra::tools {

// A device and a command, read from a send topic.
struct SendTarget {
    std::uint32_t device;
    std::uint16_t command;
};

class Topics {
public:
    explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}

    const std::string& prefix() const { return prefix_; }
    // PREFIX/frames/DEVICE/CMD: the sender's dotted address and four hex digits.
    std::string frame(std::uint32_t source_ip, std::uint16_t command) const;
    // PREFIX/send/#, so that a message on a malformed send topic is seen and refused.
    std::string send_filter() const { return prefix_ + "/send/#"; }
    std::string status() const { return prefix_ + "/status"; }
    std::string stats() const { return prefix_ + "/stats"; }

    // The device and command of PREFIX/send/DEVICE/CMD (DEVICE a.b.c.d, CMD four hex digits),
    // or why the topic is not one.
    std::variant<SendTarget, std::string> send_target(const std::string& topic) const;

private:
    std::string prefix_;
};

// Why `prefix` cannot be a topic prefix (empty, a wildcard, a trailing '/'), or
// nothing when it can.
std::optional<std::string> topic_prefix_problem(const std::string& prefix);

}  // namespace nodra::tools

#endif
