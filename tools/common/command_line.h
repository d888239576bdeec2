// What the command-line tools share around their own options: reading numbers and addresses,
// printing lines as they happen, and the help and usage-error conventions.
#ifndef NODRA_TOOLS_COMMAND_LINE_H
#define NODRA_TOOLS_COMMAND_LINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodra::tools {

// A command line that cannot be followed; tool_main() reports it with the usage text.
struct UsageError {
    std::string message;
};

unsigned long whole_number(const std::string& text, unsigned long low, unsigned long high,
                           const std::string& option);
double positive_number(const std::string& text, double high, const std::string& option);
std::uint32_t ipv4_argument(const std::string& text);

// The value, or a UsageError saying the text is "not <what>".
template <typename T>
T required(const std::optional<T>& value, const std::string& what) {
    if (!value) {
        throw UsageError{"not " + what};
    }
    return *value;
}

// Writes the line and flushes it, so that a pipe reading the tool sees each line at once.
void print_line(const std::string& line);

// "127.0.0.1:40000".
std::string address_text(std::uint32_t ip, std::uint16_t port);

// The platform's text for an error code of the operating-system layer.
std::string error_text(int code);

// Runs a tool: `--help` anywhere prints the name, the library version and `usage`; otherwise
// run(arguments after the program name). A UsageError is printed with the usage text on
// standard error and gives exit code 2.
int tool_main(const char* name, const char* usage, int argc, char** argv,
              int (*run)(const std::vector<std::string>& arguments));

}  // namespace nodra::tools

#endif
