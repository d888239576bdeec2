// The exported handle, through the public header only.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "protocol/frame.h"
#include <nodra/nodra_interface.h>
#include "support/handles.h"
#include "support/recorders.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Sends frames with commands first, first+1, ... from the device to its host port.
void send_frames(const UdpPeer& device, std::uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
        const auto command = static_cast<std::uint16_t>(first + i);
        ASSERT_TRUE(device.send_to(kHostIP, device.port(), frame_bytes(command)));
    }
}

class Interface : public ::testing::Test {
protected:
    void SetUp() override {
        callback_log<0>().clear();
        callback_log<1>().clear();
    }
};

TEST_F(Interface, SendsWithoutSessionReturnMinusOne) {
    CNodraInterface handle;
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), -1);
    EXPECT_EQ(handle.SendRegACK(kDeviceLowBits, 1, 2), -1);
}

// Each failed OpenSocket leaves the handle without a session and starts no worker.
struct FailedOpen {
    const char* name;
    std::uint32_t ip;
    std::uint16_t port;
};

void expect_no_session_after(const FailedOpen& open) {
    const int threads = thread_count();
    CNodraInterface handle;
    EXPECT_EQ(handle.OpenSocket(open.ip, open.port, kHighByte), 0) << open.name;
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), -1) << open.name;
    EXPECT_EQ(handle.SendRegACK(kDeviceLowBits, 1, 2), -1) << open.name;
    EXPECT_EQ(thread_count(), threads) << open.name;
}

TEST_F(Interface, FailedOpenLeavesNoSession) {
    UdpPeer taken(kHostIP, 0);
    ASSERT_TRUE(taken.ok());
    const FailedOpen cases[] = {
        {"address 0", 0, 40000},
        {"port already bound", kHostIP, taken.port()},
        {"port 0", kHostIP, 0},
        {"limited broadcast address", 0xFFFFFFFF, 40000},
        {"multicast group", 0xE0000001, 40000},
    };
    for (const auto& c : cases) {
        expect_no_session_after(c);
    }
}

TEST_F(Interface, FailedOpenOnAddressNotOfThisMachineLeavesNoSession) {
    if (!foreign_bind_fails()) {
        GTEST_SKIP() << kForeignBindSkip;
    }
    expect_no_session_after({"address not of this machine", kForeignIP, 40000});
}

TEST_F(Interface, OpenSessionSendsBothMessages) {
    CNodraInterface handle;
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), 11);
    EXPECT_EQ(handle.SendRegACK(kDeviceLowBits, 0x11223344, 0x01), 16);
    const auto got = device->receive_until_quiet(200ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, kOnlineCheckTo127_0_0_2);
    EXPECT_EQ(got[1].bytes, kRegAckTo127_0_0_2);
}

TEST_F(Interface, CallbackInstalledBeforeOpenGetsFirstFrameAndCanBeReplaced) {
    CNodraInterface handle;
    handle.SetCallBackFn(recording_callback<0>);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    send_frames(*device, 0x0100, 1);
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    EXPECT_EQ(callback_log<0>().entries()[0].command, 0x0100);

    handle.SetCallBackFn(recording_callback<1>);
    send_frames(*device, 0x0200, 1);
    ASSERT_TRUE(eventually([] { return callback_log<1>().size() == 1; }));
    EXPECT_EQ(callback_log<1>().entries()[0].command, 0x0200);
    EXPECT_EQ(callback_log<0>().size(), 1u);
}

// The session's own count of frames that found no callback: the worker has taken them and let
// them go.
std::uint64_t undelivered_frames(const CNodraInterface& handle) {
    nodra_stats stats{};
    return handle.GetStats(&stats, sizeof stats) == sizeof stats ? stats.frames_undelivered : 0;
}

bool logged(const Log<CallbackCall>& log, std::uint16_t command) {
    for (const auto& call : log.entries()) {
        if (call.command == command) {
            return true;
        }
    }
    return false;
}

TEST_F(Interface, FramesWithoutCallbackAreDroppedUntilOneIsInstalled) {
    CNodraInterface handle;
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    send_frames(*device, 0x0300, 3);
    ASSERT_TRUE(eventually([&] { return undelivered_frames(handle) == 3; }));
    handle.SetCallBackFn(recording_callback<0>);
    send_frames(*device, 0x0400, 2);
    // Frames arrive in order, so a dropped frame kept for later would come before these.
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() >= 2; }));
    const auto calls = callback_log<0>().entries();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, 0x0400);
    EXPECT_EQ(calls[1].command, 0x0401);
    EXPECT_EQ(undelivered_frames(handle), 3u);
}

