#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capi/context.h"
#include "orvex_c.h"
#include "providers/openai_provider.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using nlohmann::json;
namespace chat = test::chat;

// A context holding only what the export needs.
class ModelConfigTest : public ::testing::Test {
protected:
    ModelConfigTest() {
        ctx.logger = log.logger();
        ctx.provider_registry = std::make_shared<ProviderRegistry>(log.logger());
        ctx.provider_registry->RegisterBuiltinFactories();
    }
    ProviderRegistry& registry() { return *ctx.provider_registry; }

    test::CaptureLogger log;
    orvex_context ctx;
};

TEST_F(ModelConfigTest, ReadsDocuments) {
    struct Case {
        std::string doc;
        int rc;
        std::string id;  // the entry to inspect
        std::function<void(const ProviderEntry&)> check;
    };
    const std::vector<Case> cases = {
        {R"({"provider":"openai","apiKey":"k"})", 0, "openai",
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.api_key, "k");
             EXPECT_EQ(e.api, "openai-completions");
             EXPECT_EQ(e.timeout_seconds, 30);
             EXPECT_EQ(e.base_url, "");
             EXPECT_TRUE(e.extra.is_null());
             EXPECT_TRUE(e.models.empty());
         }},
        {R"({"id":"a","provider":"b"})", 0, "a", nullptr},
        {R"({"id":"u","base_url":"u1","baseUrl":"u2","api_key":"k1","apiKey":"k2","api":"custom"})", 0, "u",
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.base_url, "u2");
             EXPECT_EQ(e.api_key, "k2");
             EXPECT_EQ(e.api, "custom");
         }},
        {R"({"id":"r1","encryption_public_key":"a","encryptionPublicKey":"b","rsaPublicKey":"c"})", 0, "r1",
         [](const ProviderEntry& e) { EXPECT_EQ(e.rsa_public_key, "c"); }},
        {R"({"id":"r2","encryption_public_key":"a","encryptionPublicKey":"b"})", 0, "r2",
         [](const ProviderEntry& e) { EXPECT_EQ(e.rsa_public_key, "b"); }},
        {R"({"id":"m","models":[{"id":"only-id"},{"id":"x","max_tokens":100,"maxTokens":200,"context_window":1000,
            "name":"X","reasoning":true,"input":["text","image"],"temperature":0,"thinking":"high"}]})", 0, "m",
         [](const ProviderEntry& e) {
             ASSERT_EQ(e.models.size(), 2u);
             const ModelEntry& a = e.models[0];
             EXPECT_EQ(a.id, "only-id");
             EXPECT_EQ(a.name, "");
             EXPECT_FALSE(a.reasoning);
             EXPECT_EQ(a.input, std::vector<std::string>{"text"});
             EXPECT_EQ(a.context_window, 128000);
             EXPECT_EQ(a.max_tokens, 8192);
             EXPECT_EQ(a.temperature, 0.7);
             EXPECT_EQ(a.thinking, "off");
             const ModelEntry& b = e.models[1];
             EXPECT_EQ(b.max_tokens, 200);
             EXPECT_EQ(b.context_window, 1000);
             EXPECT_EQ(b.name, "X");
             EXPECT_TRUE(b.reasoning);
             EXPECT_EQ(b.input, (std::vector<std::string>{"text", "image"}));
             EXPECT_EQ(b.temperature, 0.0);
             EXPECT_EQ(b.thinking, "high");
         }},
        {R"({"id":"n","timeout":true,"models":[{"contextWindow":1.9,"context_window":5,"maxTokens":-2.7,"temperature":false}]})",
         0, "n",
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.timeout_seconds, 1);
             ASSERT_EQ(e.models.size(), 1u);
             EXPECT_EQ(e.models[0].context_window, 1);
             EXPECT_EQ(e.models[0].max_tokens, -2);
             EXPECT_EQ(e.models[0].temperature, 0.0);
         }},
        {R"({"id":"o","models":{"id":"x"},"extra":5,"unknown":[1]})", 0, "o",
         [](const ProviderEntry& e) {
             EXPECT_TRUE(e.models.empty());
             EXPECT_TRUE(e.extra.is_null());
         }},
        {R"({"id":"p","extra":{"k":[1]}})", 0, "p",
         [](const ProviderEntry& e) { EXPECT_EQ(e.extra, json({{"k", {1}}})); }},
        // Refused: no id.
        {R"({"provider":""})", -2, "", nullptr},
        {R"({})", -2, "", nullptr},
        {R"({"apiKey":5})", -2, "", nullptr},  // the id is checked before the other members
        // Refused: not a JSON object.
        {"[]", -6, "", nullptr},
        {"null", -6, "", nullptr},
        {"not json", -6, "", nullptr},
        {R"({"id":"x"} trailing)", -6, "", nullptr},
        // Refused: a member of the wrong type, aliases included.
        {R"({"id":5})", -6, "", nullptr},
        {R"({"provider":null})", -6, "", nullptr},
        {R"({"id":"w","base_url":"u1","baseUrl":5})", -6, "", nullptr},
        {R"({"id":"w","baseUrl":"u","base_url":5})", -6, "", nullptr},
        {R"({"id":"w","api":null})", -6, "", nullptr},
        {R"({"id":"w","timeout":"30"})", -6, "", nullptr},
        {R"({"id":"w","timeout":1e12})", -6, "", nullptr},
        {R"({"id":"w","rsaPublicKey":"k","encryption_public_key":1})", -6, "", nullptr},
        {R"({"id":"w","models":[5]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"id":1}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"reasoning":1}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"input":"text"}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"input":[1]}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"temperature":"hot"}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"thinking":null}]})", -6, "", nullptr},
        {R"({"id":"w","models":[{"maxTokens":200,"max_tokens":"100"}]})", -6, "", nullptr},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(orvex_set_model_config(&ctx, c.doc.c_str()), c.rc) << c.doc;
        if (c.rc == -6) {
            EXPECT_EQ(log.Count("[error] SDK Error: "), 1u) << c.doc;
        } else {
            EXPECT_EQ(log.Count("[error]"), 0u) << c.doc;
        }
        if (c.rc == 0) {
            const auto entry = registry().GetProviderEntry(c.id);
            ASSERT_TRUE(entry) << c.doc;
            EXPECT_EQ(entry->id, c.id);
            if (c.check) c.check(*entry);
            EXPECT_TRUE(log.Contains("[info] Model provider updated: id=" + c.id + ", models=" +
                                     std::to_string(entry->models.size())))
                << c.doc;
        }
    }
    EXPECT_FALSE(registry().GetProviderEntry("w"));  // refused documents store nothing
    EXPECT_TRUE(log.Count("SDK Error: [json.exception.") > 0);
}

