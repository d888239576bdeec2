// Load, hostile traffic and lifecycle on real loopback sockets. Load: concurrent sends with a
// flood and callback swaps, every kind of rejected datagram around valid frames. Lifecycle:
// thousands of sessions opened and destroyed, destruction in the middle of a flood (light enough
// to run under valgrind too). Every loop is bounded in count and time. The figures each test
// prints are measurements, never pass conditions.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include <nodra/nodra_interface.h>
#include "support/handles.h"
#include "support/recorders.h"
#include "support/socket_queue.h"
#include "support/udp_peer.h"
#include "transport/pelk_socket.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNumbered = 0x0F00;
// The largest UDP payload IPv4 carries.
constexpr std::size_t kLargestDatagram = 65507;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint32_t read_be32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// A thread that is told to finish and joined however the test ends, so that a failed
// assertion never leaves it running.
class Background {
public:
    template <typename Body>
    explicit Background(Body body) : thread_([this, body] { body(finished_); }) {}
    ~Background() { stop(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void stop() {
        finished_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// ---- Numbered frames and the callbacks that log them ---------------------------------------

struct Delivery {
    std::uint32_t number;
    std::uint64_t order;  // across all numbering callbacks: the worker's delivery order
};

std::atomic<std::uint64_t> g_deliveries{0};
std::atomic<int> g_unexpected_frames{0};

template <int N>
Log<Delivery>& delivery_log() {
    static Log<Delivery> log;
    return log;
}

template <int N>
void numbering_callback(std::uint16_t command, void* payload, std::uint32_t length,
                        std::uint32_t localIP) {
    if (command != kNumbered || length != 4 || localIP != kHostIP) {
        ++g_unexpected_frames;
        return;
    }
    const std::uint32_t number = read_be32(static_cast<const std::uint8_t*>(payload));
    delivery_log<N>().add({number, g_deliveries.fetch_add(1)});
}

void clear_deliveries() {
    delivery_log<0>().clear();
    delivery_log<1>().clear();
    g_deliveries = 0;
    g_unexpected_frames = 0;
}

// ---- Concurrency ---------------------------------------------------------------------------

// What the device took of the senders' datagrams.
struct DeviceTally {
    int online_checks = 0;
    int acks = 0;
    int malformed = 0;   // not exactly one of the datagrams a sender sent
    int duplicates = 0;  // an acknowledgement that arrived twice
};

constexpr int kSenders = 8;
constexpr int kSendsEach = 10000;

// Acknowledgements carry their sender in the code and value, so each one sent is unique.
std::uint32_t ack_value(int sender, int index) {
    return static_cast<std::uint32_t>(sender) << 16 | static_cast<std::uint32_t>(index);
}

void tally(const Datagram& datagram, std::vector<bool>& acks_seen, DeviceTally& counts) {
    Frame frame{};
    if (!accept_frame(datagram.bytes.data(), datagram.bytes.size(), frame)) {
        ++counts.malformed;
        return;
    }
    const Bytes payload(frame.payload, frame.payload + frame.length);
    const Bytes address = {0x7F, 0x00, 0x00, 0x02};
    if (frame.command == CMD_ONLINE_CHECK && payload == address) {
        ++counts.online_checks;
        return;
    }
    if (frame.command != CMD_REG_ACK || frame.length != REG_ACK_PAYLOAD_SIZE ||
        !std::equal(address.begin(), address.end(), payload.begin())) {
        ++counts.malformed;
        return;
    }
    const std::uint32_t value = read_be32(frame.payload + 5);
    const int sender = static_cast<int>(value >> 16);
    const int index = static_cast<int>(value & 0xFFFF);
    if (sender != frame.payload[4] || sender >= kSenders || index >= kSendsEach || index % 2 == 0) {
        ++counts.malformed;
        return;
    }
    auto seen = acks_seen.begin() + sender * kSendsEach + index;
    counts.duplicates += *seen ? 1 : 0;
    *seen = true;
    ++counts.acks;
}

// 8 host threads send while a device floods the session and another thread keeps swapping the
// callback among two functions and none. Every frame the worker delivers goes to exactly one
// callback, once, in the order the device sent it; every datagram the device receives is one
// that a sender sent, whole.
TEST(Load, ConcurrentSendsFloodAndCallbackSwaps) {
    constexpr std::uint32_t kFloodLimit = 2000000;  // a bound; the flood ends with the senders
    constexpr std::uint32_t kTail = 100;
    const auto deadline = Clock::now() + 240s;
    const auto start = Clock::now();
    clear_deliveries();

    CNodraInterface handle;
    handle.SetCallBackFn(numbering_callback<0>);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    const std::uint16_t port = device->port();
    const auto before = socket_queue(kHostIP, port);
    const auto device_before = socket_queue(kDeviceIP, port);
    ASSERT_TRUE(before && device_before);

    std::atomic<int> senders_running{kSenders};
    const auto sending = [&] { return senders_running.load() > 0 && Clock::now() < deadline; };

    std::uint32_t flooded = 0;
    std::thread flood([&] {
        for (; flooded < kFloodLimit && sending(); ++flooded) {
            device->send_to(kHostIP, port, numbered_frame(kNumbered, flooded));
        }
    });
    int swaps = 0;
    std::thread swapper([&] {
        const FrameCallBack choices[] = {numbering_callback<1>, nullptr, numbering_callback<0>};
        // In tight runs: the tighter the swaps, the likelier one lands between a worker's test of
        // the callback and its call. Yielding between runs keeps the senders going on 2 cores.
        for (; swaps < 1000000000 && sending(); ++swaps) {
            handle.SetCallBackFn(choices[swaps % 3]);
            if (swaps % 256 == 255) {
                std::this_thread::yield();
            }
        }
    });
    DeviceTally device_tally;
    std::thread reader([&] {
        std::vector<bool> acks_seen(kSenders * kSendsEach);
        for (int taken = 0; taken <= kSenders * kSendsEach && Clock::now() < deadline;) {
            const bool done = senders_running.load() == 0;
            const auto got = device->receive(done ? 300ms : 100ms);
            if (got) {
                tally(*got, acks_seen, device_tally);
                ++taken;
            } else if (done) {
                break;
            }
        }
    });
    std::atomic<int> sent{0};
    std::atomic<int> send_failed{0};
    std::atomic<int> wrong_result{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < kSendsEach; ++i) {
                const bool check = i % 2 == 0;
                const std::int32_t result =
                    check ? handle.SendOnLineCheck(kDeviceLowBits)
                          : handle.SendRegACK(kDeviceLowBits, ack_value(sender, i),
                                              static_cast<std::uint8_t>(sender));
                if (result == (check ? 11 : 16)) {
                    ++sent;
                } else if (result == 0) {
                    ++send_failed;
                } else {
                    ++wrong_result;
                }
            }
            --senders_running;
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    swapper.join();
    flood.join();
    reader.join();

    // Swapping over: every frame from here on reaches the callback, in order.
    handle.SetCallBackFn(numbering_callback<0>);
    for (std::uint32_t i = 0; i < kTail; ++i) {
        ASSERT_TRUE(device->send_to(kHostIP, port, numbered_frame(kNumbered, flooded + i)));
    }
    ASSERT_TRUE(eventually(
        [&] {
            const auto log = delivery_log<0>().entries();
            return !log.empty() && log.back().number == flooded + kTail - 1;
        },
        30s));
    const auto after = socket_queue(kHostIP, port);
    const auto device_after = socket_queue(kDeviceIP, port);
    ASSERT_TRUE(after && device_after);
    const std::uint64_t device_drops = device_after->drops - device_before->drops;

    auto deliveries = delivery_log<0>().entries();
    const auto second = delivery_log<1>().entries();
    const std::size_t to_second = second.size();
    deliveries.insert(deliveries.end(), second.begin(), second.end());
    std::sort(deliveries.begin(), deliveries.end(),
              [](const Delivery& a, const Delivery& b) { return a.order < b.order; });
    // In delivery order the numbers rise strictly: none twice, none to both, none out of order.
    int out_of_order = 0;
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        out_of_order += deliveries[i].number <= deliveries[i - 1].number ? 1 : 0;
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(g_unexpected_frames.load(), 0);
    ASSERT_GE(deliveries.size(), kTail);
    for (std::uint32_t i = 0; i < kTail; ++i) {
        EXPECT_EQ(deliveries[deliveries.size() - kTail + i].number, flooded + i);
    }
    EXPECT_LE(deliveries.size(), flooded + kTail);

    EXPECT_EQ(wrong_result.load(), 0);
    EXPECT_EQ(sent.load() + send_failed.load(), kSenders * kSendsEach);
    EXPECT_EQ(device_tally.malformed, 0);
    EXPECT_EQ(device_tally.duplicates, 0);
    EXPECT_LE(device_tally.online_checks + device_tally.acks, sent.load());
    // Loopback loses nothing silently: what the device did not take, its full queue dropped.
    EXPECT_EQ(
        static_cast<std::uint64_t>(device_tally.online_checks + device_tally.acks) + device_drops,
        static_cast<std::uint64_t>(sent.load()));

    std::printf(
        "[ figures  ] %.1f s: %d host sends (%d failed); the device took %d online checks "
        "and %d acks, its queue dropped %llu; flood of %u frames, %zu delivered (%zu to the "
        "second callback), the session's queue dropped %llu; %d callback swaps\n",
        seconds_since(start), sent.load() + send_failed.load(), send_failed.load(),
        device_tally.online_checks, device_tally.acks,
        static_cast<unsigned long long>(device_drops), flooded + kTail, deliveries.size(),
        to_second, static_cast<unsigned long long>(after->drops - before->drops), swaps);
}

// ---- Hostile traffic -----------------------------------------------------------------------

// Kinds of datagram the session must drop; each is invalid by construction.
enum class Hostile {
    kEmpty,
    kShort,           // 1 to 6 bytes
    kLengthFieldOff,  // one more or one less than the payload, checksum made to match
    kWrongStart,
    kWrongEnd,
    kWrongChecksum,
    kOversizedFrame,     // well formed, but longer than the receive buffer
    kOversizedBytes,     // 4097 bytes or more of anything
    kFullFrameThenMore,  // a frame that fills the receive buffer, then more: passes if cut short
    kRandomBytes,        // 0 to 65,507 bytes that do not start a frame
    kKinds
};

// Makes hostile datagrams and valid frames from one seeded generator, cutting their bytes from
// a pool of random bytes so that even the largest ones cost only a copy.
class TrafficMaker {
public:
    TrafficMaker() : random_(20261222), pool_(2 * kLargestDatagram) {
        for (auto& byte : pool_) {
            byte = static_cast<std::uint8_t>(random_());
        }
    }

    Bytes valid(std::uint16_t command, std::size_t payload_length) {
        return frame_bytes(command, bytes(payload_length));
    }

    Bytes hostile(Hostile kind) {
        const std::size_t largest_payload = RECV_BUFFER_SIZE - FRAME_OVERHEAD;
        switch (kind) {
            case Hostile::kEmpty:
                return {};
            case Hostile::kShort:
                return bytes(between(1, FRAME_OVERHEAD - 1));
            case Hostile::kLengthFieldOff: {
                const std::size_t length = between(0, largest_payload);
                Bytes datagram = valid(0x0101, length);
                const std::size_t claimed =
                    length == 0 || random_() % 2 == 0 ? length + 1 : length - 1;
                datagram[3] = static_cast<std::uint8_t>(claimed >> 8);
                datagram[4] = static_cast<std::uint8_t>(claimed);
                datagram[datagram.size() - 2] =
                    frame_checksum(datagram.data() + 1, datagram.size() - 3);
                return datagram;
            }
            case Hostile::kWrongStart:
                return changed(valid(0x0102, between(0, largest_payload)), 0);
            case Hostile::kWrongEnd: {
                const std::size_t length = between(0, largest_payload);
                return changed(valid(0x0103, length), length + FRAME_OVERHEAD - 1);
            }
            case Hostile::kWrongChecksum: {
                const std::size_t length = between(0, largest_payload);
                return changed(valid(0x0104, length), length + FRAME_OVERHEAD - 2);
            }
            case Hostile::kOversizedFrame:
                return valid(0x0105,
                             between(largest_payload + 1, kLargestDatagram - FRAME_OVERHEAD));
            case Hostile::kOversizedBytes:
                return bytes(between(RECV_BUFFER_SIZE + 1, kLargestDatagram));
            case Hostile::kFullFrameThenMore: {
                Bytes datagram = valid(0x0106, largest_payload);
                const Bytes more = bytes(between(1, kLargestDatagram - RECV_BUFFER_SIZE));
                datagram.insert(datagram.end(), more.begin(), more.end());
                return datagram;
            }
            case Hostile::kRandomBytes:
            case Hostile::kKinds:
                break;
        }
        Bytes datagram = bytes(between(0, kLargestDatagram));
        if (!datagram.empty() && datagram[0] == FRAME_START) {
            datagram[0] = static_cast<std::uint8_t>(FRAME_START + 1);
        }
        return datagram;
    }

    Hostile any_kind() {
        return static_cast<Hostile>(between(0, static_cast<std::size_t>(Hostile::kKinds) - 1));
    }
    std::size_t between(std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(random_);
    }

private:
    Bytes bytes(std::size_t count) {
        const std::size_t offset = between(0, pool_.size() - count);
        return Bytes(pool_.begin() + static_cast<std::ptrdiff_t>(offset),
                     pool_.begin() + static_cast<std::ptrdiff_t>(offset + count));
    }
    // The byte at `offset` changed to any other value.
    Bytes changed(Bytes datagram, std::size_t offset) {
        datagram[offset] = static_cast<std::uint8_t>(datagram[offset] + between(1, 255));
        return datagram;
    }

    std::mt19937 random_;
    Bytes pool_;
};

// Paces a sender by the receiver's socket queue as the kernel reports it, not by a rate guessed
// in advance: after every kLookEvery bytes sent it waits until the queue has drained to
// kLowMark. The queue then never holds more than about kLowMark + kLookEvery + one datagram,
// well inside the 416 KiB a stock kernel grants the session (twice the 208 KiB rmem_max).
class QueuePacer {
public:
    QueuePacer(std::uint32_t ip, std::uint16_t port) : ip_(ip), port_(port) {}

    // Before sending `length` bytes. False when the queue was not seen drained within kPatience.
    bool before_send(std::size_t length) {
        // The kernel charges a datagram up to about twice its length plus fixed overhead.
        since_look_ += 2 * length + 1024;
        if (since_look_ < kLookEvery) {
            return true;
        }
        since_look_ = 0;
        const auto give_up = Clock::now() + kPatience;
        for (;;) {
            const auto queue = socket_queue(ip_, port_);
            if (queue) {
                peak_ = std::max(peak_, queue->queued_bytes);
                last_seen_ = queue->queued_bytes;
                if (queue->queued_bytes <= kLowMark) {
                    return true;
                }
            }
            if (Clock::now() > give_up) {
                return false;
            }
            ++waits_;
            std::this_thread::sleep_for(50us);
        }
    }

    std::size_t peak() const { return peak_; }
    std::size_t waits() const { return waits_; }
    std::size_t last_seen() const { return last_seen_; }

private:
    static constexpr std::size_t kLookEvery = 64 * 1024;
    static constexpr std::size_t kLowMark = 64 * 1024;
    static constexpr auto kPatience = 20s;

    std::uint32_t ip_;
    std::uint16_t port_;
    std::size_t since_look_ = 0;
    std::size_t peak_ = 0;
    std::size_t waits_ = 0;
    std::size_t last_seen_ = 0;
};

// 200,000 datagrams of every kind the session must drop, of random lengths up to the largest
// IPv4 carries, with 2,000 valid frames among them: exactly the valid frames reach the
// callback, whole and in order, and the session goes on delivering afterwards.
TEST(Load, HostileTrafficDeliversExactlyTheValidFrames) {
    constexpr int kValid = 2000;
    constexpr int kHostilePerValid = 100;
    const auto start = Clock::now();
    callback_log<0>().clear();
    CNodraInterface handle;
    handle.SetCallBackFn(recording_callback<0>);
    const auto device = open_with_device(handle);
    ASSERT_TRUE(device);
    const std::uint16_t port = device->port();
    const auto before = socket_queue(kHostIP, port);
    ASSERT_TRUE(before);

    TrafficMaker maker;
    QueuePacer pacer(kHostIP, port);
    std::vector<Bytes> expected;
    int per_kind[static_cast<int>(Hostile::kKinds)] = {};
    int hostile = 0;
    std::size_t bytes_sent = 0;
    const auto send = [&](const Bytes& datagram) {
        ASSERT_TRUE(pacer.before_send(datagram.size()))
            << "the session stopped draining its socket: " << pacer.last_seen()
            << " bytes still queued, " << callback_log<0>().size() << " frames delivered";
        ASSERT_TRUE(device->send_to(kHostIP, port, datagram));
        bytes_sent += datagram.size();
    };
    for (int valid = 0; valid < kValid; ++valid) {
        for (int i = 0; i < kHostilePerValid; ++i) {
            const Hostile kind = maker.any_kind();
            ASSERT_NO_FATAL_FAILURE(send(maker.hostile(kind)));
            ++per_kind[static_cast<int>(kind)];
            ++hostile;
        }
        // Every 100th frame fills the receive buffer exactly.
        const std::size_t length = valid % 100 == 0
                                       ? RECV_BUFFER_SIZE - FRAME_OVERHEAD
                                       : maker.between(0, RECV_BUFFER_SIZE - FRAME_OVERHEAD);
        expected.push_back(maker.valid(static_cast<std::uint16_t>(valid), length));
        ASSERT_NO_FATAL_FAILURE(send(expected.back()));
    }
    const double sending_seconds = seconds_since(start);
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() >= kValid; }, 30s));
    const auto after = socket_queue(kHostIP, port);
    ASSERT_TRUE(after);
    const std::uint64_t drops = after->drops - before->drops;

    const auto calls = callback_log<0>().entries();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kValid))
        << "the kernel dropped " << drops << " datagrams for a full queue";
    for (int i = 0; i < kValid; ++i) {
        const Bytes& frame = expected[static_cast<std::size_t>(i)];
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].command, i)
            << "dropped by the kernel: " << drops;
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].payload,
                  Bytes(frame.begin() + FRAME_HEADER_SIZE, frame.end() - 2))
            << i;
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].local_ip, kHostIP) << i;
    }
    // Still delivering.
    ASSERT_TRUE(device->send_to(kHostIP, port, frame_bytes(0xFFFF, {0x01})));
    ASSERT_TRUE(eventually([] { return callback_log<0>().size() == kValid + 1; }));
    EXPECT_EQ(callback_log<0>().entries().back().command, 0xFFFF);

    std::printf(
        "[ figures  ] %d hostile and %d valid datagrams (%.0f MB) sent in %.1f s, %d "
        "delivered; kinds:",
        hostile, kValid, static_cast<double>(bytes_sent) / 1e6, sending_seconds, kValid);
    for (const int count : per_kind) {
        std::printf(" %d", count);
    }
    std::printf("; peak socket queue %zu bytes, %zu pacing waits, %llu dropped by the kernel\n",
                pacer.peak(), pacer.waits(), static_cast<unsigned long long>(drops));
}

