// A host on the class CNodraInterface, built by this folder's CMake project.
//
// It opens a session on 127.0.0.1:PORT, asks DEVICES devices (127.0.0.2 and up, on the same
// port number) whether they are online, prints every answer with its sender as the session's
// worker thread delivers it, and once every device has answered prints the counters.
//
//   cmake_host PORT [DEVICES [SECONDS]]
//
// Exits 0 once every device has answered, 1 when one had not within SECONDS (default 5), 2 when
// the session could not be opened or an online check not sent.
#include <nodra/nodra_interface.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

const uint8_t kHigh = 127;  // ORed into the top byte of every device address: 2 is 127.0.0.2

// What the worker thread found, shared with the main thread under one lock.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::set<uint32_t> senders;
    unsigned frames = 0;
};

std::string dotted(uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(ip >> 24), unsigned(ip >> 16 & 0xFF),
                  unsigned(ip >> 8 & 0xFF), unsigned(ip & 0xFF));
    return text;
}

// On the session's worker thread, one frame at a time; the payload is valid until it returns.
void on_frame(void* context, const nodra_frame* frame) {
    Answers& answers = *static_cast<Answers*>(context);
    std::printf("cmake_host: frame 0x%04x from %s:%u, %u payload bytes\n", unsigned(frame->command),
                dotted(frame->source_ip).c_str(), unsigned(frame->source_port),
                unsigned(frame->length));
    std::fflush(stdout);
    std::lock_guard<std::mutex> hold(answers.lock);
    ++answers.frames;
    answers.senders.insert(frame->source_ip);
    answers.changed.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long devices = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
    const long seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 5;
    if (port < 1 || port > 65535 || devices < 1 || devices > 250 || seconds < 1) {
        std::fprintf(stderr, "usage: cmake_host PORT [DEVICES [SECONDS]]\n");
        return 2;
    }

    Answers answers;
    CNodraInterface nodra;
    nodra.SetCallBackFnEx(on_frame, &answers);  // the callback with a context and the sender
    if (nodra.OpenSocket(0x7F000001 /* 127.0.0.1 */, uint16_t(port), kHigh) != 1) {
        std::fprintf(stderr, "cmake_host: cannot open 127.0.0.1:%ld: %s\n", port,
                     nodra_strerror(nodra.LastError()));
        return 2;
    }
    for (long device = 2; device < 2 + devices; ++device) {
        if (nodra.SendOnLineCheck(uint32_t(device)) <= 0) {
            std::fprintf(stderr, "cmake_host: online check not sent: %s\n",
                         nodra_strerror(nodra.LastError()));
            return 2;
        }
    }

    int status = 1;
    {
        std::unique_lock<std::mutex> hold(answers.lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (answers.changed.wait_until(hold, deadline, [&] {
                return answers.senders.size() == std::size_t(devices);
            })) {
            status = 0;
        }
    }
    nodra_stats stats{};
    nodra.GetStats(&stats, sizeof stats);
    std::lock_guard<std::mutex> hold(answers.lock);
    std::printf("cmake_host: %u frames from %u of %ld devices; counters: %llu datagrams, %llu frames, "
                "%llu rejected, %llu sent, %llu send failures\n",
                answers.frames, unsigned(answers.senders.size()), devices,
                (unsigned long long)stats.datagrams, (unsigned long long)stats.frames,
                (unsigned long long)(stats.rejected_short + stats.rejected_length +
                                     stats.rejected_delimiters + stats.rejected_checksum),
                (unsigned long long)stats.sent, (unsigned long long)stats.send_failures);
    return status;
}  // the destructor stops the worker and closes the socket
