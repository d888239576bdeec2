// Thread-safe records of what a test endpoint or the host callback received.
#ifndef NODRA_TESTS_RECORDERS_H
#define NODRA_TESTS_RECORDERS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <nodra/nodra_interface.h>
#include "support/udp_peer.h"
#include "transport/pelk_socket.h"

namespace nodra::test {

struct CallbackCall {
    std::uint16_t command;
    Bytes payload;
    const void* payload_pointer;
    std::uint32_t length;
    std::uint32_t local_ip;
};

template <typename T>
class Log {
public:
    void add(T entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<T> entries() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> entries_;
};

// The host callback carries no context, so each distinct callback needs its own function and log:
// recording_callback<0> and recording_callback<1> are two callbacks with separate logs.
template <int N>
Log<CallbackCall>& callback_log() {
    static Log<CallbackCall> log;
    return log;
}

template <int N>
void recording_callback(std::uint16_t command, void* payload, std::uint32_t length,
                        std::uint32_t localIP) {
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    callback_log<N>().add({command, Bytes(bytes, bytes + length), payload, length, localIP});
}

// What a callback with a context (the C interface's, or SetCallBackFnEx) was handed.
struct FrameCall {
    std::uint16_t command;
    Bytes payload;
    std::uint32_t local_ip;
    std::uint32_t source_ip;
    std::uint16_t source_port;
};

// The context of record_frame: each log is a callback's own, so one function serves any number
// of sessions.
using FrameLog = Log<FrameCall>;

inline void record_frame(void* context, const nodra_frame* frame) {
    static_cast<FrameLog*>(context)->add({frame->command,
                                          Bytes(frame->payload, frame->payload + frame->length),
                                          frame->local_ip, frame->source_ip, frame->source_port});
}

// An endpoint that keeps every datagram its worker hands on, and counts what it took.
class RecordingEndpoint : public CPelkSocket {
public:
    ~RecordingEndpoint() override { StopWorker(); }

    void OnReceive(std::uint8_t* data, std::int32_t length, std::uint32_t sourceIP,
                   std::uint16_t /*sourcePort*/) override {
        received.add({Bytes(data, data + length), sourceIP, 0});
    }
    void OnDatagram(const os::ReceiveSlot& slot) override {
        ++taken;
        cut_short += slot.truncated ? 1 : 0;
        empty += !slot.truncated && slot.length == 0 ? 1 : 0;
        CPelkSocket::OnDatagram(slot);
    }
    void OnUndelivered(int count) override { undelivered += count; }

    Log<Datagram> received;
    std::atomic<int> taken{0};
    std::atomic<int> cut_short{0};
    std::atomic<int> empty{0};
    std::atomic<int> undelivered{0};
};

}  // namespace nodra::test

#endif
