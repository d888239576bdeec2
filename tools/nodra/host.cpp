// nodra host: a session opened through the library's C interface, printing every frame it
// delivers with its sender; it sends online checks and registration acknowledgements on a
// schedule or in answer to frames, and ends with a summary of what the session counted.
#include <nodra/nodra.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "frame_text.h"
#include "output.h"
#include "sender_table.h"
#include "session_text.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;

const char* meaning_of(std::uint64_t nodra_stats::*field) {
    for (const SessionCounter& counter : kSessionCounters) {
        if (counter.field == field) {
            return counter.meaning;
        }
    }
    return "";
}

struct HostOptions {
    std::uint32_t local_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint32_t high = 0;
    bool json = false;
    bool stats = false;
    std::optional<std::chrono::milliseconds> stats_every;  // also the figures of each sender
    std::optional<std::chrono::milliseconds> duration;
    std::vector<std::uint32_t> online_checks;
    std::vector<std::uint32_t> reg_acks;
    std::optional<std::chrono::milliseconds> every;
    std::optional<std::uint16_t> answer;
    bool answer_to_session_port = false;  // --answer-port session: as the session's own sends
    std::uint32_t ack_value = 0;
    std::uint32_t ack_code = 0;
};

// Why the session dropped datagrams, in the words the tools use for each rule.
struct Rejection {
    // A pointer to member, so that one table can be applied to any snapshot of the counters.
    std::uint64_t nodra_stats::*field;
    std::string reason;
};
std::vector<Rejection> rejections() {
    return {
        {&nodra_stats::rejected_short, verdict_text(Verdict::kTooShort)},
        {&nodra_stats::rejected_length, verdict_text(Verdict::kLengthMismatch)},
        {&nodra_stats::rejected_delimiters, verdict_text(Verdict::kBadDelimiters)},
        {&nodra_stats::rejected_checksum, verdict_text(Verdict::kBadChecksum)},
        {&nodra_stats::oversized, verdict_text(Verdict::kOversized)},
        {&nodra_stats::empty, verdict_text(Verdict::kEmpty)},
        {&nodra_stats::queue_overflows, meaning_of(&nodra_stats::queue_overflows)},
    };
}

// One message the host sends.
struct Message {
    // True for a registration acknowledgement, false for an online check.
    bool reg_ack;
    // The address before the high byte is ORed in.
    std::uint32_t device;
};

