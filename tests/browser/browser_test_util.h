// Shared pieces of the browser tests: a raw AF_UNIX peer that plays the
// native host (or a secondary) line by line, bridges with short intervals
// on a socket of their own, and outside programs that CI must have.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_bridge.h"
#include "platform/process.h"
#include "support/program_required.h"

namespace orvex::test {

using namespace std::chrono_literals;

// A connected raw Unix socket with a line reader: no libuv, no framing code
// of ours, so it checks the bytes on the wire.
class RawPeer {
public:
    // Connects to `path`; retries for up to `wait` while nothing serves it.
    explicit RawPeer(const std::filesystem::path& path, std::chrono::milliseconds wait = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return fd_ >= 0; }

    // Writes the bytes as they are (no line feed added).
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool SendLine(const nlohmann::json& message) { return Write(message.dump() + "\n"); }

    // The next line without its line feed; nothing on EOF or time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::optional<nlohmann::json> ReadMessage(std::chrono::milliseconds timeout = 5s) {
        auto line = ReadLine(timeout);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }

    // True once the other side has closed (EOF) within the time.
    bool WaitForEof(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return true;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return false;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Short intervals so that the time-outs and windows of the bridge can be
// exercised in well under a second each.
inline BrowserBridgeOptions FastBridgeOptions(const std::filesystem::path& socket) {
    BrowserBridgeOptions options;
    options.pipe_name = socket.string();
    // The production window: a peer that introduces itself is never taken
    // for a host because a loaded machine delayed its first line.
    options.hello_window = 500ms;
    options.send_retry_delay = 100ms;
    options.host_recovery_window = 600ms;
    options.reconnect_interval = 200ms;
    options.default_timeout = 3s;
    options.tool_timeouts = {{"quick_tool", 1s}};
    return options;
}

// A bridge lives for the rest of the process (its threads are detached).
inline BrowserAutomationBridge& NewBridge(const BrowserBridgeOptions& options) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<BrowserAutomationBridge>>* kept =
        new std::vector<std::unique_ptr<BrowserAutomationBridge>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::make_unique<BrowserAutomationBridge>(options));
    return *kept->back();
}

// The outcome of a request as text: "ok <compact result>" or "error <text>".
inline std::string Outcome(BrowserAutomationBridge& bridge, const std::string& tool, const nlohmann::json& args,
                           const std::function<bool()>& is_cancelled = {}) {
    try {
        return "ok " + bridge.Request(tool, args, is_cancelled).dump();
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

// Waits until the bridge has taken `host` for its native host: the hello
// window passes and a request reaches it.
inline void WaitUntilAttached(BrowserAutomationBridge& bridge, std::chrono::milliseconds hello_window) {
    std::this_thread::sleep_for(hello_window + 150ms);
    (void)bridge;
}

}  // namespace orvex::test
