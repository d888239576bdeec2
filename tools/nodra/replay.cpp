// nodra replay: sends the UDP datagrams that devices sent in a capture (tcpdump's or
// Wireshark's, or nodra record's) to a host, byte for byte, each captured sender played by its
// own simulated device address, at the captured pace, faster, or as fast as it goes. What the
// captured host itself sent is left out, and so is what --from and --exclude leave out.
#include <CLI/CLI.hpp>

#include <map>
#include <memory>
#include <set>

#include "endpoint.h"
#include "frame_text.h"
#include "open_files.h"
#include "output.h"
#include "pcap_file.h"
#include "stop.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

using Clock = RunTime::Clock;

struct ReplayOptions {
    std::string path;
    std::uint32_t host_ip = kLoopbackHost;
    std::uint16_t port = 0;
    std::uint16_t from_port = 0;  // 0: every UDP datagram
    std::map<std::uint32_t, std::uint32_t> map;
    std::vector<std::uint32_t> host_addresses;  // the captured hosts; none: found in the capture
    std::vector<Ipv4Network> from;              // none: every sender
    std::vector<Ipv4Network> exclude;
    double speed = 1;  // 0: as fast as possible
    std::uint64_t loops = 1;
    std::optional<std::chrono::milliseconds> seconds;
    bool json = false;
};

// The last loopback address a sender can be played from.
constexpr std::uint32_t kLastLoopback = 0x7FFFFFFE;  // 127.255.255.254

// The device address that plays each captured sender: --map, or the next free one from
// 127.0.0.2 in the order the senders first appear; nothing once loopback runs out.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> plan_addresses(
    const ReplayOptions& options, const Capture& capture) {
    std::set<std::uint32_t> taken;
    for (const auto& [source, address] : options.map) {
        taken.insert(address);
    }
    std::set<std::uint32_t> seen;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plan;
    std::uint32_t next = kLoopbackDevice;
    for (const UdpDatagram& datagram : capture.datagrams) {
        if (!seen.insert(datagram.source_ip).second) {
            continue;
        }
        if (const auto mapped = options.map.find(datagram.source_ip); mapped != options.map.end()) {
            plan.emplace_back(datagram.source_ip, mapped->second);
            continue;
        }
        while (next <= kLastLoopback && !taken.insert(next).second) {
            ++next;
        }
        if (next > kLastLoopback) {
            return std::nullopt;
        }
        plan.emplace_back(datagram.source_ip, next);
    }
    return plan;
}

// Which address of a capture is the host, when the capture holds both directions: the one that
// took datagrams from the most senders; between two that took them from as many (a host and
// its one device), the one that sent online checks and acknowledgements, which only a host
// sends. Nothing when that does not tell them apart.
std::optional<std::uint32_t> find_captured_host(const Capture& capture) {
    std::map<std::uint32_t, std::set<std::uint32_t>> senders_of;
    std::map<std::uint32_t, std::uint64_t> host_messages_from;
    for (const UdpDatagram& datagram : capture.datagrams) {
        senders_of[datagram.destination_ip].insert(datagram.source_ip);
        Frame frame{};
        if (check_datagram(datagram.bytes.data(), datagram.bytes.size(), frame) ==
                Verdict::kAccepted &&
            (frame.command == CMD_ONLINE_CHECK || frame.command == CMD_REG_ACK)) {
            ++host_messages_from[datagram.source_ip];
        }
    }
    std::vector<std::uint32_t> busiest;
    std::size_t most = 0;
    for (const auto& [address, senders] : senders_of) {
        if (senders.size() > most) {
            busiest.clear();
            most = senders.size();
        }
        if (senders.size() == most) {
            busiest.push_back(address);
        }
    }
    if (busiest.size() == 1) {
        return busiest.front();
    }
    std::optional<std::uint32_t> host;
    std::uint64_t most_messages = 0;
    bool tied = false;
    for (const std::uint32_t address : busiest) {
        const std::uint64_t sent = host_messages_from[address];
        if (sent > most_messages) {
            host = address;
            most_messages = sent;
            tied = false;
        } else if (sent == most_messages && sent > 0) {
            tied = true;
        }
    }
    return tied ? std::nullopt : host;
}