class Host {
public:
    explicit Host(const HostOptions& options) : options_(options) {}
    ~Host() { nodra_destroy(session_); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int run() {
        catch_interrupts();
        if (!open()) {
            return 1;
        }
        const RunTime run_time(options_.duration);
        serve(run_time);
        closing_.store(true);
        nodra_close(session_);
        if (options_.stats) {
            print_stats();
        }
        if (options_.stats_every && options_.json) {
            senders_.print(options_.json);
        }
        print_summary(run_time);
        return failed_sends_.load() == 0 ? 0 : 1;
    }

private:
    // On failure the reason is already printed and session_ is left for the destructor, so run()
    // has nothing to undo.
    bool open() {
        session_ = nodra_create();
        const std::string where = address_text(options_.local_ip, options_.port);
        // Without a session there is no result code or system error to ask for, so the text for
        // NODRA_ENOMEM stands in.
        if (session_ == nullptr) {
            print_error("nodra host: cannot open a session on " + where + ": " +
                        nodra_strerror(NODRA_ENOMEM));
            return false;
        }
        // Set before nodra_open, so that the first frame to arrive already finds its receiver.
        nodra_set_callback(session_, on_frame, this);
        const int result = nodra_open(session_, options_.local_ip, options_.port, high());
        if (result != 0) {
            print_error("nodra host: cannot open a session on " + where + ": " +
                        failure_text(result));
            return false;
        }
        const auto now = WallClock::now();
        if (options_.json) {
            print_line(json_event(now, "open")
                           .add("local_ip", ipv4_text(options_.local_ip))
                           .add("local_port", std::uint64_t{options_.port})
                           .text());
        } else {
            print_line(clock_text(now) + " session open on " + where);
        }
        return true;
    }

    // Sends what is due until the run is over; prints the counters (--stats) and the figures of
    // each sender (--stats-every) every --stats-every, or the counters every second.
    void serve(const RunTime& run_time) {
        using Clock = RunTime::Clock;
        auto next_send = Clock::now();
        const auto stats_interval = options_.stats_every.value_or(1s);
        const bool periodic = options_.stats || options_.stats_every;
        auto next_stats = Clock::now() + stats_interval;
        const std::vector<Message> scheduled = messages();
        bool sending = !scheduled.empty();
        while (!run_time.over()) {
            const auto now = Clock::now();
            if (sending && now >= next_send) {
                for (const Message& message : scheduled) {
                    send(message.reg_ack, message.device);
                }
                sending = options_.every.has_value();
                next_send += options_.every.value_or(0ms);
            }
            if (periodic && now >= next_stats) {
                if (options_.stats) {
                    print_stats();
                }
                if (options_.stats_every) {
                    senders_.print(options_.json);
                }
                next_stats += stats_interval;
            }
            run_time.nap(std::min(sending ? next_send : Clock::time_point::max(),
                                  periodic ? next_stats : Clock::time_point::max()));
        }
    }

    // Lists the online checks first, then the acknowledgements, each group in command-line order.
    // A device given twice is listed twice and gets two messages a round.
    std::vector<Message> messages() const {
        std::vector<Message> all;
        for (const std::uint32_t device : options_.online_checks) {
            all.push_back({false, device});
        }
        for (const std::uint32_t device : options_.reg_acks) {
            all.push_back({true, device});
        }
        return all;
    }

    // The parser refuses a --high above 0xFF, so the cast loses nothing.
    std::uint8_t high() const { return static_cast<std::uint8_t>(options_.high); }

    std::string failure_text(int result) const {
        return session_failure_text(session_, result, options_.local_ip);
    }

    // Sends the message; `device` gets the high byte ORed in by the library, as printed.
    void send(bool reg_ack, std::uint32_t device) {
        const int result =
            reg_ack ? nodra_send_reg_ack(session_, device, options_.ack_value,
                                         static_cast<std::uint8_t>(options_.ack_code))
                    : nodra_send_online_check(session_, device);
        report(reg_ack ? CMD_REG_ACK : CMD_ONLINE_CHECK, device_address(device, high()),
               options_.port, result);
    }

    // The acknowledgement that answers a frame: to the address and port it came from, which for
    // a device behind a NAT or on a port of its own is not the session's; or with --answer-port
    // session to the session's port, as the other sends go. The payload names the device as
    // the session's sends do, with the high byte.
    void answer(const nodra_frame& frame) {
        if (options_.answer_to_session_port) {
            send(true, frame.source_ip);
            return;
        }
        const auto payload =
            reg_ack_payload(device_address(frame.source_ip, high()), options_.ack_value,
                            static_cast<std::uint8_t>(options_.ack_code));
        const int result = nodra_send_frame_to(session_, frame.source_ip, frame.source_port,
                                               CMD_REG_ACK, payload.data(),
                                               static_cast<std::uint32_t>(payload.size()));
        report(CMD_REG_ACK, frame.source_ip, frame.source_port, result);
    }

    // A line (or event) for a send the library made or refused.
    void report(std::uint16_t command, std::uint32_t destination, std::uint16_t port, int result) {
        if (result == NODRA_ENOTOPEN && closing_.load()) {
            return;  // an answer from a callback that ran on while the host closed: not a failure
        }
        const std::string to = address_text(destination, port);
        const auto now = WallClock::now();
        JsonObject event = json_event(now, result < 0 ? "send_failed" : "sent");
        event.add("command", std::uint64_t{command})
            .add("destination_ip", ipv4_text(destination))
            .add("destination_port", std::uint64_t{port});
        if (result < 0) {
            ++failed_sends_;
            const std::string why = failure_text(result);
            print_error("nodra host: cannot send the " + command_text(command) + " to " + to +
                        ": " + why);
            if (options_.json) {
                print_line(event.add("error", why).text());
            }
            return;
        }
        if (options_.json) {
            print_line(event.add("bytes", static_cast<std::uint64_t>(result)).text());
        } else {
            print_line(clock_text(now) + " sent " + command_text(command) + " to " + to + ", " +
                       byte_count(static_cast<std::size_t>(result)));
        }
    }

    // On the session's worker thread; the payload is valid only during the call.
    static void on_frame(void* context, const nodra_frame* frame) {
        // `context` is the `this` that open() registered; a C callback has no object of its own.
        static_cast<Host*>(context)->take(*frame);
    }

    void take(const nodra_frame& delivered) {
        const auto now = WallClock::now();
        const Frame frame{delivered.command, delivered.payload, delivered.length, 0, 0};
        const std::string from = address_text(delivered.source_ip, delivered.source_port);
        if (options_.json) {
            print_line(frame_event(now, frame, delivered.local_ip, delivered.source_ip,
                                   delivered.source_port)
                           .text());
        } else {
            print_line(clock_text(now) + " from " + from + ": " + describe_message(frame));
        }
        senders_.count(delivered.source_ip, delivered.source_port, Verdict::kAccepted,
                       delivered.command, now);
        if (options_.answer && *options_.answer == delivered.command) {
            answer(delivered);
        }
    }

    // A snapshot by value. It starts zeroed, so a field the call leaves alone reads 0; the size
    // tells the library how large this caller's struct is.
    nodra_stats stats() const {
        nodra_stats counts{};
        nodra_get_stats(session_, &counts, sizeof counts);
        return counts;
    }

    void print_stats() const {
        const nodra_stats counts = stats();
        const auto now = WallClock::now();
        JsonObject object = json_event(now, "stats");
        std::string text = clock_text(now) + " stats:";
        for (const SessionCounter& counter : kSessionCounters) {
            object.add(counter.name, counts.*counter.field);
            text += std::string(" ") + counter.name + " " + std::to_string(counts.*counter.field);
        }
        print_line(options_.json ? object.text() : text);
    }

    // On standard error, so that standard output stays JSON Lines with --json.
    void print_summary(const RunTime& run_time) const {
        const nodra_stats counts = stats();
        print_error("nodra host: closed " + address_text(options_.local_ip, options_.port) +
                    " after " + duration_text(run_time.elapsed()));
        std::vector<std::string> by_command;
        for (const auto& [command, count] : senders_.frames_by_command()) {
            by_command.push_back(command_text(command) + ": " + std::to_string(count));
        }
        print_error("frames: " + std::to_string(counts.frames) + listed(by_command));
        std::uint64_t rejected = 0;
        std::vector<std::string> by_reason;
        for (const Rejection& rejection : rejections()) {
            const std::uint64_t count = counts.*rejection.field;
            rejected += count;
            if (count > 0) {
                by_reason.push_back(rejection.reason + ": " + std::to_string(count));
            }
        }
        print_error("rejected: " + std::to_string(rejected) + listed(by_reason));
        print_error("sent: " + std::to_string(counts.sent) +
                    ", failed: " + std::to_string(counts.send_failures));
        if (!senders_.empty()) {
            // The library drops a datagram it rejects without saying who sent it.
            print_error("by sender (frames only; nodra monitor names who sent what was rejected):");
            senders_.print_indented();
        }
    }

    const HostOptions options_;
    nodra_session* session_ = nullptr;
    std::atomic<std::uint64_t> failed_sends_{0};  // from the main thread and the worker
    std::atomic<bool> closing_{false};             // set before the session is closed
    SenderTable senders_{false};
};

}  // namespace

