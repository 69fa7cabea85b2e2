// A scripted MCP server (JSON-RPC over HTTP POST, "Streamable HTTP") for
// tests and benchmarks, built on cpp-httplib.
//
// It listens on 127.0.0.1 (port chosen at run time unless given) at "/mcp"
// and answers like a real server: "initialize" opens a session (an
// Mcp-Session-Id header when sessions are on), "notifications/initialized"
// and other notifications get 202, "tools/list" lists the tools set with
// SetTools, "tools/call" runs the call handler (by default an echo of the
// name and arguments). Replies queued with Enqueue for a method are used
// first, in order, each written exactly as scripted: status, content type,
// body pieces sent one by one with pauses (as separate HTTP chunks), a delay
// before the head, and optionally a stream held open after the last piece.
//
//   orvex::test::ScriptedMcpServer server;
//   server.SetTools({{{"name", "read"}, {"description", "Reads"}}});
//   server.Enqueue("tools/call", McpReply::Events({progress, reply}).WithPause(10ms));
//   MCPClient client(server.Url(), "", 5, logger);
//   server.Requests("tools/call")[0].rpc["params"]["name"]  // "read"
//
// With sessions on, a request without a session header gets 400 and one with
// an unknown or expired session gets 404, as real servers answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace orvex::test {

struct McpRequest {
    std::string path;
    // As cpp-httplib hands them over: grouped by name, not in wire order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    nlohmann::json rpc;  // the parsed body; null when it is not JSON

    // First header of that name (ASCII case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    std::string Method() const;  // the JSON-RPC method, or empty
};

// One scripted answer.
struct McpReply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    std::vector<std::string> writes;        // body pieces, each sent on its own
    std::chrono::milliseconds delay{0};     // before the head
    std::chrono::milliseconds pause{0};     // before each piece after the first
    bool hold_open = false;  // after the pieces, keep the stream open until the
                             // client leaves, ReleaseHolds() or Stop()

    static McpReply Json(const nlohmann::json& body, int status = 200);
    static McpReply Raw(int status, std::string content_type, std::string body);
    // "text/event-stream" with each piece written as given.
    static McpReply Sse(std::vector<std::string> pieces);
    // "text/event-stream" with one "event: message\ndata: <message>\n\n" per message.
    static McpReply Events(const std::vector<nlohmann::json>& messages);
    // 202 without a body (the answer to a notification).
    static McpReply Accepted();

    McpReply& WithDelay(std::chrono::milliseconds before_head);
    McpReply& WithPause(std::chrono::milliseconds between_writes);
    McpReply& HoldOpen();
};

// JSON-RPC shapes.
nlohmann::json RpcResult(const nlohmann::json& id, nlohmann::json result);
nlohmann::json RpcError(const nlohmann::json& id, int code, const std::string& message);
// {"content":[{"type":"text","text":text}]}
nlohmann::json TextContent(const std::string& text);
// {"jsonrpc":"2.0","method":"notifications/progress","params":{...}}
nlohmann::json ProgressNotification(const nlohmann::json& token, int progress, int total);

class ScriptedMcpServer {
public:
    struct Options {
        bool sessions = true;        // hand out and require Mcp-Session-Id
        bool stream_replies = true;  // default answers as event streams (else JSON)
        std::string protocol_version = "2025-06-18";
        int port = 0;  // 0: any free port
    };

    // Computes the default answer to one tools/call request.
    using CallHandler = std::function<McpReply(const nlohmann::json& request)>;

    ScriptedMcpServer();
    explicit ScriptedMcpServer(Options options);  // listening when constructed
    ~ScriptedMcpServer();
    ScriptedMcpServer(const ScriptedMcpServer&) = delete;
    ScriptedMcpServer& operator=(const ScriptedMcpServer&) = delete;

    int Port() const { return port_; }
    std::string Url() const;  // "http://127.0.0.1:<port>/mcp"

    void SetTools(nlohmann::json tools);
    void SetCallHandler(CallHandler handler);
    void Enqueue(const std::string& method, McpReply reply);
    // Every session handed out so far is answered with 404 from now on.
    void ExpireSessions();

    std::vector<McpRequest> Requests() const;
    std::vector<McpRequest> Requests(const std::string& method) const;
    size_t Count(const std::string& method) const;
    bool WaitFor(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;

    void ReleaseHolds();
    void Stop();

private:
    McpReply answer(const McpRequest& request);
    McpReply default_answer(const McpRequest& request);
    McpReply reply_with(const nlohmann::json& message) const;

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    nlohmann::json tools_ = nlohmann::json::array();
    CallHandler call_handler_;
    std::map<std::string, std::deque<McpReply>> queued_;
    std::set<std::string> live_sessions_;
    int sessions_issued_ = 0;
    std::vector<McpRequest> requests_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> hold_generation_{0};
};

}  // namespace orvex::test
