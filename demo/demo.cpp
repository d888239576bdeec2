// The demo's exchange: one host and one simulated device talking frames over loopback.
//
// The host side is what a real host program writes: the public header and the shared library.
// The device side plays a field device with the library's frame and socket layers, so the demo
// needs no platform socket code of its own.
//
//   device 127.0.0.2:P  --- registration request, status report, keep-alive --->  host 127.0.0.1:P
//   device 127.0.0.2:P  <-- registration ack, online check -----------------------  host
//
// Both roles run in one process by default; the host role and the device role run one each, so
// that the two can be separate processes (under Wine, a device on 127.0.0.2 cannot share the
// host's port inside one process, so there the host runs under Wine and the device natively).
#include "demo.h"

#include <nodra/nodra_interface.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint.h"
#include "frame_text.h"
#include "input_text.h"
#include "protocol/frame.h"

namespace nodra::demo {
namespace {

using nodra::tools::Bytes;
using nodra::tools::Endpoint;
using nodra::tools::ipv4_text;
using Clock = std::chrono::steady_clock;
// A frame the device sends or expects: a command and its payload.
using Message = nodra::tools::FrameArgument;

constexpr std::uint32_t kHostIP = nodra::tools::kLoopbackHost;
constexpr std::uint32_t kDeviceIP = nodra::tools::kLoopbackDevice;
constexpr std::uint8_t kAddrHigh = 0x7F;         // the host ORs this into every device address
constexpr int kOpenAttempts = 5;
// How long a side waits for what it expects: in one process everything is at hand within
// milliseconds; as separate processes the other side may still be starting.
constexpr auto kWaitLimit = std::chrono::milliseconds(1000);
constexpr auto kSplitWaitLimit = std::chrono::milliseconds(10000);
// After the replies, how long the device listens for anything it should not have got.
constexpr int kQuietMs = 100;

// Commands the simulated device sends. The library hands any command to the host unchanged;
// these are the demo's own.
enum DemoCommand : std::uint16_t {
    kCmdRegisterRequest = 0x0001,
    kCmdStatusReport = 0x0010,
    kCmdKeepAlive = 0x0020,
};

// What the host grants the device in its registration ack (expected_replies() spells it out).
struct RegisterGrant {
    std::uint32_t value;
    std::uint8_t code;
};
constexpr RegisterGrant kGrant{0x12345678, 0x01};

// The device's frames: a registration request carrying its own address (7f 00 00 02), device
// type 0x10 and firmware 1.4; a status report (23.5 C as 0x00eb tenths, battery 92 %, state 1);
// and a keep-alive with no payload.
const std::vector<Message>& device_messages() {
    static const std::vector<Message> messages = {
        {kCmdRegisterRequest, {0x7F, 0x00, 0x00, 0x02, 0x10, 0x01, 0x04}},
        {kCmdStatusReport, {0x00, 0xEB, 0x5C, 0x01}},
        {kCmdKeepAlive, {}},
    };
    return messages;
}

const char* command_name(std::uint16_t command) {
    switch (command) {
        case kCmdRegisterRequest: return "registration request";
        case kCmdStatusReport: return "status report";
        case kCmdKeepAlive: return "keep-alive";
        case nodra::CMD_ONLINE_CHECK: return "online check";
        case nodra::CMD_REG_ACK: return "registration ack";
        default: return "unknown";
    }
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    return count == 0 ? "(empty)" : nodra::tools::hex_bytes(bytes, count);
}

std::string describe(std::uint16_t command, const std::uint8_t* payload, std::size_t length) {
    char head[64];
    std::snprintf(head, sizeof head, "0x%04x %-20s length %2zu  payload ", command,
                  command_name(command), length);
    return head + hex(payload, length);
}

// Counts what went wrong; every failed check is printed where it happens.
struct Checks {
    int failed = 0;
    bool expect(bool ok, const std::string& what) {
        if (!ok) {
            std::printf("  FAIL: %s\n", what.c_str());
            ++failed;
        }
        return ok;
    }
};

// ---- host side: only the public header ----

struct ReceivedFrame {
    std::uint16_t command;
    Bytes payload;
    std::uint32_t local_ip;
};

// Frames the callback hands to the host's main thread, which does the work outside the worker.
struct HostInbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ReceivedFrame> frames;
};

// The callback has no context pointer, so it finds the inbox here.
HostInbox* g_inbox = nullptr;

void on_frame(std::uint16_t command, void* payload, std::uint32_t length, std::uint32_t localIP) {
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    const std::lock_guard<std::mutex> lock(g_inbox->mutex);
    std::printf("host   <- %s  (on %s)\n", describe(command, bytes, length).c_str(),
                ipv4_text(localIP).c_str());
    g_inbox->frames.push_back({command, Bytes(bytes, bytes + length), localIP});
    g_inbox->arrived.notify_one();
}

// The host's main loop: takes each queued frame in turn and answers a registration request
// with an ack and an online check. Returns the frames handled, once `expected` have been or
// the deadline has passed.
std::vector<ReceivedFrame> serve(CNodraInterface& host, HostInbox& inbox, std::size_t expected,
                                 std::chrono::milliseconds wait_limit, Checks& checks) {
    const auto deadline = Clock::now() + wait_limit;
    std::vector<ReceivedFrame> handled;
    std::unique_lock<std::mutex> lock(inbox.mutex);
    while (handled.size() < expected) {
        if (!inbox.arrived.wait_until(lock, deadline,
                                      [&] { return inbox.frames.size() > handled.size(); })) {
            break;
        }
        const ReceivedFrame frame = inbox.frames[handled.size()];
        handled.push_back(frame);
        if (frame.command != kCmdRegisterRequest || frame.payload.size() < 4) {
            continue;
        }
        lock.unlock();
        // The library ORs the high byte back in, so the device is named by its low 24 bits.
        const std::uint32_t device = nodra::read_be32(frame.payload.data()) & 0x00FFFFFF;
        const std::int32_t ack = host.SendRegACK(device, kGrant.value, kGrant.code);
        const std::int32_t check = host.SendOnLineCheck(device);
        std::printf("host   -> registration ack to device 0x%06x: SendRegACK returned %d\n",
                    device, ack);
        std::printf("host   -> online check to device 0x%06x: SendOnLineCheck returned %d\n",
                    device, check);
        checks.expect(ack == 16, "SendRegACK should return 16");
        checks.expect(check == 11, "SendOnLineCheck should return 11");
        lock.lock();
    }
    return handled;
}

void check_host_frames(const std::vector<ReceivedFrame>& got, Checks& checks) {
    const auto& sent = device_messages();
    checks.expect(got.size() == sent.size(), "host received " + std::to_string(got.size()) +
                                                 " of " + std::to_string(sent.size()) + " frames");
    for (std::size_t i = 0; i < got.size() && i < sent.size(); ++i) {
        const std::string which = "host frame " + std::to_string(i + 1);
        checks.expect(got[i].command == sent[i].command, which + ": wrong command");
        checks.expect(got[i].payload == sent[i].payload, which + ": wrong payload");
        checks.expect(got[i].local_ip == kHostIP, which + ": wrong local address");
    }
}

// ---- device side: the library's frame and socket layers ----

// Binds 127.0.0.2:port (0: any free port) on the library's socket layer; nothing when that
// fails.
std::unique_ptr<Endpoint> bind_device(std::uint16_t port) {
    auto device = std::make_unique<Endpoint>();
    if (!device->open(kDeviceIP, port).empty() || device->port() == 0) {
        return nullptr;
    }
    return device;
}

bool send_message(const Endpoint& device, const Message& message) {
    std::printf("device -> %s\n",
                describe(message.command, message.payload.data(), message.payload.size()).c_str());
    return device.send(kHostIP, message.encoded()).empty();
}

// Next datagram within timeout_ms, with its source address; false when none came.
bool receive(Endpoint& device, int timeout_ms, Bytes& datagram, std::uint32_t& source) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int round = 0; round < 100; ++round) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto received = device.receive(static_cast<int>(std::max<long long>(left.count(), 0)))) {
            datagram = std::move(received->bytes);
            source = received->source_ip;
            return true;
        }
        if (left.count() <= 0) {
            return false;
        }
    }
    return false;
}

