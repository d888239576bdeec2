// Overlapping calls on open sessions: every pair of close, set_callback, open, a send and a
// counter read, from host threads and from inside callbacks of the same or another session,
// repeated on sessions receiving frames. A crash, a sanitizer report or a hang (the test's
// timeout) is a failure, and so is a close on a host thread that returns while a callback of
// its session still runs. Also what a close from another session's callback promises, the port
// after a close from inside the callback, an open while another thread receives, the counts of a
// stop's batch, and each thread's own last error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <nodra/nodra.h>
#include "support/handles.h"
#include "support/udp_peer.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Rounds per case, and a time bound on them all for slow machines and Wine.
constexpr int kRounds = 40;
constexpr auto kCaseTimeLimit = 20s;
constexpr int kFramesPerRound = 24;

enum class Act { kNothing, kClose, kSetCallback, kOpen, kSend, kStats, kDestroy };

const char* name_of(Act act) {
    switch (act) {
        case Act::kNothing: return "nothing";
        case Act::kClose: return "close";
        case Act::kSetCallback: return "set_callback";
        case Act::kOpen: return "open";
        case Act::kSend: return "send";
        case Act::kStats: return "stats";
        case Act::kDestroy: return "destroy";
    }
    return "?";
}

// One session's callback context: what it does to which session, and what it saw.
struct Watch {
    nodra_session* target = nullptr;  // the session the callback acts on
    std::uint16_t target_port = 0;
    Watch* target_watch = nullptr;    // installed with set_callback on the target
    std::atomic<Act> inside{Act::kNothing};  // set last, once the three above are
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};   // results no call may give
};

void watched(void* context, const nodra_frame*);

// Sent, not open, or refused for a full send queue (as under Wine's floods): never a failure of
// the socket itself, as a send on a closed one would give. The code is this thread's own.
bool good_send_result(int result, const nodra_session* session) {
    return result == 11 || result == NODRA_ENOTOPEN ||
           (result == NODRA_ESEND && nodra_os_error(session) == kWouldBlock);
}

// Does `act` on `session`, and says whether its result is one the call may give.
bool act_on(Act act, nodra_session* session, std::uint16_t port, Watch* watch) {
    switch (act) {
        case Act::kNothing:
        case Act::kDestroy:
            return true;
        case Act::kClose:
            nodra_close(session);
            return true;
        case Act::kSetCallback:
            return nodra_set_callback(session, watched, watch) == 0;
        case Act::kOpen: {
            const int result = nodra_open(session, kHostIP, port, kHighByte);
            return result == 0 || result == NODRA_EINCALLBACK || result == NODRA_EADDRINUSE;
        }
        case Act::kSend:
            return good_send_result(nodra_send_online_check(session, kDeviceLowBits), session);
        case Act::kStats: {
            nodra_stats stats{};
            return nodra_get_stats(session, &stats, sizeof stats) == static_cast<int>(sizeof stats);
        }
    }
    return false;
}

void watched(void* context, const nodra_frame*) {
    auto* watch = static_cast<Watch*>(context);
    ++watch->running;
    ++watch->calls;
    const Act inside = watch->inside.load();
    if (!act_on(inside, watch->target, watch->target_port, watch->target_watch)) {
        ++watch->unexpected;
    }
    for (int i = 0; i < 64; ++i) {
        std::this_thread::yield();  // keeps the call running while the other side acts
    }
    --watch->running;
}

// One session with its device on 127.0.0.2.
struct Rig {
    Session session = create_session();
    std::unique_ptr<UdpPeer> device;
    Watch watch;

    bool open() {
        if (session && nodra_set_callback(session.get(), watched, &watch) == 0) {
            device = open_with_device(session.get());
        }
        return device != nullptr;
    }
    void flood() const {
        for (int i = 0; i < kFramesPerRound; ++i) {
            device->send_to(kHostIP, device->port(), numbered_frame(0x0500, static_cast<std::uint32_t>(i)));
        }
    }
};

struct Pair {
    Act inside;     // done by the session's callback, on `cross` ? the other session : its own
    Act host;       // done at the same time by a host thread, on the first session
    bool cross;     // two sessions whose callbacks act on each other
};

std::string describe(const Pair& pair) {
    return std::string(name_of(pair.inside)) + (pair.cross ? " on the other session" : " inside") +
           " / " + name_of(pair.host) + " on a host thread";
}

