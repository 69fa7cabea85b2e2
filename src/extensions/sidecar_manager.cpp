// Sidecar process life and its JSON-RPC link.
#include "extensions/sidecar_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "platform/fd_io.h"
#include "platform/file.h"
#include "platform/loopback_listener.h"
#include "platform/process.h"
#include "platform/sigpipe.h"

namespace orvex {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Caps one reply line at 16 MiB; ReadLine stops at this size, the reply then has no line feed, and
// exchange_locked drops the link.
constexpr size_t kMaxReplyBytes = 16u * 1024u * 1024u;
// Upper bound on the restart delay: with a 1000 ms base and the shift capped at 6, 1000 << 6 =
// 64000 ms is clamped to 60000 ms.
constexpr int32_t kMaxRestartDelayMs = 60000;
// Grace given to a child that never connected, between the polite termination and the forced one.
constexpr int32_t kFailedConnectGraceMs = 5000;

// Builds a response that carries only the error text; every other field keeps SidecarResponse's
// defaults.
SidecarResponse Failed(std::string error) {
    SidecarResponse response;
    response.error = std::move(error);
    return response;
}

// A negative stop timeout becomes 24 * 365 hours, so Terminate waits that long before forcing;
// zero or more is used as given.
std::chrono::milliseconds StopGrace(int32_t stop_timeout_ms) {
    if (stop_timeout_ms < 0) return std::chrono::hours(24 * 365);
    return std::chrono::milliseconds(stop_timeout_ms);
}

}  // namespace

SidecarManager::SidecarManager(Logger logger) : logger_(std::move(logger)) {}

// Stop can throw (pid file removal, or being called on the monitor thread); a destructor must not
// let that escape, so it is logged here.
SidecarManager::~SidecarManager() {
    try {
        Stop();
    } catch (const std::exception& e) {
        logger_->error("Failed to stop sidecar cleanly: {}", e.what());
    } catch (...) {
        logger_->error("Failed to stop sidecar cleanly");
    }
}

// Returns a copy of the shared pointer taken under the lock, so the caller can keep using the
// child even if the monitor or Stop resets child_ meanwhile.
std::shared_ptr<ChildProcess> SidecarManager::current_child() const {
    std::lock_guard<std::mutex> lock(child_mutex_);
    return child_;
}

bool SidecarManager::IsProcessAlive() const {
    auto child = current_child();
    return child && child->IsAlive();
}

bool SidecarManager::Start(const SidecarConfig& config) {
    if (running_) {
        logger_->warn("Sidecar already running (pid={})", pid_.load());
        return true;
    }
    // A monitor that gave up has ended on its own.
    if (monitor_.joinable()) monitor_.join();
    config_ = config;
    if (config_.pid_file.empty()) config_.pid_file = GetHomeDirectory() + "/.sidecar.pid";
    {
        std::lock_guard<std::mutex> lock(child_mutex_);
        // Cleared under child_mutex_ so that an earlier Stop does not make the coming spawn end
        // its own new child.
        stopping_ = false;
    }
    if (!spawn_process()) return false;
    running_ = true;
    // Each Start begins a fresh restart budget.
    restart_count_ = 0;
    try {
        // If the thread cannot be created the child is ended before the std::system_error
        // propagates, so no unmonitored sidecar is left running.
        monitor_ = std::thread([this] { monitor_loop(); });
    } catch (...) {
        running_ = false;
        terminate_process();
        throw;
    }
    return true;
}

