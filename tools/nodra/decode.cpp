// nodra decode: checks datagrams given as hex, by the library's own rules, and names the rule
// that rejected each one.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "frame_text.h"
#include "output.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

struct DecodeOptions {
    std::vector<Bytes> datagrams;
    bool json = false;
};

// Prints the verdict on one datagram; true when it was accepted.
bool decode(const Bytes& datagram, bool json) {
    if (json) {
        JsonObject object;
        add_datagram_json(object, datagram.data(), datagram.size());
        print_line(object.text());
    } else {
        print_line(describe_datagram(datagram.data(), datagram.size()));
    }
    Frame frame{};
    return check_datagram(datagram.data(), datagram.size(), frame) == Verdict::kAccepted;
}

// Every line of standard input that is not blank is one datagram.
int decode_input(bool json) {
    bool all_accepted = true;
    std::size_t number = 0;
    for (std::string line; std::getline(std::cin, line);) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        line.erase(line.find_last_not_of(" \t\r") + 1);
        const auto datagram = parse_hex_bytes(line.substr(line.find_first_not_of(" \t")));
        if (!datagram) {
            print_error("nodra decode: line " + std::to_string(number) + " is not hex bytes");
            all_accepted = false;
            continue;
        }
        all_accepted = decode(*datagram, json) && all_accepted;
    }
    return all_accepted ? 0 : 1;
}

int run_decode(const DecodeOptions& options) {
    if (options.datagrams.empty()) {
        return decode_input(options.json);
    }
    bool all_accepted = true;
    for (const Bytes& datagram : options.datagrams) {
        all_accepted = decode(datagram, options.json) && all_accepted;
    }
    return all_accepted ? 0 : 1;
}

}  // namespace

Subcommand add_decode(CLI::App& app) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* decode = app.add_subcommand(
        "decode",
        "Check and decode datagrams given as hex, or one a line on standard input, by the "
        "library's rules; names the rule that rejected each one. Exit 1 when any was rejected.");
    decode->add_option_function<std::vector<std::string>>(
        "HEX",
        [options](const std::vector<std::string>& words) {
            for (const std::string& word : words) {
                options->datagrams.push_back(hex_word(word, "HEX"));
            }
        },
        "a datagram in hex: 0a000102, 0a:00:01:02 or \"0a 00 01 02\"")
        ->type_name("");
    decode->add_flag("--json", options->json, "one JSON object a line");
    return {decode, [options] { return run_decode(*options); }};
}

}  // namespace nodra::tools
