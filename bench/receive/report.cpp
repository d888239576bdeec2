#include "receive/report.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace nodra::bench {

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double max_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string rate_text(double value) {
    if (value >= 1e6) {
        return fixed(value / 1e6, 2) + "M";
    }
    if (value >= 1e4) {
        return fixed(value / 1e3, value >= 1e5 ? 0 : 1) + "k";
    }
    return fixed(value, 0);
}

std::string percent(double fraction) {
    if (fraction <= 0) {
        return "0%";
    }
    return fixed(fraction * 100, fraction < 0.001 ? 3 : 1) + "%";
}

void Table::print_text(std::ostream& out) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    const auto widen = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    };
    widen(header_);
    for (const auto& row : rows_) {
        widen(row);
    }
    const auto print = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            // The first column reads left to right, the figures line up on the right.
            out << (i == 0 ? row[i] + pad : pad + row[i]) << (i + 1 < row.size() ? "   " : "");
        }
        out << '\n';
    };
    print(header_);
    for (const auto& row : rows_) {
        print(row);
    }
}

void Table::print_markdown(std::ostream& out) const {
    const auto print = [&](const std::vector<std::string>& row) {
        out << '|';
        for (const auto& cell : row) {
            out << ' ' << cell << " |";
        }
        out << '\n';
    };
    print(header_);
    out << '|';
    for (std::size_t i = 0; i < header_.size(); ++i) {
        out << (i == 0 ? "---|" : "---:|");
    }
    out << '\n';
    for (const auto& row : rows_) {
        print(row);
    }
}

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
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(static_cast<int>(cpu));
            }
        }
    }
    return cpus;
}

unsigned cpu_count() {
    const std::size_t allowed = allowed_cpus().size();
    if (allowed > 0) {
        return static_cast<unsigned>(allowed);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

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
    return fixed(one, 2) + " " + fixed(five, 2) + " " + fixed(fifteen, 2);
}

}  // namespace nodra::bench
