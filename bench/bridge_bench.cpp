// The MQTT bridge's benchmark, against a mosquitto of its own on loopback (QoS 0, 16-byte
// payloads):
//   - throughput: `nodra bridge` under a flood of frames beside a plain libmosquitto publisher
//     loop against the same broker, in the same repetition; both rates are what a subscriber
//     receives, the broker's limit;
//   - no loss below that: frames paced at shares of the plain loop's rate, every one accounted
//     for at the subscriber;
//   - scale: 10,000 simulated devices (`nodra device --devices 10000`) through one bridge, and
//     its peak memory with the broker away, for two --queue sizes.
//
//   nodra-bridge-bench --nodra PATH [--seconds S] [--reps N] [--quick] [--out FILE]
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "loopback.h"
#include "mqtt_test_support.h"
#include "protocol/frame.h"
#include "receive/machine.h"
#include "receive/statistics.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nodra::bench::bound_udp_socket;
using nodra::bench::local_port;
using nodra::bench::median;
using nodra::test::ChildProcess;
using nodra::test::MqttBroker;
using nodra::test::quoted;

// Sender writes an 8-byte frame number at the start of each payload, so this must stay at least 8.
// The plain loop publishes the same size, which keeps the two rates comparable.
constexpr std::size_t kPayloadSize = 16;
// Has to fall under the nodra/frames/# filter of Subscriber. Its last two levels repeat the
// address in kDevice and the command 0x1234 that Sender encodes.
constexpr const char* kTopic = "nodra/frames/127.0.0.2/1234";
constexpr std::uint32_t kDevice = 0x7F000002;
constexpr std::uint32_t kHost = 0x7F000001;
// The bridge's offered load, against the plain loop's rate of the same repetition.
constexpr double kOffered = 1.3;
// How long the broker may take to answer the subscriber, and the subscriber to see the end of
// what was published: far beyond any run.
constexpr auto kAnswerLimit = 10s;
constexpr auto kSettleLimit = 120s;

// The defaults are those of a full run. An empty `nodra` is refused by main, and an empty `out`
// means the report goes to standard output alone.
struct Options {
    std::string nodra;
    double seconds = 5;
    int reps = 3;
    bool quick = false;
    std::string out;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts what arrives on nodra/frames/# on a thread of its own.
class Subscriber {
public:
    // Sets the callbacks before connecting, then blocks until the subscription is acknowledged or
    // kAnswerLimit has passed. The callbacks get `this` as their context, so the object must stay
    // at one address while the client lives. Callers check ok() before they trust a count.
    explicit Subscriber(std::uint16_t port) {
        client_ = mosquitto_new(nullptr, true, this);
        // Runs on the library's network thread. Relaxed order is enough because no other data is
        // handed over through the counter.
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message*) {
            static_cast<Subscriber*>(self)->count_.fetch_add(1, std::memory_order_relaxed);
        });
        // The flag changes under the mutex, so the constructor cannot test it, miss the
        // notification and then sleep through the whole limit.
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* context, int, int, const int*) {
            auto* self = static_cast<Subscriber*>(context);
            const std::lock_guard<std::mutex> lock(self->mutex_);
            self->subscribed_ = true;
            self->changed_.notify_all();
        });
        // The chain stops at the first call that fails. The network thread starts last, when both
        // callbacks are already in place.
        const bool started = mosquitto_connect(client_, "127.0.0.1", port, 60) == 0 &&
                             mosquitto_subscribe(client_, nullptr, "nodra/frames/#", 0) == 0 &&
                             mosquitto_loop_start(client_) == 0;
        // Counting starts once the broker has acknowledged the subscription.
        std::unique_lock<std::mutex> lock(mutex_);
        // `started` is tested first, so a failed connection is reported at once instead of after
        // the full wait. A timeout also leaves ok_ false.
        ok_ = started && changed_.wait_for(lock, kAnswerLimit, [this] { return subscribed_; });
    }
    ~Subscriber() {
        // The order matters: without force, mosquitto_loop_stop waits for the network thread,
        // which ends only after a disconnect, and the client may be destroyed only when that
        // thread no longer uses it.
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    bool ok() const { return ok_; }
    // A running total since the subscription, never reset. Whoever wants a rate takes the
    // difference of two readings.
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    // Waits until nothing more arrives for `quiet`, or at most kSettleLimit, and says so on
    // standard error when messages were still arriving then.
    std::uint64_t settle(std::chrono::milliseconds quiet = 500ms) const {
        const auto deadline = Clock::now() + kSettleLimit;
        // Two equal readings one `quiet` apart end the wait, so even an idle subscriber costs one
        // `quiet`. With readings of 100, 250 and 250 and the default of 500 ms, it returns 250
        // after about a second.
        std::uint64_t last = count();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(quiet);
            const std::uint64_t now = count();
            if (now == last) {
                return now;
            }
            last = now;
        }
        std::fprintf(stderr, "nodra-bridge-bench: messages still arriving after %lld s\n",
                     static_cast<long long>(kSettleLimit.count()));
        return count();
    }

