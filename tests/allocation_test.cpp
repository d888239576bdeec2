// Allocation failures at every allocation the library makes: no exception leaves an exported
// function, a failed allocation reads as a failure, and what did get allocated is given back.
// This program replaces the global allocator, so it runs apart from the other suites.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <nodra/nodra.h>
#include <nodra/nodra_interface.h>
#include "support/udp_peer.h"

namespace {

// Allocations left before the next one fails; negative: none fails.
std::atomic<long> g_allocationsBeforeFailure{-1};
// Whether every allocation fails once one has.
std::atomic<bool> g_keepFailing{false};
std::atomic<long> g_live{0};

void* allocate(std::size_t size) {
    long left = g_allocationsBeforeFailure.load();
    while (left >= 0 && !g_allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        if (g_keepFailing) {
            g_allocationsBeforeFailure = 0;
        }
        return nullptr;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        ++g_live;
    }
    return memory;
}

void release(void* memory) {
    if (memory != nullptr) {
        --g_live;
        std::free(memory);
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }

namespace nodra::test {
namespace {

// A port free on 127.0.0.1 a moment ago.
std::uint16_t free_port() {
    const UdpPeer probe(kHostIP, 0);
    return probe.ok() ? probe.port() : 0;
}

// Fails the allocation after `allowed` more have succeeded (and, with keepFailing, every one
// after it), for the life of the object.
class FailingAllocations {
public:
    explicit FailingAllocations(long allowed, bool keepFailing = false) {
        g_keepFailing = keepFailing;
        g_allocationsBeforeFailure = allowed;
    }
    ~FailingAllocations() {
        g_allocationsBeforeFailure = -1;
        g_keepFailing = false;
    }
    // True when an allocation was refused while this was in force.
    static bool refused() { return g_allocationsBeforeFailure.load() < 0; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

TEST(Allocation, HandleWithoutRecordActsAsHandleWithoutSession) {
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);

    auto* handle = static_cast<CNodraInterface*>(std::malloc(sizeof(CNodraInterface)));
    ASSERT_NE(handle, nullptr);
    {
        const FailingAllocations failing(0, true);
        EXPECT_NO_THROW(new (handle) CNodraInterface);
        EXPECT_EQ(handle->SendOnLineCheck(2), -1);
        EXPECT_EQ(handle->SendRegACK(2, 1, 1), -1);
        EXPECT_EQ(handle->SendFrame(2, 0x0101, nullptr, 0), -1);
        EXPECT_EQ(handle->LastError(), NODRA_ENOMEM);
        EXPECT_NO_THROW(handle->SetCallBackFn(nullptr));
        EXPECT_EQ(handle->OpenSocket(kHostIP, port, 0x7F), 0) << "the record was allocated again";
        CNodraInterface* copy = nullptr;
        EXPECT_NO_THROW(copy = new (std::nothrow) CNodraInterface(std::move(*handle)));
        EXPECT_EQ(copy, nullptr);
    }
    // Once memory is back, the same handle allocates its record and opens.
    EXPECT_EQ(handle->OpenSocket(kHostIP, port, 0x7F), 1);
    EXPECT_EQ(handle->SendOnLineCheck(2), 11);
    EXPECT_EQ(handle->LastError(), 0);
    handle->~CNodraInterface();
    std::free(handle);
}

TEST(Allocation, MovesAndCopiesNeverThrow) {
    CNodraInterface source;
    const FailingAllocations failing(0, true);
    CNodraInterface* moved = static_cast<CNodraInterface*>(std::malloc(sizeof(CNodraInterface)));
    ASSERT_NE(moved, nullptr);
    EXPECT_NO_THROW(new (moved) CNodraInterface(std::move(source)));  // source gets no new record
    EXPECT_EQ(source.SendOnLineCheck(2), -1);
    EXPECT_EQ(source.OpenSocket(kHostIP, 0, 0), 0);
    CNodraInterface target;  // no record either
    EXPECT_NO_THROW(target = std::move(*moved));
    EXPECT_NO_THROW(*moved = target);  // a copy shares, allocating nothing
    EXPECT_EQ(moved->SendOnLineCheck(2), -1);
    moved->~CNodraInterface();
    std::free(moved);
}

// Fails the first, second, ... allocation of an open until one succeeds: each failure gives a
// clean error, starts no worker and leaks nothing.
TEST(Allocation, EveryAllocationOfAnOpenCanFail) {
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);

    nodra_session* session = nodra_create();
    ASSERT_NE(session, nullptr);
    // A thread's first failure takes the storage that keeps its errors for as long as it lives.
    ASSERT_EQ(nodra_send_online_check(session, 2), NODRA_ENOTOPEN);
    const long liveBefore = g_live.load();
    int failures = 0;
    for (long allowed = 0; allowed < 64; ++allowed) {
        int result = 0;
        {
            const FailingAllocations failing(allowed);
            result = nodra_open(session, kHostIP, port, 0x7F);
            if (!FailingAllocations::refused()) {
                ASSERT_EQ(result, 0) << "no allocation was refused, so the open must succeed";
                break;
            }
        }
        ++failures;
        EXPECT_TRUE(result == NODRA_ENOMEM || result == NODRA_ETHREAD)
            << "allocation " << allowed << " refused gave " << nodra_strerror(result);
        EXPECT_EQ(nodra_send_online_check(session, 2), NODRA_ENOTOPEN);
        EXPECT_EQ(g_live.load(), liveBefore) << "allocation " << allowed << " refused leaked";
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(nodra_send_online_check(session, 2), 11);
    nodra_destroy(session);
}

TEST(Allocation, CreateAndSendReportOutOfMemory) {
    {
        const FailingAllocations failing(0);
        EXPECT_EQ(nodra_create(), nullptr);
    }
    nodra_session* session = nodra_create();
    ASSERT_NE(session, nullptr);
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(nodra_open(session, kHostIP, port, 0x7F), 0);
    {
        const FailingAllocations failing(0);  // the frame's buffer
        EXPECT_EQ(nodra_send_frame(session, 2, 0x0101, "\x01", 1), NODRA_ENOMEM);
    }
    {
        const FailingAllocations failing(0);
        EXPECT_EQ(nodra_send_frame_to(session, kDeviceIP, port, 0x0101, "\x01", 1), NODRA_ENOMEM);
    }
    nodra_stats stats{};
    ASSERT_EQ(nodra_get_stats(session, &stats, sizeof stats), static_cast<int>(sizeof stats));
    EXPECT_EQ(stats.send_failures, 2u);
    nodra_destroy(session);
}

}  // namespace
}  // namespace nodra::test
