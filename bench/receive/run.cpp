/*
 * Runs the receivers through the plan's traffic and measures what each delivers and costs, then
 * what it costs idle and how long it takes to stop. The callbacks of all receivers count into one
 * shared tally, so receivers run one at a time and the tally is reset before each run. Within a
 * run, CPU time and the delivered count are read as soon as the senders finish, while the totals
 * are read after the receiver has stopped. Results are stored by the receiver's place in
 * receiver_kinds(), whatever order the runs took.
 */
#include "receive/run.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "receive/receivers.h"
#include "receive/tally.h"

namespace nodra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until no frame has come for a while, boundedly: a slow receiver is not waited for.
void wait_for_quiet() {
    const auto deadline = Clock::now() + 300ms;
    auto last = frames_delivered();
    auto quiet_since = Clock::now();
    // Ends 30 ms after the last change seen, or at 300 ms: if the last frame comes at 10 ms it
    // returns at about 40 ms, while a steady trickle is cut off at the deadline.
    while (Clock::now() < deadline && Clock::now() - quiet_since < 30ms) {
        std::this_thread::sleep_for(2ms);
        const auto now = frames_delivered();
        if (now != last) {
            last = now;
            quiet_since = Clock::now();
        }
    }
}

struct Started {
    std::unique_ptr<Receiver> receiver;
    std::uint16_t port;
};

// A receiver of `kind` on a free port of 127.0.0.1; the benchmark ends when there is none.
Started started(const ReceiverKind& kind) {
    auto receiver = kind.make();
    const std::uint16_t port = start_on_free_port(*receiver);
    if (port == 0) {
        std::cerr << kind.name << ": could not bind a port on 127.0.0.1\n";
        std::exit(1);
    }
    return {std::move(receiver), port};
}

Run run_once(const ReceiverKind& kind, const Scenario& scenario, const Placement& where) {
    Traffic traffic = scenario.traffic;
    traffic.cpus = where.sender_cpus;
    const bool latency = scenario.measure == Measure::kLatency;
    // Must come before the receiver starts, while no callback can be counting. The size leaves
    // 1000 to spare: 2000 frames/s for 1 s gives 3000.
    reset_tally(latency, static_cast<std::size_t>(traffic.rate * traffic.seconds) + 1000);
    const auto [receiver, port] = started(kind);
    if (where.receiver_cpu >= 0) {
        pin_thread(receiver->thread_id(), where.receiver_cpu);
    }
    // Read after start and pinning, so that the cost of setting up stays out of the difference.
    const double cpu_before = thread_usage(receiver->thread_id()).cpu_ms;
    const Sent sent = send_traffic(traffic, port);
    // Read before wait_for_quiet(), so that CPU time and the count below cover the sending time
    // only. It also has to precede stop(), which ends the thread being measured.
    const double cpu_ms = thread_usage(receiver->thread_id()).cpu_ms - cpu_before;
    const auto delivered = static_cast<double>(frames_delivered());
    Run run;
    run.sent = sent.frames;
    run.offered = static_cast<double>(sent.frames) / sent.seconds;
    run.delivered = delivered / sent.seconds;
    // Milliseconds to nanoseconds: 50 ms for 100,000 frames is 500 ns each. A run that delivered
    // nothing gets 0 instead of a division by zero.
    run.cpu_ns_per_frame = delivered > 0 ? cpu_ms * 1e6 / delivered : 0;
    wait_for_quiet();
    // The final counters are valid only after this, and with the receiving thread ended the tally
    // read below no longer changes.
    receiver->stop();
    run.counted = receiver->final_counters(run.counters);
    run.received = frames_delivered();
    run.out_of_order = frames_out_of_order();
    if (latency) {
        run.latencies_us = latencies_us();
    }
    return run;
}

}  // namespace

Runs run_plan(const std::vector<Scenario>& plan, const Options& options) {
    const auto& kinds = receiver_kinds();
    const Placement where = placement(options);
    Runs runs(plan.size(), std::vector<std::vector<Run>>(kinds.size()));
    for (int rep = 0; rep < options.reps; ++rep) {
        for (std::size_t s = 0; s < plan.size(); ++s) {
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                // Each repetition starts one receiver further on: with 8, the first runs 0 to 7,
                // the second 1 to 7 and then 0. No receiver keeps the same place in the order, and
                // storing under r keeps the repetitions of two receivers lined up for the ratios.
                const std::size_t r = (k + static_cast<std::size_t>(rep)) % kinds.size();
                runs[s][r].push_back(run_once(kinds[r], plan[s], where));
            }
        }
        std::cerr << "repetition " << rep + 1 << " of " << options.reps << " done\n";
    }
    return runs;
}

std::vector<Usage> measure_idle(const Options& options) {
    std::vector<Usage> result;
    for (const ReceiverKind& kind : receiver_kinds()) {
        const auto receiver = started(kind).receiver;
        // Lets the start-up work pass before the first reading.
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

std::vector<std::vector<double>> measure_destroy(const Options& options) {
    const auto& kinds = receiver_kinds();
    std::vector<std::vector<double>> result(kinds.size());
    for (int rep = 0; rep < options.destroy_reps; ++rep) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const auto receiver = started(kinds[k]).receiver;
            // Gives the new thread time to settle into its wait for traffic, so that stop() is
            // timed on an idle receiver.
            std::this_thread::sleep_for(10ms);
            const auto begin = Clock::now();
            receiver->stop();
            // Covers stop() alone; starting the receiver and destroying the object fall outside
            // the two clock readings.
            result[k].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    return result;
}

}  // namespace nodra::bench
