// The C interface (nodra.h) and the class's members since 1.1, through the public headers only:
// the sender and the host's context in the callback, error codes, callbacks replaced while they
// run, calls made from inside the callback, frames of any command, and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#endif

#ifdef __linux__
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "support/socket_queue.h"
#endif

#include <nodra/nodra.h>
#include <nodra/nodra_interface.h>
#include "session/nodra_lists.h"
#include "support/handles.h"
#include "support/recorders.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Command of the frames that mark a point in the traffic. Other frames in these tests keep off
// this number, because a wait for it would otherwise end too early. Each marker is itself an
// accepted frame, so expected counters have to include it: one more datagram and one more frame.
constexpr std::uint16_t kSentinel = 0x7E7E;
// A bound for callbacks that wait for the test: far beyond any run, short of the suite's timeout.
constexpr auto kHoldLimit = 30s;

// Waits on the calling thread until `flag` is set or kHoldLimit passes.
void wait_for(const std::atomic<bool>& flag) {
    // Running out of time is not reported here; the caller just goes on. A callback held by a test
    // that has already failed therefore still returns, at the latest after the limit, and a close
    // that waits for its worker can finish instead of hanging the whole run.
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        pause_for(100us);
    }
}

// Compares the payload as well as the command, so a marker logged by an earlier sync does not
// count as the one being waited for.
bool logged(const FrameLog& log, std::uint16_t command, const Bytes& payload) {
    for (const FrameCall& call : log.entries()) {
        if (call.command == command && call.payload == payload) {
            return true;
        }
    }
    return false;
}

// Sends a numbered sentinel frame and waits until the callback logging to `log` has it: every
// datagram the device sent before it has then been taken and handled.
bool sync_through(const UdpPeer& device, std::uint16_t port, const FrameLog& log) {
    // Shared by all logs and threads of the process, hence atomic and static: no two markers carry
    // the same number, and the first is 1. The wait ends only if the installed callback writes to
    // `log`; with no callback, or another one, it times out and the result is false.
    static std::atomic<std::uint32_t> number{0};
    const std::uint32_t tag = ++number;
    return device.send_to(kHostIP, port, numbered_frame(kSentinel, tag)) &&
           eventually([&] { return logged(log, kSentinel, numbered_payload(tag)); });
}

// Insists on the full struct size as the return value. After an error the struct would keep the
// zeros it starts with, and a test expecting zero counters would pass on them. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
nodra_stats stats_of(const nodra_session* session) {
    nodra_stats stats{};
    EXPECT_EQ(nodra_get_stats(session, &stats, sizeof stats), static_cast<int>(sizeof stats));
    return stats;
}

// Compares through the library's own list of counters, by pointer to member. A counter added to
// that list is compared here with no change to this function; a field left out of the list goes
// unnoticed.
bool same_counts(const nodra_stats& a, const nodra_stats& b) {
    for (const CounterEntry& counter : kCounterList) {
        if (a.*counter.field != b.*counter.field) {
            return false;
        }
    }
    return true;
}

// Names just the counters that differ, each as its name, the value got and the value wanted, such
// as "3 (want 4)" after the name. Equal structs give an empty text, so this can be built whether
// or not the check fails.
std::string differences(const nodra_stats& got, const nodra_stats& want) {
    std::string text;
    for (const CounterEntry& counter : kCounterList) {
        if (got.*counter.field != want.*counter.field) {
            text += std::string(counter.name) + " " + std::to_string(got.*counter.field) +
                    " (want " + std::to_string(want.*counter.field) + ") ";
        }
    }
    return text;
}

// Waits until the session's counters are `want`, then checks them once more.
void expect_counts(const nodra_session* session, const nodra_stats& want, const char* what) {
    // The worker may still be updating counters when the test has already seen the callback's
    // effect, so the first look cannot be final. The result of the wait is dropped: the fresh
    // reading below decides, and it also catches a counter that has moved past the wanted value
    // meanwhile.
    eventually([&] { return same_counts(stats_of(session), want); });
    const nodra_stats got = stats_of(session);
    EXPECT_TRUE(same_counts(got, want)) << what << ": " << differences(got, want);
}

// A session on 127.0.0.1 whose callback logs to `log`, with its device on 127.0.0.2.
struct OpenSession {
    FrameLog log;  // outlives the session
    Session session = create_session();
    std::unique_ptr<UdpPeer> device;

    // Installs the callback before the open, so even the first frame finds the log. Any failure
    // leaves `device` null, which is what ok() reports; port(), send() and sync() dereference it,
    // so a test has to check ok() first.
    explicit OpenSession(std::uint8_t addrHigh = kHighByte) {
        if (session && nodra_set_callback(session.get(), record_frame, &log) == 0) {
            device = open_with_device(session.get(), kDeviceIP, addrHigh);
        }
    }
    bool ok() const { return device != nullptr; }
    nodra_session* get() const { return session.get(); }
    std::uint16_t port() const { return device->port(); }
    bool send(const Bytes& bytes) const { return device->send_to(kHostIP, port(), bytes); }
    bool sync() const { return sync_through(*device, port(), log); }
};

// ---- Codes, texts and a null session ----------------------------------------------------------

TEST(CInterface, VersionAndOneLineOfTextForEveryCode) {
    EXPECT_STREQ(nodra_version(), "1.3.0");
    // The codes as a host spells them: each has its own line in the library's list.
    const int codes[] = {NODRA_EINVAL,      NODRA_ENOTOPEN, NODRA_EADDRINUSE, NODRA_EADDRNOTAVAIL,
                         NODRA_EACCES,      NODRA_ENOMEM,   NODRA_ETHREAD,    NODRA_ESEND,
                         NODRA_EINCALLBACK, NODRA_EOS,   NODRA_EBUSY,      NODRA_EMODE};
    EXPECT_EQ(std::size(kErrorList), std::size(codes));
    std::set<std::string> texts;
    for (const int code : codes) {
        ASSERT_LT(code, 0);
        const char* text = nodra_strerror(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STRNE(text, kUnknownCodeMessage) << code << " is not in the list";
        EXPECT_STREQ(text, error_message(code)) << code;
        EXPECT_GT(std::strlen(text), 3u) << code;
        EXPECT_EQ(std::strchr(text, '\n'), nullptr) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(codes)) << "two codes share a text";
    EXPECT_STREQ(nodra_strerror(0), kSuccessMessage);
    for (const int other : {1, -13, -1000, 65536}) {
        const char* text = nodra_strerror(other);
        ASSERT_NE(text, nullptr) << other;
        EXPECT_STREQ(text, kUnknownCodeMessage) << other;
    }
}

TEST(CInterface, NullSessionIsRefusedEverywhere) {
    const std::uint8_t payload[] = {1};
    nodra_stats stats{};
    EXPECT_EQ(nodra_open(nullptr, kHostIP, 40000, kHighByte), NODRA_EINVAL);
    EXPECT_EQ(nodra_set_callback(nullptr, record_frame, nullptr), NODRA_EINVAL);
    EXPECT_EQ(nodra_send_online_check(nullptr, kDeviceLowBits), NODRA_EINVAL);
    EXPECT_EQ(nodra_send_reg_ack(nullptr, kDeviceLowBits, 1, 2), NODRA_EINVAL);
    EXPECT_EQ(nodra_send_frame(nullptr, kDeviceLowBits, 1, payload, 1), NODRA_EINVAL);
    EXPECT_EQ(nodra_send_frame_to(nullptr, kDeviceIP, 40000, 1, payload, 1), NODRA_EINVAL);
    EXPECT_EQ(nodra_get_stats(nullptr, &stats, sizeof stats), NODRA_EINVAL);
    EXPECT_EQ(nodra_os_error(nullptr), 0);
    nodra_close(nullptr);
    nodra_destroy(nullptr);
}

// ---- Opening ----------------------------------------------------------------------------------

struct OpenFailure {
    const char* name;
    std::uint32_t ip;
    std::uint16_t port;
    int code;
    // 0 where no system code stands behind the refusal, as for arguments the library turns down
    // itself.
    int os_error;
};

// The failure gives its codes and leaves no session and no worker, whether or not the session was
// open before; a good open afterwards clears the system's code.
void expect_open_failure(const OpenFailure& failure) {
    SCOPED_TRACE(failure.name);
    OpenSession earlier;
    ASSERT_TRUE(earlier.ok());
    const Session fresh = create_session();
    // Taken while the worker of `earlier` runs and `fresh` has none. A failed open closes the
    // session it was called on first, so one thread fewer is expected afterwards: with the main
    // thread and this one worker, 2 becomes 1. Workers of other sessions the test holds are in
    // both numbers.
    const int threads = thread_count();
    for (nodra_session* session : {fresh.get(), earlier.get()}) {
        EXPECT_EQ(nodra_open(session, failure.ip, failure.port, kHighByte), failure.code);
        EXPECT_EQ(nodra_os_error(session), failure.os_error);
        // For `earlier`, which could send a moment ago, this shows that the failed open also ended
        // the old session. The system's code has to be read before this call, since this one fails
        // too and sets the thread's entry anew.
        EXPECT_EQ(nodra_send_online_check(session, kDeviceLowBits), NODRA_ENOTOPEN);
    }
    EXPECT_EQ(settled_thread_count(threads - 1), threads - 1) << "a failed open left a worker";
    // The old port can be bound again at once because the failed open has already released it. The
    // device's socket has the same port number but sits on another address, so the two do not
    // collide.
    EXPECT_EQ(nodra_open(earlier.get(), kHostIP, earlier.port(), kHighByte), 0);
    EXPECT_EQ(nodra_os_error(earlier.get()), 0);
    EXPECT_EQ(nodra_send_online_check(earlier.get(), kDeviceLowBits), 11);
}

TEST(CInterface, OpenFailuresGiveTheirCodes) {
    UdpPeer taken(kHostIP, 0);
    ASSERT_TRUE(taken.ok());
    OpenSession other;
    ASSERT_TRUE(other.ok());
    const OpenFailure failures[] = {
        {"address 0", 0, 40000, NODRA_EINVAL, 0},
        // Sends go to the session's own port: an ephemeral one could send nowhere.
        {"port 0", kHostIP, 0, NODRA_EINVAL, 0},
        // Addresses that name no interface of this machine, whatever the system would bind.
        {"limited broadcast address", 0xFFFFFFFF, 40000, NODRA_EADDRNOTAVAIL, 0},
        {"loopback's broadcast address", 0x7FFFFFFF, 40000, NODRA_EADDRNOTAVAIL, 0},
        {"first multicast group", 0xE0000001, 40000, NODRA_EADDRNOTAVAIL, 0},
        {"last multicast group", 0xEFFFFFFF, 40000, NODRA_EADDRNOTAVAIL, 0},
        {"port bound by another socket", kHostIP, taken.port(), NODRA_EADDRINUSE, kAddressInUse},
        {"port of another session", kHostIP, other.port(), NODRA_EADDRINUSE, kAddressInUse},
    };
    for (const OpenFailure& failure : failures) {
        expect_open_failure(failure);
    }
}

TEST(CInterface, OpenOnAnAddressNotOfThisMachine) {
    // Some systems can be set to let a socket bind an address the machine does not have, as Linux
    // does with ip_nonlocal_bind. The open would then succeed, and there would be no failure to
    // check.
    if (!foreign_bind_fails()) {
        GTEST_SKIP() << kForeignBindSkip;
    }
    expect_open_failure(
        {"address not of this machine", kForeignIP, 40000, NODRA_EADDRNOTAVAIL, kAddressNotAvailable});
}

#ifdef __linux__
// A port below the first unprivileged one, or 0 when this process may bind every port.
std::uint16_t privileged_port() {
    // The usual limit, kept when the file cannot be opened: the stream has then failed already,
    // and the extraction leaves the variable alone.
    int first = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> first;
    // Tries at most 49 ports downwards from the limit: for 1024 these are 1023 to 975. A limit of
    // 0 or 1 gives no port to try, so the loop is skipped and the result is 0.
    for (int port = first - 1; port > 0 && port > first - 50; --port) {
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(kHostIP);
        // Only EACCES counts. A port that is merely in use fails with another code and the search
        // goes on. errno is read in the same expression as the bind, because the close that
        // follows may overwrite it.
        const bool refused =
            ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EACCES;
        ::close(probe);
        if (refused) {
            return static_cast<std::uint16_t>(port);
        }
    }
    return 0;
}
#endif

#ifdef __linux__
// In a child that gave up root: the exit code says what nodra_open gave for a privileged port
// (0: NODRA_EACCES with EACCES; 2: no port was refused even so).
[[noreturn]] void open_privileged_port_as_nobody() {
    constexpr unsigned kNobody = 65534;
    // The group has to go first: once setuid has given up root, the process may no longer change
    // its group. Exits go through _Exit, which ends the child at once with the code the parent
    // checks and runs no destructors or exit handlers.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::_Exit(3);
    }
    // Searched again after root was given up, since what may be bound depends on the user. It can
    // still be 0, for instance where the system's limit has been lowered to 0.
    const std::uint16_t port = privileged_port();
    if (port == 0) {
        std::_Exit(2);
    }
    nodra_session* session = nodra_create();
    // The order of the terms matters: the system's code is read before the send, which fails on
    // the closed session and so sets this thread's entry anew. If the open does not give
    // NODRA_EACCES, the other two are not evaluated.
    const bool refused = nodra_open(session, kHostIP, port, kHighByte) == NODRA_EACCES &&
                         nodra_os_error(session) == EACCES &&
                         nodra_send_online_check(session, kDeviceLowBits) == NODRA_ENOTOPEN;
    nodra_destroy(session);
    std::_Exit(refused ? 0 : 1);
}
#endif

