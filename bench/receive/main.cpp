// Receive benchmark: the library, through its public header, side by side with plain receive
// loops on loopback, all doing the same frame check and callback work. Receivers run one at a
// time, interleaved within every repetition so that drift on a shared machine hits all alike;
// figures are medians over repetitions, ratios are to the recvmmsg loop
// that takes sender addresses, in the same repetition.
//
//   nodra-receive-bench [--quick] [--reps N] [--seconds S] [--only WORD] [--out DIR]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "receive/files.h"
#include "receive/goals.h"
#include "receive/machine.h"
#include "receive/plan.h"
#include "receive/report.h"
#include "receive/run.h"

namespace nodra::bench {
namespace {

// The tables of every measure and the notes on what they show.
Report make_report(const std::vector<Scenario>& plan, const Runs& runs,
                   const std::vector<Usage>& idle, const std::vector<std::vector<double>>& destroy,
                   const Options& options) {
    Report report;
    rate_tables(plan, runs, report);
    burst_table(plan, runs, report);
    latency_table(plan, runs, report);
    idle_destroy_table(idle, destroy, options, report);
    const bool saturated = flood_verdict(plan, runs, report);
    counters_note(plan, runs, report);
    goals(plan, runs, idle, destroy, saturated, options.only.empty(), report);
    return report;
}

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const auto plan = scenarios(options);
    const std::string machine = machine_description();
    const std::string load_before = load_average();
    std::cout << "nodra receive benchmark: " << machine << "\nload average " << load_before << "; "
              << options.reps << " repetitions, " << options.seconds << " s per rate, receivers "
              << "interleaved\n"
              << std::flush;

    const Runs runs = run_plan(plan, options);
    const auto idle = selected(options, "idle") ? measure_idle(options) : std::vector<Usage>{};
    const auto destroy = selected(options, "destroy") ? measure_destroy(options)
                                                      : std::vector<std::vector<double>>{};
    const Report report = make_report(plan, runs, idle, destroy, options);
    const std::string load_after = load_average();

    const std::filesystem::path dir(options.out);
    std::filesystem::create_directories(dir);
    std::ofstream markdown(dir / "receive.md");
    markdown << "Machine: " << machine << "; load average " << load_before << " before, "
             << load_after << " after. " << options.reps << " repetitions, medians.\n";
    report.print(markdown, Report::Format::kMarkdown);
    report.print(std::cout, Report::Format::kText);
    std::cout << "load average after: " << load_after
              << "\ntables: " << (dir / "receive.md").string() << '\n';
    if (!plan.empty()) {
        write_runs(plan, runs, dir);
        write_plot(plan, runs, options, dir);
    }
    return 0;
}

}  // namespace
}  // namespace nodra::bench

int main(int argc, char** argv) { return nodra::bench::run(argc, argv); }
