// Receive benchmark: the library, through its public header, side by side with plain receive
// loops on loopback, all doing the same frame check and callback work. Receivers run one at a
// time, interleaved within every repetition so that drift on a shared machine hits all alike;
// figures are medians over repetitions, ratios are to the recvmmsg loop of the same repetition.
//
//   nodra-receive-bench [--quick] [--reps N] [--seconds S] [--only WORD] [--out DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receive/receivers.h"
#include "receive/report.h"
#include "receive/tally.h"
#include "receive/traffic.h"

namespace nodra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    bool quick = false;
    int reps = 7;
    double seconds = 1.0;          // per run of a rate
    double latency_seconds = 1.0;  // of 2k frames/s
    int destroy_reps = 30;
    double idle_seconds = 2.0;
    std::string out = "bench-results";
    std::string only;  // runs only the scenarios whose name holds this
    bool pin = true;   // the receiving thread and the senders on CPUs of their own
};

enum class Measure { kRate, kBurst, kLatency };

struct Scenario {
    std::string name;
    Traffic traffic;
    Measure measure;
};

struct Run {
    double offered = 0;    // frames/s the senders achieved
    double delivered = 0;  // frames/s counted while they sent
    double cpu_ns_per_frame = 0;  // the receiving thread's CPU time while they sent, per frame
    std::uint64_t sent = 0;
    std::uint64_t received = 0;  // including what drained after the senders stopped
    std::uint64_t out_of_order = 0;
    std::vector<double> latencies_us;
    bool counted = false;  // the library's receivers: counters holds its counters at the close
    nodra_stats counters{};

    double loss() const {
        return sent == 0 ? 0 : 1.0 - static_cast<double>(received) / static_cast<double>(sent);
    }
};

constexpr double kBurstRate = 50000;
constexpr std::uint64_t kBurstFrames = 20000;
constexpr double kLatencyRate = 2000;
// CPUs a flood leaves to the rest: the receiving thread, this program's main thread, and one
// for the kernel's softirq work and other load. Fewer senders leave the receivers idle at times
// (on 15 CPUs, 6 senders were sender-bound while 12 saturate).
constexpr int kCpusBesideSenders = 3;
constexpr double kPacedPerSender = 50000;
// Below this share taken by the recvmmsg loop the flood did push the receivers to their limit.
constexpr double kSaturatedShare = 0.9;

[[noreturn]] void usage(int status) {
    (status == 0 ? std::cout : std::cerr) << "usage: nodra-receive-bench [--quick] [--reps N] [--seconds S] [--only WORD] "
                 "[--no-pin] [--out DIR]\n"
                 "  --only WORD: just the scenarios whose name holds WORD (10k, flood, burst,\n"
                 "  latency, idle, destroy, ...); the goals but the flood's need a full run\n"
                 "  --no-pin: let the system place the receiving thread and the senders\n";
    std::exit(status);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            usage(0);
        } else if (arg == "--quick") {
            options.quick = true;
            options.reps = 2;
            options.seconds = 0.25;
            options.latency_seconds = 0.5;
            options.destroy_reps = 10;
            options.idle_seconds = 1.0;
        } else if (arg == "--reps") {
            options.reps = std::clamp(std::atoi(value().c_str()), 1, 50);
        } else if (arg == "--seconds") {
            options.seconds = std::clamp(std::atof(value().c_str()), 0.05, 10.0);
        } else if (arg == "--no-pin") {
            options.pin = false;
        } else if (arg == "--only") {
            options.only = value();
        } else if (arg == "--out") {
            options.out = value();
        } else {
            usage(2);
        }
    }
    return options;
}

int flood_senders() {
    return std::clamp(static_cast<int>(cpu_count()) - kCpusBesideSenders, 1, kMaxSenders);
}

// With fewer CPUs the senders, the receiver and the kernel's work share them: what the flood
// measures there is the CPUs the senders take from the receiver, not the receiver.
bool flood_can_saturate() {
    return static_cast<int>(cpu_count()) > kCpusBesideSenders + 1;
}

