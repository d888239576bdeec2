// The datagram endpoint on real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/recorders.h"
#include "support/udp_peer.h"
#include "transport/os.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// An endpoint on 127.0.0.1 and a device on 127.0.0.2, both on the same port number.
struct Pair {
    std::unique_ptr<RecordingEndpoint> endpoint;
    std::unique_ptr<UdpPeer> device;
};

Pair open_pair() {
    Pair pair;
    pair.device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
        pair.endpoint = std::make_unique<RecordingEndpoint>();
        return pair.endpoint->Open(kHostIP, port) == 0;
    });
    return pair;
}

Bytes numbered(std::size_t size, std::uint32_t number) {
    Bytes bytes(size, 0x5A);
    for (std::size_t i = 0; i < 4 && i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    return bytes;
}

TEST(Endpoint, AddressZeroIsRefusedAndCreatesNothing) {
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    {
        RecordingEndpoint endpoint;
        EXPECT_EQ(endpoint.Open(0, 40000), -1);
        EXPECT_EQ(open_descriptor_count(), descriptors);
        EXPECT_EQ(thread_count(), threads);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Opens an endpoint whose bind fails: it reports the bind's error code, starts no worker, and
// its destruction closes the socket.
void expect_bind_failure(std::uint32_t ip, std::uint16_t port, int error) {
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    {
        RecordingEndpoint endpoint;
        EXPECT_EQ(endpoint.Open(ip, port), error);
        EXPECT_EQ(thread_count(), threads) << "no worker after a failed bind";
    }
    EXPECT_EQ(open_descriptor_count(), descriptors) << "socket left open";
}

TEST(Endpoint, BindToTakenPortReturnsErrorCodeAndDestroyClosesSocket) {
    UdpPeer taken(kHostIP, 0);
    ASSERT_TRUE(taken.ok());
    expect_bind_failure(kHostIP, taken.port(), kAddressInUse);
}

TEST(Endpoint, BindToAddressNotOfThisMachineReturnsErrorCodeAndDestroyClosesSocket) {
    if (!foreign_bind_fails()) {
        GTEST_SKIP() << kForeignBindSkip;
    }
    expect_bind_failure(kForeignIP, 40000, kAddressNotAvailable);
}

TEST(Endpoint, HandsOnDatagramWithSenderInHostOrder) {
    Pair pair = open_pair();
    ASSERT_TRUE(pair.device);
    const Bytes sent = {0x01, 0x02, 0x03};
    ASSERT_TRUE(pair.device->send_to(kHostIP, pair.device->port(), sent));
    ASSERT_TRUE(eventually([&] { return pair.endpoint->received.size() == 1; }));
    const Datagram got = pair.endpoint->received.entries().at(0);
    EXPECT_EQ(got.bytes, sent);
    EXPECT_EQ(got.source_ip, 0x7F000002u);
}

TEST(Endpoint, OnlyDatagramsThatFitTheBufferWholeAreHandedOn) {
    Pair pair = open_pair();
    ASSERT_TRUE(pair.device);
    const std::uint16_t port = pair.device->port();
    const Bytes fits = numbered(RECV_BUFFER_SIZE, 1);
    const Bytes marker = numbered(4, 99);
    ASSERT_TRUE(pair.device->send_to(kHostIP, port, Bytes{}));
    ASSERT_TRUE(pair.device->send_to(kHostIP, port, numbered(RECV_BUFFER_SIZE + 1, 2)));
    ASSERT_TRUE(pair.device->send_to(kHostIP, port, fits));
    ASSERT_TRUE(pair.device->send_to(kHostIP, port, numbered(65507, 3)));
    ASSERT_TRUE(pair.device->send_to(kHostIP, port, marker));
    // Datagrams arrive in order, so once the marker is in, everything before it was decided.
    ASSERT_TRUE(eventually([&] {
        const auto got = pair.endpoint->received.entries();
        return !got.empty() && got.back().bytes == marker;
    }));
    const auto got = pair.endpoint->received.entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, fits);
    EXPECT_EQ(got[1].bytes, marker);
}

TEST(Endpoint, HandsOnQueuedDatagramsInArrivalOrder) {
    Pair pair = open_pair();
    ASSERT_TRUE(pair.device);
    // Few enough to fit the socket's queue even if the worker does not run meanwhile.
    constexpr std::uint32_t kCount = 500;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(pair.device->send_to(kHostIP, pair.device->port(), numbered(23, i)));
    }
    ASSERT_TRUE(eventually([&] { return pair.endpoint->received.size() == kCount; }));
    const auto got = pair.endpoint->received.entries();
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i].bytes, numbered(23, i)) << i;
    }
}

TEST(Endpoint, SendsToPeerOnItsOwnPortNumber) {
    Pair pair = open_pair();
    ASSERT_TRUE(pair.device);
    // The peer talks from another port; replies still go to the endpoint's port number.
    UdpPeer elsewhere(kDeviceIP, 0);
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_TRUE(elsewhere.send_to(kHostIP, pair.device->port(), {0x42}));
    ASSERT_TRUE(eventually([&] { return pair.endpoint->received.size() == 1; }));

    const Bytes reply = {0x11, 0x22, 0x33};
    EXPECT_EQ(pair.endpoint->SendTo(kDeviceIP, reply.data(), 3), 3);
    const auto got = pair.device->receive(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, reply);
    EXPECT_EQ(got->source_ip, kHostIP);
    EXPECT_EQ(got->source_port, pair.device->port());
    EXPECT_FALSE(elsewhere.receive(100ms));
}

TEST(Endpoint, SendsNothingForEmptyOrNegativeLength) {
    Pair pair = open_pair();
    ASSERT_TRUE(pair.device);
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(pair.endpoint->SendTo(kDeviceIP, data.data(), 0), 0);
    EXPECT_EQ(pair.endpoint->SendTo(kDeviceIP, data.data(), -1), 0);
    EXPECT_FALSE(pair.device->receive(100ms));
}

TEST(Endpoint, DestroyEndsWorkerAndClosesSocket) {
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    {
        Pair pair = open_pair();
        ASSERT_TRUE(pair.device);
        EXPECT_EQ(thread_count(), threads + 1);
        // Destroyed while idle, with the device still bound.
        pair.endpoint.reset();
        EXPECT_EQ(settled_thread_count(threads), threads);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Between one round's close and the next open the port is free, and a test running beside this
// one may bind it for a moment through port 0. A socket this test leaked would hold the port
// for good, which the retries up to a deadline and the final check still report. Returns the last
// Open's result; each endpoint is destroyed at once.
int open_and_destroy(std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        RecordingEndpoint endpoint;
        const int result = endpoint.Open(kHostIP, port);
        if (result == 0 || os::classify_error(result) != os::ErrorKind::kAddressInUse ||
            std::chrono::steady_clock::now() > deadline) {
            return result;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Endpoint, OpenedAndDestroyedAtOnceLeavesNothingBehind) {
    // Another address of the loopback net, so the probe keeps its own port.
    UdpPeer probe(kDevice2IP, 0);
    ASSERT_TRUE(probe.ok());
    const std::uint16_t port = probe.port();
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(open_and_destroy(port), 0) << round;
    }
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // The port is free again on that address.
    EXPECT_TRUE(UdpPeer(kHostIP, port).ok());
}

}  // namespace
}  // namespace nodra::test
