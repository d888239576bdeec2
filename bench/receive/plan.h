// What a run of the receive benchmark measures: its options, the scenarios of traffic and where
// the threads go.
#ifndef NODRA_BENCH_PLAN_H
#define NODRA_BENCH_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receive/traffic.h"

namespace nodra::bench {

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

// The options of the command line; prints the usage and exits on --help or a wrong one.
Options parse_options(int argc, char** argv);

// Whether the scenario (or the idle or destroy measure) named `name` is to run.
bool selected(const Options& options, const std::string& name);

enum class Measure { kRate, kBurst, kLatency };

struct Scenario {
    std::string name;
    Traffic traffic;
    Measure measure;
};

inline constexpr double kBurstRate = 50000;
inline constexpr std::uint64_t kBurstFrames = 20000;
inline constexpr double kLatencyRate = 2000;

// The scenarios the options select, in the order they run and are reported.
std::vector<Scenario> scenarios(const Options& options);

// The first scenario of `measure` whose senders batch (`flood`) or not; plan.size() for none.
std::size_t scenario_index(const std::vector<Scenario>& plan, Measure measure, bool flood);

// With fewer CPUs the senders, the receiver and the kernel's work share them: what the flood
// measures there is the CPUs the senders take from the receiver, not the receiver.
bool flood_can_saturate();

// Where a run's threads go: with CPUs enough, the receiving thread on the last CPU and the
// senders each on one of the others, the same for every receiver, so that no receiver gains or
// loses by where the system happened to place it; the main thread and the kernel's work keep
// the CPUs left over. Otherwise (-1, none) the system places them.
struct Placement {
    int receiver_cpu = -1;
    std::vector<int> sender_cpus;
};
Placement placement(const Options& options);

}  // namespace nodra::bench

#endif
