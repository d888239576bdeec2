// The receive worker as the process sees it: named, with the signal mask of the thread that
// opened its session, as any thread the host starts itself would have, and asleep in its batch
// receive when idle, where neither a stop nor a signal is taken for a datagram. Also the pull
// calls' timeouts under signals, and the broadcast addresses of this machine's interfaces.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nodra/nodra.h>
#include "support/handles.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

struct Task {
    std::string id;
    std::string name;
};

std::vector<Task> tasks() {
    std::vector<Task> found;
    DIR* directory = opendir("/proc/self/task");
    if (directory == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string id = entry->d_name;
        if (id == "." || id == "..") {
            continue;
        }
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        found.push_back({id, name});
    }
    closedir(directory);
    return found;
}

// The blocked-signal mask of one thread of this process, from its status file.
std::uint64_t blocked_signals(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return 0;
}

constexpr std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// Opens `session` on 127.0.0.1 at a port that was free a moment ago; returns the port or 0.
std::uint16_t open_on_free_port(nodra_session* session) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t port = 0;
        {
            const UdpPeer probe(kHostIP, 0);
            port = probe.port();
        }
        if (port != 0 && nodra_open(session, kHostIP, port, 0) == 0) {
            return port;
        }
    }
    return 0;
}

// Returns once the worker has taken a datagram: past its start-up, when the thread library may
// still hold every signal blocked.
bool worker_has_run(nodra_session* session, std::uint16_t port) {
    const UdpPeer device(kDeviceIP, 0);
    if (!device.ok() || !device.send_to(kHostIP, port, Bytes{0x00})) {
        return false;
    }
    return eventually([&] {
        nodra_stats stats{};
        nodra_get_stats(session, &stats, sizeof stats);
        return stats.datagrams == 1;
    });
}

// A session open on 127.0.0.1 whose worker has started, or null.
nodra_session* open_running_session() {
    nodra_session* session = nodra_create();
    const std::uint16_t port = session != nullptr ? open_on_free_port(session) : 0;
    if (port == 0 || !worker_has_run(session, port)) {
        nodra_destroy(session);
        return nullptr;
    }
    return session;
}

// The one thread named nodra-rx, or an empty id.
std::string worker_task() {
    std::vector<Task> workers;
    for (const Task& task : tasks()) {
        if (task.name == "nodra-rx") {
            workers.push_back(task);
        }
    }
    return workers.size() == 1 ? workers[0].id : std::string();
}

std::string own_task() { return std::to_string(gettid()); }

sigset_t signal_set(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) {
        sigaddset(&set, signal);
    }
    return set;
}

// The worker starts with the mask of the thread that opened its session, whatever that mask is:
// runtimes that suspend threads by signal reach it, and what the host blocks stays blocked.
TEST(WorkerThread, IsNamedAndKeepsTheOpeningThreadsSignalMask) {
    struct Case {
        const char* what;
        std::initializer_list<int> blocked;
    };
    const Case cases[] = {
        {"nothing blocked", {}},
        {"a host's usual set", {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}},
        {"a runtime's suspend signal and a crash signal", {SIGRTMIN + 3, SIGPWR, SIGSEGV}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const sigset_t mask = signal_set(each.blocked);
        sigset_t before;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, &before), 0);
        nodra_session* session = open_running_session();
        const std::uint64_t opener = blocked_signals(own_task());
        const std::string worker = worker_task();
        const std::uint64_t on_worker = worker.empty() ? ~opener : blocked_signals(worker);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_NE(session, nullptr);
        ASSERT_FALSE(worker.empty()) << "one thread named nodra-rx";

        EXPECT_EQ(on_worker, opener) << std::hex << "worker " << on_worker << ", opener " << opener;
        for (const int signal : each.blocked) {
            EXPECT_NE(on_worker & bit(signal), 0u) << "signal " << signal << " is open on the worker";
        }
        for (const int signal : {SIGUSR2, SIGRTMIN, SIGALRM}) {
            EXPECT_EQ(on_worker & bit(signal), 0u) << "signal " << signal << " is blocked on the worker";
        }
        nodra_destroy(session);
    }
}

// A signal handler counting SIGUSR2 and the signal blocked on this thread, both undone at the end.
class BlockedUsr2 {
public:
    BlockedUsr2() {
        struct sigaction action {};
        action.sa_handler = [](int) { ++handled; };
        installed_ = sigaction(SIGUSR2, &action, &previous_action_) == 0 &&
                     pthread_sigmask(SIG_BLOCK, &set, &previous_mask_) == 0;
    }
    ~BlockedUsr2() {
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        sigaction(SIGUSR2, &previous_action_, nullptr);
    }
    bool installed() const { return installed_; }

    static inline std::atomic<int> handled{0};
    const sigset_t set = signal_set({SIGUSR2});

private:
    struct sigaction previous_action_ {};
    sigset_t previous_mask_{};
    bool installed_ = false;
};

