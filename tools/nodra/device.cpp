// nodra device: simulated devices for testing a host without hardware. Each binds its own
// address on the session's port, sends a frame on a schedule or once, prints every datagram it
// receives decoded and checked, and can answer online checks or wait for a reply.
#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "fault_options.h"
#include "faults.h"
#include "frame_text.h"
#include "open_files.h"
#include "output.h"
#include "socket_set.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;
using Clock = RunTime::Clock;

constexpr std::uint64_t kMostDevices = 100000;
constexpr std::size_t kMostThreads = 4;  // each serves its share of the devices
// What a device takes from its socket before the others of its thread get their turn.
constexpr int kDatagramsATurn = 64;

struct DeviceOptions {
    std::uint32_t local_ip = kLoopbackDevice;
    std::uint32_t host_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint64_t devices = 1;
    std::optional<FrameArgument> send;
    std::optional<std::chrono::milliseconds> every;
    std::uint64_t rate = 0;   // sends a second by the whole set; 0: none
    std::uint64_t count = 0;  // 0: once, or without end with --every or --rate
    std::optional<std::chrono::milliseconds> linger;  // after the last of --count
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
    std::atomic<std::uint64_t> sending{0};    // devices with --count still to send
    std::array<std::atomic<std::uint64_t>, kFaultKinds> injected{};
    // What went to the host, by the verdict the library gives each datagram.
    std::array<std::atomic<std::uint64_t>, kVerdictKinds> to_host{};
};

// When each device sends: the interval, and the first send of device `number`, so that a
// --rate for the whole set is spread evenly over its devices.
struct Schedule {
    Clock::duration interval{0};
    Clock::duration offset{0};
};

// With --rate 100 and 10 devices the gap is 10 ms, so each device sends every 100 ms and device 3
// starts at 30 ms. Without --rate all devices start together, and a missing --every gives an
// interval of zero.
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
          sends_left_(options.send ? sends_due() : 0),
          counting_(options.count != 0) {}

    // An empty string means success; otherwise it is the error text.
    std::string open(std::uint32_t ip) { return endpoint_.open(ip, options_.port, false); }

    void start(Clock::time_point now) {
        // Must run before the first step, which compares against this time.
        next_send_ = now + schedule_.offset;
        JsonObject listening = event_json("listening");
        listening.add("local_port", std::uint64_t{endpoint_.port()})
            .add("host_ip", ipv4_text(options_.host_ip));
        print_event(listening, "listening on " + address_text(endpoint_.ip(), endpoint_.port()) +
                                   ", the host is " +
                                   address_text(options_.host_ip, options_.port));
    }

    // When the device next has something to send, or nothing.
    std::optional<Clock::time_point> next_due() const {
        std::optional<Clock::time_point> due;
        if (sends_left_ > 0) {
            due = next_send_;
        }
        if (!outbox_.empty() && (!due || outbox_.begin()->first < *due)) {
            due = outbox_.begin()->first;
        }
        return due;
    }

    // Sends what is due at `now`.
    void send_due(Clock::time_point now) {
        if (sends_left_ > 0 && now >= next_send_) {
            queue(Sending::kScheduled, options_.host_ip, frame_, now);
            --sends_left_;
            next_send_ += schedule_.interval;
            if (sends_left_ == 0) {
                last_sent(now);
            }
        }
        while (!outbox_.empty() && outbox_.begin()->first <= now) {
            transmit(outbox_.begin()->second);
            outbox_.erase(outbox_.begin());
        }
        if (counting_ && sends_left_ == 0 && outbox_.empty()) {
            counting_ = false;
            --tally_.sending;
        }
    }

    // Takes what its socket holds, a turn's worth at most.
    void take_arrived() {
        for (int taken = 0; taken < kDatagramsATurn; ++taken) {
            auto datagram = endpoint_.poll();
            if (!datagram) {
                return;
            }
            take(*datagram);
        }
    }

    // At the end of the run: what is held back or delayed goes out now, so that every frame a
    // fault did not remove reaches the host.
    void finish() {
        // Goes through the outbox in due order without looking at the clock, so remaining delays
        // are cut short.
        for (auto& [due, pending] : outbox_) {
            transmit(pending);
        }
        outbox_.clear();
        for (Outgoing& held : faults_.release()) {
            transmit({last_destination_, last_sending_, std::move(held.bytes)});
        }
    }

    const Endpoint& endpoint() const { return endpoint_; }

