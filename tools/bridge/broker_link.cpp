#include "broker_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nodra::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames handed to the MQTT client and not yet written (QoS 0) or acknowledged (QoS 1): enough
// to keep the connection busy, few enough that the client's own queue stays small.
constexpr std::size_t kMostInFlight = 1024;
// Frames taken from the queue at a time.
constexpr std::size_t kTakeBatch = 256;
constexpr auto kFirstRetry = 500ms;
// A broker that took the connection but does not answer CONNECT is given up after this.
constexpr auto kConnackTimeout = 10s;
// After the last publish at the stop: time for the status and the DISCONNECT to go out.
constexpr auto kGoodbyeTimeout = 1s;
// The longest wait in the loop, so that the client's keepalive runs without traffic.
constexpr auto kLongestWait = 1000ms;

const char* const kOnline = "online";
const char* const kOffline = "offline";

std::string errno_text(int error) {
    return error != 0 ? std::string(std::strerror(error)) : std::string("connection failed");
}

// The text of an MQTT client error, without its full stop; a system error (MOSQ_ERR_ERRNO) in
// the system's words.
std::string client_error_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) {
        return errno_text(saved_errno);
    }
    std::string text = mosquitto_strerror(rc);
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// The delay before the next attempt: doubling from kFirstRetry up to the maximum, each one
// varied by up to a fifth either way, so that bridges that lost the same broker do not all
// come back at once.
class Backoff {
public:
    explicit Backoff(std::chrono::milliseconds most)
        : most_(std::max<std::chrono::milliseconds>(most, 1ms)), next_(kFirstRetry) {}
    std::chrono::milliseconds next() {
        const auto base = std::min(next_, most_);
        next_ = std::min(next_ * 2, most_);
        std::uniform_real_distribution<double> spread(0.8, 1.2);
        return std::chrono::milliseconds(
            static_cast<std::int64_t>(static_cast<double>(base.count()) * spread(random_)));
    }
    void reset() { next_ = kFirstRetry; }

private:
    std::chrono::milliseconds most_;
    std::chrono::milliseconds next_;
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace

// One MQTT client for one attempt at a connection, and what is in flight on it.
class BrokerLink::Connection {
public:
    explicit Connection(BrokerLink& link) : link_(link) {}
    ~Connection() {
        if (client_ != nullptr) {
            mosquitto_destroy(client_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sets the client up: login, TLS, will, callbacks. Empty, or why it cannot be.
    std::string set_up() {
        const BrokerSettings& settings = link_.settings_;
        client_ = mosquitto_new(settings.client_id.c_str(), true, this);
        if (client_ == nullptr) {
            return "cannot create an MQTT client: " + errno_text(errno);
        }
        mosquitto_connect_callback_set(client_, on_connect);
        mosquitto_publish_callback_set(client_, on_publish);
        mosquitto_message_callback_set(client_, on_message);
        // Only while connecting, when TLS reports its reasons: a log callback costs a formatted
        // line for every packet.
        mosquitto_log_callback_set(client_, on_log);
        mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(link_.window_));
        mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        if (!settings.username.empty()) {
            const char* password = settings.password ? settings.password->c_str() : nullptr;
            if (const int rc = mosquitto_username_pw_set(client_, settings.username.c_str(),
                                                         password)) {
                return std::string("cannot set the login: ") + mosquitto_strerror(rc);
            }
        }
        if (const std::string tls = set_up_tls(); !tls.empty()) {
            return tls;
        }
        const std::string status = link_.topics_.status();
        if (const int rc = mosquitto_will_set(client_, status.c_str(),
                                              static_cast<int>(std::strlen(kOffline)), kOffline,
                                              1, true)) {
            return std::string("cannot set the will: ") + mosquitto_strerror(rc);
        }
        return {};
    }

    mosquitto* client() const { return client_; }

    // What the TLS layer said went wrong, when it did.
    const std::string& tls_error() const { return tls_error_; }
    bool connack_arrived() const { return connack_ >= 0; }
    int connack() const { return connack_; }
    void stop_logging() { mosquitto_log_callback_set(client_, nullptr); }

    // Publishes `frame`; false when the client could not take it (the connection is broken).
    bool publish_frame(QueuedFrame& frame, std::string& topic, std::string& payload, int& rc) {
        link_.handler_.encode(frame, topic, payload);
        publishing_frame_ = true;
        written_in_call_ = false;
        int mid = 0;
        rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), link_.settings_.qos, false);
        publishing_frame_ = false;
        if (rc != MOSQ_ERR_SUCCESS) {
            return false;
        }
        if (written_in_call_) {
            ++settled_;
        } else {
            in_flight_.emplace(mid, InFlight{link_.next_seq_, std::move(frame)});
        }
        ++link_.next_seq_;
        return true;
    }