// The frames the device must get back, in order: both name it as 127.0.0.2 (device 0x000002
// with the high byte ORed in), and the ack carries the code before the value.
std::vector<Message> expected_replies() {
    return {{nodra::CMD_REG_ACK, {0x7F, 0x00, 0x00, 0x02, kGrant.code, 0x12, 0x34, 0x56, 0x78}},
            {nodra::CMD_ONLINE_CHECK, {0x7F, 0x00, 0x00, 0x02}}};
}

// Prints one datagram the device got and checks it against `expected` (null: nothing was due).
void check_reply(const Bytes& datagram, std::uint32_t source, const Message* expected,
                 Checks& checks) {
    nodra::Frame frame{};
    const bool accepted = nodra::accept_frame(datagram.data(), datagram.size(), frame);
    if (!accepted) {
        std::printf("device <- %s  REJECTED: bad framing or checksum\n",
                    hex(datagram.data(), datagram.size()).c_str());
    } else {
        std::printf("device <- %s  (from %s, checksum ok)\n",
                    describe(frame.command, frame.payload, frame.length).c_str(),
                    ipv4_text(source).c_str());
    }
    if (!checks.expect(expected != nullptr, "device got a frame it did not expect") ||
        !checks.expect(accepted, "device reply failed the frame check")) {
        return;
    }
    const std::string which = std::string("device ") + command_name(expected->command);
    checks.expect(source == kHostIP, which + ": came from " + ipv4_text(source));
    checks.expect(frame.command == expected->command, which + ": wrong command");
    checks.expect(Bytes(frame.payload, frame.payload + frame.length) == expected->payload,
                  which + ": wrong payload, expected " +
                      hex(expected->payload.data(), expected->payload.size()));
}

