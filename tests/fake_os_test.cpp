// The endpoint, session and handle over an in-memory operating system: resource pairing and
// the failure paths real sockets seldom take.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "fakes/os_fake.h"
#include <nodra/nodra_interface.h>
#include "support/handles.h"
#include "support/recorders.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 40000;

class FakeOs : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// Every start of the socket service is matched by one stop, every socket, waker and thread
// taken is given back, whichever way Open ended.
void expect_all_released(const char* name) {
    const fake::Counts c = fake::counts();
    EXPECT_EQ(c.sockets_started, c.sockets_stopped) << name;
    EXPECT_EQ(c.sockets_opened, c.sockets_closed) << name;
    EXPECT_EQ(c.wakers_created, c.wakers_destroyed) << name;
    EXPECT_EQ(c.threads_started, c.threads_joined) << name;
}

TEST_F(FakeOs, OpenOutcomesAndWhatTheyTake) {
    struct Case {
        const char* name;
        std::uint32_t ip;
        void (*arrange)();
        std::optional<std::int32_t> result;  // the error given, or nothing: any failure
        int sockets_started;
        int threads_started;
    };
    const Case cases[] = {
        {"success", kHostIP, [] {}, 0, 1, 1},
        {"address zero", 0, [] {}, -1, 0, 0},
        {"bind fails", kHostIP, [] { fake::fail_bind(EADDRINUSE); }, EADDRINUSE, 1, 0},
        {"no socket", kHostIP, [] { fake::fail_socket_open(true); }, std::nullopt, 1, 0},
        // A start that failed is not cleaned up: that would end a start the host made itself.
        {"socket service does not start", kHostIP, [] { fake::fail_socket_start(true); },
         std::nullopt, 0, 0},
        {"no waker", kHostIP, [] { fake::fail_waker(EMFILE); }, EMFILE, 1, 0},
        // Reported as a failure, not as an open endpoint that never receives.
        {"no worker thread", kHostIP, [] { fake::fail_thread_start(EAGAIN); }, EAGAIN, 1, 0},
    };
    for (const auto& c : cases) {
        fake::reset();
        c.arrange();
        {
            RecordingEndpoint endpoint;
            const std::int32_t result = endpoint.Open(c.ip, kPort);
            if (c.result) {
                EXPECT_EQ(result, *c.result) << c.name;
            } else {
                EXPECT_NE(result, 0) << c.name;
            }
            EXPECT_EQ(fake::counts().sockets_started, c.sockets_started) << c.name;
            EXPECT_EQ(fake::counts().threads_started, c.threads_started) << c.name;
        }
        EXPECT_EQ(fake::counts().sockets_stopped, c.sockets_started) << c.name;
        expect_all_released(c.name);
    }
}

TEST_F(FakeOs, OpenSocketFailsWhenWorkerCannotStart) {
    fake::fail_thread_start(EAGAIN);
    CNodraInterface handle;
    EXPECT_EQ(handle.OpenSocket(kHostIP, kPort, 0x7F), 0);
    EXPECT_EQ(handle.SendOnLineCheck(2), -1);
    expect_all_released("handle");
    fake::fail_thread_start(0);
    EXPECT_EQ(handle.OpenSocket(kHostIP, kPort, 0x7F), 1);
    EXPECT_EQ(handle.SendOnLineCheck(2), 11);
}

TEST_F(FakeOs, BatchSkipsEmptyAndOversizedDatagramsAndKeepsOrder) {
    RecordingEndpoint endpoint;
    ASSERT_EQ(endpoint.Open(kHostIP, kPort), 0);
    fake::deliver(kHostIP, kPort,
                  {{{0x01}, kDeviceIP, false},
                   {{}, kDeviceIP, false},
                   {Bytes(RECV_BUFFER_SIZE + 1, 0x02), kDeviceIP, false},
                   {Bytes(RECV_BUFFER_SIZE, 0x03), kDevice2IP, false},
                   {{0x04}, kDeviceIP, true},
                   {{0x05}, kDeviceIP, false}});
    ASSERT_TRUE(eventually([&] { return endpoint.received.size() == 3; }));
    const auto got = endpoint.received.entries();
    EXPECT_EQ(got[0].bytes, Bytes{0x01});
    EXPECT_EQ(got[1].bytes, Bytes(RECV_BUFFER_SIZE, 0x03));
    EXPECT_EQ(got[1].source_ip, kDevice2IP);
    EXPECT_EQ(got[2].bytes, Bytes{0x05});
    // Each is handed to the handler once, the two cut short (one longer than the buffer, one the
    // system marked truncated) marked so.
    EXPECT_EQ(endpoint.taken.load(), 6);
    EXPECT_EQ(endpoint.cut_short.load(), 2);
    EXPECT_EQ(endpoint.empty.load(), 1);
    EXPECT_EQ(endpoint.undelivered.load(), 0);
}