TEST(CInterface, OpenOnAPortThisProcessMayNotBind) {
#ifdef __linux__
    // Three cases: a refused port exists and is tested right here; every port can be bound because
    // this is root, so a child without root is used; or the process has the right without being
    // root, and nothing can be tested.
    const std::uint16_t port = privileged_port();
    if (port != 0) {
        expect_open_failure({"privileged port", kHostIP, port, NODRA_EACCES, EACCES});
    } else if (::geteuid() == 0) {
        // Root may bind every port: the child that gives root up may not.
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        // In the "threadsafe" style GoogleTest starts the test program anew for the child instead
        // of just forking, so the child does not inherit a copy of the state other threads were in
        // the middle of changing. Only the child gives up root; the tests after this one keep it.
        EXPECT_EXIT(open_privileged_port_as_nobody(), ::testing::ExitedWithCode(0), "")
            << "exit 1: not NODRA_EACCES with EACCES; 2: no port refused; 3: could not give up root";
    } else {
        GTEST_SKIP() << "this process may bind every port (CAP_NET_BIND_SERVICE)";
    }
#else
    GTEST_SKIP() << "no port a process is refused is known here";
#endif
}

// ---- The callback -----------------------------------------------------------------------------

TEST(CInterface, CallbackSeesSenderAndItsOwnContext) {
    OpenSession first;
    ASSERT_TRUE(first.ok());
    // A second device on another address, sending from a port of its own.
    UdpPeer second_device(kDevice2IP, 0);
    ASSERT_TRUE(second_device.ok());
    // A second session, same function, another context.
    OpenSession other;
    ASSERT_TRUE(other.ok());

    ASSERT_TRUE(first.send(frame_bytes(0x1234, {0x01, 0x02, 0x03})));
    ASSERT_TRUE(second_device.send_to(kHostIP, first.port(), frame_bytes(0x4321, {})));
    // This payload consists of the frame's own start and end bytes, 11 and 03. It has to arrive
    // whole, so the end of a frame must come from its length field and not from a search for the
    // end byte.
    ASSERT_TRUE(other.send(frame_bytes(0x5555, {0x11, 0x03})));
    ASSERT_TRUE(eventually([&] { return first.log.size() == 2 && other.log.size() == 1; }));

    auto calls = first.log.entries();
    if (calls[0].command != 0x1234) {
        std::swap(calls[0], calls[1]);  // two senders: either may come first
    }
    EXPECT_EQ(calls[0].command, 0x1234);
    EXPECT_EQ(calls[0].payload, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(calls[0].local_ip, kHostIP);
    EXPECT_EQ(calls[0].source_ip, kDeviceIP);
    // The first device is bound to the same port number as the session, on its own address, which
    // is why the session's port is expected as the sender's port. The second device has a port the
    // system chose.
    EXPECT_EQ(calls[0].source_port, first.port());
    EXPECT_EQ(calls[1].command, 0x4321);
    EXPECT_TRUE(calls[1].payload.empty());
    EXPECT_EQ(calls[1].local_ip, kHostIP);
    EXPECT_EQ(calls[1].source_ip, kDevice2IP);
    EXPECT_EQ(calls[1].source_port, second_device.port());

    const auto others = other.log.entries();
    EXPECT_EQ(others[0].command, 0x5555);
    EXPECT_EQ(others[0].payload, (Bytes{0x11, 0x03}));
    EXPECT_EQ(others[0].source_port, other.port());
}

TEST(CInterface, CallbackSetBeforeTheFirstOpenStaysAcrossCloseAndReopen) {
    FrameLog log;
    const Session session = create_session();
    ASSERT_EQ(nodra_set_callback(session.get(), record_frame, &log), 0);
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0101, 1)));
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));

    nodra_close(session.get());
    EXPECT_EQ(nodra_send_online_check(session.get(), kDeviceLowBits), NODRA_ENOTOPEN);
    nodra_close(session.get());  // a closed session stays as it is
    // Opening the same port straight after the close works only because the close has waited for
    // the worker and the socket is gone by the time it returns. The callback is not set again: the
    // record keeps it between sessions.
    ASSERT_EQ(nodra_open(session.get(), kHostIP, device->port(), kHighByte), 0);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), numbered_frame(0x0101, 2)));
    ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
    EXPECT_EQ(log.entries()[1].payload, numbered_payload(2));
}

// Holds the worker inside the callback until released; after that it writes to its context,
// which the test frees as soon as nodra_set_callback has returned (a late write is a
// use-after-free under AddressSanitizer).
struct Held {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    int written = 0;
};

void holding_callback(void* context, const nodra_frame*) {
    auto* held = static_cast<Held*>(context);
    held->inside = true;
    wait_for(held->release);
    // Both writes come after the hold, and `finished` has to stay the last access to the context:
    // once the replacing thread has read it as true, it deletes the object.
    held->written = 1;
    held->finished = true;
}

// Holds the worker in a callback installed with `install` (on the frame `send` sends), replaces
// it from another thread with `replace`, and checks that the replacement returned only once the
// old call had finished: the host may then free the old context, which this does.
void expect_replacement_waits(const std::function<void(Held*)>& install,
                              const std::function<void()>& replace,
                              const std::function<bool()>& send) {
    // Allocated by hand because ownership goes to the replacing thread, which deletes it only if
    // the old call had ended. An early return through ASSERT leaves it allocated on purpose, since
    // the callback may still be using it.
    auto* held = new Held;
    install(held);
    ASSERT_TRUE(send());
    ASSERT_TRUE(eventually([&] { return held->inside.load(); }));

    std::atomic<bool> replacing{false};
    std::atomic<bool> finished_when_returned{false};
    std::thread replacer([&] {
        replacing = true;
        replace();
        // Read immediately after the replacement returns, without waiting. The value thus tells
        // whether the old call was over at that moment, which is what the test is about; a later
        // read would be true either way.
        finished_when_returned = held->finished.load();
        // The old context, freed as soon as it may be (and kept when the test fails anyway, so
        // that the callback still running can end).
        if (finished_when_returned) {
            delete held;
        }
    });
    wait_for(replacing);
    // The replacer is in the replacement or about to be; one that does not wait returns within
    // this pause, while the old callback is still held.
    pause_for(50ms);
    // The last access from this thread: from here on the callback can finish and the replacer can
    // delete the object at any time. The verdict is therefore taken from `finished_when_returned`,
    // after the join, and not from the object.
    held->release = true;
    replacer.join();
    EXPECT_TRUE(finished_when_returned) << "the replacement returned while the old call ran";
}

TEST(CInterface, SetCallbackWaitsForTheCallStillRunning) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    expect_replacement_waits(
        [&](Held* held) { ASSERT_EQ(nodra_set_callback(open.get(), holding_callback, held), 0); },
        [&] { EXPECT_EQ(nodra_set_callback(open.get(), record_frame, &open.log), 0); },
        [&] { return open.send(frame_bytes(0x0202)); });
    EXPECT_TRUE(open.sync()) << "the new callback does not get the next frame";
}

// Replaces itself from inside on its first frame; the replacement must not wait for the call it
// is made from, and applies from the next frame.
struct SelfReplacing {
    nodra_session* session = nullptr;
    FrameLog next;
    std::atomic<int> calls{0};
    // The calls give 0 or a negative code, so 1 means that the inner call has not returned yet.
    // The test waits for it to change, which also turns a deadlock inside the callback into a
    // plain failure.
    std::atomic<int> result{1};
};

void replacing_callback(void* context, const nodra_frame*) {
    auto* self = static_cast<SelfReplacing*>(context);
    if (self->calls++ == 0) {
        self->result = nodra_set_callback(self->session, record_frame, &self->next);
    }
}

