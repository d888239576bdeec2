// The protocol session: frames to the callback, messages to devices.
#include <gtest/gtest.h>

#include <memory>

#include "protocol/frame.h"
#include "session/nodra_protocol.h"
#include "support/recorders.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Start byte 0x11, command 0x1234, payload length 3, the payload 01 02 03, checksum 0xE3, end byte
// 0x03. The checksum covers the seven bytes between the start byte and itself, so changing one of
// them means working it out again.
const Bytes kFrame1234 = {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03};

TEST(DeviceAddress, OrsHighByteIntoTopBits) {
    struct Case {
        std::uint32_t device;
        std::uint8_t high;
        std::uint32_t address;
    };
    const Case cases[] = {
        {0x000102, 0x0A, 0x0A000102},
        {0x01000102, 0x0A, 0x0B000102},  // ORed, not substituted
        {0x0A000102, 0x00, 0x0A000102},  // no high byte: used unchanged
        {0xFFFFFFFF, 0x7F, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        // An OR can set bits but never clear them: 0x01 | 0x0A gives 0x0B in the second case, and
        // the all-ones address comes back as it went in.
        EXPECT_EQ(device_address(c.device, c.high), c.address) << std::hex << c.device;
    }
}

class SessionReceive : public ::testing::Test {
protected:
    // The log belongs to the callback's number, not to the fixture, so entries from an earlier
    // test would otherwise be counted here.
    void SetUp() override { callback_log<0>().clear(); }
    // No socket: the handler is fed directly, as the worker would.
    CNodraProtocol session{recording_callback<0>, 0x7F, kHostIP};
};

TEST_F(SessionReceive, AcceptedFrameReachesCallbackWithPayloadInPlace) {
    Bytes datagram = kFrame1234;
    session.OnReceive(datagram.data(), static_cast<std::int32_t>(datagram.size()), kDeviceIP, kDevicePort);
    // OnReceive calls the callback before it returns, so the log can be read at once without
    // waiting.
    const auto calls = callback_log<0>().entries();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, 0x1234);
    EXPECT_EQ(calls[0].payload, (Bytes{0x01, 0x02, 0x03}));
    // The payload is handed over as a pointer into the datagram, past the start byte, two command
    // bytes and two length bytes.
    EXPECT_EQ(calls[0].payload_pointer, datagram.data() + 5);
    EXPECT_EQ(calls[0].length, 3u);
    EXPECT_EQ(calls[0].local_ip, kHostIP);  // the session's address, not the sender's
}

TEST_F(SessionReceive, RejectedDatagramsNeverReachCallback) {
    Bytes bad_checksum = kFrame1234;
    // Index 8 holds the checksum, so 0xE3 becomes 0xE2 while the rest stays valid.
    bad_checksum[8] ^= 1;
    Bytes bad_length = kFrame1234;
    // Claims four payload bytes where the ten-byte datagram has room for three after its seven
    // bytes of framing.
    bad_length[4] = 4;
    Bytes truncated(kFrame1234.begin(), kFrame1234.end() - 1);
    for (Bytes* datagram : {&bad_checksum, &bad_length, &truncated}) {
        session.OnReceive(datagram->data(), static_cast<std::int32_t>(datagram->size()), kDeviceIP, kDevicePort);
    }
    EXPECT_EQ(callback_log<0>().size(), 0u);
}

TEST_F(SessionReceive, CallbackCanBeRemovedAndReplaced) {
    Bytes datagram = kFrame1234;
    const auto feed = [&] {
        session.OnReceive(datagram.data(), static_cast<std::int32_t>(datagram.size()), kDeviceIP, kDevicePort);
    };
    // A frame that arrives with no callback set is dropped, not kept: the callback set later sees
    // one call, not two.
    session.SetCallBackFn(nullptr);
    feed();
    EXPECT_EQ(callback_log<0>().size(), 0u);
    callback_log<1>().clear();
    session.SetCallBackFn(recording_callback<1>);
    feed();
    EXPECT_EQ(callback_log<0>().size(), 0u);
    EXPECT_EQ(callback_log<1>().size(), 1u);
}

// A session on 127.0.0.1 and a device on 127.0.0.2 bound to the session's port number.
struct WireSession {
    std::unique_ptr<CNodraProtocol> session;
    std::unique_ptr<UdpPeer> device;
};

