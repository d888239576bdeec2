// bridge in a build without libmosquitto (the Windows builds): the subcommand is there, so
// that scripts get a clear answer, and says why it cannot run.
#include <CLI/CLI.hpp>

#include "output.h"
#include "subcommands.h"

namespace nodra::tools {

Subcommand add_bridge(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "bridge", "Publish the frames a session takes on an MQTT broker (not in this build: no "
                  "libmosquitto)");
    command->allow_extras();
    return {command, [] {
                print_error("nodra bridge: this build of nodra has no MQTT bridge (it was built "
                            "without libmosquitto)");
                return 1;
            }};
}

}  // namespace nodra::tools
