/*
 * Checks that a request whose tool list was written ahead with set_request_tools sends the same
 * HTTP body as one where the provider writes request.tools itself. Each list is streamed twice
 * against the scripted server, which records each request body for comparison.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/request_builder.h"
#include "providers/openai_provider.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using nlohmann::json;
namespace chat = test::chat;

// A turn writes its tool list once; the body must not differ from one the
// provider writes from the list itself.
ORVEX_THREADED_SUITE(PrewrittenToolsTest);
TEST(PrewrittenToolsTest, SendTheSameBytesAsTheToolList) {
    test::ScriptedLlmServer server;
    OpenAIProvider provider("k", server.BaseUrl(), 30, nullptr);
    // Two lists: the empty one, which must leave out "tools" entirely, and one with non-ASCII
    // text, escaped quotes, a newline, a "$schema" key, an empty "required" array and a second
    // function carrying only a name, listed out of alphabetical order, so any difference in
    // escaping or key order would show in the body.
    const std::vector<std::vector<json>> lists = {
        {},
        {json{{"type", "function"},
              {"function",
               {{"name", "Zed"},
                {"description", "Ünïcode \"quoted\"\n"},
                {"parameters", {{"type", "object"}, {"$schema", kJsonSchemaDraft07}, {"required", json::array()}}}}}},
         json{{"type", "function"}, {"function", {{"name", "Alpha"}}}}},
    };
    for (const auto& tools : lists) {
        ChatCompletionRequest request;
        request.model = "m";
        request.messages = {std::make_shared<Message>("user", "q")};
        request.tools = tools;
        // The copy is taken before set_request_tools, so the two requests differ only in the
        // prewritten tool text.
        ChatCompletionRequest prewritten = request;
        WrittenTools written;
        set_request_tools(prewritten, tools, written);
        EXPECT_EQ(prewritten.tools_json.empty(), tools.empty());

        for (const ChatCompletionRequest* r : {&request, &prewritten}) {
            // Each stream uses up one enqueued reply, so one reply is queued per request.
            server.Enqueue(chat::StreamText("ok"));
            provider.ChatCompletionStream(*r, [](const ChatCompletionResponse&) {}, {}, nullptr);
        }
        const auto sent = server.Requests();
        ASSERT_GE(sent.size(), 2u);
        // Requests() builds up across iterations, so only the last two bodies belong to this list.
        EXPECT_EQ(sent[sent.size() - 1].body, sent[sent.size() - 2].body);
        EXPECT_EQ(sent.back().Json().contains("tools"), !tools.empty());
    }
}

}  // namespace
}  // namespace orvex