bool in_any(const std::vector<Ipv4Network>& networks, std::uint32_t ip) {
    for (const Ipv4Network& network : networks) {
        if (network.contains(ip)) {
            return true;
        }
    }
    return false;
}

// Why a datagram of a device is not replayed, or null.
const char* left_out(const ReplayOptions& options, const std::set<std::uint32_t>& hosts,
                     const UdpDatagram& datagram) {
    if (hosts.count(datagram.source_ip) != 0) {
        return "from the captured host";
    }
    if (!options.from.empty() && !in_any(options.from, datagram.source_ip)) {
        return "not from a --from address";
    }
    if (in_any(options.exclude, datagram.source_ip)) {
        return "from an --exclude address";
    }
    return nullptr;
}

class Replay {
public:
    explicit Replay(const ReplayOptions& options) : options_(options) {}

    int run() {
        catch_interrupts();
        if (const std::string error = read_capture(options_.path, options_.from_port, capture_);
            !error.empty()) {
            print_error("nodra replay: " + error);
            return 1;
        }
        if (!leave_out_what_devices_did_not_send()) {
            return 1;
        }
        if (capture_.datagrams.empty()) {
            print_error("nodra replay: no UDP datagrams to replay in " + options_.path +
                        "; skipped " + skipped_text(capture_.skipped));
            return 1;
        }
        if (!open_devices()) {
            return 1;
        }
        const RunTime run_time(options_.seconds);
        for (std::uint64_t loop = 0; loop < options_.loops && !run_time.over(); ++loop) {
            play(run_time);
        }
        print_summary(run_time);
        return failed_ == 0 ? 0 : 1;
    }

private:
    // The captured host's own datagrams, and those --from and --exclude leave out, are skipped
    // and counted; false when the capture does not say which address is the host.
    bool leave_out_what_devices_did_not_send() {
        std::set<std::uint32_t> hosts(options_.host_addresses.begin(),
                                      options_.host_addresses.end());
        if (hosts.empty() && !capture_.datagrams.empty()) {
            const auto host = find_captured_host(capture_);
            if (!host) {
                print_error("nodra replay: cannot tell which address is the host in " +
                            options_.path +
                            ": give it with --host-address (its datagrams are not replayed)");
                return false;
            }
            hosts.insert(*host);
        }
        for (const std::uint32_t host : hosts) {
            print_line(options_.json ? json_event(WallClock::now(), "captured_host")
                                           .add("captured_ip", ipv4_text(host))
                                           .text()
                                     : clock_text(WallClock::now()) + " " + ipv4_text(host) +
                                           " is the captured host: what it sent is left out");
        }
        std::vector<UdpDatagram> kept;
        for (UdpDatagram& datagram : capture_.datagrams) {
            if (const char* reason = left_out(options_, hosts, datagram)) {
                ++capture_.skipped[reason];
            } else {
                kept.push_back(std::move(datagram));
            }
        }
        capture_.datagrams = std::move(kept);
        return true;
    }

    bool open_devices() {
        const auto plan = plan_addresses(options_, capture_);
        if (!plan) {
            print_error("nodra replay: " + options_.path +
                        " has more senders than the loopback addresses from 127.0.0.2 can play");
            return false;
        }
        const std::string senders = std::to_string(plan->size()) + " captured sender(s)";
        const OpenFilesResult room = make_room_for_files(plan->size() + kSpareFiles);
        if (!room.enough) {
            print_error("nodra replay: " + senders + " need a socket each: " + room.note);
            return false;
        }
        if (!room.note.empty()) {
            print_error("nodra replay: " + room.note + " for " + senders);
        }
        for (const auto& [source, address] : *plan) {
            auto endpoint = std::make_unique<Endpoint>();
            if (const std::string error = endpoint->open(address, options_.port, false);
                !error.empty()) {
                print_error("nodra replay: " + error);
                return false;
            }
            print_line(options_.json ? json_event(WallClock::now(), "map")
                                           .add("captured_ip", ipv4_text(source))
                                           .add("local_ip", ipv4_text(address))
                                           .text()
                                     : clock_text(WallClock::now()) + " " + ipv4_text(source) +
                                           " is played by " + ipv4_text(address));
            devices_[source] = std::move(endpoint);
        }
        return true;
    }

