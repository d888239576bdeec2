// How the tools print: whole lines, each flushed at once (a pipe reading a tool sees every line
// as it happens), from any thread; times for the two kinds of output; JSON Lines objects.
#ifndef NODRA_TOOLS_OUTPUT_H
#define NODRA_TOOLS_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nodra::tools {

using WallClock = std::chrono::system_clock;

// One line on standard output, or on standard error; lines from different threads never mix.
// When standard output cannot take the line the program ends there, from any thread: with
// status 141 and nothing said when the reader has gone (a closed pipe, as `| head` leaves
// it), otherwise with one line on standard error and status 1.
void print_line(const std::string& line);
void print_error(const std::string& line);
// Lines already ended, as print_line() writes them.
void print_text(const std::string& text);

// Flushes what else went to standard output (std::cout as well) and checks that all of it got
// out, ending the program as print_line() does when it did not; returns `status` otherwise.
int finish_output(int status);

// The system's text for an error code of the operating-system layer: "Address already in use
// (error 98)".
std::string system_error_text(int code);

// "14:03:27.125", local time, for text lines.
std::string clock_text(WallClock::time_point time);
// "2026-12-24T14:03:27.125Z", UTC, for JSON.
std::string utc_text(WallClock::time_point time);

// " (a: 1, b: 2)", the parts of a figure after it; nothing when there are none.
std::string listed(const std::vector<std::string>& parts);

// One JSON object, built field by field in the order given.
class JsonObject {
public:
    JsonObject& add(const std::string& key, const std::string& value);
    JsonObject& add(const std::string& key, const char* value);
    JsonObject& add(const std::string& key, std::uint64_t value);
    JsonObject& add_bool(const std::string& key, bool value);
    JsonObject& add_object(const std::string& key, const JsonObject& value);
    std::string text() const;

private:
    JsonObject& add_raw(const std::string& key, const std::string& json);
    std::string fields_;
};

// An object that starts with "time" and "event", as every line of --json output does.
JsonObject json_event(WallClock::time_point time, const char* event);

}  // namespace nodra::tools

#endif
