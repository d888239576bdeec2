/*
 * Puts the tests' socket work behind one set of calls for BSD sockets and Windows Sockets. The
 * first #ifdef blocks settle the differences in handle types, error codes, waiting and send flags,
 * and the code after them is mostly shared. Addresses and ports come in and go out in host byte
 * order and are swapped only at the system calls. A UDP socket is opened, enlarged and bound in
 * one constructor, so open_local_udp() returns either a bound socket or null. Stream connections
 * are bare handles: their owner calls close() and, on Windows, must keep a Service alive for as
 * long as the handle is used.
 */
#include "support/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace nodra::test {

#ifdef _WIN32
// These are defined where the platform's socket headers are included, so that a test can compare
// an error code without including them.
const int kAddressInUse = WSAEADDRINUSE;
const int kAddressNotAvailable = WSAEADDRNOTAVAIL;
const int kMessageTooLong = WSAEMSGSIZE;
const int kWouldBlock = WSAEWOULDBLOCK;
#else
const int kAddressInUse = EADDRINUSE;
const int kAddressNotAvailable = EADDRNOTAVAIL;
const int kMessageTooLong = EMSGSIZE;
const int kWouldBlock = EAGAIN;
#endif

namespace net {

#ifdef _WIN32
const Handle kNoHandle = INVALID_SOCKET;
#else
const Handle kNoHandle = -1;
#endif

namespace {

// The differences between the two socket interfaces that matter here.
#ifdef _WIN32
using AddressLength = int;
using Length = int;  // of a buffer passed to send or receive
SOCKET native(Handle handle) { return static_cast<SOCKET>(handle); }
// Windows Sockets has no signals that break off a blocking call, so the retry loops below treat
// every error there as final.
bool interrupted() { return false; }
// A Windows fd_set lists the sockets themselves, whatever their values.
int wait_for_input(Handle handle, int timeout_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(handle), &readable);
    timeval limit{};
    // The limit is split because tv_usec must stay below one million: 1500 ms becomes 1 s and
    // 500000 microseconds.
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    // Windows ignores the first argument, which elsewhere is the highest descriptor plus one.
    return ::select(0, &readable, nullptr, nullptr, &limit);
}
constexpr int kSendFlags = 0;
#else
using AddressLength = socklen_t;
using Length = std::size_t;
int native(Handle handle) { return handle; }
bool interrupted() { return errno == EINTR; }
// poll rather than select: a peer host that serves a whole test run holds more than FD_SETSIZE
// descriptors, which a fd_set cannot name.
int wait_for_input(Handle handle, int timeout_ms) {
    pollfd watched{native(handle), POLLIN, 0};
    // poll reports a hang-up or an error without being asked to, so the result is above zero for
    // an ended connection too.
    return ::poll(&watched, 1, timeout_ms);
}
constexpr int kSendFlags = MSG_NOSIGNAL;  // a peer that went away must not end this process
#endif

Handle open_socket(int type, int protocol) {
#ifdef _WIN32
    const SOCKET socket = ::socket(AF_INET, type, protocol);
    return socket == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(socket);
#else
    // Close-on-exec: the peer host starts the test program and must not hand it its sockets.
    return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
#endif
}

// Takes host byte order and stores network order: 0x7F000001 becomes the bytes 127, 0, 0, 1.
sockaddr_in address_of(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

bool bind_to(Handle handle, std::uint32_t ip, std::uint16_t port) {
    const sockaddr_in address = address_of(ip, port);
    return ::bind(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Asks the system for the port, since after a bind to port 0 only the system knows which one it
// chose. The zeroed structure makes the answer 0 if the call fails.
std::uint16_t local_port(Handle handle) {
    sockaddr_in bound{};
    AddressLength length = sizeof bound;
    ::getsockname(native(handle), reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// The size passed on is that of the deduced type, so the value's type matters: these options take
// an int, and both callers pass one.
template <typename Option>
void set_option(Handle handle, int level, int name, Option value) {
    ::setsockopt(native(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

class LocalUdp final : public UdpPeer::Socket {
public:
    // The options are set before the bind, because datagrams can arrive from the moment the socket
    // has its port.
    LocalUdp(std::uint32_t ip, std::uint16_t port) : handle_(open_socket(SOCK_DGRAM, IPPROTO_UDP)) {
        if (handle_ == kNoHandle) {
            return;
        }
        // Room for everything a test sends back before it reads.
        set_option(handle_, SOL_SOCKET, SO_RCVBUF, 4 << 20);
#ifdef _WIN32
        // A device's own earlier send to a closed port must not fail its next receive.
        BOOL report_unreachable = FALSE;
        DWORD returned = 0;
        WSAIoctl(native(handle_), _WSAIOW(IOC_VENDOR, 12) /* SIO_UDP_CONNRESET */,
                 &report_unreachable, sizeof report_unreachable, nullptr, 0, &returned, nullptr,
                 nullptr);
#endif
        if (!bind_to(handle_, ip, port)) {
            close(handle_);
            // Without this the destructor would close the same handle a second time, and by then
            // the number may belong to another socket. It also makes ok() false.
            handle_ = kNoHandle;
            return;
        }
        port_ = local_port(handle_);
    }
    ~LocalUdp() override { close(handle_); }

    bool ok() const { return handle_ != kNoHandle; }
    std::uint16_t port() const override { return port_; }

    bool send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) override {
        const sockaddr_in address = address_of(ip, port);
        const auto sent = ::sendto(native(handle_), reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Length>(bytes.size()), 0,
                                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // A datagram is sent whole or not at all, so there is no loop here as in send_all().
        return sent >= 0 && static_cast<std::size_t>(sent) == bytes.size();
    }

    std::optional<Datagram> receive(std::chrono::milliseconds timeout) override {
        if (!readable_within(handle_, timeout)) {
            return std::nullopt;
        }
        // Larger than any UDP payload over IPv4 (65535 - 20 - 8 = 65507 bytes), so a datagram is
        // never cut short.
        Bytes buffer(70000);
        sockaddr_in source{};
        AddressLength length = sizeof source;
        const auto received = ::recvfrom(native(handle_), reinterpret_cast<char*>(buffer.data()),
                                         static_cast<Length>(buffer.size()), 0,
                                         reinterpret_cast<sockaddr*>(&source), &length);
        if (received < 0) {
            return std::nullopt;
        }
        // An empty datagram is valid: it gives a Datagram with no bytes, which differs from the
        // nullopt of a timeout or an error.
        buffer.resize(static_cast<std::size_t>(received));
        return Datagram{buffer, ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
    }

private:
    Service service_;  // first: started before the socket is opened, stopped after it is closed
    Handle handle_;
    std::uint16_t port_ = 0;
};

}  // namespace

#ifdef _WIN32
Service::Service() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
Service::~Service() {
    // Only a successful WSAStartup counts as a use, so only that one may be given back.
    if (started_) {
        WSACleanup();
    }
}
#else
Service::Service() : started_(true) {}
Service::~Service() = default;
#endif

std::unique_ptr<UdpPeer::Socket> open_local_udp(std::uint32_t ip, std::uint16_t port) {
    auto socket = std::make_unique<LocalUdp>(ip, port);
    if (!socket->ok()) {
        return nullptr;
    }
    return socket;
}

Handle connect_loopback(std::uint16_t port) {
    const Handle handle = open_socket(SOCK_STREAM, IPPROTO_TCP);
    if (handle == kNoHandle) {
        return kNoHandle;
    }
    const sockaddr_in address = address_of(kHostIP, port);
    if (::connect(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The handle has not reached the caller yet, so it has to be closed here or it would leak.
        close(handle);
        return kNoHandle;
    }
    set_no_delay(handle);
    return handle;
}

void set_no_delay(Handle handle) {
    // Every message waits for its answer: none may sit in the send queue for want of more.
    set_option(handle, IPPROTO_TCP, TCP_NODELAY, 1);
}

void close(Handle handle) {
    if (handle == kNoHandle) {
        return;
    }
#ifdef _WIN32
    ::closesocket(native(handle));
#else
    ::close(handle);
#endif
}

// The stream may accept only part of the data per call, so the loop moves on by what was sent. An
// interrupted call sent nothing and is repeated as it was. A length of 0 succeeds without any
// call.
bool send_all(Handle handle, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const auto sent = ::send(native(handle), reinterpret_cast<const char*>(data),
                                 static_cast<Length>(length), kSendFlags);
        if (sent < 0 && interrupted()) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_exact(Handle handle, std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const auto received =
            ::recv(native(handle), reinterpret_cast<char*>(data), static_cast<Length>(length), 0);
        if (received < 0 && interrupted()) {
            continue;
        }
        // Zero means that the peer closed its end. Bytes read before that stay in `data`, but the
        // message is incomplete, so the result is false.
        if (received <= 0) {
            return false;
        }
        data += received;
        length -= static_cast<std::size_t>(received);
    }
    return true;
}

bool readable_within(Handle handle, std::chrono::milliseconds timeout) {
    const int timeout_ms = static_cast<int>(timeout.count());
    int ready;
    // A signal ends the wait without an answer, so the wait is started again with the full
    // timeout.
    do {
        ready = wait_for_input(handle, timeout_ms);
    } while (ready < 0 && interrupted());
    return ready > 0;
}

}  // namespace net

bool foreign_bind_fails() {
    const net::Service service;
    const net::Handle handle = net::open_socket(SOCK_DGRAM, IPPROTO_UDP);
    // Port 0 rules out a port conflict, which leaves the address as the reason for a refused bind.
    const bool fails = !net::bind_to(handle, kForeignIP, 0);
    net::close(handle);
    return fails;
}

}  // namespace nodra::test
