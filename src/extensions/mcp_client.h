// JSON-RPC client of one MCP server over HTTP POST ("Streamable HTTP"): each
// request is one exchange whose reply is a JSON body or an event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"

namespace orvex {

// One tool as "tools/list" reports it.
struct MCPToolInfo {
    std::string name;
    std::string description;
    nlohmann::json input_schema;  // normally a JSON-Schema object
};

// The outcome of one "tools/call": `result` is null when the call failed;
// `error` is empty on success.
struct MCPCallResult {
    nlohmann::json result;
    std::string error;
};

using MCPProgressCallback = std::function<void(const nlohmann::json&)>;
using MCPCancelCallback = std::function<bool()>;

// Upper bound of a buffered reply and of the unparsed part of an event stream.
inline constexpr size_t kMCPMaxReplyBytes = size_t{64} << 20;

// The state of one request while its reply arrives; reset per attempt.
struct MCPResponseState {
    std::string body;          // a non-stream reply
    std::string content_type;  // lower case; empty until seen
    bool streaming = false;    // content type contains "text/event-stream"
    bool done = false;         // the reply was found in the stream
    nlohmann::json reply;      // null until found
    std::string pending;       // stream bytes not yet split into lines
    std::string event_data;    // "data" of the event being read
    MCPProgressCallback progress;

    std::string session_id;  // Mcp-Session-Id of the reply, as received
    bool request_sent = false;  // the connection stood and the request went out
    bool too_large = false;     // the reply passed kMCPMaxReplyBytes
    // The Content-Length the server declared; -1 without one.
    long long declared_length = -1;
    std::chrono::steady_clock::time_point attempt_start;
};

// Reads event-stream bytes of one reply into `state`: each event's "data"
// lines joined; the first event holding "result" or "error" becomes
// `state.reply` and sets `state.done`; any other JSON event goes to
// `state.progress`. `final` ends the stream (a last line without its line
// end counts). Sets `state.too_large` when unparsed bytes pass the limit.
void ReadMCPEventStream(MCPResponseState& state, const char* data, size_t size, bool final, const Logger& logger);

// The tools of a "tools/list" reply; empty for an error reply or one without
// a tool list. An entry that is not an object, or a name or description that
// is not a text, raises the JSON library's type error.
std::vector<MCPToolInfo> ReadMCPToolList(const nlohmann::json& reply);

// The outcome of a "tools/call" reply: its "result", else the "message" of
// its "error" ("Unknown error" without one), else neither. A message that is
// not a text raises the JSON library's type error.
MCPCallResult ReadMCPCallReply(nlohmann::json reply);

class MCPClient {
public:
    // A time-out of 0 or less means 30 seconds. A token with CR, LF or NUL is
    // refused (std::invalid_argument): it would break the header block.
    MCPClient(std::string url, std::string auth_token, int timeout_seconds, Logger logger);

    // Transport and JSON failures are thrown; an error reply or a reply
    // without a tool list gives an empty list.
    std::vector<MCPToolInfo> ListTools(const MCPCancelCallback& is_cancelled = {});

    // Never throws for request failures: they come back in `error`, starting
    // with "Request failed: ".
    MCPCallResult CallTool(const std::string& name, const nlohmann::json& arguments,
                           const MCPProgressCallback& progress = {},
                           const MCPCancelCallback& is_cancelled = {});

private:
    // What the handshake left for later requests.
    struct Session {
        std::string id;                // empty: the server keeps no session
        std::string protocol_version;  // empty: none negotiated
    };

    struct BodyTarget;
    static size_t on_body(char* data, size_t size, size_t count, void* userdata);
    int32_t next_request_id();

    nlohmann::json make_request(const nlohmann::json& request, const MCPProgressCallback& progress,
                                const MCPCancelCallback& is_cancelled);

    // One POST of `body` through the shared transport; the reply lands in
    // `state`. `resend_after_send` allows retries once the request went out.
    struct Transfer {
        int code = 0;
        long status = 0;
    };
    Transfer perform(const std::string& body, const Session& session, MCPResponseState& state,
                     const MCPCancelCallback& is_cancelled, bool resend_after_send);
    // The reply of a finished transfer, or the failure thrown.
    nlohmann::json read_reply(MCPResponseState& state, int code);

    Session ensure_session(const MCPCancelCallback& is_cancelled);
    Session handshake(const MCPCancelCallback& is_cancelled);
    void expire_session(const std::string& stale_id);

    std::string url_;
    std::string auth_token_;
    int timeout_seconds_;
    Logger logger_;
    std::atomic<int32_t> next_id_{0};

    std::mutex handshake_mutex_;  // one handshake at a time
    std::mutex session_mutex_;    // guards the two members below
    bool initialized_ = false;
    Session session_;
};

}  // namespace orvex
