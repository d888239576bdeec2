#include "session/nodra_protocol.h"

#include "protocol/frame.h"

namespace nodra {

std::uint32_t device_address(std::uint32_t device, std::uint8_t addrHigh) {
    return device | (static_cast<std::uint32_t>(addrHigh) << 24);
}

}  // namespace nodra

CNodraProtocol::CNodraProtocol(FrameCallBack callback, std::uint8_t addrHigh,
                               std::uint32_t reportIP)
    : CNodraProtocol(nodra::Callback::of_plain(callback), addrHigh, reportIP) {}

CNodraProtocol::CNodraProtocol(const nodra::Callback& callback, std::uint8_t addrHigh,
                               std::uint32_t reportIP)
    : m_callback(callback),
      m_byAddrHigh(addrHigh),
      m_dwReportIP(reportIP) {}

CNodraProtocol::~CNodraProtocol() { StopWorker(); }

void CNodraProtocol::OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                               std::uint16_t sourcePort) {
    nodra::Frame frame{};
    const nodra::FrameCheck verdict =
        length <= 0 ? nodra::FrameCheck::kTooShort
                    : nodra::check_frame(data, static_cast<std::size_t>(length), frame);
    switch (verdict) {
        case nodra::FrameCheck::kAccepted:
            break;
        case nodra::FrameCheck::kTooShort:
            m_counters.rejectedShort.add_from_owner();
            return;
        case nodra::FrameCheck::kLengthMismatch:
            m_counters.rejectedLength.add_from_owner();
            return;
        case nodra::FrameCheck::kBadDelimiters:
            m_counters.rejectedDelimiters.add_from_owner();
            return;
        case nodra::FrameCheck::kBadChecksum:
            m_counters.rejectedChecksum.add_from_owner();
            return;
    }
    m_counters.frames.add_from_owner();
    const nodra_frame delivered{frame.command, frame.payload, frame.length,
                                m_dwReportIP,  sourceIP,      sourcePort};
    m_callback.Invoke([&](const nodra::Callback& callback) { Deliver(callback, delivered); });
}

void CNodraProtocol::Deliver(const nodra::Callback& callback, const nodra_frame& frame) {
    if (callback.with_context != nullptr) {
        callback.with_context(callback.context, &frame);
    } else if (callback.plain != nullptr) {
        // The payload lies in the worker's own writable buffer; the class's signature is mutable.
        callback.plain(frame.command, const_cast<std::uint8_t*>(frame.payload), frame.length,
                       frame.local_ip);
    } else {
        m_counters.framesUndelivered.add_from_owner();
    }
}

void CNodraProtocol::SetCallBackFn(FrameCallBack fn) {
    SetCallback(nodra::Callback::of_plain(fn), false);
}

void CNodraProtocol::SetCallback(const nodra::Callback& callback, bool waitForPrevious) {
    m_callback.Store(callback);
    if (waitForPrevious) {
        WaitForCallsInProgress();
    }
}

void CNodraProtocol::WaitForCallsInProgress() const {
    // A worker cannot wait for itself, and never waits for another: from inside a callback the
    // new one applies from the next frame.
    if (!nodra::os::on_worker_thread()) {
        m_callback.WaitForCallsInProgress();
    }
}

std::int32_t CNodraProtocol::SendFrame(std::uint16_t command, const std::uint8_t* payload,
                                       std::int32_t length, std::uint32_t deviceAddress,
                                       nodra::SendOutcome* outcome) {
    nodra::SendOutcome result;
    if (length < 0 || static_cast<std::size_t>(length) > nodra::MAX_PAYLOAD_SIZE ||
        (payload == nullptr && length > 0)) {
        return 0;
    }
    const auto payloadLength = static_cast<std::size_t>(length);
    const auto frame = nodra::encode_frame(command, payload, payloadLength);
    if (frame) {
        result.bytes = SendTo(deviceAddress, frame.get(),
                              static_cast<std::int32_t>(payloadLength + nodra::FRAME_OVERHEAD),
                              &result.os_error);
    } else {
        result.out_of_memory = true;
    }
    (result.bytes > 0 ? m_counters.sent : m_counters.sendFailures).add_shared();
    if (outcome != nullptr) {
        *outcome = result;
    }
    return result.bytes;
}

std::int32_t CNodraProtocol::SendToDevice(std::uint32_t device, std::uint16_t command,
                                          const std::uint8_t* payload, std::int32_t length,
                                          nodra::SendOutcome* outcome) {
    return SendFrame(command, payload, length, nodra::device_address(device, m_byAddrHigh),
                     outcome);
}

std::int32_t CNodraProtocol::SendOnLineCheck(std::uint32_t device, nodra::SendOutcome* outcome) {
    const std::uint32_t address = nodra::device_address(device, m_byAddrHigh);
    const auto payload = nodra::online_check_payload(address);
    return SendFrame(nodra::CMD_ONLINE_CHECK, payload.data(),
                     static_cast<std::int32_t>(payload.size()), address, outcome);
}

std::int32_t CNodraProtocol::SendRegACK(std::uint32_t device, std::uint32_t value,
                                        std::uint8_t code, nodra::SendOutcome* outcome) {
    const std::uint32_t address = nodra::device_address(device, m_byAddrHigh);
    const auto payload = nodra::reg_ack_payload(address, value, code);
    return SendFrame(nodra::CMD_REG_ACK, payload.data(), static_cast<std::int32_t>(payload.size()),
                     address, outcome);
}

nodra_stats CNodraProtocol::Stats() const {
    const nodra::ReceiveCounts& received = ReceiveCounts();
    nodra_stats stats{};
    stats.datagrams = received.datagrams.value();
    stats.frames = m_counters.frames.value();
    stats.frames_undelivered = m_counters.framesUndelivered.value();
    stats.rejected_short = m_counters.rejectedShort.value();
    stats.rejected_length = m_counters.rejectedLength.value();
    stats.rejected_delimiters = m_counters.rejectedDelimiters.value();
    stats.rejected_checksum = m_counters.rejectedChecksum.value();
    stats.oversized = received.oversized.value();
    stats.empty = received.empty.value();
    stats.undelivered_at_stop = received.undelivered_at_stop.value();
    stats.queue_overflows = QueueOverflows();
    stats.sent = m_counters.sent.value();
    stats.send_failures = m_counters.sendFailures.value();
    return stats;
}
