#include "transport/pelk_socket.h"

#include <cerrno>
#include <memory>
#include <new>

namespace os = nodra::os;

// One buffer per datagram of a batch, allocated as the worker starts and kept for its life.
struct CPelkSocket::ReceiveBatch {
    std::uint8_t buffers[nodra::RECV_BATCH_SIZE][nodra::RECV_BUFFER_SIZE];
    os::ReceiveSlot slots[nodra::RECV_BATCH_SIZE];

    ReceiveBatch() {
        for (int i = 0; i < nodra::RECV_BATCH_SIZE; ++i) {
            slots[i] = os::ReceiveSlot{buffers[i], nodra::RECV_BUFFER_SIZE, 0, 0, false, 0};
        }
    }
};

CPelkSocket::CPelkSocket()
    : m_bStop(true),
      m_hThread(nullptr),
      m_dwLocalIP(0),
      m_wLocalPort(0),
      m_hSocket(os::kNoSocket),
      m_bSocketsStarted(false),
      m_pWaker(nullptr),
      m_failedStep(nodra::OpenFailure::kNone),
      m_bStoppedFromInside(false),
      m_bReleaseWhenStopped(false) {}

CPelkSocket::~CPelkSocket() {
    StopWorker();
    CloseSocket();
    os::destroy_waker(m_pWaker);
}

void CPelkSocket::CloseSocket() {
    os::close_socket(m_hSocket);
    m_hSocket = os::kNoSocket;
    if (m_bSocketsStarted) {
        os::stop_sockets();
        m_bSocketsStarted = false;
    }
}

std::int32_t CPelkSocket::Open(std::uint32_t localIP, std::uint16_t localPort) {
    m_wLocalPort = localPort;
    m_dwLocalIP = localIP;
    // The wildcard address is never bound: a session belongs to one interface.
    if (localIP == 0) {
        m_failedStep = nodra::OpenFailure::kAddress;
        return -1;
    }
    // A failed start shows as a failed bind below, and is not paired with a clean-up.
    m_bSocketsStarted = os::start_sockets();
    m_hSocket = os::open_udp_socket();
    os::configure_socket(m_hSocket, nodra::RECV_QUEUE_BYTES);
    const int bindError = os::bind_socket(m_hSocket, localIP, localPort);
    if (bindError != 0) {
        m_failedStep = nodra::OpenFailure::kBind;
        return bindError;
    }
    return StartWorker();
}

std::int32_t CPelkSocket::StartWorker() {
    if (!StopRequested()) {
        return 0;
    }
    // Allocated here rather than on the worker, so that a session which could never receive
    // is reported as a failure to open.
    m_pBatch.reset(new (std::nothrow) ReceiveBatch);
    if (!m_pBatch) {
        m_failedStep = nodra::OpenFailure::kMemory;
        return ENOMEM;
    }
    const int wakerError = os::create_waker(m_hSocket, &m_pWaker);
    if (wakerError != 0) {
        m_failedStep = nodra::OpenFailure::kWorker;
        return wakerError;
    }
    // Cleared before the thread exists, so the worker never sees the flag still raised.
    m_bStop.store(false, std::memory_order_relaxed);
    const auto entry = [](void* endpoint) {
        ReceiveThreadProc(static_cast<CPelkSocket*>(endpoint));
    };
    const int threadError = os::start_thread(&m_hThread, entry, this, nodra::WORKER_THREAD_NAME);
    if (threadError != 0) {
        m_bStop.store(true, std::memory_order_relaxed);
        m_pBatch.reset();
        m_failedStep = nodra::OpenFailure::kWorker;
        return threadError;
    }
    return 0;
}

std::int32_t CPelkSocket::SendTo(std::uint32_t peerIP, const std::uint8_t* data,
                                 std::int32_t length, int* error) {
    if (length <= 0 || data == nullptr) {
        return 0;
    }
    return os::send_datagram(m_hSocket, peerIP, m_wLocalPort, data, length, error);
}

void CPelkSocket::ReceiveThreadProc(CPelkSocket* endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    endpoint->ReceiveLoop();
    // Stopped from inside OnReceive: the session ends now, not when a later call joins the
    // thread, so the address and port are free again at once. The joining thread sees this.
    if (endpoint->m_bStoppedFromInside) {
        endpoint->CloseSocket();
    }
    if (endpoint->m_bReleaseWhenStopped) {
        // Nobody will join this thread: the host let go of the endpoint from inside OnReceive.
        os::detach_thread(endpoint->m_hThread);
        endpoint->m_hThread = nullptr;
        delete endpoint;
    }
}

bool CPelkSocket::OnWorkerThread() const { return os::is_current_thread(m_hThread); }

void CPelkSocket::RequestStop() {
    m_bStoppedFromInside = true;
    if (!StopRequested()) {
        m_bStop.store(true, std::memory_order_release);
        os::wake(*m_pWaker);
    }
}

void CPelkSocket::ReleaseWhenStopped() {
    RequestStop();
    m_bReleaseWhenStopped = true;
}

std::uint64_t CPelkSocket::QueueOverflows() const {
    return m_hSocket == os::kNoSocket ? 0 : os::dropped_datagrams(m_hSocket);
}

void CPelkSocket::ReceiveLoop() {
    while (!StopRequested()) {
        if (os::wait_readable(m_hSocket, *m_pWaker, -1) == os::WaitResult::kReadable) {
            DeliverQueued();
        }
    }
}

void CPelkSocket::DeliverQueued() {
    ReceiveBatch& batch = *m_pBatch;
    for (int pass = 0; pass < nodra::RECV_BATCHES_PER_WAKE; ++pass) {
        const int count = os::receive_datagrams(m_hSocket, batch.slots, nodra::RECV_BATCH_SIZE);
        for (int i = 0; i < count; ++i) {
            if (StopRequested()) {
                return;
            }
            Deliver(batch.slots[i]);
        }
        // A batch that is not full emptied the queue (or a platform takes one at a time): wait.
        if (count < nodra::RECV_BATCH_SIZE) {
            return;
        }
    }
}

void CPelkSocket::Deliver(const os::ReceiveSlot& slot) {
    m_receiveCounts.datagrams.add_from_owner();
    // A datagram longer than the buffer is dropped whole, never handed on cut short.
    if (slot.truncated) {
        m_receiveCounts.oversized.add_from_owner();
    } else if (slot.length <= 0) {
        m_receiveCounts.empty.add_from_owner();
    } else {
        OnReceive(slot.buffer, slot.length, slot.source_ip, slot.source_port);
    }
}

bool CPelkSocket::StopRequested() const {
    return m_bStop.load(std::memory_order_acquire);
}

void CPelkSocket::StopWorker() {
    if (OnWorkerThread()) {
        RequestStop();
        return;
    }
    // The thread stays to be joined after a stop requested from inside OnReceive.
    if (m_hThread == nullptr) {
        return;
    }
    os::Thread* const worker = m_hThread;
    m_hThread = nullptr;
    m_bStop.store(true, std::memory_order_release);
    os::wake(*m_pWaker);
    os::join_thread(worker);
    m_pBatch.reset();
}
