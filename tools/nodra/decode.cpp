// nodra decode: checks datagrams given as hex, on the command line or on standard input (or
// one datagram of raw bytes there), by the library's own rules, and names the rule that
// rejected each one.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "frame_text.h"
#include "output.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

// Exit codes: every datagram accepted, one rejected, input that is not datagrams.
constexpr int kAllAccepted = 0;
constexpr int kSomeRejected = 1;
constexpr int kBadInput = 2;

struct DecodeOptions {
    std::vector<Bytes> datagrams;
    bool from_input = false;  // `-`, or no datagram given
    bool raw = false;
    bool json = false;
};

// Prints the verdict on one datagram; true when it was accepted.
bool decode(const Bytes& datagram, bool json) {
    if (json) {
        JsonObject object = json_event(WallClock::now(), "decoded");
        add_datagram_json(object, datagram.data(), datagram.size());
        print_line(object.text());
    } else {
        print_line(describe_datagram(datagram.data(), datagram.size()));
    }
    Frame frame{};
    return check_datagram(datagram.data(), datagram.size(), frame) == Verdict::kAccepted;
}

int decode_all(const std::vector<Bytes>& datagrams, bool json) {
    bool all_accepted = true;
    for (const Bytes& datagram : datagrams) {
        all_accepted = decode(datagram, json) && all_accepted;
    }
    return all_accepted ? kAllAccepted : kSomeRejected;
}

// Every line of standard input that is not blank is one datagram in hex. A line that is not
// hex is said on standard error and makes the exit code 2; the others are still decoded.
int decode_lines(bool json) {
    int status = kAllAccepted;
    std::size_t number = 0;
    for (std::string line; std::getline(std::cin, line);) {
        ++number;
        const DatagramLine read = read_datagram_line(line);
        if (read.kind == DatagramLine::kBlank) {
            continue;
        }
        if (read.kind == DatagramLine::kNotHex) {
            print_error("nodra decode: line " + std::to_string(number) +
                        " is not hex bytes (0a000102, 0a:00:01:02 or 0a 00 01 02)");
            status = kBadInput;
            continue;
        }
        if (!decode(read.bytes, json) && status == kAllAccepted) {
            status = kSomeRejected;
        }
    }
    return status;
}

int run_decode(const DecodeOptions& options) {
    if (!options.from_input) {
        return decode_all(options.datagrams, options.json);
    }
    if (!options.raw) {
        return decode_lines(options.json);
    }
    const std::optional<Bytes> datagram = read_binary_input(stdin);
    if (!datagram) {
        print_error("nodra decode: cannot read standard input");
        return 1;
    }
    return decode_all({*datagram}, options.json);
}

}  // namespace

Subcommand add_decode(CLI::App& app) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* decode = app.add_subcommand(
        "decode",
        "Check and decode datagrams given as hex, or one a line on standard input ('-' or no "
        "HEX), by the library's rules; names the rule that rejected each one. Exit 1 when any "
        "was rejected.");
    decode->add_option_function<std::vector<std::string>>(
        "HEX",
        [options](const std::vector<std::string>& words) {
            for (const std::string& word : words) {
                if (word == "-") {
                    options->from_input = true;
                } else {
                    options->datagrams.push_back(hex_word(word, "HEX"));
                }
            }
        },
        "a datagram in hex: 0a000102, 0a:00:01:02 or \"0a 00 01 02\"; - for standard input")
        ->type_name("");
    decode->add_flag("--raw", options->raw,
                     "standard input is one datagram of raw bytes, not hex lines");
    decode->add_flag("--json", options->json, "one JSON object a line");
    return {decode, [options] {
                if (options->from_input && !options->datagrams.empty()) {
                    return usage_error("nodra decode", "- goes alone, without HEX");
                }
                if (options->raw && !options->datagrams.empty()) {
                    return usage_error("nodra decode", "--raw reads standard input, without HEX");
                }
                options->from_input = options->datagrams.empty();
                return run_decode(*options);
            }};
}

}  // namespace nodra::tools
