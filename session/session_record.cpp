#include "session/session_record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/frame.h"

namespace nodra {
namespace {

int record_failure(nodra_session& record, int code, int osError) {
    record.os_error.store(osError, std::memory_order_relaxed);
    record.last_error.store(code, std::memory_order_relaxed);
    return code;
}

int record_success(nodra_session& record, int result) {
    record.os_error.store(0, std::memory_order_relaxed);
    record.last_error.store(0, std::memory_order_relaxed);
    return result;
}

// The session of this record whose worker runs the calling thread, if any.
CNodraProtocol* own_worker_session(const nodra_session& record) {
    for (CNodraProtocol* session : {record.open, record.ending}) {
        if (session != nullptr && session->OnWorkerThread()) {
            return session;
        }
    }
    return nullptr;
}

// Joins a session closed from inside its callback, unless that callback is the caller.
void reap_ending(nodra_session& record) {
    if (record.ending != nullptr && !record.ending->OnWorkerThread()) {
        delete record.ending;  // joins the worker, then closes the socket
        record.ending = nullptr;
    }
}

int open_error(nodra::OpenFailure step, int systemError) {
    switch (step) {
        case OpenFailure::kAddress:
            return NODRA_EINVAL;
        case OpenFailure::kMemory:
            return NODRA_ENOMEM;
        case OpenFailure::kWorker:
            return NODRA_ETHREAD;
        case OpenFailure::kBind:
        case OpenFailure::kNone:
            break;
    }
    switch (os::classify_error(systemError)) {
        case os::ErrorKind::kAddressInUse:
            return NODRA_EADDRINUSE;
        case os::ErrorKind::kAddressNotAvailable:
            return NODRA_EADDRNOTAVAIL;
        case os::ErrorKind::kAccessDenied:
            return NODRA_EACCES;
        case os::ErrorKind::kNoMemory:
            return NODRA_ENOMEM;
        case os::ErrorKind::kOther:
            break;
    }
    return NODRA_EOS;
}

int send_result(nodra_session& record, const SendOutcome& outcome) {
    if (outcome.bytes > 0) {
        return record_success(record, outcome.bytes);
    }
    if (outcome.out_of_memory) {
        return record_failure(record, NODRA_ENOMEM, 0);
    }
    return record_failure(record, NODRA_ESEND, outcome.os_error);
}

}  // namespace

nodra_session* create_record() noexcept { return new (std::nothrow) nodra_session; }

nodra_session* share_record(nodra_session* record) noexcept {
    if (record != nullptr) {
        record->handles.fetch_add(1, std::memory_order_relaxed);
    }
    return record;
}

void release_record(nodra_session* record) noexcept {
    if (record == nullptr || record->handles.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // From inside the callback the worker cannot be waited for: it frees its session itself.
    if (CNodraProtocol* const own = own_worker_session(*record)) {
        (own == record->open ? record->open : record->ending) = nullptr;
        own->ReleaseWhenStopped();
    }
    close_record(*record);
    delete record;
}

int open_record(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
                std::uint8_t addrHigh) noexcept {
    if (own_worker_session(record) != nullptr) {
        return record_failure(record, NODRA_EINCALLBACK, 0);
    }
    close_record(record);
    record.closed_stats = nodra_stats{};
    auto* const session = new (std::nothrow) CNodraProtocol(record.callback, addrHigh, localIP);
    if (session == nullptr) {
        return record_failure(record, NODRA_ENOMEM, 0);
    }
    const int error = session->Open(localIP, localPort);
    if (error != 0) {
        const OpenFailure step = session->FailedStep();
        delete session;
        return record_failure(record, open_error(step, error),
                              step == OpenFailure::kAddress ? 0 : error);
    }
    record.open = session;
    return record_success(record, 0);
}

void close_record(nodra_session& record) noexcept {
    CNodraProtocol* const session = record.open;
    if (session != nullptr && session->OnWorkerThread()) {
        // Ends when the callback returns; whoever comes next on another thread joins it.
        session->RequestStop();
        record.closed_stats = session->Stats();
        record.ending = session;
        record.open = nullptr;
        return;
    }
    reap_ending(record);
    if (session != nullptr) {
        session->Stop();
        record.closed_stats = session->Stats();
        delete session;
        record.open = nullptr;
    }
}

void set_record_callback(nodra_session& record, const Callback& callback,
                         CallbackWait wait) noexcept {
    const bool waitForPrevious = wait == CallbackWait::kAlways || record.callback.has_context();
    record.callback = callback;
    if (record.open != nullptr) {
        record.open->SetCallback(callback, waitForPrevious);
    }
    // A session closed from its callback runs no new call, but one may still be running.
    if (record.ending != nullptr && waitForPrevious) {
        record.ending->WaitForCallsInProgress();
    }
}

int send_online_check(nodra_session& record, std::uint32_t device) noexcept {
    if (record.open == nullptr) {
        return record_failure(record, NODRA_ENOTOPEN, 0);
    }
    SendOutcome outcome;
    record.open->SendOnLineCheck(device, &outcome);
    return send_result(record, outcome);
}

int send_reg_ack(nodra_session& record, std::uint32_t device, std::uint32_t value,
                 std::uint8_t code) noexcept {
    if (record.open == nullptr) {
        return record_failure(record, NODRA_ENOTOPEN, 0);
    }
    SendOutcome outcome;
    record.open->SendRegACK(device, value, code, &outcome);
    return send_result(record, outcome);
}

int send_frame(nodra_session& record, std::uint32_t device, std::uint16_t command,
               const void* payload, std::uint32_t length) noexcept {
    if (record.open == nullptr) {
        return record_failure(record, NODRA_ENOTOPEN, 0);
    }
    if (length > MAX_PAYLOAD_SIZE || (payload == nullptr && length > 0)) {
        return record_failure(record, NODRA_EINVAL, 0);
    }
    SendOutcome outcome;
    record.open->SendToDevice(device, command, static_cast<const std::uint8_t*>(payload),
                              static_cast<std::int32_t>(length), &outcome);
    return send_result(record, outcome);
}

nodra_stats record_stats(const nodra_session& record) noexcept {
    return record.open != nullptr ? record.open->Stats() : record.closed_stats;
}

std::size_t copy_stats(const nodra_stats& stats, nodra_stats* out, std::size_t size) noexcept {
    const std::size_t filled = std::min(size, sizeof stats);
    std::memcpy(out, &stats, filled);
    return filled;
}

}  // namespace nodra
