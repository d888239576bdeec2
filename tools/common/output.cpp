/*
 * Writes text to standard output and standard error under one process-wide mutex, and formats
 * times, lists and JSON for it. The print functions go through write_text(), which flushes before
 * releasing the lock and ends the program through output_failed() when standard output fails.
 * formatted() takes the same non-recursive mutex, so a time must be made into text before a locked
 * write, not during it. JsonObject gathers its fields as finished JSON text, and text() only adds
 * the braces.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>

namespace nodra::tools {
namespace {

std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A shell reports a process that a closed pipe stopped with this status (128 + SIGPIPE).
constexpr int kClosedPipeStatus = 141;

// Ends the program at once, from whichever thread wrote: nothing more can reach the reader.
[[noreturn]] void output_failed(int error) {
    // Callers hold the output lock, so nothing here may call print_error(), which would wait on it
    // forever. _Exit() runs no destructors or exit handlers that might print again, and need not
    // flush streams, hence the explicit fflush() below.
    if (error == EPIPE) {
        std::_Exit(kClosedPipeStatus);
    }
    // The C library may have met the failure in an earlier call and kept no code for it.
    std::fprintf(stderr, "nodra: cannot write to standard output%s%s\n", error > 0 ? ": " : "",
                 error > 0 ? std::strerror(error) : "");
    std::fflush(stderr);
    std::_Exit(1);
}

// A failed write whose code is gone.
constexpr int kUnknownError = -1;

// 0, or the code of the failed write to `stream`.
int flush_error(std::FILE* stream) {
    errno = 0;
    // ferror() also catches a failure from an earlier write, which a successful flush now would
    // hide; errno is then still 0 and kUnknownError stands in.
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return errno != 0 ? errno : kUnknownError;
    }
    return 0;
}

void write_text(std::FILE* stream, const std::string& text) {
    const std::lock_guard<std::mutex> lock(output_mutex());
    errno = 0;
    const bool written = std::fputs(text.c_str(), stream) >= 0;
    const int error = written ? flush_error(stream) : (errno != 0 ? errno : kUnknownError);
    // Standard error has nowhere to report its own failure.
    if (error != 0 && stream == stdout) {
        output_failed(error);
    }
}

// The broken-down time and the milliseconds of `time`; std::localtime and std::gmtime share one
// buffer, so both are called under the output lock.
template <typename Convert>
std::string formatted(WallClock::time_point time, Convert convert, const char* pattern,
                      const char* suffix) {
    const std::time_t seconds = WallClock::to_time_t(time);
    // What is left of the count since the epoch after whole seconds: 1500125 ms gives 125, printed
    // as .125.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  time.time_since_epoch())
                                  .count() %
                              1000;
    char text[48] = "";
    {
        // parts points into the shared buffer, so strftime() has to finish before the lock is
        // released. When convert gives null, text stays empty and only the fraction is returned.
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
    // Through a signed char, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters, hence the cast below; they are copied unchanged.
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

void print_line(const std::string& line) { write_text(stdout, line + "\n"); }

void print_error(const std::string& line) { write_text(stderr, line + "\n"); }

void print_text(const std::string& text) { write_text(stdout, text); }

int finish_output(int status) {
    const std::lock_guard<std::mutex> lock(output_mutex());
    // std::cout goes first: by default it passes its text to stdout, which is flushed after it.
    // Its failure carries no error code, so it counts as kUnknownError unless stdout reports one.
    std::cout.flush();
    const bool stream_failed = std::cout.fail();
    int error = flush_error(stdout);
    if (error == 0 && stream_failed) {
        error = kUnknownError;
    }
    if (error != 0) {
        output_failed(error);
    }
    return status;
}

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

std::string listed(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? " (" : ", ") + part;
    }
    return text.empty() ? text : text + ")";
}

// The json text goes in as it stands, so it must already be valid JSON; only the key is escaped.
// Repeated keys are not detected.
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

// Copies the value's text as it is now; fields added to it later do not appear here.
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
