// The older library's provider settings against the current ones, through
// the shared registry, provider and stream reader.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/model_config.h"
#include "providers/openai_provider.h"
#include "providers/provider_error.h"
#include "providers/provider_registry.h"
#include "providers/provider_settings.h"
#include "support/capture_logger.h"
#include "support/describe_delta.h"
#include "support/scoped_env.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

ModelEntry Model(const std::string& id) {
    ModelEntry model;
    model.id = id;
    return model;
}

// A provider as a library's registry builds it for the scripted server.
struct Library {
    test::CaptureLogger log;
    ProviderRegistry registry{log.logger()};
    std::shared_ptr<LLMProvider> provider;

    Library(const ProviderSettings& settings, const std::string& base_url) {
        registry.RegisterBuiltinFactories(settings);
        ProviderEntry entry;
        entry.id = "openai";
        entry.base_url = base_url;
        registry.UpsertProvider(entry);
        provider = registry.CreateProvider(ModelRef{"openai", "m"});
    }

    std::vector<std::string> Stream() {
        std::vector<std::string> deltas;
        ChatCompletionRequest request;
        request.messages = {std::make_shared<Message>("user", "q")};
        provider->ChatCompletionStream(
            request, [&](const ChatCompletionResponse& d) { deltas.push_back(test::DescribeDelta(d)); }, {}, nullptr);
        return deltas;
    }
};

