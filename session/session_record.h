// What a handle owns: the session it has open, if any, the callback given to every session it
// opens, and what its last calls said. The C interface's nodra_session is this record; the
// class's handle holds one too, shared by the handles copied from it. The operations below are
// the one place for the rules both interfaces follow; they never throw.
//
// A session is open (in `open`), stopping (told to stop from a worker thread, in `stopping`
// until a host thread joins it) or closed (its final counts in `closed_stats`). Every operation
// takes what it uses under `lock` for a few instructions and lets go before it sends, waits,
// joins or runs a callback; a send or a counter read holds a reference to the session, so the
// socket is closed only after the last user let go.
#ifndef NODRA_SESSION_SESSION_RECORD_H
#define NODRA_SESSION_SESSION_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nodra/nodra.h>
#include "session/nodra_protocol.h"
#include "transport/spin_lock.h"

namespace nodra {

// The NODRA_E* code and the system's code behind the last failed call of each thread on one
// record, like errno: a success of a thread clears its own entry only. Holds the threads that
// failed most recently; a thread whose entry was taken over reads 0.
class ThreadErrors {
public:
    void Fail(int code, int osError);
    void Succeed();
    int OsError() const;
    int Code() const;

private:
    static constexpr int kThreads = 16;
    // The thread id in the top 32 bits, the system's code in the next 24, -NODRA_E* in the low 8.
    std::atomic<std::uint64_t> m_entries[kThreads] = {};
    std::atomic<std::uint32_t> m_nextTaken{0};

    std::uint64_t Mine() const;
};

// Lets the sends use the open session without a lock: any number at a time, while the one thread
// that replaces the open session waits only for the sends already under way.
class SendGate {
public:
    // Senders: between Enter and Leave the open session stays as it was.
    void Enter();
    void Leave() { m_state.fetch_sub(1, std::memory_order_release); }
    // The replacing thread (one at a time): returns once no sender is inside and none can enter
    // until Reopen.
    void Close();
    void Reopen() { m_state.fetch_and(~kClosed, std::memory_order_release); }

private:
    static constexpr std::uint32_t kClosed = 1u << 31;
    std::atomic<std::uint32_t> m_state{0};  // kClosed, and the senders inside
};

}  // namespace nodra

struct nodra_session {
    // Guards the four fields below; held only for a few instructions at a time.
    mutable nodra::SpinLock lock;
    // The open session, or null; also read by the sends inside `gate`, so written only with the
    // gate closed too.
    std::shared_ptr<CNodraProtocol> open;
    std::shared_ptr<CNodraProtocol> stopping;  // linked through m_pNextStopping, latest first
    nodra::Callback callback;                  // the callback last installed; given to the next
    nodra_stats closed_stats{};                // the counts of the session last closed
    // Serializes open, close and destroy on host threads, which wait for workers while holding
    // it. Never taken on a worker thread, so that no worker ever waits behind a join.
    nodra::SpinLock lifecycle;
    nodra::SendGate gate;
    mutable nodra::ThreadErrors errors;  // every call sets the calling thread's, also a const one
    std::atomic<std::uint32_t> handles{1};
    // Dispatches running on the record, and whether it was released from inside one of their
    // callbacks: then the dispatch frees it as it returns.
    std::atomic<int> dispatches{0};
    std::atomic<bool> released_in_dispatch{false};
};

namespace nodra {

// A new record, or null when out of memory.
nodra_session* create_record() noexcept;
// One more handle sharing the record (null stays null).
nodra_session* share_record(nodra_session* record) noexcept;
// One handle less; the last one closes the session and frees the record. On a host thread it
// returns when no worker of the record runs; on a worker thread (inside a callback) it returns at
// once and each worker of the record releases its session as it ends. Inside a callback that a
// dispatch of this record runs, the dispatch frees the record as it returns.
void release_record(nodra_session* record) noexcept;

// 0 or a NODRA_E* code. Closes an open session first; any failure leaves no session.
int open_record(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
                std::uint8_t addrHigh, ReceiveMode mode = ReceiveMode::kWorker) noexcept;
// On a host thread: returns when no callback of the record's sessions runs and their workers
// have ended. On a worker thread: requests the stop and returns; the next host-thread call on
// the record (or its destroy) joins the worker.
void close_record(nodra_session& record) noexcept;

// Who waits for a call of the previous callback that is still running.
enum class CallbackWait { kAlways, kIfPreviousHasContext };
void set_record_callback(nodra_session& record, const Callback& callback,
                         CallbackWait wait) noexcept;

// A pull session's frames: stored in frames (Receive) or, with frames null, handed to the
// callback on the calling thread (Dispatch). The count or a NODRA_E* code.
int receive_from_record(nodra_session& record, nodra_frame* frames, std::size_t max,
                        int timeoutMs) noexcept;
int dispatch_from_record(nodra_session& record, std::size_t max, int timeoutMs) noexcept;
// A pull session's wait handle, or a NODRA_E* code.
std::intptr_t record_wait_handle(const nodra_session& record) noexcept;

// The bytes sent or a NODRA_E* code.
int send_online_check(nodra_session& record, std::uint32_t device) noexcept;
int send_reg_ack(nodra_session& record, std::uint32_t device, std::uint32_t value,
                 std::uint8_t code) noexcept;
int send_frame(nodra_session& record, std::uint32_t device, std::uint16_t command,
               const void* payload, std::uint32_t length) noexcept;
// To ip:port as given; ip 0 and port 0 are refused.
int send_frame_to(nodra_session& record, std::uint32_t ip, std::uint16_t port,
                  std::uint16_t command, const void* payload, std::uint32_t length) noexcept;

// The open or stopping session's counters, or the last closed one's; false in *open when no
// session is open.
nodra_stats record_stats(const nodra_session& record, bool* open = nullptr) noexcept;
// Copies min(size, sizeof(nodra_stats)) bytes of them to out; returns the bytes copied.
std::size_t copy_stats(const nodra_stats& stats, nodra_stats* out, std::size_t size) noexcept;

// The calling thread's last failure on the record: the system's code, and the NODRA_E* code.
int record_os_error(const nodra_session& record) noexcept;
int record_last_error(const nodra_session& record) noexcept;

}  // namespace nodra

#endif
