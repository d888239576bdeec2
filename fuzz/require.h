// The one way a fuzz target reports a broken property: print it and abort, which libFuzzer
// records as a finding and the replay runner as a failed test. A target also names its verdict
// on each input, which the replay runner holds against the verdict written down for the saved
// inputs (fuzz/verdicts/); libFuzzer ignores it.
#ifndef NODRA_FUZZ_REQUIRE_H
#define NODRA_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

namespace nodra::fuzz {

inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// The verdict on the last input (a string literal), or null when the target gave none.
inline const char* g_verdict = nullptr;

inline void report_verdict(const char* verdict) { g_verdict = verdict; }

}  // namespace nodra::fuzz

#endif
