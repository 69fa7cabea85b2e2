/*
 * Drives OpenAIProvider's non-streaming ChatCompletion against a scripted local server and checks
 * what it makes of each reply. Answer bodies are read into ChatCompletionResponse fields, bodies
 * whose known keys have the wrong types throw JSON errors, and HTTP statuses become ProviderError
 * kinds with matching log lines. Refused connections, caller cancellation and the total time-out
 * are covered with short transport delays. The raw-argument preview helper is tested on its own.
 * The fixture's members are declared server, log, provider, and that order is needed because the
 * provider is built from the server's URL and the logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/text_encoding.h"
#include "providers/openai_provider.h"
#include "providers/openai_response.h"
#include "providers/provider_error.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

ORVEX_THREADED_SUITE(OpenAIPlainTest);
class OpenAIPlainTest : public ::testing::Test {
protected:
    // A 10 ms base delay keeps any retry waits in these tests short.
    OpenAIPlainTest() : provider("sk", server.BaseUrl(), 30, log.logger()) {
        OpenAITransportOptions options;
        options.base_delay_ms = 10;
        provider.SetTransportOptions(options);
    }

    // The request carries only one user message; every other member keeps its default.
    ChatCompletionResponse Call(std::function<bool()> is_cancelled = nullptr) {
        ChatCompletionRequest request;
        request.messages = {std::make_shared<Message>("user", "q")};
        return provider.ChatCompletion(request, {}, std::move(is_cancelled));
    }

    test::ScriptedLlmServer server;
    test::CaptureLogger log;
    OpenAIProvider provider;
};

TEST_F(OpenAIPlainTest, ReadsAnswers) {
    struct Case {
        std::string name;
        std::string body;
        std::string content, reasoning, finish;
        // The format matches the line the loop builds: id, name, dumped arguments, and " invalid"
        // when the arguments were flagged.
        std::vector<std::string> calls;  // "id name arguments [invalid]"
        int prompt, completion, total, cached;
    };
    const std::vector<Case> cases = {
        {"the scripted completion", chat::Completion("hello").dump(), "hello", "", "stop", {}, 10, 5, 15, 0},
        {"reasoning and cached tokens",
         R"({"choices":[{"message":{"content":"a","reasoning":"r","reasoning_content":"rc"},"finish_reason":"stop"}],)"
         R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":4}}})",
         "a", "r", "stop", {}, 7, 2, 9, 4},
        {"reasoning_content when reasoning is not text",
         R"({"choices":[{"message":{"content":null,"reasoning":null,"reasoning_content":"rc"}}]})", "", "rc", "", {}, 0, 0, 0, 0},
        {"tool calls in every shape",
         R"({"choices":[{"message":{"tool_calls":[)"
         R"({"id":"c1","function":{"name":"Read","arguments":"{\"p\":1}"}},)"
         R"({"id":"c2","function":{"name":"Bad","arguments":"{nope"}},)"
         R"({"id":"c3","function":{"name":"NoArgs"}},)"
         R"({"id":"c4"},)"
         R"({"id":"c5","function":{"name":"Huge","arguments":"[1e400]"}}]},"finish_reason":"tool_calls"}]})",
         "", "", "tool_calls",
         {R"(c1 Read {"p":1})",
          R"(c2 Bad {"_error":"Failed to parse tool call arguments as JSON","_raw_arguments_preview":"{nope"} invalid)",
          "c3 NoArgs null", "c4  null",
          // A number beyond a double's range is malformed text, not a failed call.
          R"(c5 Huge {"_error":"Failed to parse tool call arguments as JSON","_raw_arguments_preview":"[1e400]"} invalid)"},
         0, 0, 0, 0},
        {"a null finish reason reads as empty",
         R"({"choices":[{"message":{"content":"x"},"finish_reason":null}]})", "x", "", "", {}, 0, 0, 0, 0},
        {"empty choices", R"({"choices":[],"usage":{"total_tokens":3}})", "", "", "", {}, 0, 0, 3, 0},
        {"a document that is not an object", "[1,2]", "", "", "", {}, 0, 0, 0, 0},
        {"usage that is not an object", R"({"usage":5})", "", "", "", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The body is served as raw text with status 200, so malformed or oddly shaped documents
        // reach the parser unchanged.
        server.Enqueue(ScriptedReply::Error(200, c.body));
        const ChatCompletionResponse r = Call();
        EXPECT_EQ(r.content, c.content) << c.name;
        EXPECT_EQ(r.reasoning_content, c.reasoning) << c.name;
        EXPECT_EQ(r.finish_reason, c.finish) << c.name;
        std::vector<std::string> calls;
        for (const ToolCall& call : r.tool_calls) {
            // A call without arguments dumps as null, and one without a function has an empty
            // name, which is why "c4  null" has two spaces.
            calls.push_back(call.id + " " + call.name + " " + call.arguments.dump() +
                            (call.arguments_invalid ? " invalid" : ""));
        }
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(r.prompt_tokens, c.prompt) << c.name;
        EXPECT_EQ(r.completion_tokens, c.completion) << c.name;
        EXPECT_EQ(r.total_tokens, c.total) << c.name;
        EXPECT_EQ(r.cached_tokens, c.cached) << c.name;
        // A plain, non-streamed answer never sets done.
        EXPECT_FALSE(r.done);
    }
    // The log line names the tool, the call id and the argument length in bytes (5 for "{nope")
    // before the raw text.
    EXPECT_TRUE(log.Contains("[error] Failed to parse tool call arguments for Bad (id=c2, bytes=5): {nope"));
}

// Unlike the cases above, where a document or usage that is not an object is simply ignored, a
// known key holding the wrong type throws.
TEST_F(OpenAIPlainTest, MalformedAnswersRaiseJsonErrors) {
    const std::string bodies[] = {
        "not json",
        R"({"choices":"x"})",
        R"({"choices":[{"message":{"tool_calls":["x"]}}]})",
        R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
        R"({"choices":[{"finish_reason":5}]})",
        R"({"usage":{"prompt_tokens":"many"}})",
    };
    for (const std::string& body : bodies) {
        server.Enqueue(ScriptedReply::Error(200, body));
        EXPECT_THROW(Call(), nlohmann::json::exception) << body;
    }
}

TEST_F(OpenAIPlainTest, HttpErrorsAreClassified) {
    // The body is 15 + 400 = 415 characters, so the log line holds only its first 256 while the
    // exception message keeps it whole.
    const std::string long_body = "context_length " + std::string(400, 'y');
    struct Case {
        ScriptedReply reply;
        ProviderErrorKind kind;
        int retry_after;
        std::string log_line;
    };
    // Retry-after is taken as given, so "-5" stays -5, and an empty 402 body still maps to
    // QuotaExceeded with an empty message tail.
    const std::vector<Case> cases = {
        {ScriptedReply::Error(400, long_body), ProviderErrorKind::ContextOverflow, 0,
         "[error] OpenAI API HTTP 400: " + long_body.substr(0, 256)},
        {ScriptedReply::Error(429, "slow", "30"), ProviderErrorKind::RateLimited, 30,
         "[warning] OpenAI API HTTP 429: rate limited, retry-after=30s"},
        {ScriptedReply::Error(503, "busy", "-5"), ProviderErrorKind::Unavailable, -5, "[error] OpenAI API HTTP 503: busy"},
        {ScriptedReply::Error(402, ""), ProviderErrorKind::QuotaExceeded, 0, "[error] OpenAI API HTTP 402: "},
    };
    for (const Case& c : cases) {
        log.Clear();
        server.Enqueue(c.reply);
        try {
            Call();
            ADD_FAILURE() << "no error";
        } catch (const ProviderError& e) {
            // The first write of an error reply is its body.
            const std::string body = c.reply.writes.front();
            EXPECT_EQ(e.kind, c.kind) << body;
            EXPECT_EQ(e.http_status, c.reply.status);
            EXPECT_EQ(e.retry_after_seconds, c.retry_after);
            EXPECT_EQ(std::string(e.what()),
                      "OpenAI API error (HTTP " + std::to_string(c.reply.status) + "): " + body);
            // Only the last log line is checked, and the log is cleared before each case.
            EXPECT_EQ(log.Lines().back(), c.log_line);
        }
    }
    EXPECT_EQ(server.RequestCount(), cases.size());  // statuses are never retried
}

TEST_F(OpenAIPlainTest, TransportFailuresCancellationAndTimeOut) {
    // Nothing listens on port 1 of the loopback address, so the connection is refused at once.
    OpenAIProvider unreachable("sk", "http://127.0.0.1:1", 30, log.logger());
    OpenAITransportOptions options;
    options.base_delay_ms = 0;
    unreachable.SetTransportOptions(options);
    try {
        unreachable.ChatCompletion(ChatCompletionRequest{}, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.kind, ProviderErrorKind::Unavailable);
        EXPECT_EQ(e.http_status, 0);
        EXPECT_EQ(std::string(e.what()),
                  std::string("Request failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
    }
    // The refused connection is logged as a warning twice before the error is raised.
    EXPECT_EQ(log.Count("[warning] OpenAI API failed with "), 2u);

    // The 5 s delay keeps the request pending long enough for the cancel flag to be seen.
    server.Enqueue(ScriptedReply::Json(chat::Completion("late")).WithDelay(5s));
    std::atomic<bool> cancel{false};
    // The flag is set only once the server has received the request, so the cancellation hits a
    // transfer in progress.
    std::thread canceller([&] {
        server.WaitForRequests(1, 10s);
        cancel = true;
    });
    // Cancellation returns an empty response instead of throwing.
    const ChatCompletionResponse cancelled = Call([&] { return cancel.load(); });
    canceller.join();
    EXPECT_EQ(cancelled.content, "");
    EXPECT_TRUE(log.Contains("[info] OpenAI request cancelled by caller"));

    // The total time-out of a plain call; one attempt to keep the test short.
    OpenAIProvider impatient("sk", server.BaseUrl(), 1, log.logger());
    // The options still carry the zero base delay set above; one attempt means a single time-out
    // ends the call.
    options.max_attempts = 1;
    impatient.SetTransportOptions(options);
    // The 3 s reply delay is longer than the provider's 1 s total time-out.
    server.Enqueue(ScriptedReply::Json(chat::Completion("late")).WithDelay(3s));
    try {
        impatient.ChatCompletion(ChatCompletionRequest{}, {}, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
        EXPECT_EQ(e.kind, ProviderErrorKind::Timeout);
    }
}

// Up to 1024 bytes are kept whole; longer text keeps its first and last 512 bytes around
// "\n...\n", so 3000 bytes give 512 + 5 + 512 = 1029.
TEST(RawArgumentsPreviewTest, KeepsBothEnds) {
    EXPECT_EQ(make_raw_arguments_preview(""), "");
    EXPECT_EQ(make_raw_arguments_preview(std::string(1024, 'a')), std::string(1024, 'a'));
    const std::string long_text = std::string(512, 'a') + "MIDDLE" + std::string(512, 'b');
    EXPECT_EQ(make_raw_arguments_preview(long_text),
              std::string(512, 'a') + "\n...\n" + std::string(512, 'b'));
    EXPECT_EQ(make_raw_arguments_preview(std::string(3000, 'x')).size(), 1029u);
    // Both cuts fall between characters: the preview goes into an event.
    std::string euros;
    // 400 three-byte characters make 1200 bytes, 1201 with the leading brace.
    for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";
    const std::string preview = make_raw_arguments_preview("{" + euros);
    EXPECT_TRUE(IsValidUtf8(preview));
    // The head would be 512 bytes, but "{" plus 511 bytes would split a character, so it stops at
    // "{" plus 510; the tail also shrinks from 512 to 510 bytes.
    EXPECT_EQ(preview, "{" + euros.substr(0, 510) + "\n...\n" + euros.substr(0, 510));
}

}  // namespace
}  // namespace orvex
