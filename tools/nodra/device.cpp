// nodra device: simulated devices for testing a host without hardware. Each binds its own
// address on the session's port, sends a frame on a schedule or once, prints every datagram it
// receives decoded and checked, and can answer online checks or wait for a reply.
#include <CLI/CLI.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "frame_text.h"
#include "output.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;
using Clock = RunTime::Clock;

constexpr std::uint64_t kMostDevices = 1000;
constexpr int kReceiveWaitMs = 20;  // how soon a device sees the end of the run

struct DeviceOptions {
    std::uint32_t local_ip = kLoopbackDevice;
    std::uint32_t host_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint64_t devices = 1;
    std::optional<FrameArgument> send;
    std::optional<std::chrono::milliseconds> every;
    std::uint64_t count = 0;  // 0: once, or without end with --every
    std::optional<FrameArgument> reply;
    std::optional<std::uint16_t> expect;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(2000);
    std::optional<std::chrono::milliseconds> duration;
    bool json = false;
};

// What the devices did, for the summary.
struct Tally {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> replied{0};
    std::atomic<std::uint64_t> expecting{0};  // devices still waiting for --expect
};

class Device {
public:
    Device(const DeviceOptions& options, Tally& tally) : options_(options), tally_(tally) {}

    std::string open(std::uint32_t ip) { return endpoint_.open(ip, options_.port); }

    // Until `stop`: sends what is due, takes what arrives.
    void run(const std::atomic<bool>& stop) {
        JsonObject listening = event_json("listening");
        listening.add("local_port", std::uint64_t{endpoint_.port()})
            .add("host_ip", ipv4_text(options_.host_ip));
        print_event(listening, "listening on " + address_text(endpoint_.ip(), endpoint_.port()) +
                                   ", the host is " +
                                   address_text(options_.host_ip, options_.port));
        const Bytes frame = options_.send ? options_.send->encoded() : Bytes{};
        const std::uint64_t sends = options_.send ? sends_due() : 0;
        std::uint64_t done = 0;
        auto next_send = Clock::now();
        while (!stop.load()) {
            if (done < sends && Clock::now() >= next_send) {
                send(Sending::kScheduled, options_.host_ip, frame);
                ++done;
                next_send += options_.every.value_or(0ms);
                continue;
            }
            if (auto datagram = endpoint_.receive(kReceiveWaitMs)) {
                take(*datagram);
            }
        }
    }

private:
    std::uint64_t sends_due() const {
        return options_.count != 0 ? options_.count : options_.every ? UINT64_MAX : 1;
    }

    // A frame of --send to the host, or of --reply to the sender of an online check.
    enum class Sending { kScheduled, kReply };

    void send(Sending sending, std::uint32_t ip, const Bytes& frame) {
        const char* event = sending == Sending::kScheduled ? "sent" : "replied";
        const std::string to = address_text(ip, options_.port);
        const std::string error = endpoint_.send(ip, frame);
        JsonObject object = event_json(error.empty() ? event : "send_failed");
        object.add("destination_ip", ipv4_text(ip))
            .add("destination_port", std::uint64_t{options_.port});
        if (!error.empty()) {
            ++tally_.failed;
            print_error("nodra device: " + ipv4_text(endpoint_.ip()) + " cannot send to " + to +
                        ": " + error);
            if (options_.json) {
                print_line(object.add("error", error).add("bytes", std::uint64_t{frame.size()}).text());
            }
            return;
        }
        ++(sending == Sending::kScheduled ? tally_.sent : tally_.replied);
        add_datagram_json(object, frame.data(), frame.size());
        print_event(object, event + (" to " + to + ": ") +
                                describe_datagram(frame.data(), frame.size()));
    }

    void take(const Received& datagram) {
        ++tally_.received;
        Frame frame{};
        const Verdict verdict = check_datagram(datagram.bytes.data(), datagram.bytes.size(), frame);
        if (verdict != Verdict::kAccepted) {
            ++tally_.rejected;
        }
        JsonObject object = event_json("received");
        object.add("source_ip", ipv4_text(datagram.source_ip))
            .add("source_port", std::uint64_t{datagram.source_port});
        add_datagram_json(object, datagram.bytes.data(), datagram.bytes.size());
        print_event(object, "from " + address_text(datagram.source_ip, datagram.source_port) +
                                ": " +
                                describe_datagram(datagram.bytes.data(), datagram.bytes.size()));
        if (verdict != Verdict::kAccepted) {
            return;
        }
        if (options_.reply && frame.command == CMD_ONLINE_CHECK) {
            send(Sending::kReply, datagram.source_ip, options_.reply->encoded());
        }
        if (options_.expect && frame.command == *options_.expect && !got_expected_) {
            got_expected_ = true;
            --tally_.expecting;
        }
    }

