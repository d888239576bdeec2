// The receivers the benchmark runs side by side, each bound to 127.0.0.1 on a given port, each
// handing every datagram that holds a frame to on_frame() on one thread: the library through
// its public header (its worker, or a thread of the benchmark's reading a pull session), and the
// loops it is measured against.
#ifndef NODRA_BENCH_RECEIVERS_H
#define NODRA_BENCH_RECEIVERS_H

#include <sys/types.h>

#include <nodra/nodra.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace nodra::bench {

class Receiver {
public:
    virtual ~Receiver() = default;
    // Binds 127.0.0.1:port and starts the receiving thread; false when the bind fails.
    virtual bool start(std::uint16_t port) = 0;
    // Returns once the receiving thread has ended and the socket is closed.
    virtual void stop() = 0;
    // The receiving thread's id, for its CPU time and wakeups; 0 when not known.
    virtual pid_t thread_id() const = 0;
    // The library's counters as the session closed, after stop(); false for the loops.
    virtual bool final_counters(nodra_stats& /*out*/) const { return false; }
};

struct ReceiverKind {
    const char* name;
    std::unique_ptr<Receiver> (*make)();
};

// The library first: its class, its C interface with a callback per frame and per batch, and a
// pull session; then the loops they are compared with: the recvmmsg loop that takes each
// sender's address is the reference (the fair limit), the bare recvmmsg loop the system's.
const std::vector<ReceiverKind>& receiver_kinds();
inline constexpr std::size_t kLibraryClass = 0;
inline constexpr std::size_t kLibraryC = 1;
inline constexpr std::size_t kLibraryBatch = 2;
inline constexpr std::size_t kLibraryPull = 3;
inline constexpr std::size_t kLibraryReceivers[] = {kLibraryClass, kLibraryC, kLibraryBatch,
                                                     kLibraryPull};
inline constexpr std::size_t kReference = 4;
inline constexpr std::size_t kBareLoop = 5;
inline constexpr std::size_t kRecvfromLoop = 6;

// Starts `receiver` on a free port of 127.0.0.1 and returns the port, or 0.
std::uint16_t start_on_free_port(Receiver& receiver);

}  // namespace nodra::bench

#endif
