#include "session/thread_errors.h"

#include <atomic>
#include <new>

#include "transport/os.h"

namespace nodra {
namespace {

struct Entry {
    std::uint64_t session = 0;  // 0: free
    int code = 0;
    int os_error = 0;
};

// A thread's entries, latest first; allocated at its first failure.
struct ThreadEntries {
    Entry entries[kSessionsPerThread];
};

void release_entries(void* entries) { delete static_cast<ThreadEntries*>(entries); }

// The slot, taken at the first call of any thread that reads or sets an error. As the library is
// unloaded (or the process ends) the ending thread's entries go and the slot is let go, so that
// no thread ending later calls into code that is gone. Nothing of it is on the heap but the threads' entries.
class Slot {
public:
    Slot() : m_slot(os::create_thread_slot(release_entries)) {}
    ~Slot() {
        if (m_slot != nullptr) {
            release_entries(os::thread_value(m_slot));
            os::set_thread_value(m_slot, nullptr);
            os::destroy_thread_slot(m_slot);
        }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    ThreadEntries* entries() const {
        return m_slot != nullptr ? static_cast<ThreadEntries*>(os::thread_value(m_slot)) : nullptr;
    }
    // The calling thread's, allocated if it has none; null when out of memory, or the slot is
    // gone or none could be had.
    ThreadEntries* ensure_entries() const {
        ThreadEntries* mine = entries();
        if (mine == nullptr && m_slot != nullptr) {
            mine = new (std::nothrow) ThreadEntries;
            if (mine != nullptr && !os::set_thread_value(m_slot, mine)) {
                delete mine;
                mine = nullptr;
            }
        }
        return mine;
    }

private:
    os::ThreadSlot* const m_slot;
};

const Slot& slot() {
    static const Slot instance;
    return instance;
}

std::uint64_t next_session() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const Entry* find(std::uint64_t session) {
    const ThreadEntries* mine = slot().entries();
    if (mine != nullptr) {
        for (const Entry& entry : mine->entries) {
            if (entry.session == session) {
                return &entry;
            }
        }
    }
    return nullptr;
}

}  // namespace

ThreadErrors::ThreadErrors() : m_session(next_session()) {}

void ThreadErrors::Fail(int code, int osError) const {
    ThreadEntries* mine = slot().ensure_entries();
    if (mine == nullptr) {
        return;
    }
    Entry* const entries = mine->entries;
    // Moves this session's entry to the front, or else a free one, or else the oldest.
    int at = -1;
    for (int i = 0; i < kSessionsPerThread && at < 0; ++i) {
        at = entries[i].session == m_session ? i : -1;
    }
    for (int i = 0; i < kSessionsPerThread && at < 0; ++i) {
        at = entries[i].session == 0 ? i : -1;
    }
    if (at < 0) {
        at = kSessionsPerThread - 1;
    }
    for (; at > 0; --at) {
        entries[at] = entries[at - 1];
    }
    entries[0] = Entry{m_session, code, osError};
}

void ThreadErrors::Succeed() const {
    if (Entry* entry = const_cast<Entry*>(find(m_session))) {
        *entry = Entry{};
    }
}

int ThreadErrors::OsError() const {
    const Entry* entry = find(m_session);
    return entry != nullptr ? entry->os_error : 0;
}

int ThreadErrors::Code() const {
    const Entry* entry = find(m_session);
    return entry != nullptr ? entry->code : 0;
}

}  // namespace nodra