// Takes the replies, then listens briefly for anything extra. Returns how many arrived.
std::size_t receive_replies(Endpoint& device, std::chrono::milliseconds wait_limit, Checks& checks) {
    const auto expected = expected_replies();
    std::size_t received = 0;
    Bytes datagram;
    std::uint32_t source = 0;
    for (int round = 0; round < 10; ++round) {
        const bool due = received < expected.size();
        const int timeout_ms = due ? static_cast<int>(wait_limit.count()) : kQuietMs;
        if (!receive(device, timeout_ms, datagram, source)) {
            break;
        }
        check_reply(datagram, source, due ? &expected[received] : nullptr, checks);
        ++received;
    }
    checks.expect(received >= expected.size(), "device received " + std::to_string(received) +
                                                   " of " + std::to_string(expected.size()) +
                                                   " replies");
    return received;
}

// ---- the run ----

// Binds the device first, then opens the host on the same port number; with no port given,
// tries again on another free port when the host cannot bind it.
std::unique_ptr<Endpoint> open_pair(CNodraInterface& host, std::uint16_t port) {
    const int attempts = port == 0 ? kOpenAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto device = bind_device(port);
        if (!device) {
            std::printf("device could not bind %s:%u\n", ipv4_text(kDeviceIP).c_str(), port);
            continue;
        }
        if (host.OpenSocket(kHostIP, device->port(), kAddrHigh) == 1) {
            return device;
        }
        std::printf("host could not open %s:%u\n", ipv4_text(kHostIP).c_str(), device->port());
    }
    return nullptr;
}

// A port free on the host address, for a host that runs without its device beside it. The
// probe is closed before the host binds the port, so another program could take it meanwhile;
// the host then fails to open and says so.
std::uint16_t free_host_port() {
    Endpoint probe;
    return probe.open(kHostIP, 0).empty() ? probe.port() : 0;
}

