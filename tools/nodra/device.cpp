// nodra device: simulated devices for testing a host without hardware. Each binds its own
// address on the session's port, sends a frame on a schedule or once, prints every datagram it
// receives decoded and checked, and can answer online checks or wait for a reply.
#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "fault_options.h"
#include "faults.h"
#include "frame_text.h"
#include "open_files.h"
#include "output.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;
using Clock = RunTime::Clock;

constexpr std::uint64_t kMostDevices = 100000;
constexpr std::size_t kMostThreads = 4;      // each polls its share of the devices in turn
constexpr auto kIdleNap = 1ms;               // a pass over the devices found nothing to do
constexpr std::uint64_t kSpareFiles = 64;    // for standard streams and the system's own

struct DeviceOptions {
    std::uint32_t local_ip = kLoopbackDevice;
    std::uint32_t host_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint64_t devices = 1;
    std::optional<FrameArgument> send;
    std::optional<std::chrono::milliseconds> every;
    std::uint64_t rate = 0;   // sends a second by the whole set; 0: none
    std::uint64_t count = 0;  // 0: once, or without end with --every or --rate
    std::optional<FrameArgument> reply;
    std::optional<std::uint16_t> expect;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(2000);
    std::optional<std::chrono::milliseconds> duration;
    bool json = false;
    FaultOptions faults;
};

// What the devices did, for the summary.
struct Tally {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> replied{0};
    std::atomic<std::uint64_t> expecting{0};  // devices still waiting for --expect
    std::array<std::atomic<std::uint64_t>, kFaultKinds> injected{};
};

// When each device sends: the interval, and the first send of device `number`, so that a
// --rate for the whole set is spread evenly over its devices.
struct Schedule {
    Clock::duration interval{0};
    Clock::duration offset{0};
};

Schedule schedule_of(const DeviceOptions& options, std::uint64_t number) {
    if (options.rate != 0) {
        const Clock::duration gap = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / static_cast<double>(options.rate)));
        return {gap * static_cast<Clock::rep>(options.devices),
                gap * static_cast<Clock::rep>(number)};
    }
    return {options.every.value_or(0ms), Clock::duration{0}};
}

class Device {
public:
    Device(const DeviceOptions& options, Tally& tally, std::uint64_t number)
        : options_(options),
          tally_(tally),
          schedule_(schedule_of(options, number)),
          faults_(options.faults, number),
          frame_(options.send ? options.send->encoded() : Bytes{}),
          sends_left_(options.send ? sends_due() : 0) {}

    std::string open(std::uint32_t ip) { return endpoint_.open(ip, options_.port, false); }

    void start(Clock::time_point now) {
        next_send_ = now + schedule_.offset;
        JsonObject listening = event_json("listening");
        listening.add("local_port", std::uint64_t{endpoint_.port()})
            .add("host_ip", ipv4_text(options_.host_ip));
        print_event(listening, "listening on " + address_text(endpoint_.ip(), endpoint_.port()) +
                                   ", the host is " +
                                   address_text(options_.host_ip, options_.port));
    }

    // Sends what is due and takes what arrived; false when there was nothing to do.
    bool step(Clock::time_point now) {
        bool busy = false;
        if (sends_left_ > 0 && now >= next_send_) {
            queue(Sending::kScheduled, options_.host_ip, frame_, now);
            --sends_left_;
            next_send_ += schedule_.interval;
            busy = true;
        }
        while (!outbox_.empty() && outbox_.begin()->first <= now) {
            transmit(outbox_.begin()->second);
            outbox_.erase(outbox_.begin());
            busy = true;
        }
        if (auto datagram = endpoint_.poll()) {
            take(*datagram);
            busy = true;
        }
        return busy;
    }