TEST(CInterface, SetCallbackFromInsideReturnsAtOnceAndAppliesFromTheNextFrame) {
    // Declared before the session and so destroyed after it: the worker may use this context and
    // the log inside it until the session has ended.
    SelfReplacing self;
    OpenSession open;
    ASSERT_TRUE(open.ok());
    self.session = open.get();
    ASSERT_EQ(nodra_set_callback(open.get(), replacing_callback, &self), 0);
    ASSERT_TRUE(open.send(frame_bytes(0x0301)));
    ASSERT_TRUE(eventually([&] { return self.result.load() != 1; })) << "stuck inside the callback";
    EXPECT_EQ(self.result.load(), 0);
    EXPECT_TRUE(sync_through(*open.device, open.port(), self.next));
    EXPECT_EQ(self.calls.load(), 1);
}

// Two callbacks, each with its own context: a call that pairs one with the other's context, or
// with none, is counted.
struct Tagged {
    int tag;
    std::atomic<int> calls{0};
};
// Global because a callback that was handed the wrong context, or none, has nowhere of its own to
// record that. It must not write through such a pointer.
std::atomic<int> g_mismatched{0};

template <int Tag>
void tagged_callback(void* context, const nodra_frame*) {
    auto* tagged = static_cast<Tagged*>(context);
    if (tagged == nullptr || tagged->tag != Tag) {
        ++g_mismatched;
        return;
    }
    ++tagged->calls;
}

TEST(CInterface, FunctionAndContextAreReplacedAsOne) {
    // Both contexts are declared before the session and outlive it, since frames still queued may
    // be delivered to either of them until the session has closed.
    Tagged one{1};
    Tagged two{2};
    OpenSession open;
    ASSERT_TRUE(open.ok());
    // Set back here because the variable outlives the test, which may run more than once in the
    // same process.
    g_mismatched = 0;
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        for (int i = 0; i < 1000000 && sending.load(); ++i) {
            open.send(frame_bytes(0x0400));
            if (i % 64 == 0) {
                pause_for(100us);
            }
        }
    });
    // Swaps at least 2000 times, and on until frames have arrived in the middle of the swapping:
    // on a loaded machine the flood may start only after the first swaps are done.
    const auto delivered = [&] { return one.calls.load() + two.calls.load(); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < 1000000 && (i < 2000 || delivered() < 200) &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
        // The steps cycle through one, two and none: i = 0 installs the first pair, 1 the second,
        // 2 null, 3 the first again. Function and context change together at each step, so a
        // worker that read the two separately could meet a mixture.
        if (i % 3 == 2) {
            nodra_set_callback(open.get(), nullptr, nullptr);
        } else if (i % 3 == 1) {
            nodra_set_callback(open.get(), tagged_callback<2>, &two);
        } else {
            nodra_set_callback(open.get(), tagged_callback<1>, &one);
        }
        // Gives the worker time to deliver something between swaps. Frames that arrive while no
        // callback is installed add nothing to the total that the loop is waiting for.
        if (i % 16 == 0) {
            pause_for(100us);
        }
    }
    sending = false;
    flood.join();
    EXPECT_EQ(g_mismatched.load(), 0);
    EXPECT_GE(delivered(), 200) << "too few frames were delivered during the swaps";
}

// ---- Calls from inside the callback ------------------------------------------------------------

// Ends its own session from inside its second call (close or destroy), then keeps the worker
// there a while, reading the frame it was handed; later calls are only counted. The first call
// holds the worker until the test has queued more frames behind the one the session ends on, so
// that the worker takes them together: none of them may be delivered.
struct Ending {
    enum class How { kClose, kDestroy, kCloseThenDestroy };
    nodra_session* session = nullptr;
    How how = How::kClose;
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};   // inside the first call
    std::atomic<bool> queued{false};    // the frames to end on are queued
    std::atomic<bool> ended{false};     // the close or destroy has returned
    std::atomic<bool> go_on{false};     // the test is ready for the callback to return
    std::atomic<bool> finished{false};  // about to return
    std::atomic<std::uint32_t> payload_sum{0};
};
// The call that holds the worker and the call that ends the session. A third call during the same
// session is the error these tests look for.
constexpr int kCallsBeforeTheEnd = 2;
// Frames behind the one the session ends on. The sending loop runs from 0 up to and including this
// number, so it sends 21 frames: one to end on and 20 that must not reach the callback.
constexpr int kQueuedBehind = 20;

void ending_callback(void* context, const nodra_frame* frame) {
    auto* ending = static_cast<Ending*>(context);
    // The number of the call selects its part: 0 holds the worker, 1 ends the session, anything
    // later is just counted. Later calls also happen by design, when a test opens the session
    // again with the same context.
    const int call = ending->calls++;
    if (call == 0) {
        ending->holding = true;
        wait_for(ending->queued);
        return;
    }
    if (call != 1) {
        return;
    }
    // The two conditions overlap on purpose: kClose passes the first only, kDestroy the second
    // only, and kCloseThenDestroy both, in this order. After the destroy the session pointer must
    // not be used again.
    if (ending->how != Ending::How::kDestroy) {
        nodra_close(ending->session);
    }
    if (ending->how != Ending::How::kClose) {
        nodra_destroy(ending->session);
    }
    ending->ended = true;
    wait_for(ending->go_on);
    pause_for(20ms);  // widens the window for a caller that does not wait
    // The frame stays valid until the callback returns, whatever it called.
    std::uint32_t sum = frame->command + frame->length + frame->source_port;
    for (std::uint32_t i = 0; i < frame->length; ++i) {
        sum += frame->payload[i];
    }
    ending->payload_sum = sum;
    // Stored after the sum, so a test that has seen `finished` can read a complete sum.
    ending->finished = true;
}

// The sum the callback makes over the frame 0x0500 with payload {0x09}: command, length 1,
// sender's port and the one payload byte. For port 40000 this is 1280 + 1 + 40000 + 9 = 41290. It
// comes out differently if the frame's fields or payload were overwritten while the callback ran.
std::uint32_t ending_sum(std::uint16_t port) { return 0x0500u + 1 + port + 0x09; }

// The device keeps sending to the session's port; no call may come after the one that ended it.
void flood_and_expect_no_more_calls(const UdpPeer& device, const Ending& ending) {
    // The results of the sends are ignored: with the session gone nothing may be bound to that
    // port, and a send to it may then fail. What counts is that the number of calls stays where it
    // was.
    for (int i = 0; i < 200; ++i) {
        device.send_to(kHostIP, device.port(), frame_bytes(0x0501, {0x01, 0x02}));
    }
    pause_for(20ms);
    EXPECT_EQ(ending.calls.load(), kCallsBeforeTheEnd) << "a callback ran after its session ended";
}

// Opens `session` with the ending callback, holds its worker in the first call, queues the frame
// to end on and more behind it, and waits until the session has been ended from inside.
std::unique_ptr<UdpPeer> end_from_inside(nodra_session* session, Ending& ending) {
    ending.session = session;
    EXPECT_EQ(nodra_set_callback(session, ending_callback, &ending), 0);
    auto device = open_with_device(session);
    if (!device) {
        return nullptr;
    }
    const auto send = [&](const Bytes& bytes) { return device->send_to(kHostIP, device->port(), bytes); };
    bool ok = send(frame_bytes(0x04FF)) && eventually([&] { return ending.holding.load(); });
    for (int i = 0; ok && i <= kQueuedBehind; ++i) {
        ok = send(frame_bytes(0x0500, {0x09}));
    }
    // Set even when a step above failed, so a worker held in the first call is let go at once and
    // does not sit there until the limit.
    ending.queued = true;
    ok = ok && eventually([&] { return ending.ended.load(); });
    return ok ? std::move(device) : nullptr;
}

TEST(CInterface, CloseFromInsideTheCallbackEndsTheSessionWhenItReturns) {
    const int threads = thread_count();
    Ending ending;
    const Session session = create_session();
    const auto device = end_from_inside(session.get(), ending);
    ASSERT_TRUE(device);
    // Installing the same callback again waits for the call still running in the ended session.
    ending.go_on = true;
    // Called on a host thread while the ended session's worker is still inside the callback. The
    // session counts as closed by then, yet this has to wait for it; an implementation that looked
    // only at the open session would return at once and leave `finished` false.
    EXPECT_EQ(nodra_set_callback(session.get(), ending_callback, &ending), 0);
    EXPECT_TRUE(ending.finished.load()) << "nodra_set_callback returned while the old call ran";
    EXPECT_EQ(ending.payload_sum.load(), ending_sum(device->port()));
    EXPECT_EQ(settled_thread_count(threads), threads);

    // The datagrams taken behind the one it ended on were not delivered, but counted.
    const nodra_stats final_counts = stats_of(session.get());
    // Exactly the holding call and the ending call count as frames, although more frames may have
    // been taken from the socket already.
    EXPECT_EQ(final_counts.frames, static_cast<std::uint64_t>(kCallsBeforeTheEnd));
    // Checked as a sum because the number taken behind the last delivered frame depends on how
    // many the worker fetched at once. Had it fetched all 20, this would read 22 = 2 + 20; had it
    // fetched none, 2 = 2 + 0.
    EXPECT_EQ(final_counts.datagrams, final_counts.frames + final_counts.undelivered_at_stop);
    flood_and_expect_no_more_calls(*device, ending);
    EXPECT_EQ(nodra_send_online_check(session.get(), kDeviceLowBits), NODRA_ENOTOPEN);
    // The counts were stored when the session closed. Neither the flood nor the refused send may
    // move them, so they have to equal the earlier reading exactly.
    const nodra_stats later = stats_of(session.get());
    EXPECT_TRUE(same_counts(later, final_counts)) << differences(later, final_counts);

    // Closed for good: the port is free, and the callback stays installed for the next open.
    ASSERT_EQ(nodra_open(session.get(), kHostIP, device->port(), kHighByte), 0);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0502)));
    // The third call overall. It does no more than raise the number, because the callback acts on
    // its first two calls alone; so the new session is not ended in turn.
    EXPECT_TRUE(eventually([&] { return ending.calls.load() == kCallsBeforeTheEnd + 1; }));
}

TEST(CInterface, OpenWaitsForTheEndOfASessionClosedFromInsideItsCallback) {
    const int threads = thread_count();
    Ending ending;
    const Session session = create_session();
    const auto device = end_from_inside(session.get(), ending);
    ASSERT_TRUE(device);
    ending.go_on = true;
    // While the callback is still running: the same port, right away.
    EXPECT_EQ(nodra_open(session.get(), kHostIP, device->port(), kHighByte), 0);
    EXPECT_TRUE(ending.finished.load()) << "nodra_open returned while the old session's callback ran";
    // The base count was taken before any open: the old worker must be gone and the new one
    // running, which makes one more. Two more would mean that the old worker was left behind.
    EXPECT_EQ(settled_thread_count(threads + 1), threads + 1);
    EXPECT_EQ(nodra_send_online_check(session.get(), kDeviceLowBits), 11);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0502)));
    EXPECT_TRUE(eventually([&] { return ending.calls.load() == kCallsBeforeTheEnd + 1; }));
}

