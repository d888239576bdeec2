// The fault options of `nodra device`: --loss, --duplicate, --corrupt, --truncate, --reorder,
// --delay, --jitter and --seed.
#ifndef NODRA_TOOLS_NODRA_FAULT_OPTIONS_H
#define NODRA_TOOLS_NODRA_FAULT_OPTIONS_H

#include "faults.h"

namespace CLI {
class App;
}  // namespace CLI

namespace nodra::tools {

// Adds the options, which store into `faults`.
void add_fault_options(CLI::App& app, FaultOptions& faults);

}  // namespace nodra::tools

#endif
