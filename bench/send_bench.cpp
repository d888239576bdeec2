// Sending from host threads: SendOnLineCheck through the public header, from 1, 4 and 8 threads
// on one session, against a raw sendto loop on one plain socket sending the same 11-byte frame.
// Both go to a device socket on 127.0.0.2 that is never read (the kernel drops what overflows
// its queue, alike for both). allocs/frame counts the operator new calls a send makes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <nodra/nodra_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "loopback.h"

namespace {

thread_local std::uint64_t allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole program, the shared library included.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using nodra::bench::bound_udp_socket;
using nodra::bench::ipv4;
using nodra::bench::local_port;

constexpr std::uint32_t kHostIP = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t kDeviceIP = 0x7F000002;  // 127.0.0.2
constexpr std::uint8_t kAddrHigh = 0x7F;
constexpr std::uint32_t kDevice = kDeviceIP & 0x00FFFFFF;  // the session ORs in the 127
constexpr int kOnlineCheckSize = 11;

// One session and one device, set up once for every benchmark and thread count.
struct Setup {
    int device = -1;
    std::uint16_t port = 0;
    CNodraInterface session;
    int raw = -1;
    sockaddr_in device_address{};
    bool ok = false;

    Setup() {
        for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
            device = bound_udp_socket(kDeviceIP, 0);
            port = device >= 0 ? local_port(device) : 0;
            // The session sends to the device's port number, its own.
            ok = port != 0 && session.OpenSocket(kHostIP, port, kAddrHigh) == 1;
            if (!ok && device >= 0) {
                ::close(device);
            }
        }
        raw = bound_udp_socket(kHostIP, 0);
        ok = ok && raw >= 0;
        device_address = ipv4(kDeviceIP, port);
    }
};

Setup& setup() {
    static Setup shared;
    return shared;
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocations - allocations_before) /
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kAvgThreads);
}

void BM_SendOnLineCheck(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no session on 127.0.0.1");
        return;
    }
    const std::uint64_t before = allocations;
    for (auto _ : state) {
        if (s.session.SendOnLineCheck(kDevice) != kOnlineCheckSize) {
            state.SkipWithError("SendOnLineCheck failed");
            break;
        }
    }
    report(state, before);
}

void BM_RawSendto(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no socket on 127.0.0.1");
        return;
    }
    // The online check the session sends to 127.0.0.2.
    const std::uint8_t frame[kOnlineCheckSize] = {0x11, 0x00, 0x02, 0x00, 0x04, 0x7F,
                                                  0x00, 0x00, 0x02, 0xAC, 0x03};
    const std::uint64_t before = allocations;
    for (auto _ : state) {
        const ssize_t sent =
            ::sendto(s.raw, frame, sizeof frame, 0,
                     reinterpret_cast<const sockaddr*>(&s.device_address), sizeof s.device_address);
        if (sent != kOnlineCheckSize) {
            state.SkipWithError("sendto failed");
            break;
        }
    }
    report(state, before);
}

BENCHMARK(BM_SendOnLineCheck)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RawSendto)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
