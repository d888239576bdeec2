#include "output.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace nodra::tools {
namespace {

std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, const std::string& line) {
    const std::lock_guard<std::mutex> lock(output_mutex());
    std::fputs((line + "\n").c_str(), stream);
    std::fflush(stream);
}

// The broken-down time and the milliseconds of `time`; std::localtime and std::gmtime share one
// buffer, so both are called under the output lock.
template <typename Convert>
std::string formatted(WallClock::time_point time, Convert convert, const char* pattern,
                      const char* suffix) {
    const std::time_t seconds = WallClock::to_time_t(time);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  time.time_since_epoch())
                                  .count() %
                              1000;
    char text[48] = "";
    {
        const std::lock_guard<std::mutex> lock(output_mutex());
        if (const std::tm* parts = convert(&seconds)) {
            std::strftime(text, sizeof text, pattern, parts);
        }
    }
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%03d%s", static_cast<int>(milliseconds), suffix);
    return text + std::string(fraction);
}

std::string json_string(const std::string& value) {
    std::string text = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

}  // namespace

void print_line(const std::string& line) { write_line(stdout, line); }

void print_error(const std::string& line) { write_line(stderr, line); }

std::string system_error_text(int code) {
    return std::system_category().message(code) + " (error " + std::to_string(code) + ")";
}

std::string clock_text(WallClock::time_point time) {
    return formatted(time, [](const std::time_t* t) { return std::localtime(t); }, "%H:%M:%S",
                     "");
}

std::string utc_text(WallClock::time_point time) {
    return formatted(time, [](const std::time_t* t) { return std::gmtime(t); },
                     "%Y-%m-%dT%H:%M:%S", "Z");
}

JsonObject& JsonObject::add_raw(const std::string& key, const std::string& json) {
    fields_ += (fields_.empty() ? "" : ",") + json_string(key) + ":" + json;
    return *this;
}

JsonObject& JsonObject::add(const std::string& key, const std::string& value) {
    return add_raw(key, json_string(value));
}

JsonObject& JsonObject::add(const std::string& key, const char* value) {
    return add(key, std::string(value));
}

JsonObject& JsonObject::add(const std::string& key, std::uint64_t value) {
    return add_raw(key, std::to_string(value));
}

JsonObject& JsonObject::add_bool(const std::string& key, bool value) {
    return add_raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::add_object(const std::string& key, const JsonObject& value) {
    return add_raw(key, value.text());
}

std::string JsonObject::text() const { return "{" + fields_ + "}"; }

JsonObject json_event(WallClock::time_point time, const char* event) {
    JsonObject object;
    object.add("time", utc_text(time)).add("event", event);
    return object;
}

}  // namespace nodra::tools