// Where a run's threads go: with CPUs enough, the receiving thread on the last CPU and the
// senders each on one of the others, the same for every receiver, so that no receiver gains or
// loses by where the system happened to place it; the main thread and the kernel's work keep
// the CPUs left over. Otherwise the system places them.
struct Placement {
    int receiver_cpu = -1;
    std::vector<int> sender_cpus;
};

Placement placement(const Options& options) {
    const std::vector<int> cpus = allowed_cpus();
    if (!options.pin || !flood_can_saturate() || cpus.size() < 2) {
        return {};
    }
    return {cpus.back(), std::vector<int>(cpus.begin(), cpus.end() - 1)};
}

bool selected(const Options& options, const std::string& name) {
    return options.only.empty() || name.find(options.only) != std::string::npos;
}

// A rate offered by paced senders; one sendto a frame from one thread does not reach 200k/s on
// every machine, so the higher rates are shared among senders of at most kPacedPerSender each.
Scenario paced(double rate, double seconds) {
    const int senders = static_cast<int>(std::ceil(rate / kPacedPerSender));
    std::string name = std::to_string(static_cast<int>(rate / 1000)) + "k/s";
    if (senders > 1) {
        name += " (" + std::to_string(senders) + " senders)";
    }
    return {name, {rate / senders, senders, false, seconds, 0}, Measure::kRate};
}

std::vector<Scenario> scenarios(const Options& o) {
    const int flood = flood_senders();
    const std::vector<Scenario> all = {
        paced(10000, o.seconds),
        paced(50000, o.seconds),
        paced(100000, o.seconds),
        paced(200000, o.seconds),
        {"1 sender flat out", {0, 1, false, o.seconds, 0}, Measure::kRate},
        {"flood: " + std::to_string(flood) + (flood == 1 ? " sender" : " senders") + ", sendmmsg",
         {0, flood, true, o.seconds, 0},
         Measure::kRate},
        {"burst", {kBurstRate, 1, false, 2.0, kBurstFrames}, Measure::kBurst},
        {"latency", {kLatencyRate, 1, false, o.latency_seconds, 0}, Measure::kLatency},
    };
    std::vector<Scenario> chosen;
    for (const Scenario& scenario : all) {
        if (selected(o, scenario.name)) {
            chosen.push_back(scenario);
        }
    }
    return chosen;
}

// Waits until no frame has come for a while, boundedly: a slow receiver is not waited for.
void wait_for_quiet() {
    const auto deadline = Clock::now() + 300ms;
    auto last = frames_delivered();
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - quiet_since < 30ms) {
        std::this_thread::sleep_for(2ms);
        const auto now = frames_delivered();
        if (now != last) {
            last = now;
            quiet_since = Clock::now();
        }
    }
}

std::unique_ptr<Receiver> started(const ReceiverKind& kind) {
    auto receiver = kind.make();
    if (start_on_free_port(*receiver) == 0) {
        std::cerr << kind.name << ": could not bind a port on 127.0.0.1\n";
        std::exit(1);
    }
    return receiver;
}

Run run_once(const ReceiverKind& kind, const Scenario& scenario, const Placement& where) {
    Traffic traffic = scenario.traffic;
    traffic.cpus = where.sender_cpus;
    const bool latency = scenario.measure == Measure::kLatency;
    reset_tally(latency, static_cast<std::size_t>(traffic.rate * traffic.seconds) + 1000);
    auto receiver = kind.make();
    const std::uint16_t port = start_on_free_port(*receiver);
    if (port == 0) {
        std::cerr << kind.name << ": could not bind a port on 127.0.0.1\n";
        std::exit(1);
    }
    if (where.receiver_cpu >= 0) {
        pin_thread(receiver->thread_id(), where.receiver_cpu);
    }
    const double cpu_before = thread_usage(receiver->thread_id()).cpu_ms;
    const Sent sent = send_traffic(traffic, port);
    const double cpu_ms = thread_usage(receiver->thread_id()).cpu_ms - cpu_before;
    const auto delivered = static_cast<double>(frames_delivered());
    Run run;
    run.sent = sent.frames;
    run.offered = static_cast<double>(sent.frames) / sent.seconds;
    run.delivered = delivered / sent.seconds;
    run.cpu_ns_per_frame = delivered > 0 ? cpu_ms * 1e6 / delivered : 0;
    wait_for_quiet();
    receiver->stop();
    run.counted = receiver->final_counters(run.counters);
    run.received = frames_delivered();
    run.out_of_order = frames_out_of_order();
    if (latency) {
        run.latencies_us = latencies_us();
    }
    return run;
}

