#include "session_text.h"

#include "output.h"

namespace nodra::tools {

std::string session_failure_text(const nodra_session* session, int result, std::uint32_t local_ip) {
    std::string text = nodra_strerror(result);
    const int os_error = nodra_os_error(session);
    if (result == NODRA_EOS || result == NODRA_ESEND) {
        text += os_error != 0 ? ": " + system_error_text(os_error) : "";
    }
    if (result == NODRA_EINVAL && local_ip == 0) {
        text += ": the address 0.0.0.0 is refused, a session needs one of this machine's";
    }
    return text;
}

}  // namespace nodra::tools
