#include "receive/report.h"

#include <algorithm>
#include <cstdint>

#include "receive/receivers.h"
#include "receive/statistics.h"

namespace nodra::bench {
namespace {

// `first` heads the label column and the receivers follow, so a row needs one more cell than there
// are receivers.
std::vector<std::string> receiver_header(const char* first) {
    std::vector<std::string> header = {first};
    for (const ReceiverKind& kind : receiver_kinds()) {
        header.push_back(kind.name);
    }
    return header;
}

// The offered rate of a scenario, over every receiver's runs.
double median_offered(const std::vector<std::vector<Run>>& scenario) {
    // Pools the repetitions of all receivers into one figure for the row: 8 receivers at 7
    // repetitions give 56 values.
    std::vector<double> offered;
    for (const auto& receiver : scenario) {
        for (const Run& run : receiver) {
            offered.push_back(run.offered);
        }
    }
    return median(offered);
}

// A median and, in brackets, its ratio to the reference's in the same repetitions.
std::string with_ratio(const std::vector<Run>& mine, const std::vector<Run>& reference,
                       double Run::*value, std::string text) {
    // The median of the ratios, not the ratio of the medians. Runs of 100, 200 and 400 against
    // 100, 400 and 500 have the ratios 1, 0.5 and 0.8 and show 0.80, where the medians alone, 200
    // against 400, would give 0.50.
    return text + " (" + fixed(median(ratios(mine, reference, value)), 2) + ")";
}

std::string delivered_cell(const std::vector<Run>& mine, const std::vector<Run>& reference) {
    return with_ratio(mine, reference, &Run::delivered,
                      rate_text(median(each(mine, [](const Run& x) { return x.delivered; }))));
}

// Stands without a ratio: a reference that lost nothing would leave none to compute.
std::string loss_cell(const std::vector<Run>& mine) {
    return percent(median(each(mine, [](const Run& x) { return x.loss(); })));
}

// Here a ratio below 1.00 is the better one, unlike in delivered_cell().
std::string cost_cell(const std::vector<Run>& mine, const std::vector<Run>& reference) {
    return with_ratio(
        mine, reference, &Run::cpu_ns_per_frame,
        fixed(median(each(mine, [](const Run& x) { return x.cpu_ns_per_frame; })), 0));
}

}  // namespace

void Report::add(std::string title, Table table) {
    // Leaves before either push, since titles[i] must stay the title of tables[i] for print().
    if (table.empty()) {
        return;
    }
    titles.push_back(std::move(title));
    tables.push_back(std::move(table));
}

void Report::print(std::ostream& out, Format format) const {
    const bool markdown = format == Format::kMarkdown;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Markdown needs the blank line to end the title's paragraph before the table begins.
        out << '\n' << titles[i] << (markdown ? ":\n\n" : "\n");
        if (markdown) {
            tables[i].print_markdown(out);
        } else {
            tables[i].print_text(out);
        }
    }
    out << '\n';
    for (const std::string& note : notes) {
        // Without a blank line between them Markdown would run the notes together into one
        // paragraph.
        out << note << (markdown ? "\n\n" : "\n");
    }
}

void rate_tables(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    auto header = receiver_header("offered");
    header.insert(header.begin() + 1, "frames/s");
    Table delivered(header);
    Table loss(header);
    Table cost(header);
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure != Measure::kRate) {
            continue;
        }
        std::vector<std::string> rate_row = {plan[s].name, rate_text(median_offered(runs[s]))};
        std::vector<std::string> loss_row = rate_row;
        std::vector<std::string> cost_row = rate_row;
        for (const auto& mine : runs[s]) {
            rate_row.push_back(delivered_cell(mine, runs[s][kReference]));
            loss_row.push_back(loss_cell(mine));
            cost_row.push_back(cost_cell(mine, runs[s][kReference]));
        }
        delivered.add(rate_row);
        loss.add(loss_row);
        cost.add(cost_row);
    }
    report.add("Delivered frames/s while the senders sent (ratio to the recvmmsg loop with sender "
               "addresses)",
               delivered);
    report.add("Frames sent but not delivered", loss);
    report.add("The receiving thread's CPU time per frame delivered while the senders sent, ns "
               "(ratio to the recvmmsg loop with sender addresses)",
               cost);
}

