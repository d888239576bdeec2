// nodra-host: a host on the command line, written against the library's public interface only.
// It opens a session, prints every frame the session takes, and sends online checks and
// registration acknowledgements on request.
#include <nodra/nodra_interface.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "frame_text.h"

namespace {

using namespace nodra::tools;

constexpr const char* kUsage =
    "A nodra host on the command line: opens a session and prints every frame it takes.\n"
    "\n"
    "usage:\n"
    "  nodra-host --port N [options]\n"
    "\n"
    "options:\n"
    "  --port N                UDP port of the session (required)\n"
    "  --local ADDR            address the session binds (default 127.0.0.1)\n"
    "  --high H                byte ORed into the top of every device address (default 0)\n"
    "  --online-check DEVICE   once open, sends an online check to DEVICE\n"
    "  --reg-ack DEVICE,VALUE,CODE\n"
    "                          once open, sends a registration acknowledgement; VALUE is 8\n"
    "                          hex digits, CODE 2\n"
    "  --seconds S             closes the session after S seconds (default 600)\n"
    "  --help                  prints this text\n"
    "\n"
    "DEVICE is written as an address, a.b.c.d. --online-check and --reg-ack may be given\n"
    "several times; the messages go out in that order.\n"
    "examples:\n"
    "  nodra-host --port 40000\n"
    "  nodra-host --port 40000 --seconds 5 --online-check 127.0.0.2\n"
    "  nodra-host --port 40000 --reg-ack 127.0.0.2,11223344,01\n";

// One message asked for on the command line, kept until the session is open. The reg_ack flag
// picks the call that send makes; value and code matter just for a registration acknowledgement
// and are zero for an online check.
struct Message {
    bool reg_ack;
    std::uint32_t device;
    std::uint32_t value;
    std::uint8_t code;
};

struct Options {
    std::uint32_t local_ip = 0x7F000001;
    // Zero stands for "not given": --port accepts 1 to 65535, so parse can test for zero after the
    // loop.
    std::uint16_t port = 0;
    std::uint8_t high = 0;
    double seconds = 600;
    std::vector<Message> messages;
};

// DEVICE,VALUE,CODE.
Message reg_ack_argument(const std::string& text) {
    const std::size_t first = text.find(',');
    // A missing first comma is passed on as npos, from which find finds nothing, so the one test
    // below covers text with no comma and text with one comma alike.
    const std::size_t second = text.find(',', first == std::string::npos ? first : first + 1);
    if (second == std::string::npos) {
        throw UsageError{"--reg-ack takes DEVICE,VALUE,CODE"};
    }
    const std::string value_text = text.substr(first + 1, second - first - 1);
    const std::string code_text = text.substr(second + 1);
    const Bytes value = required(parse_hex_bytes(value_text), "hex bytes: " + value_text);
    const Bytes code = required(parse_hex_bytes(code_text), "hex bytes: " + code_text);
    if (value.size() != 4 || code.size() != 1) {
        throw UsageError{"--reg-ack takes a 4-byte VALUE and a 1-byte CODE"};
    }
    // The first byte written becomes the most significant, so 11223344 gives 0x11223344. Each byte
    // is widened to 32 unsigned bits before its shift, because a first byte of 80 or more would
    // otherwise reach the sign bit of an int.
    const std::uint32_t value_number = std::uint32_t{value[0]} << 24 |
                                       std::uint32_t{value[1]} << 16 |
                                       std::uint32_t{value[2]} << 8 | value[3];
    return {true, ipv4_argument(text.substr(0, first)), value_number, code[0]};
}

// Reads the arguments as pairs of option and value. A repeated option overwrites the earlier one,
// except --online-check and --reg-ack, which append to one list and so keep their common order.
Options parse(const std::vector<std::string>& argv) {
    Options options;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // This runs before the name is looked up, so an unknown option in last place is reported
        // as needing a value, and a word without leading dashes in an option's place as
        // unexpected.
        if (i + 1 >= argv.size() || arg.rfind("--", 0) != 0) {
            throw UsageError{arg.rfind("--", 0) == 0 ? arg + " needs a value"
                                                     : "unexpected argument " + arg};
        }
        // Steps onto the value, and the loop's own increment then moves past it. The value is
        // taken as it stands, even if it begins with dashes.
        const std::string& value = argv[++i];
        if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(whole_number(value, 1, 65535, arg));
        } else if (arg == "--local") {
            options.local_ip = ipv4_argument(value);
        } else if (arg == "--high") {
            options.high = static_cast<std::uint8_t>(whole_number(value, 0, 255, arg));
        } else if (arg == "--online-check") {
            options.messages.push_back({false, ipv4_argument(value), 0, 0});
        } else if (arg == "--reg-ack") {
            options.messages.push_back(reg_ack_argument(value));
        } else if (arg == "--seconds") {
            // The upper limit is 604800 seconds, one week.
            options.seconds = positive_number(value, 7 * 86400, arg);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    if (options.port == 0) {
        throw UsageError{"--port is required"};
    }
    return options;
}

// The session's callback, on its worker thread; the payload is valid only during the call.
void print_frame(std::uint16_t command, void* payload, std::uint32_t length,
                 std::uint32_t localIP) {
    const nodra::Frame frame{command, static_cast<const std::uint8_t*>(payload), length, 0, 0};
    print_line("frame on " + ipv4_text(localIP) + ": " + describe_message(frame));
}

// Sends the message and says how it went; false when the send failed.
bool send(CNodraInterface& host, const Message& message) {
    // Both calls give a byte count on success; zero and negative results are treated alike as a
    // failed send.
    const std::int32_t sent = message.reg_ack
                                  ? host.SendRegACK(message.device, message.value, message.code)
                                  : host.SendOnLineCheck(message.device);
    print_line(std::string(message.reg_ack ? "registration acknowledgement" : "online check") +
               " to device " + ipv4_text(message.device) + ": " +
               (sent > 0 ? "sent " + std::to_string(sent) + " bytes" : "send failed"));
    return sent > 0;
}

int run(const std::vector<std::string>& arguments) {
    const Options options = parse(arguments);
    CNodraInterface host;
    // The callback is set before the session opens, so that a frame arriving at once already finds
    // it in place.
    host.SetCallBackFn(print_frame);
    if (host.OpenSocket(options.local_ip, options.port, options.high) != 1) {
        std::fprintf(stderr, "nodra-host: cannot open a session on %s\n",
                     address_text(options.local_ip, options.port).c_str());
        return 1;
    }
    print_line("session open on " + address_text(options.local_ip, options.port));
    bool all_sent = true;
    for (const Message& message : options.messages) {
        // The call stands left of && so that it is made even after an earlier failure; the other
        // way round, the first failed send would suppress the messages after it.
        all_sent = send(host, message) && all_sent;
    }
    // Frames are printed from the worker thread while this thread sleeps, so host has to stay
    // alive until the sleep ends. A failed send does not shorten the wait; it shows in the exit
    // code.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    return all_sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return tool_main("nodra-host", kUsage, argc, argv, run); }
