#include "support/socket_queue.h"

#include <arpa/inet.h>

#include <cstdio>

namespace nodra::test {
namespace {

// One pass over the kernel's table of UDP sockets.
std::optional<SocketQueue> look_up(unsigned wanted_ip, std::uint16_t port) {
    std::FILE* table = std::fopen("/proc/net/udp", "r");
    if (table == nullptr) {
        return std::nullopt;
    }
    char line[512];
    std::optional<SocketQueue> found;
    // The first line is the heading.
    bool more = std::fgets(line, sizeof line, table) != nullptr;
    while (more && !found) {
        more = std::fgets(line, sizeof line, table) != nullptr;
        unsigned local_ip = 0;
        unsigned local_port = 0;
        unsigned long queued = 0;
        unsigned long long drops = 0;
        // sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ref pointer drops
        if (more &&
            std::sscanf(line,
                        " %*d: %8X:%4X %*8X:%*4X %*2X %*8X:%8lX %*2X:%*8X %*8X %*u %*d %*u "
                        "%*d %*s %llu",
                        &local_ip, &local_port, &queued, &drops) == 4 &&
            local_ip == wanted_ip && local_port == port) {
            found = SocketQueue{queued, drops};
        }
    }
    std::fclose(table);
    return found;
}

}  // namespace

std::optional<SocketQueue> socket_queue(std::uint32_t ip, std::uint16_t port) {
    // The address is printed as the 32-bit word in network order, read as a host integer.
    const unsigned wanted_ip = htonl(ip);
    // The table is read in pieces, and a socket opened or closed by anyone between two pieces
    // can make another one go missing from that pass; a socket that exists shows in the next.
    for (int pass = 0; pass < 5; ++pass) {
        if (const auto found = look_up(wanted_ip, port)) {
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace nodra::test
