#include <winsock2.h>
#include <windows.h>

#include "socket_set.h"

namespace nodra::tools {
namespace {

std::string failure(const char* what) {
    return std::string(what) + ": error " + std::to_string(WSAGetLastError());
}

}  // namespace

// Every socket of the set signals the one event; Windows does not say which, so a wait reports
// every tag and each owner takes what its socket holds. Each receive re-enables the socket's
// FD_READ, so a datagram left or arriving after the event was reset sets it again.
struct SocketSet::State {
    WSAEVENT datagram_event = WSA_INVALID_EVENT;
    WSAEVENT wake_event = WSA_INVALID_EVENT;  // manual reset and never reset
    std::vector<std::size_t> tags;
};

SocketSet::~SocketSet() {
    if (state_ != nullptr) {
        for (const WSAEVENT event : {state_->datagram_event, state_->wake_event}) {
            if (event != WSA_INVALID_EVENT) {
                WSACloseEvent(event);
            }
        }
        delete state_;
    }
}

std::string SocketSet::open() {
    state_ = new State;
    state_->datagram_event = WSACreateEvent();
    state_->wake_event = WSACreateEvent();
    if (state_->datagram_event == WSA_INVALID_EVENT || state_->wake_event == WSA_INVALID_EVENT) {
        return failure("cannot make the events to wait on");
    }
    return {};
}

std::string SocketSet::add(nodra::os::Socket socket, std::size_t tag) {
    if (WSAEventSelect(static_cast<SOCKET>(socket), state_->datagram_event, FD_READ) != 0) {
        return failure("cannot wait for a socket");
    }
    state_->tags.push_back(tag);
    return {};
}

void SocketSet::wait(int timeout_ms, std::vector<std::size_t>& ready) {
    // The wake event first: when both are set, the lower index is reported.
    const WSAEVENT events[2] = {state_->wake_event, state_->datagram_event};
    const DWORD timeout = timeout_ms < 0 ? WSA_INFINITE : static_cast<DWORD>(timeout_ms);
    const DWORD result = WSAWaitForMultipleEvents(2, events, FALSE, timeout, FALSE);
    if (result == WSA_WAIT_EVENT_0 + 1) {
        WSAResetEvent(state_->datagram_event);
        ready.insert(ready.end(), state_->tags.begin(), state_->tags.end());
    } else if (result == WSA_WAIT_FAILED) {
        Sleep(1);  // a lasting failure must not turn the caller's loop into a spin
    }
}

void SocketSet::wake() { WSASetEvent(state_->wake_event); }

}  // namespace nodra::tools