private:
    mosquitto* client_ = nullptr;
    bool ok_ = false;
    std::atomic<std::uint64_t> count_{0};
    // Guards subscribed_ alone; count_ is atomic and needs no lock.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
};

// The rate at the subscriber over `seconds` after a warm-up, while `source` runs on.
double measured_rate(const Subscriber& subscriber, double seconds) {
    // The warm-up lets the source connect and fill its queues, so that the start is not averaged
    // into the rate.
    std::this_thread::sleep_for(500ms);
    // Subtracting this reading leaves out the warm-up and whatever an earlier source delivered to
    // the same subscriber.
    const std::uint64_t first = subscriber.count();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Divides by the time that really passed, since a sleep can overrun: 505,000 messages in 5.05
    // s are 100,000 a second, not 101,000.
    return static_cast<double>(subscriber.count() - first) / seconds_since(start);
}

// A plain libmosquitto publisher: QoS 0 as fast as the connection takes it, waiting for the
// socket when the client has packets it could not write yet.
double plain_publisher_rate(const MqttBroker& broker, const Subscriber& subscriber, double seconds) {
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        mosquitto* client = mosquitto_new(nullptr, true, nullptr);
        // Turns off Nagle's algorithm, so that small packets are not held back until earlier data
        // is acknowledged.
        mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
        if (mosquitto_connect(client, "127.0.0.1", broker.port(), 60) != 0) {
            return;
        }
        const std::vector<std::uint8_t> payload(kPayloadSize, 0x5A);
        while (!stop.load(std::memory_order_relaxed)) {
            // Publishing in groups of 64 spreads the cost of the socket calls below. The stop flag
            // is looked at once per group.
            for (int i = 0; i < 64; ++i) {
                mosquitto_publish(client, nullptr, kTopic, static_cast<int>(payload.size()),
                                  payload.data(), 0, false);
            }
            pollfd fd{mosquitto_socket(client), POLLIN, 0};
            // Only a client with unwritten packets waits here, which keeps its backlog from
            // growing without end. The wait is at most 100 ms, so a stop is still noticed when the
            // broker takes nothing.
            if (mosquitto_want_write(client)) {
                fd.events |= POLLOUT;
                ::poll(&fd, 1, 100);
            }
            // The client has no network thread, so this call does its reading, writing and
            // keepalive. The timeout of 0 keeps it from blocking.
            mosquitto_loop(client, 0, 1);
        }
        mosquitto_disconnect(client);
        mosquitto_destroy(client);
    });
    const double rate = measured_rate(subscriber, seconds);
    // Stop, join and then settle: the broker may still hold messages of the plain loop, and
    // without the settle they would be counted in the bridge's measure on the same subscriber.
    stop = true;
    publisher.join();
    subscriber.settle();
    return rate;
}

