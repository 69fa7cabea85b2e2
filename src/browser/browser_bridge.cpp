/*
 * Carries this process's browser tool calls to the extension over one named pipe, either as the
 * primary that serves the pipe or as a secondary that relays through it. Request registers an id
 * in pending_, sends a tool_request line to the host (primary) or to the primary (secondary), then
 * waits for an answer, a time-out or a stop. Each connection is read on its own detached thread.
 * handle_line and handle_response route each answer either back to the secondary that asked or
 * into pending_. A lost host gets its open requests re-sent to its replacement after a delay,
 * while a lost primary fails every unanswered request.
 */
#include "browser/browser_bridge.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "browser/message_parser.h"
#include "core/json_util.h"
#include "platform/sigpipe.h"

namespace orvex {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Thrown by Request when this process's own send finds no host or primary connection.
constexpr const char* kNotConnected =
    "Browser extension is not connected. Install or enable the Kelvaran Browser Connector extension, then "
    "restart the browser.";
// Sent back to a secondary when the primary has no host for its request.
constexpr const char* kRelayNotConnected = "Browser extension is not connected.";
constexpr const char* kCancelled = "Browser automation request cancelled";
constexpr const char* kHostLost = "Native browser automation host disconnected";
constexpr const char* kPrimaryLost = "Primary browser automation bridge disconnected";

// A peer that does not read: the request fails rather than pile up. Never
// destroyed, as the bridge's detached threads may still use it while the
// process exits.
const std::string& not_reading_text() {
    // The byte limit is shown in whole MiB, rounded down by the shift: a limit of 16 << 20 bytes
    // reads "16".
    static const std::string& text =
        *new std::string("Browser automation request not sent: the browser extension is not reading, and " +
                         std::to_string(PipeConnection::kMaxUnsentBytes >> 20) + " MiB already wait to be sent to it");
    return text;
}

// Whole seconds as digits; test settings below a second as a decimal.
std::string format_seconds(std::chrono::milliseconds timeout) {
    const long long ms = timeout.count();
    // 5000 ms gives "5". 1500 ms prints "1.500" and its zeros are trimmed to "1.5". Trimming never
    // reaches the dot, because a value that is not whole seconds has a non-zero digit in its
    // decimals.
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(ms) / 1000.0);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    return out;
}

// Runs `body` on a detached thread that cannot be ended by SIGPIPE.
template <typename F>
void detach(F&& body) {
    std::thread([body = std::forward<F>(body)]() mutable {
        BlockSigpipeInThisThread();
        body();
    }).detach();
}

// An answer carrying only error text, handed to waiters in place of a reply from the extension.
BrowserAnswer failure(std::string text) {
    BrowserAnswer answer;
    answer.error = std::move(text);
    return answer;
}

}  // namespace

// Values are seconds. A tool missing from the table falls back to default_timeout.
const std::unordered_map<std::string, int>& browser_tool_timeouts() {
    static const std::unordered_map<std::string, int> table = {
        {"browser_tabs_context", 20}, {"browser_tabs_create", 20},   {"browser_navigate", 30},
        {"browser_computer", 120},    {"browser_find", 20},          {"browser_form_input", 20},
        {"browser_get_page_text", 20}, {"browser_javascript_tool", 30}, {"browser_read_page", 20},
    };
    return table;
}

// Converts the table to milliseconds: browser_computer's 120 becomes 120000 ms.
std::unordered_map<std::string, std::chrono::milliseconds> BrowserBridgeOptions::production_timeouts() {
    std::unordered_map<std::string, std::chrono::milliseconds> out;
    for (const auto& [tool, seconds] : browser_tool_timeouts()) out.emplace(tool, std::chrono::seconds(seconds));
    return out;
}

BrowserAutomationBridge& BrowserAutomationBridge::Instance() {
    // Allocated once and never deleted, so detached threads that hold this never see a destroyed
    // bridge.
    static BrowserAutomationBridge* const instance = new BrowserAutomationBridge();
    return *instance;
}

// pending_ reads options_.cancel_poll, which works because options_ is declared, and so built,
// before pending_.
BrowserAutomationBridge::BrowserAutomationBridge(BrowserBridgeOptions options)
    : options_(std::move(options)), pending_(options_.cancel_poll), logger_(options_.logger) {}

void BrowserAutomationBridge::SetLoggerIfUnset(Logger logger) {
    std::lock_guard lock(log_mutex_);
    // Only fills an empty logger; logger() reads it under the same mutex.
    if (!logger_) logger_ = std::move(logger);
}

Logger BrowserAutomationBridge::logger() const {
    std::lock_guard lock(log_mutex_);
    return logger_;
}

bool BrowserAutomationBridge::IsPrimary() const {
    std::lock_guard lock(state_mutex_);
    return started_ && !secondary_;
}

