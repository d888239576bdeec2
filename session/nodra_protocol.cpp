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
    if (m_pCollect != nullptr) {
        m_pCollect[m_nCollected++] = delivered;
        return;
    }
    const nodra::Callback callback = m_callback.Load();
    if (callback.batch != nullptr) {
        m_batch[m_nBatch++] = delivered;  // at most one per datagram of the batch
    } else {
        m_nDelivered += Deliver(callback, &delivered, 1);
    }
}

void CNodraProtocol::OnBatchEnd() {
    if (m_nBatch > 0) {
        DeliverBatch();
    }
}

// The frames kept for the batch callback, to whichever callback is installed now.
void CNodraProtocol::DeliverBatch() {
    const nodra::Callback callback = m_callback.Load();
    if (callback.batch != nullptr) {
        m_nDelivered += Deliver(callback, m_batch, m_nBatch);
    } else {
        for (std::size_t i = 0; i < m_nBatch; ++i) {
            m_nDelivered += Deliver(callback, &m_batch[i], 1);
        }
    }
    m_nBatch = 0;
}

// Checked right before every call: once a stop was requested, from any thread, no call starts.
std::size_t CNodraProtocol::Deliver(const nodra::Callback& callback, const nodra_frame* frames,
                                    std::size_t count) {
    if (StopSeen()) {
        m_counters.framesUndelivered.add_from_owner(count);
        return 0;
    }
    if (callback.batch != nullptr) {
        callback.batch(callback.context, frames, count);
    } else if (callback.with_context != nullptr) {
        callback.with_context(callback.context, frames);
    } else if (callback.plain != nullptr) {
        // The payload lies in the endpoint's own writable buffer; the class's signature is
        // mutable.
        callback.plain(frames->command, const_cast<std::uint8_t*>(frames->payload),
                       frames->length, frames->local_ip);
    } else {
        m_counters.framesUndelivered.add_from_owner(count);
        return 0;
    }
    return count;
}

int CNodraProtocol::PullResultCode(nodra::PullResult result, int taken) const {
    switch (result) {
        case nodra::PullResult::kBusy:
            return NODRA_EBUSY;
        case nodra::PullResult::kStopped:
            return NODRA_ENOTOPEN;
        case nodra::PullResult::kTimedOut:
        case nodra::PullResult::kTaken:
            break;
    }
    return taken;
}

namespace {

int batch_limit(std::size_t max) {
    return max < static_cast<std::size_t>(nodra::RECV_BATCH_SIZE) ? static_cast<int>(max)
                                                                  : nodra::RECV_BATCH_SIZE;
}

}  // namespace

int CNodraProtocol::Receive(nodra_frame* frames, std::size_t max, int timeoutMs) {
    int taken = 0;
    const nodra::PullResult result =
        Pull(batch_limit(max), timeoutMs, [&](const auto& pull) {
            m_pCollect = frames;
            m_nCollected = 0;
            pull();
            m_pCollect = nullptr;
            taken = static_cast<int>(m_nCollected);
        });
    return PullResultCode(result, taken);
}

int CNodraProtocol::Dispatch(std::size_t max, int timeoutMs) {
    int delivered = 0;
    const nodra::PullResult result = Pull(batch_limit(max), timeoutMs, [&](const auto& pull) {
        m_nDelivered = 0;
        pull();
        delivered = static_cast<int>(m_nDelivered);
    });
    return PullResultCode(result, delivered);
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

void CNodraProtocol::WaitForCallsInProgress() {
    // A callback thread cannot wait for itself, and never waits for another: from inside a
    // callback the new one applies from the next frame.
    if (!nodra::os::on_callback_thread() && !OnReceivingThread()) {
        WaitForBatchInProgress();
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