private:
    // An explicit --count wins even with --every or --rate. Without it, a repeating send gets
    // UINT64_MAX, in practice endless, and a plain --send gets 1.
    std::uint64_t sends_due() const {
        const bool repeats = options_.every || options_.rate != 0;
        return options_.count != 0 ? options_.count : repeats ? UINT64_MAX : 1;
    }

    // After the last send of --count no frame comes to go out before one held back for
    // reordering: it goes out now.
    void last_sent(Clock::time_point now) {
        for (Outgoing& held : faults_.release()) {
            outbox_.emplace(now, Pending{last_destination_, last_sending_, std::move(held.bytes)});
        }
    }

    // A frame of --send to the host, or of --reply to the sender of an online check.
    enum class Sending { kScheduled, kReply };

    // Owns its bytes, since an entry can wait in the outbox long after the frame passed to queue
    // is gone.
    struct Pending {
        std::uint32_t ip;
        Sending sending;
        Bytes bytes;
    };

    // The frame through the faults, into the outbox, each datagram due after its delay.
    void queue(Sending sending, std::uint32_t ip, const Bytes& frame, Clock::time_point now) {
        // Counted before the faults are applied, so the first frame is number 1 in fault events.
        // Scheduled frames and replies share this count.
        ++frames_;
        last_destination_ = ip;
        last_sending_ = sending;
        std::vector<Fault> faults;
        // The loop takes however many datagrams the faults make of one frame, including none, so
        // frames_ and the number of datagrams sent can differ.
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
        if (pending.ip == options_.host_ip) {
            Frame frame{};
            ++tally_.to_host[static_cast<std::size_t>(
                check_datagram(bytes.data(), bytes.size(), frame))];
        }
        add_datagram_json(object, bytes.data(), bytes.size());
        print_event(object, event + (" to " + to + ": ") +
                                describe_datagram(bytes.data(), bytes.size()));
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
        // Rejected datagrams are counted and printed like the others, but they neither draw a
        // reply nor satisfy --expect.
        if (verdict != Verdict::kAccepted) {
            return;
        }
        // The reply passes through the same faults and outbox as scheduled frames, but does not
        // use up sends_left_.
        if (options_.reply && frame.command == CMD_ONLINE_CHECK) {
            queue(Sending::kReply, datagram.source_ip, options_.reply->encoded(), Clock::now());
        }
        // The flag lets each device count down once. Without it, three matching frames to one of
        // three devices would bring the counter to zero and end the run while two were still
        // waiting.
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
    bool counting_;  // with --count, until the last frame has gone out
    Clock::time_point next_send_{};
    std::uint64_t frames_ = 0;  // frames this device has put through the faults
    // Noted by queue for finish: the datagrams released there come without a destination or kind,
    // so the most recent ones are used.
    std::uint32_t last_destination_ = 0;
    Sending last_sending_ = Sending::kScheduled;
    std::multimap<Clock::time_point, Pending> outbox_;  // equal times keep their order
    Endpoint endpoint_;
    bool got_expected_ = false;
};

using Devices = std::vector<std::unique_ptr<Device>>;

// One thread's share of the devices: it sleeps until a device's next send or a datagram for one
// of them, so that idle devices cost nothing.
class Share {
public:
    Share(Devices& devices, std::size_t first, std::size_t step)
        : devices_(devices),
          first_(first),
          step_(step),
          timer_of_((devices.size() - first + step - 1) / step) {}

    // Empty, or why the devices' sockets cannot be waited on.
    std::string open() {
        if (std::string error = sockets_.open(); !error.empty()) {
            return error;
        }
        for (std::size_t i = first_; i < devices_.size(); i += step_) {
            if (std::string error = sockets_.add(devices_[i]->endpoint().socket(), i);
                !error.empty()) {
                return error;
            }
        }
        return {};
    }

    // Serves the devices until `stop` is set and stop() called.
    void run(const std::atomic<bool>& stop) {
        const auto now = Clock::now();
        for (std::size_t i = first_; i < devices_.size(); i += step_) {
            devices_[i]->start(now);
            schedule(i);
        }
        std::vector<std::size_t> ready;
        while (!stop.load()) {
            send_what_is_due();
            ready.clear();
            sockets_.wait(wait_ms(), ready);
            for (const std::size_t i : ready) {
                devices_[i]->take_arrived();
                schedule(i);  // a reply may be due before what was scheduled
            }
        }
        for (std::size_t i = first_; i < devices_.size(); i += step_) {
            devices_[i]->finish();
        }
    }

    void stop() { sockets_.wake(); }

private:
    struct Timer {
        Clock::time_point due;
        std::size_t device;
        bool operator>(const Timer& other) const { return due > other.due; }
    };

    // The time of device i's entry in the timers; its other entries are out of date.
    std::optional<Clock::time_point>& timer_of(std::size_t i) {
        return timer_of_[(i - first_) / step_];
    }

    // Enters device i's next send in the timers, unless an entry as early is there.
    void schedule(std::size_t i) {
        const auto due = devices_[i]->next_due();
        std::optional<Clock::time_point>& timer = timer_of(i);
        if (due && (!timer || *due < *timer)) {
            timer = *due;
            timers_.push({*due, i});
        }
    }