// ---- Lifecycle -----------------------------------------------------------------------------

// Bytes the allocator has handed out and not had back, or nothing where a sanitizer or valgrind
// owns the heap (their own leak checks cover it there). Valgrind's allocator reports 0.
std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::nullopt;
#else
    const struct mallinfo2 info = mallinfo2();
    const std::size_t in_use = info.uordblks + info.hblkhd;
    return in_use > 0 ? std::optional<std::size_t>(in_use) : std::nullopt;
#endif
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A device on a port whose number is free on the host address too, for sessions to open on again
// and again.
std::unique_ptr<UdpPeer> device_for_free_host_port() {
    return device_with_host(kDeviceIP,
                            [](std::uint16_t port) { return UdpPeer(kHostIP, port).ok(); });
}

std::atomic<int> g_calls{0};

void counting_callback(std::uint16_t, void*, std::uint32_t, std::uint32_t) { ++g_calls; }

// What a C session's callback got.
void counting_frame(void* context, const nodra_frame*) {
    ++*static_cast<std::atomic<std::uint64_t>*>(context);
}

std::uint64_t kinds_of(const nodra_stats& s) {
    return s.frames + s.rejected_short + s.rejected_length + s.rejected_delimiters +
           s.rejected_checksum + s.oversized + s.empty + s.undelivered_at_stop;
}

