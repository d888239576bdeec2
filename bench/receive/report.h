// Small helpers of the receive benchmark's report: statistics, numbers, tables, the machine.
#ifndef NODRA_BENCH_REPORT_H
#define NODRA_BENCH_REPORT_H

#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace nodra::bench {

double median(std::vector<double> values);
// The value below which a fraction `p` of the values lie (nearest rank); 0 for none.
double percentile(std::vector<double> values, double p);
double max_of(const std::vector<double>& values);

// 930, 10.0k, 1.23M
std::string rate_text(double value);
std::string fixed(double value, int decimals);
std::string percent(double fraction);

class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    void print_text(std::ostream& out) const;
    void print_markdown(std::ostream& out) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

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