    // One frame at most from each device whose send is due: a set behind its schedule sends as
    // fast as it can, and still takes what arrives between passes and sees the end of the run.
    void send_what_is_due() {
        const auto now = Clock::now();
        served_.clear();
        while (!timers_.empty() && timers_.top().due <= now) {
            const Timer timer = timers_.top();
            timers_.pop();
            if (timer_of(timer.device) != timer.due) {
                continue;  // replaced by an earlier one, already served
            }
            timer_of(timer.device).reset();
            devices_[timer.device]->send_due(now);
            served_.push_back(timer.device);
        }
        for (const std::size_t i : served_) {
            schedule(i);
        }
    }

    // Until the next timer, rounded up to whole milliseconds; no limit without one.
    int wait_ms() const {
        if (timers_.empty()) {
            return -1;
        }
        const auto left = timers_.top().due - Clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
    }

    Devices& devices_;
    const std::size_t first_;
    const std::size_t step_;
    SocketSet sockets_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::vector<std::optional<Clock::time_point>> timer_of_;  // by place in the share
    std::vector<std::size_t> served_;  // in this pass
};

std::string injected_text(const Tally& tally) {
    std::string text;
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind) {
        // Kinds that did not occur are left out here, while the JSON summary lists them with zero.
        if (const std::uint64_t count = tally.injected[kind]; count != 0) {
            text += (text.empty() ? "" : ", ") + std::string(fault_text(static_cast<Fault>(kind))) +
                    " " + std::to_string(count);
        }
    }
    return text.empty() ? "none" : text;
}

// What the host's counters must show for what the devices sent it: the datagrams, and each by
// the counter its verdict goes to. "frames 942, rejected_checksum 4".
std::string host_counts_text(const Tally& tally) {
    std::uint64_t datagrams = 0;
    std::string text;
    for (std::size_t verdict = 0; verdict < kVerdictKinds; ++verdict) {
        const std::uint64_t count = tally.to_host[verdict];
        datagrams += count;
        if (count != 0 || verdict == static_cast<std::size_t>(Verdict::kAccepted)) {
            text += ", " + std::string(verdict_counter(static_cast<Verdict>(verdict))) + " " +
                    std::to_string(count);
        }
    }
    return "datagrams " + std::to_string(datagrams) + text;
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
    print_error("nodra device: the host's counters should show " + host_counts_text(tally));
    if (!options.json) {
        return;
    }
    JsonObject injected;
    for (std::size_t kind = 0; kind < kFaultKinds; ++kind) {
        injected.add(fault_name(static_cast<Fault>(kind)), std::uint64_t{tally.injected[kind]});
    }
    JsonObject host_counts;
    std::uint64_t datagrams = 0;
    for (const auto& count : tally.to_host) {
        datagrams += count;
    }
    host_counts.add("datagrams", datagrams);
    for (std::size_t verdict = 0; verdict < kVerdictKinds; ++verdict) {
        host_counts.add(verdict_counter(static_cast<Verdict>(verdict)),
                        std::uint64_t{tally.to_host[verdict]});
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
                   .add_object("host_counts", host_counts)
                   .text());
}

// Whether the run is over: Ctrl-C or --duration; with --expect every device got it or the
// time is up; with --count, --linger after every device sent its last frame.
class RunEnd {
public:
    RunEnd(const DeviceOptions& options, const Tally& tally)
        : options_(options), tally_(tally), run_time_(options.duration),
          waiting_(options.expect ? options.timeout : std::nullopt) {}

    bool over() {
        if (run_time_.over()) {
            return true;
        }
        if (options_.expect) {
            return tally_.expecting == 0 || waiting_.over();
        }
        if (options_.count == 0 || tally_.sending != 0) {
            return false;
        }
        if (!lingering_) {
            lingering_.emplace(options_.linger.value_or(std::chrono::milliseconds(0)));
        }
        return lingering_->over();
    }

    void nap() const { run_time_.nap(Clock::now() + 20ms); }

private:
    const DeviceOptions& options_;
    const Tally& tally_;
    const RunTime run_time_;
    const RunTime waiting_;
    std::optional<RunTime> lingering_;
};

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
    tally.sending = options.count != 0 ? options.devices : 0;
    const std::size_t count = std::min<std::size_t>(devices.size(), kMostThreads);
    std::vector<std::unique_ptr<Share>> shares;
    for (std::size_t first = 0; first < count; ++first) {
        shares.push_back(std::make_unique<Share>(devices, first, count));
        if (const std::string error = shares.back()->open(); !error.empty()) {
            print_error("nodra device: " + error);
            return 1;
        }
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const auto& share : shares) {
        threads.emplace_back([&share, &stop] { share->run(stop); });
    }
    RunEnd end(options, tally);
    while (!end.over()) {
        end.nap();
    }
    stop = true;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        shares[i]->stop();
        threads[i].join();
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
    CLI::Option* count = add_count(
        *device, "--count", options->count, 1, UINT64_MAX,
        "send this many times per device, then end (default: once, or without end with --every "
        "or --rate)")->needs(send);
    add_duration(*device, "--linger", options->linger,
                 "after the last send of --count, take and answer what comes for this long "
                 "(default 0)")
        ->needs(count);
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
