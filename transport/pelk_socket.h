// The datagram endpoint: one UDP/IPv4 socket bound to a local address and port, and one
// receive worker thread that hands every datagram to OnReceive(). It knows nothing of frames.
#ifndef NODRA_TRANSPORT_PELK_SOCKET_H
#define NODRA_TRANSPORT_PELK_SOCKET_H

#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>

#include "transport/counter.h"
#include "transport/os.h"
#include "transport/receive_limits.h"

namespace nodra {

// The worker's name, as debuggers, top -H and /proc show it.
inline constexpr const char* WORKER_THREAD_NAME = "nodra-rx";

// What the worker took from the socket. Every datagram counts once in `datagrams`; the two
// kinds that never reach OnReceive also count here, the rest in the handler's own counters.
struct ReceiveCounts {
    Counter datagrams;
    Counter oversized;  // longer than RECV_BUFFER_SIZE: dropped whole
    Counter empty;      // zero bytes
};

// The step at which Open failed.
enum class OpenFailure { kNone, kAddress, kBind, kMemory, kWorker };

}  // namespace nodra

class CPelkSocket {
public:
    CPelkSocket();
    // Stops the worker, then closes the socket.
    virtual ~CPelkSocket();

    // Handles one datagram on the worker thread. `data` points into the worker's buffer and is
    // valid only during the call; 1 <= length <= RECV_BUFFER_SIZE; sourceIP and sourcePort in
    // host order.
    virtual void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                           std::uint16_t sourcePort) = 0;

    CPelkSocket(const CPelkSocket&) = delete;
    CPelkSocket& operator=(const CPelkSocket&) = delete;

    // Binds localIP:localPort and starts the worker; called once per endpoint. Returns 0 on
    // success, -1 when localIP is 0 (nothing is created), otherwise the platform's error code
    // for the failed bind or for the worker that could not be started. FailedStep() tells which.
    std::int32_t Open(std::uint32_t localIP, std::uint16_t localPort);
    nodra::OpenFailure FailedStep() const { return m_failedStep; }

    // Sends `length` bytes as one datagram to peerIP on the endpoint's own port number.
    // Returns the byte count sent, or 0; then *error, when given, holds the system's code.
    // Safe from any thread, concurrently with the worker.
    std::int32_t SendTo(std::uint32_t peerIP, const std::uint8_t* data, std::int32_t length,
                        int* error = nullptr);

    // True on this endpoint's own worker thread, that is inside OnReceive.
    bool OnWorkerThread() const;

    // From inside OnReceive, where the worker cannot be waited for: no datagram is handed on
    // after the current call returns, and the worker closes the socket as it ends. RequestStop
    // leaves the ended worker for StopWorker (or the destructor) on another thread to join;
    // ReleaseWhenStopped has the worker destroy this endpoint itself once the current call has
    // returned, so nothing may use it after this.
    void RequestStop();
    void ReleaseWhenStopped();

    const nodra::ReceiveCounts& ReceiveCounts() const { return m_receiveCounts; }
    // Datagrams the system dropped for a full receive queue; 0 where it does not report them.
    std::uint64_t QueueOverflows() const;

    // The worker's body.
    static void ReceiveThreadProc(CPelkSocket* endpoint);

protected:
    // Tells the worker to stop and waits for it without a time limit. Does nothing when no
    // worker runs or it was joined already. On the worker thread itself it only requests the
    // stop (RequestStop).
    void StopWorker();

private:
    struct ReceiveBatch;

    std::int32_t StartWorker();
    void ReceiveLoop();
    void DeliverQueued();
    void Deliver(const nodra::os::ReceiveSlot& slot);
    bool StopRequested() const;
    void CloseSocket();

    std::atomic<bool> m_bStop;        // true: no worker runs, or it has been told to stop
    nodra::os::Thread* m_hThread;     // the worker while it runs
    std::uint32_t m_dwLocalIP;
    std::uint16_t m_wLocalPort;       // also the destination port of every datagram sent
    nodra::os::Socket m_hSocket;
    bool m_bSocketsStarted;           // Open started the socket service; paired with its stop
    nodra::os::Waker* m_pWaker;       // ends the worker's wait when it is told to stop
    std::unique_ptr<ReceiveBatch> m_pBatch;  // the worker's receive buffers while it runs
    nodra::OpenFailure m_failedStep;
    bool m_bStoppedFromInside;        // written and read on the worker thread only
    bool m_bReleaseWhenStopped;       // likewise
    nodra::ReceiveCounts m_receiveCounts;
};

#endif
