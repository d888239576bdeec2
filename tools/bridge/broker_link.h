// The bridge's side of the broker, on libmosquitto: one thread owns the MQTT client and does
// everything with it. It connects (a fresh client for every attempt, so that nothing of a lost
// connection lingers), publishes the queue's frames with at most a window of them in flight,
// keeps the status topic and its will, hands the messages of the send topics to the bridge, and
// reconnects with a growing delay when the broker goes away. A refused login and a TLS failure
// end it: retrying would not mend either.
#ifndef NODRA_TOOLS_BRIDGE_BROKER_LINK_H
#define NODRA_TOOLS_BRIDGE_BROKER_LINK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_queue.h"
#include "topics.h"

namespace nodra::tools {

struct BrokerSettings {
    std::string host = "localhost";
    int port = 1883;
    std::string client_id;
    std::string username;                 // empty: no login
    std::optional<std::string> password;  // with the username
    bool tls = false;                     // also when cafile is given
    std::string cafile;                   // empty with tls: the system's trusted authorities
    std::string certfile;
    std::string keyfile;
    int qos = 1;
    std::chrono::milliseconds backoff_max{30000};
    std::chrono::milliseconds stats_every{10000};
    int keepalive_seconds = 30;
};

// What the link tells the bridge and asks of it; called on the link's thread.
class BrokerHandler {
public:
    virtual ~BrokerHandler() = default;
    // The topic and the payload of a frame.
    virtual void encode(const QueuedFrame& frame, std::string& topic, std::string& payload) = 0;
    // Connected (again, after an outage of `outage` when `again`).
    virtual void connected(bool again, std::chrono::milliseconds outage) = 0;
    // The broker cannot be reached or the connection was lost: once per outage.
    virtual void lost(const std::string& why) = 0;
    // A message on a send topic.
    virtual void message(const std::string& topic, const std::uint8_t* payload,
                         std::size_t length) = 0;
    // The counters as JSON, for the stats topic; every stats_every and once at the end.
    virtual std::string stats() = 0;
};

// Why the link ended on its own: the exit status and the one line to say.
struct LinkFailure {
    int status;
    std::string message;
};

// Exit statuses of a link that gave up.
inline constexpr int kLoginRefusedStatus = 3;
inline constexpr int kTlsFailedStatus = 4;

class BrokerLink {
public:
    BrokerLink(BrokerSettings settings, Topics topics, FrameQueue& queue, BrokerHandler& handler);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Starts the thread; false (with failure() set) when it cannot.
    bool start();
    // Frames are waiting (from any thread).
    void wake();
    // Publishes what is queued for at most `flush_timeout`, counts the rest as dropped, says
    // offline on the status topic, disconnects and ends the thread.
    void finish(std::chrono::milliseconds flush_timeout);
    // Set once the thread has ended by itself.
    bool failed() const { return failed_.load(); }
    std::optional<LinkFailure> failure() const { return failure_; }
    std::uint64_t reconnects() const { return reconnects_.load(); }
    bool ever_connected() const { return ever_connected_.load(); }
    bool is_connected() const { return connected_.load(); }

private:
    class Connection;
    using Clock = std::chrono::steady_clock;
    enum class Ending { kLost, kFatal, kStopped };
    struct Outcome {
        Ending ending;
        std::string why;  // kLost, kFatal: what happened
        int status = 0;   // kFatal: the exit status
        bool had_connected = false;
    };

    void run();
    Outcome attempt();
    // A refused connection by its connack code (MQTT 3.1.1): only 3, server unavailable, is
    // tried again.
    Outcome refused(int connack) const;
    bool tls_refused(const Connection& connection, int rc, int saved_errno) const;
    void on_connected(Connection& connection);
    std::optional<Outcome> serve(Connection& connection);
    void say_goodbye(Connection& connection);
    void give_back_in_flight(Connection& connection);
    bool pause(Clock::time_point until);
    void wait_for_events(int socket, bool want_write, Clock::time_point until);
    void tick_stats(Connection* connection);
    bool stopping() const;
    bool stop_due() const;
    Clock::time_point wake_time(Clock::time_point until) const;

    const BrokerSettings settings_;
    const Topics topics_;
    FrameQueue& queue_;
    BrokerHandler& handler_;
    const std::size_t window_;
    const int wake_fd_;
    std::thread thread_;
    // Written by finish() before stopping_ is raised, read by the thread after it saw it.
    Clock::time_point stop_deadline_{};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::optional<LinkFailure> failure_;  // read once failed() or after finish()
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<bool> ever_connected_{false};
    std::atomic<bool> connected_{false};
    // The thread's own.
    Clock::time_point next_stats_{};
    bool in_outage_ = false;
    Clock::time_point outage_start_{};
    std::uint64_t next_seq_ = 0;
    std::vector<QueuedFrame> batch_;
    std::string topic_;
    std::string payload_;
};

}  // namespace nodra::tools

#endif
