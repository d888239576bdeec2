// Preloaded into a tool to make every send fail as a full or refusing network would, with
// nothing leaving the machine: the tools' failed-send paths, reached from outside.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) ssize_t sendto(int, const void*, size_t, int, const struct sockaddr*, socklen_t) {
    errno = ENOBUFS;
    return -1;
}