void burst_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure != Measure::kBurst) {
            continue;
        }
        // The 20,000 here and the figures in the title below are plain text: a change to
        // kBurstFrames or kBurstRate has to be made here too.
        Table table(receiver_header("of 20,000"));
        std::vector<std::string> row = {"median (lowest)"};
        for (const auto& mine : runs[s]) {
            // Takes `received`, counted after the receiver has stopped, so frames still queued
            // when the senders finished are included.
            const auto got =
                each(mine, [](const Run& x) { return static_cast<double>(x.received); });
            // Needs at least one repetition, as min_element() of an empty range has nothing to
            // point to. Counts of 20000, 19000 and 20000 show as a median of 20000 with 19000 in
            // brackets.
            row.push_back(fixed(median(got), 0) + " (" +
                          fixed(*std::min_element(got.begin(), got.end()), 0) + ")");
        }
        table.add(row);
        report.add("Burst of 20,000 frames at 50,000 frames/s from 127.0.0.2: frames delivered",
                   table);
    }
}

void latency_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    Table table(receiver_header("at 2k frames/s"));
    std::vector<std::string> p50_row = {"p50 latency, us"};
    std::vector<std::string> p99_row = {"p99 latency, us"};
    std::vector<std::string> ratio_row = {"p50 / recvfrom loop's p50"};
    std::vector<std::string> order_row = {"frames out of order, all runs"};
    // Equals plan.size() when no such scenario was selected; each use of it as an index below is
    // guarded by that.
    const std::size_t latency = scenario_index(plan, Measure::kLatency, false);
    for (std::size_t r = 0; r < receiver_kinds().size(); ++r) {
        std::vector<double> p50, p99;
        std::uint64_t out_of_order = 0;
        for (std::size_t s = 0; s < plan.size(); ++s) {
            for (const Run& run : runs[s][r]) {
                // Order is summed over every scenario, rates and bursts included, while the
                // latencies come from the latency runs alone.
                out_of_order += run.out_of_order;
                if (plan[s].measure == Measure::kLatency) {
                    // A percentile for each run first, then the median of those across the runs,
                    // so that one disturbed repetition does not set the figure.
                    p50.push_back(percentile(run.latencies_us, 0.5));
                    p99.push_back(percentile(run.latencies_us, 0.99));
                }
            }
        }
        p50_row.push_back(fixed(median(p50), 1));
        p99_row.push_back(fixed(median(p99), 1));
        order_row.push_back(std::to_string(out_of_order));
        if (latency < plan.size()) {
            ratio_row.push_back(
                fixed(median(p50_ratios(runs[latency][r], runs[latency][kRecvfromLoop])), 2));
        }
    }
    // Without a latency scenario these rows were built from empty lists, so they are kept out; the
    // order row still has its counts and is added regardless.
    if (latency < plan.size()) {
        table.add(p50_row);
        table.add(ratio_row);
        table.add(p99_row);
    }
    table.add(order_row);
    report.add("Latency from sendto to callback, and order", table);
}

void idle_destroy_table(const std::vector<Usage>& idle,
                        const std::vector<std::vector<double>>& destroy, const Options& options,
                        Report& report) {
    Table table(receiver_header("open, no traffic"));
    const std::string seconds = fixed(options.idle_seconds, 0) + " s";
    std::vector<std::string> cpu = {"receiving thread CPU, ms in " + seconds};
    std::vector<std::string> wakeups = {"receiving thread wakeups in " + seconds};
    std::vector<std::string> process = {"process user+sys, ms in " + seconds};
    std::vector<std::string> stop_median = {"destroy, median ms"};
    std::vector<std::string> stop_max = {"destroy, max ms of " +
                                         std::to_string(options.destroy_reps)};
    // The rows follow the length of `idle` and `destroy`, not the list of receivers, so either may
    // be empty when its measure was not run.
    for (std::size_t r = 0; r < idle.size(); ++r) {
        cpu.push_back(fixed(idle[r].thread.cpu_ms, 3));
        // A count over the whole idle time, not a rate per second.
        wakeups.push_back(std::to_string(idle[r].thread.wakeups));
        process.push_back(fixed(idle[r].process_ms, 1));
    }
    for (std::size_t r = 0; r < destroy.size(); ++r) {
        stop_median.push_back(fixed(median(destroy[r]), 3));
        stop_max.push_back(fixed(max_of(destroy[r]), 3));
    }
    for (auto* row : {&cpu, &wakeups, &process, &stop_median, &stop_max}) {
        // A row of size 1 holds only its label, which means that its measure gave no results.
        if (row->size() > 1) {
            table.add(*row);
        }
    }
    report.add("Idle cost and destroy latency", table);
}

}  // namespace nodra::bench