    // A message of the bridge's own (status, counters), retained; own_pending() tells whether
    // the last one is still on its way.
    int publish_own(const std::string& topic, const std::string& payload, int qos) {
        publishing_own_ = true;
        written_in_call_ = false;
        const int rc = mosquitto_publish(client_, &last_own_mid_, topic.c_str(),
                                         static_cast<int>(payload.size()), payload.data(), qos,
                                         true);
        publishing_own_ = false;
        if (rc == MOSQ_ERR_SUCCESS && !written_in_call_) {
            own_in_flight_.insert(last_own_mid_);
        }
        return rc;
    }
    bool own_pending() const { return own_in_flight_.count(last_own_mid_) > 0; }

    std::size_t in_flight() const { return in_flight_.size(); }
    // Frames that reached the broker since the last call.
    std::size_t take_settled() { return std::exchange(settled_, 0); }
    // The frames still in flight, oldest first; none are in flight after.
    std::vector<QueuedFrame> take_in_flight() {
        std::vector<std::pair<std::uint64_t, QueuedFrame*>> order;
        for (auto& [mid, entry] : in_flight_) {
            order.emplace_back(entry.seq, &entry.frame);
        }
        std::sort(order.begin(), order.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<QueuedFrame> frames;
        frames.reserve(order.size());
        for (auto& [seq, frame] : order) {
            frames.push_back(std::move(*frame));
        }
        in_flight_.clear();
        return frames;
    }
    // At a stop that ran out of time: what is still in flight no longer counts.
    void forget_in_flight() { in_flight_.clear(); }

private:
    struct InFlight {
        std::uint64_t seq;
        QueuedFrame frame;
    };

    std::string set_up_tls() {
        const BrokerSettings& settings = link_.settings_;
        if (!settings.tls && settings.cafile.empty()) {
            return {};
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (settings.cafile.empty()) {
            rc = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            const char* cert = settings.certfile.empty() ? nullptr : settings.certfile.c_str();
            const char* key = settings.keyfile.empty() ? nullptr : settings.keyfile.c_str();
            rc = mosquitto_tls_set(client_, settings.cafile.c_str(), nullptr, cert, key,
                                   no_key_password);
        }
        return rc == MOSQ_ERR_SUCCESS
                   ? std::string()
                   : std::string("cannot set up TLS: ") + mosquitto_strerror(rc);
    }

    // An encrypted key would otherwise be asked for on the terminal, which a service has not.
    static int no_key_password(char*, int, int, void*) { return 0; }

    static void on_connect(mosquitto*, void* context, int code) {
        static_cast<Connection*>(context)->connack_ = code;
    }

    // For a frame or a message of the bridge's own that had to wait for the socket, or for the
    // one being published, written at once (QoS 0) inside mosquitto_publish(), before its mid
    // is known: that is the one no list has.
    static void on_publish(mosquitto*, void* context, int mid) {
        auto* self = static_cast<Connection*>(context);
        if (self->in_flight_.erase(mid) > 0) {
            ++self->settled_;
        } else if (self->own_in_flight_.erase(mid) == 0 &&
                   (self->publishing_frame_ || self->publishing_own_)) {
            self->written_in_call_ = true;
        }
    }

    static void on_message(mosquitto*, void* context, const mosquitto_message* message) {
        auto* self = static_cast<Connection*>(context);
        self->link_.handler_.message(message->topic,
                                     static_cast<const std::uint8_t*>(message->payload),
                                     static_cast<std::size_t>(std::max(message->payloadlen, 0)));
    }

    static void on_log(mosquitto*, void* context, int level, const char* text) {
        auto* self = static_cast<Connection*>(context);
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the
        // reason is what follows the last colon.
        const std::string line = text;
        if ((level & MOSQ_LOG_ERR) != 0 && line.rfind("OpenSSL Error", 0) == 0 &&
            self->tls_error_.empty()) {
            const std::size_t colon = line.find_last_of(':');
            self->tls_error_ = colon == std::string::npos ? line : line.substr(colon + 1);
        } else if ((level & MOSQ_LOG_ERR) != 0 && self->tls_error_.empty() &&
                   line.find("Unable to load") != std::string::npos) {
            self->tls_error_ = line.rfind("Error: ", 0) == 0 ? line.substr(7) : line;
        }
    }

    BrokerLink& link_;
    mosquitto* client_ = nullptr;
    int connack_ = -1;
    std::string tls_error_;
    bool publishing_frame_ = false;
    bool written_in_call_ = false;
    std::size_t settled_ = 0;
    bool publishing_own_ = false;
    int last_own_mid_ = -1;
    std::unordered_set<int> own_in_flight_;
    std::unordered_map<int, InFlight> in_flight_;
};

BrokerLink::BrokerLink(BrokerSettings settings, Topics topics, FrameQueue& queue,
                       BrokerHandler& handler)
    : settings_(std::move(settings)),
      topics_(std::move(topics)),
      queue_(queue),
      handler_(handler),
      window_(std::min(kMostInFlight, queue.capacity())),
      // Before the session opens: its worker wakes the thread from its first frame on.
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

BrokerLink::~BrokerLink() {
    finish(0ms);
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

bool BrokerLink::start() {
    if (wake_fd_ < 0) {
        failure_ = LinkFailure{1, "cannot create an event: " + errno_text(errno)};
        return false;
    }
    next_stats_ = Clock::now() + settings_.stats_every;
    thread_ = std::thread([this] { run(); });
    return true;
}

void BrokerLink::wake() {
    const std::uint64_t one = 1;
    // A counter that is already set wakes the thread all the same.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

void BrokerLink::finish(std::chrono::milliseconds flush_timeout) {
    if (!thread_.joinable()) {
        return;
    }
    stop_deadline_ = Clock::now() + flush_timeout;
    stopping_.store(true, std::memory_order_release);
    wake();
    thread_.join();
}

bool BrokerLink::stopping() const { return stopping_.load(std::memory_order_acquire); }

bool BrokerLink::stop_due() const { return stopping() && Clock::now() >= stop_deadline_; }

// `until`, or the stop's deadline when that comes first.
BrokerLink::Clock::time_point BrokerLink::wake_time(Clock::time_point until) const {
    return stopping() ? std::min(until, stop_deadline_) : until;
}

void BrokerLink::run() {
    Backoff backoff(settings_.backoff_max);
    while (true) {
        const Outcome outcome = attempt();
        connected_.store(false);
        if (outcome.ending == Ending::kStopped) {
            return;
        }
        if (outcome.ending == Ending::kFatal) {
            queue_.drop_remaining();
            failure_ = LinkFailure{outcome.status, outcome.why};
            failed_.store(true);
            return;
        }
        if (outcome.had_connected) {
            backoff.reset();
        }
        if (!in_outage_) {
            in_outage_ = true;
            outage_start_ = Clock::now();
            handler_.lost(outcome.why);
        }
        // While stopping, what waits is still published if the broker comes back before the
        // deadline.
        if ((stopping() && queue_.counts().queued() == 0) || !pause(Clock::now() + backoff.next())) {
            queue_.drop_remaining();
            return;
        }
    }
}

// Sleeps until `until`, printing the counters when they are due; false when the stop came
// first: its deadline passed, or nothing is left to publish.
bool BrokerLink::pause(Clock::time_point until) {
    while (!stop_due() && !(stopping() && queue_.counts().queued() == 0)) {
        if (Clock::now() >= until) {
            return true;
        }
        tick_stats(nullptr);
        wait_for_events(-1, false, wake_time(std::min(until, next_stats_)));
    }
    return false;
}

// Waits for the wake event, and for `socket` (when there is one) to be readable or, with
// `want_write`, writable, until `until` at the latest.
void BrokerLink::wait_for_events(int socket, bool want_write, Clock::time_point until) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms;
    const auto timeout = std::clamp<std::chrono::milliseconds>(left, 0ms, kLongestWait);
    const nfds_t count = socket >= 0 ? 2 : 1;
    if (::poll(fds, count, static_cast<int>(timeout.count())) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
        std::uint64_t events = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &events, sizeof events);
    }
}

// The counters, when they are due: to the bridge, which prints them, and on the stats topic
// when connected.
void BrokerLink::tick_stats(Connection* connection) {
    const auto now = Clock::now();
    if (now < next_stats_) {
        return;
    }
    next_stats_ = std::max(next_stats_ + settings_.stats_every, now);
    const std::string stats = handler_.stats();
    if (connection != nullptr) {
        connection->publish_own(topics_.stats(), stats, settings_.qos);
    }
}

BrokerLink::Outcome BrokerLink::attempt() {
    if (stopping() && queue_.counts().queued() == 0) {
        return {Ending::kStopped, {}, 0, false};
    }
    Connection connection(*this);
    if (std::string why = connection.set_up(); !why.empty()) {
        return {Ending::kFatal, why, 1, false};
    }
    mosquitto* client = connection.client();
    errno = 0;
    int rc = mosquitto_connect_async(client, settings_.host.c_str(), settings_.port,
                                     settings_.keepalive_seconds);
    const auto connack_deadline = Clock::now() + kConnackTimeout;
    bool up = false;
    while (rc == MOSQ_ERR_SUCCESS) {
        if (!up && connection.connack_arrived()) {
            if (connection.connack() != 0) {
                return refused(connection.connack());
            }
            up = true;
            on_connected(connection);
        }
        if (up) {
            if (auto ending = serve(connection)) {
                if (ending->ending == Ending::kLost) {
                    give_back_in_flight(connection);
                }
                return *ending;
            }
        } else if (stop_due()) {
            return {Ending::kStopped, {}, 0, false};
        } else if (Clock::now() >= connack_deadline) {
            return {Ending::kLost, "the broker did not answer within 10s", 0, false};
        } else {
            tick_stats(nullptr);
        }
        const auto until = std::min({up ? next_stats_ : connack_deadline, next_stats_,
                                     Clock::now() + kLongestWait});
        wait_for_events(mosquitto_socket(client), mosquitto_want_write(client),
                        wake_time(until));
        errno = 0;
        rc = mosquitto_loop(client, 0, 1);
        queue_.settle(connection.take_settled());
    }
    const int saved_errno = errno;
    const std::string why = client_error_text(rc, saved_errno);
    give_back_in_flight(connection);
    // The refusal ends the loop's call that delivered it.
    if (!up && connection.connack_arrived() && connection.connack() != 0) {
        return refused(connection.connack());
    }
    if (!up && tls_refused(connection, rc, saved_errno)) {
        const std::string reason =
            !connection.tls_error().empty()
                ? connection.tls_error()
                : "the broker's TLS layer ended the connection before the login";
        return {Ending::kFatal,
                "TLS with the broker at " + settings_.host + ":" + std::to_string(settings_.port) +
                    " failed: " + reason + " (see --cafile, --cert and --key)",
                kTlsFailedStatus, false};
    }
    return {Ending::kLost, why, 0, up};
}

// Whether a connection ended before the login because TLS failed, which no retry mends: a
// reason from the TLS layer, or its error on the connection (EPROTO: also a refusal the broker
// sends after the handshake, as TLS 1.3 does for a client certificate it does not take). A
// connection cut in the middle of the handshake is retried like any other.
bool BrokerLink::tls_refused(const Connection& connection, int rc, int saved_errno) const {
    if (!settings_.tls) {
        return false;
    }
    return !connection.tls_error().empty() || rc == MOSQ_ERR_TLS ||
           rc == MOSQ_ERR_TLS_HANDSHAKE || (rc == MOSQ_ERR_ERRNO && saved_errno == EPROTO);
}

BrokerLink::Outcome BrokerLink::refused(int code) const {
    const std::string broker = "the broker at " + settings_.host + ":" + std::to_string(settings_.port);
    switch (code) {
        case 1: return {Ending::kFatal, broker + " refused the connection: it does not take MQTT 3.1.1", kLoginRefusedStatus, false};
        case 2: return {Ending::kFatal, broker + " refused the client identifier '" + settings_.client_id + "' (see --client-id)", kLoginRefusedStatus, false};
        case 3: return {Ending::kLost, "it answered that it is unavailable", 0, false};
        case 4: return {Ending::kFatal, broker + " refused the login: bad user name or password (see --username and --password-file)", kLoginRefusedStatus, false};
        case 5: return {Ending::kFatal, broker + " refused the login: not authorised (see --username and --password-file)", kLoginRefusedStatus, false};
        default: return {Ending::kFatal, broker + " refused the connection (code " + std::to_string(code) + ")", kLoginRefusedStatus, false};
    }
}

void BrokerLink::on_connected(Connection& connection) {
    connection.stop_logging();
    mosquitto_subscribe(connection.client(), nullptr, topics_.send_filter().c_str(),
                        settings_.qos);
    connection.publish_own(topics_.status(), kOnline, 1);
    connected_.store(true);
    const bool again = ever_connected_.exchange(true);
    if (again) {
        ++reconnects_;
    }
    const auto outage = std::chrono::duration_cast<std::chrono::milliseconds>(
        in_outage_ ? Clock::now() - outage_start_ : Clock::duration::zero());
    in_outage_ = false;
    handler_.connected(again, outage);
}

// One pass while connected: publishes what waits, as far as the window allows, and the
// counters when due; at the stop, says goodbye once the queue is empty or the time is up.
// Nothing while the connection goes on.
std::optional<BrokerLink::Outcome> BrokerLink::serve(Connection& connection) {
    while (connection.in_flight() < window_) {
        queue_.take(batch_, std::min(kTakeBatch, window_ - connection.in_flight()));
        if (batch_.empty()) {
            break;
        }
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            int rc = MOSQ_ERR_SUCCESS;
            if (!connection.publish_frame(batch_[i], topic_, payload_, rc)) {
                // This frame and the rest of the batch wait again, behind those still in
                // flight, which the loss gives back.
                const int saved_errno = errno;
                std::vector<QueuedFrame> rest(
                    std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(batch_.end()));
                queue_.settle(connection.take_settled());
                queue_.give_back(rest);
                return Outcome{Ending::kLost, client_error_text(rc, saved_errno), 0, true};
            }
        }
        queue_.settle(connection.take_settled());
    }
    tick_stats(&connection);
    if (!stopping()) {
        return std::nullopt;
    }
    const bool flushed = queue_.counts().queued() == 0;
    if (!flushed && !stop_due()) {
        return std::nullopt;
    }
    if (!flushed) {
        connection.forget_in_flight();
        queue_.drop_remaining();
    }
    say_goodbye(connection);
    return Outcome{Ending::kStopped, {}, 0, true};
}

// The last counters and "offline" on the status topic, acknowledged, then a clean
// disconnect, which keeps the broker from publishing the will.
void BrokerLink::say_goodbye(Connection& connection) {
    next_stats_ = Clock::now();
    tick_stats(&connection);
    connection.publish_own(topics_.status(), kOffline, 1);
    mosquitto* client = connection.client();
    const auto deadline = Clock::now() + kGoodbyeTimeout;
    bool disconnecting = false;
    while (Clock::now() < deadline) {
        if (!disconnecting && !connection.own_pending()) {
            mosquitto_disconnect(client);
            disconnecting = true;
        }
        const int socket = mosquitto_socket(client);
        if (socket < 0) {
            return;
        }
        wait_for_events(socket, mosquitto_want_write(client), deadline);
        if (mosquitto_loop(client, 0, 1) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
}

void BrokerLink::give_back_in_flight(Connection& connection) {
    queue_.settle(connection.take_settled());
    std::vector<QueuedFrame> frames = connection.take_in_flight();
    queue_.give_back(frames);
}

}  // namespace nodra::tools
