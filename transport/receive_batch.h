// The endpoint's receive buffers, for the two files that implement the endpoint.
#ifndef NODRA_TRANSPORT_RECEIVE_BATCH_H
#define NODRA_TRANSPORT_RECEIVE_BATCH_H

#include "transport/pelk_socket.h"

// One buffer per datagram of a batch, allocated as the endpoint opens and kept while it is open.
struct CPelkSocket::ReceiveBatch {
    std::uint8_t buffers[nodra::RECV_BATCH_SIZE][nodra::RECV_BUFFER_SIZE];
    nodra::os::ReceiveSlot slots[nodra::RECV_BATCH_SIZE];

    ReceiveBatch() {
        for (int i = 0; i < nodra::RECV_BATCH_SIZE; ++i) {
            slots[i] = nodra::os::ReceiveSlot{buffers[i], nodra::RECV_BUFFER_SIZE, 0, 0, false, 0};
        }
    }
};

#endif
