/*
 * Runs a mosquitto broker as a child process, makes short-lived TLS certificates with the openssl
 * program, and wraps a libmosquitto client whose answers and messages a test can wait for.
 * MqttBroker::start() picks a port and calls launch(), which writes the configuration into the
 * scratch folder, forks the broker and polls the port until it accepts. On the client side
 * libmosquitto's network thread runs the static callbacks, which change the shared state under the
 * mutex and notify; connect(), subscribe() and wait_for() sleep until their condition holds or
 * time runs out. A client has to connect before it can subscribe or publish.
 */
#include "mqtt_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

namespace nodra::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds both one launch's wait for a connection and a restart's whole run of attempts; the "10s"
// in launch()'s problem text is written out and has to follow a change here.
constexpr auto kBrokerStartLimit = 10s;
constexpr auto kClientAnswerLimit = 10s;
constexpr int kPortAttempts = 5;

// A finished TCP handshake is enough: no MQTT packet is sent, so the probe works alike for plain,
// TLS and password listeners.
bool takes_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// A file that cannot be opened gives an empty string, so a problem text built from it just ends
// earlier.
std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool found(const std::string& program) {
    return run_tool("sh -c " + quoted("command -v " + program)).exit_code == 0;
}

// Where Debian puts the broker; PATH otherwise.
std::string broker_program() {
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    // Empty means not installed, which start() tests before it does anything else.
    return found("mosquitto") ? "mosquitto" : "";
}

void init_client_library() {
    // A function-local static is initialised once, however many clients are made and from
    // whichever threads.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

}  // namespace

std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    // The port in `address` is still 0, which lets the kernel choose a free one; getsockname then
    // reads back which it was.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// The paths are filled in before anything is made, so they are set even on failure: `problem` is
// what tells whether the files exist.
Certificates make_certificates(const ScratchFolder& folder) {
    Certificates made;
    const std::string dir = folder.path();
    made.ca = dir + "/ca.crt";
    made.other_ca = dir + "/other-ca.crt";
    made.server_cert = dir + "/server.crt";
    made.server_key = dir + "/server.key";
    made.client_cert = dir + "/client.crt";
    made.client_key = dir + "/client.key";
    if (!found("openssl")) {
        made.problem = "openssl not found: apt-get install openssl";
        return made;
    }
    // A client that connects by IP address looks for it among the certificate's alternative names,
    // so the common name alone would not do.
    const std::string extensions = folder.write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    // -nodes leaves the keys without a passphrase, which nobody could type in a test run.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With set -e the first failing command ends the script and gives its exit code. The authority
    // comes first because its key signs the server's and the client's requests. The chmod lets a
    // broker running as another user read the keys.
    const std::string script =
        "set -e; cd " + quoted(dir) + "; " +
        "openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=nodra-test-ca; " +
        "openssl req -x509" + key +
        " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=another-ca; " +
        "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1; " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial " +
        "-out server.crt -days 2 -extfile " + quoted(extensions) + "; " +
        "openssl req" + key + " -keyout client.key -out client.csr -subj /CN=nodra-bridge; " +
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial " +
        "-out client.crt -days 2; chmod 644 *";
    const ToolResult result = run_tool("sh -c " + quoted(script) + " 2>&1");
    if (result.exit_code != 0) {
        made.problem = "openssl could not make the certificates: " + result.out + result.err;
    }
    return made;
}

// Settings holds the certificates by pointer and launch() reads them at each start, so they must
// outlive the last start().
MqttBroker::MqttBroker(Settings settings) : settings_(std::move(settings)) {}

// The body runs before the members are destroyed, so the broker has ended by the time its folder
// goes.
MqttBroker::~MqttBroker() { kill(); }

