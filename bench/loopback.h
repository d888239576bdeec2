// Plain UDP sockets on loopback for the benchmarks, written against the operating system
// directly so that the loops the library is measured against share none of its code.
#ifndef NODRA_BENCH_LOOPBACK_H
#define NODRA_BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace nodra::bench {

inline sockaddr_in ipv4(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

// A UDP socket bound to ip:port (0: a free port), `type_flags` added to its type; or -1.
inline int bound_udp_socket(std::uint32_t ip, std::uint16_t port, int type_flags = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | type_flags, 0);
    const sockaddr_in address = ipv4(ip, port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port the socket is bound to, or 0.
inline std::uint16_t local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

}  // namespace nodra::bench

#endif
