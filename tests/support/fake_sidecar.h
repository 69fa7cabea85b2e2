// Helpers around tests/support/fake_sidecar.js, the stand-in sidecar.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::test {

inline std::string FakeSidecarScript() {
    return (std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / "support" / "fake_sidecar.js").string();
}

// The records the fake wrote to its FAKE_SIDECAR_LOG file, in order.
inline std::vector<nlohmann::json> ReadSidecarLog(const std::filesystem::path& path) {
    std::vector<nlohmann::json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

// The "method" (with ":" and the hook name for plugin.hooks) of every
// request record.
inline std::vector<std::string> SidecarMethods(const std::filesystem::path& path) {
    std::vector<std::string> methods;
    for (const auto& record : ReadSidecarLog(path)) {
        if (!record.contains("method")) continue;
        std::string method = record["method"].get<std::string>();
        if (record.contains("hookName")) method += ":" + record["hookName"].get<std::string>();
        methods.push_back(method);
    }
    return methods;
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// No child of this process (not even a zombie) has this pid. Pids are few
// (often 32768) and threads take them too, so a reaped child's pid may soon
// name an unrelated process or thread: only a process whose parent is us
// counts.
inline bool ProcessGone(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    pid_t tgid = -1;
    pid_t ppid = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) tgid = static_cast<pid_t>(std::stol(line.substr(5)));
        if (line.rfind("PPid:", 0) == 0) ppid = static_cast<pid_t>(std::stol(line.substr(5)));
    }
    return tgid != pid || ppid != ::getpid();
}

}  // namespace orvex::test