// Under load every receive call takes a full batch: what is queued behind one batch is taken by
// the next call, in arrival order, and none comes back short while a batch is still queued.
TEST_F(FakeOs, QueuedDatagramsAreTakenInFullBatchesInArrivalOrder) {
    RecordingEndpoint endpoint;
    ASSERT_EQ(endpoint.Open(kHostIP, kPort), 0);
    ASSERT_TRUE(eventually([] { return fake::counts().waits == 1; }));
    constexpr int kFullBatches = 17;
    constexpr int kCount = RECV_BATCH_SIZE * kFullBatches + 5;
    std::vector<fake::Queued> datagrams;
    for (int i = 0; i < kCount; ++i) {
        datagrams.push_back({{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)},
                             kDeviceIP});
    }
    fake::deliver(kHostIP, kPort, datagrams);
    ASSERT_TRUE(eventually([&] { return endpoint.received.size() == kCount; }));
    const auto got = endpoint.received.entries();
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)].bytes, datagrams[static_cast<std::size_t>(i)].bytes) << i;
    }
    // Back in its wait with nothing queued, the worker has made every call of this delivery.
    ASSERT_TRUE(eventually([] {
        const auto calls = fake::calls();
        return calls.size() > 1 && calls.back().kind == fake::Call::kWait &&
               calls.back().queued == 0;
    }));
    int receives = 0;
    int taken = 0;
    for (const fake::Call& call : fake::calls()) {
        if (call.kind != fake::Call::kReceive) {
            continue;
        }
        ++receives;
        taken += call.taken;
        EXPECT_EQ(call.offered, RECV_BATCH_SIZE) << "receive " << receives;
        // Short only when it emptied the queue.
        const int available = call.taken + static_cast<int>(call.queued);
        EXPECT_EQ(call.taken, std::min(RECV_BATCH_SIZE, available)) << "receive " << receives;
    }
    EXPECT_EQ(taken, kCount);
    EXPECT_EQ(receives, kFullBatches + 1);
}

// Holds the worker inside OnReceive until the endpoint has been told to stop.
class StallingEndpoint : public CPelkSocket {
public:
    explicit StallingEndpoint(std::atomic<int>& handled) : handled_(handled) {}
    ~StallingEndpoint() override { StopWorker(); }
    void Stop() { StopWorker(); }
    void OnReceive(std::uint8_t*, std::int32_t, std::uint32_t, std::uint16_t) override {
        ++handled_;
        eventually([] { return fake::counts().wakes > 0; });
    }
    void OnUndelivered(int count) override { undelivered += count; }

    std::atomic<int> undelivered{0};

private:
    std::atomic<int>& handled_;
};

TEST_F(FakeOs, StopIsSeenBetweenDatagramsOfOneBatch) {
    std::atomic<int> handled{0};
    auto endpoint = std::make_unique<StallingEndpoint>(handled);
    ASSERT_EQ(endpoint->Open(kHostIP, kPort), 0);
    fake::deliver(kHostIP, kPort, {{{0x01}, kDeviceIP}, {{0x02}, kDeviceIP}, {{0x03}, kDeviceIP}});
    ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
    endpoint->Stop();
    // The other two were taken in the same receive call, yet none is handed on after the stop;
    // they are reported as taken and not delivered.
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(endpoint->undelivered.load(), 2);
    endpoint.reset();
    expect_all_released("stalled");
}

