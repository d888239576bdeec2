// Locks, waits and thread-local values on Windows: slim reader/writer locks, condition variables
// and fiber-local storage. Apart from the sockets, so that the tests' in-memory network runs on
// the real thing.
#include <windows.h>

#include "transport/os.h"

namespace nodra::os {

namespace {

SRWLOCK* native(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* native_condition(unsigned char* storage) {
    return reinterpret_cast<CONDITION_VARIABLE*>(storage);
}

}  // namespace

static_assert(sizeof(SRWLOCK) <= kNativeLockBytes && alignof(SRWLOCK) <= 8);
static_assert(sizeof(CONDITION_VARIABLE) <= kNativeLockBytes && alignof(CONDITION_VARIABLE) <= 8);

Mutex::Mutex() { InitializeSRWLock(native(m_native)); }
Mutex::~Mutex() {}  // an SRWLOCK holds no resource
void Mutex::lock() { AcquireSRWLockExclusive(native(m_native)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(native(m_native)); }

Condition::Condition() { InitializeConditionVariable(native_condition(m_native)); }
Condition::~Condition() {}

void Condition::wait(Mutex& mutex) {
    SleepConditionVariableSRW(native_condition(m_native), native(mutex.m_native), INFINITE, 0);
}

void Condition::notify_all() { WakeAllConditionVariable(native_condition(m_native)); }

// Fiber-local storage, the one slot kind whose values the system releases as a thread ends. The
// system calls back with its own calling convention: each slot gets a trampoline of its own.
struct ThreadSlot {
    DWORD index;
    volatile LONG live;
};

namespace {

constexpr int kSlots = 4;
ThreadSlot g_slots[kSlots];
void (*g_release[kSlots])(void*) = {};
LONG g_slotsTaken = 0;

template <int N>
VOID WINAPI release_trampoline(PVOID value) {
    g_release[N](value);
}
constexpr PFLS_CALLBACK_FUNCTION kTrampolines[kSlots] = {
    release_trampoline<0>, release_trampoline<1>, release_trampoline<2>, release_trampoline<3>};

}  // namespace

ThreadSlot* create_thread_slot(void (*release)(void*)) {
    const LONG number = InterlockedIncrement(&g_slotsTaken) - 1;
    if (number >= kSlots) {
        return nullptr;
    }
    g_release[number] = release;
    const DWORD index = FlsAlloc(kTrampolines[number]);
    if (index == FLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    g_slots[number].index = index;
    InterlockedExchange(&g_slots[number].live, 1);
    return &g_slots[number];
}

// Releases the value of every thread that still has one.
void destroy_thread_slot(ThreadSlot* slot) {
    if (slot != nullptr && InterlockedExchange(&slot->live, 0) != 0) {
        FlsFree(slot->index);
    }
}

void* thread_value(ThreadSlot* slot) { return slot->live != 0 ? FlsGetValue(slot->index) : nullptr; }

bool set_thread_value(ThreadSlot* slot, void* value) {
    return slot->live != 0 && FlsSetValue(slot->index, value) != FALSE;
}

}  // namespace nodra::os