// Until a callback of either session has run (the other's may have closed the first already).
bool wait_until_called(const Watch& one, const Watch& other) {
    return eventually([&] { return one.calls.load() + other.calls.load() > 0; }, 5s);
}

void run_round(const Pair& pair) {
    Rig first;
    Rig second;
    ASSERT_TRUE(first.open());
    if (pair.cross) {
        ASSERT_TRUE(second.open());
    }
    Rig& other = pair.cross ? second : first;
    first.watch.target = other.session.get();
    first.watch.target_port = other.device->port();
    first.watch.target_watch = &other.watch;
    first.watch.inside = pair.inside;
    if (pair.cross) {
        second.watch.target = first.session.get();
        second.watch.target_port = first.device->port();
        second.watch.target_watch = &first.watch;
        second.watch.inside = pair.inside;
        second.flood();
    }
    first.flood();
    ASSERT_TRUE(wait_until_called(first.watch, second.watch));

    // The host side, on a thread of its own beside the main one, which sends and reads too.
    std::atomic<bool> host_done{false};
    std::thread host([&] {
        if (pair.host == Act::kClose) {
            nodra_close(first.session.get());
            // Once a close on a host thread has returned, no callback of that session runs,
            // unless a callback of the other session opened it again.
            if (pair.inside != Act::kOpen) {
                EXPECT_EQ(first.watch.running.load(), 0) << "close returned while a callback ran";
            }
        } else if (!act_on(pair.host, first.session.get(), first.device->port(), &first.watch)) {
            ++first.watch.unexpected;
        }
        host_done = true;
    });
    for (int i = 0; i < 1000 && !host_done.load(); ++i) {
        nodra_send_online_check(first.session.get(), kDeviceLowBits);
        nodra_stats stats{};
        nodra_get_stats(first.session.get(), &stats, sizeof stats);
    }
    host.join();
    if (pair.host == Act::kDestroy) {
        nodra_destroy(first.session.release());
    }
    if (pair.cross) {
        // Neither may be destroyed while the other's callback may still act on it: quiet both,
        // then close each (a call still running may have opened the other again).
        first.watch.inside = Act::kNothing;
        second.watch.inside = Act::kNothing;
        nodra_close(first.session.get());
        nodra_close(second.session.get());
        nodra_close(first.session.get());
    }
    first.session.reset();
    second.session.reset();
    // Destroyed on this thread: no callback runs any more, of either session.
    EXPECT_EQ(first.watch.running.load() + second.watch.running.load(), 0);
    EXPECT_EQ(first.watch.unexpected.load() + second.watch.unexpected.load(), 0);
}

TEST(Lifecycle, OverlappingCallsFromHostThreadsAndCallbacks) {
    const Pair pairs[] = {
        {Act::kClose, Act::kClose, false},
        {Act::kSetCallback, Act::kClose, false},
        {Act::kClose, Act::kSetCallback, false},
        {Act::kClose, Act::kOpen, false},
        {Act::kOpen, Act::kClose, false},
        {Act::kSend, Act::kClose, false},
        {Act::kClose, Act::kSend, false},
        {Act::kStats, Act::kClose, false},
        {Act::kClose, Act::kStats, false},
        {Act::kNothing, Act::kClose, false},
        {Act::kSetCallback, Act::kDestroy, false},
        // Two sessions whose callbacks act on each other.
        {Act::kSetCallback, Act::kNothing, true},
        {Act::kSetCallback, Act::kClose, true},
        {Act::kClose, Act::kNothing, true},
        {Act::kClose, Act::kClose, true},
        {Act::kOpen, Act::kClose, true},
        {Act::kSend, Act::kClose, true},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(describe(pair));
        const auto deadline = std::chrono::steady_clock::now() + kCaseTimeLimit;
        for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
            run_round(pair);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---- Callbacks run by nodra_dispatch on host threads --------------------------------------------

// A pull session and the host thread that dispatches it.
struct Dispatched {
    Session session = create_session();
    std::unique_ptr<UdpPeer> device;
    Watch watch;
    std::thread thread;
    std::atomic<bool> finished{false};

    bool open() {
        if (session && nodra_set_callback(session.get(), watched, &watch) == 0) {
            device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
                return nodra_open_pull(session.get(), kHostIP, port, kHighByte) == 0;
            });
        }
        return device != nullptr;
    }
    // Dispatches until told to stop or the session is closed (or reopened as a worker session).
    void start(const std::atomic<bool>& stop) {
        thread = std::thread([this, &stop] {
            for (int i = 0; i < 100000 && !stop.load(); ++i) {
                const int result = nodra_dispatch(session.get(), 8, 5);
                if (result == NODRA_ENOTOPEN || result == NODRA_EMODE) {
                    break;
                }
                watch.unexpected += result < 0 ? 1 : 0;
            }
            finished = true;
        });
    }
};

