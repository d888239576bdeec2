// The operating-system seam on Windows: Windows Sockets 2, an event per socket (WSAEventSelect)
// waited on together with a stop event, one recvfrom() per datagram, and Win32 threads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <new>

#include "transport/os.h"
#include "transport/os_ipv4.h"

// Not in every SDK's headers; the value is fixed by the platform.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace nodra::os {
namespace {

SOCKET handle_of(Socket socket) { return static_cast<SOCKET>(socket); }

// The error of the call that just failed, never 0, so that a caller never takes it for success.
int last_socket_error() {
    const int error = WSAGetLastError();
    return error != 0 ? error : WSAEINVAL;
}

int last_system_error() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE);
}

}  // namespace

bool start_sockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void stop_sockets() { WSACleanup(); }

Socket open_udp_socket() {
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}

void configure_socket(Socket socket, int receive_buffer_bytes) {
    const SOCKET handle = handle_of(socket);
    u_long non_blocking = 1;
    // FIONBIO is defined as an unsigned value for the signed command parameter.
    ioctlsocket(handle, static_cast<long>(FIONBIO), &non_blocking);
    const BOOL enable = TRUE;
    setsockopt(handle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&enable),
               sizeof enable);
    setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer_bytes),
               sizeof receive_buffer_bytes);
    // Windows reports an ICMP port-unreachable for an earlier send as a failed later receive;
    // a device that is not listening says nothing about what arrives here.
    BOOL report_unreachable = FALSE;
    DWORD returned = 0;
    WSAIoctl(handle, SIO_UDP_CONNRESET, &report_unreachable, sizeof report_unreachable, nullptr, 0,
             &returned, nullptr, nullptr);
}

int bind_socket(Socket socket, std::uint32_t ip, std::uint16_t port) {
    return ipv4::bind(handle_of(socket), ip, port) ? 0 : last_socket_error();
}

std::uint16_t bound_port(Socket socket) { return ipv4::bound_port<int>(handle_of(socket)); }

std::int32_t send_datagram(Socket socket, std::uint32_t ip, std::uint16_t port,
                           const std::uint8_t* data, std::int32_t length, int* error) {
    const sockaddr_in address = ipv4::address(ip, port);
    const int sent = ::sendto(handle_of(socket), reinterpret_cast<const char*>(data), length, 0,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent > 0) {
        return sent;
    }
    if (error != nullptr) {
        *error = sent < 0 ? last_socket_error() : WSAEINVAL;
    }
    return 0;
}

int receive_datagrams(Socket socket, ReceiveSlot* slots, int count) {
    int taken = 0;
    // At most `count` calls, whatever they return, so that a stream of errors cannot hold the
    // worker here.
    for (int call = 0; call < count; ++call) {
        ReceiveSlot& slot = slots[taken];
        sockaddr_in source{};
        int source_length = sizeof source;
        const int received =
            ::recvfrom(handle_of(socket), reinterpret_cast<char*>(slot.buffer),
                       static_cast<int>(slot.capacity), 0, reinterpret_cast<sockaddr*>(&source),
                       &source_length);
        if (received >= 0) {
            slot.length = received;
            slot.truncated = false;
        } else {
            const int error = WSAGetLastError();
            if (error == WSAECONNRESET) {
                // The report of an earlier send to a closed port, consumed by this call.
                continue;
            }
            if (error != WSAEMSGSIZE) {
                break;  // nothing waiting, or a failure: nothing more to take now
            }
            // The buffer holds the first part; the rest of the datagram is gone.
            slot.length = static_cast<std::int32_t>(slot.capacity);
            slot.truncated = true;
        }
        slot.source_ip = ipv4::source_of(source, source_length);
        slot.source_port = ipv4::source_port_of(source, source_length);
        ++taken;
    }
    return taken;
}

// Windows Sockets keeps no count of the datagrams it dropped for a full queue.
std::uint64_t dropped_datagrams(Socket) { return 0; }

