/*
 * Raises the process's soft limit on open files when it is below what the caller needs, and hands
 * the outcome back as text instead of printing it; on Windows it changes nothing and reports room.
 */
#include "open_files.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#endif

namespace nodra::tools {

#ifdef _WIN32

// Windows sockets are not bounded by a per-process file limit.
OpenFilesResult make_room_for_files(std::uint64_t) { return {true, {}}; }

#else

OpenFilesResult make_room_for_files(std::uint64_t needed) {
    rlimit limit{};
    // A limit that cannot be read counts as enough, with an empty note.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) {
        return {true, {}};
    }
    const std::string before = std::to_string(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = needed;
    if (raised.rlim_max < needed) {
        raised.rlim_max = needed;  // only a privileged process may
    }
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        return {true, "raised the open-files limit from " + before + " to " +
                          std::to_string(needed)};
    }
    // Saved first, because building the message below may change errno.
    const int error = errno;
    return {false, "the open-files limit is " + before + " (hard limit " +
                       std::to_string(limit.rlim_max) + ") and cannot be raised to " +
                       std::to_string(needed) + ": " + std::strerror(error) + "; try 'ulimit -n " +
                       std::to_string(needed) + "'"};
}

#endif

}  // namespace nodra::tools
