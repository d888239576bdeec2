/*
 * Turns the command line into options, and the options into the list of scenarios to run. Sender
 * counts and thread placement both derive from the CPUs available, so the same command can plan a
 * different flood on another machine. A scenario's name is also what --only matches, and its
 * measure and batched flag are how later code finds it again in a filtered plan.
 */
#include "receive/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "receive/machine.h"
#include "receive/tally.h"

namespace nodra::bench {
namespace {

// CPUs a flood leaves to the rest: the receiving thread, this program's main thread, and one
// for the kernel's softirq work and other load. Fewer senders leave the receivers idle at times
// (on 15 CPUs, 6 senders were sender-bound while 12 saturate).
constexpr int kCpusBesideSenders = 3;
constexpr double kPacedPerSender = 50000;

[[noreturn]] void usage(int status) {
    (status == 0 ? std::cout : std::cerr) << "usage: nodra-receive-bench [--quick] [--reps N] [--seconds S] [--only WORD] "
                 "[--no-pin] [--out DIR]\n"
                 "  --only WORD: just the scenarios whose name holds WORD (10k, flood, burst,\n"
                 "  latency, idle, destroy, ...); the goals but the flood's need a full run\n"
                 "  --no-pin: let the system place the receiving thread and the senders\n";
    std::exit(status);
}

// Shorter runs and fewer repetitions, for a smoke run.
void make_quick(Options& options) {
    options.quick = true;
    options.reps = 2;
    options.seconds = 0.25;
    options.latency_seconds = 0.5;
    options.destroy_reps = 10;
    options.idle_seconds = 1.0;
}

// 15 CPUs give 12 senders; 4 or fewer give 1, as the clamp lifts zero and negative results.
int flood_senders() {
    return std::clamp(static_cast<int>(cpu_count()) - kCpusBesideSenders, 1, kMaxSenders);
}

// A rate offered by paced senders; one sendto a frame from one thread does not reach 200k/s on
// every machine, so the higher rates are shared among senders of at most kPacedPerSender each.
Scenario paced(double rate, double seconds) {
    // 200000/s gives 4 senders at 50000/s each, 10000/s gives 1. The traffic holds the rate per
    // sender, while the name states the total.
    const int senders = static_cast<int>(std::ceil(rate / kPacedPerSender));
    std::string name = std::to_string(static_cast<int>(rate / 1000)) + "k/s";
    if (senders > 1) {
        name += " (" + std::to_string(senders) + " senders)";
    }
    return {name, {rate / senders, senders, false, seconds, 0}, Measure::kRate};
}

// Rate 0 means unpaced. Of the scenarios built here this is the one with batched set, which
// scenario_index relies on to find it.
Scenario flood(double seconds) {
    const int senders = flood_senders();
    return {"flood: " + std::to_string(senders) + (senders == 1 ? " sender" : " senders") +
                ", sendmmsg",
            {0, senders, true, seconds, 0},
            Measure::kRate};
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and advances i, so the loop doesn't read the value
        // as an option. A missing value ends the program with status 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(2);
            }
            return argv[++i];
        };
        if (arg == "--help") {
            usage(0);
        } else if (arg == "--quick") {
            // Arguments apply in order: `--quick --reps 5` runs 5 repetitions, `--reps 5 --quick`
            // runs 2.
            make_quick(options);
        } else if (arg == "--reps") {
            // Text that isn't a number reads as 0 and is raised to the minimum of 1.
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

// A case-sensitive substring test, true for any name when no word was given. It also serves
// measures outside the plan, such as idle and destroy.
bool selected(const Options& options, const std::string& name) {
    return options.only.empty() || name.find(options.only) != std::string::npos;
}

std::vector<Scenario> scenarios(const Options& o) {
    const std::vector<Scenario> all = {
        paced(10000, o.seconds),
        paced(50000, o.seconds),
        paced(100000, o.seconds),
        paced(200000, o.seconds),
        {"1 sender flat out", {0, 1, false, o.seconds, 0}, Measure::kRate},
        flood(o.seconds),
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

// Returns the first match, or plan.size() when the filter removed it, so callers must compare
// before indexing. With `flood` false, kRate finds the first unbatched rate scenario.
std::size_t scenario_index(const std::vector<Scenario>& plan, Measure measure, bool flood) {
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure == measure && plan[s].traffic.batched == flood) {
            return s;
        }
    }
    return plan.size();
}

bool flood_can_saturate() {
    // True from 5 CPUs up, where flood_senders() gives at least 2.
    return static_cast<int>(cpu_count()) > kCpusBesideSenders + 1;
}

Placement placement(const Options& options) {
    const std::vector<int> cpus = allowed_cpus();
    // The size check is needed besides flood_can_saturate(), since cpu_count() may have fallen
    // back to the online CPUs while this list is empty, and back() needs an element.
    if (!options.pin || !flood_can_saturate() || cpus.size() < 2) {
        return {};
    }
    // The highest CPU is set apart and the others form the list: CPUs 0 to 7 give 7, and 0 to 6.
    return {cpus.back(), std::vector<int>(cpus.begin(), cpus.end() - 1)};
}

}  // namespace nodra::bench
