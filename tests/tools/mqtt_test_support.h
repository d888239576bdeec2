// What the bridge's tests need around it: a broker of the test's own (Debian's mosquitto, on a
// free loopback port with a configuration written for it, never the system's service), a
// certificate authority made with openssl, and an MQTT client that records what it receives.
#ifndef NODRA_TESTS_TOOLS_MQTT_TEST_SUPPORT_H
#define NODRA_TESTS_TOOLS_MQTT_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

struct mosquitto;
struct mosquitto_message;

namespace nodra::test {

using Bytes = std::vector<std::uint8_t>;

// A TCP port free on 127.0.0.1 when this returns; 0 when none could be bound.
std::uint16_t free_tcp_port();

// A certificate authority, a certificate for 127.0.0.1 and one for a client that it signed, and a
// second authority that signed nothing of the broker's, made with openssl in `folder`.
struct Certificates {
    std::string ca;          // the authority's certificate
    std::string other_ca;    // an authority the broker's certificate does not come from
    std::string server_cert;
    std::string server_key;
    std::string client_cert;
    std::string client_key;
    std::string problem;     // empty when all were made
};
Certificates make_certificates(const ScratchFolder& folder);

class MqttBroker {
public:
    struct Settings {
        bool persistence = false;  // keeps sessions and queued messages across a restart
        std::string user;          // with a password: no anonymous clients
        std::string password;
        const Certificates* tls = nullptr;  // a TLS listener with this certificate
        bool client_certificates = false;   // with tls: a client must show one the CA signed
    };
    explicit MqttBroker(Settings settings);
    MqttBroker() : MqttBroker(Settings{}) {}
    ~MqttBroker();
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // Starts it (on the same port as before, after a stop) and waits until it takes
    // connections; false, with problem() saying why, when it does not.
    bool start();
    // SIGTERM, as a service manager stops it, and waits for it to end.
    void stop();
    // SIGKILL and wait.
    void kill();
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& problem() const { return problem_; }

private:
    bool launch();

    Settings settings_;
    ScratchFolder folder_{"mqtt"};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string problem_;
};

// An MQTT client of the test's (libmosquitto, its network loop on a thread of its own) that
// records every message it receives.
class MqttClient {
public:
    struct Message {
        std::string topic;
        Bytes payload;
        bool retained;
    };
    // `clean`: no session kept on the broker; without it the broker queues its messages while
    // it is away, also across a broker restart with persistence.
    explicit MqttClient(const std::string& id = "", bool clean = true);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects and waits for the broker's answer.
    bool connect(std::uint16_t port);
    // Subscribes (again after every reconnection) and waits for the acknowledgement.
    bool subscribe(const std::string& filter, int qos = 1);
    bool publish(const std::string& topic, const Bytes& payload, int qos = 1);

    std::vector<Message> messages() const;
    // Waits until `done` holds for the messages received so far, at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    static void on_connect(mosquitto*, void* context, int code);
    static void on_subscribe(mosquitto*, void* context, int mid, int, const int*);
    static void on_message(mosquitto*, void* context, const mosquitto_message* message);

    mosquitto* client_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::vector<std::string> filters_;
    int subscribed_ = 0;  // acknowledgements received
    std::vector<Message> messages_;
};

// The payload as text.
std::string text_of(const Bytes& bytes);

}  // namespace nodra::test

#endif
