// What is particular to Windows Sockets: every start of it by an endpoint is matched by exactly
// one clean-up, and the ICMP port-unreachable Windows reports on a later receive is ignored.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/recorders.h"
#include "support/seam_socket.h"
#include "support/udp_peer.h"
#include "transport/os_ipv4.h"

namespace nodra::test {
namespace {

// Whether Windows Sockets is started in this process: with no start outstanding, creating a
// socket fails with WSANOTINITIALISED.
bool sockets_started() {
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        return WSAGetLastError() != WSANOTINITIALISED;
    }
    ::closesocket(probe);
    return true;
}

// A port that was free on `ip` a moment ago (the test support's sockets hold no start after).
std::uint16_t recently_free_port(std::uint32_t ip) { return UdpPeer(ip, 0).port(); }

TEST(WinsockLifetime, EveryStartByAnEndpointIsMatchedByOneCleanup) {
    ASSERT_FALSE(sockets_started()) << "something in this process holds Windows Sockets already";
    {
        RecordingEndpoint refused;
        EXPECT_EQ(refused.Open(0, 40000), -1);
        EXPECT_FALSE(sockets_started()) << "started for a refused address";
    }
    std::unique_ptr<RecordingEndpoint> first;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
        first = std::make_unique<RecordingEndpoint>();
        const std::uint16_t candidate = recently_free_port(kHostIP);
        port = first->Open(kHostIP, candidate) == 0 ? candidate : 0;
    }
    ASSERT_NE(port, 0);
    EXPECT_TRUE(sockets_started());
    {
        RecordingEndpoint second;
        EXPECT_EQ(second.Open(kHostIP, port), WSAEADDRINUSE);
    }
    EXPECT_TRUE(sockets_started()) << "the endpoint whose bind failed cleaned up more than it started";
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(first->SendTo(kDeviceIP, &byte, 1), 1) << "the open endpoint lost Windows Sockets";
    first.reset();
    EXPECT_FALSE(sockets_started()) << "a start was left without its clean-up";
}

// Sends one datagram from `socket` to a port on 127.0.0.2 where nothing listens, which answers
// with an ICMP port-unreachable.
void send_to_closed_port(SOCKET socket) {
    const sockaddr_in closed = os::ipv4::address(kDeviceIP, recently_free_port(kDeviceIP));
    const char byte = 0x42;
    ::sendto(socket, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&closed), sizeof closed);
}

// Whether a receive on the non-blocking `socket` reports the unreachable port within a second.
bool receive_reports_unreachable(SOCKET socket) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char buffer[16];
        if (::recv(socket, buffer, sizeof buffer, 0) >= 0) {
            continue;
        }
        const int error = WSAGetLastError();
        if (error == WSAECONNRESET) {
            return true;
        }
        if (error != WSAEWOULDBLOCK) {
            return false;
        }
        Sleep(10);
    }
    return false;
}

// Whether this platform reports the unreachable port of an earlier send on a plain UDP socket.
// Windows does; Wine never does for UDP.
bool platform_reports_unreachable() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in local = os::ipv4::address(kHostIP, 0);
    u_long non_blocking = 1;
    ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
    send_to_closed_port(socket);
    const bool reported = receive_reports_unreachable(socket);
    ::closesocket(socket);
    WSACleanup();
    return reported;
}

// A socket opened as the endpoint opens one, where the platform reports unreachable ports.
class WinsockErrors : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform_reports_unreachable()) {
            GTEST_SKIP() << "this platform never reports an unreachable port on a UDP socket (Wine "
                            "does not), so there is no report to turn off or to ignore";
        }
        ASSERT_TRUE(socket.ok());
    }
    SOCKET native() const { return static_cast<SOCKET>(socket.handle()); }

    SeamSocket socket;
};

TEST_F(WinsockErrors, PortUnreachableIsNotReportedToTheEndpointsSocket) {
    send_to_closed_port(native());
    EXPECT_FALSE(receive_reports_unreachable(native()));
}

TEST_F(WinsockErrors, PortUnreachableReportIsTakenAndTheDatagramBehindItHandedOn) {
    // As on a system where the report cannot be turned off.
    BOOL report_unreachable = TRUE;
    DWORD returned = 0;
    ASSERT_EQ(WSAIoctl(native(), _WSAIOW(IOC_VENDOR, 12) /* SIO_UDP_CONNRESET */,
                       &report_unreachable, sizeof report_unreachable, nullptr, 0, &returned,
                       nullptr, nullptr),
              0);
    send_to_closed_port(native());
    UdpPeer device(kDeviceIP, 0);
    ASSERT_TRUE(device.ok());
    ASSERT_TRUE(device.send_to(kHostIP, socket.port(), {0x01, 0x02}));
    const auto taken = socket.take(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].length, 2);
    EXPECT_EQ(taken[0].source_ip, kDeviceIP);
    // The report is gone with that receive: nothing makes the socket readable again.
    EXPECT_EQ(socket.wait(20), os::WaitResult::kTimedOut);
}

}  // namespace
}  // namespace nodra::test
