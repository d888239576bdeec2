// The protocol session: the datagram endpoint specialised for frames. Accepted frames go to the
// host's callback on the worker thread, or to the host's thread that pulls them; frames to devices
// go out on the session's port.
#ifndef NODRA_SESSION_NODRA_PROTOCOL_H
#define NODRA_SESSION_NODRA_PROTOCOL_H

#include <atomic>
#include <cstdint>
#include <memory>

#include <nodra/nodra.h>
#include <nodra/nodra_interface.h>
#include "protocol/frame.h"
#include "session/callback_slot.h"
#include "session/nodra_lists.h"
#include "transport/counter.h"
#include "transport/pelk_socket.h"

namespace nodra {

// The result of one send: the bytes sent, or 0 and why.
struct SendOutcome {
    std::int32_t bytes = 0;
    int os_error = 0;           // the system's code when the system refused the datagram
    bool out_of_memory = false; // the frame could not be built
    bool invalid = false;       // no frame carries the payload: too long, or null with a length
};

}  // namespace nodra

class CNodraProtocol : public CPelkSocket {
public:
    // reportIP is the local address the session is opened on; every callback receives it.
    CNodraProtocol(FrameCallBack callback, std::uint8_t addrHigh, std::uint32_t reportIP);
    CNodraProtocol(const nodra::Callback& callback, std::uint8_t addrHigh, std::uint32_t reportIP);
    // Stops the worker before anything of this object is torn down.
    ~CNodraProtocol() override;

    // Checks one datagram, counts it, and hands an accepted frame on: to the host's array during
    // a Receive, else to the single callback at once or to the batch callback at the batch's end.
    void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                   std::uint16_t sourcePort) override;
    void OnDatagram(const nodra::os::ReceiveSlot& slot) override;
    void OnUndelivered(int count) override;

    // A pull session: the accepted frames of one receive call, stored in frames[] (at most max),
    // or a NODRA_E* code. Payloads stay valid until the next Receive or Dispatch.
    int Receive(nodra_frame* frames, std::size_t max, int timeoutMs);
    // The same, handed to the callback on the calling thread; the frames delivered or a code.
    int Dispatch(std::size_t max, int timeoutMs);

    // Replaces the callback with a plain one; safe while the worker runs. Does not wait for a
    // call of the old callback in progress. Null stops delivery.
    void SetCallBackFn(FrameCallBack fn);
    // Replaces the callback, function and context as one. With waitForPrevious, returns only
    // when no call of the previous callback is still running (at once on a callback thread).
    void SetCallback(const nodra::Callback& callback, bool waitForPrevious);
    // Returns when no callback call that had started is still running (at once on any callback
    // thread, which never waits for another).
    void WaitForCallsInProgress();

    // The next in the owning record's list of sessions told to stop and not yet seen stopped by
    // a host thread; the record alone uses it.
    std::shared_ptr<CNodraProtocol> m_pNextStopping;

    // Frames the payload and sends it to deviceAddress on the session's port. Returns
    // length + 7, or 0.
    std::int32_t SendFrame(std::uint16_t command, const std::uint8_t* payload, std::int32_t length,
                           std::uint32_t deviceAddress, nodra::SendOutcome* outcome = nullptr) {
        return SendFrameTo(command, payload, length, deviceAddress, LocalPort(), outcome);
    }
    // The same to ip:port, as given. Every send of the session ends here.
    std::int32_t SendFrameTo(std::uint16_t command, const std::uint8_t* payload,
                             std::int32_t length, std::uint32_t ip, std::uint16_t port,
                             nodra::SendOutcome* outcome = nullptr);
    // Returns 11, or 0 when the send failed.
    std::int32_t SendOnLineCheck(std::uint32_t device, nodra::SendOutcome* outcome = nullptr);
    // Returns 16, or 0 when the send failed.
    std::int32_t SendRegACK(std::uint32_t device, std::uint32_t value, std::uint8_t code,
                            nodra::SendOutcome* outcome = nullptr);
    // Frames the payload and sends it to device | addrHigh << 24.
    std::int32_t SendToDevice(std::uint32_t device, std::uint16_t command,
                              const std::uint8_t* payload, std::int32_t length,
                              nodra::SendOutcome* outcome = nullptr);

    // Stops the session and, on a host thread, waits until nothing receives on it: its worker
    // has ended, or the thread receiving or dispatching on it has let go. On a callback thread it
    // only requests the stop.
    void Stop() { StopWorker(); }

    // The counters since this session was opened.
    nodra_stats Stats() const;

protected:
    void OnBatchEnd() override;

private:
    // The frames handed to a callback: 0 when none was installed (then counted undelivered).
    std::size_t Deliver(const nodra::Callback& callback, const nodra_frame* frames,
                        std::size_t count);
    void DeliverBatch();
    int PullResultCode(nodra::PullResult result, int taken) const;

    nodra::CallbackSlot m_callback;
    // The receiving thread's copy of the callback, and the slot's version it was loaded at (odd:
    // never loaded, as no load returns an odd version).
    nodra::Callback m_loadedCallback;
    std::uint32_t m_loadedVersion = 1;
    const std::uint8_t m_byAddrHigh;
    const std::uint32_t m_dwReportIP;

    // Written only by the thread receiving (the worker, or the one puller at a time).
    nodra_frame m_batch[nodra::RECV_BATCH_SIZE];  // accepted, for the batch callback
    std::size_t m_nBatch = 0;
    nodra_frame* m_pCollect = nullptr;  // the host's array during a Receive
    std::size_t m_nCollected = 0;
    std::size_t m_nDelivered = 0;       // handed to a callback during a Dispatch

    // The receiving thread's counters; the sends' are shared.
    void Count(nodra::CounterIndex counter, std::uint64_t amount = 1) {
        m_counts[counter].add_from_owner(amount);
    }

    // One per field of nodra_stats, in its order (queue_overflows is the system's).
    nodra::Counter m_counts[nodra::kCounterCount];
};

#endif
