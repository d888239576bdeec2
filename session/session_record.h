// What a handle owns: the session it has open, if any, the callback given to every session it
// opens, and what its last calls said. The C interface's nodra_session is this record; the
// class's handle holds one too, shared by the handles copied from it. The operations below are
// the one place for the rules both interfaces follow; they never throw.
//
// A session is open (in `open`), stopping (told to stop, in `stopping` until a host thread has
// seen it stopped) or closed (its final counts in `closed_stats`). Every operation takes what it
// uses under `mutex` for a few instructions and lets go before it sends, waits, joins or runs a
// callback. The states of a session itself are in transport/endpoint_lifecycle.cpp.
#ifndef NODRA_SESSION_SESSION_RECORD_H
#define NODRA_SESSION_SESSION_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <nodra/nodra.h>
#include "session/nodra_protocol.h"
#include "session/send_gate.h"
#include "session/thread_errors.h"
#include "transport/os.h"

struct nodra_session {
    // Guards the four fields below; held only for a few instructions at a time.
    mutable nodra::os::Mutex mutex;
    // The open session, or null; also read by the sends inside `gate`, so written only with the
    // gate closed too.
    std::shared_ptr<CNodraProtocol> open;
    // Told to stop and not yet seen stopped by a host thread, linked through m_pNextStopping,
    // latest first: counter reads still find them, and the next host-thread call waits for them.
    std::shared_ptr<CNodraProtocol> stopping;
    nodra::Callback callback;    // the callback last installed; given to the next
    nodra_stats closed_stats{};  // the counts of the session last closed
    // Serializes open, close and destroy on host threads, which wait for sessions to stop while
    // holding it. Never taken on a callback thread, so that no callback waits behind them.
    nodra::os::Mutex lifecycle;
    nodra::SendGate gate;
    const nodra::ThreadErrors errors;  // every call sets the calling thread's, also a const one
    // The handles sharing the record (low 32 bits) and the calls holding it while they run (a
    // dispatch, a last release): the last handle closes the sessions, the last of all frees it.
    std::atomic<std::uint64_t> references{1};
};

namespace nodra {

// A new record, or null when out of memory.
nodra_session* create_record() noexcept;
// One more handle sharing the record (null stays null).
nodra_session* share_record(nodra_session* record) noexcept;
// One handle less; the last one closes the session and frees the record. On a host thread it
// returns when no worker of the record runs; on a callback thread it returns at once and each
// worker of the record releases its session as it ends. A dispatch holds a handle while it runs.
void release_record(nodra_session* record) noexcept;

// 0 or a NODRA_E* code. Closes an open session first; any failure leaves no session.
int open_record(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
                std::uint8_t addrHigh, ReceiveMode mode = ReceiveMode::kWorker) noexcept;
// On a host thread: returns when no callback of the record's sessions runs, their workers have
// ended and their sockets are closed. On a callback thread: requests the stop and returns; the
// session's socket closes as its worker ends, or as the thread receiving on it lets go.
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