    // At the end of the run: what is held back or delayed goes out now, so that every frame a
    // fault did not remove reaches the host.
    void finish() {
        for (auto& [due, pending] : outbox_) {
            transmit(pending);
        }
        outbox_.clear();
        for (Outgoing& held : faults_.release()) {
            transmit({last_destination_, last_sending_, std::move(held.bytes)});
        }
    }

private:
    std::uint64_t sends_due() const {
        const bool repeats = options_.every || options_.rate != 0;
        return options_.count != 0 ? options_.count : repeats ? UINT64_MAX : 1;
    }

    // A frame of --send to the host, or of --reply to the sender of an online check.
    enum class Sending { kScheduled, kReply };

    struct Pending {
        std::uint32_t ip;
        Sending sending;
        Bytes bytes;
    };

    // The frame through the faults, into the outbox, each datagram due after its delay.
    void queue(Sending sending, std::uint32_t ip, const Bytes& frame, Clock::time_point now) {
        ++frames_;
        last_destination_ = ip;
        last_sending_ = sending;
        std::vector<Fault> faults;
        for (Outgoing& out : faults_.apply(frame, faults)) {
            outbox_.emplace(now + out.delay, Pending{ip, sending, std::move(out.bytes)});
        }
        for (const Fault fault : faults) {
            report(fault);
        }
    }

    void report(Fault fault) {
        ++tally_.injected[static_cast<std::size_t>(fault)];
        JsonObject object = event_json("fault");
        object.add("fault", fault_name(fault)).add("frame", frames_);
        print_event(object, "fault on frame " + std::to_string(frames_) + ": " + fault_text(fault));
    }

    void transmit(const Pending& pending) {
        const char* event = pending.sending == Sending::kScheduled ? "sent" : "replied";
        const std::string to = address_text(pending.ip, options_.port);
        const Bytes& bytes = pending.bytes;
        const std::string error = endpoint_.send(pending.ip, bytes);
        JsonObject object = event_json(error.empty() ? event : "send_failed");
        object.add("destination_ip", ipv4_text(pending.ip))
            .add("destination_port", std::uint64_t{options_.port});
        if (!error.empty()) {
            ++tally_.failed;
            print_error("nodra device: " + ipv4_text(endpoint_.ip()) + " cannot send to " + to +
                        ": " + error);
            if (options_.json) {
                print_line(object.add("error", error).add("bytes", std::uint64_t{bytes.size()}).text());
            }
            return;
        }
        ++(pending.sending == Sending::kScheduled ? tally_.sent : tally_.replied);
        add_datagram_json(object, bytes.data(), bytes.size());
        print_event(object, event + (" to " + to + ": ") +
                                describe_datagram(bytes.data(), bytes.size()));
    }

    void take(const Received& datagram) {
        ++tally_.received;
        Frame frame{};
        const Verdict verdict = classify_datagram(datagram.bytes.data(), datagram.bytes.size(), false, frame);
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
            queue(Sending::kReply, datagram.source_ip, options_.reply->encoded(), Clock::now());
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
    const Schedule schedule_;
    FaultInjector faults_;
    const Bytes frame_;
    std::uint64_t sends_left_;
    Clock::time_point next_send_{};
    std::uint64_t frames_ = 0;  // frames this device has put through the faults
    std::uint32_t last_destination_ = 0;
    Sending last_sending_ = Sending::kScheduled;
    std::multimap<Clock::time_point, Pending> outbox_;  // equal times keep their order
    Endpoint endpoint_;
    bool got_expected_ = false;
};

using Devices = std::vector<std::unique_ptr<Device>>;

// One thread's share of the devices, polled in turn until `stop`.
void run_share(Devices& devices, std::size_t first, std::size_t step,
               const std::atomic<bool>& stop) {
    const auto now = Clock::now();
    for (std::size_t i = first; i < devices.size(); i += step) {
        devices[i]->start(now);
    }
    while (!stop.load()) {
        bool busy = false;
        const auto pass = Clock::now();
        for (std::size_t i = first; i < devices.size(); i += step) {
            busy = devices[i]->step(pass) || busy;
        }
        if (!busy) {
            std::this_thread::sleep_for(kIdleNap);
        }
    }
    for (std::size_t i = first; i < devices.size(); i += step) {
        devices[i]->finish();
    }
}

std::string injected_text(const Tally& tally) {
    std::string text;
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind) {
        if (const std::uint64_t count = tally.injected[kind]; count != 0) {
            text += (text.empty() ? "" : ", ") + std::string(fault_text(static_cast<Fault>(kind))) +
                    " " + std::to_string(count);
        }
    }
    return text.empty() ? "none" : text;
}