TEST(CInterface, DestroyWaitsForTheEndOfASessionClosedFromInsideItsCallback) {
    Ending ending;
    Session session = create_session();
    const auto device = end_from_inside(session.get(), ending);
    ASSERT_TRUE(device);
    ending.go_on = true;
    // release() gives up ownership first, so that the guard does not destroy the same session a
    // second time at the end of the test.
    nodra_destroy(session.release());
    EXPECT_TRUE(ending.finished.load()) << "nodra_destroy returned while the callback ran";
    EXPECT_EQ(ending.payload_sum.load(), ending_sum(device->port()));
    // Binding a socket to the same address and port succeeds only once the session's own is
    // closed. There is no retry here, as the destroy has waited for the worker; where the session
    // is destroyed from inside the callback, the same check has to be repeated for a while.
    EXPECT_TRUE(UdpPeer(kHostIP, device->port()).ok()) << "the port is still bound";
}

TEST(CInterface, DestroyFromInsideTheCallbackEndsTheSessionWhenItReturns) {
    for (const Ending::How how : {Ending::How::kDestroy, Ending::How::kCloseThenDestroy}) {
        SCOPED_TRACE(how == Ending::How::kDestroy ? "destroyed" : "closed, then destroyed");
        const int threads = thread_count();
        Ending ending;
        ending.how = how;
        // Let go in advance. These variants destroy the session inside the callback, so the test
        // has no call left that could wait on it; it watches `finished` instead.
        ending.go_on = true;
        // A raw pointer without a guard, because the callback destroys the session. A guard would
        // do it again on leaving the loop body.
        nodra_session* session = nodra_create();
        ASSERT_NE(session, nullptr);
        const auto device = end_from_inside(session, ending);
        ASSERT_TRUE(device);
        ASSERT_TRUE(eventually([&] { return ending.finished.load(); }));
        EXPECT_EQ(ending.payload_sum.load(), ending_sum(device->port()));
        // The worker frees the session and ends; its port is free again.
        EXPECT_EQ(settled_thread_count(threads), threads);
        // Repeated until it succeeds: the worker releases the session only as it ends, some time
        // after `finished` was set.
        EXPECT_TRUE(eventually([&] { return UdpPeer(kHostIP, device->port()).ok(); }));
        flood_and_expect_no_more_calls(*device, ending);
    }
}

// Tries to open its own session again from inside, and sends from there.
struct Reopening {
    nodra_session* session = nullptr;
    std::uint16_t port = 0;
    // 1 stands for "not tried yet" and also makes the callback act once. The result of the open is
    // stored last, so when the test sees it change, the result of the send is there as well.
    std::atomic<int> open_result{1};
    std::atomic<int> send_result{0};
};

void reopening_callback(void* context, const nodra_frame*) {
    auto* reopening = static_cast<Reopening*>(context);
    if (reopening->open_result.load() == 1) {
        reopening->send_result = nodra_send_online_check(reopening->session, kDeviceLowBits);
        reopening->open_result = nodra_open(reopening->session, kHostIP, reopening->port, kHighByte);
    }
}

TEST(CInterface, OpenFromInsideTheCallbackIsRefusedAndChangesNothing) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    Reopening reopening;
    reopening.session = open.get();
    reopening.port = open.port();
    ASSERT_EQ(nodra_set_callback(open.get(), reopening_callback, &reopening), 0);
    ASSERT_TRUE(open.send(frame_bytes(0x0600)));
    ASSERT_TRUE(eventually([&] { return reopening.open_result.load() != 1; }));
    EXPECT_EQ(reopening.open_result.load(), NODRA_EINCALLBACK);
    EXPECT_EQ(reopening.send_result.load(), 11);
    const auto sent = open.device->receive(2s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, numbered_frame(CMD_ONLINE_CHECK, kDeviceIP));
    // The same session still runs: it sends, and takes the next frame.
    EXPECT_EQ(nodra_send_online_check(open.get(), kDeviceLowBits), 11);
    // Takes the context out of use before the test ends: it is declared after the session and so
    // destroyed first. The replacement returns once no call with the old context is running.
    ASSERT_EQ(nodra_set_callback(open.get(), record_frame, &open.log), 0);
    EXPECT_TRUE(open.sync());
    // The two are 0x0600 and the marker. Counters start anew at each open, so a session replaced
    // from inside the callback would show just 1 here.
    EXPECT_EQ(stats_of(open.get()).frames, 2u) << "the session was replaced";
}

// ---- Sending ----------------------------------------------------------------------------------

TEST(CInterface, MessagesAreTheClassesBytesAndNeedAnOpenSession) {
    const Session closed = create_session();
    EXPECT_EQ(nodra_send_online_check(closed.get(), kDeviceLowBits), NODRA_ENOTOPEN);
    EXPECT_EQ(nodra_send_reg_ack(closed.get(), kDeviceLowBits, 1, 2), NODRA_ENOTOPEN);
    EXPECT_EQ(nodra_send_frame(closed.get(), kDeviceLowBits, 1, nullptr, 0), NODRA_ENOTOPEN);
    EXPECT_EQ(nodra_send_frame_to(closed.get(), kDeviceIP, 40000, 1, nullptr, 0), NODRA_ENOTOPEN);
    EXPECT_TRUE(same_counts(stats_of(closed.get()), nodra_stats{}));

    // High byte 0x7E ORed into device 0x01000002 is 127.0.0.2.
    OpenSession open(0x7E);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(nodra_send_online_check(open.get(), 0x01000002), 11);
    EXPECT_EQ(nodra_send_reg_ack(open.get(), 0x01000002, 0x11223344, 0x01), 16);
    const auto got = open.device->receive_until_quiet(200ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, kOnlineCheckTo127_0_0_2);
    EXPECT_EQ(got[1].bytes, kRegAckTo127_0_0_2);
    for (const Datagram& datagram : got) {
        EXPECT_EQ(datagram.source_ip, kHostIP);
        EXPECT_EQ(datagram.source_port, open.port());
    }
}

struct FrameSend {
    const char* name;
    std::uint16_t command;
    std::uint32_t length;
    bool null_payload;
    int result;     // what the send returns
    Bytes literal;  // the datagram's bytes, where short enough to write out
};

const FrameSend kFrameSends[] = {
    {"empty payload, no pointer", 0x1234, 0, true, 7, {0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03}},
    {"three bytes", 0x1234, 3, false, 10,
     {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03}},
    {"command 0", 0x0000, 1, false, 8, {0x11, 0x00, 0x00, 0x00, 0x01, 0x01, 0x30, 0x03}},
    {"command 0xFFFF", 0xFFFF, 1, false, 8, {0x11, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x32, 0x03}},
    {"the largest frame a session takes", 0x0700, 4089, false, 4096, {}},
    {"the largest datagram", 0x0701, 65500, false, 65507, {}},
};

using SendFn = std::function<int(std::uint16_t command, const void* payload, std::uint32_t length)>;

// Sends every row of kFrameSends (payload bytes 1, 2, 3, ...) and checks that `device` gets each
// byte for byte, from the session's own address and port, and that every one was counted.
void expect_frames_arrive(const OpenSession& open, const UdpPeer& device, const SendFn& send) {
    std::vector<std::uint8_t> payload(65536);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i + 1);
    }
    for (const FrameSend& row : kFrameSends) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(send(row.command, row.null_payload ? nullptr : payload.data(), row.length),
                  row.result);
        EXPECT_EQ(nodra_os_error(open.get()), 0);
        const auto got = device.receive(2s);
        ASSERT_TRUE(got);
        const Bytes body(payload.begin(), payload.begin() + row.length);
        EXPECT_EQ(got->bytes, row.literal.empty() ? frame_bytes(row.command, body) : row.literal);
        EXPECT_EQ(got->source_ip, kHostIP);
        EXPECT_EQ(got->source_port, open.port());
    }
    const nodra_stats counts = stats_of(open.get());
    EXPECT_EQ(counts.sent, std::size(kFrameSends));
    EXPECT_EQ(counts.send_failures, 0u);
}

TEST(CInterface, SendFrameSendsAnyCommandUpToTheLargestDatagram) {
    OpenSession open(0x7E);
    ASSERT_TRUE(open.ok());
    expect_frames_arrive(open, *open.device, [&](std::uint16_t command, const void* payload,
                                                 std::uint32_t length) {
        return nodra_send_frame(open.get(), 0x01000002, command, payload, length);
    });
}

TEST(CInterface, SendFrameRefusesWhatNoDatagramCarries) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    std::vector<std::uint8_t> payload(65536, 0x5A);
    // The first two lengths fit the 16-bit length field, but 65501 + 7 = 65508 is one byte more
    // than UDP can carry, so the system refuses and its code is reported. 65536 does not fit the
    // field, and a null payload with a length has nothing to send; these two are refused as
    // arguments, with no system code.
    const struct {
        const char* name;
        const void* payload;
        std::uint32_t length;
        int result;
        int os_error;
    } refusals[] = {
        {"one byte over the largest datagram", payload.data(), 65501, NODRA_ESEND, kMessageTooLong},
        {"the largest length field", payload.data(), 65535, NODRA_ESEND, kMessageTooLong},
        {"over the length field", payload.data(), 65536, NODRA_EINVAL, 0},
        {"no payload with a length", nullptr, 3, NODRA_EINVAL, 0},
    };
    std::uint64_t failures = 0;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(nodra_send_frame(open.get(), kDeviceLowBits, 0x0800, refusal.payload, refusal.length),
                  refusal.result);
        EXPECT_EQ(nodra_os_error(open.get()), refusal.os_error);
        // Only sends that the system refused count as failures, two of the four rows. A call
        // turned down for its arguments leaves the counters alone.
        failures += refusal.result == NODRA_ESEND ? 1 : 0;
        // A good send clears the system's code.
        EXPECT_EQ(nodra_send_online_check(open.get(), kDeviceLowBits), 11);
        EXPECT_EQ(nodra_os_error(open.get()), 0);
    }
    const nodra_stats counts = stats_of(open.get());
    EXPECT_EQ(counts.send_failures, failures);
    EXPECT_EQ(counts.sent, std::size(refusals));
    // One good send followed each refusal, so exactly these datagrams should be waiting. A refused
    // frame that went out after all would stand in front of one of them and fail the comparison.
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        const auto got = open.device->receive(2s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, numbered_frame(CMD_ONLINE_CHECK, kDeviceIP)) << "a refused frame went out";
    }
}

// A device that sends from a port of its own, or through a NAT, is answered where its frame came
// from: here 127.0.0.2 at a free port, not the session's port, which the session's own device
// holds on the same address.
TEST(CInterface, SendFrameToAnswersASenderAtItsOwnAddressAndPort) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    const UdpPeer sender(kDeviceIP, 0);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send_to(kHostIP, open.port(), frame_bytes(0x0900, {0x05})));
    ASSERT_TRUE(eventually([&] { return logged(open.log, 0x0900, {0x05}); }));
    const FrameCall from = open.log.entries().front();
    ASSERT_EQ(from.source_ip, kDeviceIP);
    ASSERT_EQ(from.source_port, sender.port());
    expect_frames_arrive(open, sender, [&](std::uint16_t command, const void* payload,
                                           std::uint32_t length) {
        return nodra_send_frame_to(open.get(), from.source_ip, from.source_port, command, payload,
                                   length);
    });
    EXPECT_FALSE(open.device->receive(100ms)) << "a frame went to the session's port";
}

