// record, replay and monitor in a build without libpcap (the Windows builds): the subcommands
// are there, so that scripts get a clear answer, and say why they cannot run.
#include <CLI/CLI.hpp>

#include "output.h"
#include "subcommands.h"

namespace nodra::tools {
namespace {

Subcommand unavailable(CLI::App& app, const std::string& name, const std::string& what) {
    CLI::App* command = app.add_subcommand(name, what + " (not in this build: no libpcap)");
    command->allow_extras();
    return {command, [name] {
                print_error("nodra " + name +
                            ": this build of nodra has no captures (it was built without "
                            "libpcap)");
                return 1;
            }};
}

}  // namespace

Subcommand add_record(CLI::App& app) {
    return unavailable(app, "record", "Write every datagram taken to a capture file");
}

Subcommand add_replay(CLI::App& app) {
    return unavailable(app, "replay", "Send the datagrams of a capture file to a host");
}

Subcommand add_monitor(CLI::App& app) {
    return unavailable(app, "monitor", "Watch a port without binding it");
}

}  // namespace nodra::tools