int summary(const char* what, const Checks& checks) {
    std::printf("\nnodra-demo: %s - %s, %d problem(s)\n", checks.failed == 0 ? "PASS" : "FAIL",
                what, checks.failed);
    return checks.failed == 0 ? 0 : 1;
}

std::string counted(const char* side, std::size_t got, std::size_t due, const char* what) {
    return std::string(side) + " received " + std::to_string(got) + " of " + std::to_string(due) +
           " " + what;
}

void send_device_messages(const Endpoint& device, Checks& checks) {
    for (const Message& message : device_messages()) {
        checks.expect(send_message(device, message), "device could not send");
    }
}

int run_both(std::uint16_t requested_port) {
    HostInbox inbox;  // outlives the session below, whose worker calls into it
    g_inbox = &inbox;
    CNodraInterface host;
    host.SetCallBackFn(on_frame);
    const auto device = open_pair(host, requested_port);
    if (!device) {
        std::printf("nodra-demo: FAIL - could not open the host and device sockets\n");
        return 1;
    }
    std::printf("host on %s:%u (address high byte 0x%02x), device on %s:%u\n\n",
                ipv4_text(kHostIP).c_str(), device->port(), kAddrHigh, ipv4_text(kDeviceIP).c_str(),
                device->port());

    Checks checks;
    send_device_messages(*device, checks);
    const auto host_frames = serve(host, inbox, device_messages().size(), kWaitLimit, checks);
    const std::size_t replies = receive_replies(*device, kWaitLimit, checks);
    check_host_frames(host_frames, checks);
    const std::string what =
        counted("host", host_frames.size(), device_messages().size(), "frames") + ", " +
        counted("device", replies, expected_replies().size(), "replies");
    return summary(what.c_str(), checks);
}

int run_host(std::uint16_t requested_port) {
    HostInbox inbox;
    g_inbox = &inbox;
    CNodraInterface host;
    host.SetCallBackFn(on_frame);
    const std::uint16_t port = requested_port != 0 ? requested_port : free_host_port();
    if (port == 0 || host.OpenSocket(kHostIP, port, kAddrHigh) != 1) {
        std::printf("nodra-demo: FAIL - host could not open %s:%u\n", ipv4_text(kHostIP).c_str(), port);
        return 1;
    }
    // The line a device process waits for; flushed, as the output may be a pipe or a file.
    std::printf("host ready on %s:%u (address high byte 0x%02x)\n", ipv4_text(kHostIP).c_str(), port,
                kAddrHigh);
    std::fflush(stdout);

    Checks checks;
    const auto host_frames = serve(host, inbox, device_messages().size(), kSplitWaitLimit, checks);
    check_host_frames(host_frames, checks);
    return summary(counted("host", host_frames.size(), device_messages().size(), "frames").c_str(),
                   checks);
}

int run_device(std::uint16_t port) {
    const auto device = port == 0 ? nullptr : bind_device(port);
    if (!device) {
        std::printf("nodra-demo: FAIL - device could not bind %s:%u\n", ipv4_text(kDeviceIP).c_str(),
                    port);
        return 1;
    }
    std::printf("device on %s:%u, host expected on %s:%u\n\n", ipv4_text(kDeviceIP).c_str(), port,
                ipv4_text(kHostIP).c_str(), port);
    Checks checks;
    send_device_messages(*device, checks);
    const std::size_t replies = receive_replies(*device, kSplitWaitLimit, checks);
    return summary(counted("device", replies, expected_replies().size(), "replies").c_str(),
                   checks);
}

}  // namespace

int run_demo(Role role, std::uint16_t port) {
    switch (role) {
        case Role::kHost: return run_host(port);
        case Role::kDevice: return run_device(port);
        case Role::kBoth: break;
    }
    return run_both(port);
}

}  // namespace nodra::demo