TEST(CInterface, SendFrameToRefusesWhatTheOtherSendsRefuseAndNoDestination) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    const UdpPeer target(kDeviceIP, 0);
    ASSERT_TRUE(target.ok());
    std::vector<std::uint8_t> payload(65536, 0x5A);
    const struct {
        const char* name;
        std::uint32_t ip;
        std::uint16_t port;
        const void* payload;
        std::uint32_t length;
        int result;
        int os_error;
    } refusals[] = {
        {"address 0", 0, target.port(), payload.data(), 1, NODRA_EINVAL, 0},
        {"port 0", kDeviceIP, 0, payload.data(), 1, NODRA_EINVAL, 0},
        {"over the length field", kDeviceIP, target.port(), payload.data(), 65536, NODRA_EINVAL, 0},
        {"no payload with a length", kDeviceIP, target.port(), nullptr, 3, NODRA_EINVAL, 0},
        {"one byte over the largest datagram", kDeviceIP, target.port(), payload.data(), 65501,
         NODRA_ESEND, kMessageTooLong},
    };
    const Bytes good = frame_bytes(0x0800, {0x5A});
    std::uint64_t failures = 0;
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        EXPECT_EQ(nodra_send_frame_to(open.get(), refusal.ip, refusal.port, 0x0800, refusal.payload,
                                      refusal.length),
                  refusal.result);
        EXPECT_EQ(nodra_os_error(open.get()), refusal.os_error);
        failures += refusal.result == NODRA_ESEND ? 1 : 0;
        // A good send clears the system's code.
        EXPECT_EQ(nodra_send_frame_to(open.get(), kDeviceIP, target.port(), 0x0800, payload.data(), 1),
                  8);
        EXPECT_EQ(nodra_os_error(open.get()), 0);
    }
    const nodra_stats counts = stats_of(open.get());
    EXPECT_EQ(counts.send_failures, failures);
    EXPECT_EQ(counts.sent, std::size(refusals));
    for (std::size_t i = 0; i < std::size(refusals); ++i) {
        const auto got = target.receive(2s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, good) << "a refused frame went out";
    }
    EXPECT_FALSE(target.receive(100ms)) << "a refused frame went out";
    EXPECT_FALSE(open.device->receive(100ms)) << "a frame went to the session's port";
}

// ---- Counters ---------------------------------------------------------------------------------

Bytes with_byte(Bytes bytes, std::size_t index, std::uint8_t value) {
    bytes[index] = value;
    return bytes;
}

// Writes the length in the two bytes after the command, high byte first: 4 becomes 00 04. The
// checksum is left as it was and no longer matches, so a datagram made this way is wrong in two
// respects.
Bytes with_length_field(Bytes bytes, std::size_t length) {
    bytes[3] = static_cast<std::uint8_t>(length >> 8);
    bytes[4] = static_cast<std::uint8_t>(length);
    return bytes;
}

struct DatagramKind {
    const char* name;
    Bytes bytes;
    // The one counter this datagram should move besides `datagrams`, as a pointer to member, so
    // that the loop can raise it in the expected struct.
    std::uint64_t nodra_stats::*counter;
};

TEST(CInterface, EachKindOfDatagramMovesOneCounter) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    const Bytes frame = frame_bytes(0x1234, {0x01, 0x02, 0x03});  // 11 12 34 00 03 01 02 03 E3 03
    // Several rows are wrong in more than one way, and so fix the order of the checks. A changed
    // length field spoils the checksum too, but counts as a length error. The row with a trailing
    // byte still ends in 03, yet 3 + 7 is 10 and 11 bytes arrived. Anything below the 7 bytes of
    // an empty frame is short, whatever it holds.
    const DatagramKind kinds[] = {
        {"frame", frame, &nodra_stats::frames},
        {"frame with an empty payload", frame_bytes(0x1234), &nodra_stats::frames},
        {"frame of 4096 bytes", frame_bytes(0x1235, Bytes(4089, 0x11)), &nodra_stats::frames},
        {"one byte", {0x11}, &nodra_stats::rejected_short},
        {"six bytes", Bytes(frame.begin(), frame.begin() + 6), &nodra_stats::rejected_short},
        {"length field one more", with_length_field(frame, 4), &nodra_stats::rejected_length},
        {"length field one less", with_length_field(frame, 2), &nodra_stats::rejected_length},
        {"trailing byte", [&] { Bytes b = frame; b.push_back(0x03); return b; }(),
         &nodra_stats::rejected_length},
        {"start byte", with_byte(frame, 0, 0x12), &nodra_stats::rejected_delimiters},
        {"end byte", with_byte(frame, 9, 0x04), &nodra_stats::rejected_delimiters},
        {"checksum off by one", with_byte(frame, 8, 0xE4), &nodra_stats::rejected_checksum},
        {"4097 bytes", Bytes(4097, 0x11), &nodra_stats::oversized},
        {"largest datagram", Bytes(65507, 0x03), &nodra_stats::oversized},
        {"empty datagram", {}, &nodra_stats::empty},
    };
    // Carried on through the whole test and never set back, so a datagram that moves a second
    // counter fails in its own row.
    nodra_stats want{};
    for (const DatagramKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(open.send(kind.bytes));
        ASSERT_TRUE(open.sync());
        // The datagram under test and the marker behind it. After the first row both `datagrams`
        // and `frames` are 2; after the first four rows, three of them good frames, they are 8 and
        // 7, and `rejected_short` is 1.
        want.datagrams += 2;
        want.frames += 1;  // the sentinel
        ++(want.*kind.counter);
        expect_counts(open.get(), want, kind.name);
    }
    EXPECT_TRUE(logged(open.log, 0x1234, {0x01, 0x02, 0x03}));
    EXPECT_TRUE(logged(open.log, 0x1235, Bytes(4089, 0x11)));

    // Frames that find no callback are counted as undelivered, and only they.
    ASSERT_EQ(nodra_set_callback(open.get(), nullptr, nullptr), 0);
    // No marker can be waited for here, as there is no callback to log it. The wait inside
    // expect_counts takes its place.
    ASSERT_TRUE(open.send(frame));
    ASSERT_TRUE(open.send(with_byte(frame, 8, 0xE4)));
    want.datagrams += 2;
    want.frames += 1;
    // An undelivered frame is counted in `frames` as well: it was accepted and merely found nobody
    // to take it. The datagram with the bad checksum is rejected before that question comes up.
    want.frames_undelivered += 1;
    want.rejected_checksum += 1;
    expect_counts(open.get(), want, "without a callback");
    ASSERT_EQ(nodra_set_callback(open.get(), record_frame, &open.log), 0);
    ASSERT_TRUE(open.sync());
    want.datagrams += 1;
    want.frames += 1;
    expect_counts(open.get(), want, "callback back");

    // Sends count datagrams.
    const Bytes too_long(65501);
    ASSERT_EQ(nodra_send_online_check(open.get(), kDeviceLowBits), 11);
    ASSERT_EQ(nodra_send_frame(open.get(), kDeviceLowBits, 1, too_long.data(), 65501), NODRA_ESEND);
    want.sent += 1;
    want.send_failures += 1;
    expect_counts(open.get(), want, "sends");
}

TEST(CInterface, CountersStartAtEachOpenAndOutliveTheClose) {
    FrameLog log;
    const Session session = create_session();
    // Filled with a pattern so that the zeros found afterwards must have been written by the call.
    // A session that was never opened is no error here.
    nodra_stats never_opened;
    std::memset(&never_opened, 0xAB, sizeof never_opened);
    EXPECT_EQ(nodra_get_stats(session.get(), &never_opened, sizeof never_opened),
              static_cast<int>(sizeof never_opened));
    EXPECT_TRUE(same_counts(never_opened, nodra_stats{}));

    ASSERT_EQ(nodra_set_callback(session.get(), record_frame, &log), 0);
    const auto device = open_with_device(session.get());
    ASSERT_TRUE(device);
    // One byte, which is rejected as short. No callback reports it, so the marker after it is what
    // shows that it was handled before the session is closed.
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), {0x00}));
    ASSERT_TRUE(sync_through(*device, device->port(), log));
    ASSERT_EQ(nodra_send_online_check(session.get(), kDeviceLowBits), 11);
    nodra_close(session.get());
    nodra_stats closed{};
    closed.datagrams = 2;
    closed.frames = 1;
    closed.rejected_short = 1;
    closed.sent = 1;
    // Read once, without waiting: the close returned after the worker had ended, so nothing can
    // move the counts any more.
    const nodra_stats after_close = stats_of(session.get());
    EXPECT_TRUE(same_counts(after_close, closed)) << differences(after_close, closed);

    ASSERT_EQ(nodra_open(session.get(), kHostIP, device->port(), kHighByte), 0);
    const nodra_stats reopened = stats_of(session.get());
    EXPECT_TRUE(same_counts(reopened, nodra_stats{})) << differences(reopened, nodra_stats{});
}

TEST(CInterface, GetStatsFillsOnlyTheBytesAskedFor) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(open.sync());
    ASSERT_EQ(nodra_send_online_check(open.get(), kDeviceLowBits), 11);
    // A host built against a struct of the first two counters.
    struct {
        nodra_stats stats;
        unsigned char beyond[16];
    } buffer;
    std::memset(&buffer, 0xAB, sizeof buffer);
    // The offset of the third counter is the size of a struct that ends after the second one,
    // which is what a host built earlier would pass.
    constexpr std::size_t kOlder = offsetof(nodra_stats, frames_undelivered);
    EXPECT_EQ(nodra_get_stats(open.get(), &buffer.stats, kOlder), static_cast<int>(kOlder));
    EXPECT_EQ(buffer.stats.datagrams, 1u);
    EXPECT_EQ(buffer.stats.frames, 1u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&buffer);
    for (std::size_t i = kOlder; i < sizeof buffer; ++i) {
        ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " written beyond the size given";
    }
    // Odd sizes, none, and a struct from a later version.
    EXPECT_EQ(nodra_get_stats(open.get(), &buffer.stats, 3), 3);
    EXPECT_EQ(nodra_get_stats(open.get(), &buffer.stats, 0), 0);
    // A size larger than the struct, as a host built later would pass, is cut down to the
    // library's own: the return value tells the host how much is filled, and the bytes beyond stay
    // untouched.
    EXPECT_EQ(nodra_get_stats(open.get(), &buffer.stats, sizeof buffer),
              static_cast<int>(sizeof(nodra_stats)));
    EXPECT_EQ(buffer.beyond[0], 0xAB);
    EXPECT_EQ(buffer.stats.sent, 1u);
}