// Two pull sessions, each dispatched by a host thread of its own, whose callbacks act on each
// other's session at once. Inside a dispatch's callback nothing waits for another callback, so
// neither thread can hang waiting for the other.
TEST(Lifecycle, DispatchCallbacksActingOnEachOthersSessions) {
    const Act acts[] = {Act::kClose, Act::kSetCallback, Act::kOpen, Act::kSend, Act::kStats};
    for (const Act act : acts) {
        SCOPED_TRACE(name_of(act));
        const auto deadline = std::chrono::steady_clock::now() + kCaseTimeLimit;
        for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline;
             ++round) {
            Dispatched first;
            Dispatched second;
            ASSERT_TRUE(first.open() && second.open());
            for (auto [one, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
                one->watch.target = other->session.get();
                one->watch.target_port = other->device->port();
                one->watch.target_watch = &other->watch;
                one->watch.inside = act;
            }
            for (const Dispatched* d : {&first, &second}) {
                for (int i = 0; i < kFramesPerRound; ++i) {
                    d->device->send_to(kHostIP, d->device->port(),
                                       numbered_frame(0x0510, static_cast<std::uint32_t>(i)));
                }
            }
            std::atomic<bool> stop{false};
            first.start(stop);
            second.start(stop);
            eventually([&] { return first.watch.calls.load() + second.watch.calls.load() >= 2; },
                       5s);
            stop = true;
            if (!eventually([&] { return first.finished.load() && second.finished.load(); },
                            30s)) {
                std::fprintf(stderr, "%s: the dispatching threads hang\n", name_of(act));
                std::abort();  // nothing can end them: no test after this one could run
            }
            first.thread.join();
            second.thread.join();
            // Quiet both before either goes: a call still running may have opened the other.
            first.watch.inside = Act::kNothing;
            second.watch.inside = Act::kNothing;
            nodra_close(first.session.get());
            nodra_close(second.session.get());
            nodra_close(first.session.get());
            EXPECT_EQ(first.watch.running.load() + second.watch.running.load(), 0);
            EXPECT_EQ(first.watch.unexpected.load() + second.watch.unexpected.load(), 0);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---- The counts of a stop's batch --------------------------------------------------------------

// Holds the worker in the first frame's call until the rest are queued, so that the worker takes
// them in one batch; the callback closes its session on the first of that batch.
struct Stopper {
    nodra_session* session = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
};

void stopping_callback(void* context, const nodra_frame*) {
    auto* stopper = static_cast<Stopper*>(context);
    if (stopper->calls++ == 0) {
        eventually([&] { return stopper->release.load(); }, 30s);
    } else {
        nodra_close(stopper->session);
    }
}

std::uint64_t kinds_of(const nodra_stats& s) {
    return s.frames + s.rejected_short + s.rejected_length + s.rejected_delimiters +
           s.rejected_checksum + s.oversized + s.empty + s.undelivered_at_stop;
}

TEST(Lifecycle, EveryDatagramOfTheBatchDuringWhichTheSessionStoppedCounts) {
    constexpr int kQueued = 20;
    Stopper stopper;
    const Session session = create_session();
    stopper.session = session.get();
    ASSERT_EQ(nodra_set_callback(session.get(), stopping_callback, &stopper), 0);
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0501)));
    ASSERT_TRUE(eventually([&] { return stopper.calls.load() == 1; }));
    for (int i = 0; i < kQueued; ++i) {
        ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0502, i)));
    }
    // One of them rejected: the kinds still add up.
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), Bytes{0x11, 0x00}));
    constexpr int kSent = 1 + kQueued + 1;
    nodra_stats before{};
    ASSERT_TRUE(eventually([&] {
        nodra_get_stats(session.get(), &before, sizeof before);
        return before.datagrams == 1;
    }));
    stopper.release = true;
    ASSERT_TRUE(eventually([&] { return stopper.calls.load() == 2; }));
    nodra_close(session.get());  // joins the worker

    nodra_stats stats{};
    ASSERT_EQ(nodra_get_stats(session.get(), &stats, sizeof stats), static_cast<int>(sizeof stats));
    EXPECT_EQ(stats.datagrams + stats.queue_overflows, static_cast<std::uint64_t>(kSent));
    EXPECT_EQ(kinds_of(stats), stats.datagrams);
    EXPECT_EQ(stats.frames, 2u);
    EXPECT_EQ(stats.undelivered_at_stop + stats.rejected_short + stats.queue_overflows,
              static_cast<std::uint64_t>(kSent - 2));
}

