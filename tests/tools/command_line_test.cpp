// The nodra program's command line: help, version, the option forms people type, and every
// kind of bad command line or failure, each as one line (and a hint for a usage error).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "session/nodra_lists.h"
#include "support/udp_peer.h"
#include "tool_test_support.h"

namespace nodra::test {
namespace {

// Help and version must win over the checks for required arguments: "host" alone is refused for
// its missing --port, yet "host --help" exits 0.
TEST(CommandLine, PrintsHelpForEverySubcommandAndTheVersion) {
    struct Case {
        const char* arguments;
        const char* usage;  // a line the help must hold
    };
    // The rows cover the long and the short flag, help after another option, and help at each
    // depth of subcommand. The --help-all row looks for an option's text instead of a usage line,
    // to show that the options themselves are listed.
    const Case cases[] = {
        {"--help", "Usage: nodra [OPTIONS] SUBCOMMAND"},
        {"-h", "Usage: nodra [OPTIONS] SUBCOMMAND"},
        {"host --help", "Usage: nodra host [OPTIONS]"},
        {"host -h", "Usage: nodra host [OPTIONS]"},
        {"host --port 1 --help", "Usage: nodra host [OPTIONS]"},
        {"device --help", "Usage: nodra device [OPTIONS]"},
        {"send --help", "Usage: nodra send [OPTIONS] SUBCOMMAND"},
        {"send frame --help", "Usage: nodra send frame [OPTIONS] COMMAND [HEX]"},
        {"decode --help", "Usage: nodra decode [OPTIONS] [HEX...]"},
        {"demo --help", "Usage: nodra demo [OPTIONS]"},
        {"--help-all", "--devices N=1"},
    };
    for (const Case& c : cases) {
        const ToolResult result = run_tool(nodra_command(c.arguments));
        EXPECT_EQ(result.exit_code, 0) << c.arguments;
        // The usage line may stand anywhere in the output, so text around it can change without
        // breaking the test.
        EXPECT_NE(result.out.find(c.usage), std::string::npos) << c.arguments << "\n" << result.out;
        EXPECT_EQ(result.err, "") << c.arguments;
    }
    // The version is asked for at the top, after a subcommand, and after a nested subcommand whose
    // parent has an option of its own. Each place must print the same line.
    for (const char* arguments : {"--version", "host --version", "device --version",
                                  "send --version", "send --port 1 frame --version",
                                  "decode --version", "demo --version"}) {
        const ToolResult version = run_tool(nodra_command(arguments));
        EXPECT_EQ(version.exit_code, 0) << arguments;
        // Compared whole, newline included, so any extra output fails. Both the program and the
        // library must report the version this test was built with.
        EXPECT_EQ(version.out, std::string("nodra ") + NODRA_VERSION + " (library " +
                                   NODRA_VERSION + ")\n")
            << arguments;
    }
}

// Covers --name=value; the rows of the other tests give the value as a separate word. The run
// lasts only 100 ms, so the host ends by itself and run_tool can collect it.
TEST(CommandLine, TakesOptionValuesAfterAnEqualsSign) {
    const std::uint16_t port = free_tool_port();
    ASSERT_NE(port, 0);
    const ToolResult result = run_tool(
        nodra_command("host --port=" + std::to_string(port) + " --seconds=100ms --high=0x7f"));
    // Standard error goes into the failure message, since a refused option would explain itself
    // there.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // at(0) throws when the host printed nothing, which fails the test instead of reading past the
    // end of an empty list.
    EXPECT_EQ(without_time(lines_of(result.out).at(0)),
              "session open on 127.0.0.1:" + std::to_string(port));
}

// One bad command line and what must come of it. The usage errors and the failures to open a
// session or socket share this type. A row that leaves out `end` gets an empty string, which every
// line ends with, so that check then passes.
struct Failure {
    const char* arguments;  // PORT stands for a port that the case picks
    int exit_code;
    std::string line;  // the first line on standard error, from its start; PORT as above
    std::string end;  // how that line ends
};

// Puts the port's number in place of each PORT in the text. With port 40000, "host --port PORT"
// becomes "host --port 40000".
std::string with_port(std::string text, std::uint16_t port) {
    // Searches from the start again after each replacement. This ends because the digits put in
    // can never spell PORT.
    for (std::size_t at; (at = text.find("PORT")) != std::string::npos;) {
        text.replace(at, 4, std::to_string(port));
    }
    return text;
}

// Usage errors: one line and the hint, exit 2, nothing on standard output.
const Failure kUsageErrors[] = {
    // bad address
    {"host --port 1 --local 127.0.0", 2, "nodra host: --local: '127.0.0' is not an IPv4 address (a.b.c.d)"},
    {"device --port 1 --host 127.0.0.300", 2, "nodra device: --host: '127.0.0.300' is not an IPv4 address (a.b.c.d)"},
    {"host --port 1 --online-check 10.0.1", 2, "nodra host: --online-check: '10.0.1' is not an IPv4 address (a.b.c.d)"},
    // bad hex
    {"send --port 1 raw 0a0", 2, "nodra send raw: HEX: '0a0' is not hex bytes"},
    {"send --port 1 frame 1234 0g", 2, "nodra send frame: HEX: '0g' is not hex bytes"},
    {"device --port 1 --send 12g4", 2, "nodra device: --send: '12g4' is not a command (hex, 0 to ffff)"},
    {"device --port 1 --send 1234 0a0", 2, "nodra device: --send: '0a0' is not hex bytes"},
    {"decode 0x", 2, "nodra decode: HEX: '0x' is not hex bytes"},
    {"host --port 1 --answer 0x", 2, "nodra host: --answer: '0x' is not a command (hex, 0 to ffff)"},
    // missing argument
    {"host", 2, "nodra host: --port is required"},
    {"device", 2, "nodra device: --port is required"},
    {"send --port 1", 2, "nodra send: no subcommand given"},
    {"send --port 1 frame", 2, "nodra send frame: COMMAND is required"},
    {"send --port 1 raw", 2, "nodra send raw: HEX is required"},
    {"host --port 1 --seconds", 2, "nodra host: --duration needs a value (TIME)"},
    {"host --port", 2, "nodra host: --port needs a value (PORT)"},
    {"host --port 1 --port 2", 2, "nodra host: --port given twice"},
    {"device --port 1 --duration 1s --seconds 2s", 2, "nodra device: --duration given twice"},
    {"device --port 1 --send 1 --count 0", 2, "nodra device: --count must be 1 or more"},
    {"", 2, "nodra: no subcommand given"},
    {"device --port 1 --count 3", 2, "nodra device: --count requires --send"},
    {"device --port 1 --timeout 1s", 2, "nodra device: --timeout requires --expect"},
    {"host --port 1 --every 1s", 2, "nodra host: --every goes with --online-check or --reg-ack"},
    // out-of-range number
    {"host --port 0", 2, "nodra host: --port: '0' is not a port number (1 to 65535)"},
    {"host --port 65536", 2, "nodra host: --port: '65536' is not a port number (1 to 65535)"},
    {"host --port 0x10", 2, "nodra host: --port: '0x10' is not a port number (1 to 65535)"},
    {"host --port 1 --high 100", 2, "nodra host: --high: '100' is not a hex number from 0 to ff"},
    {"host --port 1 --ack-value 100000000", 2, "nodra host: --ack-value: '100000000' is not a hex number from 0 to ffffffff"},
    {"device --port 1 --devices 0", 2, "nodra device: --devices: '0' is not a whole number from 1 to 100000"},
    {"device --port 1 --devices 100001", 2, "nodra device: --devices: '100001' is not a whole number from 1 to 100000"},
    {"device --port 1 --loss 101%", 2, "nodra device: --loss: '101%' is not a percentage from 0 to 100"},
    {"device --port 1 --corrupt x", 2, "nodra device: --corrupt: 'x' is not a percentage from 0 to 100"},
    {"device --port 1 --send 1 --every 1s --rate 10", 2, "nodra device: --every excludes --rate"},
    {"replay --port 1", 2, "nodra replay: FILE is required"},
    {"replay x.pcap --port 1 --speed 0", 2, "nodra replay: --speed: '0' is not 'max' or a factor above 0 (1, 10, 0.5)"},
    {"replay x.pcap --port 1 --map 10.0.0.1", 2, "nodra replay: --map: '10.0.0.1' is not SRC=ADDR (two IPv4 addresses)"},
    {"record --port 1", 2, "nodra record: FILE is required"},
    {"device --port 1 --send 10000", 2, "nodra device: --send: '10000' is not a command (hex, 0 to ffff)"},
    {"host --port 1 --seconds 8d", 2, "nodra host: --duration: '8d' is not a duration (500ms, 2s, 1.5m; at most a week)"},
    {"host --port 1 --duration 200h", 2, "nodra host: --duration: '200h' is not a duration (500ms, 2s, 1.5m; at most a week)"},
    {"device --port 1 --send 1 --every 0s", 2, "nodra device: --every: '0s' is not an interval (above 0: 500ms, 2s, 1.5m; at most a week)"},
    {"host --port 1 --online-check 127.0.0.2 --every 0", 2, "nodra host: --every: '0' is not an interval (above 0: 500ms, 2s, 1.5m; at most a week)"},
    {"device --port 1 --local 255.255.255.255 --devices 2", 2, "nodra device: --devices: the addresses after --local run out"},
    {"demo --role both --port 70000", 2, "nodra demo: --port: '70000' is not a port number (1 to 65535)"},
    {"demo --role device", 2, "nodra demo: --role device needs --port"},
    // unknown option or subcommand
    {"host --port 1 --nosuch", 2, "nodra host: unknown option --nosuch"},
    {"decode --bogus", 2, "nodra decode: unknown option --bogus"},
    {"host --port 1 extra", 2, "nodra host: unexpected argument extra"},
    {"fly", 2, "nodra: unknown subcommand 'fly'"},
    {"--nosuch", 2, "nodra: unknown option --nosuch"},
};

// Runs each row as it is written, without with_port, so the PORT in "--port needs a value (PORT)"
// is literal text that the tool itself must print. The ports in these rows are never opened, as
// the command line is refused first.
TEST(CommandLine, RefusesABadCommandLineWithOneLineAndAHint) {
    for (const Failure& c : kUsageErrors) {
        const ToolResult result = run_tool(nodra_command(c.arguments));
        const auto lines = lines_of(result.err);
        EXPECT_EQ(result.exit_code, 2) << c.arguments;
        // Standard output must stay empty, so a script reading it never takes an error for data.
        EXPECT_EQ(result.out, "") << c.arguments;
        // An assertion that stops the test, because the checks below index both lines.
        ASSERT_EQ(lines.size(), 2u) << c.arguments << "\n" << result.err;
        // The whole line must match here, not just its start, so a new row needs the exact
        // message.
        EXPECT_EQ(lines[0], c.line) << c.arguments;
        // The text before the first colon names the command that refused. "nodra send raw: HEX:
        // '0a0' is not hex bytes" gives "nodra send raw", so the hint must be "Run 'nodra send raw
        // --help' for the options."; "nodra: unknown subcommand 'fly'" gives just "nodra".
        const std::string path = lines[0].substr(0, lines[0].find(':'));
        EXPECT_EQ(lines[1], "Run '" + path + " --help' for the options.") << c.arguments;
    }
}

// These command lines are well formed and fail only when the address is opened, so they exit 1
// instead of 2 and print no hint.
TEST(CommandLine, SaysWhyASessionOrSocketCannotOpenInOneLine) {
    const std::uint16_t port = free_tool_port();
    ASSERT_NE(port, 0);
    // Held for the cases that need a port in use.
    const UdpPeer host_side(kHostIP, port);
    const UdpPeer device_side(kDeviceIP, port);
    // Without both ports held, the "in use" cases could open normally and fail for a misleading
    // reason.
    ASSERT_TRUE(host_side.ok() && device_side.ok());
    // The session errors take their text from the library's own error_message, so a change of
    // wording there does not break them. The bind errors stop at "(error " because the system's
    // number follows, and the rows with an `end` pick up again after it.
    const Failure cases[] = {
        {"host --port PORT --local 192.0.2.1", 1,
         "nodra host: cannot open a session on 192.0.2.1:PORT: " +
             std::string(error_message(NODRA_EADDRNOTAVAIL))},
        {"host --port PORT --local 0.0.0.0", 1,
         "nodra host: cannot open a session on 0.0.0.0:PORT: " +
             std::string(error_message(NODRA_EINVAL)) +
             ": the address 0.0.0.0 is refused, a session needs one of this machine's"},
        {"host --port PORT", 1,
         "nodra host: cannot open a session on 127.0.0.1:PORT: " +
             std::string(error_message(NODRA_EADDRINUSE))},
        // The system's words (Linux here), and its code.
        {"device --port PORT", 1,
         "nodra device: cannot bind 127.0.0.2:PORT: Address already in use (error ",
         "); another program has it (give another address with --local)"},
        {"device --port PORT --local 192.0.2.1", 1,
         "nodra device: cannot bind 192.0.2.1:PORT: Cannot assign requested address (error "},
        {"send --port PORT frame 1234", 1,
         "nodra send: cannot bind 127.0.0.2:PORT: Address already in use (error ",
         "); another program has it (give another address with --local)"},
    };
    for (const Failure& c : cases) {
        // The same port goes into the arguments and, below, into the expected line, so the two
        // always agree.
        const std::string arguments = with_port(c.arguments, port);
        const ToolResult result = run_tool(nodra_command(arguments));
        EXPECT_EQ(result.exit_code, c.exit_code) << arguments;
        EXPECT_EQ(result.out, "") << arguments;
        const auto lines = lines_of(result.err);
        // Exactly one line: a usage hint here would mislead, as the options were right.
        ASSERT_EQ(lines.size(), 1u) << arguments << "\n" << result.err;
        // rfind with position 0 looks only at the start of the line, so this is a test for a
        // prefix.
        EXPECT_EQ(lines[0].rfind(with_port(c.line, port), 0), 0u) << arguments << "\n" << lines[0];
        const std::string end = c.end;
        // Takes as many characters from the line's end as `end` has. The min keeps the subtraction
        // from wrapping below zero: for a 40-character line and a 60-character end it starts at 0,
        // and the comparison fails normally instead of substr throwing.
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(end.size(), lines[0].size())), end)
            << arguments;
    }
}

}  // namespace
}  // namespace nodra::test
