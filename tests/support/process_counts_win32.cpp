#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#include "support/udp_peer.h"

namespace nodra::test {
namespace {

// Counting must not fail quietly: two failed counts would compare equal.
[[noreturn]] void cannot_count(const char* what) {
    std::fprintf(stderr, "cannot count the %s of this process\n", what);
    std::abort();
}

// Asks for every handle value in turn whether it is open: GetProcessHandleCount would be simpler,
// but Wine answers it with 0 whatever is open, and reading the system's handle table crashes the
// Wine 8 server while other processes start and end. Handles are handed out lowest value first,
// so the open ones are dense; the scan stops after a long stretch of values none of which is open.
int count_handles() {
    constexpr ULONG_PTR kStep = 4;               // handle values are multiples of 4
    constexpr ULONG_PTR kEmptyStretch = 1024;    // values in a row found closed before stopping
    constexpr ULONG_PTR kLastValue = kStep << 20;
    int count = 0;
    ULONG_PTR empty = 0;
    for (ULONG_PTR value = kStep; value <= kLastValue && empty < kEmptyStretch; value += kStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            empty = 0;
        } else {
            ++empty;
        }
    }
    return count;
}

// Wine's server now and then refuses a snapshot while other processes start and end; a refusal
// that lasts is still a failure.
HANDLE thread_snapshot() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot != INVALID_HANDLE_VALUE) {
            return snapshot;
        }
        Sleep(10);
    }
    cannot_count("threads");
}

}  // namespace

int open_descriptor_count() {
    // Windows Sockets may keep handles of its own from its first use on; let that happen
    // before anything is counted.
    static const bool warmed_up = [] {
        const UdpPeer warm_up(kHostIP, 0);
        return warm_up.ok();
    }();
    (void)warmed_up;
    return count_handles();
}

int thread_count() {
    const HANDLE snapshot = thread_snapshot();
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace nodra::test
