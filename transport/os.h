// The operating-system seam of the datagram endpoint. Every socket, wait and thread call the
// library makes goes through these functions; each platform implements them in one file
// (os_linux.cpp, os_win32.cpp), so the endpoint above stays free of platform code.
// Addresses and ports are IPv4, host byte order. Error codes are the platform's own
// (errno values, or Windows Sockets / Win32 error codes).
#ifndef NODRA_TRANSPORT_OS_H
#define NODRA_TRANSPORT_OS_H

#include <cstddef>
#include <cstdint>

namespace nodra::os {

// Wide enough for a file descriptor and for a Windows SOCKET; INVALID_SOCKET maps to kNoSocket.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Starts the platform's socket service for one endpoint. Returns false when it could not be
// started; every start that succeeded is matched by one stop_sockets(), and only those are, so
// a failed start never ends a start the host made itself. No-ops where the platform needs none.
bool start_sockets();
void stop_sockets();

// A UDP/IPv4 socket, or kNoSocket.
Socket open_udp_socket();

// Makes the socket non-blocking, permits sending to broadcast addresses and asks for a receive
// queue of `receive_buffer_bytes` (the system may grant less). Results are not examined: a
// socket that could not be set up fails at bind_socket().
void configure_socket(Socket socket, int receive_buffer_bytes);

// 0, or the error code of the failed bind.
int bind_socket(Socket socket, std::uint32_t ip, std::uint16_t port);

// The local port the socket is bound to, or 0.
std::uint16_t bound_port(Socket socket);

// Sends `length` bytes as one datagram. Returns the byte count sent, 0 on failure; then the
// system's code is stored in *error when error is not null.
std::int32_t send_datagram(Socket socket, std::uint32_t ip, std::uint16_t port,
                           const std::uint8_t* data, std::int32_t length, int* error = nullptr);

// One receive buffer and what arrived in it.
struct ReceiveSlot {
    std::uint8_t* buffer;   // set by the caller
    std::size_t capacity;   // set by the caller
    std::int32_t length;    // bytes stored in buffer
    std::uint32_t source_ip;
    bool truncated;         // the datagram was longer than capacity; buffer holds part of it
    std::uint16_t source_port;
};

// Takes up to `count` queued datagrams without blocking, in arrival order, one per slot.
// Returns how many were taken; 0 when nothing is waiting or the receive failed.
int receive_datagrams(Socket socket, ReceiveSlot* slots, int count);

// Datagrams the system dropped for this socket because its receive queue was full, since the
// socket was opened; 0 where the system does not report it.
std::uint64_t dropped_datagrams(Socket socket);

// What a system error code means to a host, for the few causes it can act on.
enum class ErrorKind { kAddressInUse, kAddressNotAvailable, kAccessDenied, kNoMemory, kOther };
ErrorKind classify_error(int error);

// Closes the socket; kNoSocket is ignored.
void close_socket(Socket socket);

// Lets another thread end a wait_readable() or a receive_when_ready() on a socket.
struct Waker;

// Where the thread that takes a socket's datagrams waits for them: in wait_readable() before
// each receive_datagrams(), or inside receive_when_ready() (the worker, which saves a system
// call per wake-up that way where the platform can block in its batch receive).
enum class Waiting { kBeforeReceive, kInReceive };

// 0 and a new waker for `socket` in *waker, or an error code. With kInReceive the socket may
// block in receive_when_ready() from then on; every other call on it still returns at once.
int create_waker(Socket socket, Waiting waiting, Waker** waker);
void destroy_waker(Waker* waker);
// Ends the current and every later wait and receive_when_ready() on this waker.
void wake(Waker& waker);

// What a host waits on for the datagrams of `socket` in its own loop: ready while datagrams wait,
// and not after wait_readable() and the receives it allowed have drained them. A descriptor or a
// HANDLE, owned by the socket or the waker.
std::intptr_t wait_handle(Socket socket, const Waker& waker);
// After the receives that wait_readable() allowed: leaves the wait handle ready only if datagrams
// still wait. A no-op where readiness is the queue's own.
void settle_wait_handle(Socket socket, Waker& waker);

enum class WaitResult { kReadable, kWoken, kTimedOut };

// Blocks until a datagram is waiting on `socket`, the waker has been woken, or `timeout_ms`
// has passed (a negative timeout waits without limit). The timeout is a deadline: a signal that
// interrupts the wait does not start it again. Never returns at once on a lasting error, so a
// loop around it cannot spin.
WaitResult wait_readable(Socket socket, Waker& waker, int timeout_ms);

// Blocks until a datagram is queued on `socket` or the waker has been woken, then takes up to
// `count` queued datagrams as receive_datagrams() does. Returns how many were taken; 0 when
// woken with nothing queued (a woken call may still take what is), or when the receive failed.
// A signal does not end the wait, and a lasting error never makes it return at once, so a loop
// around it cannot spin. For a waker made with kInReceive.
int receive_when_ready(Socket socket, Waker& waker, ReceiveSlot* slots, int count);

struct Thread;

// 0 and a running thread that calls entry(argument) in *thread, or an error code. The thread
// carries `name` where the platform shows thread names and starts with the calling thread's
// signal mask, where the platform has one: runtimes that stop their threads by signal (garbage
// collectors) need to reach it, and a host keeps a signal off it by blocking that signal before
// the call. *thread is set before the thread starts (and reset to null on failure), so the
// thread may read it.
int start_thread(Thread** thread, void (*entry)(void*), void* argument, const char* name);
// Waits for the thread to end, without a time limit, and releases it. Never on the thread itself.
void join_thread(Thread* thread);
// Called by the thread itself as it ends, instead of a join: releases it without waiting.
void detach_thread(Thread* thread);
// True on a thread that runs callbacks: any thread started by start_thread() (the receive
// workers), and a host thread while mark_callback_thread() marks it (as it dispatches a pull
// session). Such a thread never waits for a worker or for a callback of another thread, as the
// one it would wait for may be waiting for it.
bool on_callback_thread();
// Marks the calling host thread as one that runs callbacks, or clears that mark. Never on a
// thread started by start_thread().
void mark_callback_thread(bool marked);
// The calling thread's system id, never 0.
std::uint32_t current_thread_id();

// The platform's own lock and condition variable (POSIX threads; SRWLOCK and
// CONDITION_VARIABLE on Windows, which the DLL's compiler has no std::mutex for). Every wait of
// the library that can last is built on these; none sleeps to poll.
inline constexpr std::size_t kNativeLockBytes = 64;

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    friend class Condition;
    alignas(8) unsigned char m_native[kNativeLockBytes];
};

