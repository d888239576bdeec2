// The open-files limit, for a tool that opens a socket for each of many simulated devices.
#ifndef NODRA_TOOLS_OPEN_FILES_H
#define NODRA_TOOLS_OPEN_FILES_H

#include <cstdint>
#include <string>

namespace nodra::tools {

struct OpenFilesResult {
    bool enough;
    std::string note;  // what was raised, or why it could not be; empty when nothing changed
};

// What a tool keeps free beside its sockets: standard streams, files, the system's own.
inline constexpr std::uint64_t kSpareFiles = 64;

// Makes room for `needed` open files, raising the process's limit when it is lower. Where the
// system has no such limit, there is always room.
OpenFilesResult make_room_for_files(std::uint64_t needed);

}  // namespace nodra::tools

#endif
