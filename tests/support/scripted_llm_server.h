// A scripted chat-completions server for tests and benchmarks.
//
// It listens on 127.0.0.1 at a port chosen at run time and answers each
// request with the next reply from a queue that the test fills beforehand.
// Every reply is written exactly as scripted: the response head goes out on
// its own, then each entry of `writes` with a separate send() (as one HTTP
// chunk when `chunked`), with `pause` between them, so a test controls where
// lines and UTF-8 characters are split. A reply can end normally, close the
// connection (FIN), reset it (RST) or stall until the server is stopped or
// ReleaseStalls() is called. Each request is recorded with its headers in
// the order received and its body.
//
//   orvex::test::ScriptedLlmServer server;
//   server.Enqueue(orvex::test::chat::StreamText("Hello"));
//   server.Enqueue(orvex::test::ScriptedReply::Error(429, "{}", "7"));
//   provider = OpenAIProvider("key", server.BaseUrl(), 30, logger);
//   ...
//   server.Requests()[0].Header("Authorization")  // "Bearer key"
//
// With the queue empty a request gets the fallback reply (by default a 500
// with {"error":{"message":"scripted server: no reply queued"}}). Each
// connection carries one request ("Connection: close").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // e.g. "/v1/chat/completions"
    HeaderList headers;  // names as sent, in the order received
    std::string head;    // the raw request head up to and without the blank line
    std::string body;

    // First header of that name (ASCII case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The header names in order, for order checks.
    std::vector<std::string> HeaderNames() const;
    nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

enum class ReplyEnd {
    Complete,  // terminating chunk (when chunked), then close
    Close,     // close after the writes: a chunked body is cut short
    Reset,     // abortive close (RST) after the writes
    Stall,     // keep the connection open and silent until released
};

struct ScriptedReply {
    int status = 200;
    std::string content_type = "application/json";
    HeaderList headers;               // extra response headers
    std::vector<std::string> writes;  // body pieces, each sent on its own
    std::chrono::milliseconds pause{0};  // before each write after the head
    std::chrono::milliseconds delay{0};  // before the head
    bool chunked = false;  // chunked transfer coding; otherwise Content-Length
                           // (or close-delimited when the reply does not complete)
    ReplyEnd end = ReplyEnd::Complete;

    // A complete JSON answer.
    static ScriptedReply Json(const nlohmann::json& body, int status = 200);
    // Any status with a body; Retry-After is sent when given.
    static ScriptedReply Error(int status, std::string body,
                               std::optional<std::string> retry_after = std::nullopt);
    // A chunked "text/event-stream" of raw pieces, each written on its own.
    static ScriptedReply Sse(std::vector<std::string> writes);
    // A chunked event stream with one "data: <chunk>\n\n" write per chunk,
    // then "data: [DONE]\n\n" when `done`.
    static ScriptedReply Stream(const std::vector<nlohmann::json>& chunks, bool done = true);

    ScriptedReply& WithHeader(std::string name, std::string value);
    ScriptedReply& WithPause(std::chrono::milliseconds between_writes);
    ScriptedReply& WithDelay(std::chrono::milliseconds before_head);
    ScriptedReply& EndWith(ReplyEnd how);
};

// Chat-completions chunks and answers in the service's own shapes.
namespace chat {

struct ScriptedToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();
};

// {"choices":[{"index":0,"delta":{"content":text},"finish_reason":null}], ...}
nlohmann::json TextChunk(const std::string& text);
nlohmann::json ReasoningChunk(const std::string& text);
// One piece of a streamed tool call; id and name are left out when empty.
nlohmann::json ToolCallChunk(int index, const std::string& id, const std::string& name,
                             const std::string& arguments_piece);
nlohmann::json FinishChunk(const std::string& reason);
// The chunk with "role":"assistant" added to its delta, as the service sends
// its first chunk (strict clients insist on it).
nlohmann::json WithRole(nlohmann::json chunk);
// {"choices":[],"usage":{...}} as sent after the last choice.
nlohmann::json UsageChunk(int prompt, int completion, int total, int cached = 0);

// A streamed answer: the text in one chunk (with the role), finish "stop",
// usage, [DONE].
ScriptedReply StreamText(const std::string& text, int prompt_tokens = 10,
                         int completion_tokens = 5);
// A streamed round of tool calls (with optional text before them), finish
// "tool_calls", usage, [DONE].
ScriptedReply StreamToolCalls(const std::vector<ScriptedToolCall>& calls,
                              const std::string& text = std::string());
// A plain (non-streamed) answer document.
nlohmann::json Completion(const std::string& text,
                          const std::vector<ScriptedToolCall>& calls = {},
                          const std::string& finish_reason = "stop", int prompt_tokens = 10,
                          int completion_tokens = 5);

}  // namespace chat

class ScriptedLlmServer {
public:
    ScriptedLlmServer();  // listening and serving when constructed
    ~ScriptedLlmServer();
    ScriptedLlmServer(const ScriptedLlmServer&) = delete;
    ScriptedLlmServer& operator=(const ScriptedLlmServer&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>/v1": append "/chat/completions" for the endpoint.
    std::string BaseUrl() const;

    void Enqueue(ScriptedReply reply);
    void SetFallback(ScriptedReply reply);
    size_t PendingReplies() const;

    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    // True once at least `count` requests were recorded.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // Ends every stalled reply (its connection is closed).
    void ReleaseStalls();
    // Stops accepting, ends every connection and joins the threads.
    void Stop();

private:
    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, RecordedRequest& request);
    void send_reply(int fd, const ScriptedReply& reply);
    bool wait_or_stop(std::chrono::milliseconds duration);

    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    unsigned stall_generation_ = 0;
    std::deque<ScriptedReply> replies_;
    ScriptedReply fallback_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> open_fds_;
};

}  // namespace orvex::test
