#include "session/nodra_protocol.h"

#include <cstring>

#include "protocol/frame.h"

namespace {

using nodra::CounterIndex;

// The counter of each verdict: the verdicts are listed in the counters' order.
constexpr CounterIndex kVerdictCounters[nodra::kVerdictCount] = {
    nodra::kCount_frames,          nodra::kCount_rejected_short,
    nodra::kCount_rejected_length, nodra::kCount_rejected_delimiters,
    nodra::kCount_rejected_checksum, nodra::kCount_oversized,
    nodra::kCount_empty,
};
static_assert(static_cast<int>(nodra::Verdict::kEmpty) + 1 == nodra::kVerdictCount);

}  // namespace

CNodraProtocol::CNodraProtocol(FrameCallBack callback, std::uint8_t addrHigh,
                               std::uint32_t reportIP)
    : CNodraProtocol(nodra::Callback::of_plain(callback), addrHigh, reportIP) {}

CNodraProtocol::CNodraProtocol(const nodra::Callback& callback, std::uint8_t addrHigh,
                               std::uint32_t reportIP)
    : m_callback(callback),
      m_byAddrHigh(addrHigh),
      m_dwReportIP(reportIP) {}

// The base destructor runs only after this class's members are gone, and a running worker still
// uses the callback slot, the batch array and the OnReceive override.
CNodraProtocol::~CNodraProtocol() { StopWorker(); }

// Fed directly, as by a test or a fuzzer: a datagram as the receiving thread takes it.
void CNodraProtocol::OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                               std::uint16_t sourcePort) {
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    OnDatagram(nodra::os::ReceiveSlot{data, size, static_cast<std::int32_t>(size), sourceIP, false,
                                      sourcePort});
}

void CNodraProtocol::OnUndelivered(int count) {
    const auto taken = static_cast<std::uint64_t>(count);
    Count(nodra::kCount_datagrams, taken);
    Count(nodra::kCount_undelivered_at_stop, taken);
}

// The one verdict on every datagram taken, counted; an accepted frame goes on.
void CNodraProtocol::OnDatagram(const nodra::os::ReceiveSlot& slot) {
    nodra::Frame frame{};
    const nodra::Verdict verdict = nodra::classify_datagram(
        slot.buffer, static_cast<std::size_t>(slot.length), slot.truncated, frame);
    Count(nodra::kCount_datagrams);
    if (verdict != nodra::Verdict::kAccepted) {
        Count(kVerdictCounters[static_cast<int>(verdict)]);
        return;
    }
    const nodra_frame delivered{frame.command, frame.payload,  frame.length,
                                m_dwReportIP,  slot.source_ip, slot.source_port};
    if (m_pCollect != nullptr) {
        Count(nodra::kCount_frames);
        m_pCollect[m_nCollected++] = delivered;
        return;
    }
    const nodra::Callback& callback = m_callback.LoadCached(m_loadedCallback, m_loadedVersion);
    if (callback.batch != nullptr) {
        Count(nodra::kCount_frames);
        m_batch[m_nBatch++] = delivered;  // at most one per datagram of the batch
        return;
    }
    // Right before the call: once a stop was requested, from any thread, no call starts, and the
    // frame counts as taken in the batch during which the session stopped.
    if (StopSeen()) {
        Count(nodra::kCount_undelivered_at_stop);
        return;
    }
    Count(nodra::kCount_frames);
    m_nDelivered += Deliver(callback, &delivered, 1);
}

void CNodraProtocol::OnBatchEnd() {
    if (m_nBatch > 0) {
        DeliverBatch();
    }
}

// The frames kept for the batch callback, to whichever callback is installed now, unless a stop
// was requested meanwhile (checked before the batch, and before each frame for a single one).
void CNodraProtocol::DeliverBatch() {
    const nodra::Callback callback = m_callback.Load();
    if (callback.batch != nullptr && StopSeen()) {
        Count(nodra::kCount_frames_undelivered, m_nBatch);
        m_nBatch = 0;
        return;
    }
    if (callback.batch != nullptr) {
        m_nDelivered += Deliver(callback, m_batch, m_nBatch);
    } else {
        for (std::size_t i = 0; i < m_nBatch; ++i) {
            if (StopSeen()) {
                Count(nodra::kCount_frames_undelivered, m_nBatch - i);
                break;
            }
            m_nDelivered += Deliver(callback, &m_batch[i], 1);
        }
    }
    m_nBatch = 0;
}

// The callers have checked for a stop right before.
std::size_t CNodraProtocol::Deliver(const nodra::Callback& callback, const nodra_frame* frames,
                                    std::size_t count) {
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
        Count(nodra::kCount_frames_undelivered, count);
        return 0;
    }
    return count;
}

// A timeout is not an error: taken keeps its initial 0 if the pull lambda never ran. A pull whose
// datagrams were all rejected also gives 0.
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
    // Compared as size_t before narrowing, so a max beyond the int range becomes RECV_BATCH_SIZE
    // instead of a truncated value. The cap also keeps a pull within m_batch.
    return max < static_cast<std::size_t>(nodra::RECV_BATCH_SIZE) ? static_cast<int>(max)
                                                                  : nodra::RECV_BATCH_SIZE;
}

}  // namespace

int CNodraProtocol::Receive(nodra_frame* frames, std::size_t max, int timeoutMs) {
    int taken = 0;
    const nodra::PullResult result =
        Pull(batch_limit(max), timeoutMs, [&](const auto& pull) {
            // Set inside the lambda, once Pull has admitted this caller, so a call refused as busy
            // cannot redirect the frames of the one in progress.
            m_pCollect = frames;
            m_nCollected = 0;
            pull();
            // Left set, it would make a later Dispatch write into this caller's array instead of
            // calling the callback.
            m_pCollect = nullptr;
            taken = static_cast<int>(m_nCollected);
        });
    return PullResultCode(result, taken);
}

// Returns frames handed to a callback, not frames accepted: three accepted frames with no callback
// installed give 0 and raise framesUndelivered by three.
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
    // Stored before waiting; in the other order, a call of the old callback could start after the
    // wait had ended.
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

std::int32_t CNodraProtocol::SendFrameTo(std::uint16_t command, const std::uint8_t* payload,
                                         std::int32_t length, std::uint32_t ip,
                                         std::uint16_t port, nodra::SendOutcome* outcome) {
    nodra::SendOutcome result;
    if (length < 0 || !nodra::payload_fits(payload, static_cast<std::size_t>(length))) {
        if (outcome != nullptr) {
            outcome->invalid = true;
        }
        return 0;
    }
    const auto payloadLength = static_cast<std::size_t>(length);
    const auto frame = nodra::encode_frame(command, payload, payloadLength);
    if (frame) {
        result.bytes = SendTo(ip, port, frame.get(),
                              static_cast<std::int32_t>(payloadLength + nodra::FRAME_OVERHEAD),
                              &result.os_error);
    } else {
        result.out_of_memory = true;
    }
    m_counts[result.bytes > 0 ? nodra::kCount_sent : nodra::kCount_send_failures].add_shared();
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
    // The combined address is used twice, inside the payload and as the destination, so both carry
    // the same high byte.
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
    std::uint64_t values[nodra::kCounterCount];
    for (std::size_t i = 0; i < nodra::kCounterCount; ++i) {
        values[i] = m_counts[i].value();
    }
    // The system keeps this one.
    values[nodra::kCount_queue_overflows] = QueueOverflows();
    static_assert(sizeof values == sizeof(nodra_stats));
    nodra_stats stats;
    std::memcpy(&stats, values, sizeof stats);
    return stats;
}
