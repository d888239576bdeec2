// What a handle owns: the session it has open, if any, the callback given to every session it
// opens, and what its last calls said. The C interface's nodra_session is this record; the
// class's handle holds one too, shared by the handles copied from it. The operations below are
// the one place for the rules both interfaces follow; they never throw.
#ifndef NODRA_SESSION_SESSION_RECORD_H
#define NODRA_SESSION_SESSION_RECORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <nodra/nodra.h>
#include "session/nodra_protocol.h"

struct nodra_session {
    CNodraProtocol* open = nullptr;    // the open session, or null
    // A session closed from inside its own callback: its worker ends when the callback returns,
    // and the next open, close or destroy on another thread joins it.
    CNodraProtocol* ending = nullptr;
    nodra::Callback callback;           // the callback last installed; given to the next session
    nodra_stats closed_stats{};         // the counts of the session last closed
    std::atomic<int> os_error{0};       // the system's code behind the last failed call
    std::atomic<int> last_error{0};     // NODRA_E* of the last failed open or send
    std::atomic<std::uint32_t> handles{1};
};

namespace nodra {

// A new record, or null when out of memory.
nodra_session* create_record() noexcept;
// One more handle sharing the record (null stays null).
nodra_session* share_record(nodra_session* record) noexcept;
// One handle less; the last one closes the session and frees the record. From inside the
// session's own callback it returns at once and the worker frees the session when the callback
// returns.
void release_record(nodra_session* record) noexcept;

// 0 or a NODRA_E* code. Closes an open session first; any failure leaves no session.
int open_record(nodra_session& record, std::uint32_t localIP, std::uint16_t localPort,
                std::uint8_t addrHigh) noexcept;
void close_record(nodra_session& record) noexcept;

// Who waits for a call of the previous callback that is still running.
enum class CallbackWait { kAlways, kIfPreviousHasContext };
void set_record_callback(nodra_session& record, const Callback& callback,
                         CallbackWait wait) noexcept;

// The bytes sent or a NODRA_E* code.
int send_online_check(nodra_session& record, std::uint32_t device) noexcept;
int send_reg_ack(nodra_session& record, std::uint32_t device, std::uint32_t value,
                 std::uint8_t code) noexcept;
int send_frame(nodra_session& record, std::uint32_t device, std::uint16_t command,
               const void* payload, std::uint32_t length) noexcept;

// The open session's counters, or the last closed one's.
nodra_stats record_stats(const nodra_session& record) noexcept;
// Copies min(size, sizeof(nodra_stats)) bytes of them to out; returns the bytes copied.
std::size_t copy_stats(const nodra_stats& stats, nodra_stats* out, std::size_t size) noexcept;

}  // namespace nodra

#endif
