// What BSD sockets and Windows Sockets spell alike, for the platform files of the seam alone:
// IPv4 socket addresses, binding, and the bound port. A platform file includes its own socket
// headers first; Handle is its socket type, Length its type for address lengths.
#ifndef NODRA_TRANSPORT_OS_IPV4_H
#define NODRA_TRANSPORT_OS_IPV4_H

#include <cstdint>

namespace nodra::os::ipv4 {

inline sockaddr_in address(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(ip);
    return result;
}

// The sender's address in host order, or 0 when `source` holds no IPv4 address.
template <typename Length>
std::uint32_t source_of(const sockaddr_in& source, Length length) {
    if (length < static_cast<Length>(sizeof(sockaddr_in)) || source.sin_family != AF_INET) {
        return 0;
    }
    return ntohl(source.sin_addr.s_addr);
}

// The sender's port in host order, or 0 when `source` holds no IPv4 address.
template <typename Length>
std::uint16_t source_port_of(const sockaddr_in& source, Length length) {
    if (length < static_cast<Length>(sizeof(sockaddr_in)) || source.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(source.sin_port);
}

// Whether `ip` is the broadcast address of the network of `address` and `mask` (host order). From
// the address and its mask, as loopback's network has one but no broadcast flag; a /31 or /32
// network has none.
inline bool is_broadcast_of(std::uint32_t ip, std::uint32_t address, std::uint32_t mask) {
    return (mask & 0x3u) == 0 && ip == (address | ~mask);
}

// False when the bind failed; the platform's last error tells why.
template <typename Handle>
bool bind(Handle handle, std::uint32_t ip, std::uint16_t port) {
    const sockaddr_in local = address(ip, port);
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// The local port the socket is bound to, or 0.
template <typename Length, typename Handle>
std::uint16_t bound_port(Handle handle) {
    sockaddr_in local{};
    Length length = sizeof local;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

}  // namespace nodra::os::ipv4

#endif
