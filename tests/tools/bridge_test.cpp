// nodra bridge against a broker of the test's own: frames from several devices on their topics
// with their exact payloads in order, JSON messages and a config file, messages on the send
// topics to a device and those refused, a broker stopped and started again mid-stream, a
// refused login and an untrusted certificate, the will, and a stop with no broker to flush to.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "mqtt_test_support.h"
#include "support/frames.h"
#include "support/udp_peer.h"
#include "tool_test_support.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kBridgeLimitSeconds = 90;  // a hung bridge is killed after this

// A number from a JSON line: "key":N; nothing when the key is not there or holds no number.
std::optional<std::uint64_t> json_number(const std::string& line, const std::string& key) {
    const std::string value = json_field(line, key);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(value);
}

// The line of `text` that holds `part`, or empty.
std::string line_with(const std::string& text, const std::string& part) {
    for (const std::string& line : lines_of(text)) {
        if (line.find(part) != std::string::npos) {
            return line;
        }
    }
    return {};
}

// `nodra bridge ARGUMENTS` as a child whose first line of output is its process id, so that a
// test can signal the bridge itself. Its output is read as it comes, on a thread of its own:
// a bridge whose output nobody read would stop at its next line once the pipe is full.
class BridgeProcess {
public:
    explicit BridgeProcess(const std::string& arguments)
        : child_("sh -c " + quoted("echo $$; exec " + nodra_command("bridge " + arguments)),
                 kBridgeLimitSeconds) {
        pid_ = std::stoi(child_.read_line().value_or("0"));
        reader_ = std::thread([this] {
            while (auto line = child_.read_line()) {
                const std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(*line);
                changed_.notify_all();
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    // A bridge the test left running (it failed early) is killed.
    ~BridgeProcess() {
        signal(SIGKILL);
        finish();
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // The next line of output that holds `part` (after the one the last call returned); empty
    // when the output ended first.
    std::string wait_for(const std::string& part) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            for (; next_ < lines_.size(); ++next_) {
                if (lines_[next_].find(part) != std::string::npos) {
                    return lines_[next_++];
                }
            }
            if (ended_) {
                return {};
            }
            changed_.wait(lock);
        }
    }
    void signal(int number) const {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }
    // Waits for the end; `out` holds all of the output.
    ToolResult finish() {
        if (reader_.joinable()) {
            reader_.join();
        }
        ToolResult result = child_.finish();
        pid_ = 0;  // reaped: the number may be another process's now
        std::string out;
        for (const std::string& line : lines_) {
            out += line + "\n";
        }
        result.out = out + result.out;
        return result;
    }

private:
    ChildProcess child_;
    pid_t pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    bool ended_ = false;
};

class Bridge : public ToolTest {
protected:
    std::string bridge_arguments(const MqttBroker& broker) const {
        return "--port " + port() + " --broker " + broker.address() + " --duration 60s";
    }
};

TEST_F(Bridge, PublishesEveryDevicesFramesOnItsTopicWithExactPayloadsInOrder) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient subscriber;
    ASSERT_TRUE(subscriber.connect(broker.port()));
    ASSERT_TRUE(subscriber.subscribe("nodra/#"));
    BridgeProcess bridge(bridge_arguments(broker));
    ASSERT_NE(bridge.wait_for("connected to the broker at " + broker.address()), "");

    // Three devices, their frames interleaved; each payload names its device and number, and
    // one device sends an empty payload now and then.
    struct Device {
        std::uint32_t ip;
        std::uint16_t command;
        std::string topic;
    };
    const std::vector<Device> devices = {{0x7F000002, 0x1234, "nodra/frames/127.0.0.2/1234"},
                                         {0x7F000003, 0x00ab, "nodra/frames/127.0.0.3/00ab"},
                                         {0x7F000004, 0xfffe, "nodra/frames/127.0.0.4/fffe"}};
    constexpr int kFramesEach = 60;
    std::map<std::string, std::vector<Bytes>> expected;
    {
        std::vector<std::unique_ptr<UdpPeer>> peers;
        for (const Device& device : devices) {
            peers.push_back(std::make_unique<UdpPeer>(device.ip, port_));
            ASSERT_TRUE(peers.back()->ok());
        }
        for (int number = 0; number < kFramesEach; ++number) {
            for (std::size_t d = 0; d < devices.size(); ++d) {
                Bytes payload;
                if (d != 2 || number % 10 != 0) {
                    payload = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(number),
                               0x00, 0xff};
                }
                expected[devices[d].topic].push_back(payload);
                ASSERT_TRUE(peers[d]->send_to(kHostIP, port_, frame_bytes(devices[d].command, payload)));
            }
            pause_for(200us);
        }
    }
    const auto frames_arrived = [&](const std::vector<MqttClient::Message>& messages) {
        return std::count_if(messages.begin(), messages.end(), [](const auto& m) {
                   return m.topic.rfind("nodra/frames/", 0) == 0;
               }) >= kFramesEach * 3;
    };
    EXPECT_TRUE(subscriber.wait_for(frames_arrived));
    bridge.signal(SIGINT);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("frames: taken 180, published 180, dropped 0\n"), std::string::npos)
        << result.err;