    // An event of this device for --json: "time", "event" and "local_ip".
    JsonObject event_json(const char* event) const {
        JsonObject object = json_event(WallClock::now(), event);
        object.add("local_ip", ipv4_text(endpoint_.ip()));
        return object;
    }

    // The object with --json; otherwise the time and this device's address, then the text.
    void print_event(const JsonObject& object, const std::string& text) const {
        print_line(options_.json ? object.text()
                                 : clock_text(WallClock::now()) + " " + ipv4_text(endpoint_.ip()) +
                                       " " + text);
    }

    const DeviceOptions& options_;
    Tally& tally_;
    Endpoint endpoint_;
    bool got_expected_ = false;
};

int run_devices(const DeviceOptions& options) {
    const std::uint64_t last = std::uint64_t{options.local_ip} + options.devices - 1;
    if (last > 0xFFFFFFFF) {
        return usage_error("nodra device", "--devices: the addresses after --local run out");
    }
    catch_interrupts();
    Tally tally;
    std::vector<std::unique_ptr<Device>> devices;
    for (std::uint64_t i = 0; i < options.devices; ++i) {
        devices.push_back(std::make_unique<Device>(options, tally));
        const std::string error = devices.back()->open(options.local_ip + static_cast<std::uint32_t>(i));
        if (!error.empty()) {
            print_error("nodra device: " + error);
            return 1;
        }
    }
    tally.expecting = options.expect ? options.devices : 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& device : devices) {
        threads.emplace_back([&device, &stop] { device->run(stop); });
    }
    const RunTime run_time(options.duration);
    const RunTime waiting(options.expect ? options.timeout : std::nullopt);
    while (!run_time.over() && !(options.expect && (tally.expecting == 0 || waiting.over()))) {
        run_time.nap(Clock::now() + 20ms);
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    print_error("nodra device: " + std::to_string(options.devices) + " device(s), sent " +
                std::to_string(tally.sent) + ", failed " + std::to_string(tally.failed) +
                ", received " + std::to_string(tally.received) + " (rejected " +
                std::to_string(tally.rejected) + "), replied " + std::to_string(tally.replied));
    if (tally.expecting != 0) {
        print_error("nodra device: " + std::to_string(tally.expecting) + " device(s) got no " +
                    command_text(*options.expect) + " within " + duration_text(*options.timeout));
        return 1;
    }
    return tally.failed == 0 ? 0 : 1;
}

}  // namespace

Subcommand add_device(CLI::App& app) {
    auto options = std::make_shared<DeviceOptions>();
    CLI::App* device = app.add_subcommand(
        "device",
        "Simulated devices for testing a host without hardware: each binds its own address on "
        "the session's port, sends to the host, and prints what it receives, decoded and "
        "checked. Runs until Ctrl-C or --duration.");
    add_ipv4(*device, "--local", options->local_ip,
             "the first device's address; the others take the addresses after it");
    add_ipv4(*device, "--host", options->host_ip, "the host's address, where devices send");
    add_port(*device, "--port", options->port, "the session's port, for every device")->required();
    add_count(*device, "--devices", options->devices, 1, kMostDevices, "how many devices")
        ->default_str("1");
    CLI::Option* send = add_frame(*device, "--send", options->send,
                                  "each device sends this frame: COMMAND, then the payload");
    add_interval(*device, "--every", options->every, "send again at this interval")->needs(send);
    add_count(*device, "--count", options->count, 1, UINT64_MAX,
              "send this many times per device (default: once, or without end with --every)")
        ->needs(send);
    add_frame(*device, "--reply", options->reply,
              "answer every online check with this frame: COMMAND, then the payload");
    CLI::Option* expect = add_command(
        *device, "--expect", options->expect,
        "end once every device got a frame of this command; exit 1 when one did not in time");
    add_duration(*device, "--timeout", options->timeout, "how long --expect waits")->needs(expect);
    add_duration(*device, "--duration,--seconds", options->duration,
                 "end after this long");
    device->add_flag("--json", options->json, "one JSON object a line");
    return {device, [options] { return run_devices(*options); }};
}

}  // namespace nodra::tools
