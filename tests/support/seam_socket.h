// A socket of the operating-system seam, opened and configured as the endpoint opens its own, for
// tests of the seam itself.
#ifndef NODRA_TESTS_SEAM_SOCKET_H
#define NODRA_TESTS_SEAM_SOCKET_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/udp_peer.h"
#include "transport/os.h"
#include "transport/pelk_socket.h"

namespace nodra::test {

// A socket opened as the endpoint opens one, on 127.0.0.1 at a free port, with its waker.
class SeamSocket {
public:
    explicit SeamSocket(os::Waiting waiting = os::Waiting::kBeforeReceive) {
        os::start_sockets();
        socket_ = os::open_udp_socket();
        os::configure_socket(socket_, RECV_QUEUE_BYTES);
        ready_ = os::bind_socket(socket_, kHostIP, 0) == 0 &&
                 os::create_waker(socket_, waiting, &waker_) == 0;
        port_ = os::bound_port(socket_);
    }
    ~SeamSocket() {
        os::close_socket(socket_);
        os::destroy_waker(waker_);
        os::stop_sockets();
    }
    SeamSocket(const SeamSocket&) = delete;
    SeamSocket& operator=(const SeamSocket&) = delete;

    bool ok() const { return ready_ && port_ != 0; }
    std::uint16_t port() const { return port_; }
    os::Socket handle() const { return socket_; }
    os::WaitResult wait(int timeout_ms) { return os::wait_readable(socket_, *waker_, timeout_ms); }
    void wake() { os::wake(*waker_); }

    // Waits for and takes datagrams until `count` have been taken or a wait times out.
    std::vector<os::ReceiveSlot> take(int count) {
        count = std::min(count, kSlots);
        std::vector<os::ReceiveSlot> taken;
        while (static_cast<int>(taken.size()) < count && wait(5000) == os::WaitResult::kReadable) {
            os::ReceiveSlot* const free = &slots_[taken.size()];
            const int got = os::receive_datagrams(socket_, free, count - static_cast<int>(taken.size()));
            taken.insert(taken.end(), free, free + got);
        }
        return taken;
    }

    const std::uint8_t* buffer(std::size_t slot) const { return buffers_[slot]; }

    // One receive_when_ready() into the slots, which it may reorder with their buffers.
    int take_when_ready(int count) {
        return os::receive_when_ready(socket_, *waker_, slots_, std::min(count, kSlots));
    }
    const os::ReceiveSlot& slot(std::size_t index) const { return slots_[index]; }

private:
    static constexpr int kSlots = 4;
    os::Socket socket_ = os::kNoSocket;
    os::Waker* waker_ = nullptr;
    bool ready_ = false;
    std::uint16_t port_ = 0;
    std::uint8_t buffers_[kSlots][RECV_BUFFER_SIZE] = {};
    os::ReceiveSlot slots_[kSlots] = {
        {buffers_[0], RECV_BUFFER_SIZE, 0, 0, false}, {buffers_[1], RECV_BUFFER_SIZE, 0, 0, false},
        {buffers_[2], RECV_BUFFER_SIZE, 0, 0, false}, {buffers_[3], RECV_BUFFER_SIZE, 0, 0, false}};
};

}  // namespace nodra::test

#endif
