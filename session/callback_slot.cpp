#include "session/callback_slot.h"

#include <thread>

#include "transport/lock.h"

namespace nodra {

CallbackSlot::CallbackSlot(const Callback& initial)
    : m_version(0),
      m_plain(initial.plain),
      m_withContext(initial.with_context),
      m_batch(initial.batch),
      m_context(initial.context) {}

Callback CallbackSlot::Load() const {
    std::uint32_t version;
    return Load(&version);
}

Callback CallbackSlot::Load(std::uint32_t* version) const {
    for (;;) {
        const std::uint32_t before = m_version.load(std::memory_order_acquire);
        if ((before & 1u) == 0) {
            Callback callback;
            callback.plain = m_plain.load(std::memory_order_relaxed);
            callback.with_context = m_withContext.load(std::memory_order_relaxed);
            callback.batch = m_batch.load(std::memory_order_relaxed);
            callback.context = m_context.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_version.load(std::memory_order_relaxed) == before) {
                *version = before;
                return callback;
            }
        }
        std::this_thread::yield();  // a replacement is being written: four stores away
    }
}

void CallbackSlot::Store(const Callback& callback) {
    const Lock writers(m_writers);
    const std::uint32_t version = m_version.load(std::memory_order_relaxed);
    m_version.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_plain.store(callback.plain, std::memory_order_relaxed);
    m_withContext.store(callback.with_context, std::memory_order_relaxed);
    m_batch.store(callback.batch, std::memory_order_relaxed);
    m_context.store(callback.context, std::memory_order_relaxed);
    m_version.store(version + 2, std::memory_order_release);
}

}  // namespace nodra
