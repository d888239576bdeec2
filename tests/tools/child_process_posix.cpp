#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
    const std::string line = "timeout " + std::to_string(limit_seconds) + " " + command + " 2>" +
                             quoted(error_path_.empty() ? "/dev/null" : error_path_);
    pipe_ = ::popen(line.c_str(), "r");
}

ChildProcess::~ChildProcess() {
    if (pipe_ != nullptr) {
        ::pclose(pipe_);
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
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

ToolResult ChildProcess::finish() {
    ToolResult result{-1, {}, {}};
    if (pipe_ == nullptr) {
        result.err = "could not start the command";
        return result;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0;) {
        result.out.append(buffer, n);
    }
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    if (status != -1 && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    std::ifstream error_file(error_path_);
    std::ostringstream error_text;
    error_text << error_file.rdbuf();
    result.err = error_text.str();
    return result;
}

ToolResult run_tool(const std::string& command, int limit_seconds) {
    return ChildProcess(command, limit_seconds).finish();
}

std::string quoted(const std::string& word) {
    std::string result = "'";
    for (const char c : word) {
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return result + "'";
}

}  // namespace nodra::test
