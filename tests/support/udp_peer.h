// A simulated device for tests: a plain UDP socket on a loopback address, written against the
// operating system directly so that it checks the library rather than sharing its code.
#ifndef NODRA_TESTS_UDP_PEER_H
#define NODRA_TESTS_UDP_PEER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nodra::test {

using Bytes = std::vector<std::uint8_t>;

// Hosts and devices live on loopback only.
inline constexpr std::uint32_t kHostIP = 0x7F000001;     // 127.0.0.1
inline constexpr std::uint32_t kDeviceIP = 0x7F000002;   // 127.0.0.2
inline constexpr std::uint16_t kDevicePort = 40000;     // a sender port for handlers called directly
inline constexpr std::uint32_t kDevice2IP = 0x7F000003;  // 127.0.0.3
// Not any machine's address (TEST-NET-1): only ever bound to see the bind fail.
inline constexpr std::uint32_t kForeignIP = 0xC0000201;  // 192.0.2.1

struct Datagram {
    Bytes bytes;
    std::uint32_t source_ip;
    std::uint16_t source_port;
};

class UdpPeer {
public:
    // The bound socket behind a peer: on this process's own network stack, or held for it by a
    // peer host process (see peer_link.h).
    class Socket {
    public:
        virtual ~Socket() = default;
        virtual std::uint16_t port() const = 0;
        virtual bool send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) = 0;
        virtual std::optional<Datagram> receive(std::chrono::milliseconds timeout) = 0;
    };

    // Binds ip:port; port 0 takes any free port. ok() tells whether the bind succeeded.
    UdpPeer(std::uint32_t ip, std::uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return socket_ != nullptr; }
    std::uint32_t ip() const { return ip_; }
    std::uint16_t port() const { return port_; }

    bool send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) const;
    // The next datagram, or nothing after `timeout`.
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;
    // Everything that arrives until `quiet` passes without a datagram.
    std::vector<Datagram> receive_until_quiet(std::chrono::milliseconds quiet) const;

private:
    std::unique_ptr<Socket> socket_;
    std::uint32_t ip_;
    std::uint16_t port_ = 0;
};

// Binds a device on deviceIP to a free port, then calls open(port) for the host side on that
// same port number; tries again with another port if the host side cannot bind it. Returns
// the device, or null after several failures.
std::unique_ptr<UdpPeer> device_with_host(std::uint32_t deviceIP,
                                        const std::function<bool(std::uint16_t)>& open);

// Polls `done` until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sleeps for at least `duration`, also below a millisecond, where std::this_thread::sleep_for
// of mingw-w64 returns at once.
void pause_for(std::chrono::microseconds duration);

// The number of open file descriptors (on Windows: handles) and threads of this process.
int open_descriptor_count();
int thread_count();

// The thread count once ended threads are gone from it: a joined thread can still be listed for
// a moment after the join returns, so this waits (up to `timeout`) while the count is above
// `expected`. A thread really left running keeps it above.
inline int settled_thread_count(int expected,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    eventually([expected] { return thread_count() <= expected; }, timeout);
    return thread_count();
}

// The platform's error codes for a bind to a port already bound on that address, for a bind to
// an address that is not this machine's, for a datagram too long to send, and for a send the
// full send queue of a non-blocking socket refused.
extern const int kAddressInUse;
extern const int kAddressNotAvailable;
extern const int kMessageTooLong;
extern const int kWouldBlock;

// Whether this process's network stack refuses to bind an address that is not the machine's.
// Linux and Windows do; Wine binds it to 0.0.0.0 instead, so the bind error cannot be seen there.
bool foreign_bind_fails();
inline constexpr const char* kForeignBindSkip =
    "binding an address that is not this machine's succeeds here (Wine binds 0.0.0.0 instead), "
    "so there is no bind error to see";

}  // namespace nodra::test

#endif
