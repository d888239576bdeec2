// nodra-peer-host: plays simulated devices for a test program on this machine's own network
// stack.
//
//   nodra-peer-host PROGRAM [ARGUMENT...]
//
// Listens on 127.0.0.1 at a free port, runs PROGRAM with NODRA_PEER_HOST_PORT set to that port,
// holds one device socket for every connection the program makes (tests/support/peer_link.h), and
// when the program has ended, exits with its status.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_link.h"
#include "support/sockets.h"

extern char** environ;

namespace nodra::test::peer {
namespace {

Message answer_of(Kind kind) {
    Message answer;
    answer.kind = kind;
    return answer;
}

Message answer_to(UdpPeer::Socket& device, Message& request) {
    switch (request.kind) {
        case Kind::kSend:
            return answer_of(device.send_to(request.ip, request.port, request.data) ? Kind::kOk
                                                                                    : Kind::kFailed);
        case Kind::kReceive:
            if (auto datagram = device.receive(std::chrono::milliseconds(request.value))) {
                return {Kind::kDatagram, datagram->source_ip, datagram->source_port, 0,
                        std::move(datagram->bytes)};
            }
            return answer_of(Kind::kNothing);
        default:
            return answer_of(Kind::kFailed);
    }
}

// Binds the device the connection asks for, then answers its requests until the test program
// closes the connection (or the device could not be bound).
void serve(net::Handle connection) {
    Message request;
    if (!read_message(connection, request) || request.kind != Kind::kBind) {
        return;
    }
    const auto device = net::open_local_udp(request.ip, request.port);
    Message bound = answer_of(device ? Kind::kOk : Kind::kFailed);
    bound.port = device ? device->port() : 0;
    if (!write_message(connection, bound) || !device) {
        return;
    }
    while (read_message(connection, request) && write_message(connection, answer_to(*device, request))) {
    }
}

// The connections of the test program, each served on a thread of its own.
class Connections {
public:
    void add(int connection) {
        const std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        threads_.emplace_back(serve, connection);
    }

    // Ends the connections still open and waits for their threads; called once no more are added.
    void end_all() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const int connection : connections_) {
                ::shutdown(connection, SHUT_RDWR);
            }
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
        for (const int connection : connections_) {
            ::close(connection);
        }
    }

private:
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
};

// A listening socket on 127.0.0.1 at a free port, or -1.
int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kHostIP);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// Starts the program with the port in its environment; its process id, or -1.
pid_t start_program(char** argv, std::uint16_t port) {
    const std::string prefix = std::string(kPortVariable) + "=";
    std::string setting = prefix + std::to_string(port);
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, prefix.c_str(), prefix.size()) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(setting.data());
    environment.push_back(nullptr);
    pid_t program = -1;
    if (::posix_spawnp(&program, argv[0], nullptr, nullptr, argv, environment.data()) != 0) {
        return -1;
    }
    return program;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

}  // namespace
}  // namespace nodra::test::peer

int main(int argc, char** argv) {
    namespace peer = nodra::test::peer;
    if (argc < 2) {
        std::fprintf(stderr, "usage: nodra-peer-host PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    std::uint16_t port = 0;
    const int listener = peer::listen_on_loopback(port);
    if (listener < 0) {
        std::perror("nodra-peer-host: listen on 127.0.0.1");
        return 1;
    }
    const pid_t program = peer::start_program(argv + 1, port);
    if (program < 0) {
        std::fprintf(stderr, "nodra-peer-host: cannot start %s\n", argv[1]);
        return 127;
    }
    int status = 0;
    // Once the program has ended, no more connections come: stop accepting.
    std::thread waiter([&] {
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        ::shutdown(listener, SHUT_RDWR);
    });
    peer::Connections connections;
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            nodra::test::net::set_no_delay(connection);
            connections.add(connection);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            break;  // shut down after the program ended
        }
    }
    waiter.join();
    connections.end_all();
    ::close(listener);
    return peer::exit_code_of(status);
}
