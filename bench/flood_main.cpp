// A saturating flood for benchmarks that live outside this folder (the bindings'): simulated
// devices on 127.0.0.2 and up send 23-byte frames to 127.0.0.1:PORT as fast as they can, in
// sendmmsg batches, for SECONDS. Prints "FRAMES SECONDS": the frames sent, and the time from the
// first to the last sender's end.
//
//   nodra-flood PORT SENDERS SECONDS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "receive/tally.h"
#include "receive/traffic.h"

namespace {

bool parse(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
    double port = 0, senders = 0, seconds = 0;
    if (argc != 4 || !parse(argv[1], 1, 65535, port) ||
        !parse(argv[2], 1, nodra::bench::kMaxSenders, senders) || !parse(argv[3], 0.01, 3600, seconds)) {
        std::fprintf(stderr, "usage: nodra-flood PORT SENDERS(1-%d) SECONDS\n",
                     nodra::bench::kMaxSenders);
        return 2;
    }
    nodra::bench::Traffic traffic{0, static_cast<int>(senders), true, seconds, 0};
    const nodra::bench::Sent sent =
        nodra::bench::send_traffic(traffic, static_cast<std::uint16_t>(port));
    std::printf("%llu %.3f\n", static_cast<unsigned long long>(sent.frames), sent.seconds);
    return sent.frames > 0 ? 0 : 1;
}