struct Usage {
    ThreadUsage thread;
    double process_ms = 0;
};

// An open receiver with nothing to receive, one at a time: its thread and the whole process.
std::vector<Usage> measure_idle(const Options& options) {
    std::vector<Usage> result;
    for (const ReceiverKind& kind : receiver_kinds()) {
        auto receiver = started(kind);
        std::this_thread::sleep_for(100ms);
        const ThreadUsage before = thread_usage(receiver->thread_id());
        const double process_before = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
        const ThreadUsage after = thread_usage(receiver->thread_id());
        result.push_back({{after.cpu_ms - before.cpu_ms, after.wakeups - before.wakeups},
                          process_cpu_ms() - process_before});
        receiver->stop();
    }
    return result;
}

// Milliseconds for stop() to return, the library's being ~CNodraInterface, on an idle receiver.
std::vector<std::vector<double>> measure_destroy(const Options& options) {
    const auto& kinds = receiver_kinds();
    std::vector<std::vector<double>> result(kinds.size());
    for (int rep = 0; rep < options.destroy_reps; ++rep) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            auto receiver = started(kinds[k]);
            std::this_thread::sleep_for(10ms);
            const auto begin = Clock::now();
            receiver->stop();
            result[k].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    return result;
}

// runs[scenario][receiver][repetition]
using Runs = std::vector<std::vector<std::vector<Run>>>;

template <typename F>
std::vector<double> each(const std::vector<Run>& runs, F value) {
    std::vector<double> values;
    for (const Run& run : runs) {
        values.push_back(value(run));
    }
    return values;
}

// value(run) over value(reference) in the same repetition.
std::vector<double> ratios(const std::vector<Run>& runs, const std::vector<Run>& reference,
                           double Run::*value = &Run::delivered) {
    std::vector<double> values;
    for (std::size_t rep = 0; rep < runs.size() && rep < reference.size(); ++rep) {
        if (reference[rep].*value > 0) {
            values.push_back(runs[rep].*value / reference[rep].*value);
        }
    }
    return values;
}

// p50 latency over the p50 latency of `reference` in the same repetition.
std::vector<double> p50_ratios(const std::vector<Run>& runs, const std::vector<Run>& reference) {
    std::vector<double> values;
    for (std::size_t rep = 0; rep < runs.size() && rep < reference.size(); ++rep) {
        const double theirs = percentile(reference[rep].latencies_us, 0.5);
        if (theirs > 0) {
            values.push_back(percentile(runs[rep].latencies_us, 0.5) / theirs);
        }
    }
    return values;
}

std::vector<std::string> receiver_header(const char* first) {
    std::vector<std::string> header = {first};
    for (const ReceiverKind& kind : receiver_kinds()) {
        header.push_back(kind.name);
    }
    return header;
}

struct Report {
    std::vector<Table> tables;
    std::vector<std::string> titles;
    std::vector<std::string> notes;

