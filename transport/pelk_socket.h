// The datagram endpoint: one UDP/IPv4 socket bound to a local address and port, and one
// receive worker thread that hands every datagram to OnReceive(). It knows nothing of frames.
#ifndef NODRA_TRANSPORT_PELK_SOCKET_H
#define NODRA_TRANSPORT_PELK_SOCKET_H

#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>

#include "transport/os.h"

namespace nodra {

// The largest datagram handed on; a longer one is dropped whole.
inline constexpr std::size_t RECV_BUFFER_SIZE = 4096;
// Datagrams the worker takes from the socket in one receive call.
inline constexpr int RECV_BATCH_SIZE = 32;
// Receive calls the worker makes per wake-up while they come back full: under load the queue
// refills as fast as it is emptied, so waiting between full batches only costs a system call.
inline constexpr int RECV_BATCHES_PER_WAKE = 16;
// The socket's receive queue asked for, so that a burst or a slow callback does not overflow it.
inline constexpr int RECV_QUEUE_BYTES = 1 << 20;

}  // namespace nodra

class CPelkSocket {
public:
    CPelkSocket();
    // Stops the worker, then closes the socket.
    virtual ~CPelkSocket();

    // Handles one datagram on the worker thread. `data` points into the worker's buffer and is
    // valid only during the call; 1 <= length <= RECV_BUFFER_SIZE; sourceIP in host order.
    virtual void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP) = 0;

    CPelkSocket(const CPelkSocket&) = delete;
    CPelkSocket& operator=(const CPelkSocket&) = delete;

    // Binds localIP:localPort and starts the worker; called once per endpoint. Returns 0 on
    // success, -1 when localIP is 0 (nothing is created), otherwise the platform's error code
    // for the failed bind or for the worker that could not be started.
    std::int32_t Open(std::uint32_t localIP, std::uint16_t localPort);

    // Sends `length` bytes as one datagram to peerIP on the endpoint's own port number.
    // Returns the byte count sent, or 0. Safe from any thread, concurrently with the worker.
    std::int32_t SendTo(std::uint32_t peerIP, const std::uint8_t* data, std::int32_t length);

    // The worker's body.
    static void ReceiveThreadProc(CPelkSocket* endpoint);

protected:
    // Tells the worker to stop and waits for it without a time limit. Does nothing when no
    // worker runs. Must not be called on the worker thread.
    void StopWorker();

private:
    struct ReceiveBatch;

    std::int32_t StartWorker();
    void ReceiveLoop();
    void DeliverQueued();
    bool StopRequested() const;

    std::atomic<bool> m_bStop;        // true: no worker runs, or it has been told to stop
    nodra::os::Thread* m_hThread;     // the worker while it runs
    std::uint32_t m_dwLocalIP;
    std::uint16_t m_wLocalPort;       // also the destination port of every datagram sent
    nodra::os::Socket m_hSocket;
    bool m_bSocketsStarted;           // Open started the socket service; paired with its stop
    nodra::os::Waker* m_pWaker;       // ends the worker's wait when it is told to stop
    std::unique_ptr<ReceiveBatch> m_pBatch;  // the worker's receive buffers while it runs
};

#endif