class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    // Releases `mutex` (held by the caller), waits for a notification and takes `mutex` again.
    // May return without one, as the platforms' waits may wake spuriously: callers wait for a
    // condition.
    void wait(Mutex& mutex);
    void notify_all();

private:
    alignas(8) unsigned char m_native[kNativeLockBytes];
};

// A value of each thread's own, in the system's thread-local storage (the DLL's compiler
// emulates thread_local with resources of its own, taken on every thread that touches it).
// `release` is called with a thread's value, when it is not null, as that thread ends. Null when
// the system has no slot left.
// At most a few slots a process, none allocated on the heap. destroy_thread_slot() as the
// library is unloaded: no thread that ends later calls `release`, whose code is gone then; the
// slot holds no value after that, and set_thread_value() on it returns false.
struct ThreadSlot;
ThreadSlot* create_thread_slot(void (*release)(void*));
void destroy_thread_slot(ThreadSlot* slot);
void* thread_value(ThreadSlot* slot);
bool set_thread_value(ThreadSlot* slot, void* value);

// True when `ip` is the broadcast address of one of the machine's IPv4 interfaces: what is sent
// to it reaches every host of that network, so a session bound to it would receive what others
// are sent.
bool is_interface_broadcast(std::uint32_t ip);

}  // namespace nodra::os

#endif
