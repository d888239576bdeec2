// nodra bridge: the devices' frames on an MQTT broker. One session through the library's C
// interface takes the frames; each goes to PREFIX/frames/DEVICE/CMD through a bounded queue, so
// that a slow or absent broker never holds up the receive; messages on PREFIX/send/DEVICE/CMD
// go to the devices as frames. The status topic, with its will, says whether the bridge is
// there, and the stats topic what it counted.
#include <nodra/nodra.h>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "broker_link.h"
#include "config_file.h"
#include "frame_queue.h"
#include "frame_text.h"
#include "output.h"
#include "session_text.h"
#include "stop.h"
#include "subcommands.h"
#include "topics.h"

namespace nodra::tools {
namespace {

using namespace std::chrono_literals;

// Where the password comes from when no --password-file is given.
constexpr const char* kPasswordVariable = "NODRA_BRIDGE_PASSWORD";
// The two ports serve only a --broker that names none; broker_settings() picks between them by
// whether TLS is on.
constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;

enum class Format { kRaw, kJson };

// The values here are the defaults until the command line or the config file replaces them. Some
// fields are wider than their use because the option helpers write that type: `high` is a byte and
// `qos` is 0 or 1, and both are narrowed where they are handed on. The port has no usable default,
// so --port is required.
struct BridgeOptions {
    std::uint32_t local_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint32_t high = 0;
    std::string broker = "localhost";
    std::string client_id;
    std::string topic_prefix = "nodra";
    Format format = Format::kRaw;
    std::uint64_t qos = 1;
    std::uint64_t queue = 10000;
    DropPolicy drop = DropPolicy::kOldest;
    std::optional<std::chrono::milliseconds> stats_every = 10s;
    std::optional<std::chrono::milliseconds> flush_timeout = 5s;
    std::optional<std::chrono::milliseconds> backoff_max = 30s;
    std::string username;
    std::string password_file;
    bool tls = false;
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    bool json = false;
    std::optional<std::chrono::milliseconds> duration;
};

// HOST, HOST:PORT or [IPV6]:PORT; nothing when the port is not a port.
std::optional<std::pair<std::string, int>> split_broker(const std::string& text, int port) {
    std::string host = text;
    std::string port_text;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. For
    // "[a:b]:1884" the closing bracket is at 4, so the host is the 3 characters "a:b", the rest is
    // ":1884" and the port text is "1884". With nothing after the bracket the default port stays.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return std::nullopt;
        }
        port_text = rest.empty() ? "" : rest.substr(1);
        // A colon with no digits after it is refused here, because its empty port text would
        // otherwise pass for no port given.
        if (rest == ":") {
            return std::nullopt;
        }
    } else if (const std::size_t colon = text.rfind(':');
               colon != std::string::npos && text.find(':') == colon) {
        // Reached only when the text has exactly one colon. With several and no brackets, as in
        // "a:b:c", the whole text is taken as the host with the default port, since no colon can
        // be told to start a port.
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (port_text.empty()) {
            return std::nullopt;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    // `port` came in as the default and is replaced only when the text names one from 1 to 65535;
    // 0 or 65536 makes the whole text invalid.
    if (!port_text.empty()) {
        const auto number = parse_decimal(port_text, 1, 65535);
        if (!number) {
            return std::nullopt;
        }
        port = static_cast<int>(*number);
    }
    return std::make_pair(host, port);
}

// The first line of the file, without its line end; nothing, with `why` set, when it cannot be
// read.
std::optional<std::string> read_password(const std::string& path, std::string& why) {
    std::ifstream file(path);
    if (!file) {
        why = "cannot read the password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    // An empty file gives an empty password, not a failure. getline() drops the newline but leaves
    // the carriage return of a file with Windows line ends, which would otherwise become part of
    // the password.
    std::getline(file, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Empty, or why the file given to `option` cannot be read.
std::string unreadable(const std::string& option, const std::string& path) {
    // An empty path means the option was not given, which is no error, so the caller can pass all
    // its file options without testing them first.
    if (path.empty() || ::access(path.c_str(), R_OK) == 0) {
        return {};
    }
    return "cannot read " + option + " " + path + ": " + std::strerror(errno);
}

std::string host_name() {
    char name[256] = "";
    // The array starts as zeros and the call is told of one byte less than it has, so the last
    // byte stays zero and even a name cut short is terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "host";
    }
    return name;
}

// Ties the session to the broker link, with three threads at work. The session's worker enters
// through on_batch() and fills the queue; the link's thread calls the BrokerHandler overrides to
// encode frames, send messages and report; the main thread stays in run(). They share the queue
// and the atomics, while incoming_ belongs to the worker alone.
class Bridge final : public BrokerHandler {
public:
    // Members are initialised in the order they are declared, not the order written here. broker_
    // and client_id_ must stay declared before link_, whose initialiser moves `settings` away;
    // after it they would be read from emptied strings.
    Bridge(const BridgeOptions& options, BrokerSettings settings)
        : options_(options),
          topics_(options.topic_prefix),
          queue_(static_cast<std::size_t>(options.queue), options.drop),
          broker_(settings.host + ":" + std::to_string(settings.port)),
          client_id_(settings.client_id),
          link_(std::move(settings), topics_, queue_, *this) {}
    // The body runs before any member is destroyed, so the queue and the link that the session's
    // callback uses still exist while the session is taken down.
    ~Bridge() override { nodra_destroy(session_); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Returns the exit status. The session opens before the link starts, so frames that arrive in
    // between wait in the queue. An open or start that fails ends the run with 1; later the status
    // comes from the link's failure, or is 0 when it has none.
    int run() {
        catch_interrupts();
        // A broker that closes the connection must not end the program in the middle of a
        // write; a closed standard output is still seen (and ends it) in print_line().
        std::signal(SIGPIPE, SIG_IGN);
        if (!open()) {
            return 1;
        }
        if (!link_.start()) {
            print_error("nodra bridge: " + link_.failure()->message);
            return 1;
        }
        const RunTime run_time(options_.duration);
        // nap() is given no time of its own to wait for, so it returns after its short limit or at
        // the end of the run. Each turn therefore sees a stop, a failed link and a new spell of
        // drops within about 20 ms.
        while (!run_time.over() && !link_.failed()) {
            run_time.nap(RunTime::Clock::time_point::max());
            report_queue_full();
        }
        // No frame comes after this; those queued are published for at most --flush-timeout.
        nodra_close(session_);
        // Looks once more, since the queue may have begun to drop after the last turn of the loop.
        report_queue_full();
        link_.finish(options_.flush_timeout.value_or(0ms));
        if (const auto failure = link_.failure()) {
            print_error("nodra bridge: " + failure->message);
            // A link that never reached the broker published nothing, so its failure line stands
            // alone, without a summary.
            if (link_.ever_connected()) {
                print_summary(run_time);
            }
            return failure->status;
        }
        print_summary(run_time);
        return 0;
    }

private:
    bool open() {
        session_ = nodra_create();
        const std::string where = address_text(options_.local_ip, options_.port);
        if (session_ == nullptr) {
            print_error("nodra bridge: cannot open a session on " + where + ": " +
                        nodra_strerror(NODRA_ENOMEM));
            return false;
        }
        // Set before the session opens, so that the first frames to arrive already have somewhere
        // to go. `this` comes back as the callback's context, which is how the static on_batch()
        // finds its object.
        nodra_set_batch_callback(session_, on_batch, this);
        const int result =
            nodra_open(session_, options_.local_ip, options_.port, static_cast<std::uint8_t>(options_.high));
        if (result != 0) {
            print_error("nodra bridge: cannot open a session on " + where + ": " +
                        session_failure_text(session_, result, options_.local_ip));
            return false;
        }
        const auto now = WallClock::now();
        print_event(json_event(now, "open")
                        .add("local_ip", ipv4_text(options_.local_ip))
                        .add("local_port", std::uint64_t{options_.port}),
                    now, "session open on " + where);
        return true;
    }

    // Gives one form or the other: with --json the object alone, otherwise the text after its
    // time. Callers build both and leave the choice to this method.
    void print_event(const JsonObject& object, WallClock::time_point time,
                     const std::string& text) const {
        print_line(options_.json ? object.text() : clock_text(time) + " " + text);
    }

    // On the session's worker thread: the frames into the queue, never waiting for the broker.
    static void on_batch(void* context, const nodra_frame* frames, std::size_t count) {
        static_cast<Bridge*>(context)->take(frames, count);
    }

    // Turns a batch into queued frames, hands them over in one push and wakes the link if needed.
    // The whole batch gets one time, so frames of the same batch cannot be told apart by it.
    void take(const nodra_frame* frames, std::size_t count) {
        const auto now = WallClock::now();
        incoming_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const nodra_frame& frame = frames[i];
            QueuedFrame& queued = incoming_[i];
            queued.time = now;
            queued.command = frame.command;
            queued.local_ip = frame.local_ip;
            queued.source_ip = frame.source_ip;
            queued.source_port = frame.source_port;
            // The bytes are copied, so a frame can wait in the queue after the callback has
            // returned without relying on the library's buffer.
            queued.payload.assign(frame.payload, frame.payload + frame.length);
        }
        const FrameQueue::PushResult pushed = queue_.push(incoming_);
        incoming_.clear();
        // Only a push into an empty queue wakes the link; while frames were already waiting,
        // further batches cost no wake-up.
        if (pushed.was_empty) {
            link_.wake();
        }
        // The main thread says so: a slow standard error must not hold up the receive.
        if (pushed.started_dropping) {
            // The time is stored only while the field is 0, so when drops begin at 10 and again at
            // 15 before the main thread looks, 10 is kept. Relaxed order is enough because the
            // value stands alone and no other data is read on the strength of it.
            WallClock::rep none = 0;
            queue_full_since_.compare_exchange_strong(none, now.time_since_epoch().count(),
                                                      std::memory_order_relaxed);
        }
    }

    // On the main thread: at most one line for the spells of drops that began since its last look.
    void report_queue_full() {
        // Reading and clearing are one step, so a spell that begins just after it is kept for the
        // next look. With a separate load and store, the store could wipe out a time the worker
        // had just written.
        const WallClock::rep since = queue_full_since_.exchange(0, std::memory_order_relaxed);
        if (since == 0) {
            return;
        }
        // Rebuilt from the clock's own tick count, so nothing is rounded. The event carries the
        // time the drops began, not the time of this report.
        const WallClock::time_point now{WallClock::duration(since)};
        const std::string policy = drop_policy_name(queue_.policy());
        print_error("nodra bridge: the queue is full (" + std::to_string(queue_.capacity()) +
                    " frames): dropping the " + policy + " frames until the broker takes them");
        if (options_.json) {
            print_line(json_event(now, "queue_full")
                           .add("capacity", std::uint64_t{queue_.capacity()})
                           .add("drop", policy)
                           .text());
        }
    }

    // BrokerHandler, on the link's thread.

    void encode(const QueuedFrame& frame, std::string& topic, std::string& payload) override {
        // The topic is made from the sender's address and the command. In the raw format these are
        // told nowhere else, as the payload then holds just the frame's bytes; the JSON format
        // also carries the time, the source port and the local address.
        topic = topics_.frame(frame.source_ip, frame.command);
        if (options_.format == Format::kRaw) {
            payload.assign(frame.payload.begin(), frame.payload.end());
            return;
        }
        // Points into the queued frame's payload without copying it, so it must not be used once
        // `frame` is gone.
        const Frame message{frame.command, frame.payload.data(),
                            static_cast<std::uint32_t>(frame.payload.size()), 0, 0};
        payload = frame_event(frame.time, message, frame.local_ip, frame.source_ip,
                              frame.source_port)
                      .text();
    }

    void connected(bool again, std::chrono::milliseconds outage) override {
        const auto now = WallClock::now();
        // One snapshot serves the event and the text, so both give the same number of queued
        // frames even while the worker adds more.
        const QueueCounts counts = queue_.counts();
        JsonObject object = json_event(now, "connected");
        object.add("broker", broker_)
            .add("client_id", client_id_)
            .add("reconnects", link_.reconnects())
            .add("queued", std::uint64_t{counts.queued()});
        std::string text = (again ? "reconnected to the broker at " : "connected to the broker at ") +
                           broker_;
        // `outage` is used only for a reconnection. The first connection instead names the client
        // and the topics, which a user needs once.
        if (again) {
            object.add("outage_ms", static_cast<std::uint64_t>(outage.count()));
            text += " after " + duration_text(outage) + ", " +
                    std::to_string(counts.queued()) + " frame(s) queued, " +
                    std::to_string(counts.dropped()) + " dropped so far";
        } else {
            text += " as " + client_id_ + "; frames to " + topics_.prefix() +
                    "/frames/DEVICE/CMD, sends from " + topics_.prefix() + "/send/DEVICE/CMD";
        }
        print_event(object, now, text);
    }

    void lost(const std::string& why) override {
        const auto now = WallClock::now();
        // Before the first connection there is nothing to lose, so the wording says the broker
        // cannot be reached. The line goes to standard error in both modes; --json adds an event
        // on standard output.
        const bool first = !link_.ever_connected();
        print_error("nodra bridge: " +
                    std::string(first ? "cannot reach the broker at " : "lost the broker at ") +
                    broker_ + ": " + why + "; frames wait in the queue (at most " +
                    std::to_string(queue_.capacity()) + ") while it reconnects");
        if (options_.json) {
            print_line(json_event(now, "disconnected")
                           .add("broker", broker_)
                           .add("error", why)
                           .add("queued", std::uint64_t{queue_.counts().queued()})
                           .text());
        }
    }

    // Handles one message from a send topic. It ends in one of three ways, each with its own
    // counter: refused before any send, failed in the session, or sent.
    void message(const std::string& topic, const std::uint8_t* payload,
                 std::size_t length) override {
        const auto target = topics_.send_target(topic);
        // send_target() gives either a reason, as a string, or the target. The reason is tested
        // first, because std::get<SendTarget> below would throw if the variant held the string.
        if (const auto* why = std::get_if<std::string>(&target)) {
            refuse(topic, *why, length);
            return;
        }
        // Checked before the length is narrowed to 32 bits for the send, so the session is never
        // given a shortened length.
        if (length > MAX_PAYLOAD_SIZE) {
            refuse(topic,
                   "the payload has " + std::to_string(length) +
                       " bytes, a frame carries at most 65535",
                   length);
            return;
        }
        const SendTarget send = std::get<SendTarget>(target);
        const int result = nodra_send_frame(session_, send.device, send.command, payload,
                                            static_cast<std::uint32_t>(length));
        // Worked out for the report only: the send above takes the bare device number, while the
        // lines and events show the full address with the --high byte in it.
        const std::uint32_t destination =
            device_address(send.device, static_cast<std::uint8_t>(options_.high));
        const std::string to = address_text(destination, options_.port);
        const auto now = WallClock::now();
        JsonObject event = json_event(now, result < 0 ? "send_failed" : "sent");
        event.add("command", std::uint64_t{send.command})
            .add("destination_ip", ipv4_text(destination))
            .add("destination_port", std::uint64_t{options_.port})
            .add("topic", topic);
        // A negative result is an error code, and anything else is the number of bytes sent. That
        // is why the cast to an unsigned size is made only past this branch.
        if (result < 0) {
            ++send_failures_;
            const std::string why = session_failure_text(session_, result, options_.local_ip);
            print_error("nodra bridge: cannot send the " + command_text(send.command) + " to " +
                        to + ": " + why);
            if (options_.json) {
                print_line(event.add("error", why).text());
            }
            return;
        }
        ++sent_;
        print_event(event.add("bytes", static_cast<std::uint64_t>(result)), now,
                    "sent " + command_text(send.command) + " to " + to + ", " +
                        byte_count(static_cast<std::size_t>(result)) + " (from " + topic + ")");
    }

    // Counts and reports a message that was never handed to the session. Its size goes into the
    // event alone, as the text line already gives the reason.
    void refuse(const std::string& topic, const std::string& why, std::size_t length) {
        ++refused_;
        print_error("nodra bridge: refused the message on " + topic + ": " + why);
        if (options_.json) {
            print_line(json_event(WallClock::now(), "refused")
                           .add("topic", topic)
                           .add("error", why)
                           .add("bytes", std::uint64_t{length})
                           .text());
        }
    }

    // The bridge's counters and the session's, one object: printed, and published on the
    // stats topic.
    std::string stats() override {
        const auto now = WallClock::now();
        JsonObject object = json_event(now, "stats");
        std::string text = "stats:";
        // Writes each counter to the object and the text at once, so the two cannot come to list
        // different counters. A counter added in add_counts() shows up in both, and in the summary
        // event.
        const auto add = [&object, &text](const char* name, std::uint64_t value) {
            object.add(name, value);
            text += std::string(" ") + name + " " + std::to_string(value);
        };
        add_counts(add);
        // Zeroed first, so a field the call does not fill reads as 0. The size passed tells the
        // library how large a struct this program was built with.
        nodra_stats counts{};
        nodra_get_stats(session_, &counts, sizeof counts);
        JsonObject session;
        // Each table entry pairs a name with a pointer to a member of nodra_stats, so the loop
        // needs no code for a particular counter. These figures and the connection state go only
        // into the JSON, not into the text line.
        for (const SessionCounter& counter : kSessionCounters) {
            session.add(counter.name, counts.*counter.field);
        }
        object.add_bool("connected", link_.is_connected()).add_object("session", session);
        print_event(object, now, text);
        return object.text();
    }

    template <typename Add>
    void add_counts(const Add& add) const {
        // The queue's figures come from one snapshot and agree with each other. The atomics after
        // it are read one by one and may be a moment newer.
        const QueueCounts counts = queue_.counts();
        add("taken", counts.taken);
        add("published", counts.published);
        add("queued", counts.queued());
        add("dropped", counts.dropped());
        add("reconnects", link_.reconnects());
        add("refused", refused_.load());
        add("sent", sent_.load());
        add("send_failed", send_failures_.load());
    }

    // On standard error, so that standard output stays JSON Lines with --json; there also a
    // summary event.
    void print_summary(const RunTime& run_time) const {
        const QueueCounts counts = queue_.counts();
        const std::string policy = drop_policy_name(queue_.policy());
        JsonObject object = json_event(WallClock::now(), "summary");
        add_counts([&object](const char* name, std::uint64_t value) { object.add(name, value); });
        object.add("dropped_queue_full", counts.dropped_full)
            .add("dropped_at_stop", counts.dropped_at_stop)
            .add("drop", policy)
            .add("elapsed_ms", static_cast<std::uint64_t>(run_time.elapsed().count()));
        // With --json the summary appears twice, as an event on standard output and as text on
        // standard error.
        if (options_.json) {
            print_line(object.text());
        }
        print_error("nodra bridge: closed " + address_text(options_.local_ip, options_.port) +
                    " after " + duration_text(run_time.elapsed()) + "; broker " + broker_ +
                    ", reconnects " + std::to_string(link_.reconnects()));
        std::string dropped = "dropped " + std::to_string(counts.dropped());
        // The reasons are spelled out only when something was dropped; otherwise the line ends at
        // "dropped 0".
        if (counts.dropped() > 0) {
            dropped += " (queue full, the " + policy + " dropped: " +
                       std::to_string(counts.dropped_full) +
                       "; still queued at the stop: " + std::to_string(counts.dropped_at_stop) +
                       ")";
        }
        print_error("frames: taken " + std::to_string(counts.taken) + ", published " +
                    std::to_string(counts.published) + ", " + dropped);
        print_error("sends: sent " + std::to_string(sent_.load()) + ", refused " +
                    std::to_string(refused_.load()) + ", failed " +
                    std::to_string(send_failures_.load()));
    }

    const BridgeOptions options_;
    const Topics topics_;
    FrameQueue queue_;
    const std::string broker_;
    const std::string client_id_;
    // Declared after the topics and the queue it is given, so they are built before it and
    // destroyed after it.
    BrokerLink link_;
    nodra_session* session_ = nullptr;
    std::vector<QueuedFrame> incoming_;  // the worker's own
    // Atomic because the link's thread raises these counters while the main thread reads them for
    // the summary.
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> send_failures_{0};
    // When the queue began to drop, as the worker saw it; 0 once the main thread has reported it.
    std::atomic<WallClock::rep> queue_full_since_{0};
};

// The options checked together, and the broker's settings from them; a usage error (exit 2)
// or a failure to read a file (exit 1) is printed, with `status` set.
std::optional<BrokerSettings> broker_settings(const BridgeOptions& options, int& status) {
    const std::string path = "nodra bridge";
    // `status` is set ahead of each group of checks, so a failing check only has to return: 2
    // while the options are compared with each other, 1 once files are read, and 0 at the end.
    status = 2;
    if (const auto problem = topic_prefix_problem(options.topic_prefix)) {
        usage_error(path, "--topic-prefix: " + *problem);
        return std::nullopt;
    }
    // The two sides differ only when exactly one of the options is given; both or neither passes.
    if (options.certfile.empty() != options.keyfile.empty()) {
        usage_error(path, "--cert and --key go together");
        return std::nullopt;
    }
    if (!options.certfile.empty() && options.cafile.empty()) {
        usage_error(path, "--cert goes with --cafile, the authority that signed the broker's "
                          "certificate");
        return std::nullopt;
    }
    if (!options.password_file.empty() && options.username.empty()) {
        usage_error(path, "--password-file goes with --username");
        return std::nullopt;
    }
    BrokerSettings settings;
    // A --cafile turns TLS on by itself, and so does --cert, which is refused above without a
    // --cafile. This has to be settled before the broker is split, because it decides the default
    // port: "localhost" with a --cafile gets 8883.
    settings.tls = options.tls || !options.cafile.empty();
    const auto broker = split_broker(options.broker, settings.tls ? kTlsPort : kPlainPort);
    if (!broker) {
        usage_error(path, "--broker: '" + options.broker + "' is not HOST or HOST:PORT");
        return std::nullopt;
    }
    status = 1;
    // Tried here so that a wrong path is named together with its option, before any session is
    // opened. Options that were not given pass as empty paths.
    for (const auto& [option, file] :
         {std::pair<std::string, std::string>{"--cafile", options.cafile},
          {"--cert", options.certfile},
          {"--key", options.keyfile}}) {
        if (const std::string why = unreadable(option, file); !why.empty()) {
            print_error(path + ": " + why);
            return std::nullopt;
        }
    }
    settings.host = broker->first;
    settings.port = broker->second;
    settings.username = options.username;
    // The file wins over the environment variable, which is not looked at when --password-file is
    // given. Without a --username the variable is ignored, so one left set in the environment does
    // not add a password to an anonymous login.
    if (!options.password_file.empty()) {
        std::string why;
        settings.password = read_password(options.password_file, why);
        if (!settings.password) {
            print_error(path + ": " + why);
            return std::nullopt;
        }
    } else if (const char* password = std::getenv(kPasswordVariable);
               password != nullptr && !options.username.empty()) {
        settings.password = password;
    }
    settings.cafile = options.cafile;
    settings.certfile = options.certfile;
    settings.keyfile = options.keyfile;
    settings.qos = static_cast<int>(options.qos);
    settings.backoff_max = options.backoff_max.value_or(30s);
    settings.stats_every = options.stats_every.value_or(10s);
    // A broker drops the older of two connections that use the same client identifier. With the
    // host, address and port in the default one, bridges for different sessions do not push each
    // other out, and a restarted bridge gets the same identifier again.
    settings.client_id = !options.client_id.empty()
                             ? options.client_id
                             : "nodra-bridge-" + host_name() + "-" +
                                   ipv4_text(options.local_ip) + "-" +
                                   std::to_string(options.port);
    status = 0;
    return settings;
}

// An option that takes one of `names`.
template <typename T>
CLI::Option* add_choice(CLI::App& app, const std::string& name, T& value,
                        const std::vector<std::pair<std::string, T>>& names,
                        const std::string& help) {
    std::string list;
    for (const auto& [word, choice] : names) {
        list += (list.empty() ? "" : "|") + word;
    }
    return app
        .add_option_function<std::string>(
            name,
            [&value, names, name, list](const std::string& text) {
                for (const auto& [word, choice] : names) {
                    if (word == text) {
                        value = choice;
                        return;
                    }
                }
                throw CLI::ValidationError(name, "'" + text + "' is not one of " + list);
            },
            help)
        ->type_name(list)
        ->type_size(1);
}

// The callback keeps a reference to `value`, which must still exist when the arguments are parsed.
// type_size(1) makes the option take exactly one argument each time.
CLI::Option* add_text(CLI::App& app, const std::string& name, std::string& value,
                      const std::string& type, const std::string& help) {
    return app
        .add_option_function<std::string>(
            name, [&value](const std::string& text) { value = text; }, help)
        ->type_name(type)
        ->type_size(1);
}

}  // namespace

// Declares the subcommand and its options and returns it with the function that runs it. Nothing
// is read or opened here; parsing fills the options later, and the returned function checks them
// as a whole.
Subcommand add_bridge(CLI::App& app) {
    // Shared because it must outlive this function: the option callbacks refer to its fields while
    // parsing, and the returned function holds the pointer that keeps them alive.
    auto options = std::make_shared<BridgeOptions>();
    CLI::App* bridge = app.add_subcommand(
        "bridge",
        "Publish every frame a session takes on an MQTT broker, and send the messages of its "
        "send topics to the devices. Runs until Ctrl-C, SIGTERM or --duration.");
    add_config_file(*bridge, "--config",
                    "read options from FILE: KEY = VALUE lines, the keys the long options' "
                    "names; the command line wins");
    add_ipv4(*bridge, "--local", options->local_ip, "the session's own address");
    add_port(*bridge, "--port", options->port, "the session's port")->required();
    add_hex(*bridge, "--high", options->high, 0xFF,
            "the byte ORed into the top of every device address sent to");
    add_text(*bridge, "--broker", options->broker, "HOST[:PORT]",
             "the MQTT broker (port 1883, or 8883 with TLS)")
        ->default_str(options->broker);
    add_text(*bridge, "--client-id", options->client_id, "ID",
             "the MQTT client identifier (default nodra-bridge-HOSTNAME-ADDR-PORT)");
    add_text(*bridge, "--topic-prefix", options->topic_prefix, "PREFIX",
             "the first levels of every topic")
        ->default_str(options->topic_prefix);
    add_choice<Format>(*bridge, "--format", options->format,
                       {{"raw", Format::kRaw}, {"json", Format::kJson}},
                       "a frame's message: its payload bytes, or the JSON of nodra host's frame "
                       "event")
        ->default_str("raw");
    // The limits matter to the later cast to int, which relies on the value being 0 or 1.
    add_count(*bridge, "--qos", options->qos, 0, 1, "the MQTT quality of service, 0 or 1")
        ->default_str("1");
    add_count(*bridge, "--queue", options->queue, 1, 10000000,
              "frames that may wait for the broker")
        ->default_str(std::to_string(options->queue));
    add_choice<DropPolicy>(*bridge, "--drop", options->drop,
                           {{"oldest", DropPolicy::kOldest}, {"newest", DropPolicy::kNewest}},
                           "which frame goes when the queue is full")
        ->default_str("oldest");
    add_interval(*bridge, "--stats-every", options->stats_every,
                 "publish the counters this often")
        ->default_str("10s");
    add_duration(*bridge, "--flush-timeout", options->flush_timeout,
                 "at the stop, publish what is queued for at most this long");
    add_interval(*bridge, "--backoff-max", options->backoff_max,
                 "the longest wait between attempts to reach the broker")
        ->default_str("30s");
    add_text(*bridge, "--username", options->username, "USER", "log in to the broker as USER");
    add_text(*bridge, "--password-file", options->password_file, "FILE",
             std::string("the password: the first line of FILE (default: the environment "
                         "variable ") +
                 kPasswordVariable + ")");
    bridge
        ->add_option_function<std::string>(
            "--password",
            [](const std::string&) {
                // Any use of the option ends in this error. Declaring it lets the user be told
                // where a password belongs, where an unknown option would get only a general
                // message.
                throw CLI::ValidationError(
                    "--password", std::string("a password is never given on the command line, "
                                              "where other users can read it: use "
                                              "--password-file FILE or ") +
                                      kPasswordVariable);
            },
            "not taken: see --password-file")
        ->type_name("")
        ->type_size(1);
    bridge->add_flag("--tls", options->tls,
                     "TLS, trusting the system's certificate authorities (--cafile implies TLS)");
    add_text(*bridge, "--cafile", options->cafile, "FILE",
             "TLS, trusting the certificate authority in FILE (PEM)");
    add_text(*bridge, "--cert", options->certfile, "FILE",
             "the bridge's own certificate (PEM), for a broker that asks for one");
    add_text(*bridge, "--key", options->keyfile, "FILE", "its private key (PEM, not encrypted)");
    bridge->add_flag("--json", options->json, "one JSON object a line on standard output");
    // The comma gives one option two names, so --seconds sets the same limit as --duration.
    add_duration(*bridge, "--duration,--seconds", options->duration,
                 "stop after this long");
    return {bridge, [options] {
                int status = 0;
                auto settings = broker_settings(*options, status);
                if (!settings) {
                    return status;
                }
                // The bridge is a temporary that lives until run() has returned, so the session is
                // destroyed before the status reaches the caller.
                return Bridge(*options, std::move(*settings)).run();
            }};
}

}  // namespace nodra::tools
