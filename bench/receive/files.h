// The files a run leaves beside its tables: every run of the rates as CSV, and the medians as
// gnuplot data with a script that plots them (run when gnuplot is there).
#ifndef NODRA_BENCH_FILES_H
#define NODRA_BENCH_FILES_H

#include <filesystem>
#include <vector>

#include "receive/plan.h"
#include "receive/run.h"

namespace nodra::bench {

// Every run of the rates, one line each, for a closer look than the medians give.
void write_runs(const std::vector<Scenario>& plan, const Runs& runs,
                const std::filesystem::path& dir);

void write_plot(const std::vector<Scenario>& plan, const Runs& runs, const Options& options,
                const std::filesystem::path& dir);

}  // namespace nodra::bench

#endif
