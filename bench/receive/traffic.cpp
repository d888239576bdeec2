/*
 * Plays up to kMaxSenders devices, each with its own thread and socket, sending frames to the host
 * until time or the frame limit ends the run. send_traffic opens the sockets and gives all threads
 * a common start time; each thread then runs one of three loops: batched, paced or flat out. A
 * Sender is touched only by its thread until the join, so its count and end time need no lock.
 */
#include "receive/traffic.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"
#include "protocol/frame.h"
#include "receive/machine.h"
#include "receive/tally.h"

namespace nodra::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameSize = kPayloadSize + FRAME_OVERHEAD;
constexpr unsigned kSendBatch = 64;

// Frame `sequence` of `sender`, stamped now.
void build_frame(int sender, std::uint32_t sequence, std::uint8_t* frame) {
    std::uint8_t payload[kPayloadSize];
    write_payload(sender, sequence, payload);
    encode_frame_into(kCommand, payload, kPayloadSize, frame);
}

struct Sender {
    int index;
    int fd;
    sockaddr_in host;
    // Also the sequence number of the next frame, so only frames the kernel accepted use up a
    // number.
    std::uint64_t sent = 0;
    Clock::time_point end;
};

bool send_one(Sender& sender) {
    std::uint8_t frame[kFrameSize];
    build_frame(sender.index, static_cast<std::uint32_t>(sender.sent), frame);
    const ssize_t n = ::sendto(sender.fd, frame, kFrameSize, 0,
                               reinterpret_cast<const sockaddr*>(&sender.host), sizeof sender.host);
    if (n == static_cast<ssize_t>(kFrameSize)) {
        ++sender.sent;
        return true;
    }
    // With sent unchanged, the next call builds the same sequence number with a fresh stamp, and
    // the failure leaves no gap for the receiver to see.
    return false;
}

void send_flat_out(Sender& sender, const Traffic& traffic, Clock::time_point end) {
    while (Clock::now() < end && (traffic.limit == 0 || sender.sent < traffic.limit)) {
        send_one(sender);
    }
}

// Sends each frame when it is due at the planned rate; small bursts make up for coarse sleeps.
void send_paced(Sender& sender, const Traffic& traffic, Clock::time_point start,
                Clock::time_point end) {
    // Needs a rate above 0, which send_traffic checks before choosing this loop.
    const std::chrono::duration<double> interval(1.0 / traffic.rate);
    while (traffic.limit == 0 || sender.sent < traffic.limit) {
        const auto now = Clock::now();
        if (now >= end) {
            break;
        }
        // Counted from the start, not from the previous frame, so delays do not add up. At 1000
        // frames/s frame 50 is due at 50 ms; a thread waking just after 52 ms sends 50, 51 and 52
        // without sleeping in between.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     interval * static_cast<double>(sender.sent));
        if (due > now) {
            // At a low rate the next frame may be due after the end; the cap wakes the thread in
            // time to stop.
            std::this_thread::sleep_until(std::min(due, end));
        } else if (!send_one(sender)) {
            std::this_thread::yield();
        }
    }
}

void send_batches(Sender& sender, const Traffic& traffic, Clock::time_point end) {
    std::uint8_t frames[kSendBatch][kFrameSize];
    mmsghdr messages[kSendBatch] = {};
    iovec vectors[kSendBatch];
    // The headers are filled once and point into frames and vectors; each later round rewrites
    // only the frame bytes.
    for (unsigned i = 0; i < kSendBatch; ++i) {
        vectors[i] = {frames[i], kFrameSize};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sender.host;
        messages[i].msg_hdr.msg_namelen = sizeof sender.host;
    }
    while (Clock::now() < end && (traffic.limit == 0 || sender.sent < traffic.limit)) {
        for (unsigned i = 0; i < kSendBatch; ++i) {
            build_frame(sender.index, static_cast<std::uint32_t>(sender.sent + i), frames[i]);
        }
        const int n = ::sendmmsg(sender.fd, messages, kSendBatch, 0);
        // The kernel may take only part of a batch. If it takes 40 of the first 64, the next batch
        // is rebuilt from sequence 40, so no number is lost.
        if (n > 0) {
            sender.sent += static_cast<unsigned>(n);
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

Sent send_traffic(const Traffic& traffic, std::uint16_t port) {
    const int count = std::clamp(traffic.senders, 1, kMaxSenders);
    std::vector<Sender> senders;
    for (int i = 0; i < count; ++i) {
        const int fd = bound_udp_socket(kFirstDeviceIP + static_cast<std::uint32_t>(i), 0);
        // A sender whose socket fails is left out; the others keep their own index and address.
        if (fd >= 0) {
            senders.push_back({i, fd, ipv4(kHostIP, port), 0, {}});
        }
    }
    // Every sender starts at the same moment, a little after all threads exist.
    const auto start = Clock::now() + std::chrono::milliseconds(5);
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(traffic.seconds));
    std::vector<std::thread> threads;
    // The threads hold references into senders, so the vector must not grow or move until all are
    // joined.
    for (Sender& sender : senders) {
        threads.emplace_back([&sender, &traffic, start, end] {
            ::pthread_setname_np(::pthread_self(), "sender");
            if (!traffic.cpus.empty()) {
                // With 4 CPUs listed, sender 5 goes to cpus[1].
                const auto slot = static_cast<std::size_t>(sender.index) % traffic.cpus.size();
                pin_thread(::gettid(), traffic.cpus[slot]);
            }
            std::this_thread::sleep_until(start);
            // Batching comes first: a rate set along with it has no effect.
            if (traffic.batched) {
                send_batches(sender, traffic, end);
            } else if (traffic.rate > 0) {
                send_paced(sender, traffic, start, end);
            } else {
                send_flat_out(sender, traffic, end);
            }
            sender.end = Clock::now();
        });
    }
    // Stays at 0 frames in 0 seconds when no socket could be opened.
    Sent result{0, 0.0};
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        result.frames += senders[i].sent;
        // The slowest sender sets the duration: ends at 1.0 s and 1.2 s after the start give 1.2.
        result.seconds =
            std::max(result.seconds, std::chrono::duration<double>(senders[i].end - start).count());
        ::close(senders[i].fd);
    }
    return result;
}

}  // namespace nodra::bench