// ---- Each thread's own last error --------------------------------------------------------------

TEST(Lifecycle, OsErrorIsTheCallingThreadsOwnWhileOtherThreadsSucceed) {
    const Session session = create_session();
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    // One byte over the largest datagram: the system refuses it.
    const std::vector<std::uint8_t> too_long(65501, 0x55);
    std::atomic<bool> failing{true};
    std::atomic<int> good_sent{0};
    std::atomic<int> good_wrong{0};
    std::thread good([&] {
        for (int i = 0; i < 200000 && failing.load(); ++i) {
            // A full send queue may refuse one now and then; only a success must read 0.
            if (nodra_send_online_check(session.get(), kDeviceLowBits) == 11) {
                ++good_sent;
                if (nodra_os_error(session.get()) != 0) {
                    ++good_wrong;
                }
            }
        }
    });
    // A full send queue may refuse it first (Wine does under the other thread's flood); the code
    // is then that one, never 0 and never another thread's.
    int wrong = 0;
    int too_long_seen = 0;
    for (int i = 0; i < 5000; ++i) {
        const int result =
            nodra_send_frame(session.get(), kDeviceLowBits, 0x0600, too_long.data(),
                             static_cast<std::uint32_t>(too_long.size()));
        const int code = nodra_os_error(session.get());
        too_long_seen += code == kMessageTooLong ? 1 : 0;
        if (result != NODRA_ESEND || (code != kMessageTooLong && code != kWouldBlock)) {
            ++wrong;
        }
    }
    failing = false;
    good.join();
    EXPECT_EQ(wrong, 0) << "a failed send's code read wrong";
    EXPECT_GT(too_long_seen, 0);
    EXPECT_GT(good_sent.load(), 0);
    EXPECT_EQ(good_wrong.load(), 0) << "another thread's failure showed after a good send";

    // A success of any call clears the calling thread's code.
    const struct {
        const char* call;
        bool (*succeed)(nodra_session*);
    } successes[] = {
        {"get_stats", [](nodra_session* s) {
             nodra_stats stats{};
             return nodra_get_stats(s, &stats, sizeof stats) > 0;
         }},
        {"set_callback", [](nodra_session* s) { return nodra_set_callback(s, nullptr, nullptr) == 0; }},
        {"send", [](nodra_session* s) { return nodra_send_online_check(s, kDeviceLowBits) == 11; }},
    };
    for (const auto& success : successes) {
        SCOPED_TRACE(success.call);
        ASSERT_EQ(nodra_send_frame(session.get(), kDeviceLowBits, 0x0600, too_long.data(),
                                   static_cast<std::uint32_t>(too_long.size())),
                  NODRA_ESEND);
        ASSERT_EQ(nodra_os_error(session.get()), kMessageTooLong);
        ASSERT_TRUE(success.succeed(session.get()));
        EXPECT_EQ(nodra_os_error(session.get()), 0);
    }
}

// ---- A close from another session's callback ----------------------------------------------------

// Keeps the calling thread, and the workers it starts, on one CPU while it lives (Linux), so
// that the threads of a round take turns as on a single-core machine.
class OneCpu {
public:
    OneCpu() {
#ifdef __linux__
        pinned_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE && pinned_; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
                break;
            }
        }
#endif
    }
    ~OneCpu() {
#ifdef __linux__
        if (pinned_) {
            ::sched_setaffinity(0, sizeof before_, &before_);
        }
#endif
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
#ifdef __linux__
    cpu_set_t before_{};
    bool pinned_ = false;
#endif
};

// Session A's callback holds its first frame until B's callback has ended A (close or destroy),
// with more of A's frames queued behind it; after that no callback of A may start.
struct EndedByAnother {
    nodra_session* a = nullptr;
    bool destroy = false;
    std::atomic<int> a_calls{0};
    std::atomic<int> a_batch_frames{0};
    std::atomic<bool> a_inside{false};
    std::atomic<bool> ended{false};
    std::atomic<int> calls_after_end{0};
};

