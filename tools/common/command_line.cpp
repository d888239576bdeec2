/*
 * Turns argument text into checked numbers and addresses, prints results, and runs a tool's own
 * function under one set of exit codes. The readers throw UsageError for text they refuse, and
 * tool_main() catches it around run(), so a reader called inside run() needs no handling there.
 * Other exceptions pass through tool_main().
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "frame_text.h"

namespace nodra::tools {

unsigned long whole_number(const std::string& text, unsigned long low, unsigned long high,
                           const std::string& option) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the value, so a leading one is refused here. `end`
    // has to reach the terminator: "12x" stops at the x.
    if (text.empty() || *end != '\0' || text[0] == '-' || value < low || value > high) {
        throw UsageError{option + " takes a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high)};
    }
    return value;
}

double positive_number(const std::string& text, double high, const std::string& option) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The range is tested as a negation so that NaN, which strtod reads from "nan" and which fails
    // both comparisons, is refused too.
    if (text.empty() || *end != '\0' || !(value > 0 && value <= high)) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", high);
        throw UsageError{option + " takes a number above 0, at most " + limit};
    }
    return value;
}

std::uint32_t ipv4_argument(const std::string& text) {
    return required(parse_ipv4(text), "an IPv4 address: " + text);
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string address_text(std::uint32_t ip, std::uint16_t port) {
    return ipv4_text(ip) + ":" + std::to_string(port);
}

std::string error_text(int code) {
    return std::system_category().message(code) + " (error " + std::to_string(code) + ")";
}

int tool_main(const char* name, const char* usage, int argc, char** argv,
              int (*run)(const std::vector<std::string>& arguments)) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help is looked for before run() starts, so it wins even when another argument is wrong.
    for (const std::string& argument : arguments) {
        if (argument == "--help") {
            std::printf("%s %s\n\n%s", name, NODRA_VERSION, usage);
            return 0;
        }
    }
    try {
        return run(arguments);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\n\n%s", name, error.message.c_str(), usage);
        return 2;
    }
}

}  // namespace nodra::tools
