#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

#include "frame_text.h"
#include "output.h"

namespace nodra::tools {
namespace {

// "--duration" of "--duration,--seconds": the name messages use.
std::string first_name(const std::string& names) { return names.substr(0, names.find(',')); }

// An option whose text is read by `parse`; a text it refuses is a usage error naming the
// option and what it takes ("'x' is not a port number"), or saying what it must be when
// `expected` starts with "must".
template <typename T, typename Parse>
CLI::Option* add_parsed(CLI::App& app, const std::string& names, T& value, Parse parse,
                        const std::string& expected, const std::string& help) {
    const std::string name = first_name(names);
    // CLI11 calls the lambda during the parse, after this function has returned, so everything but
    // `value` is captured by copy.
    return app
        .add_option_function<std::string>(
            names,
            [&value, parse, name, expected](const std::string& text) {
                auto parsed = parse(text);
                // The one-argument error carries its text as it stands, while the two-argument one
                // puts "name: " in front. A refused text throws before the assignment below, so
                // `value` keeps what it held.
                if (!parsed && expected.rfind("must", 0) == 0) {
                    throw CLI::ValidationError(name + " " + expected);
                }
                if (!parsed) {
                    throw CLI::ValidationError(name, "'" + text + "' is not " + expected);
                }
                value = *parsed;
            },
            help)
        ->type_size(1);
}

// A repeatable option, each word read by `parse` and added to `values`; a word it refuses is
// a usage error as add_parsed() makes it.
template <typename T, typename Parse>
CLI::Option* add_parsed_list(CLI::App& app, const std::string& names, std::vector<T>& values,
                             Parse parse, const std::string& expected, const std::string& help) {
    const std::string name = first_name(names);
    return app
        .add_option_function<std::vector<std::string>>(
            names,
            [&values, parse, name, expected](const std::vector<std::string>& words) {
                for (const std::string& word : words) {
                    auto parsed = parse(word);
                    if (!parsed) {
                        throw CLI::ValidationError(name, "'" + word + "' is not " + expected);
                    }
                    values.push_back(*parsed);
                }
            },
            help)
        ->type_size(1)
        ->allow_extra_args(false);
}

std::uint16_t command_word(const std::string& text, const std::string& name) {
    // The limit goes to the parser because the cast below would silently drop higher bits: 10000
    // hex would become 0.
    const auto command = parse_hex_number(text, 0xFFFF);
    if (!command) {
        throw CLI::ValidationError(name, "'" + text + "' is not a command (hex, 0 to ffff)");
    }
    return static_cast<std::uint16_t>(*command);
}

Bytes payload_word(const std::string& text, const std::string& name) {
    Bytes payload = hex_word(text, name);
    // Counts decoded bytes, not hex digits; a payload of exactly MAX_PAYLOAD_SIZE passes.
    if (payload.size() > MAX_PAYLOAD_SIZE) {
        throw CLI::ValidationError(name, "a payload holds at most 65535 bytes");
    }
    return payload;
}

// CLI11's "--port: At Most 1 required but received 2" as "--port given twice", and
// "--port: 1 required PORT missing" as "--port needs a value (PORT)".
std::optional<std::string> count_message(const std::string& message) {
    // Matches CLI11's English wording. Whatever does not fit, including messages about
    // positionals, which have no leading dash, gives nullopt, and the caller goes on with the
    // original text.
    const std::size_t colon = message.find(": ");
    if (colon == std::string::npos || message.rfind("-", 0) != 0) {
        return std::nullopt;
    }
    const std::string option = message.substr(0, colon);
    const std::string rest = message.substr(colon + 2);
    const std::string at_most = "At Most 1 required but received ";
    if (rest.rfind(at_most, 0) == 0) {
        // A count of "3" reads "given 3 times".
        const std::string times = rest.substr(at_most.size());
        return option + " given " + (times == "2" ? std::string("twice") : times + " times");
    }
    const std::string missing = " missing";
    if (rest.rfind("1 required ", 0) == 0 && rest.size() > missing.size() &&
        rest.compare(rest.size() - missing.size(), missing.size(), missing) == 0) {
        // 11 is the length of "1 required ". For "1 required PORT missing", 23 - 11 - 8 leaves the
        // 4 characters "PORT".
        const std::string type = rest.substr(11, rest.size() - 11 - missing.size());
        return option + " needs a value" + (type.empty() ? "" : " (" + type + ")");
    }
    return std::nullopt;
}

// "The following argument was not expected: --nosuch" as "unknown option --nosuch".
std::string usage_message(const CLI::ParseError& error, const std::string& name) {
    std::string message = error.what();
    // `name` is the last word of the command path. A leading "host: " has to go first, because the
    // matches below look at the start of the message.
    if (message.rfind(name + ": ", 0) == 0) {
        message.erase(0, name.size() + 2);
    }
    if (const auto reworded = count_message(message)) {
        return *reworded;
    }
    for (const char* extras : {"The following argument was not expected: ",
                               "The following arguments were not expected: "}) {
        if (message.rfind(extras, 0) == 0) {
            // The first character of the list decides for all of it: "extra --nosuch" becomes
            // "unexpected argument extra --nosuch".
            const std::string words = message.substr(std::string(extras).size());
            return (words.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                   words;
        }
    }
    return message == "A subcommand is required" ? "no subcommand given" : message;
}

// "nodra host", for the subcommand the parse had reached.
std::string command_path(const CLI::App& app) {
    // Without a filter, get_subcommands gives those the parse has met, so this also works after a
    // parse that threw. With none met, the path is just the program's name.
    const CLI::App* at = &app;
    std::string path = app.get_name();
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
        path += " " + at->get_name();
    }
    return path;
}

bool known_subcommand(const CLI::App& app, const std::string& word) {
    // The filter that accepts everything lists the declared subcommands; the call without one
    // would be empty before the parse. Only get_name is compared, so an alias would not be found.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == word) {
            return true;
        }
    }
    return false;
}

