// nodra-device: a simulated device, for testing a host without hardware. It binds a local
// address and port, sends frames (or any bytes) to the host on the same port number, and in
// listen mode prints every datagram that arrives, decoded, optionally answering each frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "command_line.h"
#include "frame_text.h"
#include "protocol/frame.h"
#include "transport/os.h"

namespace {

using namespace nodra::tools;
using Clock = std::chrono::steady_clock;

// The defaults named in this text are separate literals in Options, so a change to one needs the
// same change in the other.
constexpr const char* kUsage =
    "A simulated nodra device, for testing a host without hardware.\n"
    "\n"
    "usage:\n"
    "  nodra-device --port N [options] send <command hex> [payload hex]\n"
    "  nodra-device --port N [options] raw <datagram hex>\n"
    "  nodra-device --port N [options] listen\n"
    "\n"
    "  send    sends one frame to the host\n"
    "  raw     sends the bytes as they are, frame or not, to see how the host takes them\n"
    "  listen  prints every datagram that arrives: command, length, payload, checksum and\n"
    "          the fields of the online check and the registration acknowledgement\n"
    "\n"
    "options:\n"
    "  --port N             UDP port of this device and of the host (required)\n"
    "  --local ADDR         address this device binds (default 127.0.0.2)\n"
    "  --host ADDR          address datagrams are sent to (default 127.0.0.1)\n"
    "  --repeat N           send, raw: send N times (default 1)\n"
    "  --rate R             send, raw: R datagrams a second when repeating (default 10)\n"
    "  --count N            listen: stop after N datagrams (default: no limit)\n"
    "  --seconds S          listen: stop after S seconds (default 600)\n"
    "  --answer CMD         listen: answer every frame with a frame of this command, sent to\n"
    "                       the address it came from\n"
    "  --answer-payload HEX listen: the payload of the answer (default none)\n"
    "  --help               prints this text\n"
    "\n"
    "Hex bytes may be written 0a000102, 0a:00:01:02 or \"0a 00 01 02\".\n"
    "examples:\n"
    "  nodra-device --port 40000 send 0101 0a000102\n"
    "  nodra-device --port 40000 --repeat 100 --rate 50 send 1234 010203\n"
    "  nodra-device --port 40000 raw 1112340003010203e403\n"
    "  nodra-device --port 40000 --count 5 --answer 0101 listen\n";

// Filled and checked by parse(), and read-only afterwards. `datagram` is built for send and raw,
// `answer` whenever --answer is given.
struct Options {
    std::string mode;
    std::vector<std::string> arguments;  // after the mode
    std::uint32_t local_ip = 0x7F000002;
    std::uint32_t host_ip = 0x7F000001;
    std::uint16_t port = 0;
    unsigned long repeat = 1;
    double rate = 10;
    unsigned long count = 0;  // 0: no limit
    double seconds = 600;
    std::optional<std::uint16_t> answer_command;
    std::optional<Bytes> answer_payload;
    Bytes datagram;  // what send and raw send
    Bytes answer;    // listen: the frame to answer with; empty for none
};

Bytes frame_bytes(std::uint16_t command, const Bytes& payload) {
    // Checked before the buffer is sized and encoded into; the error reaches the user as a usage
    // error, like a mistyped option.
    if (payload.size() > nodra::MAX_PAYLOAD_SIZE) {
        throw UsageError{"a payload is longer than a frame can carry"};
    }
    Bytes frame(payload.size() + nodra::FRAME_OVERHEAD);
    nodra::encode_frame_into(command, payload.data(), payload.size(), frame.data());
    return frame;
}

// The frame to send, or for raw the bytes as given.
Bytes datagram_of(const Options& options) {
    const auto& args = options.arguments;
    // raw skips the frame encoder and its size limit, so that malformed frames can be sent on
    // purpose.
    if (options.mode == "raw") {
        if (args.size() != 1) {
            throw UsageError{"raw takes one argument, the datagram in hex"};
        }
        return required(parse_hex_bytes(args[0]), "hex bytes: " + args[0]);
    }
    if (args.empty() || args.size() > 2) {
        throw UsageError{"send takes a command and an optional payload, both in hex"};
    }
    // Everything that is not raw is taken as send here; parse() has ruled out other modes before
    // the call.
    const auto command = required(parse_command(args[0]), "a command: " + args[0]);
    const Bytes payload =
        args.size() == 2 ? required(parse_hex_bytes(args[1]), "hex bytes: " + args[1])
                         : Bytes{};
    return frame_bytes(command, payload);
}

// Options and plain arguments may come in any order: the first plain one is the mode and the rest
// are its arguments. In "--port 40000 send 0101 0a000102" the option takes 40000, the mode becomes
// send, and two arguments remain. The list must not start with the program's name, which would be
// taken as the mode.
Options parse(const std::vector<std::string>& argv) {
    Options options;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (options.mode.empty()) {
                options.mode = arg;
            } else {
                options.arguments.push_back(arg);
            }
            continue;
        }
        // Every option handled here takes a value, so one at the end of the line is an error. The
        // value is taken whatever it looks like, even if it starts with "--".
        if (i + 1 >= argv.size()) {
            throw UsageError{arg + " needs a value"};
        }
        const std::string& value = argv[++i];
        if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(whole_number(value, 1, 65535, arg));
        } else if (arg == "--local") {
            options.local_ip = ipv4_argument(value);
        } else if (arg == "--host") {
            options.host_ip = ipv4_argument(value);
        } else if (arg == "--repeat") {
            options.repeat = whole_number(value, 1, 1000000, arg);
        } else if (arg == "--rate") {
            options.rate = positive_number(value, 100000, arg);
        } else if (arg == "--count") {
            // The lower bound of 1 keeps 0 free to mean no limit.
            options.count = whole_number(value, 1, 1000000000, arg);
        } else if (arg == "--seconds") {
            options.seconds = positive_number(value, 7 * 86400, arg);
        } else if (arg == "--answer") {
            options.answer_command =
                required(parse_command(value), "a command: " + value);
        } else if (arg == "--answer-payload") {
            options.answer_payload =
                required(parse_hex_bytes(value), "hex bytes: " + value);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    if (options.mode != "send" && options.mode != "raw" && options.mode != "listen") {
        throw UsageError{options.mode.empty() ? "no mode given" : "unknown mode " + options.mode};
    }
    // 0 is outside the range given for --port, so it can only mean that the option was missing.
    if (options.port == 0) {
        throw UsageError{"--port is required"};
    }
    if (options.mode == "listen" && !options.arguments.empty()) {
        throw UsageError{"listen takes no arguments"};
    }
    if (options.answer_payload && !options.answer_command) {
        throw UsageError{"--answer-payload goes with --answer"};
    }
    // Built once, before any socket is opened, so an answer payload that is too long stops the
    // program at the start and not at the first frame that arrives.
    if (options.answer_command) {
        options.answer =
            frame_bytes(*options.answer_command, options.answer_payload.value_or(Bytes{}));
    }
    // Comes after the mode check, because datagram_of() relies on it.
    if (options.mode != "listen") {
        options.datagram = datagram_of(options);
    }
    return options;
}