// Sessions closed from a host thread while a device floods them with frames, empty datagrams and
// datagrams to reject: every datagram taken counts once as what it was, and every frame counted
// reached the callback, however the stop fell into a batch.
TEST(Load, StopDuringAFloodCountsEveryDatagramTakenOnce) {
    constexpr int kRounds = 40;
    const auto deadline = Clock::now() + 60s;
    const auto device = device_for_free_host_port();
    ASSERT_TRUE(device);
    const std::uint16_t port = device->port();
    Background flood([&](const std::atomic<bool>& finished) {
        const Bytes mix[] = {frame_bytes(0x0E0E, {0x0E}), Bytes{}, Bytes{0x11, 0x00},
                             frame_bytes(0x0E0F), Bytes(RECV_BUFFER_SIZE + 1, 0x11)};
        for (int i = 0; i < 100000000 && !finished.load() && Clock::now() < deadline; ++i) {
            device->send_to(kHostIP, port, mix[i % 5]);
        }
    });
    int rounds = 0;
    int stopped_inside_a_batch = 0;
    for (; rounds < kRounds && Clock::now() < deadline; ++rounds) {
        std::atomic<std::uint64_t> delivered{0};
        const Session session = create_session();
        ASSERT_EQ(nodra_set_callback(session.get(), counting_frame, &delivered), 0);
        ASSERT_EQ(nodra_open(session.get(), kHostIP, port, kHighByte), 0) << "round " << rounds;
        ASSERT_TRUE(eventually([&] { return delivered.load() >= 100; })) << "round " << rounds;
        nodra_close(session.get());

        nodra_stats stats{};
        ASSERT_EQ(nodra_get_stats(session.get(), &stats, sizeof stats),
                  static_cast<int>(sizeof stats));
        EXPECT_EQ(kinds_of(stats), stats.datagrams) << "round " << rounds;
        EXPECT_EQ(stats.frames, delivered.load()) << "round " << rounds;
        EXPECT_EQ(stats.frames_undelivered, 0u) << "round " << rounds;
        EXPECT_GT(stats.empty, 0u) << "round " << rounds;
        EXPECT_GT(stats.oversized, 0u) << "round " << rounds;
        stopped_inside_a_batch += stats.undelivered_at_stop > 0 ? 1 : 0;
    }
    flood.stop();
    EXPECT_EQ(rounds, kRounds);
    std::printf("[ figures  ] %d stops under a flood, %d of them inside a batch\n", rounds,
                stopped_inside_a_batch);
}

