// The endpoint's lifecycle: every state it can be in and every transition between them, in this
// one file. The receive path that runs while it is open is in pelk_socket.cpp.
//
//   state      what holds                                   left by
//   kNotOpen   no socket, no receiving thread               Open (-> kOpen; a failure stays)
//   kOpen      socket bound; the worker runs, or pulls      RequestStop (-> kStopping, or
//              may take its datagrams                       -> kStopped when nothing receives)
//   kStopping  told to stop; the worker, or a thread        the receiving thread letting go
//              pulling, is still inside                     (-> kStopped)
//   kStopped   socket closed, port free; nothing receives   (final)
//
// Whoever makes the last move into kStopped closes the socket: the worker as it ends, the
// pulling thread as it lets go, or the stopping thread when nothing received. The stop request
// also sits in the delivery word, which the receiving thread reads before every datagram and
// every callback call without taking the lock. A host thread that stops the endpoint waits for
// kStopped and joins the worker; a callback thread only requests the stop (the worker then waits
// to be joined by the next host-thread call), and a worker whose last owner let go of it on a
// callback thread (ReleaseWhenStopped) detaches itself as it ends.
#include "transport/pelk_socket.h"

#include <new>

#include "transport/lock.h"
#include "transport/receive_batch.h"

namespace os = nodra::os;

namespace {

// Workers that ended with nobody to join them and are still on their way out.
struct DetachedWorkers {
    os::Mutex mutex;
    os::Condition ended;
    int running = 0;
};

// Never destroyed (a detached worker may still be on its way out as the process exits), and not
// on the heap.
DetachedWorkers& detached_workers() {
    alignas(DetachedWorkers) static unsigned char storage[sizeof(DetachedWorkers)];
    static DetachedWorkers* const workers = new (storage) DetachedWorkers;
    return *workers;
}

// The limited broadcast address, the broadcast address of any interface and the multicast
// groups name no interface of this machine alone: a session bound to one would receive what
// others are sent. Loopback's network is 127.0.0.0/8 on every system, listed or not.
bool unusable_local_address(std::uint32_t ip) {
    return ip == 0xFFFFFFFFu || (ip >> 28) == 0xEu || ip == 0x7FFFFFFFu ||
           os::is_interface_broadcast(ip);
}

}  // namespace

CPelkSocket::~CPelkSocket() {
    StopWorker();
    // An endpoint destroyed on a callback thread, or one whose Open failed, may still hold them.
    FinishStop();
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
    // Sends go to the session's own port number: an ephemeral port could send nowhere.
    if (localPort == 0) {
        m_failedStep = nodra::OpenFailure::kPort;
        return -1;
    }
    // A failed start shows as a failed bind below, and is not paired with a clean-up.
    m_bSocketsStarted = os::start_sockets();
    if (unusable_local_address(localIP)) {
        m_failedStep = nodra::OpenFailure::kUnusableAddress;
        return -1;
    }
    m_hSocket = os::open_udp_socket();
    os::configure_socket(m_hSocket, nodra::RECV_QUEUE_BYTES);
    const int bindError = os::bind_socket(m_hSocket, localIP, localPort);
    if (bindError != 0) {
        m_failedStep = nodra::OpenFailure::kBind;
        return bindError;
    }
    const int prepared = PrepareReceive();
    if (prepared != 0) {
        return prepared;
    }
    if (mode == nodra::ReceiveMode::kPull) {
        m_state = State::kOpen;
        return 0;
    }
    return StartWorker();
}

// kNotOpen -> kOpen with the worker in its loop; nothing else sees the endpoint yet.
std::int32_t CPelkSocket::StartWorker() {
    m_state = State::kOpen;
    m_bReceiving = true;
    const auto entry = [](void* endpoint) {
        ReceiveThreadProc(static_cast<CPelkSocket*>(endpoint));
    };
    const int threadError = os::start_thread(&m_hThread, entry, this, nodra::WORKER_THREAD_NAME);
    if (threadError != 0) {
        m_state = State::kNotOpen;
        m_bReceiving = false;
        m_delivery.store(kStopBit, std::memory_order_release);
        m_pBatch.reset();
        m_failedStep = nodra::OpenFailure::kWorker;
        return threadError;
    }
    return 0;
}

void CPelkSocket::NotifyChanged() {
    const nodra::Lock lock(m_mutex);
    m_changed.notify_all();
}

// Any thread: kOpen -> kStopping, woken whoever receives; or straight to kStopped.
void CPelkSocket::RequestStop() {
    const nodra::Lock lock(m_mutex);
    m_delivery.fetch_or(kStopBit, std::memory_order_seq_cst);
    if (m_state != State::kOpen) {
        return;
    }
    m_state = State::kStopping;
    // Under the lock, so that the waker is not destroyed while it is used here.
    os::wake(*m_pWaker);
    if (!m_bReceiving) {
        FinishStop();
    }
    m_changed.notify_all();
}

// -> kStopped: nothing receives any more and nothing will, so the socket and what receiving used
// go now. Under the lock, or from the destructor.
void CPelkSocket::FinishStop() {
    if (m_state == State::kOpen || (m_state == State::kStopped && m_hSocket == os::kNoSocket)) {
        return;
    }
    m_state = State::kStopped;
    if (m_hSocket != os::kNoSocket) {
        m_finalOverflows = os::dropped_datagrams(m_hSocket);
    }
    os::close_socket(m_hSocket);
    m_hSocket = os::kNoSocket;
    os::destroy_waker(m_pWaker);
    m_pWaker = nullptr;
    m_pBatch.reset();
}

