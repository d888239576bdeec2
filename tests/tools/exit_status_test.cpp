// How the nodra program ends, run from a shell as users run it: a reader that goes away (`| head`),
// output that cannot be written (/dev/full), sends that fail, datagrams piped in.
#include <gtest/gtest.h>

#include <string>

#include "tool_test_support.h"

namespace nodra::test {
namespace {

// A case is a bash command line in which NODRA stands for the program, PORT for a free port,
// FAILING_SENDS for an environment in which every send fails and BIG for a payload too large for
// any datagram; `out` must stand on a line of standard output (empty: nothing is written
// there), `err` starts the first line of standard error (empty: nothing is written there).
struct Case {
    const char* command;
    int exit_code;
    const char* out;
    const char* err;
};

// The demo's output is written in blocks, whose failure the C library keeps no code for.
constexpr const char* kFull = "nodra: cannot write to standard output: No space left on device";
constexpr const char* kFullBlocks = "nodra: cannot write to standard output";

const Case kCases[] = {
    // The reader goes away: the program ends at once with the status of a closed pipe, quietly.
    // The host's "sent" lines come from its main thread, its frames from the library's worker.
    {"NODRA host --port PORT --online-check 127.0.0.2 --every 5ms | head -2 >/dev/null; "
     "exit ${PIPESTATUS[0]}",
     141, "", ""},
    {"NODRA device --port PORT --send 1234 --every 5ms --duration 20s >/dev/null 2>&1 & "
     "NODRA host --port PORT | head -2 >/dev/null; status=${PIPESTATUS[0]}; kill $!; exit $status",
     141, "", ""},
    {"NODRA device --port PORT --send 1234 --every 5ms | head -1 >/dev/null; exit ${PIPESTATUS[0]}",
     141, "", ""},
    // Output that cannot be written: one line, exit 1, from every subcommand and the help.
    {"NODRA host --port PORT --duration 100ms >/dev/full", 1, "", kFull},
    {"NODRA device --port PORT --duration 100ms >/dev/full", 1, "", kFull},
    {"NODRA send --port PORT frame 0101 >/dev/full", 1, "", kFull},
    {"NODRA decode 1100020000ec03 >/dev/full", 1, "", kFull},
    {"NODRA demo >/dev/full", 1, "", kFullBlocks},
    {"NODRA --help >/dev/full", 1, "", kFull},
    {"NODRA host --help >/dev/full", 1, "", kFull},
    {"NODRA decode --version >/dev/full", 1, "", kFull},
    // Failed sends: the reason on standard error, an event in JSON, and exit 1.
    {"FAILING_SENDS NODRA host --port PORT --online-check 127.0.0.2 --duration 100ms", 1,
     "session open on 127.0.0.1:PORT",
     "nodra host: cannot send the Online check (0x0002) to 127.0.0.2:PORT: the system did not "
     "send the datagram: No buffer space available"},
    {"FAILING_SENDS NODRA host --port PORT --online-check 127.0.0.2 --duration 100ms --json", 1,
     "\"event\":\"send_failed\",\"command\":2,\"destination_ip\":\"127.0.0.2\"",
     "nodra host: cannot send the Online check (0x0002)"},
    {"NODRA device --port PORT --send 1234 BIG --duration 100ms", 1,
     "127.0.0.2 listening on 127.0.0.2:PORT",
     "nodra device: 127.0.0.2 cannot send to 127.0.0.1:PORT: Message too long"},
    {"NODRA device --port PORT --send 1234 BIG --duration 100ms --json", 1,
     "\"event\":\"send_failed\",\"local_ip\":\"127.0.0.2\",\"destination_ip\":\"127.0.0.1\"",
     "nodra device: 127.0.0.2 cannot send to 127.0.0.1:PORT: Message too long"},
    // Datagrams from standard input: '-', or no datagram given; hex lines or raw bytes.
    {"printf '11000200040a0001021f03\\n' | NODRA decode -", 0,
     "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2, checksum ok (0x1f)",
     ""},
    {"printf '\\x11\\x00\\x02\\x00\\x04\\x0a\\x00\\x01\\x02\\x1f\\x03' | NODRA decode --raw -", 0,
     "Online check (0x0002), length 4, payload 0a 00 01 02, device 10.0.1.2, checksum ok (0x1f)",
     ""},
    {"printf '\\x11\\x00' | NODRA decode --raw", 1, "rejected, shorter than a frame, 2 bytes: 11 00",
     ""},
    {"printf '1112340000ec03\\n' | NODRA decode --json -", 0,
     "\",\"event\":\"decoded\",\"datagram\":\"1112340000ec03\",\"accepted\":true,\"command\":4660,"
     "\"length\":0,\"payload\":\"\",\"checksum\":236}", ""},
    {"echo 0a-00 | NODRA decode -", 2, "",
     "nodra decode: line 1 is not hex bytes (0a000102, 0a:00:01:02 or 0a 00 01 02)"},
    {"NODRA decode 0a-00", 2, "", "nodra decode: HEX: '0a-00' is not hex bytes"},
    {"NODRA decode - 1100020000ec03", 2, "", "nodra decode: - goes alone, without HEX"},
    {"NODRA decode --raw 1100020000ec03", 2, "",
     "nodra decode: --raw reads standard input, without HEX"},
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += by.size()) {
        text.replace(at, word.size(), by);
    }
    return text;
}

std::string shell_command(const char* command, std::uint16_t port) {
    std::string text = replaced(command, "NODRA", nodra_command(""));
    text = replaced(text, "PORT", std::to_string(port));
    // A frame of 65,508 bytes, one more than a UDP datagram holds: its payload's hex digits
    // written by the shell, as they are too many for one argument of its own command line.
    text = replaced(text, "BIG", "$(printf %0131002d 0)");
    // A sanitizer's runtime would refuse to start behind a preloaded library.
    return replaced(text, "FAILING_SENDS",
                    std::string("ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 LD_PRELOAD=") +
                        NODRA_FAILING_SENDTO);
}

TEST(ExitStatus, EndsAsTheShellExpectsOnPipesWriteErrorsFailedSendsAndStandardInput) {
    for (const Case& c : kCases) {
        const std::uint16_t port = free_tool_port();
        ASSERT_NE(port, 0);
        const std::string command = shell_command(c.command, port);
        const ToolResult result = run_tool("bash -c " + quoted(command));
        const std::string shown = replaced(c.command, "PORT", std::to_string(port));
        EXPECT_EQ(result.exit_code, c.exit_code) << shown << "\n" << result.err;
        const std::string out = replaced(c.out, "PORT", std::to_string(port));
        if (out.empty()) {
            EXPECT_EQ(result.out, "") << shown;
        } else {
            EXPECT_NE(result.out.find(out), std::string::npos) << shown << "\n" << result.out;
        }
        const std::string err = replaced(c.err, "PORT", std::to_string(port));
        if (err.empty()) {
            EXPECT_EQ(result.err, "") << shown;
        } else {
            EXPECT_EQ(result.err.rfind(err, 0), 0u) << shown << "\n" << result.err;
        }
    }
}

}  // namespace
}  // namespace nodra::test
