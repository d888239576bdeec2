#include "receive/goals.h"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "receive/machine.h"
#include "receive/receivers.h"
#include "receive/statistics.h"

namespace nodra::bench {
namespace {

// Below this share taken by the reference loop the flood did push the receivers to their limit.
constexpr double kSaturatedShare = 0.9;

// Runs of the library's receiver `library` whose counters it reported, and of those the runs in
// which every datagram was a frame that went to the callback.
struct Agreement {
    int total = 0;
    int agreeing = 0;
};
Agreement counters_agreement(const Runs& runs, std::size_t library) {
    Agreement agreement;
    for (const auto& scenario : runs) {
        for (const Run& run : scenario[library]) {
            const nodra_stats& c = run.counters;
            agreement.total += run.counted ? 1 : 0;
            agreement.agreeing += run.counted && c.datagrams == run.received &&
                                  c.frames == run.received && c.frames_undelivered == 0;
        }
    }
    return agreement;
}

// The median share of what was sent that the counters account for, taken or dropped.
double accounted_share(const std::vector<Run>& runs) {
    return median(each(runs, [](const Run& x) {
        return x.sent == 0 ? 0.0
                           : static_cast<double>(x.counters.datagrams + x.counters.queue_overflows) /
                                 static_cast<double>(x.sent);
    }));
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

// The goals under the flood for every library receiver: of the rate of the recvmmsg loop that
// takes sender addresses (the fair limit) and of the bare loop's in the same repetition, and CPU
// time per frame over the fair limit's; p50 latency over the recvfrom loop's.
constexpr double kFairRateGoal = 0.98;
constexpr double kBareRateGoal = 0.93;
constexpr double kCostGoal = 1.03;
constexpr double kLatencyGoal = 1.05;
constexpr double kStopGoalMs = 1.0;

// Under the flood: each library receiver's rate against both loops and its CPU time per frame
// against the fair limit's; the batch callback's rate against the single callback's; and the C
// callback's CPU time per frame against the class's in the same repetition, which tells what the
// sender's address and the context cost (both count every datagram).
void flood_goals(const Runs& runs, std::size_t flood, bool saturated, std::ostream& out) {
    const auto& scenario = runs[flood];
    const auto& reference = scenario[kReference];
    const auto& bare = scenario[kBareLoop];
    out << "Goals for nodra under the flood: of the rate of the recvmmsg loop with sender "
           "addresses and of the bare loop's, and of the first's CPU time per frame,";
    for (const std::size_t library : kLibraryReceivers) {
        const std::vector<double> rate = ratios(scenario[library], reference);
        const std::vector<double> bare_rate = ratios(scenario[library], bare);
        const double cost = median(ratios(scenario[library], reference, &Run::cpu_ns_per_frame));
        out << (library == kLibraryReceivers[0] ? " " : "; ") << receiver_kinds()[library].name
            << " took " << median_and_middle_half(rate) << " (" << fixed(kFairRateGoal, 2)
            << " or more: " << verdict(saturated, median(rate) >= kFairRateGoal) << ") and "
            << median_and_middle_half(bare_rate) << " (" << fixed(kBareRateGoal, 2)
            << " or more: " << verdict(saturated, median(bare_rate) >= kBareRateGoal) << ") at "
            << fixed(cost, 2) << " (" << fixed(kCostGoal, 2)
            << " or less: " << verdict(saturated, cost <= kCostGoal) << ")";
    }
    const std::vector<double> batch_rate = ratios(scenario[kLibraryBatch], scenario[kLibraryC]);
    const std::vector<double> c_cost =
        ratios(scenario[kLibraryC], scenario[kLibraryClass], &Run::cpu_ns_per_frame);
    out << "; the batch callback's rate over the single callback's "
        << median_and_middle_half(batch_rate) << " (at least the same, within "
        << percent(kSameCostWithin) << ": "
        << verdict(saturated, median(batch_rate) >= 1.0 - kSameCostWithin)
        << "); CPU time per frame, C callback over class: " << median_and_middle_half(c_cost)
        << " (the sender's address and the context cost nothing measurable, within "
        << percent(kSameCostWithin) << ": "
        << verdict(saturated, median(c_cost) <= 1.0 + kSameCostWithin) << ")";
}

const char* met(bool ok) { return ok ? "met" : "missed"; }

// Loss at the paced rates, in the worst run rather than the median one.
double worst_paced_loss(const std::vector<Scenario>& plan, const Runs& runs, std::size_t library) {
    double worst = 0;
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure == Measure::kRate && plan[s].traffic.rate > 0) {
            const auto losses = each(runs[s][library], [](const Run& x) { return x.loss(); });
            worst = std::max(worst, max_of(losses));
        }
    }
    return worst;
}

// Loss, latency, idle cost and stop time of one of the library's receivers.
void library_goals(const std::vector<Scenario>& plan, const Runs& runs, const Usage& idle,
                   const std::vector<double>& destroy, std::size_t library, std::ostream& out) {
    const double worst_loss = worst_paced_loss(plan, runs, library);
    // p50 of the library over p50 of the recvfrom loop, in the same repetition.
    const std::size_t latency = scenario_index(plan, Measure::kLatency, false);
    const double latency_ratio =
        median(p50_ratios(runs[latency][library], runs[latency][kRecvfromLoop]));
    out << "; " << receiver_kinds()[library].name << ": loss up to 200k/s in the worst run "
        << percent(worst_loss) << " (none: " << met(worst_loss == 0) << "), p50 latency "
        << fixed(latency_ratio, 2) << "x the recvfrom loop's (" << fixed(kLatencyGoal, 2)
        << "x or less: " << met(latency_ratio <= kLatencyGoal) << "), idle "
        << fixed(idle.thread.cpu_ms, 3) << " ms CPU and " << idle.thread.wakeups
        << " wakeups (none: " << met(idle.thread.wakeups == 0) << "), stop "
        << fixed(median(destroy), 3) << " ms, at most " << fixed(max_of(destroy), 3) << " ("
        << fixed(kStopGoalMs, 0) << " ms or less: " << met(max_of(destroy) <= kStopGoalMs) << ")";
}

}  // namespace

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

void counters_note(const std::vector<Scenario>& plan, const Runs& runs, Report& report) {
    const std::size_t flood = scenario_index(plan, Measure::kRate, true);
    std::ostringstream note;
    note << "Counters at the close:";
    for (const std::size_t library : kLibraryReceivers) {
        const Agreement agreement = counters_agreement(runs, library);
        note << ' ' << receiver_kinds()[library].name << ": datagrams = frames = frames delivered in "
             << agreement.agreeing << " of " << agreement.total << " runs";
        if (flood < plan.size()) {
            note << ", under the flood datagrams + queue_overflows = "
                 << percent(accounted_share(runs[flood][library])) << " of what was sent";
        }
        note << (library == kLibraryReceivers[std::size(kLibraryReceivers) - 1] ? "." : ";");
    }
    report.notes.push_back(note.str());
}

void goals(const std::vector<Scenario>& plan, const Runs& runs, const std::vector<Usage>& idle,
           const std::vector<std::vector<double>>& destroy, bool saturated, bool complete,
           Report& report) {
    const std::size_t flood = scenario_index(plan, Measure::kRate, true);
    if (flood == plan.size()) {
        return;
    }
    std::ostringstream goals;
    flood_goals(runs, flood, saturated, goals);
    if (complete) {
        for (const std::size_t library : kLibraryReceivers) {
            library_goals(plan, runs, idle[library], destroy[library], library, goals);
        }
    }
    goals << '.';
    report.notes.push_back(goals.str());
}

}  // namespace nodra::bench