// A broker that is still running has to be stopped or killed first, since launch() overwrites
// pid_.
bool MqttBroker::start() {
    if (broker_program().empty()) {
        problem_ = "mosquitto not found: apt-get install mosquitto";
        return false;
    }
    if (folder_.path().empty()) {
        problem_ = "cannot make a scratch folder";
        return false;
    }
    // Another test may have taken the port between its choice and the broker's bind: a first
    // start tries a few fresh ports; a restart keeps its port, which the clients reconnect to,
    // and waits for it to be free.
    const bool again = port_ != 0;
    const auto deadline = Clock::now() + kBrokerStartLimit;
    for (int fresh_ports = 1;; ++fresh_ports) {
        if (!again) {
            port_ = free_tcp_port();
        }
        if (launch()) {
            return true;
        }
        // launch() copies the broker's log into problem_, so a failed bind is recognised by its
        // message; other failures end the attempts at once.
        if (problem_.find("Address already in use") == std::string::npos) {
            return false;
        }
        // A first start gives up when the fifth port fails (fresh_ports is 5); a restart goes by
        // time instead, trying about every 100 ms until the deadline.
        if (again ? Clock::now() >= deadline : fresh_ports == kPortAttempts) {
            return false;
        }
        if (again) {
            std::this_thread::sleep_for(100ms);
        }
    }
}

// One attempt on port_. When it returns false, problem_ is set and pid_ is -1, so no child is left
// behind.
bool MqttBroker::launch() {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (settings_.tls != nullptr) {
        conf += "cafile " + settings_.tls->ca + "\ncertfile " + settings_.tls->server_cert +
                "\nkeyfile " + settings_.tls->server_key + "\n";
        if (settings_.client_certificates) {
            conf += "require_certificate true\n";
        }
    }
    if (!settings_.user.empty()) {
        const std::string passwords = folder_.path() + "/passwords";
        // -c writes the file anew, so a restart does not build on the old one.
        const ToolResult made = run_tool("mosquitto_passwd -b -c " + quoted(passwords) + " " +
                                         quoted(settings_.user) + " " +
                                         quoted(settings_.password) + " 2>&1");
        if (made.exit_code != 0) {
            problem_ = "mosquitto_passwd failed (apt-get install mosquitto): " + made.out;
            return false;
        }
        ::chmod(passwords.c_str(), 0644);
        conf += "allow_anonymous false\npassword_file " + passwords + "\n";
    } else {
        // Spelled out because newer mosquitto releases refuse anonymous clients unless told
        // otherwise.
        conf += "allow_anonymous true\n";
    }
    if (settings_.persistence) {
        // Written by the broker's own user when it was started as root.
        const std::string store = folder_.path() + "/store";
        ::mkdir(store.c_str(), 0777);
        ::chmod(store.c_str(), 0777);
        // The store lies in folder_, which lasts as long as this object, so a restart finds it
        // again. A limit of 0 means none: messages queued for an absent client are not dropped for
        // their number.
        conf += "persistence true\npersistence_location " + store + "/\nmax_queued_messages 0\n";
    } else {
        conf += "persistence false\n";
    }
    const std::string conf_path = folder_.write("mosquitto.conf", conf);
    const std::string log_path = folder_.path() + "/broker.log";
    // The strings the child needs are built before the fork: other threads, such as a client's
    // network thread, may hold the allocator's lock at that moment, and the child would wait for
    // it forever.
    const std::string program = broker_program();
    pid_ = ::fork();
    // When the exec fails, _exit leaves without flushing the test's copied output buffers or
    // running its exit handlers.
    if (pid_ == 0) {
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execlp(program.c_str(), program.c_str(), "-c", conf_path.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        problem_ = "cannot start mosquitto";
        return false;
    }
    const auto deadline = Clock::now() + kBrokerStartLimit;
    while (Clock::now() < deadline) {
        int status = 0;
        // Asked before the probe, because another process that holds the port would accept the
        // connection too. This call also reaps the child, so pid_ must not be signalled
        // afterwards.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            problem_ = "mosquitto exited at its start: " + read_file(log_path);
            return false;
        }
        if (takes_connections(port_)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    problem_ = "mosquitto took no connection within 10s: " + read_file(log_path);
    kill();
    return false;
}

// SIGTERM lets mosquitto save its persistent store as it exits, which kill() does not; a test of a
// crash wants the latter.
void MqttBroker::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void MqttBroker::kill() {
    // The guard matters: signalling pid -1 would reach every process this user may signal. It also
    // makes a second call, such as the destructor's after stop(), do nothing.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

MqttClient::MqttClient(const std::string& id, bool clean) {
    init_client_library();
    // Without an id libmosquitto makes one up, but only for a clean session; an empty id with
    // `clean` false gives null, and connect() then returns false.
    client_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), clean, this);
    if (client_ != nullptr) {
        mosquitto_connect_callback_set(client_, on_connect);
        mosquitto_subscribe_callback_set(client_, on_subscribe);
        mosquitto_message_callback_set(client_, on_message);
        // Retries every second without growing delays, so a client is soon back after a broker
        // restart.
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
    }
}

MqttClient::~MqttClient() {
    if (client_ != nullptr) {
        // The disconnect ends the client's network thread, which is waited for: a thread
        // cancelled instead may hold one of the client's locks.
        mosquitto_disconnect(client_);
        // Once the thread has ended no callback can run, so the client and then the mutex and
        // lists can go.
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
}

bool MqttClient::connect(std::uint16_t port) {
    if (client_ == nullptr || mosquitto_connect(client_, "127.0.0.1", port, 30) != 0 ||
        mosquitto_loop_start(client_) != 0) {
        return false;
    }
    // The broker's answer arrives in on_connect on the network thread. A refusal leaves connected_
    // false, so it shows as false only after the full limit.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kClientAnswerLimit, [this] { return connected_; });
}

bool MqttClient::subscribe(const std::string& filter, int qos) {
    std::unique_lock<std::mutex> lock(mutex_);
    filters_.push_back(filter);
    // Taken before the request is sent, so an acknowledgement that arrives before the wait still
    // counts: with 2 received so far, the wait is for 3.
    const int wanted = subscribed_ + 1;
    // Released during the library call, so callbacks on the network thread are not held up.
    lock.unlock();
    if (mosquitto_subscribe(client_, nullptr, filter.c_str(), qos) != 0) {
        return false;
    }
    lock.lock();
    return changed_.wait_for(lock, kClientAnswerLimit, [this, wanted] { return subscribed_ >= wanted; });
}

bool MqttClient::publish(const std::string& topic, const Bytes& payload, int qos) {
    // Success means libmosquitto accepted the message, not that the broker has it.
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false) == 0;
}

std::vector<MqttClient::Message> MqttClient::messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MqttClient::wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `done` runs with the mutex held, so it must not call this client's messages(), which would
    // deadlock. It is tested before the first sleep, so earlier messages count.
    return changed_.wait_for(lock, timeout, [this, &done] { return done(messages_); });
}

