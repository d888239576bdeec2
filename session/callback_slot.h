// The session's callback: what the host installed, read by the worker for every frame without a
// lock, replaced by any thread at any time. A replacing thread can wait until no call of the
// previous callback is still running, so that the host may free the previous context then.
#ifndef NODRA_SESSION_CALLBACK_SLOT_H
#define NODRA_SESSION_CALLBACK_SLOT_H

#include <atomic>
#include <cstdint>

#include <nodra/nodra_interface.h>

namespace nodra {

// What the host installed: the class's plain callback, one with a context called per frame or
// per batch, or none. At most one of the three functions is set.
struct Callback {
    FrameCallBack plain = nullptr;
    nodra_frame_fn with_context = nullptr;
    nodra_batch_fn batch = nullptr;
    void* context = nullptr;

    static Callback of_plain(FrameCallBack fn) {
        Callback callback;
        callback.plain = fn;
        return callback;
    }
    // A removed callback keeps no context, so no later call can pair one with another function.
    static Callback of_context(nodra_frame_fn fn, void* context) {
        Callback callback;
        callback.with_context = fn;
        callback.context = fn != nullptr ? context : nullptr;
        return callback;
    }

    static Callback of_batch(nodra_batch_fn fn, void* context) {
        Callback callback;
        callback.batch = fn;
        callback.context = fn != nullptr ? context : nullptr;
        return callback;
    }

    bool has_context() const { return with_context != nullptr || batch != nullptr; }
};

class CallbackSlot {
public:
    explicit CallbackSlot(const Callback& initial);

    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    // Calls call(callback) with the callback installed now, marked as in progress while it runs.
    // One thread at a time invokes (the session's worker, or its receiving thread); the per-frame path, kept inline.
    template <typename Call>
    void Invoke(Call&& call) {
        // Published before the callback is loaded, so that a replacing thread either sees this
        // call in progress or its new callback is the one loaded here (both sides are
        // sequentially consistent). Only the invoking thread writes the count.
        const std::uint32_t calls = m_callsInProgress.load(std::memory_order_relaxed);
        m_callsInProgress.store(calls + 1, std::memory_order_seq_cst);
        call(Load());
        m_callsInProgress.store(calls + 2, std::memory_order_release);
    }

    // The function and context as one, never a new function with an old context.
    Callback Load() const;
    // Replaces function and context as one; safe from any thread, also from inside a call.
    void Store(const Callback& callback);
    // Returns when no call that had started before is still running. Never on the invoking
    // thread, which would wait for itself.
    void WaitForCallsInProgress() const;

private:
    // A sequence count that is odd while the four words change.
    std::atomic<std::uint32_t> m_version;
    std::atomic<FrameCallBack> m_plain;
    std::atomic<nodra_frame_fn> m_withContext;
    std::atomic<nodra_batch_fn> m_batch;
    std::atomic<void*> m_context;
    // Odd while a call is in progress: what a replacing thread waits on.
    std::atomic<std::uint32_t> m_callsInProgress;
};

}  // namespace nodra

#endif
