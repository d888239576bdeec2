// The report of a benchmark run: its tables and the notes under them, printed as text and
// written as Markdown.
#ifndef NODRA_BENCH_REPORT_H
#define NODRA_BENCH_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "receive/plan.h"
#include "receive/run.h"
#include "receive/table.h"

namespace nodra::bench {

struct Report {
    std::vector<Table> tables;
    std::vector<std::string> titles;
    std::vector<std::string> notes;

    // Leaves out a table without rows.
    void add(std::string title, Table table);
    enum class Format { kText, kMarkdown };
    // Each table under its title, then the notes.
    void print(std::ostream& out, Format format) const;
};

// The rates: frames delivered, frames lost and CPU time per frame, one row a scenario.
void rate_tables(const std::vector<Scenario>& plan, const Runs& runs, Report& report);
void burst_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report);
void latency_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report);
void idle_destroy_table(const std::vector<Usage>& idle,
                        const std::vector<std::vector<double>>& destroy, const Options& options,
                        Report& report);

}  // namespace nodra::bench

#endif
