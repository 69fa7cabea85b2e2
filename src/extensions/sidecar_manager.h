// The Node sidecar: the child process that runs plugin code, and the
// loopback JSON-RPC link to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/logging.h"
#include "extensions/sidecar_protocol.h"
#include "platform/socket_io.h"

namespace orvex {

class ChildProcess;

struct SidecarConfig {
    std::string node_program = "node";  // looked up in PATH
    std::string script_path;            // the only argument
    // Receives the child's pid (decimal, no line end) on every spawn; empty
    // means GetHomeDirectory() + "/.sidecar.pid".
    std::string pid_file;
    int32_t heartbeat_interval_ms = 5000;
    int32_t stop_timeout_ms = 10000;  // negative: wait without limit
    int32_t max_restarts = 10;        // over the manager's whole life
    nlohmann::json plugin_config;     // ORVEX_PLUGIN_CONFIG when not null
    // Tests shorten these; the engine always uses the defaults.
    int32_t restart_base_delay_ms = 1000;  // doubled per restart, at most 60 s
    int32_t connect_timeout_ms = 10000;
};

// Starts the sidecar, accepts its connection on 127.0.0.1, sends it one
// request at a time, pings it from a monitor thread and restarts it with a
// growing delay when it dies.
//
// The child is told the port in ORVEX_PORT and connects back; only a
// connection from a socket that the child itself holds is accepted. The child
// is held (never looked up again by pid), so liveness, termination and
// reaping cannot reach a recycled pid.
//
// Link rules: a send failure, a reply time-out, a reply cut short (no line
// feed: peer closed, deadline, or more than 16 MiB) or a reply whose numeric
// id is not the request's drops the link, and a child whose link is lost is
// terminated so that the monitor restarts it. A complete reply that does not
// decode keeps the link.
//
// Thread-safe: Call from any thread (requests queue on the socket lock);
// Start and Stop from the owner's thread.
class SidecarManager {
public:
    explicit SidecarManager(Logger logger);
    // Stops the sidecar; a failure to remove the pid file is logged.
    ~SidecarManager();
    SidecarManager(const SidecarManager&) = delete;
    SidecarManager& operator=(const SidecarManager&) = delete;

    // Spawns the child and waits for its connection; on success starts the
    // monitor. False (logged) when the child cannot be started or does not
    // connect in time. On a running manager: a warning and true. Throws
    // std::filesystem::filesystem_error when the pid file's folder cannot be
    // created and std::system_error when the monitor thread cannot start.
    bool Start(const SidecarConfig& config);

    // Terminates the child, ends the monitor (its waits wake at once), closes
    // the link and removes the pid file. Throws
    // std::filesystem::filesystem_error when the pid file exists and cannot be
    // removed, std::system_error when called on the monitor thread.
    void Stop();

    // One request; never throws for link failures, which come back as a failed
    // response: "Sidecar not running", "Cannot connect to sidecar", "Write to
    // sidecar failed", "Sidecar response timeout", "Invalid sidecar response: ...".
    SidecarResponse Call(const std::string& method, const nlohmann::json& params, int32_t timeout_ms);

    // The liveness test: a child is held and has not exited.
    bool IsProcessAlive() const;
    int32_t Pid() const { return pid_.load(); }
    bool IsRunning() const { return running_.load(); }
    int32_t RestartCount() const { return restart_count_.load(); }

private:
    bool spawn_process();
    void terminate_process();
    void monitor_loop();
    std::shared_ptr<ChildProcess> current_child() const;
    // Sleeps for ms unless Stop comes first; false when stopping.
    bool wait_unless_stopping(int32_t ms);
    // Sends one request and reads its reply; sets link_lost when the link
    // can no longer be trusted. Socket lock held.
    SidecarResponse exchange_locked(const SidecarRequest& request, int32_t timeout_ms, bool* link_lost);
    void close_link_locked();
    // After a link failure: the child cannot reconnect, so end it and let the
    // monitor start a fresh one.
    void recycle_child_after_link_loss();

    Logger logger_;
    SidecarConfig config_;
    std::atomic<int32_t> pid_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};

    // Guards child_ and orders a spawn against Stop; wake_ ends the monitor's
    // waits.
    mutable std::mutex child_mutex_;
    std::condition_variable wake_;
    std::shared_ptr<ChildProcess> child_;

    std::mutex socket_mutex_;  // guards socket_, port_, reader_; one request at a time
    int socket_ = -1;
    int port_ = 0;
    SocketLineReader reader_;

    std::thread monitor_;
    std::atomic<int32_t> restart_count_{0};
    std::atomic<int32_t> next_id_{1};
};

}  // namespace orvex
