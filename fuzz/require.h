// The one way a fuzz target reports a broken property: print it and abort, which libFuzzer
// records as a finding and the replay runner as a failed test.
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

}  // namespace nodra::fuzz

#endif
