// The official `openai` npm client and OpenAIProvider read the same streams
// from the scripted server; both must assemble the same answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "providers/openai_provider.h"
#include "support/child_capture.h"
#include "support/node_peer.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

// What OpenAIProvider assembles, in the shape the Node script prints.
json AssembleWithProvider(OpenAIProvider& provider) {
    // Each piece is appended in the order the deltas arrive, so the result is the whole stream
    // folded into one answer.
    std::string text;
    std::string finish;
    json calls = json::array();
    // The order is prompt, completion, total, cached, matching the array the Node script prints;
    // it stays all zeros if no delta reports usage.
    json usage = {0, 0, 0, 0};
    ChatCompletionRequest request;
    request.model = "m";
    request.messages = {std::make_shared<Message>("user", "q")};
    provider.ChatCompletionStream(
        request,
        [&](const ChatCompletionResponse& d) {
            text += d.content;
            // Only a non-empty finish reason is kept, so a later delta without one does not clear
            // an earlier one.
            if (!d.finish_reason.empty()) finish = d.finish_reason;
            for (const ToolCall& call : d.tool_calls) {
                calls.push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
            }
            // A delta counts as a usage report only when its total or prompt count is non-zero, so
            // ordinary content deltas, which carry zeros, never overwrite a real report.
            if (d.total_tokens != 0 || d.prompt_tokens != 0) {
                usage = {d.prompt_tokens, d.completion_tokens, d.total_tokens, d.cached_tokens};
            }
        },
        {}, nullptr);
    return {{"text", text}, {"tool_calls", calls}, {"usage", usage}, {"finish", finish}};
}

// The order matters: the test reads results 0, 1 and 3 by index and expects the plain text, the
// two tool calls and the hand-written SSE stream in those places.
std::vector<ScriptedReply> Streams() {
    const std::string text = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"ab✓ ","role":"assistant"},"finish_reason":null}]})";
    const std::string stop = R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
    // These counts (11, 4, 15, 3) are the usage the test expects from result 3.
    const std::string usage = chat::UsageChunk(11, 4, 15, 3).dump();
    // The hand-written SSE reply sends the text chunk twice, once split over three writes and once
    // after the event line, so its text is "ab✓ ab✓ ".
    return {
        chat::StreamText("Hello there", 12, 7),
        chat::StreamToolCalls({{"call_a", "Read", {{"path", "notes.txt"}}}, {"call_b", "Glob", {{"pattern", "*.md"}}}},
                              "Let me look."),
        ScriptedReply::Stream({chat::WithRole(chat::ToolCallChunk(0, "call_1", "Write", "")),
                               chat::ToolCallChunk(0, "", "", R"({"path":"a.txt",)"),
                               chat::ToolCallChunk(0, "", "", R"("content":"x\ny"})"),
                               chat::FinishChunk("tool_calls"), chat::UsageChunk(20, 9, 29, 5)}),
        // Writes that split a line and a UTF-8 character, CRLF line ends,
        // comments, an event line, "data:" without a space, no final newline.
        ScriptedReply::Sse({": hello\r\n\r\n", "data: " + text.substr(0, 80), text.substr(80, 20),
                            text.substr(100) + "\r\n\r\nevent: message\r\ndata:" + text + "\n\n",
                            "data: " + stop + "\n\n", "data: " + usage + "\n\ndata: [DONE]"})
            .WithPause(std::chrono::milliseconds(10)),
    };
}

ORVEX_THREADED_SUITE(OpenAIClientCrossCheck);
TEST(OpenAIClientCrossCheck, SameAnswersAsTheOfficialClient) {
    ORVEX_REQUIRE_NODE_PACKAGE("openai");
    const fs::path tests_dir = ORVEX_TEST_SOURCE_DIR;

    test::ScriptedLlmServer server;
    const std::vector<ScriptedReply> streams = Streams();
    // Every reply is queued before Node starts, and the stream count goes on the command line so
    // the script knows how many requests to make in turn.
    for (const ScriptedReply& reply : streams) server.Enqueue(reply);
    const test::CapturedRun run = test::RunAndCapture(
        {"node", (tests_dir / "providers" / "openai_client_check.mjs").string(), server.BaseUrl(),
         std::to_string(streams.size())});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<json> node_results;
    std::stringstream lines(run.output);
    // Each line of the script's output is one JSON result; a line that is not JSON makes the parse
    // throw and fails the test.
    for (std::string line; std::getline(lines, line);) node_results.push_back(json::parse(line));
    ASSERT_EQ(node_results.size(), streams.size()) << run.output;
    const auto node_requests = server.Requests();
    // One request per stream shows the client made exactly one call for each reply.
    ASSERT_EQ(node_requests.size(), streams.size());
    EXPECT_EQ(node_requests[0].Json()["stream"], true);
    // The client really read the streams.
    EXPECT_EQ(node_results[0]["text"], "Hello there");
    EXPECT_EQ(node_results[1]["tool_calls"].size(), 2u);
    EXPECT_EQ(node_results[3]["text"], "ab✓ ab✓ ");
    EXPECT_EQ(node_results[3]["usage"], json({11, 4, 15, 3}));

    // The same server now answers the provider, and each reply is queued just before its call so
    // call i gets stream i.
    OpenAIProvider provider("sk", server.BaseUrl(), 30, nullptr);
    for (size_t i = 0; i < streams.size(); ++i) {
        server.Enqueue(streams[i]);
        const json ours = AssembleWithProvider(provider);
        const json& theirs = node_results[i];
        ASSERT_FALSE(theirs.contains("error")) << theirs.dump();
        EXPECT_EQ(ours["text"], theirs["text"]) << i;
        EXPECT_EQ(ours["usage"], theirs["usage"]) << i;
        ASSERT_EQ(ours["tool_calls"].size(), theirs["tool_calls"].size()) << i;
        for (size_t k = 0; k < ours["tool_calls"].size(); ++k) {
            const json& a = ours["tool_calls"][k];
            const json& b = theirs["tool_calls"][k];
            EXPECT_EQ(a["id"], b["id"]);
            EXPECT_EQ(a["name"], b["name"]);
            // The Node client reports arguments as a JSON string while the provider holds parsed
            // JSON, so the string is parsed before comparing.
            EXPECT_EQ(a["arguments"], json::parse(b["arguments"].get<std::string>()));
        }
        // Our stream reports only the tool-call finish reason.
        if (theirs["finish_reason"] == "tool_calls") {
            EXPECT_EQ(ours["finish"], "tool_calls") << i;
        }
    }
}

}  // namespace
}  // namespace orvex
