// Locks, waits and thread-local values on Linux: POSIX threads. Apart from the sockets, so that
// the tests' in-memory network runs on the real thing.
#include <pthread.h>

#include <atomic>

#include "transport/os.h"

namespace nodra::os {

namespace {

pthread_mutex_t* native(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* native_condition(unsigned char* storage) {
    return reinterpret_cast<pthread_cond_t*>(storage);
}

}  // namespace

static_assert(sizeof(pthread_mutex_t) <= kNativeLockBytes && alignof(pthread_mutex_t) <= 8);
static_assert(sizeof(pthread_cond_t) <= kNativeLockBytes && alignof(pthread_cond_t) <= 8);

Mutex::Mutex() { ::pthread_mutex_init(native(m_native), nullptr); }
Mutex::~Mutex() { ::pthread_mutex_destroy(native(m_native)); }
void Mutex::lock() { ::pthread_mutex_lock(native(m_native)); }
void Mutex::unlock() { ::pthread_mutex_unlock(native(m_native)); }

Condition::Condition() { ::pthread_cond_init(native_condition(m_native), nullptr); }
Condition::~Condition() { ::pthread_cond_destroy(native_condition(m_native)); }

void Condition::wait(Mutex& mutex) {
    ::pthread_cond_wait(native_condition(m_native), native(mutex.m_native));
}

void Condition::notify_all() { ::pthread_cond_broadcast(native_condition(m_native)); }

struct ThreadSlot {
    pthread_key_t key;
    std::atomic<bool> live;
};

namespace {
constexpr int kSlots = 4;
ThreadSlot g_slots[kSlots];
std::atomic<int> g_slotsTaken{0};
}  // namespace

ThreadSlot* create_thread_slot(void (*release)(void*)) {
    const int number = g_slotsTaken.fetch_add(1);
    if (number >= kSlots || ::pthread_key_create(&g_slots[number].key, release) != 0) {
        return nullptr;
    }
    g_slots[number].live = true;
    return &g_slots[number];
}

void destroy_thread_slot(ThreadSlot* slot) {
    if (slot != nullptr && slot->live.exchange(false)) {
        ::pthread_key_delete(slot->key);
    }
}

void* thread_value(ThreadSlot* slot) {
    return slot->live.load(std::memory_order_relaxed) ? ::pthread_getspecific(slot->key) : nullptr;
}

bool set_thread_value(ThreadSlot* slot, void* value) {
    return slot->live.load(std::memory_order_relaxed) &&
           ::pthread_setspecific(slot->key, value) == 0;
}

}  // namespace nodra::os
