#include "session/nodra_protocol.h"

#include "protocol/frame.h"

namespace nodra {

std::uint32_t device_address(std::uint32_t device, std::uint8_t addrHigh) {
    return device | (static_cast<std::uint32_t>(addrHigh) << 24);
}

}  // namespace nodra

CNodraProtocol::CNodraProtocol(FrameCallBack callback, std::uint8_t addrHigh,
                               std::uint32_t reportIP)
    : m_pfnCallBack(callback), m_byAddrHigh(addrHigh), m_dwReportIP(reportIP) {}

CNodraProtocol::~CNodraProtocol() { StopWorker(); }

void CNodraProtocol::OnReceive(std::uint8_t* data, std::int32_t length,
                               std::uint32_t /*sourceIP*/) {
    nodra::Frame frame{};
    if (length <= 0 || !nodra::accept_frame(data, static_cast<std::size_t>(length), frame)) {
        return;
    }
    // Loaded once, so a concurrent SetCallBackFn(nullptr) can never make us call a null.
    // Acquire pairs with the release in SetCallBackFn: whatever the host prepared for its
    // callback before installing it is visible when the callback runs.
    const FrameCallBack callback = m_pfnCallBack.load(std::memory_order_acquire);
    if (callback == nullptr) {
        return;
    }
    // The payload lies in the worker's own writable buffer; the callback's signature is mutable.
    callback(frame.command, const_cast<std::uint8_t*>(frame.payload), frame.length, m_dwReportIP);
}

void CNodraProtocol::SetCallBackFn(FrameCallBack fn) {
    m_pfnCallBack.store(fn, std::memory_order_release);
}

std::int32_t CNodraProtocol::SendFrame(std::uint16_t command, const std::uint8_t* payload,
                                       std::int32_t length, std::uint32_t deviceAddress) {
    if (length < 0 || static_cast<std::size_t>(length) > nodra::MAX_PAYLOAD_SIZE ||
        (payload == nullptr && length > 0)) {
        return 0;
    }
    const auto payloadLength = static_cast<std::size_t>(length);
    const auto frame = nodra::encode_frame(command, payload, payloadLength);
    if (!frame) {
        return 0;
    }
    return SendTo(deviceAddress, frame.get(),
                  static_cast<std::int32_t>(payloadLength + nodra::FRAME_OVERHEAD));
}

std::int32_t CNodraProtocol::SendOnLineCheck(std::uint32_t device) {
    const std::uint32_t address = nodra::device_address(device, m_byAddrHigh);
    const auto payload = nodra::online_check_payload(address);
    return SendFrame(nodra::CMD_ONLINE_CHECK, payload.data(),
                     static_cast<std::int32_t>(payload.size()), address);
}

std::int32_t CNodraProtocol::SendRegACK(std::uint32_t device, std::uint32_t value,
                                        std::uint8_t code) {
    const std::uint32_t address = nodra::device_address(device, m_byAddrHigh);
    const auto payload = nodra::reg_ack_payload(address, value, code);
    return SendFrame(nodra::CMD_REG_ACK, payload.data(), static_cast<std::int32_t>(payload.size()),
                     address);
}