// A callback held back while a burst larger than the socket's queue arrives: once it is released,
// everything the device sent was either taken or counted as dropped by the system.
TEST(CInterface, DatagramsDroppedByAFullQueueAreCounted) {
#ifndef __linux__
    GTEST_SKIP() << "this system reports no receive-queue drops; queue_overflows stays 0 here";
#else
    // Declared before the session, so it outlives the worker, which goes on calling into it while
    // it empties the queue.
    Held held;
    OpenSession open;
    ASSERT_TRUE(open.ok());
    ASSERT_EQ(nodra_set_callback(open.get(), holding_callback, &held), 0);
    ASSERT_TRUE(open.send(frame_bytes(0x0900)));
    ASSERT_TRUE(eventually([&] { return held.inside.load(); }));
    // The baseline for the system's drop count on this socket. Later readings are used only as
    // differences from it.
    const auto before = socket_queue(kHostIP, open.port());
    ASSERT_TRUE(before);

    // Send until the system drops for the queue, then some more; bounded in count and time.
    std::uint64_t sent = 1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // -1 until a drop has been seen, then the number of datagrams sent since. If the drop shows at
    // i = 128, the variable becomes 0 there and 200 after i = 328, which ends the loop.
    int after_first_drop = -1;
    for (int i = 0; i < 1000000 && after_first_drop < 200 && std::chrono::steady_clock::now() < deadline;
         ++i) {
        ASSERT_TRUE(open.send(numbered_frame(0x0901, static_cast<std::uint32_t>(i))));
        ++sent;
        // The system's count is read only on each 64th send, and no more once a drop was seen, so
        // the overflow is noticed up to 64 sends late. That does no harm, as the totals below do
        // not depend on when it began.
        if (after_first_drop >= 0) {
            ++after_first_drop;
        } else if (i % 64 == 0) {
            const auto now = socket_queue(kHostIP, open.port());
            ASSERT_TRUE(now);
            after_first_drop = now->drops > before->drops ? 0 : -1;
        }
    }
    const auto after = socket_queue(kHostIP, open.port());
    // `release` stays true, so the later calls of this callback return at once and the worker can
    // empty the queue. The system's count was read just before, while the worker was still held.
    held.release = true;
    ASSERT_GE(after_first_drop, 0) << "the queue never overflowed";
    ASSERT_TRUE(after);
    // What the system itself says it dropped from this queue, as an independent check on the
    // library's own number.
    const std::uint64_t kernel_drops = after->drops - before->drops;

    // Each datagram sent must turn up on one side: taken by the worker or dropped by the system.
    // `sent` starts at 1 for the frame that holds the worker.
    EXPECT_TRUE(eventually([&] {
        const nodra_stats stats = stats_of(open.get());
        return stats.datagrams + stats.queue_overflows == sent;
    }));
    const nodra_stats stats = stats_of(open.get());
    EXPECT_EQ(stats.datagrams + stats.queue_overflows, sent);
    EXPECT_EQ(stats.queue_overflows, kernel_drops);
    EXPECT_GT(stats.queue_overflows, 0u);
    EXPECT_EQ(stats.frames, stats.datagrams);
    std::printf("[ figures  ] burst of %llu datagrams: %llu taken, %llu dropped by the system\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(stats.datagrams),
                static_cast<unsigned long long>(stats.queue_overflows));
#endif
}

// ---- The class's members since 1.1 -------------------------------------------------------------

TEST(Interface11, ContextCallbackSeesSenderAndSharesTheSlotWithThePlainOne) {
    // This log belongs to the callback's template argument and not to the test, so entries left by
    // an earlier user would upset the sizes checked below.
    callback_log<0>().clear();
    FrameLog log;
    CNodraInterface handle;
    handle.SetCallBackFnEx(record_frame, &log);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    UdpPeer second_device(kDevice2IP, 0);
    ASSERT_TRUE(second_device.ok());
    ASSERT_TRUE(second_device.send_to(kHostIP, device->port(), frame_bytes(0x0A01, {0x05})));
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    const FrameCall call = log.entries()[0];
    EXPECT_EQ(call.command, 0x0A01);
    EXPECT_EQ(call.payload, Bytes{0x05});
    EXPECT_EQ(call.local_ip, kHostIP);
    EXPECT_EQ(call.source_ip, kDevice2IP);
    EXPECT_EQ(call.source_port, second_device.port());

    // Each kind replaces the other.
    handle.SetCallBackFn(recording_callback<0>);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0A02)));
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    handle.SetCallBackFnEx(record_frame, &log);
    ASSERT_TRUE(sync_through(*device, device->port(), log));
    // 0x0A02 went to the plain callback alone, and the marker to the other one alone. With 0x0A01
    // from the start, that leaves 1 and 2 entries.
    EXPECT_EQ(callback_log<0>().size(), 1u);
    EXPECT_EQ(log.size(), 2u);
}

TEST(Interface11, ReplacingACallbackWithAContextWaitsForItsCallStillRunning) {
    FrameLog log;
    CNodraInterface handle;
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    const auto install = [&](Held* held) { handle.SetCallBackFnEx(holding_callback, held); };
    const auto send = [&] { return device->send_to(kHostIP, device->port(), frame_bytes(0x0E00)); };
    {
        SCOPED_TRACE("by SetCallBackFnEx");
        expect_replacement_waits(install, [&] { handle.SetCallBackFnEx(record_frame, &log); }, send);
    }
    {
        SCOPED_TRACE("by SetCallBackFn");
        // The new callback has no context, but the old one does, and it is the old context the
        // host wants to free. So this replacement has to wait as well.
        expect_replacement_waits(install, [&] { handle.SetCallBackFn(recording_callback<0>); }, send);
    }
}

TEST(Interface11, SendFrameStatsAndLastError) {
    CNodraInterface handle;
    nodra_stats stats{};
    EXPECT_EQ(handle.LastError(), 0);
    // The class gives -1 where there is no session and 0, further down, where a send failed. The
    // code behind either is left for LastError.
    EXPECT_EQ(handle.SendFrame(kDeviceLowBits, 0x0B00, nullptr, 0), -1);
    EXPECT_EQ(handle.LastError(), NODRA_ENOTOPEN);
    // Unlike the C interface, which fills in zeros for a session never opened, the class answers
    // -1 here.
    EXPECT_EQ(handle.GetStats(&stats, sizeof stats), -1);
    EXPECT_EQ(handle.OpenSocket(0, 40000, kHighByte), 0);
    EXPECT_EQ(handle.LastError(), NODRA_EINVAL);

    UdpPeer taken(kHostIP, 0);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(handle.OpenSocket(kHostIP, taken.port(), kHighByte), 0);
    EXPECT_EQ(handle.LastError(), NODRA_EADDRINUSE);
    if (foreign_bind_fails()) {
        EXPECT_EQ(handle.OpenSocket(kForeignIP, 40000, kHighByte), 0);
        EXPECT_EQ(handle.LastError(), NODRA_EADDRNOTAVAIL);
    }

    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    EXPECT_EQ(handle.LastError(), 0);
    const std::uint8_t payload[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(handle.SendFrame(kDeviceLowBits, 0x1234, payload, 3), 10);
    const auto got = device->receive(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, (Bytes{0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03}));
    const std::vector<std::uint8_t> too_long(65501);
    // 0 and not -1: the session is open, but 65501 + 7 bytes are more than a datagram carries. The
    // good send after it brings LastError back to 0.
    EXPECT_EQ(handle.SendFrame(kDeviceLowBits, 0x1234, too_long.data(), 65501), 0);
    EXPECT_EQ(handle.LastError(), NODRA_ESEND);
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), 11);
    EXPECT_EQ(handle.LastError(), 0);

    // Two bytes, fewer than any frame has, so this datagram is counted as short.
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), {0x11, 0x00}));
    // Waits for its kind: the worker counts a datagram a moment before it counts what it was.
    ASSERT_TRUE(eventually([&] {
        return handle.GetStats(&stats, sizeof stats) == static_cast<int>(sizeof stats) &&
               stats.rejected_short == 1;
    }));
    EXPECT_EQ(stats.datagrams, 1u);
    EXPECT_EQ(stats.sent, 2u);
    EXPECT_EQ(stats.send_failures, 1u);
    // Room for the first counter only; the return value is the number of bytes filled, as in the C
    // interface.
    EXPECT_EQ(handle.GetStats(&stats, 8), 8);
}

// The handle destroyed, or opened again, from inside its own callback.
struct HandleInCallback {
    CNodraInterface* handle = nullptr;
    bool destroy = false;
    std::uint16_t port = 0;
    std::atomic<int> calls{0};
    // OpenSocket gives 0 or 1, so -1 shows that it was not called. `last_error` starts at 1 for
    // the same reason, as the codes are 0 or negative.
    std::atomic<int> open_result{-1};
    std::atomic<int> last_error{1};
    std::atomic<bool> finished{false};
};

void handle_callback(void* context, const nodra_frame* frame) {
    auto* self = static_cast<HandleInCallback*>(context);
    if (self->calls++ != 0) {
        return;
    }
    if (self->destroy) {
        // The handle is gone after this line, and nothing below touches it; `self` belongs to the
        // test and `frame` stays valid until the callback returns.
        delete self->handle;
    } else {
        self->open_result = self->handle->OpenSocket(kHostIP, self->port, kHighByte);
        self->last_error = self->handle->LastError();
    }
    pause_for(20ms);
    // volatile keeps the compiler from dropping a read whose value nobody uses. The read is the
    // check: it touches the payload after the handle was destroyed.
    volatile std::uint8_t first = frame->length > 0 ? frame->payload[0] : 0;
    static_cast<void>(first);
    self->finished = true;
}

TEST(Interface11, DestructorInsideTheCallbackEndsTheSessionWhenItReturns) {
    const int threads = thread_count();
    HandleInCallback self;
    // Owned by the callback, which deletes it on the first frame. The test therefore neither
    // deletes it nor uses it once that frame has been sent.
    self.handle = new CNodraInterface;
    self.destroy = true;
    self.handle->SetCallBackFnEx(handle_callback, &self);
    const auto device = open_with_device(*self.handle);
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0C00, {0x01})));
    ASSERT_TRUE(eventually([&] { return self.finished.load(); }));
    EXPECT_EQ(settled_thread_count(threads), threads);
    EXPECT_TRUE(eventually([&] { return UdpPeer(kHostIP, device->port()).ok(); }));
    for (int i = 0; i < 200; ++i) {
        device->send_to(kHostIP, device->port(), frame_bytes(0x0C01));
    }
    pause_for(20ms);
    EXPECT_EQ(self.calls.load(), 1);
}

