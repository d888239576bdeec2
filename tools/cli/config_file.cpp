#include "config_file.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nodra::tools {
namespace {

// The item's value given to its option, as if it had been on the command line.
void apply(CLI::App& app, CLI::Option& option, const CLI::ConfigItem& item) {
    if (option.get_expected_min() == 0) {
        const std::string value = app.get_config_formatter()->to_flag(item);
        option.add_result(option.get_flag_value(item.name, value));
    } else {
        option.add_result(item.inputs);
    }
    option.run_callback();
}

void read_config(CLI::App& app, const std::string& name, const std::string& path) {
    const std::string where = name + " " + path;
    if (!std::ifstream(path)) {
        throw CLI::ValidationError(where, std::string("cannot read it: ") + std::strerror(errno));
    }
    std::vector<CLI::ConfigItem> items;
    try {
        items = app.get_config_formatter()->from_file(path);
    } catch (const CLI::Error& error) {
        throw CLI::ValidationError(where, error.what());
    }
    for (const CLI::ConfigItem& item : items) {
        if (!item.parents.empty() || item.name == "++" || item.name == "--") {
            const std::string section = item.parents.empty() ? item.name : item.parents.front();
            throw CLI::ValidationError(where, "sections are not taken ([" + section + "])");
        }
        CLI::Option* option = app.get_option_no_throw("--" + item.name);
        if (option == nullptr || option->check_name(name)) {
            throw CLI::ValidationError(where, "unknown key '" + item.name + "'");
        }
        if (option->count() > 0) {
            continue;  // the command line wins
        }
        try {
            apply(app, *option, item);
        } catch (const CLI::Error& error) {
            throw CLI::ValidationError(where, error.what());
        }
    }
}

}  // namespace

CLI::Option* add_config_file(CLI::App& app, const std::string& name, const std::string& help) {
    return app
        .add_option_function<std::string>(
            name, [&app, name](const std::string& path) { read_config(app, name, path); }, help)
        ->type_name("FILE")
        ->type_size(1)
        ->configurable(false);
}

}  // namespace nodra::tools
