/*
 * Runs an HTTP server on loopback that records each POST to /mcp and answers it in one of two
 * ways: with the next reply queued for its JSON-RPC method, or with built-in initialize,
 * tools/list and tools/call answers. The single route handler parses the body, stores the request
 * under mutex_ and wakes WaitFor. It then asks answer(), which checks sessions and pops the queue
 * before falling back to default_answer(). The chosen reply is written as an empty body, one sized
 * body, or chunked pieces with pauses and an optional hold. The tools, call handler, queues,
 * sessions and recorded requests sit behind mutex_, while held streams read only the atomics
 * stopping_ and hold_generation_.
 */
#include "support/scripted_mcp_server.h"

#include <httplib.h>

#include <memory>
#include <stdexcept>

#include "core/json_util.h"

namespace orvex::test {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Folds only ASCII A-Z to lowercase and compares byte by byte, so "mcp-session-id" equals
// "Mcp-Session-Id", while non-ASCII bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The longest a held stream stays open, so a test that forgets it still ends.
constexpr auto kMaxHold = 60s;

}  // namespace

std::string McpRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    return {};
}

bool McpRequest::HasHeader(std::string_view name) const {
    for (const auto& entry : headers) {
        if (EqualsIgnoreCase(entry.first, name)) return true;
    }
    return false;
}

// Empty when the body was not a JSON object or its "method" is not a string; an unparsable body,
// stored as null, gives "".
std::string McpRequest::Method() const {
    if (!rpc.is_object()) return {};
    const auto method = rpc.find("method");
    return method != rpc.end() && method->is_string() ? method->get<std::string>() : std::string();
}

McpReply McpReply::Json(const json& body, int status) {
    return Raw(status, "application/json", DumpJson(body));
}

McpReply McpReply::Raw(int status, std::string content_type, std::string body) {
    McpReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    // Not a braced list, which would copy the body (up to tens of MiB).
    reply.writes.push_back(std::move(body));
    return reply;
}

McpReply McpReply::Sse(std::vector<std::string> pieces) {
    McpReply reply;
    reply.content_type = "text/event-stream";
    reply.writes = std::move(pieces);
    return reply;
}

// Each message becomes its own SSE frame and its own write, so a WithPause delay falls between
// messages.
McpReply McpReply::Events(const std::vector<json>& messages) {
    std::vector<std::string> pieces;
    for (const json& message : messages) pieces.push_back("event: message\ndata: " + DumpJson(message) + "\n\n");
    return Sse(std::move(pieces));
}

// With no writes, the route handler sends only the status and headers, so no body and no content
// type go out.
McpReply McpReply::Accepted() {
    McpReply reply;
    reply.status = 202;
    reply.content_type.clear();
    return reply;
}

// Returns *this so that it chains on a factory's temporary, as in Events(...).WithPause(10ms).
McpReply& McpReply::WithDelay(std::chrono::milliseconds before_head) {
    delay = before_head;
    return *this;
}

McpReply& McpReply::WithPause(std::chrono::milliseconds between_writes) {
    pause = between_writes;
    return *this;
}

// Holding forces the chunked path even for a single piece.
McpReply& McpReply::HoldOpen() {
    hold_open = true;
    return *this;
}