    // One pass over the capture, each datagram at its captured time scaled by --speed.
    void play(const RunTime& run_time) {
        const auto start = Clock::now();
        const auto first = capture_.datagrams.front().time;
        for (const UdpDatagram& datagram : capture_.datagrams) {
            if (options_.speed > 0) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             paced_offset(datagram.time - first, options_.speed));
                while (Clock::now() < due && !run_time.over()) {
                    run_time.nap(due);
                }
            }
            if (run_time.over()) {
                return;
            }
            send(datagram);
        }
    }

    void send(const UdpDatagram& datagram) {
        // at() finds an entry for each datagram, since the plan was made from the same capture.
        const Endpoint& device = *devices_.at(datagram.source_ip);
        const Bytes& bytes = datagram.bytes;
        const std::string to = address_text(options_.host_ip, options_.port);
        // A failure is counted and reported, and the pass goes on with the next datagram at its
        // own time.
        if (const std::string error = device.send(options_.host_ip, bytes); !error.empty()) {
            ++failed_;
            print_error("nodra replay: " + ipv4_text(device.ip()) + " cannot send to " + to +
                        ": " + error);
            return;
        }
        ++sent_;
        JsonObject object = json_event(WallClock::now(), "sent");
        object.add("captured_ip", ipv4_text(datagram.source_ip))
            .add("local_ip", ipv4_text(device.ip()))
            .add("destination_ip", ipv4_text(options_.host_ip))
            .add("destination_port", std::uint64_t{options_.port});
        add_datagram_json(object, bytes.data(), bytes.size());
        print_line(options_.json ? object.text()
                                 : clock_text(WallClock::now()) + " " + ipv4_text(device.ip()) +
                                       " sent to " + to + ": " +
                                       describe_datagram(bytes.data(), bytes.size()));
    }

    void print_summary(const RunTime& run_time) const {
        print_error("nodra replay: sent " + std::to_string(sent_) + " datagram(s) of " +
                    options_.path + " to " + address_text(options_.host_ip, options_.port) +
                    " in " + duration_text(run_time.elapsed()) + ", failed " +
                    std::to_string(failed_) + "; skipped " + skipped_text(capture_.skipped) +
                    retimed_text());
        if (!options_.json) {
            return;
        }
        JsonObject skipped;
        for (const auto& [reason, count] : capture_.skipped) {
            skipped.add(reason, count);
        }
        print_line(json_event(WallClock::now(), "summary")
                       .add("sent", sent_)
                       .add("failed", failed_)
                       .add("devices", static_cast<std::uint64_t>(devices_.size()))
                       .add_object("skipped", skipped)
                       .add("retimed", capture_.retimed)
                       .text());
    }

    std::string retimed_text() const {
        return capture_.retimed == 0
                   ? ""
                   : "; " + std::to_string(capture_.retimed) +
                         " with a timestamp out of range (before 1970 or after 2255), each sent "
                         "right after the datagram before it";
    }

    // A reference, kept valid by the shared pointer in the action add_replay returns.
    const ReplayOptions& options_;
    Capture capture_;
    std::map<std::uint32_t, std::unique_ptr<Endpoint>> devices_;  // by captured sender
    std::uint64_t sent_ = 0;
    std::uint64_t failed_ = 0;
};