// Opens a loopback listener, launches the child with the port in its environment, publishes the
// child, writes the pid file and waits for the child's connection; on any failure the child is
// ended and false returned.
bool SidecarManager::spawn_process() {
    if (config_.script_path.empty()) {
        logger_->error("No sidecar script configured");
        return false;
    }
    LoopbackListener listener;
    std::string why;
    if (!listener.Open(&why)) {
        logger_->error("Failed to create TCP IPC server");
        return false;
    }
    const int port = listener.Port();
    logger_->debug("IPC TCP server listening on 127.0.0.1:{}", port);

    std::vector<std::string> env{"ORVEX_PORT=" + std::to_string(port)};
    if (!config_.plugin_config.is_null()) {
        // The replace handler turns invalid UTF-8 in the configuration into replacement characters
        // instead of throwing from dump.
        env.push_back("ORVEX_PLUGIN_CONFIG=" +
                      config_.plugin_config.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    auto child = std::make_shared<ChildProcess>(LaunchProcess({config_.node_program, config_.script_path}, env, ""));
    // A false handle means the launch itself failed; nothing was published yet, so there is
    // nothing to undo.
    if (!*child) {
        logger_->error("Failed to spawn sidecar process");
        return false;
    }
    {
        // Stop sets stopping under this lock: either it sees this child, or
        // this spawn sees the stop and ends the child itself.
        std::lock_guard<std::mutex> lock(child_mutex_);
        if (stopping_) {
            child.reset();  // the handle terminates a child that still runs
            return false;
        }
        child_ = child;
        pid_ = child->Pid();
    }
    if (!config_.pid_file.empty()) {
        const fs::path pid_path(config_.pid_file);
        if (pid_path.has_parent_path()) fs::create_directories(pid_path.parent_path());
        // Anything but a regular file there (a FIFO would block the open)
        // is left alone, like a file that cannot be opened.
        const UniqueFd out = OpenRegularFileForWriting(pid_path);
        const std::string digits = std::to_string(child->Pid());
        // The pid is written as bare decimal digits; a failed or short write is not reported.
        if (out.valid()) (void)WriteFully(out.get(), digits.data(), digits.size());
    }
    logger_->info("Sidecar started (pid={})", child->Pid());

    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.connect_timeout_ms);
    // Accepts only a connection whose socket belongs to the child's pid, giving up at the
    // deadline, on Stop or when the child exits; each refused connection is logged.
    const int fd = listener.AcceptFrom(
        child->Pid(), deadline, [&] { return stopping_.load() || !child->IsAlive(); },
        [&](const std::string& reason) {
            logger_->warn("Refused a sidecar link connection that the sidecar did not make: {}", reason);
        });
    // The listener is closed right away, so no second connection can arrive for this child.
    listener.Close();
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        // Any previous link is closed and its reader reset before the new socket replaces it.
        close_link_locked();
        socket_ = fd;
        port_ = port;
        return true;
    }
    if (!stopping_) {
        if (child->IsAlive()) {
            logger_->error("Sidecar did not connect within 10 seconds");
        } else {
            logger_->error("Sidecar exited before connecting (status={})", child->ExitCode());
        }
    }
    // A child that is still alive but never connected cannot be used; after the grace it is
    // killed.
    child->Terminate(std::chrono::milliseconds(kFailedConnectGraceMs));
    {
        std::lock_guard<std::mutex> lock(child_mutex_);
        // Only clears child_ if it still points at this child, so a newer child published
        // meanwhile is kept.
        if (child_ == child) child_.reset();
    }
    pid_ = 0;
    return false;
}

// Caller holds socket_mutex_; resetting the reader discards buffered bytes so a new link never
// starts with leftovers from the old one.
void SidecarManager::close_link_locked() {
    CloseSocket(socket_);
    socket_ = -1;
    port_ = 0;
    reader_.Reset();
}

// The socket lock serialises requests end to end; ids come from next_id_ starting at 1 and grow by
// one per request.
SidecarResponse SidecarManager::Call(const std::string& method, const json& params, int32_t timeout_ms) {
    if (!IsProcessAlive()) return Failed("Sidecar not running");
    SidecarResponse response;
    bool link_lost = false;
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        if (socket_ < 0) return Failed("Cannot connect to sidecar");
        const SidecarRequest request{method, params, next_id_.fetch_add(1)};
        response = exchange_locked(request, timeout_ms, &link_lost);
        if (link_lost) close_link_locked();
    }
    // Runs after the socket lock is released, so other callers are not held while the child is
    // ended.
    if (link_lost) recycle_child_after_link_loss();
    return response;
}

SidecarResponse SidecarManager::exchange_locked(const SidecarRequest& request, int32_t timeout_ms, bool* link_lost) {
    // One request per line: compact JSON followed by a line feed, which is what the reply reader
    // splits on.
    const std::string line =
        encode_jsonrpc_request(request).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // One deadline covers both the send and the read, so timeout_ms bounds the whole exchange.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!SendAll(socket_, line, deadline)) {
        *link_lost = true;
        return Failed("Write to sidecar failed");
    }
    std::string reply;
    const LineEnd end = reader_.ReadLine(socket_, deadline, kMaxReplyBytes, &reply);
    // No bytes before the deadline or before the peer closed; the link state is unknown, so it is
    // dropped.
    if (reply.empty()) {
        *link_lost = true;
        return Failed("Sidecar response timeout");
    }
    // The rest of a cut reply would be read as the start of the next one;
    // nothing after it can be trusted.
    *link_lost = end != LineEnd::LineFeed;
    try {
        // A plugin's text that is not UTF-8 is decoded, not a broken reply.
        const json parsed = ParsePeerJson(std::move(reply));
        SidecarResponse response = decode_jsonrpc_response(parsed);
        // The id is only checked when the reply carries one; a reply without "id" is accepted as
        // the answer.
        if (parsed.contains("id") && response.id != request.id) {
            // A late answer to an earlier request: this and every later reply
            // would be one behind.
            *link_lost = true;
            return Failed("Invalid sidecar response: reply id " + std::to_string(response.id) +
                          " does not answer request " + std::to_string(request.id));
        }
        return response;
    } catch (const std::exception& e) {
        // A reply may carry a plugin's configuration, keys included.
        return Failed(std::string("Invalid sidecar response: ") + JsonErrorText(e));
    }
}

