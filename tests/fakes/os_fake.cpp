/*
 * Keeps sockets as entries in one World whose mutex guards the shared state, while the threads,
 * locks and waits are real. deliver appends to the queue of a bound socket and signals one
 * condition variable; wait_readable sleeps on that variable, and receive_datagrams then moves the
 * queue into the caller's slots. The fail_ functions plant values that the os functions read under
 * the same lock. A socket has to be opened and bound before deliver can reach it.
 */
#include "fakes/os_fake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "transport/os.h"

namespace nodra::fake {
namespace {

constexpr int kFakeErrorNoSocket = 9;  // what a bind on no socket reports
constexpr int kFakeErrorSend = 105;    // what a failed send reports
constexpr int kFakeErrorAddressInUse = 98;  // the bind error the fake classifies as in use

struct Socket {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    // Tells a socket that was never bound from one bound to ip 0 and port 0; deliver skips the
    // former.
    bool bound = false;
    std::deque<Queued> queue;
};

struct World {
    std::mutex mutex;
    // Shared by every socket and waker, so a notification may concern another waiter; each waiter
    // tests its own condition again.
    std::condition_variable changed;
    Counts counts;
    std::vector<Call> calls;
    std::vector<Sent> sent;
    std::map<os::Socket, Socket> sockets;
    // reset leaves this running on, so a handle from before a reset never matches a socket opened
    // after it.
    os::Socket next_socket = 100;
    bool fail_socket_start = false;
    bool fail_socket_open = false;
    int bind_error = 0;
    int waker_error = 0;
    int thread_error = 0;
    bool fail_send = false;
    int receives_to_fail = 0;
    int waits_to_fail = 0;
};

// The static is built on first use, and C++ makes that safe across threads. The reference comes
// back unlocked: callers take the mutex before they touch the members.
World& world() {
    static World instance;
    return instance;
}

}  // namespace

Counts counts() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    return world().counts;
}

std::vector<Call> calls() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    return world().calls;
}

std::vector<Sent> sent() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    return world().sent;
}

// Wakers and threads are not tracked here and outlive a reset. A waker created before it and
// destroyed after it shows as 0 created and 1 destroyed.
void reset() {
    World& w = world();
    const std::lock_guard<std::mutex> lock(w.mutex);
    w.counts = Counts{};
    w.calls.clear();
    w.sent.clear();
    w.sockets.clear();
    w.fail_socket_start = false;
    w.fail_socket_open = false;
    w.bind_error = w.waker_error = w.thread_error = 0;
    w.fail_send = false;
    w.receives_to_fail = w.waits_to_fail = 0;
}

void fail_socket_start(bool fail) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().fail_socket_start = fail;
}

void fail_socket_open(bool fail) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().fail_socket_open = fail;
}

void fail_bind(int error) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().bind_error = error;
}

void fail_waker(int error) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().waker_error = error;
}

void fail_thread_start(int error) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().thread_error = error;
}

void fail_send(bool fail) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().fail_send = fail;
}

// Replaces what is left of an earlier request: 3 and then 2 leaves 2 failures, not 5.
void fail_receives(int count) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().receives_to_fail = count;
}

void fail_waits(int count) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    world().waits_to_fail = count;
}

// Datagrams for an address that no socket is bound to are dropped. The whole batch goes in under
// one lock, so a waiter cannot see half of it.
void deliver(std::uint32_t ip, std::uint16_t port, const std::vector<Queued>& datagrams) {
    World& w = world();
    {
        const std::lock_guard<std::mutex> lock(w.mutex);
        for (auto& [handle, socket] : w.sockets) {
            // The match is exact: a socket bound to ip 0 gets only what is delivered to ip 0.
            if (socket.bound && socket.ip == ip && socket.port == port) {
                socket.queue.insert(socket.queue.end(), datagrams.begin(), datagrams.end());
            }
        }
    }
    w.changed.notify_all();
}

}  // namespace nodra::fake

namespace nodra::os {

using fake::world;

bool start_sockets() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    if (world().fail_socket_start) {
        return false;
    }
    ++world().counts.sockets_started;
    return true;
}

void stop_sockets() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    ++world().counts.sockets_stopped;
}

