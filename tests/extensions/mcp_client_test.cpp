// MCPClient against scripted MCP servers on 127.0.0.1: the handshake and its
// session, request bodies and headers, JSON and event-stream replies, error
// replies, retries, refused connections, cancellation and size limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "extensions/mcp_client.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"
#include "support/scripted_mcp_server.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::McpReply;
using test::ScriptedMcpServer;

// Upper bound for polling the log in the refused-connection test, so a missing retry warning ends
// the wait instead of hanging it.
constexpr auto kDeadline = 20s;

// The default id of 2 fits the first call after a ListTools, since the handshake's initialize
// takes id 0 and tools/list takes id 1.
json Reply(const json& result, int id = 2) { return test::RpcResult(id, result); }

// A port with nothing listening on it, held (bound, never listening) so
// that no server started meanwhile by a parallel test can take it.
class ClosedPort {
public:
    // The zeroed address leaves sin_port at 0, so bind picks a free loopback port and getsockname
    // reads it back. Without listen, connections to that port are refused. Any failing step throws
    // rather than leaving a half-made port.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
            throw std::runtime_error("cannot hold a closed port");
        }
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket frees the port. Copies are deleted so that only one object owns and
    // closes the descriptor.
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

ORVEX_THREADED_SUITE(MCPClientTest);
class MCPClientTest : public ::testing::Test {
protected:
    // Builds a client for the fixture's server. An empty token means no Authorization header is
    // sent. timeout is the per-request limit, in seconds, as the test of a 1-second client against
    // a 2.5 s delay shows.
    MCPClient MakeClient(const std::string& token = "", int timeout = 5) {
        return MCPClient(server_.Url(), token, timeout, log_.logger());
    }

    test::CaptureLogger log_;
    ScriptedMcpServer server_;
};

// Tool entries fall back step by step: a missing description becomes "", "parameters" stands in
// when "inputSchema" is absent, and with neither the schema is an empty object.
TEST_F(MCPClientTest, HandshakeThenListWithSessionHeadersAndSchemas) {
    server_.SetTools(json::array({
        {{"name", "read"}, {"description", "Reads"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "legacy"}, {"parameters", {{"type", "object"}, {"required", {"x"}}}}},
        {{"name", "bare"}},
    }));
    MCPClient client = MakeClient();
    const std::vector<MCPToolInfo> tools = client.ListTools();

    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0].name, "read");
    EXPECT_EQ(tools[0].description, "Reads");
    EXPECT_EQ(tools[0].input_schema, json({{"type", "object"}}));
    EXPECT_EQ(tools[1].description, "");
    EXPECT_EQ(tools[1].input_schema, json({{"type", "object"}, {"required", {"x"}}}));
    EXPECT_EQ(tools[2].input_schema, json::object());

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Bodies are compared as exact text. nlohmann::json stores object keys sorted, which fixes the
    // key order seen here.
    EXPECT_EQ(requests[0].body,
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"orvex","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
    // The first request has no session yet. The scripted server hands out "session-1" in its
    // initialize reply, and every later request carries it along with the protocol version.
    EXPECT_FALSE(requests[0].HasHeader("Mcp-Session-Id"));
    // The notification carries no id, so tools/list gets id 1 right after initialize's 0.
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(requests[2].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Header("Mcp-Session-Id"), "session-1");
        EXPECT_EQ(requests[i].Header("MCP-Protocol-Version"), "2025-06-18");
    }
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("Content-Type"), "application/json");
        EXPECT_EQ(request.Header("Accept"), "application/json, text/event-stream");
        EXPECT_FALSE(request.HasHeader("Authorization"));
        EXPECT_FALSE(request.HasHeader("User-Agent"));
    }
    EXPECT_TRUE(log_.Contains("[info] MCPClient initialized with server: " + server_.Url()));
}