    std::map<std::string, std::vector<Bytes>> received;
    std::vector<std::string> statuses;
    for (const MqttClient::Message& message : subscriber.messages()) {
        if (message.topic.rfind("nodra/frames/", 0) == 0) {
            received[message.topic].push_back(message.payload);
        } else if (message.topic == "nodra/status") {
            statuses.push_back(text_of(message.payload));
        }
    }
    EXPECT_EQ(received, expected);
    // Online once connected, offline at the clean stop (which the will would not say).
    ASSERT_TRUE(subscriber.wait_for([](const auto& messages) {
        return !messages.empty() && messages.back().topic == "nodra/status";
    }));
    statuses.clear();
    for (const MqttClient::Message& message : subscriber.messages()) {
        if (message.topic == "nodra/status") {
            statuses.push_back(text_of(message.payload));
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"online", "offline"}));
}

// More frames than MQTT has message ids (65,535), with the bridge's own messages (the status,
// the counters) taking ids between them: every frame is counted once, as published, and
// arrives.
TEST_F(Bridge, CountsEveryFramePastTheWrapOfMessageIds) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    // At QoS 0 with nothing between the frames but the status; at QoS 1 with the counters
    // published between them and every frame acknowledged, which a slow subscriber receives
    // all the same.
    for (const char* options : {"--qos 0 --stats-every 1h", "--qos 1 --stats-every 20ms"}) {
        SCOPED_TRACE(options);
        MqttClient subscriber;
        ASSERT_TRUE(subscriber.connect(broker.port()));
        ASSERT_TRUE(subscriber.subscribe("nodra/frames/#", 1));
        BridgeProcess bridge(bridge_arguments(broker) + " " + options +
                             " --flush-timeout 60s --json");
        ASSERT_NE(bridge.wait_for("\"event\":\"connected\""), "");
        UdpPeer device(kDeviceIP, port_);
        // In rounds well within what the session's receive queue and the broker's queue for a
        // subscriber hold, each sent once the last has arrived, so that a slow machine (or a
        // sanitizer's) loses none of them.
        constexpr std::uint32_t kFrames = 70000;
        constexpr std::uint32_t kRound = 250;
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(device.send_to(kHostIP, port_,
                                       frame_bytes(0x1234, {static_cast<std::uint8_t>(i >> 16),
                                                            static_cast<std::uint8_t>(i >> 8),
                                                            static_cast<std::uint8_t>(i)})));
            const bool round_done = (i + 1) % kRound == 0;
            if (round_done && !subscriber.wait_for([i](const auto& messages) {
                    return messages.size() >= i + 1;
                })) {
                ADD_FAILURE() << "frame " << i << " did not arrive; the bridge's counts follow";
                break;
            }
        }
        bridge.signal(SIGTERM);
        const ToolResult result = bridge.finish();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::string summary = line_with(result.out, "\"event\":\"summary\"");
        const std::uint64_t taken = json_number(summary, "taken").value_or(0);
        EXPECT_EQ(taken, kFrames) << summary;
        EXPECT_EQ(json_number(summary, "published"), taken) << summary;
        EXPECT_EQ(json_number(summary, "dropped"), 0u) << summary;
        EXPECT_TRUE(subscriber.wait_for([taken](const auto& messages) { return messages.size() >= taken; }));
        EXPECT_EQ(subscriber.messages().size(), taken);
    }
}