// Errors from the operating system never end the worker: what was queued arrives afterwards,
// whole and in order.
TEST_F(FakeOs, WorkerCarriesOnAfterReceiveAndWaitErrors) {
    constexpr int kErrors = 50;
    struct Case {
        const char* name;
        void (*arrange)(int count);
        int fake::Counts::*failed;
    };
    const Case cases[] = {
        {"receive errors", fake::fail_receives, &fake::Counts::receives_failed},
        {"wait errors", fake::fail_waits, &fake::Counts::waits_failed},
    };
    for (const auto& c : cases) {
        fake::reset();
        RecordingEndpoint endpoint;
        c.arrange(kErrors);
        ASSERT_EQ(endpoint.Open(kHostIP, kPort), 0) << c.name;
        fake::deliver(kHostIP, kPort,
                      {{{0x01}, kDeviceIP}, {{0x02, 0x02}, kDeviceIP}, {{0x03}, kDeviceIP}});
        ASSERT_TRUE(eventually([&] { return endpoint.received.size() == 3; })) << c.name;
        const auto got = endpoint.received.entries();
        EXPECT_EQ(got[0].bytes, Bytes{0x01}) << c.name;
        EXPECT_EQ(got[1].bytes, (Bytes{0x02, 0x02})) << c.name;
        EXPECT_EQ(got[2].bytes, Bytes{0x03}) << c.name;
        // Every error asked for was met, so the worker went through all of them.
        EXPECT_EQ(fake::counts().*c.failed, kErrors) << c.name;
    }
}

TEST_F(FakeOs, FailedSendReturnsZeroAndSessionStaysOpen) {
    CNodraInterface handle;
    ASSERT_EQ(handle.OpenSocket(kHostIP, kPort, 0x7F), 1);
    fake::fail_send(true);
    EXPECT_EQ(handle.SendOnLineCheck(2), 0);
    EXPECT_EQ(handle.SendRegACK(2, 0x11223344, 1), 0);
    fake::fail_send(false);
    EXPECT_EQ(handle.SendOnLineCheck(2), 11);
    EXPECT_EQ(handle.SendRegACK(2, 0x11223344, 1), 16);
}

// The high byte is ORed into the device's top byte, not written over it: 0x7E | 0x01 is 0x7F, so
// device 0x01000002 is 127.0.0.2 in the destination and in the payload. Checked where the fake
// records the sends: on real sockets a wrong address would leave loopback.
TEST_F(FakeOs, HighByteIsOredIntoTheDeviceAddressOfEverySend) {
    CNodraInterface handle;
    ASSERT_EQ(handle.OpenSocket(kHostIP, kPort, 0x7E), 1);
    EXPECT_EQ(handle.SendOnLineCheck(0x01000002), 11);
    EXPECT_EQ(handle.SendRegACK(0x01000002, 0x11223344, 0x01), 16);
    EXPECT_EQ(handle.SendFrame(0x01000002, 0x1234, nullptr, 0), 7);
    const auto sent = fake::sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& datagram : sent) {
        EXPECT_EQ(datagram.ip, kDeviceIP);
        EXPECT_EQ(datagram.port, kPort);
    }
    EXPECT_EQ(sent[0].bytes, kOnlineCheckTo127_0_0_2);
    EXPECT_EQ(sent[1].bytes, kRegAckTo127_0_0_2);
}

// A frame sent to an address and port goes there as given: no high byte is ORed in, and the
// session's port is not used, while the device sends beside it still get both.
TEST_F(FakeOs, SendFrameToTakesTheAddressAndPortAsGiven) {
    const Session session = create_session();
    ASSERT_EQ(nodra_open(session.get(), kHostIP, kPort, 0x80), 0);
    EXPECT_EQ(nodra_send_frame_to(session.get(), 0x0A000102, 50001, 0x1234, nullptr, 0), 7);
    EXPECT_EQ(nodra_send_frame(session.get(), 0x0A000102, 0x1234, nullptr, 0), 7);
    const auto sent = fake::sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ip, 0x0A000102u);
    EXPECT_EQ(sent[0].port, 50001);
    EXPECT_EQ(sent[1].ip, 0x8A000102u);
    EXPECT_EQ(sent[1].port, kPort);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
}

}  // namespace
}  // namespace nodra::test