// A host that blocks a signal before it opens a session, to sigwait for it, gets it there: the
// worker never takes it into a handler.
TEST(WorkerThread, SignalBlockedBeforeOpeningStaysForTheHost) {
    const BlockedUsr2 usr2;
    ASSERT_TRUE(usr2.installed());
    std::unique_ptr<nodra_session, void (*)(nodra_session*)> session(open_running_session(),
                                                                      nodra_destroy);
    ASSERT_NE(session, nullptr);
    // A thread of the test's runtime (a sanitizer's, say) with the signal open could take it.
    for (const Task& task : tasks()) {
        if (task.id != own_task() && task.name != "nodra-rx" &&
            (blocked_signals(task.id) & bit(SIGUSR2)) == 0) {
            GTEST_SKIP() << "thread " << task.name << " could take the signal";
        }
    }
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    const timespec wait{5, 0};
    EXPECT_EQ(sigtimedwait(&usr2.set, nullptr, &wait), SIGUSR2);
    EXPECT_EQ(BlockedUsr2::handled.load(), 0) << "the handler ran on the worker";
}

// The system call a thread of this process sleeps in, as /proc shows it, or -1 while it runs.
long sleeping_in(const std::string& task) {
    std::ifstream file("/proc/self/task/" + task + "/syscall");
    std::string number;
    file >> number;
    return number.empty() || number == "running" ? -1 : std::strtol(number.c_str(), nullptr, 10);
}

bool asleep_in_batch_receive(const std::string& task) {
    return eventually([&] { return sleeping_in(task) == SYS_recvmmsg; });
}

nodra_stats stats_of(nodra_session* session) {
    nodra_stats stats{};
    nodra_get_stats(session, &stats, sizeof stats);
    return stats;
}

std::uint64_t kinds_of(const nodra_stats& s) {
    return s.frames + s.rejected_short + s.rejected_length + s.rejected_delimiters +
           s.rejected_checksum + s.oversized + s.empty + s.undelivered_at_stop;
}

// Idle, the worker sleeps in the batch receive itself, with no wait before it. The stop ends that
// receive, and what the woken receive returns is no datagram; an empty one a device sends, which
// has a sender, still counts as empty.
TEST(WorkerThread, SleepsInItsBatchReceiveAndAStopThereTakesNoDatagram) {
    const Session session = create_session();
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), Bytes{}));
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0101)));
    ASSERT_TRUE(eventually([&] { return kinds_of(stats_of(session.get())) == 2; }));
    const std::string worker = worker_task();
    ASSERT_FALSE(worker.empty());
    EXPECT_TRUE(asleep_in_batch_receive(worker)) << "in system call " << sleeping_in(worker);

    nodra_close(session.get());
    const nodra_stats stats = stats_of(session.get());
    EXPECT_EQ(stats.datagrams, 2u);
    EXPECT_EQ(stats.empty, 1u);
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.undelivered_at_stop, 0u);
    EXPECT_EQ(kinds_of(stats), stats.datagrams);
    EXPECT_TRUE(worker_task().empty()) << "the worker still runs";
}

// A handler for SIGUSR1 installed without SA_RESTART, so that the signal interrupts the system
// call it lands in; it notes the thread it ran on. Undone at the end.
class InterruptingUsr1 {
public:
    InterruptingUsr1() {
        struct sigaction action {};
        action.sa_handler = [](int) {
            handled_on.store(static_cast<pid_t>(syscall(SYS_gettid)));
            ++handled;
        };
        sigemptyset(&action.sa_mask);
        installed_ = sigaction(SIGUSR1, &action, &previous_) == 0;
    }
    ~InterruptingUsr1() { sigaction(SIGUSR1, &previous_, nullptr); }
    bool installed() const { return installed_; }

    static inline std::atomic<int> handled{0};
    static inline std::atomic<pid_t> handled_on{0};

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// A signal that lands on the worker while it sleeps in its receive (a profiler's, a runtime's)
// interrupts the system call. The worker neither ends nor turns to spinning: it sleeps in its
// receive again each time, and a frame sent afterwards arrives.
TEST(WorkerThread, SignalsInterruptingItsReceiveNeitherEndNorSpinIt) {
    constexpr int kSignals = 20;
    const InterruptingUsr1 usr1;
    ASSERT_TRUE(usr1.installed());
    InterruptingUsr1::handled = 0;
    const Session session = create_session();
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    const std::string worker = worker_task();
    ASSERT_FALSE(worker.empty());
    const pid_t worker_id = static_cast<pid_t>(std::stol(worker));
    for (int i = 0; i < kSignals; ++i) {
        ASSERT_TRUE(asleep_in_batch_receive(worker)) << "signal " << i;
        ASSERT_EQ(syscall(SYS_tgkill, getpid(), worker_id, SIGUSR1), 0);
        ASSERT_TRUE(eventually([&] { return InterruptingUsr1::handled.load() == i + 1; }));
        EXPECT_EQ(InterruptingUsr1::handled_on.load(), worker_id);
    }
    // Asleep at every look: a worker spinning would be seen running.
    ASSERT_TRUE(asleep_in_batch_receive(worker));
    int asleep = 0;
    for (int look = 0; look < 20; ++look) {
        asleep += sleeping_in(worker) == SYS_recvmmsg ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(asleep, 20);

    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0102)));
    EXPECT_TRUE(eventually([&] { return stats_of(session.get()).frames == 1; }));
    EXPECT_EQ(worker_task(), worker);
    nodra_close(session.get());
    EXPECT_EQ(stats_of(session.get()).datagrams, 1u);
}