    void add(std::string title, Table table) {
        if (table.empty()) {
            return;
        }
        titles.push_back(std::move(title));
        tables.push_back(std::move(table));
    }
};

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
        std::vector<double> offered;
        for (const auto& receiver : runs[s]) {
            for (const Run& run : receiver) {
                offered.push_back(run.offered);
            }
        }
        std::vector<std::string> rate_row = {plan[s].name, rate_text(median(offered))};
        std::vector<std::string> loss_row = rate_row;
        std::vector<std::string> cost_row = rate_row;
        for (std::size_t r = 0; r < runs[s].size(); ++r) {
            const auto& mine = runs[s][r];
            rate_row.push_back(
                rate_text(median(each(mine, [](const Run& x) { return x.delivered; }))) + " (" +
                fixed(median(ratios(mine, runs[s][kReference])), 2) + ")");
            loss_row.push_back(percent(median(each(mine, [](const Run& x) { return x.loss(); }))));
            cost_row.push_back(
                fixed(median(each(mine, [](const Run& x) { return x.cpu_ns_per_frame; })), 0) +
                " (" +
                fixed(median(ratios(mine, runs[s][kReference], &Run::cpu_ns_per_frame)), 2) + ")");
        }
        delivered.add(rate_row);
        loss.add(loss_row);
        cost.add(cost_row);
    }
    report.add("Delivered frames/s while the senders sent (ratio to the recvmmsg loop)", delivered);
    report.add("Frames sent but not delivered", loss);
    report.add("The receiving thread's CPU time per frame delivered while the senders sent, ns "
               "(ratio to the recvmmsg loop)",
               cost);
}

void burst_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure != Measure::kBurst) {
            continue;
        }
        Table table(receiver_header("of 20,000"));
        std::vector<std::string> row = {"median (lowest)"};
        for (const auto& mine : runs[s]) {
            const auto got =
                each(mine, [](const Run& x) { return static_cast<double>(x.received); });
            row.push_back(fixed(median(got), 0) + " (" +
                          fixed(*std::min_element(got.begin(), got.end()), 0) + ")");
        }
        table.add(row);
        report.add("Burst of 20,000 frames at 50,000 frames/s from 127.0.0.2: frames delivered",
                   table);
    }
}

std::size_t scenario_index(const std::vector<Scenario>& plan, Measure measure, bool flood) {
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure == measure && plan[s].traffic.batched == flood) {
            return s;
        }
    }
    return plan.size();
}

