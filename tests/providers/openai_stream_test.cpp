/*
 * Tests the OpenAI provider's streaming chat completion against a scripted local server. Each test
 * queues replies, calls ChatCompletionStream through the fixture's Run helper, and checks four
 * things: the deltas rendered as short strings, any ProviderError, how many requests the server
 * saw, and the captured log lines. Table-driven cases cover SSE framing, tool-call assembly, usage
 * and reasoning fields, HTTP and payload errors, handler exceptions, cancellation and retries. The
 * server's request counter and the log persist across cases within one test, so each case either
 * measures a difference or clears the log first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/openai_provider.h"
#include "providers/provider_error.h"
#include "support/capture_logger.h"
#include "support/describe_delta.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ReplyEnd;
using test::ScriptedReply;
namespace chat = test::chat;

// Renders a delta as the compact string the case tables compare. For example, streamed text "Hel"
// is expected as "T:Hel" and a usage chunk (3,2,5,1) as "U:3,2,5,1".
std::string Describe(const ChatCompletionResponse& d) { return test::DescribeDelta(d); }

// Short timings keep the retry cases fast. The unreachable-server test expects waits of 10 then 20
// ms, so each retry doubles this base delay.
OpenAITransportOptions FastTransport() {
    OpenAITransportOptions options;
    options.base_delay_ms = 10;
    options.low_speed_time_seconds = 1;
    return options;
}

// The outcome of one streaming call: deltas in arrival order, the error if one was thrown, and the
// requests made during this call only.
struct StreamRun {
    std::vector<std::string> deltas;
    std::optional<ProviderError> error;
    size_t requests = 0;
};

ORVEX_THREADED_SUITE(OpenAIStreamTest);
class OpenAIStreamTest : public ::testing::Test {
protected:
    // The provider can read server.BaseUrl() and log.logger() here only because server and log are
    // declared before provider and are therefore constructed first. Reordering those members would
    // hand it unconstructed objects.
    OpenAIStreamTest() : provider("sk", server.BaseUrl(), 30, log.logger()) {
        provider.SetTransportOptions(FastTransport());
    }

    // Runs one streaming call and catches ProviderError instead of letting it escape. Deltas that
    // arrived before a failure stay in the result, which the retry cases rely on.
    StreamRun Run(std::function<bool()> is_cancelled = nullptr) {
        StreamRun run;
        // The server's counter spans the whole test, so the request count is taken as a difference
        // around this call.
        const size_t before = server.RequestCount();
        ChatCompletionRequest request;
        request.messages = {std::make_shared<Message>("user", "q")};
        try {
            provider.ChatCompletionStream(
                request, [&](const ChatCompletionResponse& d) { run.deltas.push_back(Describe(d)); },
                {}, std::move(is_cancelled));
        } catch (const ProviderError& e) {
            // Only ProviderError is caught; any other exception fails the test outright.
            run.error = e;
        }
        run.requests = server.RequestCount() - before;
        return run;
    }

    test::ScriptedLlmServer server;
    test::CaptureLogger log;
    OpenAIProvider provider;
};

TEST_F(OpenAIStreamTest, EventStreamsBecomeDeltas) {
    // One content chunk reused by many cases; its check mark takes three bytes in UTF-8.
    const std::string text = R"({"choices":[{"delta":{"content":"ab✓"}}]})";
    // Exactly 3000 bytes that are not valid JSON: an opening brace followed by 2999 'x'.
    const std::string args3000 = "{" + std::string(2999, 'x');
    // The expected preview keeps the first 512 bytes and the last 512 (3000 - 2488 = 512), joined
    // by "\n...\n".
    const std::string preview = args3000.substr(0, 512) + "\n...\n" + args3000.substr(2488);
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::vector<std::string> deltas;
    };
    // The expectations pin down several rules. "D" appears only when a [DONE] line ends in a
    // newline. Upper-case "DATA:" is ignored. Two data lines are not joined into one JSON value. A
    // pending tool call is dropped when the finish reason is "stop". Calls are handed over sorted
    // by index. Unparseable or empty arguments become an "_error" object marked invalid. Usage
    // beside non-null choices is lost, and 1.9 tokens counts as 1. "reasoning" wins over
    // "reasoning_content". An error object inside a 200 stream yields nothing and throws nothing.
    const std::vector<Case> cases = {
        {"text, finish and usage",
         ScriptedReply::Stream({chat::TextChunk("Hel"), chat::TextChunk("lo"), chat::FinishChunk("stop"),
                                chat::UsageChunk(3, 2, 5, 1)}),
         {"T:Hel", "T:lo", "U:3,2,5,1", "D"}},
        {"a line split across writes",
         ScriptedReply::Sse({text.substr(0, 3).insert(0, "data: "), text.substr(3) + "\n\ndata: [DO", "NE]\n\n"})
             .WithPause(15ms),
         {"T:ab✓", "D"}},
        {"a UTF-8 character split across writes",
         ScriptedReply::Sse({"data: " + text.substr(0, 30), text.substr(30) + "\n\n", "data: [DONE]\n\n"})
             .WithPause(15ms),
         {"T:ab✓", "D"}},
        {"CRLF line ends",
         ScriptedReply::Sse({"data: " + text + "\r\n\r\n", "data: [DONE]\r\n\r\n"}), {"T:ab✓", "D"}},
        {"comment, event and id lines",
         ScriptedReply::Sse({": keep-alive\n\n", "event: message\nid: 7\ndata: " + text + "\n\n",
                             "retry: 100\ndata: [DONE]\n\n"}),
         {"T:ab✓", "D"}},
        {"data: without a space", ScriptedReply::Sse({"data:" + text + "\n\ndata:[DONE]\n\n"}),
         {"T:ab✓", "D"}},
        {"DATA: in capitals is not a data line", ScriptedReply::Sse({"DATA: " + text + "\n\n"}), {}},
        {"no final newline", ScriptedReply::Sse({"data: " + text + "\n\ndata: [DONE]"}), {"T:ab✓"}},
        {"[DONE] with one newline, then a later delivery",
         ScriptedReply::Sse({"data: [DONE]\n", ": bye\n"}).WithPause(15ms), {"D", "D"}},
        {"two data lines holding one JSON value",
         ScriptedReply::Sse({"data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"x\"}}]}\n\n", "data: [DONE]\n\n"}),
         {"D"}},
        {"a tool call in three chunks",
         ScriptedReply::Stream({chat::ToolCallChunk(0, "call_1", "Read", ""), chat::ToolCallChunk(0, "", "", "{\"pa"),
                                chat::ToolCallChunk(0, "", "", "th\":\"a\"}"), chat::FinishChunk("tool_calls"),
                                chat::UsageChunk(1, 2, 3)}),
         {R"(C(tool_calls):[call_1 Read {"path":"a"}])", "U:1,2,3,0", "D"}},
        {"the same ending with stop",
         ScriptedReply::Stream({chat::ToolCallChunk(0, "call_1", "Read", "{}"), chat::FinishChunk("stop")}),
         {"D"}},
        {"two calls interleaved, handed over in index order",
         ScriptedReply::Stream({chat::ToolCallChunk(1, "c2", "Glob", "{\"p\":"), chat::ToolCallChunk(0, "c1", "Read", "{}"),
                                chat::ToolCallChunk(1, "", "", "1}"), chat::FinishChunk("tool_calls")}),
         {R"(C(tool_calls):[c1 Read {}][c2 Glob {"p":1}])", "D"}},
        {"text, then calls with the finish reason on the last call chunk",
         ScriptedReply::Sse({"data: " + text + "\n\n",
                             R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"N","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})" "\n\n",
                             "data: [DONE]\n\n"}),
         {"T:ab✓", "C(tool_calls):[c N [1]]", "D"}},
        {"arguments that are not JSON",
         ScriptedReply::Stream({chat::ToolCallChunk(0, "c", "Bad", "{bad"), chat::FinishChunk("tool_calls")}),
         {R"(C(tool_calls):[c Bad {"_error":"Failed to parse streamed tool call arguments as JSON","_raw_arguments_preview":"{bad"} invalid])", "D"}},
        {"3000 bytes of broken arguments",
         ScriptedReply::Stream({chat::ToolCallChunk(0, "c", "Big", args3000), chat::FinishChunk("tool_calls")}),
         {"C(tool_calls):[c Big " +
              json({{"_error", "Failed to parse streamed tool call arguments as JSON"},
                    {"_raw_arguments_preview", preview}}).dump() + " invalid]",
          "D"}},
        {"empty arguments are unusable",
         ScriptedReply::Stream({chat::ToolCallChunk(0, "c", "Empty", ""), chat::FinishChunk("tool_calls")}),
         {R"(C(tool_calls):[c Empty {"_error":"Failed to parse streamed tool call arguments as JSON","_raw_arguments_preview":""} invalid])", "D"}},
        {"usage next to choices is lost",
         ScriptedReply::Sse({R"(data: {"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":9}})" "\n\n",
                             R"(data: {"choices":null,"usage":{"prompt_tokens":4,"completion_tokens":1.9,"total_tokens":5,"prompt_tokens_details":{"cached_tokens":2}}})" "\n\n"}),
         {"T:x", "U:4,1,5,2"}},
        {"reasoning forms",
         ScriptedReply::Sse({R"(data: {"choices":[{"delta":{"reasoning":null,"reasoning_content":"think"}}]})" "\n\n",
                             R"(data: {"choices":[{"delta":{"reasoning":"r2","reasoning_content":"ignored"}}]})" "\n\n",
                             R"(data: {"choices":[{"delta":{"content":null,"role":"assistant"}}]})" "\n\n",
                             R"(data: {"choices":[{"delta":{"content":""}}]})" "\n\n"}),
         {"R:think", "R:r2", "empty"}},
        {"a 200 stream carrying only an error object",
         ScriptedReply::Sse({R"(data: {"error":{"message":"overloaded","code":"context_length_exceeded"}})" "\n\n"}), {}},
        {"members the reader skips, of every shape",
         ScriptedReply::Sse({R"(data: {"id":"x","object":{"deep":[1,{"a":[]}]},"choices":[{"index":0,"logprobs":{"content":[{"token":"a"}]},)"
                             R"("delta":{"role":"assistant","refusal":null,"extra":{"content":"no"},"content":"yes"},"finish_reason":null}],)"
                             R"("obfuscation":"zz","usage":null})" "\n\n"}),
         {"T:yes"}},
        {"a delta that is not an object, duplicate keys",
         ScriptedReply::Sse({R"(data: {"choices":[{"delta":"text"}]})" "\n\n",
                             R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})" "\n\n"}),
         {"T:b"}},
        {"non-object payloads are skipped",
         ScriptedReply::Sse({"data: [1,2]\n\ndata: \"s\"\n\ndata: nope\n\ndata: [DONE]\n\n"}), {"D"}},
    };
    // Every case here must succeed on a single request with no error; the case name labels any
    // failure.
    for (const Case& c : cases) {
        server.Enqueue(c.reply);
        const StreamRun run = Run();
        EXPECT_FALSE(run.error) << c.name << ": " << (run.error ? run.error->what() : "");
        EXPECT_EQ(run.deltas, c.deltas) << c.name;
        EXPECT_EQ(run.requests, 1u) << c.name;
    }
    // The log is not cleared inside the loop, so the lines from the Bad and Big cases are both
    // still present. bytes= is the raw argument length: 4 for "{bad" and 3000 for args3000.
    EXPECT_TRUE(log.Contains("[error] Failed to parse tool call arguments for Bad (id=c, bytes=4): {bad"));
    EXPECT_TRUE(log.Contains("[error] Failed to parse tool call arguments for Big (id=c, bytes=3000): "));
}

// Each case must end the call with a ProviderError after exactly one request, so none of these
// failures is retried, not even the 429.
TEST_F(OpenAIStreamTest, ErrorsEndTheCall) {
    struct Case {
        std::string name;
        ScriptedReply reply;
        ProviderErrorKind kind;
        // 0 means the failure arose while reading a 200 stream rather than from an HTTP status.
        int status;
        int retry_after;
        std::string message_start;
        std::string log_line;
    };
    // The Retry-After header is honoured only as a number of seconds: "7" gives 7, while an HTTP
    // date gives 0. Payloads with the wrong JSON shapes surface as "Streaming callback failed:"
    // followed by the nlohmann type_error text. Tool-call indexes of 100000000 or 1e300 are
    // rejected as out of range.
    const std::vector<Case> cases = {
        {"401", ScriptedReply::Error(401, R"({"error":"bad key"})"), ProviderErrorKind::AuthFailed, 401, 0,
         "OpenAI streaming API error (HTTP 401)", "[error] OpenAI streaming HTTP 401"},
        {"400 with context overflow in the body",
         ScriptedReply::Error(400, R"({"error":{"code":"context_length_exceeded"}})"),
         ProviderErrorKind::ContextOverflow, 400, 0, "OpenAI streaming API error (HTTP 400)",
         "[error] OpenAI streaming HTTP 400"},
        {"429 with Retry-After", ScriptedReply::Error(429, "{}", "7"), ProviderErrorKind::RateLimited, 429, 7,
         "OpenAI streaming API error (HTTP 429)",
         "[warning] OpenAI streaming HTTP 429: rate limited, retry-after=7s"},
        {"413 with a Retry-After date", ScriptedReply::Error(413, "", "Wed, 21 Oct 2015 07:28:00 GMT"),
         ProviderErrorKind::Unknown, 413, 0, "OpenAI streaming API error (HTTP 413)",
         "[error] OpenAI streaming HTTP 413"},
        {"choices that is not an array", ScriptedReply::Sse({"data: {\"choices\":{\"a\":1}}\n\n"}),
         ProviderErrorKind::Unknown, 0, 0, "Streaming callback failed: [json.exception.type_error",
         "[error] OpenAI stream callback failed: [json.exception.type_error"},
        {"a choice that is not an object", ScriptedReply::Sse({"data: {\"choices\":[5]}\n\n"}),
         ProviderErrorKind::Unknown, 0, 0, "Streaming callback failed: [json.exception.type_error",
         "[error] OpenAI stream callback failed: "},
        {"content that is a number", ScriptedReply::Sse({"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n"}),
         ProviderErrorKind::Unknown, 0, 0, "Streaming callback failed: ", "[error] OpenAI stream callback failed: "},
        {"a huge tool-call index", ScriptedReply::Stream({chat::ToolCallChunk(100000000, "c", "n", "{}")}),
         ProviderErrorKind::Unknown, 0, 0, "Streaming callback failed: tool call index out of range",
         "[error] OpenAI stream callback failed: tool call index out of range"},
        {"a tool-call index too large for an integer",
         ScriptedReply::Sse({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1e300}]}}]}\n\n"}),
         ProviderErrorKind::Unknown, 0, 0, "Streaming callback failed: tool call index out of range",
         "[error] OpenAI stream callback failed: tool call index out of range"},
    };
    for (const Case& c : cases) {
        // Cleared so the log_line check can only match output from this case.
        log.Clear();
        server.Enqueue(c.reply);
        const StreamRun run = Run();
        ASSERT_TRUE(run.error) << c.name;
        EXPECT_EQ(run.error->kind, c.kind) << c.name;
        EXPECT_EQ(run.error->http_status, c.status) << c.name;
        EXPECT_EQ(run.error->retry_after_seconds, c.retry_after) << c.name;
        EXPECT_EQ(run.error->provider, "openai");
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(std::string(run.error->what()).rfind(c.message_start, 0), 0u)
            << c.name << ": " << run.error->what();
        // HTTP errors must match the message exactly, so the response body never appears in it.
        if (c.status != 0) {
            EXPECT_EQ(std::string(run.error->what()), c.message_start) << c.name;
        }
        EXPECT_TRUE(log.Contains(c.log_line)) << c.name;
        EXPECT_EQ(run.requests, 1u) << c.name;
    }
}

// Both handlers throw on the first delta. A std::exception keeps its what() text, anything else is
// reported as "unknown exception", and the error kind stays Unknown.
TEST_F(OpenAIStreamTest, HandlerFailureStopsWithoutRetry) {
    server.Enqueue(chat::StreamText("x"));
    ChatCompletionRequest request;
    try {
        provider.ChatCompletionStream(
            request, [](const ChatCompletionResponse&) { throw std::runtime_error("stop here"); }, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_STREQ(e.what(), "Streaming callback failed: stop here");
        EXPECT_EQ(e.kind, ProviderErrorKind::Unknown);
    }
    server.Enqueue(chat::StreamText("x"));
    try {
        provider.ChatCompletionStream(request, [](const ChatCompletionResponse&) { throw 5; }, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_STREQ(e.what(), "Streaming callback failed: unknown exception");
    }
    // One request per call, so a throwing handler never triggers a retry.
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_TRUE(log.Contains("[error] OpenAI stream callback failed: stop here"));
    EXPECT_TRUE(log.Contains("[error] OpenAI stream callback failed with unknown exception"));
}

TEST_F(OpenAIStreamTest, CancellationKeepsWhatArrived) {
    // The reply stalls after its first chunk and never ends, so the call returns only if the
    // provider polls is_cancelled while it waits.
    server.Enqueue(ScriptedReply::Stream({chat::TextChunk("first")}, false).EndWith(ReplyEnd::Stall));
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Waits for the request to arrive, then gives the first chunk 100 ms to be delivered
        // before cancelling.
        server.WaitForRequests(1, 10s);
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    const StreamRun run = Run([&] { return cancel.load(); });
    canceller.join();
    // Frees the stalled reply once the call has already returned.
    server.ReleaseStalls();
    // Cancellation is not an error: the call returns normally and keeps the delta that arrived.
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.deltas, std::vector<std::string>{"T:first"});
    EXPECT_EQ(run.requests, 1u);
    EXPECT_TRUE(log.Contains("[info] OpenAI streaming request cancelled by caller"));
}

TEST_F(OpenAIStreamTest, RetriesOnlyBeforeTheFirstDelta) {
    // libcurl judges speed over a window of several seconds; a high limit
    // makes a silent stream count as stalled after one second.
    OpenAITransportOptions options = FastTransport();
    options.low_speed_limit_bytes = 1000000;
    provider.SetTransportOptions(options);
    // requests is the total the server should see; an empty kind means the call must succeed.
    struct Case {
        std::string name;
        std::vector<ScriptedReply> replies;
        std::vector<std::string> deltas;
        size_t requests;
        std::optional<ProviderErrorKind> kind;
    };
    // A stall or reset before any delta is retried, and the next reply's text and usage arrive as
    // if nothing happened. After a delta nothing is retried: a stall gives Timeout, a reset gives
    // Unavailable, and a clean close gives Unknown. Three stalls use up three attempts and end
    // with Timeout.
    const std::vector<Case> cases = {
        {"a stall before any data is retried",
         {ScriptedReply::Sse({": opening comment\n\n"}).EndWith(ReplyEnd::Stall), chat::StreamText("once")},
         {"T:once", "U:10,5,15,0", "D"}, 2, std::nullopt},
        {"a reset before any data is retried",
         {ScriptedReply::Sse({}).EndWith(ReplyEnd::Reset), chat::StreamText("once")},
         {"T:once", "U:10,5,15,0", "D"}, 2, std::nullopt},
        {"a stall after a delta ends the call",
         {ScriptedReply::Stream({chat::TextChunk("part")}, false).EndWith(ReplyEnd::Stall), chat::StreamText("again")},
         {"T:part"}, 1, ProviderErrorKind::Timeout},
        {"a reset after a delta ends the call",
         {ScriptedReply::Stream({chat::TextChunk("part")}, false).WithPause(20ms).EndWith(ReplyEnd::Reset),
          chat::StreamText("again")},
         {"T:part"}, 1, ProviderErrorKind::Unavailable},
        {"a cut after a delta ends the call",
         {ScriptedReply::Stream({chat::TextChunk("part")}, false).EndWith(ReplyEnd::Close), chat::StreamText("again")},
         {"T:part"}, 1, ProviderErrorKind::Unknown},
        {"three stalls in a row",
         {ScriptedReply::Sse({}).EndWith(ReplyEnd::Stall), ScriptedReply::Sse({}).EndWith(ReplyEnd::Stall),
          ScriptedReply::Sse({}).EndWith(ReplyEnd::Stall)},
         {}, 3, ProviderErrorKind::Timeout},
    };
    for (const Case& c : cases) {
        log.Clear();
        for (const ScriptedReply& reply : c.replies) server.Enqueue(reply);
        const StreamRun run = Run();
        // Frees any stalled reply so it does not block the next case.
        server.ReleaseStalls();
        EXPECT_EQ(run.deltas, c.deltas) << c.name;
        EXPECT_EQ(run.requests, c.requests) << c.name;
        EXPECT_EQ(run.error.has_value(), c.kind.has_value()) << c.name;
        if (run.error && c.kind) {
            EXPECT_EQ(run.error->kind, *c.kind) << c.name << ": " << run.error->what();
            EXPECT_EQ(run.error->http_status, 0);
            // Transport failures carry status 0 and a message prefixed with the full request URL.
            const std::string prefix =
                "Streaming request failed (URL: " + server.BaseUrl() + "/chat/completions): ";
            EXPECT_EQ(std::string(run.error->what()).rfind(prefix, 0), 0u) << run.error->what();
        }
        // One warning is logged per retry, so there are always one fewer warnings than requests.
        EXPECT_EQ(log.Count("[warning] OpenAI streaming API failed with "), c.requests - 1) << c.name;
        // Without this, a leftover "again" reply would answer the next case's first request.
        while (server.PendingReplies() > 0) {  // drain what a case did not use
            Run();
        }
    }
    EXPECT_EQ(server.PendingReplies(), 0u);
}

TEST_F(OpenAIStreamTest, UnreachableServerAfterAllAttempts) {
    // A base URL whose user information and query must not reach the error.
    const std::string base = "http://user:pw@127.0.0.1:1/v1";
    // Port 1 on the loopback address refuses connections, so every attempt fails.
    OpenAIProvider unreachable("sk", base, 30, log.logger());
    unreachable.SetTransportOptions(FastTransport());
    try {
        // A null handler is acceptable here because no delta can arrive.
        unreachable.ChatCompletionStream(ChatCompletionRequest{}, nullptr, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.kind, ProviderErrorKind::Unavailable);
        // The credentials are stripped from the URL in the message, and the curl connect error
        // text is appended.
        EXPECT_EQ(std::string(e.what()),
                  std::string("Streaming request failed (URL: http://127.0.0.1:1/v1/chat/completions): ") +
                      curl_easy_strerror(CURLE_COULDNT_CONNECT));
    }
    // Three attempts in all, with the wait doubling from 10 to 20 ms between them.
    EXPECT_EQ(log.Count("[warning] OpenAI streaming API failed with "), 2u);
    EXPECT_TRUE(log.Contains("retrying in 10 ms (attempt 2/3)"));
    EXPECT_TRUE(log.Contains("retrying in 20 ms (attempt 3/3)"));
    // The password must not appear in any captured log line.
    EXPECT_FALSE(log.Contains("pw"));
}

}  // namespace
}  // namespace orvex
