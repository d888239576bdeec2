// How long the calls that wait for a session's threads take: a close of a worker session (then
// opened again), a callback swap on a worker session, and a callback swap on a pull session that
// another thread dispatches (the dispatch hands its callback over). Each on an idle session and
// while senders flood it; milliseconds, median, p99 and the largest of many calls.
//
//   nodra-lifecycle-bench [--reps N] [--senders N] [--out FILE]
#include <nodra/nodra.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "receive/machine.h"
#include "receive/statistics.h"
#include "receive/traffic.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kHostIP = 0x7F000001;  // 127.0.0.1

struct Options {
    int reps = 1000;
    int senders = 4;
    std::string out;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--reps") {
            options.reps = std::clamp(std::atoi(argv[i + 1]), 10, 100000);
        } else if (arg == "--senders") {
            options.senders = std::clamp(std::atoi(argv[i + 1]), 1, 12);
        } else if (arg == "--out") {
            options.out = argv[i + 1];
        }
    }
    return options;
}

std::atomic<std::uint64_t> g_frames{0};

void count_frame(void*, const nodra_frame*) { g_frames.fetch_add(1, std::memory_order_relaxed); }

// The callbacks a swap alternates between: each works for about 5 us a frame, so that under a
// flood a swap mostly finds a call in progress and waits for it.
void working_frame(void*, const nodra_frame*) {
    const auto until = Clock::now() + std::chrono::microseconds(5);
    while (Clock::now() < until) {
    }
    g_frames.fetch_add(1, std::memory_order_relaxed);
}
void working_frame_too(void* context, const nodra_frame* frame) { working_frame(context, frame); }

std::uint16_t free_port() {
    const int probe = nodra::bench::bound_udp_socket(kHostIP, 0);
    const std::uint16_t port = probe >= 0 ? nodra::bench::local_port(probe) : 0;
    if (probe >= 0) {
        ::close(probe);
    }
    return port;
}

// Senders that flood 127.0.0.1:port until stopped (each run of the traffic lasts a moment, so
// that the flood ends soon after the measure does).
class Flood {
public:
    Flood(std::uint16_t port, int senders) {
        thread_ = std::thread([this, port, senders] {
            while (!stop_.load()) {
                nodra::bench::send_traffic({0, senders, true, 0.2, 0}, port);
            }
        });
    }
    ~Flood() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Row {
    std::string name;
    std::vector<double> idle, flood;
};

// close, then open again on the same port: the close's time.
std::vector<double> measure_close(std::uint16_t port, int reps) {
    std::vector<double> times;
    nodra_session* s = nodra_create();
    nodra_set_callback(s, count_frame, nullptr);
    for (int i = 0; i < reps; ++i) {
        if (nodra_open(s, kHostIP, port, 0x7F) != 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        std::this_thread::sleep_for(200us);  // the worker is in its receive, or in callbacks
        const auto start = Clock::now();
        nodra_close(s);
        times.push_back(elapsed_ms(start));
    }
    nodra_destroy(s);
    return times;
}

// Swaps between two callbacks with contexts: each swap waits for a call of the previous one.
std::vector<double> measure_swap(nodra_session* s, int reps) {
    std::vector<double> times;
    int contexts[2] = {0, 1};
    for (int i = 0; i < reps; ++i) {
        std::this_thread::sleep_for(200us);
        const auto start = Clock::now();
        nodra_set_callback(s, i % 2 ? working_frame : working_frame_too, &contexts[i % 2]);
        times.push_back(elapsed_ms(start));
    }
    return times;
}

std::vector<double> measure_worker_swap(std::uint16_t port, int reps) {
    nodra_session* s = nodra_create();
    nodra_set_callback(s, count_frame, nullptr);
    std::vector<double> times;
    if (nodra_open(s, kHostIP, port, 0x7F) == 0) {
        times = measure_swap(s, reps);
    }
    nodra_destroy(s);
    return times;
}

// A thread dispatches the pull session while the main thread swaps its callback.
std::vector<double> measure_dispatch_swap(std::uint16_t port, int reps) {
    nodra_session* s = nodra_create();
    nodra_set_callback(s, count_frame, nullptr);
    std::vector<double> times;
    if (nodra_open_pull(s, kHostIP, port, 0x7F) == 0) {
        std::atomic<bool> stop{false};
        std::thread dispatcher([&] {
            while (!stop.load() && nodra_dispatch(s, 64, 50) >= 0) {
            }
        });
        times = measure_swap(s, reps);
        stop.store(true);
        dispatcher.join();
    }
    nodra_destroy(s);
    return times;
}

std::string figures(const std::vector<double>& times) {
    if (times.empty()) {
        return "| - | - | - | 0 ";
    }
    char text[128];
    std::snprintf(text, sizeof text, "| %.3f | %.3f | %.3f | %zu ",
                  nodra::bench::median(times), nodra::bench::percentile(times, 0.99),
                  nodra::bench::max_of(times), times.size());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    using Measure = std::function<std::vector<double>(std::uint16_t, int)>;
    const std::pair<const char*, Measure> measures[] = {
        {"close (worker session, then open again)", measure_close},
        {"callback swap (worker session)", measure_worker_swap},
        {"dispatch hand-over (callback swap, pull session dispatched on another thread)",
         measure_dispatch_swap},
    };
    std::vector<Row> rows;
    for (const auto& [name, measure] : measures) {
        Row row{name, {}, {}};
        row.idle = measure(free_port(), options.reps);
        const std::uint16_t port = free_port();
        {
            const Flood flood(port, options.senders);
            std::this_thread::sleep_for(50ms);
            row.flood = measure(port, options.reps);
        }
        rows.push_back(row);
    }
    std::ostringstream table;
    table << "Machine: " << nodra::bench::machine_description() << "; load average "
          << nodra::bench::load_average() << ". Milliseconds per call; flood: "
          << options.senders << " sendmmsg senders (" << g_frames.load()
          << " frames reached the callbacks in all).\n\n"
          << "| call | idle p50 | idle p99 | idle max | calls | flood p50 | flood p99 | "
             "flood max | calls |\n|---|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        table << "| " << row.name << ' ' << figures(row.idle) << figures(row.flood) << "|\n";
    }
    std::cout << table.str();
    if (!options.out.empty()) {
        std::ofstream(options.out) << table.str();
    }
    return 0;
}
