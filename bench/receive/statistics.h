// Figures over a benchmark's runs: medians and percentiles, each run's value, and ratios to a
// reference receiver in the same repetition.
#ifndef NODRA_BENCH_STATISTICS_H
#define NODRA_BENCH_STATISTICS_H

#include <vector>

#include "receive/run.h"

namespace nodra::bench {

double median(std::vector<double> values);
// The value below which a fraction `p` of the values lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double p);
double max_of(const std::vector<double>& values);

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
                           double Run::*value = &Run::delivered);

// p50 latency over the p50 latency of `reference` in the same repetition.
std::vector<double> p50_ratios(const std::vector<Run>& runs, const std::vector<Run>& reference);

}  // namespace nodra::bench

#endif
