/*
 * Reduces benchmark runs to single figures and compares two receivers repetition by repetition.
 * The ratio functions pair runs by index, so both vectors must list the repetitions in the same
 * order. Empty input gives 0 or an empty vector, not an error.
 */
#include "receive/statistics.h"

#include <algorithm>
#include <cmath>

namespace nodra::bench {

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // Of 4 values those at 1 and 2 are averaged; of 5 the one at 2 is taken.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    // For 10 values p = 0.5 gives rank 5, index 4; the clamp makes p = 0 the smallest value.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double max_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::vector<double> ratios(const std::vector<Run>& runs, const std::vector<Run>& reference,
                           double Run::*value) {
    std::vector<double> values;
    for (std::size_t rep = 0; rep < runs.size() && rep < reference.size(); ++rep) {
        // Skipping a zero reference avoids the division but shortens the result, so its positions
        // need not match repetition numbers.
        if (reference[rep].*value > 0) {
            values.push_back(runs[rep].*value / reference[rep].*value);
        }
    }
    return values;
}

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

}  // namespace nodra::bench
