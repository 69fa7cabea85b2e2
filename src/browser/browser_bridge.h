// The library's one gateway to the browser. Every browser tool call becomes a
// "tool_request" line on the browser-connector pipe and blocks its turn until
// the answer, a failure, a stop or its time-out.
//
// Roles: the first process whose bridge starts serves the pipe (primary). It
// takes every connection that does not say "client_hello" within the hello
// window for the native host (the browser extension's relay); newer hosts
// replace older ones. Processes that find the pipe served become secondaries:
// they connect to the primary, which relays their requests to the host under
// "c<clientId>_<id>" and sends the answers back. The role is chosen once per
// process; a bridge is never stopped and all its threads are detached.
//
// Locks, in order: state_mutex_ (role, server, host, upstream), then
// send_mutex_, then a connection's own. clients_mutex_ and the pending
// requests' lock are only held around their maps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "browser/browser_messages.h"
#include "browser/pipe_connection.h"
#include "browser/pipe_server.h"
#include "core/logging.h"
#include "core/pending_replies.h"

namespace orvex {

// Seconds a browser tool waits for its answer when it differs from the
// bridge's default (60 s).
const std::unordered_map<std::string, int>& browser_tool_timeouts();

struct BrowserBridgeOptions {
    std::string pipe_name = kBrowserPipeName;
    // A new connection that says nothing else first within this window is
    // taken for the native host.
    std::chrono::milliseconds hello_window{500};
    // The one retry of a send that found no connection (callers without a
    // cancellation callback only).
    std::chrono::milliseconds send_retry_delay{100};
    // After the host is lost, how long a new one has to connect before its
    // open requests are re-sent to it (else they fail).
    std::chrono::milliseconds host_recovery_window{5000};
    // A secondary's pause between attempts to reach its primary.
    std::chrono::milliseconds reconnect_interval{2000};
    // Time-out of a tool without an entry in tool_timeouts.
    std::chrono::milliseconds default_timeout{60000};
    std::unordered_map<std::string, std::chrono::milliseconds> tool_timeouts = production_timeouts();
    // How soon a waiting request notices a stop of its turn.
    std::chrono::milliseconds cancel_poll{50};
    Logger logger;  // may be empty

    static std::unordered_map<std::string, std::chrono::milliseconds> production_timeouts();
};

class BrowserAutomationBridge {
public:
    // The process-wide bridge with the production settings, created on first
    // use and never destroyed (its detached threads may outlive any owner).
    static BrowserAutomationBridge& Instance();

    // Tests build their own, with their own pipe and short intervals; such
    // a bridge must stay alive for the rest of the process.
    explicit BrowserAutomationBridge(BrowserBridgeOptions options = {});
    BrowserAutomationBridge(const BrowserAutomationBridge&) = delete;
    BrowserAutomationBridge& operator=(const BrowserAutomationBridge&) = delete;

    // Chooses the role once: serves the pipe, or (when it is served already)
    // starts the connector to the primary. Throws std::runtime_error
    // "Failed to bind browser automation bridge pipe: ..." on any other
    // failure; the next call tries again. Returns at once once started.
    void Start();

    // Sends one tool request and waits for its answer; returns its result
    // (null when absent). Throws std::runtime_error with the failure text:
    // not connected, not reading (PipeConnection::kMaxUnsentBytes already
    // wait for the peer), cancelled, timed out, the extension's error, ... A
    // cancellation callback (may be empty) is polled while waiting.
    nlohmann::json Request(const std::string& tool, const nlohmann::json& params,
                           const std::function<bool()>& is_cancelled);

    // The wait a request of `tool` with these arguments gets.
    std::chrono::milliseconds RequestTimeout(const std::string& tool, const nlohmann::json& args) const;

    // Started and serving the pipe / started and relaying through a primary.
    bool IsPrimary() const;
    bool IsSecondary() const;

    // Used for the few lines the bridge logs, when no logger was given.
    void SetLoggerIfUnset(Logger logger);

private:
    struct OpenRequest {
        std::string tool;
        nlohmann::json args;
        std::atomic<bool> resent{false};
    };
    struct RelayEntry {
        std::string client_id;
        std::string client_request_id;
    };
    using Replies = PendingReplies<BrowserAnswer, std::shared_ptr<OpenRequest>>;

    void classify_connection(const std::shared_ptr<PipeConnection>& conn);
    void attach_host(const std::shared_ptr<PipeConnection>& conn, std::optional<std::string> first_line);
    void accept_client(const std::shared_ptr<PipeConnection>& conn);
    void relay_client(const std::shared_ptr<PipeConnection>& conn, const std::string& client_id);
    void run_secondary();
    SendResult send_upstream(const nlohmann::json& message);
    SendResult send_line(const std::shared_ptr<PipeConnection>& conn, const nlohmann::json& message);
    void handle_line(std::string line);
    void handle_response(nlohmann::json message);
    void on_host_lost();
    void recover_pending(const std::vector<std::pair<std::string, std::shared_ptr<OpenRequest>>>& open);
    void fail_all_pending(const std::string& text);
    void note_line_limit(const PipeConnection& conn, const char* peer);
    Logger logger() const;

    const BrowserBridgeOptions options_;
    mutable std::mutex state_mutex_;
    std::mutex clients_mutex_;
    std::mutex send_mutex_;
    mutable std::mutex log_mutex_;
    Replies pending_;
    std::unordered_map<std::string, std::shared_ptr<PipeConnection>> clients_;
    std::unordered_map<std::string, RelayEntry> relays_;
    std::atomic<int32_t> request_counter_{0};
    std::atomic<int32_t> client_counter_{0};
    bool secondary_ = false;
    bool started_ = false;
    std::unique_ptr<PipeServer> server_;
    std::shared_ptr<PipeConnection> host_;
    std::shared_ptr<PipeConnection> upstream_;
    Logger logger_;
};

}  // namespace orvex
