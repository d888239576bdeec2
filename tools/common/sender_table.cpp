/*
 * Keeps running figures for each sender, an address and port pair, behind one mutex. count() makes
 * or updates a sender's entry as datagrams arrive, and the reports walk the same map, so senders
 * come out by address and then port. The two printers take no lock of their own: they get finished
 * strings from lines() or json_events() and write them with the mutex released, so slow output
 * does not hold up counting.
 */
#include "sender_table.h"

namespace nodra::tools {
namespace {

// The rejections are every verdict after the first.
static_assert(static_cast<int>(Verdict::kAccepted) == 0, "frames come first");

std::uint64_t frames_of(const std::map<std::uint16_t, std::uint64_t>& by_command) {
    std::uint64_t frames = 0;
    for (const auto& [command, count] : by_command) {
        frames += count;
    }
    return frames;
}

}  // namespace

void SenderTable::count(std::uint32_t ip, std::uint16_t port, Verdict verdict,
                        std::uint16_t command, WallClock::time_point when) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A new sender starts with its counts at zero. `first` is set only then, so later datagrams
    // move `last` alone.
    auto [entry, added] = senders_.try_emplace({ip, port});
    Figures& figures = entry->second;
    if (added) {
        figures.first = when;
    }
    figures.last = when;
    // The verdict is the index: accepted datagrams land in slot 0, rejections in the slots after
    // it.
    ++figures.by_verdict[static_cast<std::size_t>(verdict)];
    if (verdict == Verdict::kAccepted) {
        ++figures.frames_by_command[command];
    }
}

std::vector<std::string> SenderTable::lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& [sender, figures] : senders_) {
        std::vector<std::string> commands;
        for (const auto& [command, count] : figures.frames_by_command) {
            commands.push_back(command_text(command) + ": " + std::to_string(count));
        }
        // The total is summed from the same map as the list beside it, so 3 frames of one command
        // and 2 of another read as 5.
        std::string line = address_text(sender.first, sender.second) + ": frames " +
                           std::to_string(frames_of(figures.frames_by_command)) + listed(commands);
        if (counts_rejections_) {
            line += ", " + rejected_text(figures.by_verdict);
        }
        lines.push_back(line + ", first " + clock_text(figures.first) + ", last " +
                        clock_text(figures.last));
    }
    return lines;
}

std::vector<std::string> SenderTable::json_events(WallClock::time_point now) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> events;
    for (const auto& [sender, figures] : senders_) {
        JsonObject commands;
        for (const auto& [command, count] : figures.frames_by_command) {
            commands.add("0x" + command_digits(command), count);
        }
        JsonObject event = json_event(now, "stats");
        event.add("source_ip", ipv4_text(sender.first))
            .add("source_port", std::uint64_t{sender.second})
            .add("frames", frames_of(figures.frames_by_command))
            .add_object("commands", commands);
        if (counts_rejections_) {
            JsonObject reasons;
            std::uint64_t rejected = 0;
            // Starts at 1 to leave out accepted datagrams. A reason is added even when its count
            // is 0, so the events share the same keys.
            for (std::size_t verdict = 1; verdict < kVerdictKinds; ++verdict) {
                rejected += figures.by_verdict[verdict];
                reasons.add(verdict_counter(static_cast<Verdict>(verdict)),
                            figures.by_verdict[verdict]);
            }
            event.add("rejected", rejected).add_object("reasons", reasons);
        }
        events.push_back(event.add("first_seen", utc_text(figures.first))
                             .add("last_seen", utc_text(figures.last))
                             .text());
    }
    return events;
}

void SenderTable::print(bool json) const {
    const auto now = WallClock::now();
    if (json) {
        // mutex_ must not be held here: json_events() and lines() lock it, and one thread cannot
        // take a std::mutex twice.
        for (const std::string& event : json_events(now)) {
            print_line(event);
        }
        return;
    }
    for (const std::string& line : lines()) {
        print_line(clock_text(now) + " " + line);
    }
}

void SenderTable::print_indented() const {
    for (const std::string& line : lines()) {
        print_error("  " + line);
    }
}

std::map<std::uint16_t, std::uint64_t> SenderTable::frames_by_command() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::uint16_t, std::uint64_t> total;
    for (const auto& [sender, figures] : senders_) {
        for (const auto& [command, count] : figures.frames_by_command) {
            // A command new to `total` starts at 0, so two senders with 3 and 2 frames of it give
            // 5.
            total[command] += count;
        }
    }
    return total;
}

bool SenderTable::empty() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return senders_.empty();
}

}  // namespace nodra::tools