// The worker, past its loop: kStopping -> kStopped, then either a host thread joins it or it
// detaches itself. Nothing of the endpoint is touched after the reference it kept is dropped.
void CPelkSocket::EndWorker() {
    std::shared_ptr<CPelkSocket> self;
    os::Thread* detaching = nullptr;
    {
        const nodra::Lock lock(m_mutex);
        m_bReceiving = false;
        FinishStop();
        if (m_bNobodyJoins && !m_bJoinClaimed) {
            detaching = m_hThread;
            m_hThread = nullptr;
            // Counted before the endpoint lets go of it, so that no waiter for the detached
            // workers sees neither the thread nor the count.
            const nodra::Lock counting(detached_workers().mutex);
            ++detached_workers().running;
        }
        self = std::move(m_self);
        m_changed.notify_all();
    }
    if (detaching == nullptr) {
        return;  // a host thread joins this thread
    }
    DetachedWorkers& workers = detached_workers();
    os::detach_thread(detaching);
    self.reset();
    const nodra::Lock lock(workers.mutex);
    --workers.running;
    workers.ended.notify_all();
}

void CPelkSocket::WaitForDetachedWorkers() {
    DetachedWorkers& workers = detached_workers();
    nodra::Lock lock(workers.mutex);
    lock.wait(workers.ended, [&] { return workers.running == 0; });
}

void CPelkSocket::ReleaseWhenStopped() {
    RequestStop();
    os::Thread* ended = nullptr;
    {
        const nodra::Lock lock(m_mutex);
        if (m_hThread == nullptr || m_bJoinClaimed) {
            return;
        }
        if (m_bReceiving) {
            m_bNobodyJoins = true;  // the worker detaches itself as it ends
            return;
        }
        ended = m_hThread;
        m_hThread = nullptr;
    }
    // Past its loop already: joining it waits for no callback.
    os::join_thread(ended);
}

void CPelkSocket::KeepAliveWhileReceiving(std::shared_ptr<CPelkSocket> self) {
    const nodra::Lock lock(m_mutex);
    if (m_bReceiving && m_hThread != nullptr) {
        m_self = std::move(self);
    }
}

void CPelkSocket::StopWorker() {
    RequestStop();
    if (os::on_callback_thread()) {
        return;
    }
    os::Thread* joining = nullptr;
    {
        nodra::Lock lock(m_mutex);
        // The first host thread here joins the worker; any other waits until it has.
        const bool joins = m_hThread != nullptr && !m_bJoinClaimed;
        m_bJoinClaimed = m_bJoinClaimed || joins;
        lock.wait(m_changed, [&] { return m_state != State::kStopping; });
        if (!joins) {
            lock.wait(m_changed, [&] { return m_hThread == nullptr || !m_bJoinClaimed; });
            return;
        }
        joining = m_hThread;
    }
    os::join_thread(joining);
    const nodra::Lock lock(m_mutex);
    m_hThread = nullptr;
    m_bJoinClaimed = false;
    m_changed.notify_all();
}

// A host thread: waits while a batch that was under way when it looked is still handed on.
void CPelkSocket::WaitForBatchInProgress() {
    nodra::Lock lock(m_mutex);
    const std::uint32_t seen = m_delivery.fetch_or(kWaiterBit, std::memory_order_seq_cst);
    if ((seen & kDeliveringBit) == 0) {
        return;
    }
    const std::uint32_t batch = seen / kBatchUnit;
    lock.wait(m_changed, [&] {
        const std::uint32_t now = m_delivery.load(std::memory_order_acquire);
        return (now & kDeliveringBit) == 0 || now / kBatchUnit != batch;
    });
}

// One thread at a time, while the endpoint is open.
nodra::PullResult CPelkSocket::BeginPull() {
    const nodra::Lock lock(m_mutex);
    if (m_state != State::kOpen) {
        return nodra::PullResult::kStopped;
    }
    if (m_bReceiving) {
        return nodra::PullResult::kBusy;
    }
    m_bReceiving = true;
    m_receivingThreadId.store(os::current_thread_id(), std::memory_order_relaxed);
    return nodra::PullResult::kTaken;
}

// The pulling thread lets go: kStopping -> kStopped if a stop came meanwhile.
void CPelkSocket::EndPull() {
    const nodra::Lock lock(m_mutex);
    m_receivingThreadId.store(0, std::memory_order_relaxed);
    m_bReceiving = false;
    if (m_state == State::kStopping) {
        FinishStop();
    }
    m_changed.notify_all();
}

std::uint64_t CPelkSocket::QueueOverflows() const {
    const nodra::Lock lock(m_mutex);
    return m_hSocket == os::kNoSocket ? m_finalOverflows : os::dropped_datagrams(m_hSocket);
}

std::intptr_t CPelkSocket::WaitHandle() const {
    const nodra::Lock lock(m_mutex);
    return m_state == State::kOpen ? os::wait_handle(m_hSocket, *m_pWaker) : -1;
}