// The help or the version, written as every other line is, so that a failed write is seen.
int print_exit_text(CLI::App& app, const CLI::Error& request) {
    std::ostringstream text;
    // One buffer serves as both output and error stream, so the text reaches print_text whichever
    // CLI11 picks. The status is CLI11's own.
    const int status = app.exit(request, text, text);
    print_text(text.str());
    return status;
}

}  // namespace

// Returns the bytes or throws, so callers such as payload_word have no failure to check for.
Bytes hex_word(const std::string& text, const std::string& name) {
    const auto bytes = parse_hex_bytes(text);
    if (!bytes) {
        throw CLI::ValidationError(name, "'" + text + "' is not hex bytes");
    }
    return *bytes;
}

CLI::Option* add_ipv4(CLI::App& app, const std::string& name, std::uint32_t& value,
                      const std::string& help) {
    // The default shown in the help is taken from `value` now, so the caller must set it before
    // registering the option.
    return add_parsed(app, name, value, parse_ipv4, "an IPv4 address (a.b.c.d)", help)
        ->type_name("ADDR")
        ->default_str(ipv4_text(value));
}

CLI::Option* add_ipv4_list(CLI::App& app, const std::string& name,
                           std::vector<std::uint32_t>& values, const std::string& help) {
    return add_parsed_list(app, name, values, parse_ipv4, "an IPv4 address (a.b.c.d)", help)
        ->type_name("ADDR");
}

CLI::Option* add_ipv4_networks(CLI::App& app, const std::string& name,
                               std::vector<Ipv4Network>& values, const std::string& help) {
    return add_parsed_list(app, name, values, parse_ipv4_network,
                           "ADDR or ADDR/BITS (10.1.2.3, 10.1.0.0/16)", help)
        ->type_name("ADDR[/BITS]");
}

CLI::Option* add_port(CLI::App& app, const std::string& name, std::uint16_t& value,
                      const std::string& help) {
    return add_parsed(
               app, name, value,
               [](const std::string& text) -> std::optional<std::uint16_t> {
                   // The range is checked on the wider number before the cast: 65536 is refused
                   // instead of wrapping to 0, and 0 itself is below the minimum.
                   if (const auto port = parse_decimal(text, 1, 65535)) {
                       return static_cast<std::uint16_t>(*port);
                   }
                   return std::nullopt;
               },
               "a port number (1 to 65535)", help)
        ->type_name("PORT");
}

CLI::Option* add_count(CLI::App& app, const std::string& name, std::uint64_t& value,
                       std::uint64_t low, std::uint64_t high, const std::string& help) {
    // With no real upper bound the text starts with "must", which selects the other message in
    // add_parsed: low 1 gives "--count must be 1 or more". With high 10, 11 gives "'11' is not a
    // whole number from 1 to 10".
    return add_parsed(
               app, name, value,
               [low, high](const std::string& text) { return parse_decimal(text, low, high); },
               high == UINT64_MAX ? "must be " + std::to_string(low) + " or more"
                                  : "a whole number from " + std::to_string(low) + " to " +
                                        std::to_string(high),
               help)
        ->type_name("N");
}

CLI::Option* add_duration(CLI::App& app, const std::string& name,
                          std::optional<std::chrono::milliseconds>& value,
                          const std::string& help) {
    CLI::Option* option =
        add_parsed(app, name, value, parse_duration,
                   "a duration (500ms, 2s, 1.5m; at most a week)", help)
            ->type_name("TIME");
    // An empty `value` has no default to show, and it stays empty unless the option is given, so
    // the caller can tell the two apart.
    if (value) {
        option->default_str(duration_text(*value));
    }
    return option;
}

CLI::Option* add_interval(CLI::App& app, const std::string& name,
                          std::optional<std::chrono::milliseconds>& value,
                          const std::string& help) {
    return add_parsed(
               app, name, value,
               [](const std::string& text) -> std::optional<std::chrono::milliseconds> {
                   const auto duration = parse_duration(text);
                   // A duration that reads well but is zero becomes nullopt, and so gets the same
                   // message as unreadable text.
                   return duration && duration->count() > 0 ? duration : std::nullopt;
               },
               "an interval (above 0: 500ms, 2s, 1.5m; at most a week)", help)
        ->type_name("TIME");
}

