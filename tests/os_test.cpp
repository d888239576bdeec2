// The operating-system seam on real loopback sockets: what the endpoint relies on from the
// platform file built here.
#include <gtest/gtest.h>

#include "support/seam_socket.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

TEST(OsSeam, OversizedDatagramIsFlaggedAndTheOnesAroundItAreTaken) {
    SeamSocket socket;
    ASSERT_TRUE(socket.ok());
    UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    const Bytes whole(RECV_BUFFER_SIZE, 0xC3);
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), {1, 2, 3}));
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), Bytes(RECV_BUFFER_SIZE + 1, 0xB2)));
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), whole));

    const auto slots = socket.take(3);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].length, 3);
    EXPECT_FALSE(slots[0].truncated);
    EXPECT_EQ(slots[0].source_ip, kDeviceIP);
    EXPECT_TRUE(slots[1].truncated);
    EXPECT_EQ(slots[2].length, static_cast<std::int32_t>(RECV_BUFFER_SIZE));
    EXPECT_FALSE(slots[2].truncated);
    EXPECT_EQ(Bytes(socket.buffer(2), socket.buffer(2) + RECV_BUFFER_SIZE), whole);
}

TEST(OsSeam, WaitEndsOnDatagramAndNotAgainOnceItIsTaken) {
    SeamSocket socket;
    ASSERT_TRUE(socket.ok());
    EXPECT_EQ(socket.wait(20), os::WaitResult::kTimedOut);
    UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), {0x42}));
    ASSERT_EQ(socket.take(1).size(), 1u);
    // Readiness must not outlast what was queued, or the worker's loop would spin.
    EXPECT_EQ(socket.wait(20), os::WaitResult::kTimedOut);
}

TEST(OsSeam, WakeEndsEveryLaterWaitAndWinsOverAWaitingDatagram) {
    SeamSocket socket;
    ASSERT_TRUE(socket.ok());
    UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), {0x42}));
    socket.wake();
    EXPECT_EQ(socket.wait(5000), os::WaitResult::kWoken);
    EXPECT_EQ(socket.wait(0), os::WaitResult::kWoken);
}

}  // namespace
}  // namespace nodra::test
