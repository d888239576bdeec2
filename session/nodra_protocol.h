// The protocol session: the datagram endpoint specialised for frames. Accepted frames go to the
// host's callback on the worker thread; the two messages the library originates go out as frames.
#ifndef NODRA_SESSION_NODRA_PROTOCOL_H
#define NODRA_SESSION_NODRA_PROTOCOL_H

#include <atomic>
#include <cstdint>

#include "session/nodra_interface.h"
#include "transport/pelk_socket.h"

namespace nodra {

// The address a device is sent to: the session's high byte ORed into bits 24-31 (ORed, not
// substituted: bits already set in the device's top byte stay set).
std::uint32_t device_address(std::uint32_t device, std::uint8_t addrHigh);

}  // namespace nodra

class CNodraProtocol : public CPelkSocket {
public:
    // reportIP is the local address the session is opened on; every callback receives it.
    CNodraProtocol(FrameCallBack callback, std::uint8_t addrHigh, std::uint32_t reportIP);
    // Stops the worker before anything of this object is torn down.
    ~CNodraProtocol() override;

    // Checks one datagram and hands an accepted frame to the callback. sourceIP is not used:
    // the callback is told the session's own address.
    void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP) override;

    // Replaces the callback; safe while the worker runs. Does not wait for a call of the old
    // callback in progress. Null stops delivery.
    void SetCallBackFn(FrameCallBack fn);

    // Frames the payload and sends it to deviceAddress. Returns length + 7, or 0.
    std::int32_t SendFrame(std::uint16_t command, const std::uint8_t* payload, std::int32_t length,
                           std::uint32_t deviceAddress);
    // Returns 11, or 0 when the send failed.
    std::int32_t SendOnLineCheck(std::uint32_t device);
    // Returns 16, or 0 when the send failed.
    std::int32_t SendRegACK(std::uint32_t device, std::uint32_t value, std::uint8_t code);

private:
    std::atomic<FrameCallBack> m_pfnCallBack;
    const std::uint8_t m_byAddrHigh;
    const std::uint32_t m_dwReportIP;
};

#endif
