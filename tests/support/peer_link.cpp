#include "support/peer_link.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

namespace nodra::test::peer {
namespace {

constexpr std::size_t kHeaderSize = 15;
// Far above any datagram; a longer length can only be a broken stream.
constexpr std::uint32_t kMaxData = 1 << 20;
// How long the peer host may take beyond a receive's own timeout before it counts as gone.
constexpr std::chrono::seconds kAnswerGrace{10};

void put(std::uint8_t*& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        *out++ = static_cast<std::uint8_t>(value >> shift);
    }
}

std::uint32_t take(const std::uint8_t*& in, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | *in++;
    }
    return value;
}

std::uint16_t host_port() {
    const char* text = std::getenv(kPortVariable);
    if (text == nullptr) {
        return 0;
    }
    const unsigned long port = std::strtoul(text, nullptr, 10);
    return port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

class HostedUdp final : public UdpPeer::Socket {
public:
    explicit HostedUdp(net::Handle connection) : connection_(connection) {}
    ~HostedUdp() override { net::close(connection_); }

    // Binds the device socket at the peer host; false when it could not.
    bool bind(std::uint32_t ip, std::uint16_t port) {
        Message answer;
        if (!exchange({Kind::kBind, ip, port, 0, {}}, answer, kAnswerGrace) ||
            answer.kind != Kind::kOk) {
            return false;
        }
        port_ = answer.port;
        return true;
    }

    std::uint16_t port() const override { return port_; }

    bool send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) override {
        Message answer;
        return exchange({Kind::kSend, ip, port, 0, bytes}, answer, kAnswerGrace) &&
               answer.kind == Kind::kOk;
    }

    std::optional<Datagram> receive(std::chrono::milliseconds timeout) override {
        Message answer;
        const auto wait = static_cast<std::uint32_t>(timeout.count());
        if (!exchange({Kind::kReceive, 0, 0, wait, {}}, answer, timeout + kAnswerGrace) ||
            answer.kind != Kind::kDatagram) {
            return std::nullopt;
        }
        return Datagram{std::move(answer.data), answer.ip, answer.port};
    }

private:
    // One request and its answer at a time, whichever threads use the device.
    bool exchange(const Message& request, Message& answer, std::chrono::milliseconds limit) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return write_message(connection_, request) && net::readable_within(connection_, limit) &&
               read_message(connection_, answer);
    }

    net::Service service_;  // first: outlives the connection
    net::Handle connection_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
};

}  // namespace

bool write_message(net::Handle connection, const Message& message) {
    Bytes buffer(kHeaderSize + message.data.size());
    std::uint8_t* out = buffer.data();
    put(out, static_cast<std::uint32_t>(message.kind), 1);
    put(out, message.ip, 4);
    put(out, message.port, 2);
    put(out, message.value, 4);
    put(out, static_cast<std::uint32_t>(message.data.size()), 4);
    std::copy(message.data.begin(), message.data.end(), out);
    // One write, so that the peer never waits for a second part.
    return net::send_all(connection, buffer.data(), buffer.size());
}

bool read_message(net::Handle connection, Message& message) {
    std::uint8_t header[kHeaderSize];
    if (!net::receive_exact(connection, header, sizeof header)) {
        return false;
    }
    const std::uint8_t* in = header;
    message.kind = static_cast<Kind>(take(in, 1));
    message.ip = take(in, 4);
    message.port = static_cast<std::uint16_t>(take(in, 2));
    message.value = take(in, 4);
    const std::uint32_t length = take(in, 4);
    if (length > kMaxData) {
        return false;
    }
    message.data.resize(length);
    return net::receive_exact(connection, message.data.data(), length);
}

bool hosts(std::uint32_t ip) { return ip != kHostIP && host_port() != 0; }

std::unique_ptr<UdpPeer::Socket> open_hosted_udp(std::uint32_t ip, std::uint16_t port) {
    // The service is held before the connection is made and by the device after.
    const net::Service service;
    const net::Handle connection = net::connect_loopback(host_port());
    if (connection == net::kNoHandle) {
        return nullptr;
    }
    auto socket = std::make_unique<HostedUdp>(connection);
    if (!socket->bind(ip, port)) {
        return nullptr;
    }
    return socket;
}

}  // namespace nodra::test::peer
