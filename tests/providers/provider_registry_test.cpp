/*
 * Checks how ProviderRegistry parses model references, resolves them against configured providers,
 * models and aliases, and turns an entry into a provider object. The entry comes from
 * configuration or from environment variables, through factories. Resolution and creation are
 * separate: factories alone resolve nothing, and an entry without a factory resolves but cannot be
 * created. Created providers are cached per provider id until an upsert replaces that entry, and
 * the cache is shared by concurrent callers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "providers/failover_resolver.h"
#include "providers/openai_provider.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/scoped_env.h"

namespace orvex {
namespace {

// A model with an id and an optional display name; ResolveProvider matches a reference against
// either.
ModelEntry Model(std::string id, std::string name = "") {
    ModelEntry model;
    model.id = std::move(id);
    model.name = std::move(name);
    return model;
}

// The default api is the one the registry serves with the "openai" factory, even under another
// provider id.
ProviderEntry Provider(std::string id, std::vector<ModelEntry> models,
                       std::string api = "openai-completions") {
    ProviderEntry entry;
    entry.id = std::move(id);
    entry.api = std::move(api);
    entry.models = std::move(models);
    return entry;
}

// Only the first slash separates: no slash gives an empty provider, and everything after the first
// slash, further slashes included, is the model.
TEST(ModelRefTest, SplitsAtTheFirstSlash) {
    const struct {
        std::string ref, provider, model;
    } cases[] = {
        {"openai/gpt-x", "openai", "gpt-x"}, {"gpt-x", "", "gpt-x"},
        {"a/b/c", "a", "b/c"},               {"openai/", "openai", ""},
        {"/m", "", "m"},                      {"", "", ""},
    };
    for (const auto& c : cases) {
        const ModelRef ref = parse_model_ref(c.ref);
        EXPECT_EQ(ref.provider, c.provider) << c.ref;
        EXPECT_EQ(ref.model, c.model) << c.ref;
    }
}

TEST(ProviderRegistryTest, ResolvesReferences) {
    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    registry.RegisterBuiltinFactories();
    // The duplicate gpt-x inside openai shows that the first stored model wins. The gpt-x under
    // openrouter makes an unqualified "gpt-x" ambiguous. deepseek adds an id containing a slash
    // and a model with an empty id.
    registry.UpsertProvider(Provider("openai", {Model("gpt-x", "GPT X"), Model("gpt-x", "second")}));
    registry.UpsertProvider(Provider("openrouter", {Model("gpt-x"), Model("router-only")}));
    registry.UpsertProvider(Provider("deepseek", {Model("ds/chat"), Model("", "nameless")}));
    registry.SetAlias("fast", "openrouter/router-only");

    // found: "provider:model id|model name", empty for no result.
    const struct {
        std::string ref, found, warning;
    } cases[] = {
        {"openai/gpt-x", "openai:gpt-x|GPT X", ""},  // first match in stored order
        {"openrouter/gpt-x", "openrouter:gpt-x|", ""},
        {"gpt-x", "", "[warning] Model 'gpt-x' matched multiple providers; specify provider explicitly"},
        {"GPT X", "openai:gpt-x|GPT X", ""},
        {"openai/second", "openai:gpt-x|second", ""},
        {"router-only", "openrouter:router-only|", ""},
        {"openai/router-only", "", ""},
        {"anthropic/claude", "", "[warning] Provider 'anthropic' from model 'anthropic/claude' is not configured"},
        {"openai/", "", ""},
        {"Gpt-x", "", ""},
        {"nothing", "", ""},
        {"deepseek/ds/chat", "deepseek:ds/chat|", ""},
        {"ds/chat", "", "[warning] Provider 'ds' from model 'ds/chat' is not configured"},
        {"nameless", "deepseek:|nameless", ""},
        {"fast", "openrouter:router-only|", ""},
        // An empty reference is a model whose id or name is empty, and both
        // openrouter's gpt-x and deepseek's nameless model have one.
        {"", "", "[warning] Model '' matched multiple providers; specify provider explicitly"},
    };
    for (const auto& c : cases) {
        // Clearing per case makes each case's expected warning, or its absence, the only line it
        // is checked against.
        log.Clear();
        const auto result = registry.ResolveProvider(c.ref);
        const std::string found =
            result ? result->provider_id + ":" + result->model.id + "|" + result->model.name : "";
        EXPECT_EQ(found, c.found) << c.ref;
        const std::vector<std::string> warnings =
            c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning};
        EXPECT_EQ(log.Lines(), warnings) << c.ref;
    }

    // With one provider configured, an empty reference is its first model
    // without a name: there is no default model beyond that.
    ProviderRegistry single(nullptr);
    // "named" is skipped because it has a name, so the first model with an empty name, gpt-x, is
    // chosen over gpt-y.
    single.UpsertProvider(Provider("openai", {Model("named", "Named"), Model("gpt-x"), Model("gpt-y")}));
    const auto first_unnamed = single.ResolveProvider("");
    ASSERT_TRUE(first_unnamed);
    EXPECT_EQ(first_unnamed->provider_id + ":" + first_unnamed->model.id, "openai:gpt-x");
}

// Factories describe how to build a provider but configure none, so no reference resolves without
// an upserted entry.
TEST(ProviderRegistryTest, FactoryAloneDoesNotResolve) {
    ProviderRegistry registry(nullptr);
    registry.RegisterBuiltinFactories();
    EXPECT_FALSE(registry.ResolveProvider("openai/gpt-x"));
    EXPECT_FALSE(registry.ResolveProvider("gpt-x"));
}

TEST(ProviderRegistryTest, CreatesProvidersFromEntriesOrEnvironment) {
    struct Case {
        std::string id;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string key;
        std::string base_url;
    };
    // For each id the key comes from ID_API_KEY, then from ID_KEY only when the first is unset.
    // nullopt leaves a variable unset, while an empty string sets it empty and still wins over
    // ID_KEY. The id is upper-cased with its dash kept, "google" shares the Gemini default URL,
    // and the timeout defaults to 30 with no RSA key.
    const Case cases[] = {
        {"together", {{"TOGETHER_API_KEY", "tk"}, {"TOGETHER_KEY", "other"}}, "tk", kTogetherDefaultBaseUrl},
        {"together", {{"TOGETHER_API_KEY", std::nullopt}, {"TOGETHER_KEY", "short"}}, "short", kTogetherDefaultBaseUrl},
        {"together", {{"TOGETHER_API_KEY", ""}, {"TOGETHER_KEY", "short"}}, "", kTogetherDefaultBaseUrl},
        {"together", {{"TOGETHER_API_KEY", std::nullopt}, {"TOGETHER_KEY", std::nullopt}}, "", kTogetherDefaultBaseUrl},
        {"openai-compatible", {{"OPENAI-COMPATIBLE_API_KEY", "dash"}}, "dash", kOpenAIDefaultBaseUrl},
        {"openai", {{"OPENAI_API_KEY", std::nullopt}, {"OPENAI_KEY", "ok"}}, "ok", kOpenAIDefaultBaseUrl},
        {"gemini", {{"GEMINI_API_KEY", "g"}}, "g", kGeminiDefaultBaseUrl},
        {"google", {{"GOOGLE_API_KEY", "gg"}}, "gg", kGeminiDefaultBaseUrl},
        {"openrouter", {{"OPENROUTER_API_KEY", "r"}}, "r", kOpenRouterDefaultBaseUrl},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env;
        for (const auto& [name, value] : c.env) env.Set(name, value);
        ProviderRegistry registry(nullptr);
        registry.RegisterBuiltinFactories();
        // CreateProvider with no configured entry builds one from the environment and keeps it, so
        // GetProviderEntry then returns it with the same key and no models.
        auto provider = std::dynamic_pointer_cast<OpenAIProvider>(registry.CreateProvider({c.id, "m"}));
        ASSERT_TRUE(provider) << c.id;
        EXPECT_EQ(provider->ApiKey(), c.key) << c.id;
        EXPECT_EQ(provider->BaseUrl(), c.base_url) << c.id;
        EXPECT_EQ(provider->TimeoutSeconds(), 30);
        EXPECT_TRUE(provider->rsa_public_key.empty());
        const auto entry = registry.GetProviderEntry(c.id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->api_key, c.key);
        EXPECT_EQ(entry->timeout_seconds, 30);
        EXPECT_TRUE(entry->models.empty());
    }
}

// The cache is keyed by provider id alone, so a second call naming model "other" returns the same
// object. After the upsert, the new object takes everything from the entry: its empty key is not
// filled from TOGETHER_API_KEY, and its URL, timeout and RSA key are passed through. The log line
// drops the user, password and query string from the URL. The earlier shared_ptr still works after
// the cache lets go of it.
TEST(ProviderRegistryTest, ConfiguredEntryWinsAndUpsertDropsTheCache) {
    test::ScopedEnv env;
    env.Set("TOGETHER_API_KEY", "from-env");
    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    registry.RegisterBuiltinFactories();

    auto first = registry.CreateProvider({"together", ""});
    ASSERT_TRUE(first);
    EXPECT_EQ(registry.CreateProvider({"together", "other"}), first);  // cached

    ProviderEntry entry = Provider("together", {Model("m")});
    entry.base_url = "http://user:pw@127.0.0.1:9/v1?token=x";
    entry.timeout_seconds = 5;
    entry.rsa_public_key = "PEM";
    registry.UpsertProvider(entry);
    auto second = std::dynamic_pointer_cast<OpenAIProvider>(registry.CreateProvider({"together", ""}));
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->ApiKey(), "");  // a configured empty key stays empty
    EXPECT_EQ(second->BaseUrl(), entry.base_url);
    EXPECT_EQ(second->TimeoutSeconds(), 5);
    EXPECT_EQ(second->rsa_public_key, "PEM");
    EXPECT_TRUE(log.Contains("[info] OpenAIProvider initialized with base_url: http://127.0.0.1:9/v1"));
    EXPECT_FALSE(log.Contains("pw"));
    EXPECT_FALSE(log.Contains("token"));
    EXPECT_EQ(first->GetName(), "openai");  // the old object stays usable
}

TEST(ProviderRegistryTest, ProvidersWithoutFactory) {
    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    registry.RegisterBuiltinFactories();
    // The api "anthropic-messages" has no factory here, so this entry resolves but cannot be
    // created.
    registry.UpsertProvider(Provider("myprovider", {Model("m")}, "anthropic-messages"));
    ProviderEntry deepseek = Provider("deepseek", {Model("deepseek-chat")});
    deepseek.base_url = "http://127.0.0.1:1/v1";
    registry.UpsertProvider(deepseek);

    EXPECT_TRUE(registry.ResolveProvider("myprovider/m"));
    EXPECT_EQ(registry.CreateProvider({"myprovider", "m"}), nullptr);
    EXPECT_TRUE(log.Contains("[error] No factory registered for provider: myprovider"));
    // An id with neither entry nor factory also logs an error, and the failed creation leaves no
    // entry behind.
    EXPECT_EQ(registry.CreateProvider({"unknown", "m"}), nullptr);
    EXPECT_TRUE(log.Contains("[error] No factory registered for provider: unknown"));
    EXPECT_FALSE(registry.GetProviderEntry("unknown"));

    // Configured under its own name with the default API: served by "openai".
    auto provider = std::dynamic_pointer_cast<OpenAIProvider>(registry.CreateProvider({"deepseek", ""}));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->BaseUrl(), "http://127.0.0.1:1/v1");
}

// A factory registered under the provider id is used even though the entry's api is "ignored". The
// factory receives the whole entry, extra included, and runs once per creation.
TEST(ProviderRegistryTest, RegisterFactoryReplacesAndFeedsTheEntry) {
    ProviderRegistry registry(nullptr);
    int calls = 0;
    ProviderEntry seen;
    registry.RegisterFactory("custom", [&](const ProviderEntry& e, const Logger&) {
        ++calls;
        seen = e;
        return std::make_shared<OpenAIProvider>(e.api_key, e.base_url, e.timeout_seconds, nullptr);
    });
    ProviderEntry entry = Provider("custom", {Model("m")}, "ignored");
    entry.api_key = "k";
    entry.extra = {{"x", 1}};
    registry.UpsertProvider(entry);
    ASSERT_TRUE(registry.CreateProvider({"custom", "m"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.api_key, "k");
    EXPECT_EQ(seen.extra, nlohmann::json({{"x", 1}}));
}

ORVEX_THREADED_TEST(ProviderRegistryTest, ConcurrentTurnsShareOneProvider);
TEST(ProviderRegistryTest, ConcurrentTurnsShareOneProvider) {
    ProviderRegistry registry(nullptr);
    registry.RegisterBuiltinFactories();
    registry.UpsertProvider(Provider("openai", {Model("gpt-x")}));
    // The FailoverResolver is built over a separate, empty registry; the test only checks that it
    // hands back the same registry pointer.
    auto registry_ptr = std::make_shared<ProviderRegistry>(nullptr);
    FailoverResolver failover(registry_ptr, nullptr);
    EXPECT_EQ(failover.registry(), registry_ptr);

    std::vector<std::shared_ptr<LLMProvider>> seen(8);
    std::vector<std::thread> threads;
    // Eight threads each resolve and create 200 times while thread 0 upserts openrouter every 50
    // iterations. For every thread to end with the same object, upserting openrouter must leave
    // openai's cached provider in place, and its model "r" must not make "gpt-x" ambiguous.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto found = registry.ResolveProvider("gpt-x");
                // Inside the thread lambda a failed ASSERT returns only from that lambda, not from
                // the test.
                ASSERT_TRUE(found);
                seen[t] = registry.CreateProvider({found->provider_id, found->model.id});
                if (t == 0 && i % 50 == 0) registry.UpsertProvider(Provider("openrouter", {Model("r")}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& provider : seen) EXPECT_EQ(provider, seen[0]);
}

}  // namespace
}  // namespace orvex