// The same bridge from options and from a config file with the same keys: JSON messages on
// another prefix, at QoS 0, with JSON Lines on standard output.
class BridgeConfig : public Bridge, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeConfig, JsonMessagesOnThePrefixGiven) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient subscriber;
    ASSERT_TRUE(subscriber.connect(broker.port()));
    ASSERT_TRUE(subscriber.subscribe("plant/a/#"));
    const bool from_file = GetParam();
    ScratchFolder folder;
    const std::string options = "port = " + port() + "\nbroker = \"" + broker.address() +
                                "\"\ntopic-prefix = plant/a\nformat = json\nqos = 0\n"
                                "json = true\nduration = 60s\n";
    BridgeProcess bridge(from_file ? "--config " + folder.write("bridge.conf", options)
                                   : "--port " + port() + " --broker " + broker.address() +
                                         " --topic-prefix plant/a --format json --qos 0 --json "
                                         "--duration 60s");
    const std::string connected = bridge.wait_for("\"event\":\"connected\"");
    ASSERT_NE(connected, "");
    EXPECT_NE(connected.find("\"broker\":\"" + broker.address() + "\""), std::string::npos);

    UdpPeer device(0x7F000005, port_);
    ASSERT_TRUE(device.send_to(kHostIP, port_, frame_bytes(0x0102, {0x0a, 0x00, 0x01, 0x02})));
    ASSERT_TRUE(subscriber.wait_for([](const auto& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [](const auto& m) { return m.topic == "plant/a/frames/127.0.0.5/0102"; });
    }));
    bridge.signal(SIGTERM);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::string frame;
    for (const MqttClient::Message& message : subscriber.messages()) {
        if (message.topic == "plant/a/frames/127.0.0.5/0102") {
            frame = text_of(message.payload);
        }
    }
    // The fields of nodra host's frame event, in its order.
    EXPECT_TRUE(std::regex_match(
        frame, std::regex("\\{\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z\",\"event\":"
                          "\"frame\",\"command\":258,\"length\":4,\"payload\":\"0a000102\","
                          "\"local_ip\":\"127.0.0.1\",\"source_ip\":\"127.0.0.5\",\"source_port\":" +
                          port() + "\\}")))
        << frame;
    const std::string summary = line_with(result.out, "\"event\":\"summary\"");
    EXPECT_EQ(json_number(summary, "taken"), 1u) << result.out;
    EXPECT_EQ(json_number(summary, "published"), 1u) << result.out;
    for (const std::string& line : lines_of(result.out)) {
        EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(OptionsOrFile, BridgeConfig, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ConfigFile" : "Options"; });

TEST_F(Bridge, ConfigFileGivesWayToTheCommandLineAndRefusesWhatItDoesNotKnow) {
    ScratchFolder folder;
    const std::string unknown = folder.write("unknown.conf", "port = " + port() + "\ncolour = red\n");
    const ToolResult refused = run_tool(nodra_command("bridge --config " + unknown));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(lines_of(refused.err).at(0),
              "nodra bridge: --config " + unknown + ": unknown key 'colour'");

    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient subscriber;
    ASSERT_TRUE(subscriber.connect(broker.port()));
    ASSERT_TRUE(subscriber.subscribe("#"));
    const std::string conf = folder.write(
        "bridge.conf", "port = " + port() + "\nbroker = " + broker.address() +
                           "\ntopic-prefix = from-file\nduration = 60s\n");
    BridgeProcess bridge("--config " + conf + " --topic-prefix from-command-line");
    ASSERT_NE(bridge.wait_for("connected"), "");
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.finish().exit_code, 0);
    ASSERT_TRUE(subscriber.wait_for([](const auto& messages) {
        return std::any_of(messages.begin(), messages.end(),
                           [](const auto& m) { return m.topic == "from-command-line/status"; });
    }));
    for (const MqttClient::Message& message : subscriber.messages()) {
        EXPECT_EQ(message.topic.rfind("from-file", 0), std::string::npos) << message.topic;
    }

    // The config the service is installed with is taken as it is.
    const ToolResult shipped = run_tool(nodra_command("bridge --config " + quoted(NODRA_BRIDGE_CONF) +
                                                      " --port " + port() + " --broker " +
                                                      broker.address() + " --duration 100ms"));
    EXPECT_EQ(shipped.exit_code, 0) << shipped.err;
}

TEST_F(Bridge, SendsTheMessagesOfSendTopicsToTheDeviceAndRefusesTheOthers) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient client;
    ASSERT_TRUE(client.connect(broker.port()));
    UdpPeer device(kDeviceIP, port_);
    ASSERT_TRUE(device.ok());
    // The high byte makes 0.0.0.2 the device at 127.0.0.2, as every send of the tools does.
    BridgeProcess bridge(bridge_arguments(broker) + " --high 7f --json");
    ASSERT_NE(bridge.wait_for("\"event\":\"connected\""), "");

    const Bytes payload = {0x0a, 0x00, 0x01, 0x02};
    ASSERT_TRUE(client.publish("nodra/send/0.0.0.2/0101", payload));
    const auto datagram = device.receive(20s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, frame_bytes(0x0101, payload));
    EXPECT_EQ(datagram->source_ip, kHostIP);
    EXPECT_EQ(datagram->source_port, port_);

    struct Refusal {
        const char* topic;
        std::size_t bytes;
        const char* why;
    };
    const std::vector<Refusal> refusals = {
        {"nodra/send/0.0.0.2", 1, "the topic is not nodra/send/DEVICE/CMD"},
        {"nodra/send/0.0.0.2/0101/more", 1, "the topic is not nodra/send/DEVICE/CMD"},
        {"nodra/send/0.0.2/0101", 1, "'0.0.2' is not a device address (a.b.c.d)"},
        {"nodra/send/0.0.0.2/101", 1, "'101' is not a command (four hex digits)"},
        {"nodra/send/0.0.0.2/0x01", 1, "'0x01' is not a command (four hex digits)"},
        {"nodra/send/0.0.0.2/0101", 65536, "the payload has 65536 bytes, a frame carries at most 65535"},
    };
    for (const Refusal& refusal : refusals) {
        ASSERT_TRUE(client.publish(refusal.topic, Bytes(refusal.bytes, 0x55)));
    }
    // A last good one: once it has arrived, every refusal before it has been handled.
    ASSERT_TRUE(client.publish("nodra/send/0.0.0.2/abcd", {}));
    const auto last = device.receive(20s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytes, frame_bytes(0xabcd, {}));
    bridge.signal(SIGINT);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_FALSE(device.receive(100ms)) << "a refused message reached the device";

    const auto errors = lines_of(result.err);
    std::vector<std::string> events;
    for (const std::string& line : lines_of(result.out)) {
        if (line.find("\"event\":\"refused\"") != std::string::npos) {
            events.push_back(line.substr(line.find("\"topic\"")));
        }
    }
    ASSERT_EQ(events.size(), refusals.size()) << result.out;
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        ASSERT_LT(i, errors.size()) << result.err;
        EXPECT_EQ(errors[i], std::string("nodra bridge: refused the message on ") +
                                 refusals[i].topic + ": " + refusals[i].why);
        EXPECT_EQ(events[i], std::string("\"topic\":\"") + refusals[i].topic + "\",\"error\":\"" +
                                 refusals[i].why + "\",\"bytes\":" +
                                 std::to_string(refusals[i].bytes) + "}");
    }
    const std::string sent = line_with(result.out, "\"event\":\"sent\"");
    EXPECT_NE(sent.find("\"command\":257,\"destination_ip\":\"127.0.0.2\",\"destination_port\":" +
                        port() + ",\"topic\":\"nodra/send/0.0.0.2/0101\",\"bytes\":11"),
              std::string::npos)
        << result.out;
    const std::string summary = line_with(result.out, "\"event\":\"summary\"");
    EXPECT_EQ(json_number(summary, "refused"), refusals.size()) << summary;
    EXPECT_EQ(json_number(summary, "sent"), 2u) << summary;
    EXPECT_NE(result.err.find("sends: sent 2, refused 6, failed 0"), std::string::npos) << result.err;
}