CLI::Option* add_hex(CLI::App& app, const std::string& name, std::uint32_t& value,
                     std::uint32_t max, const std::string& help) {
    // A 32-bit number takes at most 8 hex digits and the terminator, so 16 characters are enough.
    // The default is padded to two digits, 5 showing as "05"; the limit is not padded.
    char limit[16];
    std::snprintf(limit, sizeof limit, "%x", max);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%02x", value);
    return add_parsed(
               app, name, value,
               [max](const std::string& text) { return parse_hex_number(text, max); },
               std::string("a hex number from 0 to ") + limit, help)
        ->type_name("HEX")
        ->default_str(shown);
}

CLI::Option* add_command(CLI::App& app, const std::string& name,
                         std::optional<std::uint16_t>& value, const std::string& help) {
    return app
        .add_option_function<std::string>(
            name, [&value, name](const std::string& text) { value = command_word(text, name); },
            help)
        ->type_name("COMMAND");
}

CLI::Option* add_frame(CLI::App& app, const std::string& name,
                       std::optional<FrameArgument>& value, const std::string& help) {
    return app
        .add_option_function<std::vector<std::string>>(
            name,
            [&value, name](const std::vector<std::string>& words) {
                // expected(1, 2) below makes the second word optional: "0101" alone gives command
                // 0x0101 and an empty payload. Both words are read before the assignment, so a bad
                // payload leaves `value` untouched.
                value = FrameArgument{command_word(words.at(0), name),
                                      words.size() > 1 ? payload_word(words[1], name) : Bytes{}};
            },
            help)
        ->expected(1, 2)
        ->type_name("COMMAND [HEX]");
}

void add_frame_positionals(CLI::App& app, FrameArgument& value) {
    // CLI11 fills positionals in the order they are added, so COMMAND must be registered before
    // HEX. Each callback sets its own field; without HEX, the payload stays as the caller set it.
    app.add_option_function<std::string>(
           "COMMAND",
           [&value](const std::string& text) { value.command = command_word(text, "COMMAND"); },
           "the command code, hex")
        ->required()
        ->type_name("");
    app.add_option_function<std::string>(
           "HEX", [&value](const std::string& text) { value.payload = payload_word(text, "HEX"); },
           "the payload, hex bytes (none when left out)")
        ->type_name("");
}

CLI::Option* add_hex_bytes(CLI::App& app, const std::string& name, Bytes& value,
                           const std::string& help) {
    // Unlike payload_word, this sets no limit on the number of bytes.
    return app
        .add_option_function<std::string>(
            name, [&value, name](const std::string& text) { value = hex_word(text, name); }, help)
        ->type_name("HEX");
}

int usage_error(const std::string& path, const std::string& message) {
    // `path` includes the subcommand reached, so the hint below leads to the help of that
    // subcommand.
    print_error(path + ": " + message);
    print_error("Run '" + path + " --help' for the options.");
    return 2;
}

int run_command_line(CLI::App& app, const std::vector<Subcommand>& subcommands, int argc,
                     char** argv) {
    // Before the parse, which would only say that a subcommand is missing.
    if (argc > 1 && argv[1][0] != '-' && !known_subcommand(app, argv[1])) {
        // An empty first word also ends here, since its first character is the terminator and not
        // a dash.
        return usage_error(app.get_name(), std::string("unknown subcommand '") + argv[1] + "'");
    }
    // Only the first word is checked here; the parse reports unknown options further on. The
    // no_throw lookup gives null for an unknown name, where get_option would throw.
    if (argc > 1 && argv[1][0] == '-' && app.get_option_no_throw(argv[1]) == nullptr) {
        return usage_error(app.get_name(), std::string("unknown option ") + argv[1]);
    }
    // The help and version requests derive from CLI::ParseError, so their handlers must come
    // first; otherwise --help would be reported as a usage error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return print_exit_text(app, help);
    } catch (const CLI::CallForAllHelp& help) {
        return print_exit_text(app, help);
    } catch (const CLI::CallForVersion& version) {
        return print_exit_text(app, version);
    } catch (const CLI::ParseError& error) {
        const std::string path = command_path(app);
        // For "nodra host" this is "host". With no space, rfind gives npos, and adding 1 wraps to
        // 0, which keeps the whole name.
        const std::string last = path.substr(path.rfind(' ') + 1);
        return usage_error(path, usage_message(error, last));
    }
    // The order of the list decides, not that of the command line: if several were parsed, only
    // the first listed runs.
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.app->parsed()) {
            return subcommand.run();
        }
    }
    // Reached when the parse succeeds without any listed subcommand, as when `app` does not
    // require one.
    return usage_error(app.get_name(), "no subcommand given");
}

}  // namespace nodra::tools
