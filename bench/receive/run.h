// Runs of the receive benchmark: every receiver under every scenario of the plan, interleaved
// within each repetition, and the idle and destroy measures.
#ifndef NODRA_BENCH_RUN_H
#define NODRA_BENCH_RUN_H

#include <nodra/nodra.h>

#include <cstdint>
#include <vector>

#include "receive/machine.h"
#include "receive/plan.h"

namespace nodra::bench {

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

// runs[scenario][receiver][repetition]
using Runs = std::vector<std::vector<std::vector<Run>>>;

// Every receiver under every scenario, options.reps times; each repetition starts with another
// receiver, so that none always runs first.
Runs run_plan(const std::vector<Scenario>& plan, const Options& options);

struct Usage {
    ThreadUsage thread;
    double process_ms = 0;
};

// An open receiver with nothing to receive, one at a time: its thread and the whole process.
std::vector<Usage> measure_idle(const Options& options);

// Milliseconds for stop() to return, the library's being ~CNodraInterface, on an idle receiver:
// [receiver][repetition].
std::vector<std::vector<double>> measure_destroy(const Options& options);

}  // namespace nodra::bench

#endif
