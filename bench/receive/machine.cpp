/*
 * Reads the machine's state from /proc and system calls, for the report's header and for placing
 * threads. Failed reads mostly yield a neutral value such as zero, an empty list or "unknown CPU"
 * instead of an error. The CPU count is derived from the affinity mask, so it follows the limits
 * set on this process.
 */
#include "receive/machine.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace nodra::bench {

// Totals since the thread began, so the cost of an interval is the difference of two readings. The
// thread must still exist: without its /proc entries both fields stay 0.
ThreadUsage thread_usage(pid_t thread) {
    ThreadUsage usage;
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    // The first field of schedstat: nanoseconds on a CPU, finer than the clock ticks of stat.
    std::ifstream schedstat(task + "/schedstat");
    double on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) {
        usage.cpu_ms = on_cpu_ns / 1e6;
    }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
        const std::string key = "voluntary_ctxt_switches:";
        // Matching from the line's start keeps out "nonvoluntary_ctxt_switches:", which contains
        // the same key.
        if (line.compare(0, key.size(), key) == 0) {
            usage.wakeups = std::stoull(line.substr(key.size()));
        }
    }
    return usage;
}

double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::vector<int> allowed_cpus() {
    // A container or taskset may allow fewer CPUs than are online.
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 means the calling thread, so a caller that was pinned earlier sees just its own CPU.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    return cpus;
}

// Falls back to the online CPUs when the mask can't be read, and to 1 after that, so the result is
// never 0.
unsigned cpu_count() {
    const std::size_t allowed = allowed_cpus().size();
    if (allowed > 0) {
        return static_cast<unsigned>(allowed);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// `thread` is a kernel thread id, not a pthread_t, and `cpu` must lie from 0 up to CPU_SETSIZE -
// 1.
bool pin_thread(pid_t thread, int cpu) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(static_cast<std::size_t>(cpu), &only);
    return ::sched_setaffinity(thread, sizeof only, &only) == 0;
}

std::string machine_description() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            // Skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname system{};
    ::uname(&system);
    std::ostringstream out;
    out << model << ", " << cpu_count() << " CPUs, " << system.sysname << ' ' << system.release;
    return out.str();
}

std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    loadavg >> one >> five >> fifteen;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

}  // namespace nodra::bench