// Ids keep counting across methods: after the handshake's 0 and tools/list's 1, the two calls get
// 2 and 3. The arguments {"b":2,"a":1} reach the server as {"a":1,"b":2}, the order nlohmann::json
// keeps.
TEST_F(MCPClientTest, IdsCountAcrossMethodsAndCallBodiesKeepTheirKeyOrder) {
    MCPClient client = MakeClient("tok");
    client.ListTools();
    const MCPCallResult plain = client.CallTool("t", {{"b", 2}, {"a", 1}});
    const MCPCallResult streamed = client.CallTool("t", json::array({1}), [](const json&) {});
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(plain.result, test::TextContent(R"(t:{"a":1,"b":2})"));
    EXPECT_EQ(streamed.result, test::TextContent("t:[1]"));

    const auto calls = server_.Requests("tools/call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1,"b":2},"name":"t"}})");
    // With a progress callback the server is asked for progress under the request's id.
    EXPECT_EQ(calls[1].body,
              R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"_meta":{"progressToken":3},"arguments":[1],"name":"t"}})");
    // Every request carries the bearer token, the handshake included.
    for (const auto& request : server_.Requests()) EXPECT_EQ(request.Header("Authorization"), "Bearer tok");
    EXPECT_TRUE(log_.Contains("(with Bearer authentication)"));
}

// The raw server records headers in wire order.
ORVEX_THREADED_SUITE(MCPClientHeaders);
// The raw server does not speak MCP, so its three queued replies answer, in order: initialize
// (with a session id and an older protocol version), the initialized notification (202 with an
// empty body) and tools/list. A null logger is accepted.
TEST(MCPClientHeaders, OrderIsFixedAndSessionHeadersFollowTheHandshake) {
    test::ScriptedLlmServer raw;
    raw.Enqueue(test::ScriptedReply::Json(test::RpcResult(0, {{"protocolVersion", "2025-03-26"}}))
                    .WithHeader("Mcp-Session-Id", "abc"));
    raw.Enqueue(test::ScriptedReply::Error(202, ""));
    raw.Enqueue(test::ScriptedReply::Json(test::RpcResult(1, {{"tools", json::array()}})));
    MCPClient client("http://127.0.0.1:" + std::to_string(raw.Port()) + "/mcp", "tok", 5, nullptr);
    EXPECT_TRUE(client.ListTools().empty());

    const auto requests = raw.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<std::string> ours = {"content-type", "accept", "authorization", "mcp-session-id",
                                           "mcp-protocol-version"};
    auto our_headers = [&](const test::RecordedRequest& request) {
        std::vector<std::string> names;
        // Header names are lower-cased before comparing, and headers other than the client's own
        // five are dropped, so the check sees only the relative order of those five.
        for (std::string name : request.HeaderNames()) {
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            if (std::find(ours.begin(), ours.end(), name) != ours.end()) names.push_back(name);
        }
        return names;
    };
    // Before the handshake completes, only the first three headers are sent. Afterwards the
    // session id and protocol version follow, in that order.
    EXPECT_EQ(our_headers(requests[0]), std::vector<std::string>(ours.begin(), ours.begin() + 3));
    EXPECT_EQ(our_headers(requests[1]), ours);
    EXPECT_EQ(our_headers(requests[2]), ours);
    // The protocol version sent is the one the server answered with, not the one the client asked
    // for.
    EXPECT_EQ(requests[2].Header("MCP-Protocol-Version"), "2025-03-26");
    EXPECT_EQ(requests[2].Header("Mcp-Session-Id"), "abc");
    EXPECT_EQ(requests[2].target, "/mcp");
}

// One streamed reply and what the call should yield. The pieces are written one by one; the rest
// is the expected result, the error text and the number of progress events delivered.
struct StreamCase {
    const char* label;
    std::vector<std::string> pieces;
    json result;        // expected result (null when the call fails)
    std::string error;  // expected error text
    size_t progress_seen;
};

