/*
 * Binds the fault options of a command to the fields of one FaultOptions. The callbacks registered
 * here run later, when the arguments are parsed, and write through references, so the struct must
 * outlive that parse. The percentages share one helper that turns bad text into a CLI11 validation
 * error.
 */
#include "fault_options.h"

#include <CLI/CLI.hpp>

#include "options.h"

namespace nodra::tools {
namespace {

void add_chance(CLI::App& app, const std::string& name, Chance& value,
                const std::string& help) {
    // The field is captured by reference but the name by copy: the callers pass literals, so the
    // string behind `name` is a temporary that is gone before parsing starts.
    app.add_option_function<std::string>(
           name,
           [&value, name](const std::string& text) {
               const auto chance = parse_percent(text);
               if (!chance) {
                   throw CLI::ValidationError(name, "'" + text +
                                                        "' is not a percentage from 0 to 100");
               }
               value = *chance;
           },
           help)
        ->type_name("P%")
        ->type_size(1);
}

}  // namespace

void add_fault_options(CLI::App& app, FaultOptions& faults) {
    add_chance(app, "--loss", faults.loss, "drop this share of the frames sent");
    add_chance(app, "--duplicate", faults.duplicate, "send this share twice");
    add_chance(app, "--corrupt", faults.corrupt,
               "corrupt this share: a bad checksum, a length field that lies, a wrong start or "
               "end byte, one of them chosen for each frame");
    add_chance(app, "--truncate", faults.truncate,
               "cut this share short (of the frames not corrupted)");
    add_chance(app, "--reorder", faults.reorder,
               "hold this share back behind the frame after it");
    add_duration(app, "--delay", faults.delay, "send every datagram this much later");
    add_duration(app, "--jitter", faults.jitter,
              "vary each datagram's delay by up to this much either way");
    // default_str sets what the help shows; the starting value itself comes from FaultOptions.
    add_count(app, "--seed", faults.seed, 0, UINT64_MAX,
              "the seed of the faults: the same seed gives the same faults in the same order")
        ->default_str("1");
}

}  // namespace nodra::tools
