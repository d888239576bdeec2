// The tools' options on CLI11, one kind of value each with one syntax everywhere, and the one
// way a command line is run: help and version on standard output with exit 0, a usage error as
// one line and one hint line on standard error with exit 2.
#ifndef NODRA_TOOLS_CLI_OPTIONS_H
#define NODRA_TOOLS_CLI_OPTIONS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame_text.h"
#include "input_text.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nodra::tools {

// The bytes `text` spells in hex; a usage error naming `name` when it spells none.
Bytes hex_word(const std::string& text, const std::string& name);

// Each adds an option that stores into `value` when it is given; --help shows the value it
// holds now as the default.
CLI::Option* add_ipv4(CLI::App& app, const std::string& name, std::uint32_t& value,
                      const std::string& help);
// Repeatable: each address given is added to `values`.
CLI::Option* add_ipv4_list(CLI::App& app, const std::string& name,
                           std::vector<std::uint32_t>& values, const std::string& help);
// Repeatable: each network given (ADDR or ADDR/BITS) is added to `values`.
CLI::Option* add_ipv4_networks(CLI::App& app, const std::string& name,
                               std::vector<Ipv4Network>& values, const std::string& help);
CLI::Option* add_port(CLI::App& app, const std::string& name, std::uint16_t& value,
                      const std::string& help);
CLI::Option* add_count(CLI::App& app, const std::string& name, std::uint64_t& value,
                       std::uint64_t low, std::uint64_t high, const std::string& help);
CLI::Option* add_duration(CLI::App& app, const std::string& name,
                          std::optional<std::chrono::milliseconds>& value,
                          const std::string& help);
// A duration above 0, for what repeats.
CLI::Option* add_interval(CLI::App& app, const std::string& name,
                          std::optional<std::chrono::milliseconds>& value,
                          const std::string& help);
CLI::Option* add_hex(CLI::App& app, const std::string& name, std::uint32_t& value,
                     std::uint32_t max, const std::string& help);
CLI::Option* add_command(CLI::App& app, const std::string& name,
                         std::optional<std::uint16_t>& value, const std::string& help);
// COMMAND [HEX]: two words, the payload optional.
CLI::Option* add_frame(CLI::App& app, const std::string& name,
                       std::optional<FrameArgument>& value, const std::string& help);
// The same words as positionals: COMMAND, then HEX, optional.
void add_frame_positionals(CLI::App& app, FrameArgument& value);
CLI::Option* add_hex_bytes(CLI::App& app, const std::string& name, Bytes& value,
                           const std::string& help);

// A subcommand and what runs when it was chosen.
struct Subcommand {
    CLI::App* app;
    std::function<int()> run;
};

// Prints "<path>: <message>" and the hint to run --help; returns 2, the exit code for it.
int usage_error(const std::string& path, const std::string& message);

// Parses the command line and runs the chosen subcommand; returns the exit code.
int run_command_line(CLI::App& app, const std::vector<Subcommand>& subcommands, int argc,
                     char** argv);

}  // namespace nodra::tools

#endif