TEST(Interface11, OpenSocketInsideTheCallbackChangesNothing) {
    const int threads = thread_count();
    FrameLog log;
    HandleInCallback self;
    CNodraInterface handle;
    self.handle = &handle;
    handle.SetCallBackFnEx(handle_callback, &self);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    // Has to be set before the frame goes out, because the callback reads it from the worker's
    // thread.
    self.port = device->port();
    ASSERT_TRUE(device->send_to(kHostIP, device->port(), frame_bytes(0x0D00)));
    ASSERT_TRUE(eventually([&] { return self.finished.load(); }));
    EXPECT_EQ(self.open_result.load(), 0);
    EXPECT_EQ(self.last_error.load(), NODRA_EINCALLBACK);
    // Exactly one worker: the refused open neither ended the old one nor started another.
    EXPECT_EQ(thread_count(), threads + 1);
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), 11);
    handle.SetCallBackFnEx(record_frame, &log);
    EXPECT_TRUE(sync_through(*device, device->port(), log));
    nodra_stats stats{};
    ASSERT_GT(handle.GetStats(&stats, sizeof stats), 0);
    // 0x0D00 and the marker. A new session would have begun at zero and shown 1.
    EXPECT_EQ(stats.frames, 2u) << "the session was replaced";
}

// ---- Pull sessions and batch callbacks --------------------------------------------------------

// True when the wait handle shows datagrams waiting, without waiting.
bool handle_ready(std::intptr_t handle) {
#ifdef _WIN32
    // A timeout of 0 makes this a look at the state and not a wait.
    return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0;
#else
    // On other systems the handle is a descriptor. The timeout of 0 returns at once, and POLLIN is
    // asked for explicitly because poll also returns for errors.
    pollfd watched{static_cast<int>(handle), POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
#endif
}

// A pull session on 127.0.0.1 with its device on 127.0.0.2.
struct PullSession {
    Session session = create_session();
    std::unique_ptr<UdpPeer> device;

    PullSession() {
        if (session) {
            // The session has to be opened on the port number the device holds, so the open is
            // passed in as a step that receives this port and says whether it worked. If no pair
            // comes about, `device` stays null and ok() is false.
            device = device_with_host(kDeviceIP, [&](std::uint16_t port) {
                return nodra_open_pull(session.get(), kHostIP, port, kHighByte) == 0;
            });
        }
    }
    bool ok() const { return device != nullptr; }
    nodra_session* get() const { return session.get(); }
    std::uint16_t port() const { return device->port(); }
    bool send(const Bytes& bytes) const { return device->send_to(kHostIP, port(), bytes); }
};

// Receives until the frame with `last` as its command has been taken; the frames before it, in
// order, as (command, payload).
std::vector<std::pair<std::uint16_t, Bytes>> receive_through(nodra_session* session,
                                                             std::uint16_t last) {
    std::vector<std::pair<std::uint16_t, Bytes>> taken;
    nodra_frame frames[8];
    for (int call = 0; call < 1000; ++call) {
        const int n = nodra_receive(session, frames, std::size(frames), 100);
        EXPECT_GE(n, 0) << nodra_strerror(n);
        for (int i = 0; i < n; ++i) {
            // Ends at the marker, which is not part of the result. Anything behind it in the same
            // batch is discarded, so the marker has to be the last frame sent.
            if (frames[i].command == last) {
                return taken;
            }
            // Copied out right away: the payloads belong to the session and hold only until the
            // next receive, which comes with the next turn of the outer loop.
            taken.emplace_back(frames[i].command,
                               Bytes(frames[i].payload, frames[i].payload + frames[i].length));
        }
    }
    ADD_FAILURE() << "the last frame never came";
    return taken;
}

TEST(PullSession, TakesTheAcceptedFramesOfAHostileMixInOrderWithTheWorkersCounters) {
    const Bytes frame = frame_bytes(0x1234, {0x01, 0x02, 0x03});
    const std::vector<Bytes> mix = {
        frame_bytes(0x0001, {0xAA}), {0x11}, with_length_field(frame, 4),
        frame_bytes(0x0002), with_byte(frame, 0, 0x12), with_byte(frame, 8, 0xE4),
        Bytes(4097, 0x11), {}, frame_bytes(0x0003, Bytes(4089, 0x33)),
        Bytes(frame.begin(), frame.begin() + 6), frame_bytes(0x0004, {0x04, 0x05}),
    };
    // Four of the eleven datagrams above are frames, and they must come out in the order sent,
    // with the rejected ones between them leaving no gap. 0x0002 checks that an empty payload
    // arrives as a frame.
    const std::vector<std::pair<std::uint16_t, Bytes>> accepted = {
        {0x0001, {0xAA}}, {0x0002, {}}, {0x0003, Bytes(4089, 0x33)}, {0x0004, {0x04, 0x05}}};

    OpenSession worker;
    PullSession pull;
    ASSERT_TRUE(worker.ok() && pull.ok());
    for (const Bytes& datagram : mix) {
        ASSERT_TRUE(worker.send(datagram));
        ASSERT_TRUE(pull.send(datagram));
    }
    ASSERT_TRUE(worker.sync());
    ASSERT_TRUE(pull.send(frame_bytes(kSentinel)));
    EXPECT_EQ(receive_through(pull.get(), kSentinel), accepted);

    // Both sessions took twelve datagrams, the eleven above and one marker. The markers differ in
    // payload but count alike, so all counters can be compared directly.
    nodra_stats pulled = stats_of(pull.get());
    const nodra_stats pushed = stats_of(worker.get());
    EXPECT_TRUE(same_counts(pulled, pushed)) << differences(pulled, pushed);
    EXPECT_EQ(pulled.frames, accepted.size() + 1);
    EXPECT_EQ(pulled.frames_undelivered, 0u) << "frames taken by the host are delivered";
}

TEST(PullSession, ReceiveWaitsAsLongAsItsTimeoutSays) {
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    nodra_frame frames[4];
    // Nothing queued: no wait and a bounded wait both come back empty.
    for (const int timeout : {0, 20}) {
        // 0 means no frame within the time given, and is not an error.
        EXPECT_EQ(nodra_receive(pull.get(), frames, std::size(frames), timeout), 0) << timeout;
    }
    // Without limit: until the frame sent after a while arrives.
    std::thread sender([&] {
        pause_for(20ms);
        pull.send(frame_bytes(0x0505, {0x55}));
    });
    // A negative timeout waits without limit, so this returns only because the other thread sends.
    // It may give a single frame although there is room for four: it does not wait for the array
    // to fill.
    const int n = nodra_receive(pull.get(), frames, std::size(frames), -1);
    sender.join();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(frames[0].command, 0x0505);
    EXPECT_EQ(frames[0].source_ip, kDeviceIP);
    EXPECT_EQ(frames[0].local_ip, kHostIP);
    // max 0 takes nothing, and a null array is fine then.
    EXPECT_EQ(nodra_receive(pull.get(), nullptr, 0, 0), 0);
    // With room for one frame promised, a null array is an error. Above, with max 0, nothing would
    // be written, so it is accepted.
    EXPECT_EQ(nodra_receive(pull.get(), nullptr, 1, 0), NODRA_EINVAL);
}

TEST(PullSession, CloseFromAnotherThreadWakesABlockedReceiveAndASecondReceiverIsBusy) {
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    std::atomic<int> result{1};
    std::thread receiver([&] {
        nodra_frame frames[4];
        int n = NODRA_EBUSY;
        // The test's own probes may hold the session for a moment, and under Wine a probe's
        // moment outlasts thousands of tries: try until a deadline instead.
        const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
        while (n == NODRA_EBUSY && std::chrono::steady_clock::now() < deadline) {
            n = nodra_receive(pull.get(), frames, std::size(frames), -1);
        }
        result = n;
    });
    nodra_frame frame;
    EXPECT_TRUE(eventually([&] { return nodra_receive(pull.get(), &frame, 1, 0) == NODRA_EBUSY; },
                           kHoldLimit))
        << "a second receiver was let in";
    EXPECT_EQ(nodra_dispatch(pull.get(), 1, 0), NODRA_EBUSY);
    nodra_close(pull.get());
    receiver.join();
    EXPECT_EQ(result.load(), NODRA_ENOTOPEN);
    EXPECT_EQ(nodra_receive(pull.get(), &frame, 1, 0), NODRA_ENOTOPEN);
}

TEST(PullSession, PayloadsHoldUntilTheNextReceiveAndTheWaitHandleShowsWhatWaits) {
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    const std::intptr_t handle = nodra_wait_handle(pull.get());
    // Error codes are negative, so a value from 0 up is a handle.
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(handle_ready(handle));
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(pull.send(numbered_frame(0x0600, i)));
    }
    ASSERT_TRUE(eventually([&] { return handle_ready(handle); }));
    nodra_frame first;
    // Room for one frame, with three datagrams sent: what does not fit has to stay queued and keep
    // the handle ready.
    ASSERT_EQ(nodra_receive(pull.get(), &first, 1, 0), 1);
    EXPECT_TRUE(handle_ready(handle)) << "two datagrams still wait";

    // More arrive and wait; the frame already taken keeps its payload.
    for (std::uint32_t i = 3; i < 6; ++i) {
        ASSERT_TRUE(pull.send(numbered_frame(0x0600, i)));
    }
    std::vector<std::uint32_t> numbers;
    nodra_frame rest[8];
    for (int call = 0; call < 100 && numbers.size() < 5; ++call) {
        // Checked before the first receive into `rest`, since that call ends the life of this
        // payload. By now three more datagrams have arrived, which must not have overwritten it.
        if (call == 0) {
            EXPECT_EQ(Bytes(first.payload, first.payload + first.length), numbered_payload(0));
        }
        const int n = nodra_receive(pull.get(), rest, std::size(rest), 100);
        ASSERT_GE(n, 0);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(rest[i].length, 4u);
            // The last of the four payload bytes is the lowest one, enough for numbers below 256.
            numbers.push_back(static_cast<std::uint32_t>(rest[i].payload[3]));
        }
    }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(handle_ready(handle)) << "drained, yet shown as waiting";
}

TEST(PullSession, EachModeRefusesTheOthersCalls) {
    OpenSession worker;
    PullSession pull;
    ASSERT_TRUE(worker.ok() && pull.ok());
    const Session closed = create_session();
    nodra_frame frame;
    struct Case {
        const char* what;
        nodra_session* session;
        int want;
    };
    // The rows also show which refusal wins: a null session is an invalid argument, a closed one
    // is not open whatever it might have been, and the mode matters only for an open session.
    const Case cases[] = {
        {"worker session", worker.get(), NODRA_EMODE},
        {"closed session", closed.get(), NODRA_ENOTOPEN},
        {"null session", nullptr, NODRA_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nodra_receive(c.session, &frame, 1, 0), c.want);
        EXPECT_EQ(nodra_dispatch(c.session, 1, 0), c.want);
        EXPECT_EQ(nodra_wait_handle(c.session), c.want);
    }
    // What both modes share works on a pull session as on a worker session.
    EXPECT_EQ(nodra_send_online_check(pull.get(), kDeviceLowBits), 11);
    ASSERT_TRUE(pull.device->receive(5s).has_value());
    EXPECT_EQ(stats_of(pull.get()).sent, 1u);
    // Its open checks the arguments as nodra_open does.
    EXPECT_EQ(nodra_open_pull(nullptr, kHostIP, 1, 0), NODRA_EINVAL);
    // Address 0 is refused although the session is closed and could be opened. The port is never
    // tried.
    EXPECT_EQ(nodra_open_pull(closed.get(), 0, 1, 0), NODRA_EINVAL);
}