ErrorKind classify_error(int error) {
    switch (error) {
        case WSAEADDRINUSE:
            return ErrorKind::kAddressInUse;
        case WSAEADDRNOTAVAIL:
            return ErrorKind::kAddressNotAvailable;
        case WSAEACCES:
            return ErrorKind::kAccessDenied;
        case WSA_NOT_ENOUGH_MEMORY:  // also ERROR_NOT_ENOUGH_MEMORY
        case ERROR_OUTOFMEMORY:
            return ErrorKind::kNoMemory;
        default:
            return ErrorKind::kOther;
    }
}

void close_socket(Socket socket) {
    if (socket != kNoSocket) {
        ::closesocket(handle_of(socket));
    }
}

struct Waker {
    WSAEVENT socket_event;  // set by the socket while a datagram waits
    WSAEVENT stop_event;    // manual reset and never reset: every later wait ends at once
};

void destroy_waker(Waker* waker) {
    if (waker == nullptr) {
        return;
    }
    const WSAEVENT events[] = {waker->socket_event, waker->stop_event};
    for (const WSAEVENT event : events) {
        if (event != WSA_INVALID_EVENT) {
            WSACloseEvent(event);
        }
    }
    delete waker;
}

// The worker waits in receive_when_ready() as a pulling thread waits: for the event first.
int create_waker(Socket socket, Waiting /*waiting*/, Waker** waker) {
    Waker* created = new (std::nothrow) Waker{WSA_INVALID_EVENT, WSA_INVALID_EVENT};
    if (created == nullptr) {
        return WSA_NOT_ENOUGH_MEMORY;
    }
    created->socket_event = WSACreateEvent();
    created->stop_event = WSACreateEvent();
    if (created->socket_event == WSA_INVALID_EVENT || created->stop_event == WSA_INVALID_EVENT ||
        WSAEventSelect(handle_of(socket), created->socket_event, FD_READ) != 0) {
        const int error = last_socket_error();
        destroy_waker(created);
        return error;
    }
    *waker = created;
    return 0;
}

void wake(Waker& waker) { WSASetEvent(waker.stop_event); }

// The socket's FD_READ event: each receive re-enables FD_READ, so while datagrams remain after a
// receive the event is set again, and wait_readable() resets it before the receives it allows.
std::intptr_t wait_handle(Socket /*socket*/, const Waker& waker) {
    return reinterpret_cast<std::intptr_t>(waker.socket_event);
}

// A receive that left a datagram behind set the event again, and stays set after the last one is
// taken: reset it, and set it once more if one still waits. A datagram arriving after the check
// sets it anyway, as the receive that drained the queue re-enabled FD_READ.
void settle_wait_handle(Socket socket, Waker& waker) {
    WSAResetEvent(waker.socket_event);
    u_long queued = 0;
    // FIONREAD is defined as an unsigned value for the signed command parameter.
    if (ioctlsocket(handle_of(socket), static_cast<long>(FIONREAD), &queued) == 0 && queued > 0) {
        WSASetEvent(waker.socket_event);
    }
}

WaitResult wait_readable(Socket socket, Waker& waker, int timeout_ms) {
    // The stop event first: when both are set, the lower index is reported, so a stop wins.
    const WSAEVENT events[2] = {waker.stop_event, waker.socket_event};
    // Not alertable: nothing but the two events and the time ends it.
    const DWORD timeout = timeout_ms < 0 ? WSA_INFINITE : static_cast<DWORD>(timeout_ms);
    const DWORD result = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
    if (result == WSA_WAIT_EVENT_0) {
        return WaitResult::kWoken;
    }
    if (result == WSA_WAIT_EVENT_0 + 1) {
        // Resets the event before the receives: a datagram arriving during them sets it again.
        WSANETWORKEVENTS happened;
        WSAEnumNetworkEvents(handle_of(socket), waker.socket_event, &happened);
        return WaitResult::kReadable;
    }
    if (result == WSA_WAIT_FAILED) {
        Sleep(1);  // a lasting failure must not turn the worker's loop into a spin
    }
    return WaitResult::kTimedOut;
}