json RpcResult(const json& id, json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json RpcError(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json TextContent(const std::string& text) {
    return {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

json ProgressNotification(const json& token, int progress, int total) {
    return {{"jsonrpc", "2.0"},
            {"method", "notifications/progress"},
            {"params", {{"progressToken", token}, {"progress", progress}, {"total", total}}}};
}

ScriptedMcpServer::ScriptedMcpServer() : ScriptedMcpServer(Options{}) {}

ScriptedMcpServer::ScriptedMcpServer(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    // The handler runs on httplib's worker threads, so several requests can be inside answer() or
    // a held stream at once.
    server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
        McpRequest request;
        request.path = req.path;
        request.headers.assign(req.headers.begin(), req.headers.end());
        request.body = req.body;
        // Parsing without exceptions yields a discarded value, which is replaced by null; Method()
        // then gives "" and default_answer answers 400 Parse error.
        request.rpc = json::parse(req.body, nullptr, false);
        if (request.rpc.is_discarded()) request.rpc = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded before it is answered, so WaitFor sees it even while its
            // reply is delayed or held open.
            requests_.push_back(request);
        }
        changed_.notify_all();

        McpReply reply = answer(request);
        // Sleeping before status and headers are set delays the response head itself.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
        if (reply.writes.empty()) return;
        // Shared, not copied, by the providers, which httplib may copy: a
        // body can be tens of MiB.
        const auto held = std::make_shared<const McpReply>(std::move(reply));
        const bool plain = held->writes.size() == 1 && !held->hold_open;
        // A single empty piece goes out as an empty body that still carries the content type, with
        // no provider involved.
        if (plain && held->writes.front().empty()) {
            res.set_content("", held->content_type);
            return;
        }
        // httplib asks for offset/length ranges of the one piece, which are read straight from the
        // shared reply.
        if (plain) {
            res.set_content_provider(held->writes.front().size(), held->content_type,
                                     [held](size_t offset, size_t length, httplib::DataSink& sink) {
                                         return sink.write(held->writes.front().data() + offset, length);
                                     });
            return;
        }
        // ReleaseHolds increments the counter, so only streams whose captured generation is older
        // stop holding; streams begun after the release still hold.
        const unsigned generation = hold_generation_.load();
        // Every piece is written in the provider's first call; a failed write returns false, which
        // aborts the response once the client is gone.
        res.set_chunked_content_provider(held->content_type, [this, held, generation](size_t, httplib::DataSink& sink) {
            const McpReply& sent = *held;
            for (size_t i = 0; i < sent.writes.size(); ++i) {
                if (i > 0 && sent.pause.count() > 0) std::this_thread::sleep_for(sent.pause);
                if (!sink.write(sent.writes[i].data(), sent.writes[i].size())) return false;
            }
            // The hold ends at the first of these: Stop, ReleaseHolds, an unwritable sink, or 60
            // s. It is polled every 5 ms.
            const auto until = std::chrono::steady_clock::now() + kMaxHold;
            while (sent.hold_open && !stopping_ && hold_generation_.load() == generation && sink.is_writable() &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            sink.done();
            return true;
        });
    });

    // A nonzero port must be free or the constructor throws; 0 takes any free loopback port.
    const int wanted = options_.port;
    if (wanted > 0) {
        if (!server_->bind_to_port("127.0.0.1", wanted)) throw std::runtime_error("cannot bind the MCP test port");
        port_ = wanted;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind an MCP test port");
    }
    // Spinning until is_running means Url() is already reachable when the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

// Stop can run twice: after the first join the thread is no longer joinable.
ScriptedMcpServer::~ScriptedMcpServer() { Stop(); }

std::string ScriptedMcpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

void ScriptedMcpServer::SetTools(json tools) {
    std::lock_guard<std::mutex> lock(mutex_);
    tools_ = std::move(tools);
}

void ScriptedMcpServer::SetCallHandler(CallHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    call_handler_ = std::move(handler);
}

void ScriptedMcpServer::Enqueue(const std::string& method, McpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[method].push_back(std::move(reply));
}

// sessions_issued_ is not reset, so after session-1 and session-2 expire, the next initialize gets
// session-3.
void ScriptedMcpServer::ExpireSessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_sessions_.clear();
}

std::vector<McpRequest> ScriptedMcpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<McpRequest> ScriptedMcpServer::Requests(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<McpRequest> out;
    for (const McpRequest& request : requests_) {
        if (request.Method() == method) out.push_back(request);
    }
    return out;
}

size_t ScriptedMcpServer::Count(const std::string& method) const { return Requests(method).size(); }

// The predicate recounts all recorded requests on every wakeup; it returns true at once if the
// count is already reached, including count 0.
bool ScriptedMcpServer::WaitFor(const std::string& method, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const McpRequest& request : requests_) seen += request.Method() == method ? 1 : 0;
        return seen >= count;
    });
}

