#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace nodra::test {
namespace {

sockaddr_in address_of(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

int count_entries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace

UdpPeer::UdpPeer(std::uint32_t ip, std::uint16_t port) : ip_(ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return;
    }
    // Room for everything a test sends back before it reads.
    const int queue_bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
    const sockaddr_in address = address_of(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    fd_ = fd;
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UdpPeer::send_to(std::uint32_t ip, std::uint16_t port, const Bytes& bytes) const {
    const sockaddr_in address = address_of(ip, port);
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) const {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    Bytes buffer(70000);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t received = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) {
        return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(received));
    return Datagram{buffer, ntohl(source.sin_addr.s_addr), ntohs(source.sin_port)};
}

std::vector<Datagram> UdpPeer::receive_until_quiet(std::chrono::milliseconds quiet) const {
    std::vector<Datagram> received;
    while (auto datagram = receive(quiet)) {
        received.push_back(std::move(*datagram));
    }
    return received;
}

std::unique_ptr<UdpPeer> device_with_host(std::uint32_t deviceIP,
                                          const std::function<bool(std::uint16_t)>& open) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto device = std::make_unique<UdpPeer>(deviceIP, 0);
        if (device->ok() && open(device->port())) {
            return device;
        }
    }
    return nullptr;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Less the descriptor that reading the directory itself holds open.
int open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }
int thread_count() {
    // ThreadSanitizer starts a helper thread with the first thread the process creates; make
    // sure that has happened before anything is counted.
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    return count_entries("/proc/self/task");
}

}  // namespace nodra::test