// Windows Sockets has no receive that blocks for a batch: wait for the event, then take.
int receive_when_ready(Socket socket, Waker& waker, ReceiveSlot* slots, int count) {
    if (wait_readable(socket, waker, -1) != WaitResult::kReadable) {
        return 0;
    }
    return receive_datagrams(socket, slots, count);
}

struct Thread {
    HANDLE handle;
    void (*entry)(void*);
    void* argument;
    DWORD id;
};

namespace {

// Marks the threads started here. A slot of the system's own thread-local storage rather than a
// thread_local variable: the compiler's emulated thread-local storage would take handles of its
// own on first use, on the host's threads too. Taken once, for the life of the process.
DWORD worker_marker() {
    static const DWORD index = TlsAlloc();
    return index;
}

DWORD WINAPI run_thread(LPVOID raw) {
    Thread* thread = static_cast<Thread*>(raw);
    TlsSetValue(worker_marker(), thread);
    thread->entry(thread->argument);
    TlsSetValue(worker_marker(), nullptr);
    return 0;
}

}  // namespace

namespace {

// Shows the thread's name in debuggers and tools, where the system has SetThreadDescription
// (Windows 10 1607 and later); looked up at run time so that the DLL loads on older systems.
void name_thread(HANDLE handle, const char* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set_description = kernel == nullptr ? nullptr
        : reinterpret_cast<SetDescription>(
              reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description == nullptr) {
        return;
    }
    wchar_t wide[32] = {};
    for (int i = 0; i < 31 && name[i] != '\0'; ++i) {
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    }
    set_description(handle, wide);
}

}  // namespace

int start_thread(Thread** thread, void (*entry)(void*), void* argument, const char* name) {
    Thread* created = new (std::nothrow) Thread{nullptr, entry, argument, 0};
    if (created == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Default stack size; suspended until its handle and id are stored, so that the thread may
    // read them.
    created->handle =
        CreateThread(nullptr, 0, run_thread, created, CREATE_SUSPENDED, &created->id);
    if (created->handle == nullptr) {
        const int error = last_system_error();
        delete created;
        return error;
    }
    *thread = created;
    name_thread(created->handle, name);
    ResumeThread(created->handle);
    return 0;
}

void join_thread(Thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

bool on_callback_thread() {
    const DWORD index = worker_marker();
    return index != TLS_OUT_OF_INDEXES && TlsGetValue(index) != nullptr;
}

namespace {
char in_callback_scope;  // its address marks a host thread in a callback scope
}  // namespace

void mark_callback_thread(bool marked) {
    TlsSetValue(worker_marker(), marked ? &in_callback_scope : nullptr);
}

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

void detach_thread(Thread* thread) {
    CloseHandle(thread->handle);
    delete thread;
}

// ---- Interfaces ------------------------------------------------------------------------------

bool is_interface_broadcast(std::uint32_t ip) {
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        return false;
    }
    INTERFACE_INFO interfaces[64];
    DWORD bytes = 0;
    const bool listed = WSAIoctl(probe, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces,
                                 sizeof interfaces, &bytes, nullptr, nullptr) == 0;
    ::closesocket(probe);
    if (!listed) {
        return false;
    }
    const std::size_t count = bytes / sizeof(INTERFACE_INFO);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t address = ntohl(interfaces[i].iiAddress.AddressIn.sin_addr.s_addr);
        const std::uint32_t mask = ntohl(interfaces[i].iiNetmask.AddressIn.sin_addr.s_addr);
        if (ipv4::is_broadcast_of(ip, address, mask)) {
            return true;
        }
    }
    return false;
}

}  // namespace nodra::os
