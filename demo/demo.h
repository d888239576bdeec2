// The demo's exchange between a host on the shared library and a simulated device, for the
// nodra-demo program and `nodra demo`.
#ifndef NODRA_DEMO_DEMO_H
#define NODRA_DEMO_DEMO_H

#include <cstdint>

namespace nodra::demo {

// Both sides in this process, or one of them, for a run as two processes. The host side prints
// "host ready on 127.0.0.1:N" once it is open.
enum class Role { kBoth, kHost, kDevice };

// Runs the exchange on `port` (0: a free one; the device role needs one). Prints every frame
// both ways; returns 0 when each arrived as expected, 1 otherwise.
int run_demo(Role role, std::uint16_t port);

}  // namespace nodra::demo

#endif
