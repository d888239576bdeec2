// nodra demo: the demo's exchange (demo/demo.cpp), the same that nodra-demo and `make demo` run.
#include "demo.h"

#include <CLI/CLI.hpp>

#include <memory>

#include "subcommands.h"

namespace nodra::tools {
namespace {

struct DemoOptions {
    std::string role = "both";
    // Zero asks for a free port, which add_demo refuses for the device role.
    std::uint16_t port = 0;
};

// Any name other than host or device becomes kBoth. The membership check on --role rejects other
// words before this is reached.
nodra::demo::Role role_of(const std::string& name) {
    return name == "host"     ? nodra::demo::Role::kHost
           : name == "device" ? nodra::demo::Role::kDevice
                              : nodra::demo::Role::kBoth;
}

}  // namespace

Subcommand add_demo(CLI::App& app) {
    // Shared ownership keeps the options alive after this function returns: parsing writes into
    // them later, and the returned callback reads them later still.
    auto options = std::make_shared<DemoOptions>();
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Run a host (127.0.0.1) and a simulated device (127.0.0.2) on loopback: the device "
        "sends a registration request, a status report and a keep-alive, the host answers with "
        "a registration acknowledgement and an online check. Exit 0 when every frame arrived "
        "as expected.");
    demo->add_option("--role", options->role,
                     "both: host and device here; host: only the host, which prints 'host ready "
                     "on 127.0.0.1:N' once open; device: only the device, for a host open on "
                     "--port")
        ->check(CLI::IsMember({"both", "host", "device"}))
        ->default_str("both");
    add_port(*demo, "--port", options->port, "the UDP port (default: a free one)");
    return {demo, [options] {
                // A lone device must be told the port of a host that is already open. The test
                // waits until the command runs, when both options have been parsed.
                if (options->role == "device" && options->port == 0) {
                    return usage_error("nodra demo", "--role device needs --port");
                }
                return nodra::demo::run_demo(role_of(options->role), options->port);
            }};
}

}  // namespace nodra::tools
