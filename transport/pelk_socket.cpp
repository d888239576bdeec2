// The endpoint's receive path: the worker's loop, the pulls, and each datagram's way to
// OnReceive. Its states and their transitions are in endpoint_lifecycle.cpp.
#include "transport/pelk_socket.h"

#include "transport/receive_batch.h"

#include <cerrno>
#include <memory>
#include <new>

namespace os = nodra::os;

CPelkSocket::CPelkSocket()
    : m_delivery(0),
      m_dwLocalIP(0),
      m_wLocalPort(0),
      m_hSocket(os::kNoSocket),
      m_bSocketsStarted(false),
      m_pWaker(nullptr),
      m_failedStep(nodra::OpenFailure::kNone),
      m_receivingThreadId(0),
      m_mode(nodra::ReceiveMode::kWorker) {}

// The buffers and the waker: all a receiving thread needs.
std::int32_t CPelkSocket::PrepareReceive() {
    // Allocated here rather than on the receiving thread, so that a session which could never
    // receive is reported as a failure to open.
    m_pBatch.reset(new (std::nothrow) ReceiveBatch);
    if (!m_pBatch) {
        m_failedStep = nodra::OpenFailure::kMemory;
        return ENOMEM;
    }
    // The worker blocks in its receive; a pulling thread waits first, with a timeout.
    const os::Waiting waiting = m_mode == nodra::ReceiveMode::kWorker ? os::Waiting::kInReceive
                                                                       : os::Waiting::kBeforeReceive;
    const int wakerError = os::create_waker(m_hSocket, waiting, &m_pWaker);
    if (wakerError != 0) {
        m_failedStep = nodra::OpenFailure::kWorker;
        return wakerError;
    }
    return 0;
}

std::int32_t CPelkSocket::SendTo(std::uint32_t peerIP, std::uint16_t peerPort,
                                 const std::uint8_t* data, std::int32_t length, int* error) {
    if (length <= 0 || data == nullptr) {
        return 0;
    }
    return os::send_datagram(m_hSocket, peerIP, peerPort, data, length, error);
}

void CPelkSocket::ReceiveThreadProc(CPelkSocket* endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    endpoint->m_receivingThreadId.store(os::current_thread_id(), std::memory_order_relaxed);
    endpoint->ReceiveLoop();
    endpoint->m_receivingThreadId.store(0, std::memory_order_relaxed);
    endpoint->EndWorker();
}

// By the id the receiving thread wrote itself, so that only that thread can find its own id.
bool CPelkSocket::OnReceivingThread() const {
    return m_receivingThreadId.load(std::memory_order_relaxed) == os::current_thread_id();
}

// A stop is seen before each receive call, so that nothing is taken once it was asked; a stop
// during the call ends it.
void CPelkSocket::ReceiveLoop() {
    ReceiveBatch& batch = *m_pBatch;
    while (!StopSeen()) {
        DeliverTaken(os::receive_when_ready(m_hSocket, *m_pWaker, batch.slots,
                                            nodra::RECV_BATCH_SIZE));
    }
}

// Hands on the `taken` datagrams of the last receive call, each until a stop is seen; the
// worker's and the pulling thread's one path.
void CPelkSocket::DeliverTaken(int taken) {
    if (taken <= 0) {
        return;
    }
    if (!BeginBatch()) {
        OnUndelivered(taken);
        return;
    }
    ReceiveBatch& batch = *m_pBatch;
    for (int i = 0; i < taken; ++i) {
        if (StopSeen()) {
            OnUndelivered(taken - i);
            break;
        }
        OnDatagram(batch.slots[i]);
        // A thread waits for the callback just called: let it go now rather than at the batch's
        // end, and go on as a batch of its own.
        if (WaiterSeen() && i + 1 < taken) {
            EndBatch();
            if (!BeginBatch()) {
                OnUndelivered(taken - i - 1);
                return;
            }
        }
    }
    OnBatchEnd();
    EndBatch();
}

// A batch starts before a stop is requested, and a thread waiting for batches in progress sees
// it, or it sees the stop: both sides change the one word.
bool CPelkSocket::BeginBatch() {
    const std::uint32_t before = m_delivery.fetch_or(kDeliveringBit, std::memory_order_seq_cst);
    if ((before & kStopBit) == 0) {
        return true;
    }
    EndBatch();
    return false;
}

// Clears the batch (and the waiters' mark) and counts it; a waiter is woken.
void CPelkSocket::EndBatch() {
    std::uint32_t before = m_delivery.load(std::memory_order_relaxed);
    while (!m_delivery.compare_exchange_weak(
        before, (before + kBatchUnit) & ~(kDeliveringBit | kWaiterBit), std::memory_order_acq_rel,
        std::memory_order_relaxed)) {
    }
    if ((before & kWaiterBit) != 0) {
        NotifyChanged();
    }
}

nodra::PullResult CPelkSocket::TakeWaiting(int max, int timeout_ms) {
    if (StopSeen()) {
        return nodra::PullResult::kStopped;
    }
    const int count = max < nodra::RECV_BATCH_SIZE ? max : nodra::RECV_BATCH_SIZE;
    // After a full batch more is most likely queued: take it without the wait's system call.
    if (m_bLastPullFull && TakeQueued(count) > 0) {
        return nodra::PullResult::kTaken;
    }
    // Through the wait even when not waiting: on some platforms it resets what the host's loop
    // waits on, before the receive that drains the queue.
    switch (os::wait_readable(m_hSocket, *m_pWaker, timeout_ms)) {
        case os::WaitResult::kWoken:
            return nodra::PullResult::kStopped;
        case os::WaitResult::kTimedOut:
            return nodra::PullResult::kTimedOut;
        case os::WaitResult::kReadable:
            break;
    }
    TakeQueued(count);
    return nodra::PullResult::kTaken;
}

// One non-blocking receive of at most `count` for a pulling thread. What was taken before a
// close is not handed over; the next pull reports the close.
int CPelkSocket::TakeQueued(int count) {
    const int taken = os::receive_datagrams(m_hSocket, m_pBatch->slots, count);
    DeliverTaken(taken);
    m_bLastPullFull = taken == count;
    os::settle_wait_handle(m_hSocket, *m_pWaker);
    return taken;
}

// A datagram longer than the buffer is dropped whole, never handed on cut short.
void CPelkSocket::OnDatagram(const os::ReceiveSlot& slot) {
    if (!slot.truncated && slot.length > 0) {
        OnReceive(slot.buffer, slot.length, slot.source_ip, slot.source_port);
    }
}
