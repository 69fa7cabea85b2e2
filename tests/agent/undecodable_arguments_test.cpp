// A streamed tool call whose arguments hold bytes that are not UTF-8: the
// call does not vanish. The host hears of it in events that are UTF-8 JSON,
// and the model gets an error result for that call in its next request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_encoding.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

constexpr const char* kError =
    "Failed to parse streamed tool call arguments as JSON: the arguments of tool call Bash (id call_1) are not "
    "valid UTF-8";

// A streamed round of one Bash call whose command ends in `bytes`, the
// arguments split over two lines as the service streams them.
ScriptedReply RoundWithArguments(const std::string& bytes) {
    const std::string start =
        R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":)"
        R"("function","function":{"name":"Bash","arguments":"{\"command\":"}}]},"finish_reason":null}]})";
    const std::string rest = R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":)"
                             "\"\\\"echo " +
                             bytes + R"(\"}"}}]},"finish_reason":null}]})";
    const std::string finish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
    return ScriptedReply::Sse(
        {"data: " + start + "\n\n", "data: " + rest + "\n\n", "data: " + finish + "\n\n", "data: [DONE]\n\n"});
}

ORVEX_THREADED_TEST(UndecodableArguments, EndInAnErrorResultTheModelSees);
TEST(UndecodableArguments, EndInAnErrorResultTheModelSees) {
    // Windows-1252, a lone continuation byte, a sequence cut short.
    for (const std::string bytes : {"caf\xE9", "a\x80z", "\xE2\x82"}) {
        SCOPED_TRACE(EscapedForLog(bytes));
        test::TempDir dir;
        test::ScriptedLlmServer server;
        server.Enqueue(RoundWithArguments(bytes));
        server.Enqueue(chat::StreamText("I will send it again."));
        orvex_context* ctx = orvex_init((dir.path() / "base").string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        test::ConfigureScriptedModels(ctx, server.BaseUrl(), {"m1"});
        const std::string session = test::CreateSession(ctx, "bytes");
        test::EventRecorder events;
        events.Install(ctx);

        const test::TurnOutcome out = test::ProcessMessage(ctx, session, "run it", "openai/m1");
        EXPECT_EQ(out.status, "complete");
        EXPECT_EQ(out.text, "I will send it again.");

        std::vector<json> calls, results;
        for (const auto& e : events.Events()) {
            EXPECT_TRUE(IsValidUtf8(e.raw)) << e.type;
            ASSERT_FALSE(e.data.is_discarded()) << e.type;
            if (e.type == "agent.tool_call") calls.push_back(e.data);
            if (e.type == "agent.tool_result") results.push_back(e.data);
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].at("id"), "call_1");
        EXPECT_EQ(calls[0].at("name"), "Bash");
        EXPECT_EQ(calls[0].at("input").at("_error"), kError);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].at("tool_call_id"), "call_1");
        EXPECT_EQ(results[0].at("is_error"), true);
        EXPECT_EQ(results[0].at("content"), std::string("Error: ") + kError);

        // The next request pairs the model's call with its error.
        ASSERT_EQ(server.RequestCount(), 2u);
        const json messages = server.Requests()[1].Json().at("messages");
        bool asked = false, answered = false;
        for (const json& message : messages) {
            if (message.value("role", "") == "assistant" && message.contains("tool_calls")) {
                asked = message["tool_calls"].at(0).at("id") == "call_1";
            }
            if (message.value("role", "") == "tool") {
                answered =
                    message.at("tool_call_id") == "call_1" && message.at("content") == std::string("Error: ") + kError;
            }
        }
        EXPECT_TRUE(asked);
        EXPECT_TRUE(answered);
        EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
    }
}

}  // namespace
}  // namespace orvex
