#include "transport/pelk_socket.h"

#include <cerrno>
#include <memory>
#include <new>

namespace os = nodra::os;

namespace {

// Workers handed ReleaseWhenStopped that have not ended yet: nobody joins them, so a host thread
// that must know no library thread runs any more waits for this to reach 0.
std::atomic<int> g_releasedWorkersRunning{0};

// The limited broadcast address and multicast groups name no interface of this machine: a
// session bound to one would receive what others are sent, and could not send as itself.
bool unusable_local_address(std::uint32_t ip) {
    return ip == 0xFFFFFFFFu || (ip >> 28) == 0xEu;
}

}  // namespace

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
      m_workerEnd(kRunning),
      m_workerThreadId(0),
      m_mode(nodra::ReceiveMode::kWorker),
      m_bPulling(false) {}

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

std::int32_t CPelkSocket::Open(std::uint32_t localIP, std::uint16_t localPort,
                               nodra::ReceiveMode mode) {
    m_mode = mode;
    m_wLocalPort = localPort;
    m_dwLocalIP = localIP;
    // The wildcard address is never bound: a session belongs to one interface.
    if (localIP == 0) {
        m_failedStep = nodra::OpenFailure::kAddress;
        return -1;
    }
    if (unusable_local_address(localIP)) {
        m_failedStep = nodra::OpenFailure::kUnusableAddress;
        return -1;
    }
    // Sends go to the session's own port number: an ephemeral port could send nowhere.
    if (localPort == 0) {
        m_failedStep = nodra::OpenFailure::kPort;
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
    if (mode == nodra::ReceiveMode::kPull) {
        return PrepareReceive();
    }
    return StartWorker();
}

// The buffers and the waker, and the stop flag cleared: all a receiving thread needs.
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
    // Cleared before the thread exists, so the worker never sees the flag still raised.
    m_bStop.store(false, std::memory_order_relaxed);
    return 0;
}

