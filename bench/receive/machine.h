// Probes of the machine the receive benchmark runs on: CPUs, placement, a thread's CPU time.
#ifndef NODRA_BENCH_MACHINE_H
#define NODRA_BENCH_MACHINE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nodra::bench {

// Time on a CPU and voluntary context switches (sleeps that ended in a wakeup) of one thread.
struct ThreadUsage {
    double cpu_ms = 0;
    std::uint64_t wakeups = 0;
};
ThreadUsage thread_usage(pid_t thread);
// User plus system time of the whole process.
double process_cpu_ms();

// CPU model, CPUs this process may use, kernel; the load averages now.
std::string machine_description();
std::string load_average();
unsigned cpu_count();
// The CPUs this process may run on, in ascending order.
std::vector<int> allowed_cpus();
// Keeps thread `thread` of this process on `cpu`; false when the system refuses.
bool pin_thread(pid_t thread, int cpu);

}  // namespace nodra::bench

#endif