TEST_F(MCPClientTest, EventStreamReplies) {
    // "é" takes two bytes in UTF-8, so cutting the serialized reply at fixed byte offsets can
    // split the character across pieces. The reader must join bytes, not characters.
    const std::string reply = DumpJson(Reply({{"text", "é ok"}}));
    const std::string progress = DumpJson(test::ProgressNotification(2, 1, 2));
    // A progress event before the reply reaches the callback, while one after it is never
    // delivered because reading stops at the reply. A stream that ends without a reply fails with
    // a null result, though its progress was still delivered. An error reply gives its message as
    // the error.
    const std::vector<StreamCase> cases = {
        {"split mid-line and mid-character",
         {"event: message\nda", "ta: " + reply.substr(0, 30), reply.substr(30, 13), reply.substr(43) + "\n", "\n"},
         {{"text", "é ok"}}, "", 0},
        {"data over several lines",
         {"data: {\"jsonrpc\":\"2.0\",\n", "data:\"id\":2,\n", "data: \"result\":{\"n\":1}}\n\n"},
         {{"n", 1}}, "", 0},
        {"CRLF, comments, ids and retry fields",
         {": keep-alive\r\n\r\nid: 7\r\nretry: 10\r\nevent: message\r\ndata: " + reply + "\r\n\r\n"},
         {{"text", "é ok"}}, "", 0},
        {"last event without a closing blank line", {"data: " + reply}, {{"text", "é ok"}}, "", 0},
        {"events that are not JSON are dropped", {"data: {oops\n\n", "data: " + reply + "\n\n"}, {{"text", "é ok"}}, "", 0},
        {"progress before the reply, nothing after it",
         {"data: " + progress + "\n\n", "data: " + reply + "\n\ndata: " + progress + "\n\n"},
         {{"text", "é ok"}}, "", 1},
        {"a stream without a reply", {"data: " + progress + "\n\n"}, nullptr, "Request failed: Request failed: No error",
         1},
        {"an error reply", {"data: " + DumpJson(test::RpcError(2, -32602, "bad arguments")) + "\n\n"}, nullptr,
         "bad arguments", 0},
    };
    MCPClient client = MakeClient();
    client.ListTools();
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The 15 ms pause between writes makes the pieces arrive separately, so the reader sees
        // partial lines.
        server_.Enqueue("tools/call", McpReply::Sse(c.pieces).WithPause(15ms));
        std::vector<json> seen;
        const MCPCallResult outcome = client.CallTool("t", json::object(), [&](const json& v) { seen.push_back(v); });
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.error, c.error);
        ASSERT_EQ(seen.size(), c.progress_seen);
        // Only the first delivered event is checked, since no row expects more than one.
        if (!seen.empty()) {
            EXPECT_EQ(seen[0], json::parse(progress));
        }
    }
}

// The server keeps the stream open after the reply. The call must end at the reply, with the one
// progress event before it delivered.
TEST_F(MCPClientTest, StreamHeldOpenAfterTheReplyEndsTheCall) {
    MCPClient client = MakeClient("", 10);
    client.ListTools();
    server_.Enqueue("tools/call",
                    McpReply::Events({test::ProgressNotification(2, 1, 1), Reply(test::TextContent("done"))}).HoldOpen());
    std::vector<json> seen;
    const MCPCallResult outcome = client.CallTool("t", json::object(), [&](const json& v) { seen.push_back(v); });
    // Reading on would have run into the 10 s time-out.
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, test::TextContent("done"));
    EXPECT_EQ(seen.size(), 1u);
}

