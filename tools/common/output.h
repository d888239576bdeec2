// How the tools print: whole lines, each flushed at once (a pipe reading a tool sees every line
// as it happens), from any thread; times for the two kinds of output; JSON Lines objects.
#ifndef NODRA_TOOLS_OUTPUT_H
#define NODRA_TOOLS_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <string>

namespace nodra::tools {

using WallClock = std::chrono::system_clock;

// One line on standard output, or on standard error; lines from different threads never mix.
void print_line(const std::string& line);
void print_error(const std::string& line);

// The system's text for an error code of the operating-system layer: "Address already in use
// (error 98)".
std::string system_error_text(int code);

// "14:03:27.125", local time, for text lines.
std::string clock_text(WallClock::time_point time);
// "2026-12-24T14:03:27.125Z", UTC, for JSON.
std::string utc_text(WallClock::time_point time);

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