// The broker goes away in the middle of a stream and comes back: the bridge says so once,
// reconnects, and every frame it took either arrives or is counted as dropped. The broker keeps
// the subscriber's session across its restart, so that what the bridge publishes before the
// subscriber is back still reaches it; frames arrive at least once (QoS 1), so they are counted
// by their number.
TEST_F(Bridge, BrokerRestartMidStreamLosesNoFrameItDidNotCount) {
    MqttBroker broker(MqttBroker::Settings{true, "", "", nullptr});
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient subscriber("nodra-test-subscriber", false);
    ASSERT_TRUE(subscriber.connect(broker.port()));
    ASSERT_TRUE(subscriber.subscribe("nodra/frames/#"));
    BridgeProcess bridge(bridge_arguments(broker) +
                         " --qos 1 --queue 300 --backoff-max 500ms --flush-timeout 30s --json");
    ASSERT_NE(bridge.wait_for("\"event\":\"connected\""), "");

    UdpPeer device(kDeviceIP, port_);
    ASSERT_TRUE(device.ok());
    std::uint32_t sent = 0;
    const auto send_some = [&](std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i, ++sent) {
            ASSERT_TRUE(device.send_to(kHostIP, port_, numbered_frame(0x1234, sent)));
            pause_for(200us);
        }
    };
    send_some(500);
    broker.stop();
    const std::string lost = bridge.wait_for("\"event\":\"disconnected\"");
    ASSERT_NE(lost, "");
    // More than the queue holds while the broker is away: the oldest go.
    send_some(1000);
    ASSERT_TRUE(broker.start()) << broker.problem();
    const std::string back = bridge.wait_for("\"event\":\"connected\"");
    ASSERT_NE(back, "");
    EXPECT_EQ(json_number(back, "reconnects"), 1u) << back;
    send_some(500);
    bridge.signal(SIGTERM);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;

    const std::string summary = line_with(result.out, "\"event\":\"summary\"");
    ASSERT_NE(summary, "") << result.out;
    const std::uint64_t taken = json_number(summary, "taken").value_or(0);
    const std::uint64_t dropped = json_number(summary, "dropped").value_or(0);
    EXPECT_EQ(json_number(summary, "reconnects"), 1u) << summary;
    EXPECT_GT(dropped, 0u) << summary;
    EXPECT_LE(taken, sent);
    EXPECT_GT(taken, 1000u) << summary;
    std::set<std::string> arrived;
    subscriber.wait_for([&](const std::vector<MqttClient::Message>& messages) {
        arrived.clear();
        for (const MqttClient::Message& message : messages) {
            arrived.insert(text_of(message.payload));
        }
        return arrived.size() + dropped >= taken;
    });
    EXPECT_EQ(arrived.size() + dropped, taken) << summary;
    // One line for the outage, however many attempts it took.
    std::size_t outage_lines = 0;
    for (const std::string& line : lines_of(result.err)) {
        outage_lines += line.find("lost the broker at " + broker.address()) != std::string::npos;
    }
    EXPECT_EQ(outage_lines, 1u) << result.err;
    EXPECT_NE(result.err.find("the queue is full (300 frames): dropping the oldest"), std::string::npos)
        << result.err;
}