bool BrowserAutomationBridge::IsSecondary() const {
    std::lock_guard lock(state_mutex_);
    return started_ && secondary_;
}

// The whole start runs under state_mutex_, so concurrent Requests serialise here and only one of
// them listens.
void BrowserAutomationBridge::Start() {
    std::lock_guard lock(state_mutex_);
    if (started_) return;
    server_.reset();
    auto server = std::make_unique<PipeServer>(options_.pipe_name);
    std::string error;
    const int rc = server->Listen(
        [this](std::shared_ptr<PipeConnection> conn) {
            // Each new connection is classified on its own thread, so the hello window never
            // stalls the listener.
            detach([this, conn = std::move(conn)] { classify_connection(conn); });
        },
        &error);
    if (rc == PipeServer::kListening) {
        server_ = std::move(server);
        secondary_ = false;
        started_ = true;
        return;
    }
    server.reset();
    if (rc == PipeServer::kNameInUse) {
        // Name in use means another process is primary: started_ is set so later calls return at
        // once, and run_secondary loops for the rest of the process.
        secondary_ = true;
        started_ = true;
        detach([this] { run_secondary(); });
        return;
    }
    // started_ stays false here, so the next Start tries to bind again.
    throw std::runtime_error("Failed to bind browser automation bridge pipe: " + error);
}

std::chrono::milliseconds BrowserAutomationBridge::RequestTimeout(const std::string& tool, const json& args) const {
    auto it = options_.tool_timeouts.find(tool);
    std::chrono::milliseconds timeout = it != options_.tool_timeouts.end() ? it->second : options_.default_timeout;
    // A timeout argument of 10 gives 15 s, which the 60 s default still beats. 120 gives 125 s.
    // 500 is clamped to 300 and gives 305 s. A missing or non-numeric value counts as 30 and gives
    // 35 s.
    if (tool == "browser_wait_for") {
        // The extension waits up to the tool's own time-out (default 30 s,
        // at most 300 s); the bridge gives it 5 s more to answer.
        double seconds = 30;
        auto value = args.find("timeout");
        if (value != args.end() && value->is_number()) seconds = std::clamp(value->get<double>(), 0.0, 300.0);
        const auto own = std::chrono::milliseconds(static_cast<long long>(seconds * 1000)) + 5s;
        timeout = std::max(timeout, own);
    }
    return timeout;
}

json BrowserAutomationBridge::Request(const std::string& tool, const json& params,
                                      const std::function<bool()>& is_cancelled) {
    // Returns at once after the first start, and throws if the pipe could not be bound.
    Start();
    const std::string id = std::to_string(++request_counter_);
    auto open = std::make_shared<OpenRequest>();
    open->tool = tool;
    open->args = params.is_object() ? params : json::object();
    // Registered before sending, so an answer that arrives before Wait begins is kept.
    pending_.Register(id, open);
    const std::chrono::milliseconds timeout = RequestTimeout(tool, open->args);

    const json message = MakeToolRequest(id, tool, open->args);
    auto send = [&] {
        try {
            return send_upstream(message);
        } catch (...) {
            // A throwing send withdraws the registration, so it does not linger in pending_.
            pending_.Withdraw(id);
            throw;
        }
    };
    SendResult sent = send();
    // The one retry is only for callers with no cancellation callback. Setting resent also stops
    // recover_pending from sending it again, which keeps every request to two sends at most.
    if (sent != SendResult::Queued && !is_cancelled && !open->resent.exchange(true)) {
        std::this_thread::sleep_for(options_.send_retry_delay);
        sent = send();
    }
    // An answer delivered meanwhile, such as a lost-host failure, is still collected by Wait
    // rather than thrown away.
    if (sent != SendResult::Queued && !pending_.IsAnswered(id)) {
        pending_.Withdraw(id);
        throw std::runtime_error(sent == SendResult::Full ? not_reading_text() : kNotConnected);
    }

    // The deadline counts from the send, so the retry delay is not taken from the tool's time.
    const auto deadline = Replies::Clock::now() + timeout;
    std::function<bool()> cancelled;
    if (is_cancelled) {
        // A request that has its answer returns it, stop or not.
        cancelled = [&] { return is_cancelled() && !pending_.IsAnswered(id); };
    }
    WaitOutcome<BrowserAnswer> outcome = pending_.Wait(id, deadline, cancelled);
    switch (outcome.end) {
        case WaitEnd::Delivered:
            break;
        case WaitEnd::TimedOut:
            throw std::runtime_error("Browser automation request timed out after " + format_seconds(timeout) +
                                     "s. This may indicate the browser extension is not connected.");
        case WaitEnd::Cancelled:
        case WaitEnd::Withdrawn:
            throw std::runtime_error(kCancelled);
    }
    BrowserAnswer& answer = *outcome.value;
    // Only a failed answer with error text throws; the result is returned otherwise.
    if (!answer.ok && !answer.error.empty()) throw std::runtime_error(answer.error);
    return std::move(answer.result);
}