void MqttClient::on_connect(mosquitto* client, void* context, int code) {
    auto* self = static_cast<MqttClient*>(context);
    std::vector<std::string> filters;
    {
        const std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_ = code == 0;
        // Copied so that the subscribing below happens without the lock.
        filters = self->filters_;
    }
    self->changed_.notify_all();
    // After a broker restart: the subscriptions again, in case the broker kept no session.
    for (const std::string& filter : filters) {
        // A filter the broker still knows is replaced, not doubled, but its retained messages are
        // sent again and recorded again.
        mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
    }
}

void MqttClient::on_subscribe(mosquitto*, void* context, int, int, const int*) {
    auto* self = static_cast<MqttClient*>(context);
    {
        const std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->subscribed_;
    }
    self->changed_.notify_all();
}

void MqttClient::on_message(mosquitto*, void* context, const mosquitto_message* message) {
    auto* self = static_cast<MqttClient*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
    {
        const std::lock_guard<std::mutex> lock(self->mutex_);
        // The message belongs to libmosquitto and is freed after the callback, hence the copies.
        // An empty payload gives empty Bytes.
        self->messages_.push_back(
            {message->topic, Bytes(bytes, bytes + message->payloadlen), message->retain});
    }
    self->changed_.notify_all();
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace nodra::test