Socket open_udp_socket() {
    const std::lock_guard<std::mutex> lock(world().mutex);
    // Without the socket service, as on Windows, no socket can be made.
    if (world().fail_socket_open || world().fail_socket_start) {
        return kNoSocket;
    }
    ++world().counts.sockets_opened;
    const Socket handle = world().next_socket++;
    world().sockets[handle] = fake::Socket{};
    return handle;
}

void configure_socket(Socket, int) {}

// An unknown handle is reported ahead of a planned error, and a failed bind leaves the socket as
// it was. Port 0 is stored as given, with no free port chosen, so bound_port then returns 0.
int bind_socket(Socket socket, std::uint32_t ip, std::uint16_t port) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    const auto found = world().sockets.find(socket);
    if (found == world().sockets.end()) {
        return fake::kFakeErrorNoSocket;
    }
    if (world().bind_error != 0) {
        return world().bind_error;
    }
    found->second.ip = ip;
    found->second.port = port;
    found->second.bound = true;
    return 0;
}

std::uint16_t bound_port(Socket socket) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    const auto found = world().sockets.find(socket);
    return found == world().sockets.end() ? 0 : found->second.port;
}

std::int32_t send_datagram(Socket, std::uint32_t ip, std::uint16_t port, const std::uint8_t* data,
                           std::int32_t length, int* error) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    if (!world().fail_send) {
        // Copies the bytes, so the caller may reuse its buffer at once. The socket plays no part:
        // a send on an unknown handle is recorded too.
        world().sent.push_back({ip, port, {data, data + length}});
        return length;
    }
    if (error != nullptr) {
        *error = fake::kFakeErrorSend;
    }
    return 0;
}

int receive_datagrams(Socket socket, ReceiveSlot* slots, int count) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    ++world().counts.receive_calls;
    const auto found = world().sockets.find(socket);
    if (found == world().sockets.end()) {
        return 0;
    }
    auto& queue = found->second.queue;
    // A planned failure is used up only on a known socket. The queue stays untouched, so the next
    // wait finds the same datagrams readable.
    if (world().receives_to_fail > 0) {
        --world().receives_to_fail;
        ++world().counts.receives_failed;
        world().calls.push_back({fake::Call::kReceive, count, 0, queue.size()});
        return 0;
    }
    int taken = 0;
    for (; taken < count && !queue.empty(); ++taken) {
        // Copied out first, because pop_front destroys the element.
        const fake::Queued datagram = queue.front();
        queue.pop_front();
        ReceiveSlot& slot = slots[taken];
        // Ten bytes into a slot of capacity 8 store 8, give length 8 and set truncated.
        const std::size_t stored = std::min(datagram.bytes.size(), slot.capacity);
        // An empty vector may hand out a null pointer, which memcpy does not allow even for zero
        // bytes.
        if (stored > 0) {
            std::memcpy(slot.buffer, datagram.bytes.data(), stored);
        }
        slot.length = static_cast<std::int32_t>(stored);
        slot.source_ip = datagram.source_ip;
        slot.source_port = datagram.source_port;
        slot.truncated = datagram.truncated || datagram.bytes.size() > slot.capacity;
    }
    // The size is read after the taking: 5 queued and 3 slots record 3 taken and 2 queued.
    world().calls.push_back({fake::Call::kReceive, count, taken, queue.size()});
    return taken;
}

std::uint64_t dropped_datagrams(Socket) { return 0; }

ErrorKind classify_error(int error) {
    switch (error) {
        case fake::kFakeErrorAddressInUse:
            return ErrorKind::kAddressInUse;
        default:
            return ErrorKind::kOther;
    }
}

void close_socket(Socket socket) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    // A second close, or one after reset, finds nothing to erase and is not counted.
    if (world().sockets.erase(socket) != 0) {
        ++world().counts.sockets_closed;
    }
}

struct Waker {
    // Guarded by the world's mutex. Nothing sets it back to false, so one wake ends later waits on
    // this waker too.
    bool woken = false;
};

int create_waker(Socket, Waiting, Waker** waker) {
    const std::lock_guard<std::mutex> lock(world().mutex);
    if (world().waker_error != 0) {
        return world().waker_error;
    }
    ++world().counts.wakers_created;
    *waker = new Waker;
    return 0;
}