// UDP frames from 127.0.0.2 to the bridge: as fast as sendmmsg goes (rate 0), or paced.
class Sender {
public:
    // `rate` is in frames a second, with 0 for no pacing, and `most` ends the run after that many
    // frames. Sending starts at once, so the bridge must already be listening.
    Sender(std::uint16_t port, double rate, std::uint64_t most)
        : port_(port), rate_(rate), most_(most) {
        thread_ = std::thread([this] { run(); });
    }
    ~Sender() { stop(); }
    // May be called more than once: the destructor calls it again after an explicit stop, and
    // joinable() makes the second call do nothing. After it returns, sent() no longer changes.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint64_t sent() const { return sent_.load(); }

private:
    void run() {
        // Binds the device address to the same port number as the bridge. If that fails the thread
        // ends and sent() stays 0.
        const int fd = bound_udp_socket(kDevice, port_);
        if (fd < 0) {
            std::perror("bind 127.0.0.2");
            return;
        }
        sockaddr_in to = nodra::bench::ipv4(kHost, port_);
        constexpr int kBatch = 32;
        // Allocated once and reused by each batch, so the loop itself allocates nothing. The inner
        // buffers never move, which keeps the pointers in `vectors` valid.
        std::vector<std::vector<std::uint8_t>> frames(kBatch, std::vector<std::uint8_t>(kPayloadSize + nodra::FRAME_OVERHEAD));
        std::vector<iovec> vectors(kBatch);
        std::vector<mmsghdr> messages(kBatch);
        const auto start = Clock::now();
        std::uint64_t number = 0;
        std::uint8_t payload[kPayloadSize] = {};
        while (!stop_ && number < most_) {
            if (rate_ > 0) {
                // The due time is counted from the start and not from the last batch, so a late
                // wake-up is caught up and the average rate holds. At 80,000 frames a second,
                // frame 800 is due 10 ms after the start.
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(number) / rate_));
                if (Clock::now() < due) {
                    // Sleeps 1 ms at most and then goes round the loop again, so that a stop is
                    // noticed even at a very low rate.
                    std::this_thread::sleep_until(std::min(due, Clock::now() + 1ms));
                    continue;
                }
            }
            // Paced sending uses batches of 8 to keep the bursts small. The last batch shrinks to
            // what is left: with `most` at 20 the batches are 8, 8 and 4.
            const int batch = static_cast<int>(std::min<std::uint64_t>(rate_ > 0 ? 8 : kBatch, most_ - number));
            for (int i = 0; i < batch; ++i) {
                std::memcpy(payload, &number, sizeof number);
                ++number;
                nodra::encode_frame_into(0x1234, payload, kPayloadSize, frames[static_cast<std::size_t>(i)].data());
                vectors[static_cast<std::size_t>(i)] = {frames[static_cast<std::size_t>(i)].data(), frames[static_cast<std::size_t>(i)].size()};
                // Clears what the last sendmmsg left in the entry, and leaves the control data and
                // flags empty.
                messages[static_cast<std::size_t>(i)] = {};
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_name = &to;
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen = sizeof to;
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &vectors[static_cast<std::size_t>(i)];
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
            }
            const int done = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(batch), 0);
            if (done > 0) {
                sent_ += static_cast<std::uint64_t>(done);
            }
            // `number` ran ahead by the whole batch while encoding, so the frames not sent are
            // taken back and encoded again. If 5 of 8 went out it drops by 3; on an error it drops
            // by all 8. It therefore equals sent_ after each round.
            number -= static_cast<std::uint64_t>(batch - std::max(done, 0));
        }
        ::close(fd);
    }

    std::uint16_t port_;
    double rate_;
    std::uint64_t most_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// A UDP port free on 127.0.0.1 and 127.0.0.2.
std::uint16_t free_udp_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Port 0 lets the system pick a free port on the first address, and the same number is
        // then tried on the second. Both sockets are closed before the port is returned, so that
        // the bridge and Sender can bind it. After 20 failed attempts the result is 0.
        const int host = bound_udp_socket(kHost, 0);
        const std::uint16_t port = host >= 0 ? local_port(host) : 0;
        const int device = port != 0 ? bound_udp_socket(kDevice, port) : -1;
        if (host >= 0) {
            ::close(host);
        }
        if (device >= 0) {
            ::close(device);
            return port;
        }
    }
    return 0;
}

std::optional<std::uint64_t> json_number(const std::string& line, const std::string& key) {
    std::smatch match;
    // Matches digits directly after the colon, with no space between. The quotes around the key
    // keep "dropped" from matching "dropped_queue_full". An empty line, as from a bridge that
    // printed no summary, gives nullopt.
    if (!std::regex_search(line, match, std::regex("\"" + key + "\":([0-9]+)"))) {
        return std::nullopt;
    }
    return std::stoull(match[1]);
}

// Peak resident memory of a process, kB.
std::uint64_t peak_memory_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the six characters of the label; stoull then passes over the blanks and stops
            // at the unit, so "VmHWM:   5120 kB" gives 5120.
            return std::stoull(line.substr(6));
        }
    }
    // Reached when the process has gone, because its status file goes with it. Callers therefore
    // read the memory before they call finish().
    return 0;
}

