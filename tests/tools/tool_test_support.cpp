/*
 * Runs the tool as a child process through a quoted shell command and prepares what such a run
 * needs: a port that several loopback addresses can share, and output cut into lines.
 */
#include "tool_test_support.h"

#include <sstream>

#include "support/udp_peer.h"

namespace nodra::test {

std::string nodra_command(const std::string& arguments) {
    return quoted(NODRA_TOOL) + " " + arguments;
}

std::uint16_t free_tool_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Stays bound while the other addresses are tried on its port, then closes on return.
        // After 20 failed attempts the result is 0.
        const UdpPeer host(kHostIP, 0);
        if (!host.ok()) {
            continue;
        }
        bool all_free = true;
        for (std::uint32_t ip = kDeviceIP; ip <= kHostIP + 4 && all_free; ++ip) {
            all_free = UdpPeer(ip, host.port()).ok();
        }
        if (all_free) {
            return host.port();
        }
    }
    return 0;
}

std::string without_time(const std::string& line) {
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::unique_ptr<ChildProcess> start_host(const std::string& arguments, std::string& first_line) {
    auto host = std::make_unique<ChildProcess>(nodra_command("host " + arguments),
                                               kToolLimitSeconds);
    // A child that gives no line leaves `first_line` empty; the process is still handed back.
    first_line = host->read_line().value_or("");
    return host;
}

}  // namespace nodra::test
