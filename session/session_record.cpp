#include "session/session_record.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "protocol/frame.h"
#include "transport/lock.h"

namespace nodra {

// ---- The record --------------------------------------------------------------------------------

namespace {

using SessionRef = std::shared_ptr<CNodraProtocol>;

int record_failure(const nodra_session& record, int code, int osError) {
    record.errors.Fail(code, osError);
    return code;
}

int record_success(const nodra_session& record, int result) {
    record.errors.Succeed();
    return result;
}

// Under the record's lock: makes `next` the open session and returns the one it replaces.
SessionRef replace_open(nodra_session& record, SessionRef next) {
    record.gate.Close();
    SessionRef previous = std::exchange(record.open, std::move(next));
    record.gate.Reopen();
    return previous;
}

// Calls send(session) with the open session, or gives NODRA_ENOTOPEN.
template <typename Send>
int with_open_session(nodra_session& record, Send send) {
    record.gate.Enter();
    CNodraProtocol* const session = record.open.get();
    const int result = session != nullptr && !session->StopRequested()
                           ? send(*session)
                           : record_failure(record, NODRA_ENOTOPEN, 0);
    record.gate.Leave();
    return result;
}

// True on the receiving thread of one of the record's sessions, that is inside its own callback.
bool inside_own_callback(const nodra_session& record) {
    const Lock lock(record.mutex);
    if (record.open != nullptr && record.open->OnReceivingThread()) {
        return true;
    }
    for (const CNodraProtocol* s = record.stopping.get(); s != nullptr;
         s = s->m_pNextStopping.get()) {
        if (s->OnReceivingThread()) {
            return true;
        }
    }
    return false;
}

// Lets go of a list of sessions link by link, so that a long one does not recurse.
void drop_list(SessionRef list) {
    while (list != nullptr) {
        SessionRef next = std::move(list->m_pNextStopping);
        list = std::move(next);
    }
}

// Under the record's lock: tells the session to stop (which also wakes whoever waits on it) and
// moves it to the list of those stopping, where counter reads still find it until a host thread
// has seen it stopped.
void retire(nodra_session& record, SessionRef session) {
    session->RequestStop();
    session->m_pNextStopping = std::move(record.stopping);
    record.stopping = std::move(session);
}

// Host threads, under `lifecycle`: waits for the sessions told to stop until each has stopped
// (its worker joined, or the thread receiving on it gone).
void join_stopping(nodra_session& record) {
    SessionRef list;
    {
        const Lock lock(record.mutex);
        list = record.stopping;  // stays visible to counter reads until stopped
    }
    if (list == nullptr) {
        return;
    }
    for (CNodraProtocol* s = list.get(); s != nullptr; s = s->m_pNextStopping.get()) {
        s->Stop();
    }
    // A worker stopped from a callback ended with nobody to join it: it is on its way out.
    CPelkSocket::WaitForDetachedWorkers();
    {
        const Lock lock(record.mutex);
        if (record.open == nullptr) {
            record.closed_stats = list->Stats();  // the latest to stop
        }
        // Only this thread removes from the list; workers may have added in front meanwhile.
        SessionRef* link = &record.stopping;
        while (*link != nullptr && *link != list) {
            link = &(*link)->m_pNextStopping;
        }
        *link = nullptr;
    }
    drop_list(std::move(list));
}

// Host threads, under `lifecycle`: stops and joins the open session and every stopping one.
void close_on_host(nodra_session& record) {
    {
        const Lock lock(record.mutex);
        if (record.open != nullptr) {
            retire(record, replace_open(record, nullptr));
        }
    }
    join_stopping(record);
}

int open_error(nodra::OpenFailure step, int systemError) {
    switch (step) {
        case OpenFailure::kAddress:
        case OpenFailure::kPort:
            return NODRA_EINVAL;
        case OpenFailure::kUnusableAddress:
            return NODRA_EADDRNOTAVAIL;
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

int send_result(const nodra_session& record, const SendOutcome& outcome) {
    if (outcome.bytes > 0) {
        return record_success(record, outcome.bytes);
    }
    if (outcome.invalid) {
        return record_failure(record, NODRA_EINVAL, 0);
    }
    if (outcome.out_of_memory) {
        return record_failure(record, NODRA_ENOMEM, 0);
    }
    return record_failure(record, NODRA_ESEND, outcome.os_error);
}

// A new session, not yet opened, with the record's callback; null when out of memory.
SessionRef new_session(nodra_session& record, std::uint8_t addrHigh, std::uint32_t localIP) {
    Callback callback;
    {
        const Lock lock(record.mutex);
        callback = record.callback;
    }
    try {
        return std::make_shared<CNodraProtocol>(callback, addrHigh, localIP);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Opens a new session and makes it the record's; whatever was open goes.
int open_new(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
             std::uint8_t addrHigh, ReceiveMode mode) {
    SessionRef session = new_session(record, addrHigh, localIP);
    if (session == nullptr) {
        return record_failure(record, NODRA_ENOMEM, 0);
    }
    const int error = session->Open(localIP, localPort, mode);
    if (error != 0) {
        const OpenFailure step = session->FailedStep();
        const bool ownCode = step == OpenFailure::kAddress || step == OpenFailure::kPort ||
                             step == OpenFailure::kUnusableAddress;
        return record_failure(record, open_error(step, error), ownCode ? 0 : error);
    }
    // The worker keeps its session alive until it ends, so that a close on a callback thread,
    // which cannot wait for it, can let go of it at once.
    session->KeepAliveWhileReceiving(session);
    const Lock lock(record.mutex);
    record.closed_stats = nodra_stats{};
    // A session opened on a callback thread since this thread closed the record goes too; a host
    // thread waits for it with the next lifecycle call.
    SessionRef replaced = replace_open(record, std::move(session));
    if (replaced != nullptr) {
        retire(record, std::move(replaced));
    }
    return record_success(record, 0);
}

}  // namespace

nodra_session* create_record() noexcept { return new (std::nothrow) nodra_session; }

nodra_session* share_record(nodra_session* record) noexcept {
    if (record != nullptr) {
        record->references.fetch_add(1, std::memory_order_relaxed);
    }
    return record;
}

namespace {

constexpr std::uint64_t kHandles = 0xFFFFFFFFu;
constexpr std::uint64_t kHold = std::uint64_t{1} << 32;

void hold_record(nodra_session& record) {
    record.references.fetch_add(kHold, std::memory_order_relaxed);
}

void drop_hold(nodra_session* record) {
    if (record->references.fetch_sub(kHold, std::memory_order_acq_rel) == kHold) {
        delete record;
    }
}

// The last handle has gone: every session of the record stops.
void close_released(nodra_session* record) {
    if (os::on_callback_thread()) {
        // Nobody can wait for these sessions any more: each is told to stop, and its worker, or
        // the thread receiving on it, lets go of it as it ends.
        SessionRef list;
        {
            const Lock lock(record->mutex);
            if (record->open != nullptr) {
                retire(*record, replace_open(*record, nullptr));
            }
            list = std::move(record->stopping);
        }
        for (CNodraProtocol* s = list.get(); s != nullptr; s = s->m_pNextStopping.get()) {
            s->ReleaseWhenStopped();
        }
        drop_list(std::move(list));
    } else {
        const Lock serial(record->lifecycle);
        close_on_host(*record);
    }
}

}  // namespace

void release_record(nodra_session* record) noexcept {
    if (record == nullptr) {
        return;
    }
    // The handle becomes a hold while the sessions close, so that a dispatch that lets go
    // meanwhile does not free the record under this call.
    const std::uint64_t before = record->references.fetch_add(kHold - 1, std::memory_order_acq_rel);
    if ((before & kHandles) == 1) {
        close_released(record);
    }
    drop_hold(record);
}

int open_record(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
                std::uint8_t addrHigh, ReceiveMode mode) noexcept {
    if (inside_own_callback(record)) {
        return record_failure(record, NODRA_EINCALLBACK, 0);
    }
    if (os::on_callback_thread()) {
        // Inside another session's callback: what was open is told to stop, not waited for.
        close_record(record);
        return open_new(record, localIP, localPort, addrHigh, mode);
    }
    const Lock serial(record.lifecycle);
    close_on_host(record);
    return open_new(record, localIP, localPort, addrHigh, mode);
}

void close_record(nodra_session& record) noexcept {
    record.errors.Succeed();
    if (!os::on_callback_thread()) {
        const Lock serial(record.lifecycle);
        close_on_host(record);
        return;
    }
    // Inside a callback: no callback of the session starts after this, and its socket closes as
    // soon as its worker (or the thread receiving on it) lets go.
    const Lock lock(record.mutex);
    if (record.open != nullptr) {
        retire(record, replace_open(record, nullptr));
    }
}

void set_record_callback(nodra_session& record, const Callback& callback,
                         CallbackWait wait) noexcept {
    SessionRef session;
    SessionRef stopping;
    bool waitForPrevious;
    {
        const Lock lock(record.mutex);
        waitForPrevious = wait == CallbackWait::kAlways || record.callback.has_context();
        record.callback = callback;
        session = record.open;
        stopping = record.stopping;
        if (session != nullptr) {
            session->SetCallback(callback, false);
        }
    }
    record.errors.Succeed();
    if (!waitForPrevious || os::on_callback_thread()) {
        return;
    }
    if (session != nullptr) {
        session->WaitForCallsInProgress();
    }
    // A session told to stop starts no new call, but one may still be running. The list's links
    // change only under `lifecycle` (a close on another host thread cuts and drops them).
    if (stopping != nullptr) {
        const Lock serial(record.lifecycle);
        for (CNodraProtocol* s = stopping.get(); s != nullptr; s = s->m_pNextStopping.get()) {
            s->WaitForCallsInProgress();
        }
    }
}

namespace {

// The open session, held, when it is a pull session; else null and the code in *error.
SessionRef open_pull_session(const nodra_session& record, int* error) {
    SessionRef session;
    {
        const Lock lock(record.mutex);
        session = record.open;
    }
    if (session == nullptr || session->StopRequested()) {
        *error = NODRA_ENOTOPEN;
        return nullptr;
    }
    if (!session->Pulled()) {
        *error = NODRA_EMODE;
        return nullptr;
    }
    return session;
}

// Calls pull(session) with the open pull session held, so that a close on another thread wakes
// the call but leaves its buffers in place until it returns.
template <typename Pull>
int with_pull_session(nodra_session& record, Pull pull) {
    int error = 0;
    const SessionRef session = open_pull_session(record, &error);
    if (session == nullptr) {
        return record_failure(record, error, 0);
    }
    const int result = pull(*session);
    return result < 0 ? record_failure(record, result, 0) : record_success(record, result);
}

}  // namespace

int receive_from_record(nodra_session& record, nodra_frame* frames, std::size_t max,
                        int timeoutMs) noexcept {
    return with_pull_session(record, [&](CNodraProtocol& session) {
        return session.Receive(frames, max, timeoutMs);
    });
}

namespace {

// Marks a host thread that runs callbacks for as long as it lives, so that they follow a worker's
// rules: inside them nothing waits for another callback, which may be waiting for this one. A
// thread marked already (a worker, or a dispatch inside a callback) stays as it is.
class CallbackScope {
public:
    CallbackScope() : m_marks(!os::on_callback_thread()) {
        if (m_marks) {
            os::mark_callback_thread(true);
        }
    }
    ~CallbackScope() {
        if (m_marks) {
            os::mark_callback_thread(false);
        }
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    const bool m_marks;
};

}  // namespace

// The dispatch holds the record, so that a destroy from inside its callback frees the record
// only as the dispatch lets go of it.
int dispatch_from_record(nodra_session& record, std::size_t max, int timeoutMs) noexcept {
    hold_record(record);
    int result;
    {
        const CallbackScope callbacks;
        result = with_pull_session(record, [&](CNodraProtocol& session) {
            return session.Dispatch(max, timeoutMs);
        });
    }
    drop_hold(&record);
    return result;
}

std::intptr_t record_wait_handle(const nodra_session& record) noexcept {
    int error = 0;
    const SessionRef session = open_pull_session(record, &error);
    if (session == nullptr) {
        return record_failure(record, error, 0);
    }
    const std::intptr_t handle = session->WaitHandle();
    if (handle == -1) {
        return record_failure(record, NODRA_ENOTOPEN, 0);
    }
    record.errors.Succeed();
    return handle;
}

int send_online_check(nodra_session& record, std::uint32_t device) noexcept {
    return with_open_session(record, [&](CNodraProtocol& session) {
        SendOutcome outcome;
        session.SendOnLineCheck(device, &outcome);
        return send_result(record, outcome);
    });
}

int send_reg_ack(nodra_session& record, std::uint32_t device, std::uint32_t value,
                 std::uint8_t code) noexcept {
    return with_open_session(record, [&](CNodraProtocol& session) {
        SendOutcome outcome;
        session.SendRegACK(device, value, code, &outcome);
        return send_result(record, outcome);
    });
}

namespace {

// The frame sends of any payload: on the open session and to a destination the caller found
// `addressed`, send(session, payload, length, &outcome); the session checks the payload.
template <typename Send>
int send_any_frame(nodra_session& record, bool addressed, const void* payload,
                   std::uint32_t length, Send send) {
    return with_open_session(record, [&](CNodraProtocol& session) {
        if (!addressed) {
            return record_failure(record, NODRA_EINVAL, 0);
        }
        SendOutcome outcome;
        // A length past INT32_MAX turns negative, which no frame carries either: the session
        // refuses both as it refuses a payload over the limit.
        send(session, static_cast<const std::uint8_t*>(payload), static_cast<std::int32_t>(length),
             &outcome);
        return send_result(record, outcome);
    });
}

}  // namespace

int send_frame(nodra_session& record, std::uint32_t device, std::uint16_t command,
               const void* payload, std::uint32_t length) noexcept {
    return send_any_frame(record, true, payload, length,
                          [&](CNodraProtocol& session, const std::uint8_t* bytes,
                              std::int32_t count, SendOutcome* outcome) {
                              session.SendToDevice(device, command, bytes, count, outcome);
                          });
}

int send_frame_to(nodra_session& record, std::uint32_t ip, std::uint16_t port,
                  std::uint16_t command, const void* payload, std::uint32_t length) noexcept {
    return send_any_frame(record, ip != 0 && port != 0, payload, length,
                          [&](CNodraProtocol& session, const std::uint8_t* bytes,
                              std::int32_t count, SendOutcome* outcome) {
                              session.SendFrameTo(command, bytes, count, ip, port, outcome);
                          });
}

nodra_stats record_stats(const nodra_session& record, bool* open) noexcept {
    SessionRef session;
    nodra_stats stats;
    {
        const Lock lock(record.mutex);
        session = record.open != nullptr ? record.open : record.stopping;
        stats = record.closed_stats;
        if (open != nullptr) {
            *open = record.open != nullptr;
        }
    }
    record.errors.Succeed();
    return session != nullptr ? session->Stats() : stats;
}

std::size_t copy_stats(const nodra_stats& stats, nodra_stats* out, std::size_t size) noexcept {
    const std::size_t filled = std::min(size, sizeof stats);
    std::memcpy(out, &stats, filled);
    return filled;
}

int record_os_error(const nodra_session& record) noexcept { return record.errors.OsError(); }

int record_last_error(const nodra_session& record) noexcept { return record.errors.Code(); }

}  // namespace nodra