// A login the broker refuses, a certificate the bridge does not trust and a client certificate
// not shown where the broker asks for one: one line each and their own exit status; the right
// password (from a file and from the environment), the right authority and the bridge's own
// certificate connect.
TEST_F(Bridge, RefusedLoginAndUntrustedCertificateEachEndWithOneLineAndTheirStatus) {
    ScratchFolder folder;
    const Certificates certificates = make_certificates(folder);
    ASSERT_EQ(certificates.problem, "");
    MqttBroker login_broker(MqttBroker::Settings{false, "plant", "s3cret pass", nullptr});
    ASSERT_TRUE(login_broker.start()) << login_broker.problem();
    MqttBroker tls_broker(MqttBroker::Settings{false, "", "", &certificates});
    ASSERT_TRUE(tls_broker.start()) << tls_broker.problem();
    MqttBroker client_cert_broker(MqttBroker::Settings{false, "", "", &certificates, true});
    ASSERT_TRUE(client_cert_broker.start()) << client_cert_broker.problem();
    const std::string wrong = folder.write("wrong-password", "not it\n");
    const std::string right = folder.write("password", "s3cret pass\n");

    struct Case {
        std::string arguments;
        int status;
        std::string line;  // the one line on standard error (up to a * when it ends in one);
                           // empty: it connects
    };
    const std::string login = "--broker " + login_broker.address() + " --username plant ";
    const std::string tls = "--broker " + tls_broker.address() + " --cafile ";
    const std::string client_cert =
        "--broker " + client_cert_broker.address() + " --cafile " + certificates.ca;
    const std::vector<Case> cases = {
        {login + "--password-file " + wrong, 3,
         "nodra bridge: the broker at " + login_broker.address() +
             " refused the login: not authorised (see --username and --password-file)"},
        {login, 3,
         "nodra bridge: the broker at " + login_broker.address() +
             " refused the login: not authorised (see --username and --password-file)"},
        {tls + certificates.other_ca, 4,
         "nodra bridge: TLS with the broker at " + tls_broker.address() +
             " failed: certificate verify failed (see --cafile, --cert and --key)"},
        // A broker that asks for the bridge's own certificate, and is not shown one.
        // The broker's alert comes after the handshake with TLS 1.3; what TLS says of it
        // depends on when the bridge reads it.
        {client_cert, 4,
         "nodra bridge: TLS with the broker at " + client_cert_broker.address() + " failed: *"},
        {login + "--password-file " + right, 0, ""},
        {"PASSWORD_IN_ENVIRONMENT " + login, 0, ""},
        {tls + certificates.ca, 0, ""},
        {client_cert + " --cert " + certificates.client_cert + " --key " + certificates.client_key,
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string command = c.arguments;
        std::string environment;
        const std::string marker = "PASSWORD_IN_ENVIRONMENT ";
        if (command.rfind(marker, 0) == 0) {
            environment = "env NODRA_BRIDGE_PASSWORD=" + quoted("s3cret pass") + " ";
            command = command.substr(marker.size());
        }
        ChildProcess bridge(environment + nodra_command("bridge --port " + port() + " " + command +
                                                        " --duration 60s"),
                            kBridgeLimitSeconds);
        std::vector<std::string> out;
        while (auto line = bridge.read_line()) {
            out.push_back(without_time(*line));
            if (line->find(" connected to the broker at ") != std::string::npos) {
                bridge.interrupt();
            }
        }
        const ToolResult result = bridge.finish();
        EXPECT_EQ(result.exit_code, c.status) << result.err;
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "session open on 127.0.0.1:" + port());
        if (c.status != 0) {
            const std::size_t star = c.line.find('*');
            if (star == std::string::npos) {
                EXPECT_EQ(result.err, c.line + "\n");
            } else {
                EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
                EXPECT_EQ(result.err.rfind(c.line.substr(0, star), 0), 0u) << result.err;
                EXPECT_NE(result.err.find(" (see --cafile, --cert and --key)\n"), std::string::npos)
                    << result.err;
            }
            EXPECT_EQ(out.size(), 1u);
        } else {
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ(out[1].rfind("connected to the broker at ", 0), 0u) << out[1];
        }
    }
}