SendResult BrowserAutomationBridge::send_upstream(const json& message) {
    std::shared_ptr<PipeConnection> target;
    {
        std::lock_guard lock(state_mutex_);
        // Secondaries write to their primary and the primary writes to its host. The pointer is
        // copied under the lock, and the write happens after the lock is released.
        target = secondary_ ? upstream_ : host_;
    }
    return send_line(target, message);
}

SendResult BrowserAutomationBridge::send_line(const std::shared_ptr<PipeConnection>& conn, const json& message) {
    // One mutex for writes on every connection, so lines from different threads never interleave.
    // A null connection reports Closed.
    std::lock_guard lock(send_mutex_);
    if (!conn) return SendResult::Closed;
    return conn->Send(SerializeMessage(message));
}

void BrowserAutomationBridge::classify_connection(const std::shared_ptr<PipeConnection>& conn) {
    // A hello within the window marks a secondary. Anything else, even silence or a closed
    // connection, is taken for a host, and its first line is passed on so it is not lost.
    std::optional<std::string> first = conn->ReceiveFor(options_.hello_window.count());
    if (first && IsClientHello(*first)) {
        accept_client(conn);
        return;
    }
    attach_host(conn, std::move(first));
}

void BrowserAutomationBridge::attach_host(const std::shared_ptr<PipeConnection>& conn,
                                          std::optional<std::string> first_line) {
    {
        std::lock_guard lock(state_mutex_);
        // The replaced host is closed. Its reader's check of host_ == conn below keeps it from
        // clearing its successor.
        if (host_) host_->Close();
        host_ = conn;
    }
    detach([this, conn, first_line = std::move(first_line)]() mutable {
        // The line read during classification is handled first, so lines stay in their order.
        if (first_line) handle_line(std::move(*first_line));
        while (std::optional<std::string> line = conn->Receive()) handle_line(std::move(*line));
        note_line_limit(*conn, "native host");
        {
            std::lock_guard lock(state_mutex_);
            if (host_ == conn) host_.reset();
        }
        conn->Close();
        // Called after host_ is cleared, so recovery can tell whether a new host connected during
        // its window.
        on_host_lost();
    });
}

void BrowserAutomationBridge::accept_client(const std::shared_ptr<PipeConnection>& conn) {
    // The ack tells the secondary its client id, which the primary's relay ids are built from.
    const std::string client_id = std::to_string(++client_counter_);
    {
        std::lock_guard lock(clients_mutex_);
        clients_[client_id] = conn;
    }
    send_line(conn, MakeClientAck(client_id));
    detach([this, conn, client_id] { relay_client(conn, client_id); });
}

void BrowserAutomationBridge::relay_client(const std::shared_ptr<PipeConnection>& conn,
                                           const std::string& client_id) {
    while (std::optional<std::string> line = conn->Receive()) {
        if (line->empty()) continue;
        json message = ParseMessageLine(std::move(*line));
        line.reset();
        if (message.is_discarded() || !message.is_object()) continue;
        const std::optional<std::string> type = MessageType(message);
        const std::optional<std::string> id_text = MessageIdText(message);
        // Only tool_request messages with an id are relayed; other lines are ignored.
        if (!type || *type != "tool_request" || !id_text) continue;
        // Per the relay format, client 3's request 7 becomes "c3_7", so ids from different
        // secondaries cannot clash at the host.
        const std::string relay_id = RelayId(client_id, *id_text);
        {
            std::lock_guard lock(clients_mutex_);
            // Recorded before the send, because the host's answer can reach the host reader thread
            // before send_line returns.
            relays_[relay_id] = RelayEntry{client_id, *id_text};
        }
        message["id"] = relay_id;
        std::shared_ptr<PipeConnection> host;
        {
            std::lock_guard lock(state_mutex_);
            host = host_;
        }
        try {
            const SendResult sent = host ? send_line(host, message) : SendResult::Closed;
            // A queued request keeps its relay entry until handle_response takes it.
            if (sent == SendResult::Queued) continue;
            // The secondary hears at once that its request went nowhere.
            send_line(conn,
                      MakeToolError(*id_text, sent == SendResult::Full ? not_reading_text() : kRelayNotConnected));
        } catch (const std::exception&) {
            // Not serialisable: the secondary's own time-out ends the request.
        }
        // A failed relay drops its entry, so no later line is routed to it.
        std::lock_guard lock(clients_mutex_);
        relays_.erase(relay_id);
    }
    note_line_limit(*conn, "secondary bridge");
    {
        // Once the secondary disconnects, its client and every relay it still had open are
        // forgotten.
        std::lock_guard lock(clients_mutex_);
        clients_.erase(client_id);
        for (auto it = relays_.begin(); it != relays_.end();) {
            it = it->second.client_id == client_id ? relays_.erase(it) : std::next(it);
        }
    }
    conn->Close();
}

