// What the figures say in words: whether the flood reached the receivers' limit, whether the
// library's counters agree with what was sent and delivered, and the library's goals met or
// missed. Each adds a note to the report.
#ifndef NODRA_BENCH_GOALS_H
#define NODRA_BENCH_GOALS_H

#include <vector>

#include "receive/plan.h"
#include "receive/report.h"
#include "receive/run.h"

namespace nodra::bench {

// Says whether the flood pushed the receivers to their limit; false when it did not.
bool flood_verdict(const std::vector<Scenario>& plan, const Runs& runs, Report& report);

// Checks the library's counters against what the callback got and what was sent: every datagram
// was a frame and went to the callback, and under the flood what the system dropped for the full
// queue makes up the rest of what was sent.
void counters_note(const std::vector<Scenario>& plan, const Runs& runs, Report& report);

// The goals for each of the library's receivers; all but the flood's need a run of every
// scenario and the idle and destroy measures (`complete`).
void goals(const std::vector<Scenario>& plan, const Runs& runs, const std::vector<Usage>& idle,
           const std::vector<std::vector<double>>& destroy, bool saturated, bool complete,
           Report& report);

}  // namespace nodra::bench

#endif
