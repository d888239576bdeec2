// Simulated devices on 127.0.0.2 and up, sending 23-byte frames to the host on 127.0.0.1.
#ifndef NODRA_BENCH_TRAFFIC_H
#define NODRA_BENCH_TRAFFIC_H

#include <cstdint>
#include <vector>

namespace nodra::bench {

struct Traffic {
    double rate;          // frames/s offered by each sender, paced; 0: as fast as it can
    int senders;          // each on an address of its own
    bool batched;         // sendmmsg of many frames per call instead of one sendto a frame
    double seconds;       // how long the senders send
    std::uint64_t limit;  // frames per sender at most; 0: no limit but time
    std::vector<int> cpus = {};  // sender i stays on cpus[i % size]; empty: the system places them
};

struct Sent {
    std::uint64_t frames;
    double seconds;  // from the first frame to the last sender's end
};

// Sends to 127.0.0.1:port as planned and returns once every sender is done.
Sent send_traffic(const Traffic& traffic, std::uint16_t port);

}  // namespace nodra::bench

#endif
