// What the subcommands that open a session through the C interface say when a call on it fails,
// and the JSON of a frame the session delivered.
#ifndef NODRA_TOOLS_NODRA_SESSION_TEXT_H
#define NODRA_TOOLS_NODRA_SESSION_TEXT_H

#include <nodra/nodra.h>

#include <cstdint>
#include <string>

#include "frame_text.h"
#include "output.h"

namespace nodra::tools {

// A failed call's reason: the library's text, and the system's code behind it when the library
// has none of its own for it; for the address 0.0.0.0 (`local_ip`), why a session refuses it.
std::string session_failure_text(const nodra_session* session, int result, std::uint32_t local_ip);

// The "frame" event of a delivered frame: its message (add_message_json()), then "local_ip",
// "source_ip" and "source_port".
JsonObject frame_event(WallClock::time_point time, const Frame& frame, std::uint32_t local_ip,
                       std::uint32_t source_ip, std::uint16_t source_port);

// The session's counters as the public header lists them (NODRA_COUNTER_LIST): each field's name
// and what it counts.
struct SessionCounter {
    const char* name;
    std::uint64_t nodra_stats::*field;
    const char* meaning;
};
#define NODRA_TOOLS_SESSION_COUNTER(field, meaning) {#field, &nodra_stats::field, meaning},
inline constexpr SessionCounter kSessionCounters[] = {
    NODRA_COUNTER_LIST(NODRA_TOOLS_SESSION_COUNTER)};
#undef NODRA_TOOLS_SESSION_COUNTER

}  // namespace nodra::tools

#endif