TEST_F(Interface, RemovingCallbackWhileFramesArriveKeepsSessionOpen) {
    CNodraInterface handle;
    handle.SetCallBackFn(recording_callback<0>);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    // The worker is running before the swapping starts.
    send_frames(*device, 0x0500, 1);
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        for (int i = 0; i < 20000 && sending.load(); ++i) {
            device->send_to(kHostIP, device->port(), frame_bytes(0x0500));
            if (i % 64 == 0) {
                pause_for(100us);
            }
        }
    });
    // Swap the callback to null and back many times while frames keep coming.
    for (int i = 0; i < 200; ++i) {
        handle.SetCallBackFn((i % 2) != 0 ? recording_callback<0> : nullptr);
        pause_for(200us);
    }
    handle.SetCallBackFn(nullptr);
    sending = false;
    flood.join();
    send_frames(*device, 0x0600, 5);
    // Still open: it sends, and a new callback gets the next frame. Frames are taken in order,
    // so once that frame has arrived the worker is past every frame sent before it.
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), 11);
    handle.SetCallBackFn(recording_callback<1>);
    send_frames(*device, 0x0700, 1);
    ASSERT_TRUE(eventually([] { return logged(callback_log<1>(), 0x0700); }));
    // The first callback was not installed again after the flood: nothing sent after it may
    // have reached it.
    EXPECT_FALSE(logged(callback_log<0>(), 0x0600)) << "delivered to a callback already removed";
}

// Counts calls and, while `block` is set, keeps the worker inside the callback.
std::atomic<int> g_calls{0};
std::atomic<bool> g_in_callback{false};

void counting_callback(std::uint16_t, void*, std::uint32_t, std::uint32_t) {
    g_in_callback = true;
    pause_for(200us);
    ++g_calls;
    g_in_callback = false;
}

TEST_F(Interface, NoCallbackRunsAfterDestroyWhileDeviceKeepsSending) {
    g_calls = 0;
    auto handle = std::make_unique<CNodraInterface>();
    handle->SetCallBackFn(counting_callback);
    const auto device = open_with_device(*handle);
    ASSERT_TRUE(device);
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        for (int i = 0; i < 100000 && sending.load(); ++i) {
            device->send_to(kHostIP, device->port(), frame_bytes(0x0800));
        }
    });
    ASSERT_TRUE(eventually([] { return g_calls.load() > 10; }));
    handle.reset();
    const int after_destroy = g_calls.load();
    EXPECT_FALSE(g_in_callback.load());
    std::this_thread::sleep_for(50ms);
    sending = false;
    flood.join();
    EXPECT_EQ(g_calls.load(), after_destroy);
}

TEST_F(Interface, HandleThatNeverOpenedReleasesOnlyItself) {
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();
    { CNodraInterface handle; }
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(thread_count(), threads);
}

TEST_F(Interface, ReopenClosesEarlierSession) {
    const int threads = thread_count();
    CNodraInterface handle;
    handle.SetCallBackFn(recording_callback<0>);
    const auto first = open_with_device(handle);
    ASSERT_TRUE(first);
    const auto second = open_with_device(handle);
    ASSERT_TRUE(second);
    EXPECT_EQ(settled_thread_count(threads + 1), threads + 1);
    // The first port is free again on the host address, and the new session keeps the callback.
    EXPECT_TRUE(UdpPeer(kHostIP, first->port()).ok());
    send_frames(*second, 0x0900, 1);
    EXPECT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), 11);
    EXPECT_TRUE(second->receive(2s));
}

TEST_F(Interface, CopiesShareOneSessionUntilTheLastGoes) {
    const int threads = thread_count();
    auto original = std::make_unique<CNodraInterface>();
    const auto device = open_with_device(*original);
    ASSERT_TRUE(device);
    CNodraInterface copy(*original);
    CNodraInterface assigned;
    assigned = copy;
    assigned = assigned;  // self-assignment changes nothing
    copy.SetCallBackFn(recording_callback<0>);  // one record: every copy delivers to it
    original.reset();
    EXPECT_EQ(thread_count(), threads + 1);
    EXPECT_EQ(assigned.SendOnLineCheck(kDeviceLowBits), 11);
    send_frames(*device, 0x0A00, 1);
    EXPECT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    copy = CNodraInterface();  // assigned over: one sharer left
    EXPECT_EQ(copy.SendOnLineCheck(kDeviceLowBits), -1);
    EXPECT_EQ(assigned.SendOnLineCheck(kDeviceLowBits), 11);
    assigned = copy;  // the last sharer assigned over closes the session
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_EQ(assigned.SendOnLineCheck(kDeviceLowBits), -1);
}

TEST_F(Interface, MoveHandsSessionOver) {
    const int threads = thread_count();
    CNodraInterface source;
    const auto device = open_with_device(source);
    ASSERT_TRUE(device);
    CNodraInterface target(std::move(source));
    EXPECT_EQ(source.SendOnLineCheck(kDeviceLowBits), -1);
    EXPECT_EQ(target.SendOnLineCheck(kDeviceLowBits), 11);
    CNodraInterface other;
    other = std::move(target);
    EXPECT_EQ(target.SendOnLineCheck(kDeviceLowBits), -1);
    EXPECT_EQ(other.SendOnLineCheck(kDeviceLowBits), 11);
    EXPECT_EQ(thread_count(), threads + 1);
    other = std::move(source);  // moved over: the session closes
    EXPECT_EQ(settled_thread_count(threads), threads);
    // A moved-from handle is a new handle and opens again.
    EXPECT_TRUE(open_with_device(source));
}

}  // namespace
}  // namespace nodra::test
