// nodra: the command-line tool for integrators. A host on the library's C interface, simulated
// devices, one datagram sent by hand, a frame checker and the demo, as subcommands.
#include <nodra/nodra.h>

#include <CLI/CLI.hpp>

#include <string>

#include "output.h"
#include "subcommands.h"

int main(int argc, char** argv) {
    CLI::App app{"nodra " NODRA_VERSION
                 ": talk to field devices over UDP with nodra frames, or play the devices.\n"
                 "Numbers: hex (with or without 0x) for commands, bytes, values and --high; "
                 "decimal for ports and counts; times as 500ms, 2s, 1.5m.\n"
                 "Addresses are dotted text. Run 'nodra SUBCOMMAND --help' for each one."};
    app.name("nodra");
    const std::string version =
        std::string("nodra ") + NODRA_VERSION + " (library " + nodra_version() + ")";
    app.set_version_flag("--version", version);
    const std::vector<nodra::tools::Subcommand> subcommands = {
        nodra::tools::add_host(app),   nodra::tools::add_device(app),
        nodra::tools::add_send(app),   nodra::tools::add_decode(app),
        nodra::tools::add_demo(app),   nodra::tools::add_record(app),
        nodra::tools::add_replay(app),
        nodra::tools::add_monitor(app),   nodra::tools::add_bridge(app),
    };
    for (const nodra::tools::Subcommand& subcommand : subcommands) {
        subcommand.app->set_version_flag("--version", version);
    }
    app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
    app.require_subcommand(1);
    return nodra::tools::finish_output(
        nodra::tools::run_command_line(app, subcommands, argc, argv));
}
