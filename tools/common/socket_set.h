// Many sockets one thread waits on together: the thread sleeps until one of them has a datagram,
// another thread wakes it, or a time passes, so that idle simulated devices cost nothing. One
// file a platform: epoll on Linux, one shared event for every socket on Windows.
#ifndef NODRA_TOOLS_SOCKET_SET_H
#define NODRA_TOOLS_SOCKET_SET_H

#include <cstddef>
#include <string>
#include <vector>

#include "transport/os.h"

namespace nodra::tools {

class SocketSet {
public:
    SocketSet() = default;
    ~SocketSet();
    SocketSet(const SocketSet&) = delete;
    SocketSet& operator=(const SocketSet&) = delete;

    // Empty, or one line saying why the set cannot be made.
    std::string open();
    // Watches the socket (non-blocking) under `tag`. Empty, or why it cannot be watched.
    std::string add(nodra::os::Socket socket, std::size_t tag);

    // Waits until a socket of the set has a datagram, wake() was called, or `timeout_ms` passed
    // (negative: no limit); then puts into `ready` the tags of the sockets that may have
    // datagrams (every tag, where the system does not say which). A signal may end it early.
    void wait(int timeout_ms, std::vector<std::size_t>& ready);

    // From any thread: ends the current wait() and makes every later one return at once.
    void wake();

    struct State;

private:
    State* state_ = nullptr;
};

}  // namespace nodra::tools

#endif