void BrowserAutomationBridge::run_secondary() {
    for (;;) {
        std::shared_ptr<PipeConnection> conn = PipeConnection::Create();
        // While the primary cannot be reached, upstream_ stays empty and this process's sends
        // report Closed.
        if (!conn->Connect(options_.pipe_name)) {
            conn.reset();
            std::this_thread::sleep_for(options_.reconnect_interval);
            continue;
        }
        // The hello goes out before the connection is offered to requests:
        // a request sent first would make the primary take us for its host.
        send_line(conn, MakeClientHello());
        {
            std::lock_guard lock(state_mutex_);
            if (upstream_) upstream_->Close();
            upstream_ = conn;
        }
        while (std::optional<std::string> line = conn->Receive()) handle_line(std::move(*line));
        note_line_limit(*conn, "primary bridge");
        {
            std::lock_guard lock(state_mutex_);
            if (upstream_ == conn) upstream_.reset();
        }
        conn->Close();
        conn.reset();
        // A secondary does not re-send: everything still waiting fails with kPrimaryLost before it
        // reconnects.
        fail_all_pending(kPrimaryLost);
        std::this_thread::sleep_for(options_.reconnect_interval);
    }
}

void BrowserAutomationBridge::handle_line(std::string line) {
    try {
        std::optional<json> message = ReadBridgeMessage(std::move(line));
        if (message) handle_response(std::move(*message));
    } catch (const std::exception&) {
        // A line that cannot be read as a message is dropped.
    }
}

// Relay ids are checked first and go back to their secondary with the original id restored. Every
// other id is delivered to this process's pending requests.
void BrowserAutomationBridge::handle_response(json message) {
    const std::optional<std::string> id_text = MessageIdText(message);
    if (!id_text || id_text->empty()) return;
    std::optional<RelayEntry> relay;
    {
        std::lock_guard lock(clients_mutex_);
        if (auto it = relays_.find(*id_text); it != relays_.end()) {
            relay = std::move(it->second);
            relays_.erase(it);
        }
    }
    if (relay) {
        std::shared_ptr<PipeConnection> client;
        {
            std::lock_guard lock(clients_mutex_);
            if (auto it = clients_.find(relay->client_id); it != clients_.end()) client = it->second;
        }
        if (client) {
            message["id"] = relay->client_request_id;
            // A full peer loses the answer and its own time-out ends the request. A closed one is
            // ignored.
            if (send_line(client, message) == SendResult::Full) {
                if (Logger log = logger()) {
                    log->warn("Browser connector: secondary bridge {} is not reading; an answer to it was dropped",
                              relay->client_id);
                }
            }
        }
        return;
    }
    pending_.DeliverOnce(*id_text, InterpretAnswer(std::move(message)));
}

void BrowserAutomationBridge::on_host_lost() {
    auto open = pending_.Unanswered();
    if (open.empty()) return;
    // Recovery sleeps on its own thread, so the host's reader thread can finish at once.
    detach([this, open = std::move(open)] { recover_pending(open); });
}

void BrowserAutomationBridge::recover_pending(
    const std::vector<std::pair<std::string, std::shared_ptr<OpenRequest>>>& open) {
    // Waits the full window and only then looks at the host. With no host every open request
    // fails; with a host only those still pending, unanswered and never resent are sent again.
    std::this_thread::sleep_for(options_.host_recovery_window);
    std::shared_ptr<PipeConnection> host;
    {
        std::lock_guard lock(state_mutex_);
        host = host_;
    }
    for (const auto& [id, request] : open) {
        if (!host) {
            pending_.DeliverOnce(id, failure(kHostLost));
            continue;
        }
        // Sent at most twice in all: requests already re-sent are left to
        // their answer or their time-out.
        if (!pending_.IsPending(id) || pending_.IsAnswered(id) || request->resent.exchange(true)) continue;
        try {
            // The send result is not checked, and a request that still gets no answer ends at its
            // own time-out.
            send_line(host, MakeToolRequest(id, request->tool, request->args));
        } catch (const std::exception&) {
        }
    }
}

void BrowserAutomationBridge::fail_all_pending(const std::string& text) {
    for (const auto& entry : pending_.Unanswered()) pending_.DeliverOnce(entry.first, failure(text));
}

void BrowserAutomationBridge::note_line_limit(const PipeConnection& conn, const char* peer) {
    // Logs only when the connection ended because a line was too long.
    if (!conn.LineLimitExceeded()) return;
    if (Logger log = logger()) {
        log->warn("Browser connector: {} sent a line over {} bytes; disconnected", peer, LineReader::kDefaultMaxLine);
    }
}

}  // namespace orvex
