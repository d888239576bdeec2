// nodra send: one datagram from a device's address, bound like a device on --local and --port
// so that a reply can reach it: a well-formed frame, or any bytes.
#include <CLI/CLI.hpp>

#include <memory>

#include "endpoint.h"
#include "frame_text.h"
#include "output.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

// Sends one datagram and reports it. Parsing fills a SendOptions, the callback that add_send
// returns picks the bytes from it, and run_send opens the endpoint, sends, and hands the same
// bytes to print_sent. The report comes last, so a failed open or send prints only an error and
// gives exit code 1.
struct SendOptions {
    std::uint32_t local_ip = kLoopbackDevice;
    std::uint32_t host_ip = kLoopbackHost;
    std::uint16_t port = 0;
    bool json = false;
    FrameArgument frame;
    Bytes raw;
};

void print_sent(const SendOptions& options, const Bytes& datagram) {
    const auto now = WallClock::now();
    if (options.json) {
        JsonObject object = json_event(now, "sent");
        object.add("local_ip", ipv4_text(options.local_ip))
            .add("local_port", std::uint64_t{options.port})
            .add("destination_ip", ipv4_text(options.host_ip))
            .add("destination_port", std::uint64_t{options.port});
        add_datagram_json(object, datagram.data(), datagram.size());
        print_line(object.text());
        return;
    }
    print_line(clock_text(now) + " sent " + byte_count(datagram.size()) + " from " +
               address_text(options.local_ip, options.port) + " to " +
               address_text(options.host_ip, options.port) +
               (datagram.empty() ? "" : ": " + hex_bytes(datagram.data(), datagram.size())));
    print_line("  " + describe_datagram(datagram.data(), datagram.size()));
}

int run_send(const SendOptions& options, const Bytes& datagram) {
    Endpoint endpoint;
    if (const std::string error = endpoint.open(options.local_ip, options.port); !error.empty()) {
        print_error("nodra send: " + error);
        return 1;
    }
    // Takes no port: the one given to open() serves both ends, which is why the reports show
    // options.port twice.
    if (const std::string error = endpoint.send(options.host_ip, datagram); !error.empty()) {
        print_error("nodra send: cannot send to " + address_text(options.host_ip, options.port) +
                    ": " + error);
        return 1;
    }
    print_sent(options, datagram);
    return 0;
}

}  // namespace

Subcommand add_send(CLI::App& app) {
    // Shared, because parsing writes into these fields after this function has returned; the
    // callback's copy keeps them alive until it runs.
    auto options = std::make_shared<SendOptions>();
    CLI::App* send = app.add_subcommand(
        "send",
        "Send one datagram from a device address to the host: a well-formed frame (frame "
        "COMMAND [HEX]) or any bytes (raw HEX). Prints the exact bytes and how the library "
        "takes them.");
    // Must come before the subcommands are added, as they inherit it on creation. It lets send's
    // own options follow them, as in "send raw 01 --port 9000".
    send->fallthrough();
    send->require_subcommand(1);
    add_ipv4(*send, "--local", options->local_ip, "the device address to send from");
    add_ipv4(*send, "--host", options->host_ip, "the host's address");
    add_port(*send, "--port", options->port, "the session's port, sent from and to")->required();
    send->add_flag("--json", options->json, "print a JSON object instead");

    CLI::App* frame = send->add_subcommand("frame", "a frame of this command and payload");
    add_frame_positionals(*frame, options->frame);
    CLI::App* raw = send->add_subcommand("raw", "the bytes as they are, frame or not");
    add_hex_bytes(*raw, "HEX", options->raw, "the datagram, hex bytes")->required()->type_name("");
    // Exactly one subcommand is required, so if frame was not parsed, raw was. The choice waits
    // until the callback runs, when parsing is done.
    return {send, [options, frame] {
                return run_send(*options, frame->parsed() ? options->frame.encoded() : options->raw);
            }};
}

}  // namespace nodra::tools
