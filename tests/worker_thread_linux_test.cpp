// The receive worker as the process sees it: named, and deaf to the host's asynchronous signals
// while its own faults still reach the crash handlers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nodra/nodra.h>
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

// The worker opened by a thread that blocks nothing: every asynchronous signal is blocked on the
// worker, the synchronous ones are not, and the opening thread's own mask is as it was.
TEST(WorkerThread, IsNamedAndBlocksAsynchronousSignalsOnly) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &before), 0);

    nodra_session* session = open_running_session();
    ASSERT_NE(session, nullptr);

    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0) << "the opening thread's mask changed";
    EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the opening thread's mask changed";

    std::vector<Task> workers;
    for (const Task& task : tasks()) {
        if (task.name == "nodra-rx") {
            workers.push_back(task);
        }
    }
    ASSERT_EQ(workers.size(), 1u) << "one thread named nodra-rx";
    const std::uint64_t blocked = blocked_signals(workers[0].id);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE}) {
        EXPECT_NE(blocked & bit(signal), 0u) << "signal " << signal << " reaches the worker";
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(blocked & bit(signal), 0u) << "fault signal " << signal << " is blocked";
    }
    nodra_destroy(session);
}

// A host that blocks a signal on its own threads to sigwait for it gets it there, never in a
// handler on the worker, even when the thread that opened the session had it unblocked then.
TEST(WorkerThread, ProcessSignalThatTheHostBlocksStaysForTheHost) {
    static std::atomic<int> handled{0};
    struct sigaction action {};
    action.sa_handler = [](int) { ++handled; };
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, &before), 0);

    nodra_session* session = open_running_session();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
    // Any other thread of the test program could take the signal as well.
    if (tasks().size() == 2) {
        ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
        const timespec wait{2, 0};
        EXPECT_EQ(sigtimedwait(&usr2, nullptr, &wait), SIGUSR2);
        EXPECT_EQ(handled.load(), 0) << "the handler ran on the worker";
    }
    nodra_destroy(session);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGUSR2, &previous, nullptr);
    if (tasks().size() != 1) {
        GTEST_SKIP() << "other threads could take the signal";
    }
}

}  // namespace
}  // namespace nodra::test
