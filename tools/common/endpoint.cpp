/*
 * Owns one UDP socket until destruction and moves whole datagrams through it as byte vectors. The
 * constructor starts the socket layer, and open() binds the socket and adds a waker when the
 * caller wants to wait. receive() waits on that waker and then takes the datagram through poll().
 * Failures to open or send come back as text, an empty string meaning success.
 */
#include "endpoint.h"

#include "output.h"

namespace nodra::tools {
namespace {

// Larger than any UDP datagram, so that nothing is cut.
constexpr std::size_t kReceiveCapacity = 65536;
constexpr int kReceiveQueueBytes = 1 << 20;

}  // namespace

Endpoint::Endpoint() : started_(nodra::os::start_sockets()) {}

Endpoint::~Endpoint() {
    // The waker was created on the socket, so it goes first. The socket layer stops last, and only
    // if this object started it.
    if (waker_ != nullptr) {
        nodra::os::destroy_waker(waker_);
    }
    nodra::os::close_socket(socket_);
    if (started_) {
        nodra::os::stop_sockets();
    }
}

std::string Endpoint::open(std::uint32_t ip, std::uint16_t port, bool waitable) {
    ip_ = ip;
    port_ = port;
    const std::string where = address_text(ip, port);
    socket_ = started_ ? nodra::os::open_udp_socket() : nodra::os::kNoSocket;
    if (socket_ == nodra::os::kNoSocket) {
        return "cannot open a UDP socket for " + where;
    }
    nodra::os::configure_socket(socket_, kReceiveQueueBytes);
    // A failure from here on leaves the socket in socket_, for the destructor to close.
    if (const int error = nodra::os::bind_socket(socket_, ip, port); error != 0) {
        const bool taken = nodra::os::classify_error(error) == nodra::os::ErrorKind::kAddressInUse;
        return "cannot bind " + where + ": " + system_error_text(error) +
               (taken ? "; another program has it (give another address with --local)" : "");
    }
    if (!waitable) {
        return {};
    }
    const int error =
        nodra::os::create_waker(socket_, nodra::os::Waiting::kBeforeReceive, &waker_);
    if (error != 0) {
        return "cannot wait for datagrams on " + where + ": " + system_error_text(error);
    }
    port_ = nodra::os::bound_port(socket_);
    return {};
}

std::string Endpoint::send(std::uint32_t ip, const Bytes& bytes) const {
    const auto length = static_cast<std::int32_t>(bytes.size());
    int error = 0;
    if (nodra::os::send_datagram(socket_, ip, port_, bytes.data(), length, &error) == length) {
        return {};
    }
    // A short send may leave no error code, hence the second text.
    return error != 0 ? system_error_text(error) : "the system sent only part of it";
}

std::optional<Received> Endpoint::receive(int timeout_ms) {
    // Dereferences the waker, so open() must have succeeded with `waitable`. Any result but
    // readable, a timeout included, gives nothing.
    if (nodra::os::wait_readable(socket_, *waker_, timeout_ms) !=
        nodra::os::WaitResult::kReadable) {
        return std::nullopt;
    }
    return poll();
}

std::optional<Received> Endpoint::poll() {
    // One buffer a thread: polling many endpoints that are mostly idle allocates nothing.
    thread_local Bytes buffer;
    buffer.resize(kReceiveCapacity);
    nodra::os::ReceiveSlot slot{buffer.data(), buffer.size(), 0, 0, false, 0};
    if (nodra::os::receive_datagrams(socket_, &slot, 1) != 1) {
        return std::nullopt;
    }
    // The bytes are copied out because the next poll() on this thread, from whichever endpoint,
    // reuses the buffer.
    return Received{Bytes(buffer.begin(), buffer.begin() + slot.length), slot.source_ip,
                    slot.source_port};
}

}  // namespace nodra::tools
