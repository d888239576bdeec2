#include <dirent.h>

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
    // sure that has happened before anything is counted.
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    return count_entries("/proc/self/task");
}

}  // namespace nodra::test