// A running `nodra bridge` with JSON Lines, its pid, and its summary at the end.
class BridgeRun {
public:
    // The shell prints its own pid and then becomes the bridge through exec, which keeps the pid.
    // So pid() names the bridge itself, both for the signal and for its entry in /proc. The stats
    // interval of an hour keeps periodic lines out of a normal run.
    BridgeRun(const Options& options, std::uint16_t port, const MqttBroker& broker,
              const std::string& extra)
        : child_("sh -c " + quoted("echo $$; exec " + quoted(options.nodra) + " bridge --port " +
                                   std::to_string(port) + " --broker " + broker.address() +
                                   " --qos 0 --json --stats-every 1h " + extra),
                 3600) {
        pid_ = std::stoi(child_.read_line().value_or("0"));
        // Reads up to the first word on the broker, whichever way it went: the memory runs start
        // with the broker stopped and must get past this point too. The loop also ends when the
        // output does, and opened_ then stays false unless the open event was seen.
        while (auto line = child_.read_line()) {
            if (line->find("\"event\":\"open\"") != std::string::npos) {
                opened_ = true;
            }
            if (line->find("\"event\":\"connected\"") != std::string::npos ||
                line->find("\"event\":\"disconnected\"") != std::string::npos) {
                break;
            }
        }
    }
    bool ok() const { return opened_; }
    pid_t pid() const { return pid_; }
    // SIGTERM; the summary line and the last stats line.
    std::pair<std::string, std::string> finish() {
        ::kill(pid_, SIGTERM);
        const nodra::test::ToolResult result = child_.finish();
        std::string summary, stats;
        std::istringstream lines(result.out);
        // Later lines replace earlier ones, so the last of each kind is returned. A kind that was
        // never printed stays an empty string.
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"event\":\"summary\"") != std::string::npos) {
                summary = line;
            } else if (line.find("\"event\":\"stats\"") != std::string::npos) {
                stats = line;
            }
        }
        return {summary, stats};
    }

private:
    ChildProcess child_;
    pid_t pid_ = 0;
    bool opened_ = false;
};

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    std::string digits = text;
    // Works from the right so that the positions still to come are not shifted: 1234567 gets
    // commas at 4 and then 1, giving 1,234,567. The test for more than 0 keeps 123 from starting
    // with a comma.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