TEST_F(ModelConfigTest, ArgumentsAndMissingRegistry) {
    EXPECT_EQ(orvex_set_model_config(nullptr, "{}"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_set_model_config(&ctx, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    ctx.provider_registry.reset();
    log.Clear();
    EXPECT_EQ(orvex_set_model_config(&ctx, R"({"id":"a"})"), ORVEX_ERR_NOT_INITIALIZED);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ModelConfigTest, UpsertReplacesTheWholeEntryAndItsProvider) {
    ASSERT_EQ(orvex_set_model_config(&ctx, R"({"id":"openai","apiKey":"k1","models":[{"id":"a"},{"id":"b"}]})"), 0);
    auto first = registry().CreateProvider({"openai", "a"});
    ASSERT_TRUE(first);
    ASSERT_EQ(orvex_set_model_config(&ctx, R"({"id":"openai","models":[{"id":"c"}]})"), 0);
    const auto entry = registry().GetProviderEntry("openai");
    ASSERT_EQ(entry->models.size(), 1u);
    EXPECT_EQ(entry->models[0].id, "c");
    EXPECT_EQ(entry->api_key, "");
    EXPECT_FALSE(registry().ResolveProvider("openai/a"));
    auto second = std::dynamic_pointer_cast<OpenAIProvider>(registry().CreateProvider({"openai", "c"}));
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->ApiKey(), "");
}

// From the document to answers: a provider configured by the host answers
// plain and streamed requests from the scripted server.
ORVEX_THREADED_TEST(ModelConfigTest, ConfiguredProviderAnswers);
TEST_F(ModelConfigTest, ConfiguredProviderAnswers) {
    test::ScriptedLlmServer server;
    for (const std::string id : {"openai", "deepseek"}) {
        const json doc = {{"provider", id},
                          {"baseUrl", server.BaseUrl()},
                          {"apiKey", "key-" + id},
                          {"models", {{{"id", "chat-1"}, {"name", "Chat One"}}}}};
        ASSERT_EQ(orvex_set_model_config(&ctx, doc.dump().c_str()), 0);
        const auto resolved = registry().ResolveProvider(id + "/Chat One");
        ASSERT_TRUE(resolved);
        auto provider = registry().CreateProvider({resolved->provider_id, resolved->model.id});
        ASSERT_TRUE(provider) << id;

        ChatCompletionRequest request;
        request.model = resolved->model.id;
        request.messages = {std::make_shared<Message>("user", "hi")};
        server.Enqueue(test::ScriptedReply::Json(chat::Completion("plain answer")));
        EXPECT_EQ(provider->ChatCompletion(request, {}, nullptr).content, "plain answer");

        server.Enqueue(chat::StreamToolCalls({{"call_1", "Read", {{"path", "x"}}}}, "Reading."));
        std::string text;
        std::vector<ToolCall> calls;
        provider->ChatCompletionStream(
            request,
            [&](const ChatCompletionResponse& d) {
                text += d.content;
                if (d.finish_reason == "tool_calls") calls = d.tool_calls;
            },
            {}, nullptr);
        EXPECT_EQ(text, "Reading.");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments, json({{"path", "x"}}));
        EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer key-" + id);
    }
    EXPECT_FALSE(registry().ResolveProvider("chat-1"));  // now in two providers
}

}  // namespace
}  // namespace orvex
