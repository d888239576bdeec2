// nodra monitor: a passive view of a running host's port. It captures both directions on an
// interface (libpcap) without binding the port, prints every datagram decoded and checked by the
// library's rules, and the figures of each sender every --stats-every and at the end.
#include <CLI/CLI.hpp>

#include <array>
#include <map>
#include <memory>

#include "frame_text.h"
#include "live_capture.h"
#include "output.h"
#include "sender_table.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;

constexpr int kCaptureWaitMs = 20;  // how soon the monitor sees the end of the run

struct MonitorOptions {
    std::string interface = "lo";
    std::uint16_t port = 0;
    std::optional<std::chrono::milliseconds> stats_every;
    std::optional<std::chrono::milliseconds> duration;
    bool json = false;
};

class Monitor {
public:
    explicit Monitor(const MonitorOptions& options) : options_(options) {}

    int run() {
        catch_interrupts();
        if (const std::string error = capture_.open(options_.interface, options_.port);
            !error.empty()) {
            print_error("nodra monitor: " + error);
            return 1;
        }
        announce();
        const RunTime run_time(options_.duration);
        using Clock = RunTime::Clock;
        auto next_stats = Clock::now() + options_.stats_every.value_or(0ms);
        std::string failure;
        const LiveCapture::Take take = [this](const UdpDatagram& datagram,
                                              WallClock::time_point when) { show(datagram, when); };
        while (!run_time.over() && failure.empty()) {
            failure = capture_.take(kCaptureWaitMs, take, skipped_);
            if (options_.stats_every && Clock::now() >= next_stats) {
                senders_.print(options_.json);
                next_stats += *options_.stats_every;
            }
        }
        print_summary(run_time);
        if (!failure.empty()) {
            print_error("nodra monitor: the capture on " + options_.interface + " failed: " +
                        failure);
            return 1;
        }
        return 0;
    }

private:
    void announce() const {
        const auto now = WallClock::now();
        print_line(options_.json ? json_event(now, "open")
                                       .add("interface", options_.interface)
                                       .add("port", std::uint64_t{options_.port})
                                       .text()
                                 : clock_text(now) + " monitoring UDP port " +
                                       std::to_string(options_.port) + " on " +
                                       options_.interface);
    }

    void show(const UdpDatagram& datagram, WallClock::time_point when) {
        const Bytes& bytes = datagram.bytes;
        Frame frame{};
        const Verdict verdict = check_datagram(bytes.data(), bytes.size(), frame);
        ++by_verdict_[static_cast<std::size_t>(verdict)];
        senders_.count(datagram.source_ip, datagram.source_port, verdict, frame.command, when);
        if (options_.json) {
            JsonObject object = json_event(when, "captured");
            object.add("source_ip", ipv4_text(datagram.source_ip))
                .add("source_port", std::uint64_t{datagram.source_port})
                .add("destination_ip", ipv4_text(datagram.destination_ip))
                .add("destination_port", std::uint64_t{datagram.destination_port});
            add_datagram_json(object, bytes.data(), bytes.size());
            print_line(object.text());
            return;
        }
        print_line(clock_text(when) + " " +
                   address_text(datagram.source_ip, datagram.source_port) + " to " +
                   address_text(datagram.destination_ip, datagram.destination_port) + ": " +
                   describe_datagram(bytes.data(), bytes.size()));
    }

    void print_summary(const RunTime& run_time) const {
        std::uint64_t captured = 0;
        std::uint64_t rejected = 0;
        JsonObject reason_counts;
        for (std::size_t verdict = 0; verdict < kVerdictKinds; ++verdict) {
            const std::uint64_t count = by_verdict_[verdict];
            captured += count;
            if (verdict == static_cast<std::size_t>(Verdict::kAccepted)) {
                continue;
            }
            rejected += count;
            reason_counts.add(verdict_counter(static_cast<Verdict>(verdict)), count);
        }
        const std::uint64_t frames = by_verdict_[static_cast<std::size_t>(Verdict::kAccepted)];
        JsonObject skip_counts;
        for (const auto& [reason, count] : skipped_) {
            skip_counts.add(reason, count);
        }
        const std::uint64_t dropped = capture_.dropped();
        print_error("nodra monitor: captured " + std::to_string(captured) + " datagram(s) on " +
                    options_.interface + ", UDP port " + std::to_string(options_.port) +
                    ", in " + duration_text(run_time.elapsed()) + ": frames " +
                    std::to_string(frames) + ", " + rejected_text(by_verdict_) + "; skipped " +
                    skipped_text(skipped_) + "; dropped by the system " +
                    std::to_string(dropped));
        if (!options_.json) {
            if (!senders_.empty()) {
                print_error("by sender:");
                senders_.print_indented();
            }
            return;
        }
        senders_.print(true);
        print_line(json_event(WallClock::now(), "summary")
                       .add("captured", captured)
                       .add("frames", frames)
                       .add("rejected", rejected)
                       .add_object("reasons", reason_counts)
                       .add_object("skipped", skip_counts)
                       .add("dropped", dropped)
                       .text());
    }

    const MonitorOptions& options_;
    LiveCapture capture_;
    SenderTable senders_{true};
    VerdictCounts by_verdict_{};
    std::map<std::string, std::uint64_t> skipped_;
};

}  // namespace

Subcommand add_monitor(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    CLI::App* monitor = app.add_subcommand(
        "monitor",
        "Watch a port without binding it: capture both directions on an interface (needs the "
        "permission to capture), print every datagram decoded and checked by the library's "
        "rules, and each sender's figures. Runs until Ctrl-C or --duration.");
    monitor->add_option("--interface", options->interface, "the interface to capture on")
        ->type_name("NAME")
        ->default_str("lo");
    add_port(*monitor, "--port", options->port, "the UDP port to watch")->required();
    add_interval(*monitor, "--stats-every", options->stats_every,
                 "print each sender's figures at this interval, as well as at the end");
    add_duration(*monitor, "--duration,--seconds", options->duration, "end after this long");
    monitor->add_flag("--json", options->json, "one JSON object a line");
    return {monitor, [options] { return Monitor(*options).run(); }};
}

}  // namespace nodra::tools