void hold_until_ended(EndedByAnother& round) {
    if (round.ended.load()) {
        ++round.calls_after_end;
        return;
    }
    round.a_inside = true;
    // Yields the one CPU to B's worker until B's callback has ended this session.
    eventually([&] { return round.ended.load(); }, 10s);
}

void a_single(void* context, const nodra_frame*) {
    auto& round = *static_cast<EndedByAnother*>(context);
    ++round.a_calls;
    hold_until_ended(round);
}

void a_batch(void* context, const nodra_frame*, std::size_t count) {
    auto& round = *static_cast<EndedByAnother*>(context);
    ++round.a_calls;
    round.a_batch_frames += static_cast<int>(count);
    hold_until_ended(round);
}

// Closes or destroys the session in `slot` at the first call only, then sets `ended`.
void end_once(nodra_session*& slot, bool destroy, std::atomic<bool>& ended) {
    nodra_session* session = std::exchange(slot, nullptr);
    if (session == nullptr) {
        return;
    }
    if (destroy) {
        nodra_destroy(session);
    } else {
        nodra_close(session);
    }
    ended = true;
}

void b_ends_a(void* context, const nodra_frame*) {
    auto& round = *static_cast<EndedByAnother*>(context);
    end_once(round.a, round.destroy, round.ended);
}

TEST(Lifecycle, NoCallbackStartsOnceAnotherSessionsCallbackEndedTheSession) {
    const OneCpu pinned;
    const struct {
        const char* name;
        bool destroy;
        bool batch;
    } cases[] = {
        {"close, callback per frame", false, false},
        {"close, batch callback", false, true},
        {"destroy, callback per frame", true, false},
        {"destroy, batch callback", true, true},
    };
    constexpr int kRoundsPerCase = 10;
    constexpr int kQueued = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round_number = 0; round_number < kRoundsPerCase; ++round_number) {
            EndedByAnother round;
            round.destroy = c.destroy;
            Session a = create_session();
            const Session b = create_session();
            ASSERT_EQ(c.batch ? nodra_set_batch_callback(a.get(), a_batch, &round)
                              : nodra_set_callback(a.get(), a_single, &round),
                      0);
            ASSERT_EQ(nodra_set_callback(b.get(), b_ends_a, &round), 0);
            const auto a_device = open_with_device(a.get());
            const auto b_device = open_with_device(b.get());
            ASSERT_TRUE(a_device && b_device);
            round.a = c.destroy ? a.release() : a.get();
            ASSERT_TRUE(a_device->send_to(kHostIP, a_device->port(), numbered_frame(0x0A00, 0)));
            ASSERT_TRUE(eventually([&] { return round.a_inside.load(); }, 10s));
            // Queued behind the frame A's callback holds: taken in A's next receive at the
            // latest, and none may reach A's callback once B's has ended A.
            for (int i = 1; i <= kQueued; ++i) {
                a_device->send_to(kHostIP, a_device->port(), numbered_frame(0x0A00, i));
            }
            ASSERT_TRUE(b_device->send_to(kHostIP, b_device->port(), numbered_frame(0x0B00, 0)));
            ASSERT_TRUE(eventually([&] { return round.ended.load(); }, 10s));
            // A's port is free once its worker has ended: then nothing of A runs any more.
            const Session probe = create_session();
            EXPECT_TRUE(eventually(
                [&] { return nodra_open(probe.get(), kHostIP, a_device->port(), kHighByte) == 0; },
                10s));
            EXPECT_EQ(round.calls_after_end.load(), 0);
            EXPECT_EQ(round.a_calls.load(), 1);
            if (!c.destroy) {
                nodra_stats stats{};
                ASSERT_GT(nodra_get_stats(a.get(), &stats, sizeof stats), 0);
                // The held frame was delivered (one frame, or a batch of those queued before it
                // was taken); what came later was taken in the stopping batch or never taken.
                EXPECT_EQ(stats.frames - stats.frames_undelivered,
                          static_cast<std::uint64_t>(c.batch ? round.a_batch_frames.load() : 1));
            }
        }
    }
}

// ---- The port after a close from inside the callback -------------------------------------------

struct EndsItself {
    nodra_session* session = nullptr;
    bool destroy = false;
    std::atomic<bool> ended{false};
};

void end_itself(void* context, const nodra_frame*) {
    auto& self = *static_cast<EndsItself*>(context);
    end_once(self.session, self.destroy, self.ended);
}