TEST_F(Bridge, WillSaysOfflineWhenTheBridgeIsKilled) {
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    MqttClient subscriber;
    ASSERT_TRUE(subscriber.connect(broker.port()));
    ASSERT_TRUE(subscriber.subscribe("nodra/status"));
    BridgeProcess bridge(bridge_arguments(broker));
    ASSERT_NE(bridge.wait_for("connected"), "");
    const auto last_status = [](const std::vector<MqttClient::Message>& messages, const char* text) {
        return !messages.empty() && text_of(messages.back().payload) == text;
    };
    ASSERT_TRUE(subscriber.wait_for([&](const auto& messages) { return last_status(messages, "online"); }));
    bridge.signal(SIGKILL);
    bridge.finish();
    EXPECT_TRUE(subscriber.wait_for([&](const auto& messages) { return last_status(messages, "offline"); }));
    // Retained: a client that comes later is told too.
    MqttClient later;
    ASSERT_TRUE(later.connect(broker.port()));
    ASSERT_TRUE(later.subscribe("nodra/status"));
    EXPECT_TRUE(later.wait_for([](const auto& messages) {
        return !messages.empty() && messages.back().retained && text_of(messages.back().payload) == "offline";
    }));
}

// With no broker at all, frames wait in the queue; a stop gives them the flush time and then
// counts them as dropped.
TEST_F(Bridge, StopWithoutABrokerEndsWithinTheFlushTimeAndCountsTheQueueAsDropped) {
    BridgeProcess bridge("--port " + port() + " --broker 127.0.0.1:" + std::to_string(free_tcp_port()) +
                         " --flush-timeout 300ms --stats-every 50ms --json --duration 60s");
    ASSERT_NE(bridge.wait_for("\"event\":\"disconnected\""), "");
    UdpPeer device(kDeviceIP, port_);
    for (std::uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(device.send_to(kHostIP, port_, frame_bytes(0x1234, {i})));
    }
    ASSERT_NE(bridge.wait_for("\"taken\":5,"), "");
    bridge.signal(SIGTERM);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string summary = line_with(result.out, "\"event\":\"summary\"");
    EXPECT_EQ(json_number(summary, "taken"), 5u) << summary;
    EXPECT_EQ(json_number(summary, "dropped_at_stop"), 5u) << summary;
    EXPECT_EQ(json_number(summary, "published"), 0u) << summary;
    EXPECT_EQ(lines_of(result.err).at(0).rfind("nodra bridge: cannot reach the broker at 127.0.0.1:", 0), 0u)
        << result.err;
}

