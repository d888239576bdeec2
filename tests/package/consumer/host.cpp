// A host program built the way an outside project builds one: the installed header
// <nodra/nodra_interface.h> and the installed shared library, nothing else of nodra. It plays
// the device itself with plain POSIX sockets, so it checks the library's bytes on the wire
// rather than sharing its code.
//
//   package-host [COUNT [RATE]]
//
// The host session on 127.0.0.1 sends an online check and a registration ack to the device on
// 127.0.0.2, which checks them byte for byte; then the device sends COUNT numbered frames at
// RATE frames/s (0: as fast as it can), and the host's callback checks and counts them.
// Exits 0 when every frame arrived once and intact, 1 when anything was missing or wrong,
// 2 on bad arguments.
#include <nodra/nodra_interface.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHostIP = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t kDeviceIP = 0x7F000002;  // 127.0.0.2
constexpr std::uint8_t kAddrHigh = 0x7F;
constexpr std::uint32_t kDevice = 0x000002;      // 127.0.0.2 once the high byte is ORed in
constexpr std::uint16_t kCmdSample = 0x0100;     // the device's numbered frames
constexpr std::uint32_t kPatternMask = 0xA5A5A5A5;
constexpr std::uint32_t kMaxCount = 1000000;
constexpr double kMaxSendSeconds = 60.0;

void put_be32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint32_t get_be32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// 0x11, command, length, payload, checksum, 0x03; the checksum brings the bytes from the
// command through itself to 0x32 modulo 256.
Bytes frame(std::uint16_t command, const Bytes& payload) {
    Bytes out;
    out.reserve(payload.size() + 7);
    out.push_back(0x11);
    out.push_back(static_cast<std::uint8_t>(command >> 8));
    out.push_back(static_cast<std::uint8_t>(command));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    std::uint8_t sum = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        sum = static_cast<std::uint8_t>(sum + out[i]);
    }
    out.push_back(static_cast<std::uint8_t>(0x32 - sum));
    out.push_back(0x03);
    return out;
}

// Frame number `seq`: the number, then its complement pattern, so a damaged payload shows.
Bytes sample_payload(std::uint32_t seq) {
    Bytes payload;
    put_be32(payload, seq);
    put_be32(payload, seq ^ kPatternMask);
    return payload;
}

sockaddr_in address_of(std::uint32_t ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

// The simulated device: one UDP socket on 127.0.0.2.
class Device {
public:
    Device() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in address = address_of(kDeviceIP, 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            port_ = ntohs(bound.sin_port);
        }
    }
    ~Device() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    bool send_to_host(const Bytes& bytes) const {
        const sockaddr_in host = address_of(kHostIP, port_);
        const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&host), sizeof host);
        return sent == static_cast<ssize_t>(bytes.size());
    }

    // The next datagram within timeout_ms and where it came from; false when none came.
    bool receive(int timeout_ms, Bytes& datagram, sockaddr_in& source) const {
        pollfd watched = {fd_, POLLIN, 0};
        if (::poll(&watched, 1, timeout_ms) != 1) {
            return false;
        }
        std::uint8_t buffer[2048];
        socklen_t length = sizeof source;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&source), &length);
        if (got < 0) {
            return false;
        }
        datagram.assign(buffer, buffer + got);
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// What the callback saw. `seen` and the counters are the worker's alone until the session is
// closed, which joins the worker; only `unique` is read while it runs.
struct Tally {
    explicit Tally(std::uint32_t count) : seen(count, 0) {}
    std::vector<std::uint8_t> seen;
    std::atomic<std::uint32_t> unique{0};
    std::uint32_t duplicates = 0;
    std::uint32_t malformed = 0;
};

// The callback has no context pointer.
Tally* g_tally = nullptr;

void on_frame(std::uint16_t command, void* payload, std::uint32_t length, std::uint32_t localIP) {
    Tally& tally = *g_tally;
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    if (command != kCmdSample || length != 8 || localIP != kHostIP) {
        ++tally.malformed;
        return;
    }
    const std::uint32_t seq = get_be32(bytes);
    if (seq >= tally.seen.size() || get_be32(bytes + 4) != (seq ^ kPatternMask)) {
        ++tally.malformed;
        return;
    }
    if (tally.seen[seq] != 0) {
        ++tally.duplicates;
        return;
    }
    tally.seen[seq] = 1;
    tally.unique.fetch_add(1, std::memory_order_release);
}

// Binds the device first, then the host on the same port number; another port if that fails.
std::unique_ptr<Device> open_pair(CNodraInterface& host) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto device = std::make_unique<Device>();
        if (device->ok() && host.OpenSocket(kHostIP, device->port(), kAddrHigh) == 1) {
            return device;
        }
    }
    return nullptr;
}