// Whatever the HTTP status, a JSON body decides the outcome. An error's message becomes the error
// text. An error object without a message gives "Unknown error". A result with isError is still a
// result. A reply with neither result nor error gives null and no error.
TEST_F(MCPClientTest, JsonRepliesWhateverTheStatus) {
    MCPClient client = MakeClient();
    client.ListTools();
    // Only a prefix is fixed, because the parse error's own text follows it.
    const std::string not_json =
        "Request failed: the reply of MCP server " + server_.Url() + " is not JSON: [json.exception.parse_error.101]";
    struct Case {
        McpReply reply;
        json result;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {McpReply::Json(test::RpcError(2, -32000, "tool exploded"), 500), nullptr, "tool exploded"},
        {McpReply::Json({{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", 1}}}}, 400), nullptr, "Unknown error"},
        {McpReply::Json({{"jsonrpc", "2.0"}, {"id", 2}, {"error", "flat"}}), nullptr,
         "Request failed: [json.exception.type_error.306]"},
        {McpReply::Json(Reply({{"isError", true}}), 503), {{"isError", true}}, ""},
        {McpReply::Json({{"jsonrpc", "2.0"}, {"id", 2}}), nullptr, ""},
        // A reply that is no JSON names the server and shows none of its bytes.
        {McpReply::Raw(502, "text/html", "<html>Bad gateway</html>"), nullptr, not_json},
        {McpReply::Raw(200, "application/json", ""), nullptr, not_json},
    };
    for (const Case& c : cases) {
        server_.Enqueue("tools/call", c.reply);
        const MCPCallResult outcome = client.CallTool("t", json::object());
        // writes[0] prints the reply's first write when the result differs.
        EXPECT_EQ(outcome.result, c.result) << c.reply.writes[0];
        // rfind(prefix, 0) == 0 tests that the error starts with the prefix. An empty prefix
        // always passes, so the check below then requires no error at all.
        EXPECT_EQ(outcome.error.rfind(c.error_prefix, 0), 0u) << outcome.error;
        EXPECT_EQ(outcome.error.find("Bad gateway"), std::string::npos);
        if (c.error_prefix.empty()) {
            EXPECT_EQ(outcome.error, "");
        }
    }

    // An error reply to the listing is an empty list, not a failure.
    server_.Enqueue("tools/list", McpReply::Json(test::RpcError(5, -32601, "no tools here"), 404));
    EXPECT_TRUE(client.ListTools().empty());
    // A listing body that is not JSON throws std::runtime_error. A tool entry that is a bare
    // string lets json::type_error escape ListTools.
    server_.Enqueue("tools/list", McpReply::Raw(200, "text/plain", "not json"));
    EXPECT_THROW(client.ListTools(), std::runtime_error);
    server_.Enqueue("tools/list", McpReply::Json(Reply({{"tools", json::array({"just a name"})}})));
    EXPECT_THROW(client.ListTools(), json::type_error);
}

// A 1-second timeout faces replies delayed by 2.5 s. A call that times out is sent only once, with
// no retry logged.
TEST_F(MCPClientTest, SlowCallIsNotSentTwiceButASlowListingIsRetried) {
    MCPClient client = MakeClient("", 1);
    client.ListTools();
    log_.Clear();

    server_.Enqueue("tools/call", McpReply::Json(Reply(test::TextContent("late"))).WithDelay(2500ms));
    const MCPCallResult call = client.CallTool("t", json::object());
    EXPECT_EQ(call.error, "Request failed: Request failed: Timeout was reached");
    EXPECT_EQ(server_.Count("tools/call"), 1u);
    EXPECT_EQ(log_.Count("retrying"), 0u);

    // Two slow listings are followed by a fast one. That makes four tools/list in all: one from
    // the first ListTools and three attempts here, with waits of 1000 and 2000 ms before attempts
    // 2 and 3.
    for (int i = 0; i < 2; ++i) {
        server_.Enqueue("tools/list", McpReply::Json(Reply({{"tools", json::array()}})).WithDelay(2500ms));
    }
    server_.Enqueue("tools/list", McpReply::Json(Reply({{"tools", json::array({{{"name", "third"}}})}})));
    const auto tools = client.ListTools();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].name, "third");
    EXPECT_EQ(server_.Count("tools/list"), 4u);
    EXPECT_TRUE(log_.Contains("[warning] MCP request failed with Timeout was reached; retrying in 1000 ms (attempt 2/3)"));
    EXPECT_TRUE(log_.Contains("[warning] MCP request failed with Timeout was reached; retrying in 2000 ms (attempt 3/3)"));
}

// With nothing listening, all three listing attempts are refused. Two retry warnings are logged,
// then ListTools throws with the connection error.
TEST(MCPClientRefused, ListingFailsAfterThreeAttempts) {
    test::CaptureLogger log;
    const ClosedPort closed;
    MCPClient client("http://127.0.0.1:" + std::to_string(closed.port()) + "/mcp", "", 5, log.logger());
    try {
        client.ListTools();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Request failed: Couldn't connect to server");
    }
    EXPECT_EQ(log.Count("[warning] MCP request failed with Couldn't connect to server; retrying"), 2u);
    // A call reports the same failure in its result.
    const MCPCallResult call = client.CallTool("t", json::object());
    // The call's error puts a second "Request failed: " in front of the same message.
    EXPECT_EQ(call.error, "Request failed: Request failed: Couldn't connect to server");
    EXPECT_TRUE(call.result.is_null());
}

ORVEX_THREADED_TEST(MCPClientRefused, CallIsRetriedWhileTheServerRefusesConnections);
// The second server reuses the first server's port and is started only once the client has logged
// a refused attempt. The pending call's retry then reaches it.
TEST(MCPClientRefused, CallIsRetriedWhileTheServerRefusesConnections) {
    test::CaptureLogger log;
    auto first = std::make_unique<ScriptedMcpServer>();
    const int port = first->Port();
    MCPClient client(first->Url(), "", 5, log.logger());
    client.ListTools();
    first->Stop();
    first.reset();

    auto pending = std::async(std::launch::async, [&] { return client.CallTool("t", {{"k", "v"}}); });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Polls every 5 ms until the retry warning appears or kDeadline passes.
    while (!log.Contains("Couldn't connect to server; retrying") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ScriptedMcpServer::Options options;
    options.port = port;
    options.sessions = false;  // a server that lost every session but takes calls
    ScriptedMcpServer second(options);
    const MCPCallResult call = pending.get();
    EXPECT_EQ(call.error, "");
    EXPECT_EQ(call.result, test::TextContent(R"(t:{"k":"v"})"));
    // The second server saw exactly one call, so the call was sent to it once and not repeated.
    EXPECT_EQ(second.Count("tools/call"), 1u);
}

// The progress callback sets the flag, and the cancel check passed as the fourth argument reads
// it. The call that the server holds open then ends with a cancellation error and an info log
// line, and is not resent.
TEST_F(MCPClientTest, CancellationEndsAHeldCall) {
    MCPClient client = MakeClient("", 15);
    client.ListTools();
    server_.Enqueue("tools/call", McpReply::Events({test::ProgressNotification(2, 1, 9)}).HoldOpen());
    std::atomic<bool> cancel{false};
    const MCPCallResult outcome =
        client.CallTool("t", json::object(), [&](const json&) { cancel = true; }, [&] { return cancel.load(); });
    EXPECT_EQ(outcome.error, "Request failed: MCP request cancelled by caller");
    EXPECT_TRUE(outcome.result.is_null());
    EXPECT_TRUE(log_.Contains("[info] MCP request cancelled by caller"));
    EXPECT_EQ(server_.Count("tools/call"), 1u);
}

// An exception from the progress callback is logged as a warning; the reply that follows still
// becomes the result.
TEST_F(MCPClientTest, ThrowingProgressCallbackDoesNotFailTheCall) {
    MCPClient client = MakeClient();
    client.ListTools();
    server_.Enqueue("tools/call", McpReply::Events({test::ProgressNotification(2, 1, 1), Reply({{"ok", true}})}));
    const MCPCallResult outcome =
        client.CallTool("t", json::object(), [](const json&) { throw std::runtime_error("boom"); });
    EXPECT_EQ(outcome.result, json({{"ok", true}}));
    EXPECT_TRUE(log_.Contains("[warning] MCP progress callback error: boom"));
}

// After the server drops its sessions, the call with "session-1" is refused. The client
// initializes once more and resends with "session-2", giving two calls and two initialize
// requests.
TEST_F(MCPClientTest, ExpiredSessionIsInitializedAgainOnce) {
    MCPClient client = MakeClient();
    client.ListTools();
    server_.ExpireSessions();
    const MCPCallResult outcome = client.CallTool("t", json::object());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, test::TextContent("t:{}"));
    const auto calls = server_.Requests("tools/call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Header("Mcp-Session-Id"), "session-1");
    EXPECT_EQ(calls[1].Header("Mcp-Session-Id"), "session-2");
    EXPECT_EQ(server_.Count("initialize"), 2u);

    // Initialized once more, the server hands out no session and refuses the
    // call: its answer is the result, with no third attempt.
    server_.ExpireSessions();
    server_.Enqueue("initialize", McpReply::Json(test::RpcResult(0, {{"protocolVersion", "2025-06-18"}})));
    const MCPCallResult refused = client.CallTool("t", json::object());
    // The server's refusal text becomes the error.
    EXPECT_EQ(refused.error, "Bad Request: No valid session ID provided");
}

ORVEX_THREADED_SUITE(MCPClientSessionless);
// This server answers initialize with a 404 error and never hands out sessions. The client still
// lists and calls, but sends no initialized notification and no session or protocol-version
// header.
TEST(MCPClientSessionless, ServerWithoutHandshakeStillWorks) {
    ScriptedMcpServer::Options options;
    options.sessions = false;
    options.stream_replies = false;
    ScriptedMcpServer server(options);
    server.Enqueue("initialize", McpReply::Json(test::RpcError(0, -32601, "Method not found"), 404));
    server.SetTools(json::array({{{"name", "a"}}}));
    MCPClient client(server.Url(), "", 5, nullptr);
    ASSERT_EQ(client.ListTools().size(), 1u);
    EXPECT_EQ(client.CallTool("a", json::object()).result, test::TextContent("a:{}"));

    EXPECT_EQ(server.Count("notifications/initialized"), 0u);
    EXPECT_EQ(server.Count("initialize"), 1u);
    for (const auto& request : server.Requests("tools/list")) {
        EXPECT_FALSE(request.HasHeader("Mcp-Session-Id"));
        EXPECT_FALSE(request.HasHeader("MCP-Protocol-Version"));
    }
}

// The reply is one byte over kMCPMaxReplyBytes, once as a plain JSON body and once as a single
// event-stream data line. Both calls must fail with the size error.
TEST_F(MCPClientTest, RepliesBeyondTheSizeLimitFail) {
    MCPClient client = MakeClient("", 20);
    client.ListTools();
    // Moved rather than copied: each copy of so many bytes is slow in the
    // sanitizer builds.
    std::string huge(kMCPMaxReplyBytes + 1, 'x');
    std::vector<std::string> event;
    // The event is built before huge is moved into the first reply. After std::move the string's
    // contents are unspecified, so swapping these steps would lose the payload of the event.
    event.push_back("data: " + huge);
    server_.Enqueue("tools/call", McpReply::Raw(200, "application/json", std::move(huge)));
    server_.Enqueue("tools/call", McpReply::Sse(std::move(event)));
    for (int i = 0; i < 2; ++i) {
        const MCPCallResult outcome = client.CallTool("t", json::object());
        EXPECT_EQ(outcome.error, "Request failed: Request failed: reply larger than 64 MiB");
    }
}

// A file URL still builds a client, but ListTools fails with "Unsupported protocol".
TEST(MCPClientUrls, OnlyHttpSchemesAndSecretsStayOutOfTheLog) {
    test::CaptureLogger log;
    MCPClient file("file:///etc/passwd", "", 5, log.logger());
    try {
        file.ListTools();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Request failed: Unsupported protocol");
    }

    MCPClient remote("http://user:pw@mcp.example.invalid/mcp?key=secret", "tok", 5, log.logger());
    MCPClient local("http://localhost:1/mcp", "tok", 5, log.logger());
    MCPClient tls("https://mcp.example.invalid/mcp", "tok", 5, log.logger());
    // Of the three clients, only the remote plain-http one draws a warning; localhost and https do
    // not.
    EXPECT_EQ(log.Count("[warning] MCP server"), 1u);
    EXPECT_TRUE(log.Contains("http://mcp.example.invalid/mcp is reached over plain http"));
    // The logged URL drops the user info and the query, so neither the password nor the key
    // reaches any log line.
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("pw@"), std::string::npos) << line;
    }
    // The constructor rejects a token holding CR LF with std::invalid_argument, before any request
    // is made.
    EXPECT_THROW(MCPClient("http://127.0.0.1:1/mcp", "tok\r\nX-Injected: 1", 5, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace orvex