ORVEX_THREADED_TEST(OlderProviderSettingsTest, StreamReadingDiffersOnlyWhereTheOlderLibraryDoes);
TEST(OlderProviderSettingsTest, StreamReadingDiffersOnlyWhereTheOlderLibraryDoes) {
    const std::string text = json(chat::TextChunk("hi")).dump();
    const std::string first_call = chat::ToolCallChunk(0, "c1", "Read", "{\"path\":").dump();
    const std::string rest_call = chat::ToolCallChunk(0, "", "", "\"a\"}").dump();
    const std::string bad_call = chat::ToolCallChunk(0, "c2", "Read", "{oops").dump();
    const std::string finish = chat::FinishChunk("tool_calls").dump();
    const std::string usage = chat::UsageChunk(7, 3, 10).dump();
    const struct {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> current;
        std::vector<std::string> older;
    } cases[] = {
        {"data line without the space",
         {"data:" + text + "\n\n", "data: [DONE]\n\n"},
         {"T:hi", "D"},
         {"D"}},
        {"[DONE] while a tool call is still open",
         {"data: " + first_call + "\n\n", "data: " + rest_call + "\n\n", "data: [DONE]\n\n"},
         {"D"},
         {"C(tool_calls):[c1 Read {\"path\":\"a\"}]", "D"}},
        {"tool calls finished before [DONE] are handed over once",
         {"data: " + first_call + "\n\n", "data: " + rest_call + "\n\n", "data: " + finish + "\n\n",
          "data: [DONE]\n\n"},
         {"C(tool_calls):[c1 Read {\"path\":\"a\"}]", "D"},
         {"C(tool_calls):[c1 Read {\"path\":\"a\"}]", "D"}},
        {"arguments that are not JSON",
         {"data: " + bad_call + "\n\n", "data: " + finish + "\n\n", "data: [DONE]\n\n"},
         {"C(tool_calls):[c2 Read {\"_error\":\"Failed to parse streamed tool call arguments as JSON\","
          "\"_raw_arguments_preview\":\"{oops\"} invalid]",
          "D"},
         {"C(tool_calls):[c2 Read {}]", "D"}},
        {"usage chunk",
         {"data: " + text + "\n\n", "data: " + usage + "\n\n", "data: [DONE]\n\n"},
         {"T:hi", "U:7,3,10,0", "D"},
         {"T:hi", "D"}},
        {"[DONE] with an unfinished line behind it in the same delivery",
         {"data: " + text + "\n\ndata: [DONE]\n\ndata: {"},
         {"T:hi"},
         {"T:hi", "D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedLlmServer server;
        Library current(ProviderSettings{}, server.BaseUrl());
        Library older(OlderProviderSettings(), server.BaseUrl());
        server.Enqueue(ScriptedReply::Sse(c.writes));
        server.Enqueue(ScriptedReply::Sse(c.writes));
        EXPECT_EQ(current.Stream(), c.current);
        EXPECT_EQ(older.Stream(), c.older);
        // The older reading drops bad arguments without a word.
        EXPECT_EQ(older.log.Count("Failed to parse"), 0u);
    }
}

ORVEX_THREADED_TEST(OlderProviderSettingsTest, PlainAnswerFailsOnBadArgumentsAndCarriesNoTokenCounts);
TEST(OlderProviderSettingsTest, PlainAnswerFailsOnBadArgumentsAndCarriesNoTokenCounts) {
    test::ScriptedLlmServer server;
    Library current(ProviderSettings{}, server.BaseUrl());
    Library older(OlderProviderSettings(), server.BaseUrl());
    ChatCompletionRequest request;
    request.messages = {std::make_shared<Message>("user", "q")};

    json good = chat::Completion("done", {{"c1", "Read", json{{"path", "a"}}}}, "tool_calls", 12, 4);
    server.Enqueue(ScriptedReply::Json(good));
    server.Enqueue(ScriptedReply::Json(good));
    const ChatCompletionResponse a = current.provider->ChatCompletion(request, {}, nullptr);
    const ChatCompletionResponse b = older.provider->ChatCompletion(request, {}, nullptr);
    EXPECT_EQ(a.total_tokens, 16);
    EXPECT_EQ(b.prompt_tokens + b.completion_tokens + b.total_tokens + b.cached_tokens, 0);
    ASSERT_EQ(b.tool_calls.size(), 1u);
    EXPECT_EQ(b.tool_calls[0].arguments, (json{{"path", "a"}}));
    EXPECT_EQ(b.content, "done");

    json bad = good;
    bad["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = "{oops";
    server.Enqueue(ScriptedReply::Json(bad));
    server.Enqueue(ScriptedReply::Json(bad));
    const ChatCompletionResponse marked = current.provider->ChatCompletion(request, {}, nullptr);
    ASSERT_EQ(marked.tool_calls.size(), 1u);
    EXPECT_TRUE(marked.tool_calls[0].arguments_invalid);
    EXPECT_THROW(older.provider->ChatCompletion(request, {}, nullptr), json::parse_error);
}

TEST(OlderProviderSettingsTest, BuiltinKindsAndTheirDefaultEndpoints) {
    test::ScopedEnv env;
    for (const char* id : {"OPENAI", "OLLAMA", "BEDROCK", "VLLM", "SGLANG", "OPENAI-COMPATIBLE"}) {
        env.Set(std::string(id) + "_API_KEY", std::nullopt);
        env.Set(std::string(id) + "_KEY", std::nullopt);
    }
    test::CaptureLogger log;
    ProviderRegistry older(log.logger());
    older.RegisterBuiltinFactories(OlderProviderSettings());
    const struct {
        const char* kind;
        const char* base_url;  // null: no factory
    } cases[] = {
        {"openai", kOpenAIDefaultBaseUrl},         {"ollama", "http://localhost:11434/v1"},
        {"gemini", kGeminiDefaultBaseUrl},         {"google", kGeminiDefaultBaseUrl},
        {"bedrock", "http://localhost:8080/v1"},   {"openrouter", kOpenRouterDefaultBaseUrl},
        {"together", kTogetherDefaultBaseUrl},     {"vllm", kOpenAIDefaultBaseUrl},
        {"sglang", kOpenAIDefaultBaseUrl},         {"openai-compatible", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto provider = std::dynamic_pointer_cast<OpenAIProvider>(older.CreateProvider(ModelRef{c.kind, "m"}));
        if (c.base_url == nullptr) {
            EXPECT_EQ(provider, nullptr);
            continue;
        }
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(provider->BaseUrl(), c.base_url);
        EXPECT_FALSE(provider->Reading().token_counts);
    }
    EXPECT_EQ(log.Count("No factory registered for provider: openai-compatible"), 1u);

    ProviderRegistry current(log.logger());
    current.RegisterBuiltinFactories();
    EXPECT_EQ(current.CreateProvider(ModelRef{"ollama", "m"}), nullptr);
    EXPECT_NE(current.CreateProvider(ModelRef{"openai-compatible", "m"}), nullptr);
}

TEST(OlderProviderSettingsTest, LoadModelProvidersAddsNewEntriesAndExtendsKnownOnes) {
    test::ScopedEnv env;
    env.Set("OLLAMA_API_KEY", std::nullopt);
    env.Set("OLLAMA_KEY", "from-env");
    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    registry.RegisterBuiltinFactories(OlderProviderSettings());
    ProviderEntry known;
    known.id = "openai";
    known.api_key = "k1";
    known.base_url = "http://first";
    known.api = "openai-completions";
    known.models = {Model("gpt-a")};
    registry.UpsertProvider(known);

    ProviderEntry more;
    more.id = "openai";
    more.api_key = "ignored";
    more.base_url = "http://ignored";
    more.api = "responses";
    more.models = {Model("gpt-b"), Model("gpt-c")};
    ProviderEntry local;
    local.id = "ollama";
    local.base_url = "http://box:11434/v1";
    local.timeout_seconds = 90;
    local.models = {Model("llama")};
    registry.LoadModelProviders({more, local});

    const ProviderEntry openai = *registry.GetProviderEntry("openai");
    EXPECT_EQ(openai.api_key, "k1");
    EXPECT_EQ(openai.base_url, "http://first");
    EXPECT_EQ(openai.api, "responses");
    ASSERT_EQ(openai.models.size(), 3u);
    EXPECT_EQ(openai.models[2].id, "gpt-c");
    const ProviderEntry ollama = *registry.GetProviderEntry("ollama");
    EXPECT_EQ(ollama.api_key, "from-env");
    EXPECT_EQ(ollama.timeout_seconds, 90);
    EXPECT_EQ(log.Count("[info] Loaded model provider: openai (2 models)"), 1u);
    EXPECT_EQ(log.Count("[info] Loaded model provider: ollama (1 models)"), 1u);
    // Resolution finds the loaded model, through an alias as well.
    registry.SetAlias("fast", "ollama/llama");
    const auto resolved = registry.ResolveProvider("fast");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->provider_id, "ollama");
}

TEST(OlderProviderSettingsTest, ModelConfigReadsTheApiKeyUnderItsOwnSpellingOnly) {
    const struct {
        json document;
        std::string current;
        std::string older;
    } cases[] = {
        {{{"id", "p"}, {"api_key", "a"}}, "a", "a"},
        {{{"id", "p"}, {"apiKey", "b"}}, "b", ""},
        {{{"id", "p"}, {"api_key", "a"}, {"apiKey", "b"}}, "b", "a"},
        // A wrongly typed member the older library never reads cannot fail it.
        {{{"id", "p"}, {"api_key", "a"}, {"apiKey", 5}}, "(type error)", "a"},
    };
    const ModelConfigReading older = OlderProviderSettings().model_config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        std::string current;
        try {
            current = ParseProviderEntry(c.document).api_key;
        } catch (const json::type_error&) {
            current = "(type error)";
        }
        EXPECT_EQ(current, c.current);
        EXPECT_EQ(ParseProviderEntry(c.document, older).api_key, c.older);
    }
}

// A document that spells the key "apiKey" leaves the older library's provider
// without one; building it says so, once per stored entry.
TEST(OlderProviderSettingsTest, ProviderWithoutAnyKeyIsReportedOncePerEntry) {
    test::ScopedEnv env;
    for (const char* name :
         {"OPENAI_API_KEY", "OPENAI_KEY", "OLLAMA_API_KEY", "OLLAMA_KEY", "BEDROCK_API_KEY", "BEDROCK_KEY"}) {
        env.Set(name, std::nullopt);
    }
    const std::string warning = "[warning] Provider 'openai' has no API key";
    const ModelConfigReading reading = OlderProviderSettings().model_config;
    const json camel = {{"id", "openai"}, {"apiKey", "sk"}, {"models", {{{"id", "m"}}}}};
    const json snake = {{"id", "openai"}, {"api_key", "sk"}, {"models", {{{"id", "m"}}}}};

    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    registry.RegisterBuiltinFactories(OlderProviderSettings());
    registry.UpsertProvider(ParseProviderEntry(camel, reading));
    ASSERT_TRUE(registry.CreateProvider({"openai", "m"}));
    ASSERT_TRUE(registry.CreateProvider({"openai", "m"}));
    EXPECT_EQ(log.Count(warning), 1u);
    registry.UpsertProvider(ParseProviderEntry(snake, reading));
    ASSERT_TRUE(registry.CreateProvider({"openai", "m"}));
    EXPECT_EQ(log.Count(warning), 1u);

    // An entry the registry makes itself takes the environment's key.
    env.Set("OLLAMA_KEY", "from-env");
    ASSERT_TRUE(registry.CreateProvider({"ollama", "m"}));
    env.Set("OLLAMA_KEY", std::nullopt);
    ASSERT_TRUE(registry.CreateProvider({"bedrock", "m"}));
    EXPECT_EQ(log.Count("[warning] Provider 'ollama'"), 0u);
    EXPECT_EQ(log.Count("[warning] Provider 'bedrock' has no API key"), 1u);

    // The newer library reads both spellings and says nothing.
    test::CaptureLogger current_log;
    ProviderRegistry current(current_log.logger());
    current.RegisterBuiltinFactories();
    current.UpsertProvider(ParseProviderEntry({{"id", "openai"}}));
    ASSERT_TRUE(current.CreateProvider({"openai", "m"}));
    EXPECT_EQ(current_log.Count("no API key"), 0u);
}

}  // namespace
}  // namespace orvex
