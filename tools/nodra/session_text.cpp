/*
 * Builds the text for a failed session call and the JSON event for a delivered frame, as two
 * independent functions that share no state.
 */
#include "session_text.h"

namespace nodra::tools {

std::string session_failure_text(const nodra_session* session, int result, std::uint32_t local_ip) {
    std::string text = nodra_strerror(result);
    const int os_error = nodra_os_error(session);
    // Only these two results take the system's code; a code of 0 adds nothing, so no bare colon
    // trails the text.
    if (result == NODRA_EOS || result == NODRA_ESEND) {
        text += os_error != 0 ? ": " + system_error_text(os_error) : "";
    }
    if (result == NODRA_EINVAL && local_ip == 0) {
        text += ": the address 0.0.0.0 is refused, a session needs one of this machine's";
    }
    return text;
}

JsonObject frame_event(WallClock::time_point time, const Frame& frame, std::uint32_t local_ip,
                       std::uint32_t source_ip, std::uint16_t source_port) {
    JsonObject object = json_event(time, "frame");
    add_message_json(object, frame);
    // Addresses are added as text, the port as an integer widened without loss.
    object.add("local_ip", ipv4_text(local_ip))
        .add("source_ip", ipv4_text(source_ip))
        .add("source_port", std::uint64_t{source_port});
    return object;
}

}  // namespace nodra::tools