void latency_table(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    Table table(receiver_header("at 2k frames/s"));
    std::vector<std::string> p50_row = {"p50 latency, us"};
    std::vector<std::string> p99_row = {"p99 latency, us"};
    std::vector<std::string> ratio_row = {"p50 / recvfrom loop's p50"};
    std::vector<std::string> order_row = {"frames out of order, all runs"};
    const std::size_t latency = scenario_index(plan, Measure::kLatency, false);
    for (std::size_t r = 0; r < receiver_kinds().size(); ++r) {
        std::vector<double> p50, p99;
        std::uint64_t out_of_order = 0;
        for (std::size_t s = 0; s < plan.size(); ++s) {
            for (const Run& run : runs[s][r]) {
                out_of_order += run.out_of_order;
                if (plan[s].measure == Measure::kLatency) {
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
    for (std::size_t r = 0; r < idle.size(); ++r) {
        cpu.push_back(fixed(idle[r].thread.cpu_ms, 3));
        wakeups.push_back(std::to_string(idle[r].thread.wakeups));
        process.push_back(fixed(idle[r].process_ms, 1));
    }
    for (std::size_t r = 0; r < destroy.size(); ++r) {
        stop_median.push_back(fixed(median(destroy[r]), 3));
        stop_max.push_back(fixed(max_of(destroy[r]), 3));
    }
    for (auto* row : {&cpu, &wakeups, &process, &stop_median, &stop_max}) {
        if (row->size() > 1) {
            table.add(*row);
        }
    }
    report.add("Idle cost and destroy latency", table);
}

// Checks the library's counters against what the callback got and what was sent: every datagram
// was a frame and went to the callback, and under the flood what the system dropped for the full
// queue makes up the rest of what was sent.
void counters_note(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    const std::size_t flood = scenario_index(plan, Measure::kRate, true);
    std::ostringstream note;
    note << "Counters at the close:";
    for (const std::size_t library : {kLibraryClass, kLibraryC}) {
        int runs_total = 0;
        int runs_agreeing = 0;
        for (const auto& scenario : runs) {
            for (const Run& run : scenario[library]) {
                const nodra_stats& c = run.counters;
                runs_total += run.counted ? 1 : 0;
                runs_agreeing += run.counted && c.datagrams == run.received &&
                                 c.frames == run.received && c.frames_undelivered == 0;
            }
        }
        note << ' ' << receiver_kinds()[library].name << ": datagrams = frames = frames delivered in "
             << runs_agreeing << " of " << runs_total << " runs";
        if (flood < plan.size()) {
            const auto accounted = each(runs[flood][library], [](const Run& x) {
                return x.sent == 0 ? 0.0
                                   : static_cast<double>(x.counters.datagrams +
                                                         x.counters.queue_overflows) /
                                         static_cast<double>(x.sent);
            });
            note << ", under the flood datagrams + queue_overflows = " << percent(median(accounted))
                 << " of what was sent";
        }
        note << (library == kLibraryClass ? ";" : ".");
    }
    report.notes.push_back(note.str());
}

// Says whether the flood pushed the receivers to their limit; false when it did not.
bool flood_verdict(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    const std::size_t flood = scenario_index(plan, Measure::kRate, true);
    if (flood == plan.size()) {
        return false;
    }
    const auto& reference = runs[flood][kReference];
    const double offered = median(each(reference, [](const Run& x) { return x.offered; }));
    const double taken = median(each(reference, [](const Run& x) { return x.delivered; }));
    const double share = offered > 0 ? taken / offered : 0;
    const int count = plan[flood].traffic.senders;
    const std::string senders = std::to_string(count) + (count == 1 ? " sender" : " senders");
    const bool saturated = flood_can_saturate() && share < kSaturatedShare;
    std::ostringstream verdict;
    if (!flood_can_saturate()) {
        verdict << "The flood is sender-bound: " << senders << ", the receiver and the kernel's "
                << "work share " << cpu_count() << " CPUs (" << rate_text(offered)
                << " frames/s offered, the recvmmsg loop took " << percent(share)
                << "), so the flood's ratios do not rank the receivers.";
    } else if (saturated) {
        verdict << "The flood saturates the receivers: " << senders << " offered "
                << rate_text(offered) << " frames/s and the recvmmsg loop took " << rate_text(taken)
                << " (" << percent(share) << "); the kernel dropped the rest.";
    } else {
        verdict << "The flood is sender-bound on this machine: " << senders << " offered "
                << rate_text(offered) << " frames/s and the recvmmsg loop took " << percent(share)
                << " of it, so the flood does not reach the receivers' limit and its ratios do not "
                   "rank them.";
    }
    report.notes.push_back(verdict.str());
    return saturated;
}

// What a flood's figures show, in words: a goal met or missed, or nothing when sender-bound.
const char* verdict(bool saturated, bool ok) {
    return !saturated ? "not measurable here, sender-bound" : ok ? "met" : "missed";
}

// Two receivers doing the same work differ by about this much in CPU time per frame, in the
// median of 7 repetitions on a busy machine: a smaller difference is not measurable.
constexpr double kSameCostWithin = 0.03;

// The median and, in brackets, the middle half of `values`.
std::string median_and_middle_half(const std::vector<double>& values) {
    return fixed(median(values), 2) + " (middle half " + fixed(percentile(values, 0.25), 2) +
           " to " + fixed(percentile(values, 0.75), 2) + ")";
}

// Under the flood: the C callback's rate against the reference's, and its CPU time per frame
// against the class's in the same repetition, which tells what the sender's address and the
// context cost (both count every datagram).
void flood_goals(const Runs& runs, std::size_t flood, bool saturated, std::ostream& out) {
    const auto& c_runs = runs[flood][kLibraryC];
    const auto& class_runs = runs[flood][kLibraryClass];
    const std::vector<double> c_ratios = ratios(c_runs, runs[flood][kReference]);
    const std::vector<double> c_cost = ratios(c_runs, class_runs, &Run::cpu_ns_per_frame);
    out << "Goals for nodra: under the flood the C callback took "
        << median_and_middle_half(c_ratios) << " of the recvmmsg loop's rate (0.95 or more: "
        << verdict(saturated, median(c_ratios) >= 0.95) << ") at "
        << fixed(median(ratios(c_runs, runs[flood][kReference], &Run::cpu_ns_per_frame)), 2)
        << " of its CPU time per frame; the class "
        << fixed(median(ratios(class_runs, runs[flood][kReference])), 2)
        << "; CPU time per frame, C callback over class: " << median_and_middle_half(c_cost)
        << " (the sender's address and the context cost nothing measurable, within "
        << percent(kSameCostWithin) << ": "
        << verdict(saturated, median(c_cost) <= 1.0 + kSameCostWithin) << ")";
}

// The goals for the library, the class's and the C callback's; all but the flood's need a run of
// every scenario.
void goals(const std::vector<Scenario>& plan, const Runs& runs, const std::vector<Usage>& idle,
           bool saturated, bool complete, Report& report) {
    const auto met = [](bool ok) { return ok ? "met" : "missed"; };
    const std::size_t flood = scenario_index(plan, Measure::kRate, true);
    if (flood == plan.size()) {
        return;
    }
    std::ostringstream goals;
    flood_goals(runs, flood, saturated, goals);
    // The others need every scenario.
    if (!complete) {
        report.notes.push_back(goals.str() + ".");
        return;
    }
    const std::size_t latency = scenario_index(plan, Measure::kLatency, false);
    for (const std::size_t library : {kLibraryClass, kLibraryC}) {
        // Loss at the paced rates, in the worst run rather than the median one.
        double worst_loss = 0;
        for (std::size_t s = 0; s < plan.size(); ++s) {
            if (plan[s].measure == Measure::kRate && plan[s].traffic.rate > 0) {
                const auto losses = each(runs[s][library], [](const Run& x) { return x.loss(); });
                worst_loss = std::max(worst_loss, max_of(losses));
            }
        }
        // p50 of the library over p50 of the recvfrom loop, in the same repetition.
        const double latency_ratio =
            median(p50_ratios(runs[latency][library], runs[latency][kRecvfromLoop]));
        goals << "; " << receiver_kinds()[library].name << ": loss up to 200k/s in the worst run "
              << percent(worst_loss) << " (none: " << met(worst_loss == 0) << "), p50 latency "
              << fixed(latency_ratio, 2) << "x the recvfrom loop's (1.2x or less: "
              << met(latency_ratio <= 1.2) << "), idle " << fixed(idle[library].thread.cpu_ms, 3)
              << " ms CPU and " << idle[library].thread.wakeups << " wakeups";
    }
    goals << '.';
    report.notes.push_back(goals.str());
}

// Every run of the rates, one line each, for a closer look than the medians give.
void write_runs(const std::vector<Scenario>& plan, const Runs& runs,
                const std::filesystem::path& dir) {
    std::ofstream csv(dir / "receive-runs.csv");
    csv << "scenario,receiver,repetition,offered,delivered,cpu_ns_per_frame,sent,received\n";
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure != Measure::kRate) {
            continue;
        }
        for (std::size_t r = 0; r < runs[s].size(); ++r) {
            for (std::size_t rep = 0; rep < runs[s][r].size(); ++rep) {
                const Run& run = runs[s][r][rep];
                csv << '"' << plan[s].name << "\",\"" << receiver_kinds()[r].name << "\"," << rep
                    << ',' << fixed(run.offered, 0) << ',' << fixed(run.delivered, 0) << ','
                    << fixed(run.cpu_ns_per_frame, 1) << ',' << run.sent << ',' << run.received
                    << '\n';
            }
        }
    }
}

void write_plot(const std::vector<Scenario>& plan, const Runs& runs, const Options& options,
                const std::filesystem::path& dir) {
    std::ofstream data(dir / "receive.dat");
    const auto& kinds = receiver_kinds();
    for (std::size_t r = 0; r < kinds.size(); ++r) {
        data << "# " << kinds[r].name << ": offered delivered\n";
        std::vector<std::pair<double, double>> points;
        for (std::size_t s = 0; s < plan.size(); ++s) {
            if (plan[s].measure == Measure::kRate) {
                points.emplace_back(
                    median(each(runs[s][r], [](const Run& x) { return x.offered; })),
                    median(each(runs[s][r], [](const Run& x) { return x.delivered; })));
            }
        }
        std::sort(points.begin(), points.end());
        for (const auto& [offered, delivered] : points) {
            data << offered << ' ' << delivered << '\n';
        }
        data << "\n\n";
    }
    data.close();
    std::ofstream script(dir / "receive.gp");
    script << "set terminal pngcairo size 960,640 font ',11'\n"
           << "set output 'receive.png'\n"
           << "set title \"Delivered vs offered, 23-byte frames on loopback (medians of "
           << options.reps << ")\\n"
           << machine_description() << "\"\n"
           << "set xlabel 'offered frames/s'\nset ylabel 'delivered frames/s'\n"
           << "set logscale xy\nset grid\nset key left top\n"
           << "set format x '%.0s%c'\nset format y '%.0s%c'\n"
           << "set xrange [5000:*]\nset yrange [500:*]\n"
           << "plot x with lines dashtype 2 lc rgb 'gray' title 'delivered = offered'";
    for (std::size_t r = 0; r < kinds.size(); ++r) {
        script << ", \\\n  'receive.dat' index " << r
               << " using 1:2 with linespoints lw 2 pt 7 title '" << kinds[r].name << "'";
    }
    script << '\n';
    script.close();
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        std::cout << "gnuplot not found (Debian: gnuplot-nox): no plot, data in "
                  << (dir / "receive.dat").string() << '\n';
        return;
    }
    const std::string command = "cd '" + dir.string() + "' && gnuplot receive.gp";
    if (std::system(command.c_str()) == 0) {
        std::cout << "plot: " << (dir / "receive.png").string() << '\n';
    } else {
        std::cout << "gnuplot failed; data and script in " << dir.string() << '\n';
    }
}

int run(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto plan = scenarios(options);
    const auto& kinds = receiver_kinds();
    const std::string machine = machine_description();
    const std::string load_before = load_average();
    std::cout << "nodra receive benchmark: " << machine << "\nload average " << load_before << "; "
              << options.reps << " repetitions, " << options.seconds << " s per rate, receivers "
              << "interleaved\n"
              << std::flush;

    const Placement where = placement(options);
    Runs runs(plan.size(), std::vector<std::vector<Run>>(kinds.size()));
    for (int rep = 0; rep < options.reps; ++rep) {
        for (std::size_t s = 0; s < plan.size(); ++s) {
            // Each repetition starts with another receiver, so none always runs first.
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                const std::size_t r = (k + static_cast<std::size_t>(rep)) % kinds.size();
                runs[s][r].push_back(run_once(kinds[r], plan[s], where));
            }
        }
        std::cerr << "repetition " << rep + 1 << " of " << options.reps << " done\n";
    }
    const auto idle = selected(options, "idle") ? measure_idle(options) : std::vector<Usage>{};
    const auto destroy = selected(options, "destroy") ? measure_destroy(options)
                                                      : std::vector<std::vector<double>>{};

    Report report;
    rate_tables(plan, runs, report);
    burst_table(plan, runs, report);
    latency_table(plan, runs, report);
    idle_destroy_table(idle, destroy, options, report);
    const bool saturated = flood_verdict(plan, runs, report);
    counters_note(plan, runs, report);
    goals(plan, runs, idle, saturated, options.only.empty(), report);
    const std::string load_after = load_average();

    const std::filesystem::path dir(options.out);
    std::filesystem::create_directories(dir);
    std::ofstream markdown(dir / "receive.md");
    markdown << "Machine: " << machine << "; load average " << load_before << " before, "
             << load_after << " after. " << options.reps << " repetitions, medians.\n";
    for (std::size_t i = 0; i < report.tables.size(); ++i) {
        std::cout << '\n' << report.titles[i] << '\n';
        report.tables[i].print_text(std::cout);
        markdown << "\n" << report.titles[i] << ":\n\n";
        report.tables[i].print_markdown(markdown);
    }
    std::cout << '\n';
    markdown << '\n';
    for (const std::string& note : report.notes) {
        std::cout << note << '\n';
        markdown << note << "\n\n";
    }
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
