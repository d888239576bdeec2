// nodra-demo: one host and one simulated device talking frames over loopback (demo.cpp); the
// same exchange runs as `nodra demo`.
//
// Exits 0 when every frame arrived as expected in both directions, 1 otherwise, 2 on bad usage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo.h"

namespace {

using nodra::demo::Role;

// Turns the command line into a role and a port, hands both to run_demo() and exits with its
// result. parse() settles everything first: it returns an exit status for help or bad usage and -1
// to go ahead, so main() starts the exchange only on a negative status. The value parsers write
// through their pointer only once they accept the text, so a rejected value leaves the defaults in
// Options untouched.
void print_usage() {
    std::printf(
        "nodra-demo (nodra %s)\n"
        "Runs a host (127.0.0.1) and a simulated field device (127.0.0.2) on loopback, both on\n"
        "one UDP port number. The device sends a registration request, a status report and a\n"
        "keep-alive; the host prints each frame from its callback and answers the registration\n"
        "with a registration ack and an online check, which the device verifies.\n\n"
        "usage: nodra-demo [--role both|host|device] [--port N] [--help]\n"
        "  --role R  both (the default): host and device in this process;\n"
        "            host: only the host; it prints 'host ready on 127.0.0.1:N' once open;\n"
        "            device: only the device, for a host already open on port N (needs --port)\n"
        "  --port N  use UDP port N (1-65535) instead of a free one\n"
        "  --help    show this text\n\n"
        "Exit status: 0 when every frame arrived as expected, 1 otherwise, 2 on bad usage.\n",
        NODRA_VERSION);
}

// Port 0 stands for "not given": parse_port() refuses 0, so parse() can tell a missing --port by
// it.
struct Options {
    Role role = Role::kBoth;
    std::uint16_t port = 0;
};

// Takes a whole decimal number: "80x" fails because strtoul stops at the x. The range is checked
// before the cast, which would otherwise turn 65537 into port 1.
bool parse_port(const char* text, std::uint16_t* port) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 1 || value > 65535) {
        return false;
    }
    *port = static_cast<std::uint16_t>(value);
    return true;
}

bool parse_role(const char* text, Role* role) {
    const struct {
        const char* name;
        Role role;
    } roles[] = {{"both", Role::kBoth}, {"host", Role::kHost}, {"device", Role::kDevice}};
    for (const auto& known : roles) {
        if (std::strcmp(text, known.name) == 0) {
            *role = known.role;
            return true;
        }
    }
    return false;
}

// Parses the arguments into *options; returns -1 to run, otherwise the exit status.
int parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_usage();
            return 0;
        }
        // An option in last place has no value, so it falls through to the error below instead of
        // reading past the arguments.
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(argv[i], "--port") == 0 && parse_port(argv[i + 1], &options->port)) {
            ++i;
            continue;
        }
        if (has_value && std::strcmp(argv[i], "--role") == 0 && parse_role(argv[i + 1], &options->role)) {
            ++i;
            continue;
        }
        // A bad value also ends here with i still on its option, so "--port 0" is reported as
        // '--port'.
        std::fprintf(stderr, "nodra-demo: bad argument '%s' (try --help)\n", argv[i]);
        return 2;
    }
    // Checked after the loop because --port may follow --role.
    if (options->role == Role::kDevice && options->port == 0) {
        std::fprintf(stderr, "nodra-demo: --role device needs --port (try --help)\n");
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int status = parse(argc, argv, &options);
    return status >= 0 ? status : nodra::demo::run_demo(options.role, options.port);
}
