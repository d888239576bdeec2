// nodra record: takes every datagram sent to an address and port, well-formed or not, and
// writes each to a capture file with its arrival time, as raw IPv4/UDP packets that Wireshark
// and tshark read with the project's dissector.
#include <CLI/CLI.hpp>

#include <memory>

#include "endpoint.h"
#include "frame_text.h"
#include "output.h"
#include "pcap_file.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

constexpr int kReceiveWaitMs = 20;  // how soon the recorder sees the end of the run

// `path` and `port` have no usable default, so add_record marks both as required; without
// `seconds` the run has no time limit.
struct RecordOptions {
    std::string path;
    std::uint32_t local_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::optional<std::chrono::milliseconds> seconds;
    bool json = false;
};

class Recorder {
public:
    explicit Recorder(const RecordOptions& options) : options_(options) {}

    // Returns 1 when the address, the file or a write failed, and 0 otherwise. Rejected datagrams
    // are not failures: recording them is part of the job.
    int run() {
        catch_interrupts();
        // The address comes before the file, so a port that cannot be opened ends the run before
        // the capture file is touched.
        if (const std::string error = endpoint_.open(options_.local_ip, options_.port);
            !error.empty()) {
            print_error("nodra record: " + error);
            return 1;
        }
        if (const std::string error = file_.open(options_.path); !error.empty()) {
            print_error("nodra record: " + error);
            return 1;
        }
        announce();
        const RunTime run_time(options_.seconds);
        std::string failure;
        while (!run_time.over() && failure.empty()) {
            // The short wait returns empty-handed when nothing arrives, which brings the loop back
            // to its end condition on a silent port.
            if (auto datagram = endpoint_.receive(kReceiveWaitMs)) {
                // The first failed write stops the loop.
                failure = take(*datagram);
            }
        }
        // Printed after a failed write as well, to tell how many datagrams reached the file before
        // it.
        print_summary(run_time);
        if (!failure.empty()) {
            print_error("nodra record: " + failure);
            return 1;
        }
        return 0;
    }

private:
    void announce() const {
        const std::string where = address_text(options_.local_ip, options_.port);
        print_line(options_.json ? json_event(WallClock::now(), "open")
                                       .add("local_ip", ipv4_text(options_.local_ip))
                                       .add("local_port", std::uint64_t{options_.port})
                                       .add("file", options_.path)
                                       .text()
                                 : clock_text(WallClock::now()) + " recording " + where +
                                       " to " + options_.path);
    }

    // Writes the datagram, then prints it; empty, or why it could not be written.
    std::string take(const Received& received) {
        const auto now = WallClock::now();
        const UdpDatagram datagram{
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()),
            received.source_ip,
            received.source_port,
            options_.local_ip,
            options_.port,
            received.bytes};
        if (std::string error = file_.write(datagram); !error.empty()) {
            return error;
        }
        Frame frame{};
        const Verdict verdict =
            check_datagram(received.bytes.data(), received.bytes.size(), frame);
        ++by_verdict_[static_cast<std::size_t>(verdict)];
        ++written_;
        const std::string from = address_text(received.source_ip, received.source_port);
        JsonObject object = json_event(now, "recorded");
        object.add("source_ip", ipv4_text(received.source_ip))
            .add("source_port", std::uint64_t{received.source_port});
        add_datagram_json(object, received.bytes.data(), received.bytes.size());
        print_line(options_.json ? object.text()
                                 : clock_text(now) + " from " + from + ": " +
                                       describe_datagram(received.bytes.data(),
                                                         received.bytes.size()));
        return {};
    }

    void print_summary(const RunTime& run_time) const {
        print_error("nodra record: wrote " + std::to_string(written_) + " datagram(s) to " +
                    options_.path + " in " + duration_text(run_time.elapsed()) + "; frames " +
                    std::to_string(by_verdict_[static_cast<std::size_t>(Verdict::kAccepted)]) +
                    ", " + rejected_text(by_verdict_));
    }

    const RecordOptions& options_;
    Endpoint endpoint_;
    CaptureWriter file_;
    std::uint64_t written_ = 0;
    VerdictCounts by_verdict_{};
};

}  // namespace

Subcommand add_record(CLI::App& app) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* record = app.add_subcommand(
        "record",
        "Take every datagram sent to --local on --port, well-formed or not, and write it to a "
        "capture file (pcap, raw IPv4) with its arrival time; prints each one, decoded and "
        "checked. Runs until Ctrl-C or --duration.");
    record->add_option("FILE", options->path, "the capture file to write")->required();
    add_ipv4(*record, "--local", options->local_ip, "the address to take datagrams on");
    add_port(*record, "--port", options->port, "the port to take datagrams on")->required();
    add_duration(*record, "--duration,--seconds", options->seconds, "end after this long");
    record->add_flag("--json", options->json, "one JSON object a line");
    // The Recorder is a temporary inside the action, and the captured pointer keeps the options it
    // refers to alive until run() returns.
    return {record, [options] { return Recorder(*options).run(); }};
}

}  // namespace nodra::tools
