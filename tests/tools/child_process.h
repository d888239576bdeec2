// Runs a command-line tool as a child process for a test and collects what it printed; a scratch
// folder for the files it reads and writes.
#ifndef NODRA_TESTS_TOOLS_CHILD_PROCESS_H
#define NODRA_TESTS_TOOLS_CHILD_PROCESS_H

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

namespace nodra::test {

struct ToolResult {
    int exit_code;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// One child started through the shell, its standard output read through a pipe and its standard
// error kept in a file. The command runs under `timeout`, so a child that hangs is killed after
// `limit_seconds` (timeout then exits 124) and every read of its output ends.
class ChildProcess {
public:
    ChildProcess(const std::string& command, int limit_seconds);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output without its newline, or nothing once the output has ended.
    std::optional<std::string> read_line();
    // Ctrl-C: SIGINT to the child (through timeout, which passes it on).
    void interrupt();
    // Waits for the child to end; the result holds the output not read yet.
    ToolResult finish();

private:
    pid_t pid_ = -1;
    std::FILE* pipe_ = nullptr;
    std::string error_path_;
};

// A new folder /tmp/nodra-NAME-XXXXXX, removed with everything in it. Readable by everyone, as
// are the files write() puts there: a broker started as root drops to its own user before it
// reads its configuration.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name = "test");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Empty when no folder could be made.
    const std::string& path() const { return path_; }
    // Writes `text` to NAME in the folder; returns its path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// Runs the command to its end.
ToolResult run_tool(const std::string& command, int limit_seconds = 60);

// The word, quoted for the shell.
std::string quoted(const std::string& word);

}  // namespace nodra::test

#endif