// One bound UDP socket through the library's operating-system layer.
class Endpoint {
public:
    // Paired with stop_sockets() in the destructor; copying is deleted so that each start has one
    // stop and the socket has one owner.
    Endpoint() { nodra::os::start_sockets(); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    // Releases in the reverse order of creation: the waker was made for the socket, and the socket
    // needs the socket layer. It also runs when open() has failed part of the way.
    ~Endpoint() {
        nodra::os::destroy_waker(waker_);
        nodra::os::close_socket(socket_);
        nodra::os::stop_sockets();
    }

    // Empty, or what went wrong.
    std::string open(std::uint32_t ip, std::uint16_t port) {
        // Kept for send(), which uses the same number as the destination port.
        port_ = port;
        socket_ = nodra::os::open_udp_socket();
        if (socket_ == nodra::os::kNoSocket) {
            return "cannot open a UDP socket";
        }
        nodra::os::configure_socket(socket_, 1 << 20);
        if (const int error = nodra::os::bind_socket(socket_, ip, port); error != 0) {
            return "cannot bind " + address_text(ip, port) + ": " + error_text(error);
        }
        if (const int error = nodra::os::create_waker(socket_, &waker_); error != 0) {
            return "cannot wait for datagrams: " + error_text(error);
        }
        return {};
    }

    // True only when the system took the whole datagram. open() must have succeeded first, as the
    // socket and the port come from it.
    bool send(std::uint32_t ip, const Bytes& bytes) const {
        const auto length = static_cast<std::int32_t>(bytes.size());
        return nodra::os::send_datagram(socket_, ip, port_, bytes.data(), length) == length;
    }

    // The next datagram and its sender, or nothing after timeout_ms.
    std::optional<std::pair<Bytes, std::uint32_t>> receive(int timeout_ms) {
        // A result other than kReadable, and a receive that does not yield exactly one datagram,
        // both come back as nothing; the caller cannot tell them from a timeout and just tries
        // again.
        if (nodra::os::wait_readable(socket_, *waker_, timeout_ms) !=
            nodra::os::WaitResult::kReadable) {
            return std::nullopt;
        }
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is not cut
        // short.
        Bytes buffer(65536);
        nodra::os::ReceiveSlot slot{buffer.data(), buffer.size(), 0, 0, false};
        if (nodra::os::receive_datagrams(socket_, &slot, 1) != 1) {
            return std::nullopt;
        }
        // Shrinks the buffer to what arrived. An empty datagram gives empty bytes, which is still
        // a datagram and differs from returning nothing.
        buffer.resize(static_cast<std::size_t>(slot.length));
        return std::make_pair(std::move(buffer), slot.source_ip);
    }

private:
    nodra::os::Socket socket_ = nodra::os::kNoSocket;
    nodra::os::Waker* waker_ = nullptr;
    std::uint16_t port_ = 0;
};

// Sends the same bytes `repeat` times. A failed send is counted and the loop goes on; one failure
// is enough to make the exit status 1.
int send_mode(const Options& options, const Endpoint& endpoint) {
    const auto interval = std::chrono::duration<double>(1.0 / options.rate);
    const auto start = Clock::now();
    unsigned long failed = 0;
    for (unsigned long i = 0; i < options.repeat; ++i) {
        if (i > 0) {
            // Each send is timed from the start, not from the send before, so delays do not add
            // up: at 50 a second, number 3 is due 60 ms after the start. A send that is already
            // late goes out at once, and the run catches up.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                      interval * static_cast<double>(i)));
        }
        if (!endpoint.send(options.host_ip, options.datagram)) {
            ++failed;
        }
    }
    print_line("sent " + std::to_string(options.repeat - failed) + " of " +
               std::to_string(options.repeat) + " to " +
               address_text(options.host_ip, options.port) + ": " +
               hex_bytes(options.datagram.data(), options.datagram.size()));
    print_line("  " +
               describe_datagram(options.datagram.data(), options.datagram.size()));
    return failed == 0 ? 0 : 1;
}

// Runs until `count` datagrams have come or the time is up, whichever is first. The status is 0
// either way, even when nothing arrived.
int listen_mode(const Options& options, Endpoint& endpoint) {
    print_line("listening on " + address_text(options.local_ip, options.port));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.seconds));
    unsigned long received = 0;
    while ((options.count == 0 || received < options.count) && Clock::now() < deadline) {
        // Rounded up, because 0.4 ms left would otherwise become a wait of 0 and the loop would
        // spin until the deadline. One wait is at most a minute: with 600 seconds left it asks for
        // 60000 ms, gets nothing, and goes round again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const auto datagram =
            endpoint.receive(static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (!datagram) {
            continue;
        }
        // Counted before decoding, so datagrams that are not valid frames use up --count as well.
        ++received;
        // These refer into `datagram`, which lives until the end of this pass.
        const auto& [bytes, source] = *datagram;
        print_line("from " + ipv4_text(source) + ": " +
                   describe_datagram(bytes.data(), bytes.size()));
        nodra::Frame frame{};
        const Bytes& answer = options.answer;
        // Only a datagram that accept_frame() takes is answered; the decoded frame itself is not
        // used. The answer goes to the sender's address but to this device's own port number,
        // whatever port the datagram came from.
        if (!answer.empty() && nodra::accept_frame(bytes.data(), bytes.size(), frame)) {
            print_line(
                std::string(endpoint.send(source, answer) ? "answered " : "could not answer ") +
                address_text(source, options.port) + ": " +
                hex_bytes(answer.data(), answer.size()));
        }
    }
    print_line("received " + std::to_string(received) + " datagrams");
    return 0;
}

// Parsing comes first, so a usage error is thrown before a socket exists. The endpoint lives until
// this function returns, which closes it on the early return too.
int run(const std::vector<std::string>& arguments) {
    const Options options = parse(arguments);
    Endpoint endpoint;
    const std::string error = endpoint.open(options.local_ip, options.port);
    if (!error.empty()) {
        std::fprintf(stderr, "nodra-device: %s\n", error.c_str());
        return 1;
    }
    return options.mode == "listen" ? listen_mode(options, endpoint) : send_mode(options, endpoint);
}

}  // namespace

int main(int argc, char** argv) { return tool_main("nodra-device", kUsage, argc, argv, run); }
