// How the receive worker takes datagrams from the socket: the limits tools and benchmarks
// compare against, kept apart from the endpoint so that reading them pulls in nothing else.
#ifndef NODRA_TRANSPORT_RECEIVE_LIMITS_H
#define NODRA_TRANSPORT_RECEIVE_LIMITS_H

#include <cstddef>

#include "protocol/frame.h"

namespace nodra {

// The largest datagram handed on; a longer one is dropped whole.
inline constexpr std::size_t RECV_BUFFER_SIZE = MAX_DATAGRAM_SIZE;
// Datagrams the worker takes from the socket in one receive call.
inline constexpr int RECV_BATCH_SIZE = 32;
// The socket's receive queue asked for, so that a burst or a slow callback does not overflow it.
inline constexpr int RECV_QUEUE_BYTES = 1 << 20;

}  // namespace nodra

#endif