WireSession open_wire_session(std::uint8_t addrHigh, FrameCallBack callback = nullptr) {
    WireSession wire;
    wire.device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
        // Assigning here destroys the session of any earlier attempt, so a port that failed to
        // open leaves no session behind.
        wire.session = std::make_unique<CNodraProtocol>(callback, addrHigh, kHostIP);
        return wire.session->Open(kHostIP, port) == 0;
    });
    return wire;
}

TEST(SessionSend, MessagesGoToFormedAddressOnSessionPort) {
    struct Case {
        const char* name;
        std::uint8_t high;
        std::uint32_t device;
    };
    // 127.0.0.2 either formed from the high byte or given whole.
    const Case cases[] = {{"high byte 0x7F", 0x7F, 0x000002}, {"no high byte", 0x00, kDeviceIP}};
    // Both cases form 0x7F000002, which is why one set of expected bytes serves them both.
    for (const auto& c : cases) {
        WireSession wire = open_wire_session(c.high);
        ASSERT_TRUE(wire.device) << c.name;

        // Four address bytes plus seven of framing make 11; the acknowledgement below carries nine
        // payload bytes, hence 16.
        EXPECT_EQ(wire.session->SendOnLineCheck(c.device), 11) << c.name;
        auto got = wire.device->receive(2s);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->bytes, (Bytes{0x11, 0x00, 0x02, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02, 0xAB, 0x03}))
            << c.name;
        // The session sends from the socket it listens on, and that shares its port number with
        // the device.
        EXPECT_EQ(got->source_port, wire.device->port()) << c.name;

        EXPECT_EQ(wire.session->SendRegACK(c.device, 0x11223344, 0x01), 16) << c.name;
        got = wire.device->receive(2s);
        ASSERT_TRUE(got) << c.name;
        // After the address come the code 0x01 and the value 0x11223344, high byte first.
        EXPECT_EQ(got->bytes, (Bytes{0x11, 0x00, 0x80, 0x00, 0x09, 0x7F, 0x00, 0x00, 0x02, 0x01, 0x11,
                                     0x22, 0x33, 0x44, 0x7D, 0x03}))
            << c.name;
    }
}

TEST(SessionSend, FrameOfAnyPayloadLength) {
    WireSession wire = open_wire_session(0x7F);
    ASSERT_TRUE(wire.device);
    // 300 is 0x012C, so both bytes of the length field are in use.
    const Bytes payload(300, 0xA5);
    EXPECT_EQ(wire.session->SendFrame(0x0102, payload.data(), 300, kDeviceIP), 307);
    const auto got = wire.device->receive(2s);
    ASSERT_TRUE(got);
    Frame frame{};
    ASSERT_TRUE(accept_frame(got->bytes.data(), got->bytes.size(), frame));
    EXPECT_EQ(frame.command, 0x0102);
    EXPECT_EQ(Bytes(frame.payload, frame.payload + frame.length), payload);
    // A negative length, or a null payload with a nonzero length, returns 0, and the short wait
    // below checks that nothing was sent either.
    EXPECT_EQ(wire.session->SendFrame(0x0102, payload.data(), -1, kDeviceIP), 0);
    EXPECT_EQ(wire.session->SendFrame(0x0102, nullptr, 3, kDeviceIP), 0);
    EXPECT_FALSE(wire.device->receive(100ms));
}

TEST(SessionWire, FrameFromDeviceReachesCallbackWithLocalAddress) {
    // Cleared before the session opens, since its worker may call the callback from then on.
    callback_log<0>().clear();
    WireSession wire = open_wire_session(0x7F, recording_callback<0>);
    ASSERT_TRUE(wire.device);
    // Rejected first, then accepted: only the frame gets through.
    ASSERT_TRUE(wire.device->send_to(kHostIP, wire.device->port(), {0x11, 0x12, 0x34}));
    ASSERT_TRUE(wire.device->send_to(kHostIP, wire.device->port(), kFrame1234));
    // The callback runs on the session's worker, so the test has to poll. Had the three-byte
    // datagram got through, it would be the first entry and fail the command check below.
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    const auto call = callback_log<0>().entries().at(0);
    EXPECT_EQ(call.command, 0x1234);
    EXPECT_EQ(call.payload, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(call.local_ip, kHostIP);
}

}  // namespace
}  // namespace nodra::test