// Runs the three parts in order, since the second takes its load from the first and the third ends
// by stopping the broker. Returns 1 when something cannot start or the report cannot be written; a
// missed goal is only stated in the report.
int run(const Options& options) {
    std::ostringstream report;
    // Each line is shown at once, as a run can take minutes, and is also kept for the --out file.
    const auto say = [&report](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        report << line << "\n";
    };
    mosquitto_lib_init();
    MqttBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "nodra-bridge-bench: %s\n", broker.problem().c_str());
        return 1;
    }
    say("# nodra bridge against mosquitto (QoS 0, 16-byte payloads)");
    say("");
    say("Machine: " + nodra::bench::machine_description() + "; load average before: " +
        nodra::bench::load_average() + ".");
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    say("libmosquitto " + std::to_string(major) + "." + std::to_string(minor) + "." +
        std::to_string(revision) + "; " + std::to_string(options.reps) + " repetitions of " +
        number_text(options.seconds) + " s" + (options.quick ? " (quick: rough figures)" : "") + ".");
    say("");

    // Throughput: each repetition runs both, the plain loop first and then the bridge.
    say("## Throughput: messages a second at the subscriber");
    say("");
    say("| repetition | plain publisher loop | nodra bridge (offered 1.3x) | ratio | bridge dropped (queue full) |");
    say("|---|---|---|---|---|");
    // The ratio is taken within each repetition and the median over those, so that a machine that
    // slows down between repetitions weighs on both sides alike.
    std::vector<double> plain_rates, bridge_rates, ratios;
    for (int rep = 1; rep <= options.reps; ++rep) {
        // One subscriber serves both measures of the repetition, so both rates are counted in the
        // same way.
        Subscriber subscriber(broker.port());
        if (!subscriber.ok()) {
            std::fprintf(stderr, "nodra-bridge-bench: the subscriber cannot connect\n");
            return 1;
        }
        const double plain = plain_publisher_rate(broker, subscriber, options.seconds);
        const std::uint16_t port = free_udp_port();
        BridgeRun bridge(options, port, broker, "--queue 100000");
        if (!bridge.ok()) {
            std::fprintf(stderr, "nodra-bridge-bench: the bridge did not start\n");
            return 1;
        }
        // More than the broker takes, so that frames always wait, but not a flood, whose
        // senders and receive would take the CPUs the broker needs.
        Sender flood(port, plain * kOffered, UINT64_MAX);
        const double bridged = measured_rate(subscriber, options.seconds);
        // The flood ends before the bridge is told to stop, so that the summary covers all the
        // frames that were sent.
        flood.stop();
        const auto [summary, stats] = bridge.finish();
        subscriber.settle();
        plain_rates.push_back(plain);
        bridge_rates.push_back(bridged);
        ratios.push_back(bridged / plain);
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.2f", bridged / plain);
        say("| " + std::to_string(rep) + " | " + number_text(plain) + " | " + number_text(bridged) +
            " | " + ratio + " | " + number_text(static_cast<double>(json_number(summary, "dropped_queue_full").value_or(0))) +
            " of " + number_text(static_cast<double>(json_number(summary, "taken").value_or(0))) + " |");
    }
    const double plain_rate = median(plain_rates);
    char ratio[16];
    std::snprintf(ratio, sizeof ratio, "%.2f", median(ratios));
    say("| median | " + number_text(plain_rate) + " | " + number_text(median(bridge_rates)) + " | " +
        ratio + " | |");
    say("");
    say(std::string("Goal: the bridge at 0.9 or more of the plain loop: ") +
        (median(ratios) >= 0.9 ? "met" : "NOT met") + ".");
    say("");

    // No loss below the broker's rate: paced frames, every one at the subscriber.
    say("## No loss below the broker's rate");
    say("");
    say("| offered (share of the plain loop's rate) | frames sent | arrived | bridge dropped | session queue overflows |");
    say("|---|---|---|---|---|");
    bool lossless = true;
    for (const double share : {0.5, 0.9}) {
        Subscriber subscriber(broker.port());
        const std::uint16_t port = free_udp_port();
        BridgeRun bridge(options, port, broker, "--queue 100000");
        const double rate = plain_rate * share;
        // The number of frames that fills the measuring time: at a plain rate of 100,000, a share
        // of 0.5 over 5 s makes 250,000.
        const auto most = static_cast<std::uint64_t>(rate * options.seconds);
        Sender paced(port, rate, most);
        const auto start = Clock::now();
        // Leaves room for a sender that falls behind its pace, but gives up after three times the
        // planned duration. The comparison below uses what was really sent, not `most`.
        while (paced.sent() < most && seconds_since(start) < options.seconds * 3) {
            std::this_thread::sleep_for(50ms);
        }
        paced.stop();
        // Settles while the bridge still runs, so that frames waiting in its queue can reach the
        // subscriber before the signal to stop.
        const std::uint64_t arrived = subscriber.settle();
        const auto [summary, stats] = bridge.finish();
        const std::uint64_t dropped = json_number(summary, "dropped").value_or(0);
        const std::uint64_t overflows = json_number(stats, "queue_overflows").value_or(0);
        // Compares both ends as well as the bridge's own counters, so a frame lost anywhere on the
        // way shows. One failed share settles the verdict for both.
        lossless = lossless && arrived == paced.sent() && dropped == 0 && overflows == 0;
        char offered[64];
        std::snprintf(offered, sizeof offered, "%s/s (%.0f%%)", number_text(rate).c_str(), share * 100);
        say(std::string("| ") + offered + " | " + number_text(static_cast<double>(paced.sent())) + " | " +
            number_text(static_cast<double>(arrived)) + " | " + number_text(static_cast<double>(dropped)) + " | " +
            number_text(static_cast<double>(overflows)) + " |");
    }
    say("");
    say(std::string("Goal: no frame lost up to the broker's rate: ") + (lossless ? "met" : "NOT met") + ".");
    say("");

    // Scale: 10,000 devices through one bridge; then its peak memory with the broker away.
    const int devices = options.quick ? 2000 : 10000;
    const double device_rate = options.quick ? 5000 : 20000;
    say("## " + number_text(devices) + " devices through one bridge");
    say("");
    {
        Subscriber subscriber(broker.port());
        const std::uint16_t port = free_udp_port();
        BridgeRun bridge(options, port, broker, "--queue 10000");
        const std::string command = quoted(options.nodra) + " device --port " + std::to_string(port) +
                                    " --devices " + std::to_string(devices) +
                                    " --send 1234 00112233445566778899aabbccddeeff --rate " +
                                    std::to_string(static_cast<long>(device_rate)) +
                                    " --duration " + number_text(options.seconds) + "s >/dev/null";
        // Blocks until the devices have finished. Only their standard output is thrown away,
        // because the totals are read from standard error below.
        const nodra::test::ToolResult run = nodra::test::run_tool(command, 3600);
        std::smatch sent_match;
        const bool parsed = std::regex_search(run.err, sent_match, std::regex("sent ([0-9]+), failed ([0-9]+)"));
        const std::uint64_t arrived = subscriber.settle();
        // Read before finish(), while the process still has its entry in /proc.
        const std::uint64_t memory = peak_memory_kb(bridge.pid());
        const auto [summary, stats] = bridge.finish();
        say("`nodra device --devices " + std::to_string(devices) + " --rate " +
            std::to_string(static_cast<long>(device_rate)) +
            "` for " + number_text(options.seconds) + " s: the devices sent " +
            (parsed ? number_text(std::stod(sent_match[1])) : std::string("?")) + ", the bridge took " +
            number_text(static_cast<double>(json_number(summary, "taken").value_or(0))) + " and dropped " +
            number_text(static_cast<double>(json_number(summary, "dropped").value_or(0))) + ", " +
            number_text(static_cast<double>(arrived)) + " arrived at the subscriber; the bridge's peak memory " +
            number_text(static_cast<double>(memory) / 1024.0) + " MB (--queue 10000).");
        if (run.exit_code != 0) {
            say("(nodra device exited " + std::to_string(run.exit_code) + ": " + run.err + ")");
        }
    }
    say("");
    say("Peak memory with the broker away for " + number_text(options.seconds * 2) +
        " s, the same devices sending, the queue full and dropping the oldest:");
    say("");
    say("| --queue | frames taken | dropped, queue full | dropped, still queued at the stop | peak memory |");
    say("|---|---|---|---|---|");
    // The subscriber and bridge of the block above are gone by now. From here on each bridge
    // starts with no broker to reach, so its queue can only fill.
    broker.stop();
    for (const int queue : {1000, 10000, 100000}) {
        const std::uint16_t port = free_udp_port();
        // Nothing queued can be delivered without a broker, so the bridge is asked not to spend
        // time flushing at the stop.
        BridgeRun bridge(options, port, broker, "--queue " + std::to_string(queue) + " --flush-timeout 0s");
        const std::string command = quoted(options.nodra) + " device --port " + std::to_string(port) +
                                    " --devices " + std::to_string(devices) +
                                    " --send 1234 00112233445566778899aabbccddeeff --rate " +
                                    std::to_string(static_cast<long>(device_rate)) +
                                    " --duration " + number_text(options.seconds * 2) + "s >/dev/null 2>&1";
        nodra::test::run_tool(command, 3600);
        const std::uint64_t memory = peak_memory_kb(bridge.pid());
        const auto [summary, stats] = bridge.finish();
        say("| " + number_text(queue) + " | " +
            number_text(static_cast<double>(json_number(summary, "taken").value_or(0))) + " | " +
            number_text(static_cast<double>(json_number(summary, "dropped_queue_full").value_or(0))) + " | " +
            number_text(static_cast<double>(json_number(summary, "dropped_at_stop").value_or(0))) + " | " +
            number_text(static_cast<double>(memory) / 1024.0) + " MB |");
    }
    say("");
    say("Load average after: " + nodra::bench::load_average() + ".");
    if (!options.out.empty()) {
        const std::filesystem::path out(options.out);
        // A bare file name such as report.md has no parent, and there is then no directory to
        // create.
        if (out.has_parent_path()) {
            std::filesystem::create_directories(out.parent_path());
        }
        std::ofstream file(out);
        file << report.str();
        // A file that did not open leaves the stream in a failed state, so this one test covers
        // the opening as well as the write.
        if (!file) {
            std::fprintf(stderr, "nodra-bridge-bench: cannot write %s\n", options.out.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches no branch and ends in the usage
        // message.
        const bool has_value = i + 1 < argc;
        if (arg == "--nodra" && has_value) {
            options.nodra = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            options.seconds = std::stod(argv[++i]);
        } else if (arg == "--reps" && has_value) {
            options.reps = std::stoi(argv[++i]);
        } else if (arg == "--out" && has_value) {
            options.out = argv[++i];
        } else if (arg == "--quick") {
            // The options apply in order, so `--quick --seconds 3` measures for 3 s while
            // `--seconds 3 --quick` measures for 1 s.
            options.quick = true;
            options.seconds = 1;
            options.reps = 1;
        } else {
            std::fprintf(stderr,
                         "usage: nodra-bridge-bench --nodra PATH [--seconds S] [--reps N] [--quick] [--out FILE]\n");
            return 2;
        }
    }
    if (options.nodra.empty()) {
        std::fprintf(stderr, "nodra-bridge-bench: --nodra PATH is required\n");
        return 2;
    }
    // Writing to a pipe or socket whose other end has closed then returns an error instead of
    // ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    return run(options);
}