// Does nothing during Stop or when no live child is held; otherwise ends the child with no grace,
// and the monitor's next round sees it dead and restarts it.
void SidecarManager::recycle_child_after_link_loss() {
    if (!running_ || stopping_) return;
    auto child = current_child();
    if (!child || !child->IsAlive()) return;
    logger_->warn("Sidecar link lost; ending the sidecar (pid={}) so that it restarts", child->Pid());
    child->Terminate(std::chrono::milliseconds(0));
}

// Stop sets stopping_ under this same mutex before notifying, so the predicate cannot miss the
// wake-up; ms of zero or less returns at once.
bool SidecarManager::wait_unless_stopping(int32_t ms) {
    std::unique_lock<std::mutex> lock(child_mutex_);
    if (ms > 0) wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
    return !stopping_;
}

void SidecarManager::monitor_loop() {
    // A write to a socket the child has closed then fails with an error instead of raising SIGPIPE
    // on this thread.
    BlockSigpipeInThisThread();
    while (running_ && !stopping_) {
        if (!wait_unless_stopping(config_.heartbeat_interval_ms)) return;
        if (IsProcessAlive()) {
            // A ping whose link fails also recycles the child through Call, so a hung sidecar ends
            // up restarted.
            SidecarResponse pong = Call("ping", nullptr, 5000);
            // The error may be a plugin's words.
            if (!pong.ok) logger_->warn("Sidecar heartbeat failed: {}", EscapedForLog(pong.error));
            continue;
        }
        if (stopping_) return;
        logger_->warn("Sidecar process died unexpectedly");
        {
            std::lock_guard<std::mutex> lock(child_mutex_);
            // A zero wait only collects the exit status of the dead child.
            if (child_) child_->Wait(std::chrono::milliseconds(0));  // reap it
            child_.reset();
            pid_ = 0;
        }
        const int32_t count = restart_count_.load();
        if (count >= config_.max_restarts) {
            logger_->error("Sidecar max restarts ({}) exceeded, giving up", config_.max_restarts);
            running_ = false;
            return;
        }
        // Delay is base << min(count, 6), clamped: with base 1000, count 0 gives 1000 ms, count 3
        // gives 8000 ms, count 6 or more gives 60000 ms.
        const int64_t delay = std::min<int64_t>(static_cast<int64_t>(config_.restart_base_delay_ms)
                                                    << std::min<int32_t>(count, 6),
                                                kMaxRestartDelayMs);
        logger_->info("Restarting sidecar in {}ms (attempt {}/{})", delay, count + 1, config_.max_restarts);
        if (!wait_unless_stopping(static_cast<int32_t>(delay))) return;
        {
            std::lock_guard<std::mutex> lock(socket_mutex_);
            // The old link belonged to the dead child and cannot serve the new one.
            close_link_locked();
        }
        try {
            if (spawn_process()) {
                // Only successful restarts count; a failed spawn leaves the count unchanged, and
                // the next round, after the heartbeat wait, finds no child and tries again.
                restart_count_.fetch_add(1);
            } else {
                logger_->error("Failed to restart sidecar");
            }
        } catch (const std::exception& e) {
            logger_->error("Failed to restart sidecar: {}", e.what());
            terminate_process();  // started, but it will never be connected
        }
    }
}

// Ends the held child with the configured grace and releases it, unless a newer child has replaced
// it meanwhile.
void SidecarManager::terminate_process() {
    auto child = current_child();
    if (!child) return;
    logger_->info("Gracefully stopping sidecar (pid={})", child->Pid());
    // SIGTERM to the child's group, then SIGKILL once the grace has passed.
    bool forced = false;
    child->Terminate(StopGrace(config_.stop_timeout_ms), [&] {
        forced = true;
        logger_->warn("Sidecar did not exit within {}ms, force killing", config_.stop_timeout_ms);
    });
    // The exit status is logged only when the child left within the grace.
    if (!forced) logger_->info("Sidecar exited (status={})", child->ExitCode());
    std::lock_guard<std::mutex> lock(child_mutex_);
    if (child_ == child) child_.reset();
    pid_ = 0;
}

void SidecarManager::Stop() {
    if (!running_) {
        // The monitor may have given up on its own; it is joined unless this is that thread.
        if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(child_mutex_);
        // Set under child_mutex_ so that spawn_process either sees it and ends its child, or has
        // already published the child for terminate_process to find.
        stopping_ = true;
    }
    running_ = false;
    // Ends any heartbeat or restart wait in the monitor at once.
    wake_.notify_all();
    terminate_process();
    if (monitor_.joinable()) {
        if (monitor_.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself; this is reported instead of deadlocking.
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        monitor_.join();
    }
    // A restart that was under way may have spawned after the first look.
    terminate_process();
    {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        close_link_locked();
    }
    if (!config_.pid_file.empty()) {
        std::error_code ec;
        // The error_code overload reports a missing file as no error, so only real failures to
        // remove it throw.
        fs::remove(config_.pid_file, ec);
        if (ec) throw fs::filesystem_error("remove", fs::path(config_.pid_file), ec);
    }
}

}  // namespace orvex
