/*
 * Runs a child with standard output on a pipe and hands that output back line by line: the
 * constructor spawns it and keeps the read end, ReadLine buffers reads until a line feed appears,
 * and the destructor ends the child and closes the pipe. EverythingServer reads the port line its
 * node script prints.
 */
#include "support/line_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/node_runtime.h"

namespace orvex::test {

LineChild::LineChild(const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into other programs this process executes.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    SpawnOptions options;
    options.args = args;
    options.stdout_fd = fds[1];
    std::string error;
    child_ = SpawnChild(options, &error);
    ::close(fds[1]);
    if (!child_) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + (args.empty() ? std::string() : args[0]) + ": " + error);
    }
    out_fd_ = fds[0];
}

LineChild::~LineChild() {
    child_.Terminate();
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> LineChild::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A buffered line is returned before any wait, so several lines from one read come out one
        // per call.
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        // The time left is recomputed each turn, so retries after EINTR still end at the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{out_fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_fd_, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // End of output and read errors both give nullopt; bytes after the last line feed stay
        // buffered.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string TestNodeModules() {
    return (std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / "node_modules").string();
}

bool NodePackageAvailable(const std::string& package) {
    return NodeOnPath() && std::filesystem::exists(std::filesystem::path(TestNodeModules()) / package);
}

EverythingServer::EverythingServer()
    : process_({"node", (std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / "extensions" / "everything_server.mjs").string()}) {
    const std::optional<std::string> line = process_.ReadLine(std::chrono::seconds(30));
    // For a line "PORT 41234", substr(5) gives "41234".
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("the reference MCP server did not start");
    url_ = "http://127.0.0.1:" + line->substr(5) + "/mcp";
}

}  // namespace orvex::test