// The batches a batch callback got, as their sizes and the frames' commands in order.
struct BatchLog {
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    std::vector<std::uint16_t> commands;

    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex cannot be
    // locked twice by one thread.
    std::size_t frames() {
        const std::lock_guard<std::mutex> lock(mutex);
        std::size_t total = 0;
        for (const std::size_t size : sizes) {
            total += size;
        }
        return total;
    }
};

void record_batch(void* context, const nodra_frame* frames, std::size_t count) {
    auto* log = static_cast<BatchLog*>(context);
    const std::lock_guard<std::mutex> lock(log->mutex);
    log->sizes.push_back(count);
    for (std::size_t i = 0; i < count; ++i) {
        log->commands.push_back(frames[i].command);
    }
}

// Sends `count` frames numbered by their command, with a rejected datagram after each.
std::vector<std::uint16_t> send_numbered(const UdpPeer& device, std::uint16_t port, int count) {
    std::vector<std::uint16_t> sent;
    for (int i = 0; i < count; ++i) {
        // Numbers from 0x1000 up: 200 frames end at 0x10C7. The count has to stay at or below
        // 0xF000 for the commands to remain distinct in 16 bits.
        const auto command = static_cast<std::uint16_t>(0x1000 + i);
        EXPECT_TRUE(device.send_to(kHostIP, port, frame_bytes(command)));
        EXPECT_TRUE(device.send_to(kHostIP, port, {0x11}));
        sent.push_back(command);
    }
    return sent;
}

TEST(BatchCallback, BatchSizesAddUpToTheFramesInBothModes) {
    // Frames for each session. With the one-byte datagram after each, every session receives 400
    // datagrams, so accepted frames are never neighbours on the wire and a batch has to close the
    // gaps between them.
    constexpr int kFrames = 200;
    BatchLog pushed;
    OpenSession worker;
    ASSERT_TRUE(worker.ok());
    ASSERT_EQ(nodra_set_batch_callback(worker.get(), record_batch, &pushed), 0);
    const auto sent = send_numbered(*worker.device, worker.port(), kFrames);
    ASSERT_TRUE(eventually([&] { return pushed.frames() == sent.size(); }));

    BatchLog pulled;
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    ASSERT_EQ(nodra_set_batch_callback(pull.get(), record_batch, &pulled), 0);
    EXPECT_EQ(send_numbered(*pull.device, pull.port(), kFrames), sent);
    int delivered = 0;
    for (int call = 0; call < 10000 && delivered < kFrames; ++call) {
        // Returns the number of frames given to the callback and not the number of datagrams
        // taken, so the sum can be compared with kFrames. A call that meets nothing but rejected
        // datagrams may give 0, and the loop simply goes on.
        const int n = nodra_dispatch(pull.get(), 64, 100);
        ASSERT_GE(n, 0) << nodra_strerror(n);
        delivered += n;
    }
    EXPECT_EQ(delivered, kFrames);

    for (BatchLog* log : {&pushed, &pulled}) {
        const std::lock_guard<std::mutex> lock(log->mutex);
        EXPECT_EQ(log->commands, sent);
        for (const std::size_t size : log->sizes) {
            EXPECT_GE(size, 1u);
            // A batch has at most 32 frames, in a dispatch as well: one that is asked for 64 has
            // to split a larger number over several calls. An empty batch is not reported at all.
            EXPECT_LE(size, 32u);
        }
    }
    EXPECT_EQ(stats_of(worker.get()).frames_undelivered, 0u);
    EXPECT_EQ(stats_of(pull.get()).rejected_short, static_cast<std::uint64_t>(kFrames));
}

void holding_batch(void* context, const nodra_frame* frames, std::size_t) {
    // Passes the start of the batch on as a single frame. The held callback does not look at the
    // frame, so both kinds share one way of holding the worker.
    holding_callback(context, frames);
}

TEST(BatchCallback, ReplacingBatchBySingleAndBackWaitsAsTheSingleOneDoes) {
    OpenSession open;
    ASSERT_TRUE(open.ok());
    BatchLog batches;
    expect_replacement_waits(
        [&](Held* held) {
            ASSERT_EQ(nodra_set_batch_callback(open.get(), holding_batch, held), 0);
        },
        [&] { EXPECT_EQ(nodra_set_callback(open.get(), record_frame, &open.log), 0); },
        [&] { return open.send(frame_bytes(0x0701)); });
    EXPECT_TRUE(open.sync()) << "the single callback does not get the next frame";
    expect_replacement_waits(
        [&](Held* held) { ASSERT_EQ(nodra_set_callback(open.get(), holding_callback, held), 0); },
        [&] { EXPECT_EQ(nodra_set_batch_callback(open.get(), record_batch, &batches), 0); },
        [&] { return open.send(frame_bytes(0x0702)); });
    // A further frame is needed because 0x0702 went to the callback that was being held; the new
    // one applies from the next frame.
    ASSERT_TRUE(open.send(frame_bytes(0x0703)));
    EXPECT_TRUE(eventually([&] {
        const std::lock_guard<std::mutex> lock(batches.mutex);
        return std::find(batches.commands.begin(), batches.commands.end(), 0x0703) !=
               batches.commands.end();
    })) << "the batch callback does not get the next frame";
}

// Replaces and closes from inside a dispatch's callback: neither waits for the call it is made
// from, and no callback starts after the close.
struct InsideDispatch {
    nodra_session* session = nullptr;
    FrameLog next;
    std::atomic<int> calls{0};
    // Plain integers suffice here and below, because a dispatch runs the callback on the thread
    // that called it, which is also the one that checks these values.
    int replaced = 1;
    int reopened = 1;
};

void closing_callback(void* context, const nodra_frame*) {
    auto* self = static_cast<InsideDispatch*>(context);
    ++self->calls;
    self->replaced = nodra_set_callback(self->session, record_frame, &self->next);
    // Tried before the close, while the session is still open. The refusal comes from being inside
    // a callback, and port 1 is never bound.
    self->reopened = nodra_open_pull(self->session, kHostIP, 1, 0);
    nodra_close(self->session);
}

TEST(PullSession, DispatchRunsTheCallbackOnTheCallingThreadWithTheCallbacksRules) {
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    InsideDispatch self;
    self.session = pull.get();
    ASSERT_EQ(nodra_set_callback(pull.get(), closing_callback, &self), 0);
    for (std::uint16_t command : {0x0801, 0x0802}) {
        ASSERT_TRUE(pull.send(frame_bytes(command)));
    }
    nodra_frame probe;
    ASSERT_TRUE(eventually([&] { return handle_ready(nodra_wait_handle(pull.get())); }));
    int result = 0;
    // A dispatch may come back with 0 if it found nothing in time, so it is repeated. Any other
    // result ends the loop, including an error code, which then fails the check below.
    for (int call = 0; call < 100 && result == 0; ++call) {
        result = nodra_dispatch(pull.get(), 8, 100);
    }
    // One frame was delivered before the callback closed the session. The call still reports it,
    // and does not turn into NODRA_ENOTOPEN because of the close. The second frame must reach
    // neither this callback nor the one installed from inside.
    EXPECT_EQ(result, 1) << "the frame after the close was delivered";
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(self.replaced, 0);
    EXPECT_EQ(self.reopened, NODRA_EINCALLBACK);
    EXPECT_TRUE(self.next.entries().empty());
    EXPECT_EQ(nodra_receive(pull.get(), &probe, 1, 0), NODRA_ENOTOPEN);
}

// Destroys its own session from inside the dispatch's callback: the dispatch still returns what
// it delivered, and touches nothing of the session after the callback.
struct DestroyingInside {
    nodra_session* session = nullptr;
    std::atomic<int> calls{0};
};

void destroying_callback(void* context, const nodra_frame*) {
    auto* self = static_cast<DestroyingInside*>(context);
    ++self->calls;
    nodra_destroy(self->session);
}

TEST(PullSession, DestroyInsideTheDispatchsCallbackEndsTheDispatchSafely) {
    PullSession pull;
    ASSERT_TRUE(pull.ok());
    DestroyingInside self;
    // Ownership goes to the callback, which destroys the session. The device stays with `pull`, so
    // its port can still be asked for below.
    self.session = pull.session.release();
    ASSERT_EQ(nodra_set_callback(self.session, destroying_callback, &self), 0);
    for (std::uint16_t command : {0x0811, 0x0812}) {
        ASSERT_TRUE(pull.device->send_to(kHostIP, pull.port(), frame_bytes(command)));
    }
    ASSERT_TRUE(eventually([&] { return handle_ready(nodra_wait_handle(self.session)); }));
    // The record was released while this dispatch was running on it. The dispatch has to stop
    // after that callback, although a second frame was sent, and return its count without reading
    // the freed session.
    EXPECT_EQ(nodra_dispatch(self.session, 8, 1000), 1);
    EXPECT_EQ(self.calls.load(), 1) << "a callback ran after the destroy";
}

#ifdef _WIN32
TEST(PullSession, WaitForMultipleObjectsOverTwoSessionsAndAnEventOfTheHosts) {
    PullSession first;
    PullSession second;
    ASSERT_TRUE(first.ok() && second.ok());
    // A manual-reset event, not yet signalled: once set, it stays so, and no wait consumes it.
    const HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(own, nullptr);
    const HANDLE handles[] = {reinterpret_cast<HANDLE>(nodra_wait_handle(first.get())),
                              reinterpret_cast<HANDLE>(nodra_wait_handle(second.get())), own};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(second.send(frame_bytes(0x0902)));
    // The result is the index of the lowest signalled handle, here 1 for the second session. The
    // first session has received nothing and must not show up in its place.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 5000), WAIT_OBJECT_0 + 1);
    nodra_frame frame;
    ASSERT_EQ(nodra_receive(second.get(), &frame, 1, 0), 1);
    EXPECT_EQ(frame.command, 0x0902);
    SetEvent(own);
    // The event stands last in the array, so it is reported only if neither session is signalled.
    // A session that stayed ready after its one frame was taken would give index 1 instead of 2.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 5000), WAIT_OBJECT_0 + 2)
        << "a drained session still shows as waiting";
    CloseHandle(own);
}
#endif

}  // namespace
}  // namespace nodra::test