// No call on the session after its callback closed it: the port is free for another handle as
// soon as the worker has ended.
TEST(Lifecycle, APortClosedFromInsideItsCallbackIsFreeWithoutAnotherCall) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        EndsItself self;
        self.destroy = destroy;
        Session first = create_session();
        ASSERT_EQ(nodra_set_callback(first.get(), end_itself, &self), 0);
        const auto device = open_with_device(first.get());
        ASSERT_TRUE(device);
        self.session = destroy ? first.release() : first.get();
        ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0C00, 0)));
        ASSERT_TRUE(eventually([&] { return self.ended.load(); }, 10s));
        const Session second = create_session();
        EXPECT_TRUE(eventually(
            [&] { return nodra_open(second.get(), kHostIP, device->port(), kHighByte) == 0; }, 10s))
            << "the port stayed taken";
        // The second session has the port: it receives there.
        std::atomic<int> calls{0};
        ASSERT_EQ(nodra_set_callback(
                      second.get(), [](void* c, const nodra_frame*) { ++*static_cast<std::atomic<int>*>(c); },
                      &calls),
                  0);
        ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0C00, 1)));
        EXPECT_TRUE(eventually([&] { return calls.load() == 1; }, 10s));
    }
}

// ---- An open while another thread receives on a pull session -----------------------------------

// The receiving thread lets go of the old socket, its call ends with NODRA_ENOTOPEN, and the open
// binds the same port.
TEST(Lifecycle, OpenOnAPullSessionWaitsForAReceiveOnAnotherThreadToLetGo) {
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "close, then open" : "open");
        const Session session = create_session();
        const auto device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
            return nodra_open_pull(session.get(), kHostIP, port, kHighByte) == 0;
        });
        ASSERT_TRUE(device);
        std::atomic<int> result{1};
        std::thread receiver([&] {
            nodra_frame frames[4];
            int n = NODRA_EBUSY;
            // The probes below may hold the session for a moment.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (n == NODRA_EBUSY && std::chrono::steady_clock::now() < deadline) {
                n = nodra_receive(session.get(), frames, std::size(frames), -1);
            }
            result = n;
        });
        nodra_frame frame;
        ASSERT_TRUE(eventually(
            [&] { return nodra_receive(session.get(), &frame, 1, 0) == NODRA_EBUSY; }, 30s))
            << "the receiving thread never got in";
        if (close_first) {
            nodra_close(session.get());
        }
        EXPECT_EQ(nodra_open_pull(session.get(), kHostIP, device->port(), kHighByte), 0);
        receiver.join();
        EXPECT_EQ(result.load(), NODRA_ENOTOPEN);
        // The new session has the port.
        ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0D00, 7)));
        EXPECT_EQ(nodra_receive(session.get(), &frame, 1, 10000), 1);
    }
}

// ---- More threads than any table of threads would hold -------------------------------------------

TEST(Lifecycle, OsErrorIsEachThreadsOwnForManyThreads) {
    constexpr int kThreads = 40;  // more than any fixed table would keep
    const Session session = create_session();
    UdpPeer taken(kHostIP, 0);
    ASSERT_TRUE(taken.ok());
    std::atomic<int> failed{0};
    std::atomic<int> cleared{0};
    std::atomic<int> wrong{0};
    const auto all = [](const std::atomic<int>& count) {
        return eventually([&] { return count.load() == kThreads; }, 30s);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (nodra_os_error(session.get()) != 0) {
                ++wrong;  // no call of this thread yet
            }
            if (nodra_open(session.get(), kHostIP, taken.port(), kHighByte) != NODRA_EADDRINUSE) {
                ++wrong;
            }
            ++failed;
            if (!all(failed)) {
                ++wrong;
            }
            // Every thread has failed now; half of them succeed once.
            nodra_stats stats{};
            if (i % 2 == 0 && nodra_get_stats(session.get(), &stats, sizeof stats) <= 0) {
                ++wrong;
            }
            ++cleared;
            if (!all(cleared)) {
                ++wrong;
            }
            const int expected = i % 2 == 0 ? 0 : kAddressInUse;
            if (nodra_os_error(session.get()) != expected) {
                ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Threads that start after those ended (the system may give them the same ids) read 0.
    std::atomic<int> nonzero{0};
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&] { nonzero += nodra_os_error(session.get()) != 0 ? 1 : 0; }).join();
    }
    EXPECT_EQ(nonzero.load(), 0);
    EXPECT_EQ(nodra_os_error(session.get()), 0);  // this thread made no call on it
}

}  // namespace
}  // namespace nodra::test
