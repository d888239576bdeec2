// The datagram endpoint: one UDP/IPv4 socket bound to a local address and port, and one
// receive worker thread that hands every datagram to OnReceive(), or none: then the host's
// thread pulls them through the same path. It knows nothing of frames.
#ifndef NODRA_TRANSPORT_PELK_SOCKET_H
#define NODRA_TRANSPORT_PELK_SOCKET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/os.h"
#include "transport/receive_limits.h"

namespace nodra {

// The worker's name, as debuggers, top -H and /proc show it.
inline constexpr const char* WORKER_THREAD_NAME = "nodra-rx";

// Who takes the datagrams: the endpoint's own worker thread, or the host's threads one at a time
// (a pull endpoint has no worker).
enum class ReceiveMode { kWorker, kPull };

// How one pull of a pull endpoint ended.
enum class PullResult { kTaken, kTimedOut, kStopped, kBusy };

// The step at which Open failed: kAddress for address 0, kUnusableAddress for one no session
// can be bound to alone (the limited broadcast address and multicast groups), kPort for port 0.
enum class OpenFailure { kNone, kAddress, kUnusableAddress, kPort, kBind, kMemory, kWorker };

}  // namespace nodra

class CPelkSocket {
public:
    CPelkSocket();
    // Stops the worker, then closes the socket.
    virtual ~CPelkSocket();

    // Handles one datagram on the worker thread, or for a pull endpoint (ReceiveMode::kPull) on
    // the host's thread that pulls it. `data` points into the receive buffer and is
    // valid only during the call; 1 <= length <= RECV_BUFFER_SIZE; sourceIP and sourcePort in
    // host order.
    virtual void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                           std::uint16_t sourcePort) = 0;
    // Every datagram taken from the socket, once, on the receiving thread, cut short (truncated)
    // or empty as it came. By default the whole, non-empty ones go on to OnReceive.
    virtual void OnDatagram(const nodra::os::ReceiveSlot& slot);
    // `count` datagrams were taken but not handed on: the endpoint stopped during their batch.
    virtual void OnUndelivered(int /*count*/) {}

    CPelkSocket(const CPelkSocket&) = delete;
    CPelkSocket& operator=(const CPelkSocket&) = delete;

    // Binds localIP:localPort and starts the worker; called once per endpoint. Returns 0 on
    // success, -1 when localIP is 0, a broadcast address (of any interface, or the limited one)
    // or a multicast address, or localPort is 0 (nothing is created), otherwise the platform's
    // error code for the failed bind or for the worker that could not be started. FailedStep()
    // tells which.
    std::int32_t Open(std::uint32_t localIP, std::uint16_t localPort,
                      nodra::ReceiveMode mode = nodra::ReceiveMode::kWorker);
    bool Pulled() const { return m_mode == nodra::ReceiveMode::kPull; }
    // What a host waits on in its own loop for a pull endpoint's datagrams; -1 once stopped.
    std::intptr_t WaitHandle() const;
    nodra::OpenFailure FailedStep() const { return m_failedStep; }

    // Sends `length` bytes as one datagram to peerIP:peerPort.
    // Returns the byte count sent, or 0; then *error, when given, holds the system's code.
    // Safe from any thread, concurrently with the receiving thread, until the endpoint has
    // stopped: the socket is closed as soon as nothing receives on it any more.
    std::int32_t SendTo(std::uint32_t peerIP, std::uint16_t peerPort, const std::uint8_t* data,
                        std::int32_t length, int* error = nullptr);
    // The same, to peerIP on the endpoint's own port number.
    std::int32_t SendTo(std::uint32_t peerIP, const std::uint8_t* data, std::int32_t length,
                        int* error = nullptr) {
        return SendTo(peerIP, m_wLocalPort, data, length, error);
    }
    // The port Open was given: where the sends that name no port go.
    std::uint16_t LocalPort() const { return m_wLocalPort; }

    // True on the thread receiving from this endpoint (its worker, or the thread pulling from
    // it): inside OnReceive.
    bool OnReceivingThread() const;

    // Tells the endpoint to stop, from any thread, and returns at once: nothing is handed to
    // OnReceive or a callback after that, and whoever waits on the endpoint is woken. The socket
    // is closed, and the port freed, as soon as nothing receives on it any more.
    void RequestStop();
    // True once the endpoint has been told to stop, or could not start.
    bool StopRequested() const {
        return (m_delivery.load(std::memory_order_acquire) & kStopBit) != 0;
    }

    // For the owner that lets go of the endpoint on a callback thread, which cannot join its
    // worker: stops it and has the worker detach itself as it ends (or joins it at once when it
    // has ended already).
    void ReleaseWhenStopped();
    // Keeps the endpoint alive until its worker ends: whoever drops the last other reference
    // needs not wait for it. For a worker endpoint that is open.
    void KeepAliveWhileReceiving(std::shared_ptr<CPelkSocket> self);
    // Returns when no worker that ended without a thread to join it still runs. Never on a
    // callback thread.
    static void WaitForDetachedWorkers();

    // Datagrams the system dropped for a full receive queue; 0 where it does not report them.
    std::uint64_t QueueOverflows() const;

    // The worker's body.
    static void ReceiveThreadProc(CPelkSocket* endpoint);

