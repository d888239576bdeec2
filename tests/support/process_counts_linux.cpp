#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <thread>

#include "support/udp_peer.h"

namespace nodra::test {
namespace {

int count_entries(const char* directory) {
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace

// Less the descriptor that reading the directory itself holds open.
int open_descriptor_count() { return count_entries("/proc/self/fd") - 1; }
int thread_count() {
    // ThreadSanitizer starts a helper thread with the first thread the process creates; make
    // sure that has happened before anything is counted. A joined thread can still be listed for
    // a moment (longer on a loaded machine): wait, to a deadline, until this one is not.
    static const bool warmed_up = [] {
        pid_t warm_up = 0;
        std::thread([&warm_up] { warm_up = ::gettid(); }).join();
        const std::string listed = "/proc/self/task/" + std::to_string(warm_up);
        eventually([&] { return ::access(listed.c_str(), F_OK) != 0; });
        return true;
    }();
    (void)warmed_up;
    return count_entries("/proc/self/task");
}

}  // namespace nodra::test