// The host sends both of its messages; the device must get exactly these bytes from the
// host's own address and port.
bool exchange_replies(CNodraInterface& host, const Device& device) {
    const std::uint32_t value = 0xC0FFEE42;
    const std::uint8_t code = 0x05;
    Bytes address;
    put_be32(address, kDeviceIP);
    Bytes ack_payload = address;
    ack_payload.push_back(code);
    put_be32(ack_payload, value);
    const Bytes expected[] = {frame(0x0002, address), frame(0x0080, ack_payload)};

    bool ok = true;
    const std::int32_t check_result = host.SendOnLineCheck(kDevice);
    const std::int32_t ack_result = host.SendRegACK(kDevice, value, code);
    if (check_result != 11 || ack_result != 16) {
        std::printf("FAIL: SendOnLineCheck returned %d (want 11), SendRegACK %d (want 16)\n",
                    check_result, ack_result);
        ok = false;
    }
    for (const Bytes& want : expected) {
        Bytes got;
        sockaddr_in source{};
        if (!device.receive(2000, got, source)) {
            std::printf("FAIL: the device got no reply for command 0x%02x%02x\n", want[1], want[2]);
            return false;
        }
        if (got != want || ntohl(source.sin_addr.s_addr) != kHostIP ||
            ntohs(source.sin_port) != device.port()) {
            std::printf("FAIL: the device got a wrong reply for command 0x%02x%02x\n", want[1],
                        want[2]);
            ok = false;
        }
    }
    return ok;
}

// Waits, without busy spinning for long, until `due`.
void pace_until(Clock::time_point due) {
    for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
        if (due - now > std::chrono::microseconds(200)) {
            std::this_thread::sleep_for(due - now - std::chrono::microseconds(100));
        } else {
            std::this_thread::yield();
        }
    }
}

// Sends frames 0..count-1 at `rate` frames/s (0: unpaced). Returns how many sends failed.
std::uint32_t send_burst(const Device& device, std::uint32_t count, std::uint32_t rate) {
    std::uint32_t failed = 0;
    const Clock::time_point start = Clock::now();
    for (std::uint32_t seq = 0; seq < count; ++seq) {
        if (rate != 0) {
            const auto offset = std::chrono::nanoseconds(
                static_cast<std::int64_t>(seq) * 1000000000 / static_cast<std::int64_t>(rate));
            pace_until(start + offset);
        }
        if (!device.send_to_host(frame(kCmdSample, sample_payload(seq)))) {
            ++failed;
        }
    }
    return failed;
}

// Polls until every frame has been counted or the deadline passes.
void wait_for_all(const Tally& tally, std::uint32_t count, Clock::time_point deadline) {
    while (tally.unique.load(std::memory_order_acquire) < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool parse_number(const char* text, std::uint32_t max, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed > max) {
        return false;
    }
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t count = 100;
    std::uint32_t rate = 2000;
    if (argc > 3 || (argc > 1 && !parse_number(argv[1], kMaxCount, count)) ||
        (argc > 2 && !parse_number(argv[2], kMaxCount, rate)) || count == 0 ||
        (rate != 0 && static_cast<double>(count) / rate > kMaxSendSeconds)) {
        std::fprintf(stderr,
                     "usage: %s [COUNT [RATE]]\n"
                     "  COUNT frames the device sends (1-%u, default 100)\n"
                     "  RATE  frames per second (0: unpaced; default 2000); at most %.0f s of "
                     "sending\n",
                     argv[0], kMaxCount, kMaxSendSeconds);
        return 2;
    }

    Tally tally(count);
    g_tally = &tally;
    auto host = std::make_unique<CNodraInterface>();
    host->SetCallBackFn(on_frame);
    const auto device = open_pair(*host);
    if (!device) {
        std::printf("package-host: FAIL - could not open the host and the device on loopback\n");
        return 1;
    }
    const bool replies_ok = exchange_replies(*host, *device);

    const Clock::time_point start = Clock::now();
    const std::uint32_t send_failures = send_burst(*device, count, rate);
    const Clock::time_point sent = Clock::now();
    wait_for_all(tally, count, sent + std::chrono::seconds(2));
    host.reset();  // joins the worker: the tally is ours from here on

    const std::uint32_t received = tally.unique.load(std::memory_order_acquire);
    const double send_ms = std::chrono::duration<double, std::milli>(sent - start).count();
    const bool ok = replies_ok && send_failures == 0 && received == count &&
                    tally.duplicates == 0 && tally.malformed == 0;
    std::printf("package-host: %s - replies %s; sent %u frames in %.1f ms (asked %u/s, "
                "%u send failures); host received %u, missing %u, duplicate %u, malformed %u\n",
                ok ? "PASS" : "FAIL", replies_ok ? "ok" : "WRONG", count, send_ms, rate,
                send_failures, received, count - received, tally.duplicates, tally.malformed);
    return ok ? 0 : 1;
}
