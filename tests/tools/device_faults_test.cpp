// nodra device with injected faults against nodra host: the host's counters account for every
// fault the device says it injected, and the same seed gives the same faults.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tool_test_support.h"

namespace nodra::test {
namespace {

// Frames sent in each run; the expected counts below are worked out from it.
constexpr int kFrames = 40;

// The numbers of a JSON line, by key (nested objects flattened: "injected" counts by kind).
std::map<std::string, std::uint64_t> numbers_of(const std::string& line) {
    std::map<std::string, std::uint64_t> numbers;
    // Goes from one quoted string to the next. A string followed by a colon is a key; any other is
    // a value and is passed over. In {"event":"stats","frames":40} only frames is kept, with 40.
    for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at + 1)) {
        const std::size_t end = line.find('"', at + 1);
        if (end == std::string::npos || end + 1 >= line.size() || line[end + 1] != ':') {
            at = end;
            continue;
        }
        const std::string key = line.substr(at + 1, end - at - 1);
        const std::size_t value = end + 2;
        // A value that starts with a quote or a brace is not stored, but the walk goes on into a
        // nested object and picks up its keys.
        if (value < line.size() && std::isdigit(static_cast<unsigned char>(line[value]))) {
            // stoull stops at the first character that is not a digit. A key that appears twice
            // keeps its later number.
            numbers[key] = std::stoull(line.substr(value));
        }
        at = end;
    }
    return numbers;
}

// The line of the event, the last one when there are several.
std::string event_line(const std::string& out, const std::string& event) {
    std::string found;
    for (const std::string& line : lines_of(out)) {
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos) {
            found = line;
        }
    }
    return found;
}

using Counts = std::map<std::string, std::uint64_t>;

class DeviceFaults : public ToolTest {
protected:
    // kFrames frames from one device with the faults, every 2 ms, for as many as a loaded
    // machine lets it send in its time: the checks count from what it did send.
    ToolResult run_device(const std::string& faults) const {
        return tool("device --send 1234 010203 --count " + std::to_string(kFrames) +
                    " --every 2ms --seconds 1500ms --json " + faults);
    }
};

// The counters of `nodra host --json --stats` once they count `datagrams`, which it prints every
// second; the host is then ended. Empty when it ended first.
Counts host_counters_at(ChildProcess& host, std::uint64_t datagrams) {
    Counts counts;
    while (counts["datagrams"] != datagrams) {
        const auto line = host.read_line();
        if (!line) {
            ADD_FAILURE() << "the host ended before it took every datagram";
            return {};
        }
        if (line->find("\"event\":\"stats\"") != std::string::npos) {
            counts = numbers_of(*line);
        }
    }
    host.interrupt();
    EXPECT_EQ(host.finish().exit_code, 0);
    return counts;
}

struct Case {
    const char* faults;
    const char* kind;  // the fault that must have been injected
    // What the host must have counted, from what the device sent (`sent`: datagrams, after
    // the faults) and injected.
    std::function<void(std::uint64_t sent, const Counts& injected, const Counts& host)> check;
};

const Case kCases[] = {
    {"--loss 25%", "lost",
     [](std::uint64_t sent, const Counts&, const Counts& host) {
         EXPECT_EQ(host.at("frames"), sent);
     }},
    {"--duplicate 25%", "duplicated",
     [](std::uint64_t sent, const Counts& injected, const Counts& host) {
         EXPECT_EQ(host.at("frames"), sent);
         EXPECT_LT(injected.at("duplicated"), sent);
     }},
    {"--corrupt 60%", "bad_checksum",
     [](std::uint64_t sent, const Counts& injected, const Counts& host) {
         EXPECT_EQ(host.at("rejected_checksum"), injected.at("bad_checksum"));
         EXPECT_EQ(host.at("rejected_length"), injected.at("bad_length"));
         EXPECT_EQ(host.at("rejected_delimiters"),
                   injected.at("bad_start") + injected.at("bad_end"));
         EXPECT_EQ(host.at("frames"), sent - injected.at("bad_checksum") -
                                          injected.at("bad_length") - injected.at("bad_start") -
                                          injected.at("bad_end"));
     }},
    {"--truncate 30%", "truncated",
     [](std::uint64_t sent, const Counts& injected, const Counts& host) {
         EXPECT_EQ(host.at("rejected_short") + host.at("rejected_length"),
                   injected.at("truncated"));
         EXPECT_EQ(host.at("frames"), sent - injected.at("truncated"));
     }},
    {"--reorder 30%", "reordered",
     [](std::uint64_t sent, const Counts&, const Counts& host) {
         EXPECT_EQ(host.at("frames"), sent);
     }},
    {"--delay 20ms --jitter 10ms", "delayed",
     [](std::uint64_t sent, const Counts& injected, const Counts& host) {
         EXPECT_EQ(injected.at("delayed"), sent);
         EXPECT_EQ(host.at("frames"), sent);
     }},
};

TEST_F(DeviceFaults, TheHostCountsEveryInjectedFault) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.faults);
        std::string opened;
        const auto host = start_host("--json --stats --port " + port(), opened);
        ASSERT_NE(opened.find("\"event\":\"open\""), std::string::npos) << opened;
        const ToolResult device = run_device(std::string("--seed 7 ") + c.faults);
        ASSERT_EQ(device.exit_code, 0) << device.err;
        const std::string summary = event_line(device.out, "summary");
        ASSERT_NE(summary, "") << device.out;
        const Counts injected = numbers_of(summary.substr(summary.find("\"injected\"")));
        const Counts sent = numbers_of(summary);
        EXPECT_GT(injected.at(c.kind), 0u);
        const Counts counts = host_counters_at(*host, sent.at("sent"));
        ASSERT_FALSE(counts.empty());
        c.check(sent.at("sent"), injected, counts);
        EXPECT_NE(device.err.find("faults injected (seed 7): "), std::string::npos) << device.err;
    }
}

