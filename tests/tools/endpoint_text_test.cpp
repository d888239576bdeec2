// The tools' raw endpoint says in the system's words why a bind or a send failed.
#include "endpoint.h"

#include <gtest/gtest.h>

#include "support/udp_peer.h"

namespace nodra::tools {
namespace {

TEST(ToolEndpoint, SaysWhyTheSystemRefusedABindOrASend) {
    const test::UdpPeer holder(test::kDeviceIP, 0);
    ASSERT_TRUE(holder.ok());
    Endpoint taken;
    EXPECT_EQ(taken.open(test::kDeviceIP, holder.port()),
              "cannot bind 127.0.0.2:" + std::to_string(holder.port()) +
                  ": Address already in use (error 98); another program has it (give another "
                  "address with --local)");

    Endpoint endpoint;
    ASSERT_EQ(endpoint.open(test::kDevice2IP, holder.port()), "");
    // One byte more than a UDP datagram over IPv4 can carry.
    EXPECT_EQ(endpoint.send(test::kHostIP, Bytes(65508)), "Message too long (error 90)");
    EXPECT_EQ(endpoint.send(test::kHostIP, Bytes{0x11}), "");
}

}  // namespace
}  // namespace nodra::tools
