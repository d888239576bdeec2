// The operating-system seam on real loopback sockets: what the endpoint relies on from the
// platform file built here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/seam_socket.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// A seam socket and a device on 127.0.0.2 that sends to it.
class OsSeam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socket.ok());
        ASSERT_TRUE(device.ok());
    }
    bool send(const Bytes& bytes) { return device.send_to(kHostIP, socket.port(), bytes); }

    SeamSocket socket;
    UdpPeer device{kDeviceIP, 0};
};

TEST_F(OsSeam, OversizedDatagramIsFlaggedAndTheOnesAroundItAreTaken) {
    const Bytes whole(RECV_BUFFER_SIZE, 0xC3);
    ASSERT_TRUE(send({1, 2, 3}));
    ASSERT_TRUE(send(Bytes(RECV_BUFFER_SIZE + 1, 0xB2)));
    ASSERT_TRUE(send(whole));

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

TEST_F(OsSeam, WaitEndsOnDatagramAndNotAgainOnceItIsTaken) {
    EXPECT_EQ(socket.wait(20), os::WaitResult::kTimedOut);
    ASSERT_TRUE(send({0x42}));
    ASSERT_EQ(socket.take(1).size(), 1u);
    // Readiness must not outlast what was queued, or the worker's loop would spin.
    EXPECT_EQ(socket.wait(20), os::WaitResult::kTimedOut);
}

TEST_F(OsSeam, WakeEndsEveryLaterWaitAndWinsOverAWaitingDatagram) {
    ASSERT_TRUE(send({0x42}));
    socket.wake();
    EXPECT_EQ(socket.wait(5000), os::WaitResult::kWoken);
    EXPECT_EQ(socket.wait(0), os::WaitResult::kWoken);
}

// The worker's receive takes what is queued, an empty datagram among it with its sender, and a
// wake ends it while it waits for more, and every one after it.
TEST(OsSeamInReceive, TakesWhatIsQueuedAndAWakeEndsItsWait) {
    SeamSocket socket(os::Waiting::kInReceive);
    const UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(device.ok());
    const Bytes sent[] = {{0x01}, {}, {0x02, 0x02}};
    for (const Bytes& bytes : sent) {
        ASSERT_TRUE(device.send_to(kHostIP, socket.port(), bytes));
    }
    std::vector<os::ReceiveSlot> taken;
    for (int call = 0; call < 3 && taken.size() < 3; ++call) {
        const int got = socket.take_when_ready(3 - static_cast<int>(taken.size()));
        for (int i = 0; i < got; ++i) {
            taken.push_back(socket.slot(static_cast<std::size_t>(i)));
        }
    }
    ASSERT_EQ(taken.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(taken[i].length, static_cast<std::int32_t>(sent[i].size())) << i;
        EXPECT_EQ(taken[i].source_ip, kDeviceIP) << i;
        EXPECT_FALSE(taken[i].truncated) << i;
    }

    std::atomic<int> result{-1};
    std::thread receiver([&] { result = socket.take_when_ready(1); });
    // Either way round the wake ends it; the pause lets it be waiting first, most times.
    std::this_thread::sleep_for(20ms);
    socket.wake();
    receiver.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(socket.take_when_ready(1), 0);
}

}  // namespace
}  // namespace nodra::test