// Every fault at once: frames both duplicated and corrupted or truncated, reordered and
// delayed. What the device says the host must count is what the host counted, counter by
// counter.
TEST_F(DeviceFaults, TheHostCountsWhatTheDeviceSaysItMustWhenFaultsCombine) {
    std::string opened;
    const auto host = start_host("--json --stats --port " + port(), opened);
    ASSERT_NE(opened.find("\"event\":\"open\""), std::string::npos) << opened;
    const ToolResult device =
        tool("device --send 1234 010203 --count 300 --every 1ms --json --seed 3 --loss 10% "
             "--duplicate 30% --corrupt 15% --truncate 15% --reorder 10% --delay 2ms --jitter 1ms");
    ASSERT_EQ(device.exit_code, 0) << device.err;
    const std::string summary = event_line(device.out, "summary");
    const Counts injected =
        numbers_of(summary.substr(summary.find("\"injected\""),
                                  summary.find("\"host_counts\"") - summary.find("\"injected\"")));
    const Counts expected = numbers_of(summary.substr(summary.find("\"host_counts\"")));
    // The seed gives every kind of fault, and frames that are both duplicated and broken.
    for (const char* kind : {"lost", "duplicated", "bad_checksum", "bad_length", "bad_start",
                             "bad_end", "truncated", "reordered"}) {
        EXPECT_GT(injected.at(kind), 0u) << kind;
    }
    const std::uint64_t broken = injected.at("bad_checksum") + injected.at("bad_length") +
                                 injected.at("bad_start") + injected.at("bad_end") +
                                 injected.at("truncated");
    const std::uint64_t rejected = expected.at("rejected_short") + expected.at("rejected_length") +
                                   expected.at("rejected_delimiters") +
                                   expected.at("rejected_checksum");
    EXPECT_GT(rejected, broken) << "no broken frame was also duplicated";
    EXPECT_EQ(expected.at("datagrams"), 300 - injected.at("lost") + injected.at("duplicated"));
    const Counts counts = host_counters_at(*host, expected.at("datagrams"));
    ASSERT_FALSE(counts.empty());
    for (const char* counter : {"frames", "rejected_short", "rejected_length",
                                "rejected_delimiters", "rejected_checksum", "oversized", "empty"}) {
        EXPECT_EQ(counts.at(counter), expected.at(counter)) << counter;
    }
    EXPECT_NE(device.err.find("nodra device: the host's counters should show datagrams " +
                              std::to_string(expected.at("datagrams")) + ", frames " +
                              std::to_string(expected.at("frames")) + ", "),
              std::string::npos)
        << device.err;
}

TEST_F(DeviceFaults, TheSameSeedGivesTheSameFaults) {
    std::string opened;
    // One host takes all three runs; its counters are not looked at, only what the device reports.
    const auto host = start_host("--port " + port(), opened);
    const auto faults_of = [this](const std::string& seed) {
        const ToolResult device = run_device("--loss 10% --duplicate 10% --corrupt 10% "
                                             "--truncate 10% --reorder 10% --seed " + seed);
        EXPECT_EQ(device.exit_code, 0) << device.err;
        std::vector<std::string> faults;
        for (const std::string& line : lines_of(device.out)) {
            if (line.find("\"event\":\"fault\"") != std::string::npos) {
                // Keeps the line from its fault key on, so nothing before that key can make two
                // equal runs differ. The search skips the "fault" in the event field, which has no
                // colon after it.
                faults.push_back(line.substr(line.find("\"fault\":")));
            }
        }
        return faults;
    };
    const std::vector<std::string> first = faults_of("11");
    // Makes sure the comparison below is not between two empty lists.
    EXPECT_GT(first.size(), 5u);
    EXPECT_EQ(faults_of("11"), first);
    // Another seed must give other faults, or the equality above would also hold for a device that
    // ignores its seed.
    EXPECT_NE(faults_of("12"), first);
    host->interrupt();
    EXPECT_EQ(host->finish().exit_code, 0);
}

// Many devices need a socket each: a soft open-files limit below that is raised, and said so.
TEST_F(DeviceFaults, ManyDevicesRaiseTheOpenFilesLimitTheyNeed) {
    // ulimit is built into the shell and timeout can only start a program, so it needs a shell of
    // its own.
    const ToolResult hard = run_tool("sh -c 'ulimit -Hn'");
    // The text "unlimited" is tested first because stoul would throw on it. The bound of 400
    // leaves some room above the 364 files expected below.
    if (hard.out != "unlimited\n" && std::stoul(hard.out) < 400) {
        GTEST_SKIP() << "the hard open-files limit is " << hard.out;
    }
    // The soft limit is lowered in the inner shell and inherited by the tool, so the test process
    // keeps its own. quoted makes the whole line one word, whatever quotes the command already
    // holds.
    const ToolResult result = run_tool(
        "sh -c " + quoted("ulimit -Sn 64 && " +
                          nodra_command("device --port " + port() +
                                        " --devices 300 --seconds 100ms --json")),
        kToolLimitSeconds);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // 364 is the 64 set above plus one for each of the 300 devices.
    EXPECT_EQ(lines_of(result.err).at(0),
              "nodra device: raised the open-files limit from 64 to 364 for 300 devices");
    EXPECT_NE(event_line(result.out, "summary").find("\"devices\":300"), std::string::npos);
}

}  // namespace
}  // namespace nodra::test
