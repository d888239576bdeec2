#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace nodra::test {

ChildProcess::ChildProcess(const std::string& command, int limit_seconds) {
    char path[] = "/tmp/nodra-tool-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::close(fd);
        error_path_ = path;
    }
    // exec: the shell becomes timeout, so that a signal to pid_ reaches timeout, which passes it
    // on to the tool.
    const std::string line = "exec timeout " + std::to_string(limit_seconds) + " " + command +
                             " 2>" + quoted(error_path_.empty() ? "/dev/null" : error_path_);
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    if (pid_ < 0) {
        ::close(pipe_ends[0]);
        return;
    }
    pipe_ = ::fdopen(pipe_ends[0], "r");
}

ChildProcess::~ChildProcess() {
    if (pipe_ != nullptr) {
        finish();
    }
    if (!error_path_.empty()) {
        std::remove(error_path_.c_str());
    }
}

std::optional<std::string> ChildProcess::read_line() {
    if (pipe_ == nullptr) {
        return std::nullopt;
    }
    std::string line;
    for (int c = std::fgetc(pipe_); c != EOF; c = std::fgetc(pipe_)) {
        if (c == '\n') {
            return line;
        }
        line.push_back(static_cast<char>(c));
    }
    // Output that ends without a newline still gives its last piece as a line; with nothing left
    // over, the end is reported instead.
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

void ChildProcess::interrupt() {
    if (pid_ > 0) {
        ::kill(pid_, SIGINT);
    }
}

ToolResult ChildProcess::finish() {
    ToolResult result{-1, {}, {}};
    if (pipe_ == nullptr) {
        result.err = "could not start the command";
        return result;
    }
    // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit
    // and the wait would not end.
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0;) {
        result.out.append(buffer, n);
    }
    std::fclose(pipe_);
    pipe_ = nullptr;
    int status = 0;
    // A child ended by a signal fails WIFEXITED and keeps the -1 set above.
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    pid_ = -1;
    std::ifstream error_file(error_path_);
    std::ostringstream error_text;
    error_text << error_file.rdbuf();
    result.err = error_text.str();
    return result;
}

ScratchFolder::ScratchFolder(const std::string& name) {
    std::string pattern = "/tmp/nodra-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        ::chmod(path_.c_str(), 0755);
    }
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        std::error_code ignored;  // what cannot be removed stays behind in /tmp
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string ScratchFolder::write(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
    return path;
}

ToolResult run_tool(const std::string& command, int limit_seconds) {
    return ChildProcess(command, limit_seconds).finish();
}

std::string quoted(const std::string& word) {
    std::string result = "'";
    for (const char c : word) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and opens them again: it's becomes 'it'\''s'.
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

}  // namespace nodra::test