protected:
    // Called after the datagrams of one receive call have been handed to OnReceive, on the same
    // thread, while the batch is still being delivered.
    virtual void OnBatchEnd() {}

    // A pull endpoint: waits up to timeout_ms (-1 without limit) for datagrams and hands at most
    // `max` of them to OnReceive, as the worker does. One thread at a time: a concurrent pull
    // gets kBusy. `during` is called on the pulling thread once it is the only one, around it.
    template <typename During>
    nodra::PullResult Pull(int max, int timeout_ms, During&& during) {
        const nodra::PullResult begun = BeginPull();
        if (begun != nodra::PullResult::kTaken) {
            return begun;
        }
        nodra::PullResult result;
        during([&] { result = TakeWaiting(max, timeout_ms); });
        EndPull();
        return result;
    }

    // Tells the endpoint to stop and, except on a callback thread (which only requests the stop),
    // returns once nothing receives on it any more: its worker has ended (and was joined) or the
    // thread pulling from it has let go. Every thread that calls it waits so.
    void StopWorker();

    // Returns when no batch that was being handed on as it was called is still being handed on,
    // that is no call of the callback it used is still running. Never on the receiving thread.
    void WaitForBatchInProgress();

    // StopRequested() as the receiving thread reads it, without ordering: checked before each
    // datagram and each callback call, where the batch mark already orders what matters.
    bool StopSeen() const {
        return (m_delivery.load(std::memory_order_relaxed) & kStopBit) != 0;
    }
    // True while a thread waits for the batch in progress (WaitForBatchInProgress).
    bool WaiterSeen() const {
        return (m_delivery.load(std::memory_order_relaxed) & kWaiterBit) != 0;
    }

private:
    struct ReceiveBatch;
    enum class State { kNotOpen, kOpen, kStopping, kStopped };

    // The delivery word: the stop request and the batch being handed on, in one atomic word so
    // that a batch either starts before the stop (and a waiter sees it) or sees the stop.
    static constexpr std::uint32_t kStopBit = 1u;
    static constexpr std::uint32_t kDeliveringBit = 2u;
    static constexpr std::uint32_t kWaiterBit = 4u;
    static constexpr std::uint32_t kBatchUnit = 8u;  // batches handed on, above the flags

    std::int32_t StartWorker();
    std::int32_t PrepareReceive();
    void ReceiveLoop();
    void EndWorker();
    void DeliverTaken(int taken);
    bool BeginBatch();
    void EndBatch();
    nodra::PullResult BeginPull();
    void EndPull();
    nodra::PullResult TakeWaiting(int max, int timeout_ms);
    int TakeQueued(int count);
    void FinishStop();
    void NotifyChanged();

    mutable nodra::os::Mutex m_mutex;  // guards the lifecycle below; never held across a wait
    nodra::os::Condition m_changed;    // the lifecycle or the delivery word moved on
    State m_state = State::kNotOpen;
    bool m_bReceiving = false;         // the worker is in its loop, or a thread is pulling
    bool m_bJoinClaimed = false;       // a host thread joins the worker
    bool m_bNobodyJoins = false;       // ReleaseWhenStopped: the worker detaches itself
    nodra::os::Thread* m_hThread = nullptr;  // the worker until it is joined or detaches
    std::shared_ptr<CPelkSocket> m_self;     // KeepAliveWhileReceiving's, dropped by the worker
    std::uint64_t m_finalOverflows = 0;      // the socket's drops as it closed

    std::atomic<std::uint32_t> m_delivery;
    std::uint32_t m_dwLocalIP;
    std::uint16_t m_wLocalPort;       // also the destination port of the sends that name none
    nodra::os::Socket m_hSocket;
    bool m_bSocketsStarted;           // Open started the socket service; paired with its stop
    nodra::os::Waker* m_pWaker;       // ends the worker's receive, or a pull's wait, at a stop
    std::unique_ptr<ReceiveBatch> m_pBatch;  // the receive buffers while the endpoint is open
    nodra::OpenFailure m_failedStep;
    std::atomic<std::uint32_t> m_receivingThreadId;  // the worker's, or the puller's
    nodra::ReceiveMode m_mode;
    bool m_bLastPullFull = false;     // the last pull's receive filled its batch
};

#endif
