// A --config FILE option for a subcommand: KEY = VALUE lines (TOML, as CLI11 reads it), the
// keys the long options' names without their dashes. An option given on the command line wins
// over the file; an unknown key, a section or a value the option refuses is a usage error that
// names the file.
#ifndef NODRA_TOOLS_CLI_CONFIG_FILE_H
#define NODRA_TOOLS_CLI_CONFIG_FILE_H

#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace nodra::tools {

// Adds the option; call it before the subcommand's other options, so that the file is read
// before their values are taken.
CLI::Option* add_config_file(CLI::App& app, const std::string& name, const std::string& help);

}  // namespace nodra::tools

#endif