void destroy_waker(Waker* waker) {
    if (waker == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(world().mutex);
    ++world().counts.wakers_destroyed;
    delete waker;
}

void wake(Waker& waker) {
    {
        // Setting the flag under the lock keeps it from falling between a waiter's test and its
        // sleep, where the notification would be lost.
        const std::lock_guard<std::mutex> lock(world().mutex);
        ++world().counts.wakes;
        waker.woken = true;
    }
    world().changed.notify_all();
}

std::intptr_t wait_handle(Socket socket, const Waker& /*waker*/) { return socket; }

void settle_wait_handle(Socket /*socket*/, Waker& /*waker*/) {}

// A negative timeout waits without limit; 0 tests once and returns. A planned failure comes first
// and reports a timeout even if the waker is woken or data is queued.
WaitResult wait_readable(Socket socket, Waker& waker, int timeout_ms) {
    std::unique_lock<std::mutex> lock(world().mutex);
    ++world().counts.waits;
    const auto found = world().sockets.find(socket);
    world().calls.push_back(
        {fake::Call::kWait, 0, 0, found == world().sockets.end() ? 0 : found->second.queue.size()});
    if (world().waits_to_fail > 0) {
        --world().waits_to_fail;
        ++world().counts.waits_failed;
        return WaitResult::kTimedOut;
    }
    // Looks the socket up at each test: the mutex is free during the sleep, so close_socket or
    // reset may erase the entry and leave an earlier iterator dangling.
    const auto readable = [&] {
        const auto found = world().sockets.find(socket);
        return found != world().sockets.end() && !found->second.queue.empty();
    };
    const auto ready = [&] { return waker.woken || readable(); };
    if (timeout_ms < 0) {
        world().changed.wait(lock, ready);
    } else if (!world().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
        return WaitResult::kTimedOut;
    }
    // With both a wake and queued data, the wake wins and the data stays queued.
    return waker.woken ? WaitResult::kWoken : WaitResult::kReadable;
}

// A wait and a receive, each recorded as such: the worker's calls read as the platforms make them.
int receive_when_ready(Socket socket, Waker& waker, ReceiveSlot* slots, int count) {
    // The wait has released the mutex by the time it returns; receive_datagrams locks it again,
    // which would deadlock if it were still held.
    if (wait_readable(socket, waker, -1) != WaitResult::kReadable) {
        return 0;
    }
    return receive_datagrams(socket, slots, count);
}

struct Thread {
    std::thread thread;
};

namespace {
thread_local const Thread* t_current = nullptr;
}  // namespace

int start_thread(Thread** thread, void (*entry)(void*), void* argument, const char*) {
    {
        const std::lock_guard<std::mutex> lock(world().mutex);
        if (world().thread_error != 0) {
            return world().thread_error;
        }
        ++world().counts.threads_started;
    }
    // Stored before the thread runs, as the platforms do.
    Thread* created = new Thread;
    *thread = created;
    // Captures by value, since these locals are gone once start_thread returns.
    created->thread = std::thread([created, entry, argument] {
        t_current = created;
        entry(argument);
        t_current = nullptr;
    });
    return 0;
}

bool on_callback_thread() { return t_current != nullptr; }

// Borrows a static Thread purely as a non-null marker; it runs nothing and is never joined.
// Passing false also clears a mark set by start_thread.
void mark_callback_thread(bool marked) {
    static const Thread in_callback_scope{};
    t_current = marked ? &in_callback_scope : nullptr;
}

std::uint32_t current_thread_id() {
    static std::atomic<std::uint32_t> next{1};
    // Set once per thread, at its first call: the first thread to ask gets 1, the next 2.
    thread_local const std::uint32_t id = next.fetch_add(1);
    return id;
}

void join_thread(Thread* thread) {
    // Joined before the mutex is taken, because the ending thread may need that mutex to finish.
    // The delete has to follow, as destroying a joinable std::thread terminates the program.
    thread->thread.join();
    delete thread;
    const std::lock_guard<std::mutex> lock(world().mutex);
    ++world().counts.threads_joined;
}

void detach_thread(Thread* thread) {
    thread->thread.detach();
    // The thread may still be running, but it only compares its t_current with null and never
    // reads through it.
    delete thread;
    const std::lock_guard<std::mutex> lock(world().mutex);
    ++world().counts.threads_detached;
}

// No interface of the fake has a broadcast address; the locks, waits and thread-local values
// are the platform's own.
bool is_interface_broadcast(std::uint32_t) { return false; }

}  // namespace nodra::os