std::int32_t CPelkSocket::StartWorker() {
    if (!StopRequested()) {
        return 0;
    }
    const int prepared = PrepareReceive();
    if (prepared != 0) {
        return prepared;
    }
    const auto entry = [](void* endpoint) {
        ReceiveThreadProc(static_cast<CPelkSocket*>(endpoint));
    };
    os::Thread* worker = nullptr;
    const int threadError = os::start_thread(&worker, entry, this, nodra::WORKER_THREAD_NAME);
    m_hThread.store(worker, std::memory_order_release);
    if (threadError != 0) {
        m_bStop.store(true, std::memory_order_relaxed);
        m_pBatch.reset();
        m_failedStep = nodra::OpenFailure::kWorker;
        return threadError;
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
    endpoint->m_workerThreadId.store(os::current_thread_id(), std::memory_order_relaxed);
    endpoint->ReceiveLoop();
    endpoint->m_workerThreadId.store(0, std::memory_order_relaxed);
    endpoint->EndWorker();
}

void CPelkSocket::EndWorker() {
    if (m_workerEnd.exchange(kEnded, std::memory_order_acq_rel) != kReleasedWhenStopped) {
        return;  // a host thread joins this thread
    }
    // Nobody will join this thread: detach it and drop the reference handed over, which may be
    // the last one (the destructor then finds no worker to join). Nothing of this object is
    // touched after that.
    std::shared_ptr<CPelkSocket> self = std::move(m_self);
    os::detach_thread(m_hThread.exchange(nullptr, std::memory_order_acq_rel));
    self.reset();
    g_releasedWorkersRunning.fetch_sub(1, std::memory_order_release);
}

// By the id the worker wrote itself, so that only the worker can find its own id there.
bool CPelkSocket::OnWorkerThread() const {
    return m_workerThreadId.load(std::memory_order_relaxed) == os::current_thread_id();
}

void CPelkSocket::RequestStop() {
    // Sequentially consistent, as the read below: a thread dispatching a pull endpoint checks
    // the flag after it marked its callback in progress, which the stopping thread reads next.
    if (!m_bStop.exchange(true, std::memory_order_seq_cst) && m_pWaker != nullptr) {
        os::wake(*m_pWaker);
    }
}

void CPelkSocket::ReleaseWhenStopped(std::shared_ptr<CPelkSocket> endpoint) {
    CPelkSocket& released = *endpoint;
    released.RequestStop();
    if (released.m_hThread.load(std::memory_order_acquire) == nullptr) {
        return;  // no worker: dropping the reference is all
    }
    g_releasedWorkersRunning.fetch_add(1, std::memory_order_relaxed);
    released.m_self = std::move(endpoint);
    if (released.m_workerEnd.exchange(kReleasedWhenStopped, std::memory_order_acq_rel) == kEnded) {
        // The worker has left its loop already: joining it waits for no callback.
        std::shared_ptr<CPelkSocket> self = std::move(released.m_self);
        os::join_thread(released.m_hThread.exchange(nullptr, std::memory_order_acq_rel));
        g_releasedWorkersRunning.fetch_sub(1, std::memory_order_release);
    }
}

void CPelkSocket::WaitForReleasedWorkers() {
    for (int round = 0; g_releasedWorkersRunning.load(std::memory_order_acquire) > 0; ++round) {
        nodra::pause_while_waiting(round);
    }
}

std::uint64_t CPelkSocket::QueueOverflows() const {
    return m_hSocket == os::kNoSocket ? 0 : os::dropped_datagrams(m_hSocket);
}

// A stop is seen before each receive call, so that nothing is taken once it was asked; a stop
// during the call ends it.
void CPelkSocket::ReceiveLoop() {
    ReceiveBatch& batch = *m_pBatch;
    while (!StopRequested()) {
        DeliverTaken(os::receive_when_ready(m_hSocket, *m_pWaker, batch.slots,
                                            nodra::RECV_BATCH_SIZE));
    }
}

// Hands on the `taken` datagrams of the last receive call, each until a stop is seen; the
// worker's and the pulling thread's one path.
void CPelkSocket::DeliverTaken(int taken) {
    ReceiveBatch& batch = *m_pBatch;
    for (int i = 0; i < taken; ++i) {
        if (StopRequested()) {
            CountUndelivered(taken - i);
            break;
        }
        Deliver(batch.slots[i]);
    }
    OnBatchEnd();
}

// The exchange hands the counters and buffers from one pulling thread to the next.
bool CPelkSocket::BeginPull() {
    if (m_bPulling.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    m_workerThreadId.store(os::current_thread_id(), std::memory_order_relaxed);
    return true;
}

void CPelkSocket::EndPull() {
    m_workerThreadId.store(0, std::memory_order_relaxed);
    m_bPulling.store(false, std::memory_order_release);
}

nodra::PullResult CPelkSocket::TakeWaiting(int max, int timeout_ms) {
    if (StopRequested()) {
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
// close is still handed over; the next pull reports the close.
int CPelkSocket::TakeQueued(int count) {
    const int taken = os::receive_datagrams(m_hSocket, m_pBatch->slots, count);
    DeliverTaken(taken);
    m_bLastPullFull = taken == count;
    os::settle_wait_handle(m_hSocket, *m_pWaker);
    return taken;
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

// Taken from the socket but not handed on: the endpoint stopped during their batch.
void CPelkSocket::CountUndelivered(int count) {
    const auto taken = static_cast<std::uint64_t>(count);
    m_receiveCounts.datagrams.add_from_owner(taken);
    m_receiveCounts.undelivered_at_stop.add_from_owner(taken);
}

bool CPelkSocket::StopRequested() const {
    return m_bStop.load(std::memory_order_seq_cst);
}

void CPelkSocket::StopWorker() {
    RequestStop();
    if (os::on_worker_thread()) {
        return;
    }
    // Held across the join: only host threads take it, and a second one must also return only
    // once the worker has ended.
    const nodra::SpinLockGuard joining(m_joining);
    os::Thread* const worker = m_hThread.load(std::memory_order_acquire);
    if (worker != nullptr) {
        os::join_thread(worker);
        m_hThread.store(nullptr, std::memory_order_release);
        m_pBatch.reset();
    }
}
