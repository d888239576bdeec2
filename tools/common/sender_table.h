// What each sender (address and port) sent, for the per-device figures of nodra host and nodra
// monitor: frames by command, rejected datagrams by the rule that rejected them, and when it
// was first and last heard. Any thread may count while another prints.
#ifndef NODRA_TOOLS_SENDER_TABLE_H
#define NODRA_TOOLS_SENDER_TABLE_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame_text.h"
#include "output.h"

namespace nodra::tools {

class SenderTable {
public:
    // Without `counts_rejections` (a host on the library, which drops a rejected datagram
    // without saying who sent it) the figures leave rejections out.
    explicit SenderTable(bool counts_rejections) : counts_rejections_(counts_rejections) {}

    // A datagram from ip:port with its verdict; `command` counts for a frame.
    void count(std::uint32_t ip, std::uint16_t port, Verdict verdict, std::uint16_t command,
               WallClock::time_point when);

    // One line a sender, in the order of their addresses: "127.0.0.2:40000: frames 3 (command
    // 0x1234: 3), rejected 1 (checksum does not match: 1), first 14:03:27.101, last
    // 14:03:29.101".
    std::vector<std::string> lines() const;
    // One "stats" event a sender: "source_ip", "source_port", "frames", "commands" (frames by
    // command, "0x1234": 3), "rejected" and "reasons" (by the library's counter), "first_seen"
    // and "last_seen".
    std::vector<std::string> json_events(WallClock::time_point now) const;

    // The figures on standard output: the events with `json`, or the lines after the time.
    void print(bool json) const;
    // The lines on standard error, indented under a summary.
    void print_indented() const;
    bool empty() const;
    // The frames of every sender by command.
    std::map<std::uint16_t, std::uint64_t> frames_by_command() const;

private:
    struct Figures {
        std::map<std::uint16_t, std::uint64_t> frames_by_command;
        VerdictCounts by_verdict{};
        WallClock::time_point first;
        WallClock::time_point last;
    };
    using Sender = std::pair<std::uint32_t, std::uint16_t>;

    const bool counts_rejections_;
    mutable std::mutex mutex_;
    std::map<Sender, Figures> senders_;
};

}  // namespace nodra::tools

#endif
