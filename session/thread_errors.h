// What a thread's last failed call on one session said, like errno: the NODRA_E* code and the
// system's code behind it. Kept in the thread's own storage, so that it is the thread's own for
// any number of threads, reads 0 on a thread that has made no call, and goes with the thread as
// it ends: what the library holds grows with the threads that live, not with those that ever
// failed.
#ifndef NODRA_SESSION_THREAD_ERRORS_H
#define NODRA_SESSION_THREAD_ERRORS_H

#include <cstdint>

namespace nodra {

// A thread keeps the failures of this many sessions at most, the latest; a failure on another
// session makes it forget the oldest.
inline constexpr int kSessionsPerThread = 8;

class ThreadErrors {
public:
    ThreadErrors();
    // The calling thread's last call on this session failed with `code` (and `osError`).
    void Fail(int code, int osError) const;
    // The calling thread's last call on it succeeded.
    void Succeed() const;
    int OsError() const;
    int Code() const;

private:
    // Never reused, so that a thread's entry of a freed session never matches a new one.
    const std::uint64_t m_session;
};

}  // namespace nodra

#endif