// ---- Timeouts while signals arrive ---------------------------------------------------------------

void on_tick(int) {}

// Interrupts `thread` with SIGUSR2 every 10 ms until stopped; the handler does nothing and is
// installed without SA_RESTART, so each signal ends the system call it arrives in.
class SignalTimer {
public:
    explicit SignalTimer(pthread_t thread) {
        struct sigaction action {};
        action.sa_handler = on_tick;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &previous_);
        ticker_ = std::thread([this, thread] {
            while (!stop_.load()) {
                pthread_kill(thread, SIGUSR2);
                ++ticks_;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~SignalTimer() {
        stop_ = true;
        ticker_.join();
        sigaction(SIGUSR2, &previous_, nullptr);
    }
    int ticks() const { return ticks_.load(); }

private:
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> ticks_{0};
    std::thread ticker_;
};

// A timeout is a deadline: signals every 10 ms do not start the wait again. A wait that started
// again with its whole timeout after each signal would not end while they came.
TEST(PullTimeouts, EndWhileSignalsKeepInterruptingTheWait) {
    const Session session = create_session();
    const auto device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
        return nodra_open_pull(session.get(), kHostIP, port, kHighByte) == 0;
    });
    ASSERT_TRUE(device);
    const struct {
        const char* call;
        int (*wait)(nodra_session*);
    } calls[] = {
        {"receive", [](nodra_session* s) {
             nodra_frame frames[4];
             return nodra_receive(s, frames, 4, 100);
         }},
        {"dispatch", [](nodra_session* s) { return nodra_dispatch(s, 4, 100); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.call);
        std::atomic<bool> ended{false};
        std::atomic<int> result{1};
        std::atomic<int> ticks_before_end{0};  // the signals are coming once it is not 0
        std::atomic<bool> started{false};
        std::thread waiter;
        {
            std::atomic<pthread_t> waiting_thread{};
            waiter = std::thread([&] {
                waiting_thread = pthread_self();
                started = true;
                // Wait until the signals come before the call.
                eventually([&] { return ticks_before_end.load() > 0; }, std::chrono::seconds(10));
                result = call.wait(session.get());
                ended = true;
            });
            ASSERT_TRUE(eventually([&] { return started.load(); }));
            const SignalTimer timer(waiting_thread.load());
            ASSERT_TRUE(eventually([&] { return timer.ticks() > 0; }));
            ticks_before_end = timer.ticks();
            // Far beyond the 100 ms asked for, however loaded the machine.
            EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(20)))
                << "the wait did not end while signals came";
        }
        waiter.join();
        EXPECT_EQ(result.load(), 0) << nodra_strerror(result.load());
    }
}

// ---- Broadcast addresses of the machine's interfaces -----------------------------------------------

// Every interface's broadcast address (from its address and mask, as loopback's 127.255.255.255)
// is refused as the limited broadcast address is: a session there would receive what others are
// sent.
TEST(OpenAddresses, TheBroadcastAddressOfEveryInterfaceIsRefused) {
    std::vector<std::uint32_t> broadcasts;
    ifaddrs* interfaces = nullptr;
    ASSERT_EQ(getifaddrs(&interfaces), 0);
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_netmask != nullptr && i->ifa_addr->sa_family == AF_INET) {
            const std::uint32_t address =
                ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            const std::uint32_t mask =
                ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            if ((mask & 3u) == 0) {
                broadcasts.push_back(address | ~mask);
            }
        }
    }
    freeifaddrs(interfaces);
    ASSERT_FALSE(broadcasts.empty()) << "no interface with a broadcast address, not even loopback";
    const Session session = create_session();
    for (const std::uint32_t broadcast : broadcasts) {
        SCOPED_TRACE(broadcast);
        // Bound to no device and sent nothing: the open is refused before any bind.
        EXPECT_EQ(nodra_open(session.get(), broadcast, 40000, kHighByte), NODRA_EADDRNOTAVAIL);
        EXPECT_EQ(nodra_open_pull(session.get(), broadcast, 40000, kHighByte), NODRA_EADDRNOTAVAIL);
        EXPECT_EQ(nodra_os_error(session.get()), 0);
    }
}

}  // namespace
}  // namespace nodra::test
