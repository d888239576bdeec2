// The datagram endpoint: one UDP/IPv4 socket bound to a local address and port, and one
// receive worker thread that hands every datagram to OnReceive(), or none: then the host's
// thread pulls them through the same path. It knows nothing of frames.
#ifndef NODRA_TRANSPORT_PELK_SOCKET_H
#define NODRA_TRANSPORT_PELK_SOCKET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/counter.h"
#include "transport/os.h"
#include "transport/receive_limits.h"
#include "transport/spin_lock.h"

namespace nodra {

// The worker's name, as debuggers, top -H and /proc show it.
inline constexpr const char* WORKER_THREAD_NAME = "nodra-rx";

// What the worker took from the socket. Every datagram counts once in `datagrams`; the two
// kinds that never reach OnReceive also count here, the rest in the handler's own counters.
struct ReceiveCounts {
    Counter datagrams;
    Counter oversized;  // longer than RECV_BUFFER_SIZE: dropped whole
    Counter empty;      // zero bytes
    Counter undelivered_at_stop;  // taken in the batch during which the endpoint stopped
};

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
    // the host's thread that pulls it. `data` points into the receiving thread's buffer and is
    // valid only during the call; 1 <= length <= RECV_BUFFER_SIZE; sourceIP and sourcePort in
    // host order.
    virtual void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                           std::uint16_t sourcePort) = 0;

    CPelkSocket(const CPelkSocket&) = delete;
    CPelkSocket& operator=(const CPelkSocket&) = delete;

    // Binds localIP:localPort and starts the worker; called once per endpoint. Returns 0 on
    // success, -1 when localIP is 0, the limited broadcast address or a multicast address, or
    // localPort is 0 (nothing is created), otherwise the platform's error code for the failed
    // bind or for the worker that could not be started. FailedStep() tells which.
    std::int32_t Open(std::uint32_t localIP, std::uint16_t localPort,
                      nodra::ReceiveMode mode = nodra::ReceiveMode::kWorker);
    bool Pulled() const { return m_mode == nodra::ReceiveMode::kPull; }
    // What a host waits on in its own loop for a pull endpoint's datagrams.
    std::intptr_t WaitHandle() const { return nodra::os::wait_handle(m_hSocket, *m_pWaker); }
    nodra::OpenFailure FailedStep() const { return m_failedStep; }

    // Sends `length` bytes as one datagram to peerIP:peerPort.
    // Returns the byte count sent, or 0; then *error, when given, holds the system's code.
    // Safe from any thread, concurrently with the worker, for as long as the caller keeps the
    // endpoint alive: the socket is closed only by the destructor.
    std::int32_t SendTo(std::uint32_t peerIP, std::uint16_t peerPort, const std::uint8_t* data,
                        std::int32_t length, int* error = nullptr);
    // The same, to peerIP on the endpoint's own port number.
    std::int32_t SendTo(std::uint32_t peerIP, const std::uint8_t* data, std::int32_t length,
                        int* error = nullptr) {
        return SendTo(peerIP, m_wLocalPort, data, length, error);
    }
    // The port Open was given: where the sends that name no port go.
    std::uint16_t LocalPort() const { return m_wLocalPort; }

    // True on this endpoint's own worker thread, or the thread pulling from it: inside OnReceive.
    bool OnWorkerThread() const;

    // Tells the worker to stop, from any thread, and returns at once: no datagram is handed on
    // after the current OnReceive call returns. Also wakes whoever waits on the endpoint.
    void RequestStop();
    // True once the endpoint has been told to stop (or never started).
    bool Stopping() const { return StopRequested(); }

    // For a worker thread that lets go of an endpoint it cannot join: stops it and has its
    // worker release `endpoint` (this reference of the caller's) as it ends. The caller must
    // not use the endpoint after this.
    static void ReleaseWhenStopped(std::shared_ptr<CPelkSocket> endpoint);
    // Returns when every worker handed ReleaseWhenStopped has ended. Never on a worker thread.
    static void WaitForReleasedWorkers();

    const nodra::ReceiveCounts& ReceiveCounts() const { return m_receiveCounts; }
    // Datagrams the system dropped for a full receive queue; 0 where it does not report them.
    std::uint64_t QueueOverflows() const;

    // The worker's body.
    static void ReceiveThreadProc(CPelkSocket* endpoint);

protected:
    // Called after the datagrams of one receive call have been handed to OnReceive, on the same
    // thread.
    virtual void OnBatchEnd() {}

    // A pull endpoint: waits up to timeout_ms (-1 without limit) for datagrams and hands at most
    // `max` of them to OnReceive, as the worker does. One thread at a time: a concurrent pull
    // gets kBusy. `during` is called on the pulling thread once it is the only one, around it.
    template <typename During>
    nodra::PullResult Pull(int max, int timeout_ms, During&& during) {
        if (!BeginPull()) {
            return nodra::PullResult::kBusy;
        }
        nodra::PullResult result;
        during([&] { result = TakeWaiting(max, timeout_ms); });
        EndPull();
        return result;
    }

    // Tells the worker to stop and waits for it without a time limit; every thread that calls it
    // returns only once the worker has ended. Does nothing when no worker runs or it was joined
    // already. On any worker thread of the library it only requests the stop (RequestStop): a
    // worker never waits for another.
    void StopWorker();

private:
    struct ReceiveBatch;

    std::int32_t StartWorker();
    std::int32_t PrepareReceive();
    void ReceiveLoop();
    void DeliverTaken(int taken);
    bool BeginPull();
    void EndPull();
    nodra::PullResult TakeWaiting(int max, int timeout_ms);
    int TakeQueued(int count);
    void Deliver(const nodra::os::ReceiveSlot& slot);
    void CountUndelivered(int count);
    bool StopRequested() const;
    void CloseSocket();
    void EndWorker();

    // How the worker's end is handled: joined by a host thread, or released by the worker itself.
    enum WorkerEnd : int { kRunning, kEnded, kReleasedWhenStopped };

    std::atomic<bool> m_bStop;        // true: no worker runs, or it has been told to stop
    // The worker from its start until it is joined; written before the thread runs and after it
    // has ended, read by any thread.
    std::atomic<nodra::os::Thread*> m_hThread;
    nodra::SpinLock m_joining;        // one joiner at a time; taken by host threads only
    std::uint32_t m_dwLocalIP;
    std::uint16_t m_wLocalPort;       // also the destination port of the sends that name none
    nodra::os::Socket m_hSocket;
    bool m_bSocketsStarted;           // Open started the socket service; paired with its stop
    nodra::os::Waker* m_pWaker;       // ends the worker's receive, or a pull's wait, at a stop
    std::unique_ptr<ReceiveBatch> m_pBatch;  // the worker's receive buffers while it runs
    nodra::OpenFailure m_failedStep;
    std::atomic<int> m_workerEnd;
    std::atomic<std::uint32_t> m_workerThreadId;  // the worker's, or the puller's, while it runs
    nodra::ReceiveMode m_mode;
    std::atomic<bool> m_bPulling;     // a thread is pulling; hands the receive state on in turn
    bool m_bLastPullFull = false;     // the last pull's receive filled its batch
    std::shared_ptr<CPelkSocket> m_self;  // what ReleaseWhenStopped handed the worker
    nodra::ReceiveCounts m_receiveCounts;
};

#endif