Subcommand add_host(CLI::App& app) {
    auto options = std::make_shared<HostOptions>();
    CLI::App* host = app.add_subcommand(
        "host",
        "Open a session through the library and print every frame it delivers, with its "
        "sender; send online checks and registration acknowledgements. Runs until Ctrl-C or "
        "--duration, then prints a summary on standard error.");
    add_ipv4(*host, "--local", options->local_ip, "the session's own address");
    add_port(*host, "--port", options->port, "the session's port")->required();
    add_hex(*host, "--high", options->high, 0xFF,
            "the byte ORed into the top of every device address sent to");
    host->add_flag("--json", options->json, "one JSON object a line on standard output");
    add_duration(*host, "--duration,--seconds", options->duration,
                 "close the session after this long");
    host->add_flag("--stats", options->stats,
                   "print the library's counters every second (or --stats-every) and at the end");
    add_interval(*host, "--stats-every", options->stats_every,
                 "print each sender's figures (frames by command, first and last seen) at this "
                 "interval, and the counters of --stats with them");
    add_ipv4_list(*host, "--online-check", options->online_checks,
                  "send an online check to DEVICE (a.b.c.d, before the high byte); repeatable")
        ->type_name("DEVICE");
    add_ipv4_list(*host, "--reg-ack", options->reg_acks,
                  "send a registration acknowledgement to DEVICE; repeatable")
        ->type_name("DEVICE");
    add_interval(*host, "--every", options->every,
                 "send those again at this interval (default: once)");
    CLI::Option* answer = add_command(
        *host, "--answer", options->answer,
        "answer every frame of this command with a registration acknowledgement to its sender's "
        "address and port");
    host->add_option_function<std::string>(
            "--answer-port",
            [options](const std::string& text) {
                if (text != "source" && text != "session") {
                    throw CLI::ValidationError("--answer-port",
                                               "'" + text + "' is not source or session");
                }
                options->answer_to_session_port = text == "session";
            },
            "where --answer sends: source, the port the frame came from (the default), or "
            "session, the session's own port, as the other sends")
        ->type_name("source|session")
        ->default_str("source")
        ->needs(answer);
    add_hex(*host, "--ack-value", options->ack_value, 0xFFFFFFFF,
            "the acknowledgement value (32 bits)");
    add_hex(*host, "--ack-code", options->ack_code, 0xFF, "the acknowledgement code (8 bits)");
    return {host, [options] {
                if (options->every && options->online_checks.empty() && options->reg_acks.empty()) {
                    return usage_error("nodra host",
                                       "--every goes with --online-check or --reg-ack");
                }
                return Host(*options).run();
            }};
}

}  // namespace nodra::tools