void print_summary(const DeviceOptions& options, const Tally& tally) {
    print_error("nodra device: " + std::to_string(options.devices) + " device(s), sent " +
                std::to_string(tally.sent) + ", failed " + std::to_string(tally.failed) +
                ", received " + std::to_string(tally.received) + " (rejected " +
                std::to_string(tally.rejected) + "), replied " + std::to_string(tally.replied));
    if (options.faults.any()) {
        print_error("nodra device: faults injected (seed " + std::to_string(options.faults.seed) +
                    "): " + injected_text(tally));
    }
    if (!options.json) {
        return;
    }
    JsonObject injected;
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind) {
        injected.add(fault_name(static_cast<Fault>(kind)), std::uint64_t{tally.injected[kind]});
    }
    print_line(json_event(WallClock::now(), "summary")
                   .add("devices", options.devices)
                   .add("sent", std::uint64_t{tally.sent})
                   .add("failed", std::uint64_t{tally.failed})
                   .add("received", std::uint64_t{tally.received})
                   .add("rejected", std::uint64_t{tally.rejected})
                   .add("replied", std::uint64_t{tally.replied})
                   .add("seed", options.faults.seed)
                   .add_object("injected", injected)
                   .text());
}

int run_devices(const DeviceOptions& options) {
    const std::uint64_t last = std::uint64_t{options.local_ip} + options.devices - 1;
    if (last > 0xFFFFFFFF) {
        return usage_error("nodra device", "--devices: the addresses after --local run out");
    }
    const OpenFilesResult room = make_room_for_files(options.devices + kSpareFiles);
    if (!room.enough) {
        print_error("nodra device: " + std::to_string(options.devices) + " devices need a socket "
                    "each: " + room.note);
        return 1;
    }
    if (!room.note.empty()) {
        print_error("nodra device: " + room.note + " for " + std::to_string(options.devices) +
                    " devices");
    }
    catch_interrupts();
    Tally tally;
    Devices devices;
    for (std::uint64_t i = 0; i < options.devices; ++i) {
        devices.push_back(std::make_unique<Device>(options, tally, i));
        const std::string error = devices.back()->open(options.local_ip + static_cast<std::uint32_t>(i));
        if (!error.empty()) {
            print_error("nodra device: " + error);
            return 1;
        }
    }
    tally.expecting = options.expect ? options.devices : 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::size_t shares = std::min<std::size_t>(devices.size(), kMostThreads);
    for (std::size_t share = 0; share < shares; ++share) {
        threads.emplace_back([&devices, share, shares, &stop] {
            run_share(devices, share, shares, stop);
        });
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
    print_summary(options, tally);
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
    add_count(*device, "--devices", options->devices, 1, kMostDevices,
              "how many devices, each on its own address")
        ->default_str("1");
    CLI::Option* send = add_frame(*device, "--send", options->send,
                                  "each device sends this frame: COMMAND, then the payload");
    CLI::Option* every =
        add_interval(*device, "--every", options->every, "send again at this interval")->needs(send);
    add_count(*device, "--rate", options->rate, 1, 10000000,
              "send this many frames a second, from the whole set of devices in turn")
        ->needs(send)
        ->excludes(every);
    add_count(*device, "--count", options->count, 1, UINT64_MAX,
              "send this many times per device (default: once, or without end with --every or --rate)")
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
    add_fault_options(*device, options->faults);
    return {device, [options] { return run_devices(*options); }};
}

}  // namespace nodra::tools