// Sessions opened and destroyed 5,000 times on one port, every other hundred of them while a
// device sends to it: no descriptor, thread or heap memory is left behind.
TEST(Lifecycle, OpenDestroyCyclesLeaveNothingBehind) {
    constexpr int kCycles = 5000;
    constexpr int kWarmUp = 200;  // the allocator settles before the heap is measured
    constexpr int kBlock = 100;
    const auto deadline = Clock::now() + 240s;
    const auto start = Clock::now();
    g_calls = 0;

    const auto device = device_for_free_host_port();
    ASSERT_TRUE(device);
    const std::uint16_t port = device->port();
    const int descriptors = open_descriptor_count();
    const int threads = thread_count();

    std::atomic<bool> flooding{false};
    Background sender([&](const std::atomic<bool>& finished) {
        const Bytes frame = frame_bytes(0x0C0C, {0x01, 0x02});
        for (int i = 0; i < 50000000 && !finished.load() && Clock::now() < deadline; ++i) {
            if (flooding.load()) {
                device->send_to(kHostIP, port, frame);
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    });
    std::optional<std::size_t> heap_before;
    std::size_t resident_before = 0;
    int cycles = 0;
    int with_traffic = 0;
    for (; cycles < kCycles && Clock::now() < deadline; ++cycles) {
        if (cycles == kWarmUp) {
            heap_before = heap_in_use();
            resident_before = resident_bytes();
        }
        flooding = (cycles / kBlock) % 2 == 1;
        CNodraInterface handle;
        handle.SetCallBackFn(counting_callback);
        ASSERT_EQ(handle.OpenSocket(kHostIP, port, kHighByte), 1) << "cycle " << cycles;
        if (flooding.load()) {
            // Destroyed only once this session has delivered, so the worker is busy with traffic.
            const int calls = g_calls.load();
            ASSERT_TRUE(eventually([&] { return g_calls.load() > calls; })) << "cycle " << cycles;
            ++with_traffic;
        }
    }
    const std::optional<std::size_t> heap_after = heap_in_use();
    const std::size_t resident_after = resident_bytes();
    sender.stop();

    EXPECT_EQ(cycles, kCycles);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(settled_thread_count(threads), threads);
    // A leak of even one small object a cycle would show as tens of KiB over these cycles.
    constexpr std::size_t kHeapSlack = 16 * 1024;
    if (heap_before && heap_after) {
        EXPECT_LE(*heap_after, *heap_before + kHeapSlack)
            << "heap grew from " << *heap_before << " to " << *heap_after;
    }
    std::printf(
        "[ figures  ] %d cycles (%d with traffic) in %.1f s; descriptors %d before, %d "
        "after; threads %d before, %d after; heap in use %s; resident %zu KiB at cycle "
        "%d, %zu KiB at the end\n",
        cycles, with_traffic, seconds_since(start), descriptors, open_descriptor_count(), threads,
        thread_count(),
        heap_before && heap_after
            ? (std::to_string(*heap_before) + " -> " + std::to_string(*heap_after) + " bytes")
                  .c_str()
            : "not measured here (the sanitizer's or valgrind's own leak check applies)",
        resident_before / 1024, kWarmUp, resident_after / 1024);
}

// Counts the calls of one round and whether one started after the destructor had returned.
std::atomic<int> g_round_calls{0};
std::atomic<bool> g_destroyed{false};
std::atomic<int> g_late_calls{0};
std::atomic<bool> g_in_callback{false};

void slow_callback(std::uint16_t, void*, std::uint32_t, std::uint32_t) {
    g_in_callback = true;
    g_late_calls += g_destroyed.load() ? 1 : 0;
    std::this_thread::sleep_for(50us);
    ++g_round_calls;
    g_in_callback = false;
}

// Handles destroyed while a device floods their session with frames and the worker is inside a
// slow callback: each destructor returns, no callback is running when it does, and none starts
// afterwards.
TEST(Lifecycle, DestroyDuringFloodStopsCallbacksAtOnce) {
    constexpr int kRounds = 200;
    const auto deadline = Clock::now() + 120s;
    const auto device = device_for_free_host_port();
    ASSERT_TRUE(device);
    const std::uint16_t port = device->port();
    const int threads = thread_count();

    Background flood([&](const std::atomic<bool>& finished) {
        const Bytes frame = frame_bytes(0x0D0D, {0x0D});
        for (int i = 0; i < 100000000 && !finished.load() && Clock::now() < deadline; ++i) {
            device->send_to(kHostIP, port, frame);
        }
    });
    std::vector<double> destroy_ms;
    int running_at_return = 0;
    int late_calls = 0;
    for (int round = 0; round < kRounds && Clock::now() < deadline; ++round) {
        g_round_calls = 0;
        g_destroyed = false;
        g_late_calls = 0;
        auto handle = std::make_unique<CNodraInterface>();
        handle->SetCallBackFn(slow_callback);
        ASSERT_EQ(handle->OpenSocket(kHostIP, port, kHighByte), 1) << "round " << round;
        ASSERT_TRUE(eventually([] { return g_round_calls.load() >= 3; })) << "round " << round;
        const auto before = Clock::now();
        handle.reset();
        g_destroyed = true;
        destroy_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        running_at_return += g_in_callback.load() ? 1 : 0;
        // The flood goes on: a worker left running would take a frame within this pause.
        std::this_thread::sleep_for(2ms);
        late_calls += g_late_calls.load();
    }
    flood.stop();

    EXPECT_EQ(destroy_ms.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(running_at_return, 0);
    EXPECT_EQ(late_calls, 0);
    EXPECT_EQ(settled_thread_count(threads), threads);
    std::sort(destroy_ms.begin(), destroy_ms.end());
    if (!destroy_ms.empty()) {
        std::printf(
            "[ figures  ] %zu destructions under a flood: median %.3f ms, slowest %.3f ms\n",
            destroy_ms.size(), destroy_ms[destroy_ms.size() / 2], destroy_ms.back());
    }
}

}  // namespace
}  // namespace nodra::test