void ScriptedMcpServer::ReleaseHolds() { ++hold_generation_; }

// stopping_ is set first so that held streams leave their wait loop and the server can stop and be
// joined.
void ScriptedMcpServer::Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// Options::stream_replies decides whether default answers are SSE frames or a plain JSON body.
McpReply ScriptedMcpServer::reply_with(const json& message) const {
    return options_.stream_replies ? McpReply::Events({message}) : McpReply::Json(message);
}

// The session check runs before the queue, so a queued reply is not used up by a request lacking a
// live session. The lock is dropped before default_answer, which locks mutex_ itself, and a
// std::mutex cannot be locked twice.
McpReply ScriptedMcpServer::answer(const McpRequest& request) {
    const std::string method = request.Method();
    std::unique_lock<std::mutex> lock(mutex_);
    // A missing session header gives 400 with code -32000; an unknown or expired one gives 404
    // with code -32001.
    if (options_.sessions && method != "initialize") {
        const std::string session = request.Header("Mcp-Session-Id");
        if (session.empty()) {
            return McpReply::Json(RpcError(nullptr, -32000, "Bad Request: No valid session ID provided"), 400);
        }
        if (live_sessions_.count(session) == 0) return McpReply::Json(RpcError(nullptr, -32001, "Session not found"), 404);
    }
    if (auto queue = queued_.find(method); queue != queued_.end() && !queue->second.empty()) {
        McpReply reply = std::move(queue->second.front());
        queue->second.pop_front();
        return reply;
    }
    lock.unlock();
    return default_answer(request);
}

McpReply ScriptedMcpServer::default_answer(const McpRequest& request) {
    const std::string method = request.Method();
    // A JSON array body also counts as not an object and gets the parse error.
    if (!request.rpc.is_object()) return McpReply::Json(RpcError(nullptr, -32700, "Parse error"), 400);
    // Any object without "id" counts as a notification and gets 202, whatever its method, for
    // example notifications/initialized.
    if (!request.rpc.contains("id")) return McpReply::Accepted();  // a notification
    const json id = request.rpc["id"];

    if (method == "initialize") {
        McpReply reply = reply_with(RpcResult(
            id, {{"protocolVersion", options_.protocol_version},
                 {"capabilities", {{"tools", json::object()}}},
                 {"serverInfo", {{"name", "scripted-mcp"}, {"version", "1.0.0"}}}}));
        if (options_.sessions) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Session ids are numbered from 1 over the server's lifetime.
            const std::string session = "session-" + std::to_string(++sessions_issued_);
            live_sessions_.insert(session);
            reply.headers.emplace_back("Mcp-Session-Id", session);
        }
        return reply;
    }
    if (method == "tools/list") {
        std::lock_guard<std::mutex> lock(mutex_);
        return reply_with(RpcResult(id, {{"tools", tools_}}));
    }
    if (method == "tools/call") {
        // The handler is copied under the lock and run outside it, so it may call SetTools or
        // Enqueue without deadlocking.
        CallHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = call_handler_;
        }
        if (handler) return handler(request.rpc);
        const json params = request.rpc.value("params", json::object());
        const std::string name = params.value("name", std::string());
        // The echo is the name, a colon, then the dumped arguments; missing arguments dump as null
        // and a missing name leaves the text starting with ":".
        return reply_with(RpcResult(id, TextContent(name + ":" + DumpJson(params.value("arguments", json())))));
    }
    // Any other request with an id gets JSON-RPC error -32601, still under HTTP 200.
    return reply_with(RpcError(id, -32601, "Method not found: " + method));
}

}  // namespace orvex::test
