// The C interface: argument checks, then the record's operations.
#include <nodra/nodra.h>

#include "session/nodra_lists.h"
#include "session/session_record.h"

#ifndef NODRA_VERSION
#error "the build defines NODRA_VERSION"
#endif

namespace {

// Both kinds of callback share the one slot and its waits.
int install_callback(nodra_session* s, const nodra::Callback& callback) {
    if (s == nullptr) {
        return NODRA_EINVAL;
    }
    // Waits whatever was installed before, unlike SetCallBackFn, which passes
    // kIfPreviousHasContext. Removing a callback with a null function takes this path too.
    nodra::set_record_callback(*s, callback, nodra::CallbackWait::kAlways);
    return 0;
}

}  // namespace

extern "C" {

NODRA_API const char* nodra_version(void) { return NODRA_VERSION; }

NODRA_API nodra_session* nodra_create(void) { return nodra::create_record(); }

// Null is handed on without a test, just as the class's destructor passes on a record that could
// not be allocated.
NODRA_API void nodra_destroy(nodra_session* s) { nodra::release_record(s); }

NODRA_API int nodra_open(nodra_session* s, uint32_t local_ip, uint16_t local_port,
                         uint8_t addr_high) {
    return s != nullptr ? nodra::open_record(*s, local_ip, local_port, addr_high) : NODRA_EINVAL;
}

NODRA_API int nodra_open_pull(nodra_session* s, uint32_t local_ip, uint16_t local_port,
                              uint8_t addr_high) {
    // The receive mode is the one difference from nodra_open, which leaves that argument at its
    // default.
    return s != nullptr
               ? nodra::open_record(*s, local_ip, local_port, addr_high, nodra::ReceiveMode::kPull)
               : NODRA_EINVAL;
}

NODRA_API int nodra_receive(nodra_session* s, nodra_frame* frames, size_t max, int timeout_ms) {
    // A null array is accepted when max is 0, since there is then no element to fill.
    if (s == nullptr || (frames == nullptr && max > 0)) {
        return NODRA_EINVAL;
    }
    return nodra::receive_from_record(*s, frames, max, timeout_ms);
}

NODRA_API int nodra_dispatch(nodra_session* s, size_t max, int timeout_ms) {
    return s != nullptr ? nodra::dispatch_from_record(*s, max, timeout_ms) : NODRA_EINVAL;
}

NODRA_API intptr_t nodra_wait_handle(const nodra_session* s) {
    // The error travels in the handle's own type: a null session gives -1, widened to intptr_t.
    return s != nullptr ? nodra::record_wait_handle(*s) : NODRA_EINVAL;
}

NODRA_API void nodra_close(nodra_session* s) {
    if (s != nullptr) {
        nodra::close_record(*s);
    }
}

NODRA_API int nodra_set_callback(nodra_session* s, nodra_frame_fn fn, void* context) {
    // With a null fn, of_context drops the context as well, so the slot ends up empty.
    return install_callback(s, nodra::Callback::of_context(fn, context));
}

NODRA_API int nodra_set_batch_callback(nodra_session* s, nodra_batch_fn fn, void* context) {
    // Fills the same slot as nodra_set_callback, so installing either kind replaces the other.
    return install_callback(s, nodra::Callback::of_batch(fn, context));
}

NODRA_API int nodra_send_online_check(nodra_session* s, uint32_t device) {
    // Negative codes reach the caller unchanged, whereas the class folds them into 0 or -1 through
    // as_send_result.
    return s != nullptr ? nodra::send_online_check(*s, device) : NODRA_EINVAL;
}

NODRA_API int nodra_send_reg_ack(nodra_session* s, uint32_t device, uint32_t value,
                                 uint8_t code) {
    return s != nullptr ? nodra::send_reg_ack(*s, device, value, code) : NODRA_EINVAL;
}

NODRA_API int nodra_send_frame(nodra_session* s, uint32_t device, uint16_t command,
                               const void* payload, uint32_t length) {
    return s != nullptr ? nodra::send_frame(*s, device, command, payload, length) : NODRA_EINVAL;
}

NODRA_API int nodra_send_frame_to(nodra_session* s, uint32_t ip, uint16_t port, uint16_t command,
                                  const void* payload, uint32_t length) {
    return s != nullptr ? nodra::send_frame_to(*s, ip, port, command, payload, length)
                        : NODRA_EINVAL;
}

NODRA_API int nodra_get_stats(const nodra_session* s, nodra_stats* out, size_t size) {
    if (s == nullptr || out == nullptr) {
        return NODRA_EINVAL;
    }
    // Unlike CNodraInterface::GetStats, this does not ask whether the session is open. The size
    // limits the copy, so a caller with a shorter nodra_stats is not written past its end.
    return static_cast<int>(nodra::copy_stats(nodra::record_stats(*s), out, size));
}

NODRA_API int nodra_os_error(const nodra_session* s) {
    // A null session gives 0 here rather than NODRA_EINVAL, so this result alone does not reveal a
    // missing session.
    return s != nullptr ? nodra::record_os_error(*s) : 0;
}

// Needs no session and never returns null: 0 gives "success", -3 the address-in-use message and an
// unlisted 7 "unknown error code". The strings are literals, so the caller must not free them.
NODRA_API const char* nodra_strerror(int code) { return nodra::error_message(code); }

}  // extern "C"