// The Python consumer of examples/, on paho-mqtt: it sees the device's frames and answers one
// through the send topic, which the bridge sends to the device.
TEST_F(Bridge, PythonConsumerExampleAnswersADeviceThroughTheSendTopic) {
    // The first python3 on PATH may be a pyenv or virtualenv interpreter without Debian's
    // packages.
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
        if (run_tool(std::string(candidate) + " -c 'import paho.mqtt.client'").exit_code == 0) {
            python = candidate;
            break;
        }
    }
    ASSERT_NE(python, "") << "no python3 that imports paho.mqtt: apt-get install python3-paho-mqtt";
    MqttBroker broker;
    ASSERT_TRUE(broker.start()) << broker.problem();
    BridgeProcess bridge(bridge_arguments(broker));
    ASSERT_NE(bridge.wait_for("connected"), "");
    ChildProcess consumer(python + " " + quoted(NODRA_MQTT_CONSUMER) + " --broker " +
                              broker.address() +
                              " --answer 0001 --with 0080 --payload 7f000002 --count 2 --timeout 60",
                          kBridgeLimitSeconds);
    std::vector<std::string> lines;
    while (auto line = consumer.read_line()) {
        lines.push_back(*line);
        if (*line == "subscribed") {
            break;
        }
    }
    ASSERT_EQ(lines.back(), "subscribed");
    UdpPeer device(kDeviceIP, port_);
    ASSERT_TRUE(device.send_to(kHostIP, port_, frame_bytes(0x1234, {0x01, 0x02})));
    ASSERT_TRUE(device.send_to(kHostIP, port_, frame_bytes(0x0001, {0x7f, 0x00, 0x00, 0x02})));
    const auto answer = device.receive(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, frame_bytes(0x0080, {0x7f, 0x00, 0x00, 0x02}));
    const ToolResult consumed = consumer.finish();
    EXPECT_EQ(consumed.exit_code, 0) << consumed.err;
    // The retained status comes first or right after the subscriptions are in place.
    for (const std::string& line : lines_of(consumed.out)) {
        lines.push_back(line);
    }
    const auto status = std::find(lines.begin(), lines.end(), "bridge online");
    EXPECT_NE(status, lines.end());
    std::vector<std::string> frames;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(frames), [](const std::string& line) {
        return line != "bridge online" && line != "subscribed";
    });
    EXPECT_EQ(frames,
              (std::vector<std::string>{"frame from 127.0.0.2: command 0x1234, payload 0102",
                                        "frame from 127.0.0.2: command 0x0001, payload 7f000002",
                                        "answered 127.0.0.2 with command 0x0080"}));
    bridge.signal(SIGINT);
    const ToolResult result = bridge.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("sends: sent 1, refused 0, failed 0"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace nodra::test
