// The session's callback: what the host installed, read by the receiving thread for every frame
// without a lock, replaced by any thread at any time.
#ifndef NODRA_SESSION_CALLBACK_SLOT_H
#define NODRA_SESSION_CALLBACK_SLOT_H

#include <atomic>
#include <cstdint>

#include <nodra/nodra_interface.h>
#include "transport/os.h"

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

// The callback the receiving thread reads for every frame without a lock: a sequence count
// around the four words, so that a reader never pairs one function with another's context. A
// replacement writes four words under the writers' mutex; a reader that meets one retries.
// Waiting for a call of the previous callback is the endpoint's (its batch in progress).
class CallbackSlot {
public:
    explicit CallbackSlot(const Callback& initial);

    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    // The function and context as one, never a new function with an old context.
    Callback Load() const;
    // The same for the one thread that reads it for every frame: `cached` and `version` hold
    // what that thread loaded last, and are loaded again only when a replacement came since.
    const Callback& LoadCached(Callback& cached, std::uint32_t& version) const {
        const std::uint32_t now = m_version.load(std::memory_order_acquire);
        if (now != version) {
            cached = Load(&version);
        }
        return cached;
    }
    // Replaces function and context as one; safe from any thread, also from inside a call.
    void Store(const Callback& callback);

private:
    Callback Load(std::uint32_t* version) const;

    // Odd while the four words change; never odd when a load returns.
    std::atomic<std::uint32_t> m_version;
    std::atomic<FrameCallBack> m_plain;
    std::atomic<nodra_frame_fn> m_withContext;
    std::atomic<nodra_batch_fn> m_batch;
    std::atomic<void*> m_context;
    os::Mutex m_writers;
};

}  // namespace nodra

#endif