// Stores "max" as 0, the value play() takes as no waiting; a typed 0 is refused, so the word is
// the one way to ask for it.
void add_speed(CLI::App& app, double& speed) {
    app.add_option_function<std::string>(
           "--speed",
           [&speed](const std::string& text) {
               if (text == "max") {
                   speed = 0;
                   return;
               }
               char* end = nullptr;
               const double value = std::strtod(text.c_str(), &end);
               // strtod must have read up to the end, which refuses "2x". An empty text passes
               // that test, as its end is its beginning, and so has its own. !(value > 0) catches
               // NaN along with zero and negative numbers, and the upper limit also refuses
               // infinity.
               if (text.empty() || *end != '\0' || !(value > 0) || value > 1e6) {
                   throw CLI::ValidationError(
                       "--speed", "'" + text + "' is not 'max' or a factor above 0 (1, 10, 0.5)");
               }
               speed = value;
           },
           "1 plays at the captured pace, 10 ten times faster, max as fast as it goes")
        ->type_name("1|N|max")
        ->default_str("1")
        ->type_size(1);
}

// Each occurrence takes one SRC=ADDR word.
void add_map(CLI::App& app, std::map<std::uint32_t, std::uint32_t>& map) {
    app.add_option_function<std::vector<std::string>>(
           "--map",
           [&map](const std::vector<std::string>& words) {
               for (const std::string& word : words) {
                   const auto equals = word.find('=');
                   // Without '=' the position is npos and substr takes the whole word as the
                   // source; the address is then empty, so the word is refused below even if it is
                   // a valid address.
                   const auto source = parse_ipv4(word.substr(0, equals));
                   const auto address =
                       equals == std::string::npos ? std::nullopt
                                                   : parse_ipv4(word.substr(equals + 1));
                   if (!source || !address) {
                       throw CLI::ValidationError(
                           "--map", "'" + word + "' is not SRC=ADDR (two IPv4 addresses)");
                   }
                   // When a source is given twice, the later address wins.
                   map[*source] = *address;
               }
           },
           "play the captured sender SRC from ADDR, not the next of 127.0.0.2 upward; "
           "repeatable")
        ->type_name("SRC=ADDR")
        ->type_size(1)
        ->allow_extra_args(false);
}

}  // namespace

Subcommand add_replay(CLI::App& app) {
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* replay = app.add_subcommand(
        "replay",
        "Send the UDP datagrams that devices sent in a capture (pcap or pcapng; Ethernet, Linux "
        "cooked or raw IPv4) to a host, exactly as captured, malformed ones included; what the "
        "captured host sent is left out. Each captured sender is played from its own address, "
        "127.0.0.2 upward. Prints a summary on standard error.");
    replay->add_option("FILE", options->path, "the capture file to read")->required();
    add_ipv4(*replay, "--host", options->host_ip, "the host's address, where the datagrams go");
    add_port(*replay, "--port", options->port,
             "the host's port; the devices send from it too")
        ->required();
    add_port(*replay, "--from-port", options->from_port,
             "replay only the datagrams captured going to this port (default: every one)");
    add_ipv4_list(*replay, "--host-address", options->host_addresses,
                  "the captured host, whose own datagrams are left out (default: the address "
                  "that took datagrams from the most senders); repeatable");
    add_ipv4_networks(*replay, "--from", options->from,
                      "replay only what senders in ADDR[/BITS] sent; repeatable");
    add_ipv4_networks(*replay, "--exclude", options->exclude,
                      "leave out what senders in ADDR[/BITS] sent; repeatable");
    add_map(*replay, options->map);
    add_speed(*replay, options->speed);
    add_count(*replay, "--loop", options->loops, 1, UINT64_MAX, "play the capture this many times")
        ->default_str("1");
    add_duration(*replay, "--duration,--seconds", options->seconds, "end after this long");
    replay->add_flag("--json", options->json, "one JSON object a line");
    return {replay, [options] { return Replay(*options).run(); }};
}

}  // namespace nodra::tools
