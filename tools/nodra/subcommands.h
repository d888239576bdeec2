// The subcommands of `nodra`. Each adds itself to the program's command line and returns what
// runs when it is chosen.
#ifndef NODRA_TOOLS_NODRA_SUBCOMMANDS_H
#define NODRA_TOOLS_NODRA_SUBCOMMANDS_H

#include "options.h"

namespace nodra::tools {

Subcommand add_host(CLI::App& app);
Subcommand add_device(CLI::App& app);
Subcommand add_send(CLI::App& app);
Subcommand add_decode(CLI::App& app);
Subcommand add_demo(CLI::App& app);
Subcommand add_record(CLI::App& app);
Subcommand add_replay(CLI::App& app);
Subcommand add_monitor(CLI::App& app);
Subcommand add_bridge(CLI::App& app);

}  // namespace nodra::tools

#endif
