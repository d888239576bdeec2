// What the subcommands that open a session through the C interface say when a call on it fails.
#ifndef NODRA_TOOLS_NODRA_SESSION_TEXT_H
#define NODRA_TOOLS_NODRA_SESSION_TEXT_H

#include <nodra/nodra.h>

#include <cstdint>
#include <string>

namespace nodra::tools {

// A failed call's reason: the library's text, and the system's code behind it when the library
// has none of its own for it; for the address 0.0.0.0 (`local_ip`), why a session refuses it.
std::string session_failure_text(const nodra_session* session, int result, std::uint32_t local_ip);

}  // namespace nodra::tools

#endif
