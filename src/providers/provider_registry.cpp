/*
 * Keeps provider entries, the factories that turn an entry into an LLMProvider, the providers
 * already built and model-reference aliases, all guarded by one mutex. Entries arrive through
 * UpsertProvider or LoadModelProviders. ResolveProvider maps a model reference to a provider id
 * and model, and CreateProvider then builds, or returns the cached, provider for that id. Every
 * change to an entry erases its cached instance, so the next CreateProvider builds from the new
 * entry. The built-in factories all create OpenAIProvider and differ only in their fallback base
 * URL.
 */
#include "providers/provider_registry.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "core/text_encoding.h"
#include "providers/openai_provider.h"

namespace orvex {

namespace {

// Every built-in kind speaks chat completions through OpenAIProvider and
// differs only in its default endpoint. The registry builds a provider once
// per stored entry, so a missing key is reported once per configuration.
ProviderFactory OpenAICompatibleFactory(const char* default_base_url, const ProviderSettings& settings) {
    // The lambda copies the URL pointer, the reading rules and the warning flag, so it does not
    // depend on `settings` after this call returns.
    return [default_base_url, reading = settings.responses, warn = settings.warn_without_api_key](
               const ProviderEntry& entry, const Logger& logger) -> std::shared_ptr<LLMProvider> {
        if (warn && entry.api_key.empty() && logger) {
            logger->warn(
                "Provider '{}' has no API key (the model configuration's key is read from \"api_key\"); "
                "its requests carry an empty bearer token",
                entry.id);
        }
        // The entry's own base_url wins, and only an empty one falls back to the kind's default;
        // for example, an "ollama" entry without a URL gets the local 11434 endpoint.
        return std::make_shared<OpenAIProvider>(
            entry.api_key, entry.base_url.empty() ? default_base_url : entry.base_url,
            entry.timeout_seconds, logger, reading);
    };
}

// CreateProvider compares an entry's api with this to let an id without its own factory use the
// "openai" one.
constexpr const char* kOpenAICompletionsApi = "openai-completions";

}  // namespace

ProviderRegistry::ProviderRegistry(Logger logger) : logger(std::move(logger)) {}

void ProviderRegistry::RegisterFactory(const std::string& kind, ProviderFactory factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second registration of a kind replaces the first; providers already built from the old
    // factory stay cached.
    factories[kind] = std::move(factory);
}

void ProviderRegistry::RegisterBuiltinFactories() { RegisterBuiltinFactories(ProviderSettings{}); }

// Each RegisterFactory call locks separately. "google" reuses the gemini factory, and
// "openai-compatible", "vllm" and "sglang" reuse the openai one, so those kinds differ only in
// their registered name.
void ProviderRegistry::RegisterBuiltinFactories(const ProviderSettings& settings) {
    const ProviderFactory openai = OpenAICompatibleFactory(kOpenAIDefaultBaseUrl, settings);
    const ProviderFactory gemini = OpenAICompatibleFactory(kGeminiDefaultBaseUrl, settings);
    switch (settings.builtin_kinds) {
        case BuiltinProviderKinds::Current:
            RegisterFactory("openai", openai);
            RegisterFactory("gemini", gemini);
            RegisterFactory("google", gemini);
            RegisterFactory("openrouter", OpenAICompatibleFactory(kOpenRouterDefaultBaseUrl, settings));
            RegisterFactory("together", OpenAICompatibleFactory(kTogetherDefaultBaseUrl, settings));
            RegisterFactory("openai-compatible", openai);
            return;
        case BuiltinProviderKinds::Older:
            // Local servers (ollama, bedrock behind a gateway, vllm, sglang)
            // instead of "openai-compatible".
            RegisterFactory("openai", openai);
            RegisterFactory("ollama", OpenAICompatibleFactory(kOllamaDefaultBaseUrl, settings));
            RegisterFactory("gemini", gemini);
            RegisterFactory("google", gemini);
            RegisterFactory("bedrock", OpenAICompatibleFactory(kBedrockDefaultBaseUrl, settings));
            RegisterFactory("openrouter", OpenAICompatibleFactory(kOpenRouterDefaultBaseUrl, settings));
            RegisterFactory("together", OpenAICompatibleFactory(kTogetherDefaultBaseUrl, settings));
            RegisterFactory("vllm", openai);
            RegisterFactory("sglang", openai);
            return;
    }
}

void ProviderRegistry::LoadModelProviders(const std::vector<ProviderEntry>& members) {
    // For each member, the lock covers only the map update; the log line is written after it is
    // released.
    for (const ProviderEntry& member : members) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto known = providers.find(member.id);
            // A new id stores a copy whose empty key is filled from the environment. A known id
            // keeps its key, URL and other fields: only its models are appended and its api may
            // change, so loading the same member twice lists its models twice.
            if (known == providers.end()) {
                ProviderEntry entry = member;
                entry.api_key = resolve_api_key(member);
                providers[entry.id] = std::move(entry);
            } else {
                ProviderEntry& entry = known->second;
                entry.models.insert(entry.models.end(), member.models.begin(), member.models.end());
                if (!member.api.empty()) entry.api = member.api;
            }
            // Dropping the cached instance makes the next CreateProvider build from the updated
            // entry.
            instances.erase(member.id);
        }
        if (logger) logger->info("Loaded model provider: {} ({} models)", member.id, member.models.size());
    }
}

void ProviderRegistry::UpsertProvider(const ProviderEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike LoadModelProviders, this stores the entry as given; an empty api_key is not looked up
    // in the environment.
    providers[entry.id] = entry;
    instances.erase(entry.id);
}

std::optional<ProviderResolution> ProviderRegistry::ResolveProvider(
    const std::string& model_ref) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string reference = model_ref;
    // Only one alias step is taken, so an alias whose target is itself an alias is not followed.
    if (auto alias = aliases.find(reference); alias != aliases.end()) reference = alias->second;
    const ModelRef split = parse_model_ref(reference);
    // When parsing yields no model part, the whole reference is the name sought.
    const std::string& wanted = split.model.empty() ? reference : split.model;

    // A model matches on either its id or its display name, and within one provider the first
    // match in list order wins.
    auto find_model = [&wanted](const ProviderEntry& entry) -> const ModelEntry* {
        for (const ModelEntry& model : entry.models) {
            if (model.id == wanted || model.name == wanted) return &model;
        }
        return nullptr;
    };

    // A named provider limits the search to that entry. An unconfigured provider and a missing
    // model both give nullopt, but only the former is logged.
    if (!split.provider.empty()) {
        auto it = providers.find(split.provider);
        if (it == providers.end()) {
            if (logger) {
                // The reference may be the model's (a subagent's model).
                logger->warn("Provider '{}' from model '{}' is not configured",
                             EscapedForLog(split.provider, kLoggedNameBytes),
                             EscapedForLog(model_ref, kLoggedNameBytes));
            }
            return std::nullopt;
        }
        if (const ModelEntry* model = find_model(it->second)) {
            return ProviderResolution{split.provider, *model};
        }
        return std::nullopt;
    }

    // Without a provider, every entry is scanned and a result counts only when exactly one
    // provider has the model. For example, "gpt-4o" under both "openai" and "openrouter" gives a
    // warning and nullopt, so the map's unordered iteration cannot change the outcome.
    std::optional<ProviderResolution> found;
    for (const auto& [id, entry] : providers) {
        const ModelEntry* model = find_model(entry);
        if (model == nullptr) continue;
        if (found) {
            if (logger) {
                logger->warn("Model '{}' matched multiple providers; specify provider explicitly",
                             EscapedForLog(model_ref, kLoggedNameBytes));
            }
            return std::nullopt;
        }
        found = ProviderResolution{id, *model};
    }
    return found;
}

std::shared_ptr<LLMProvider> ProviderRegistry::CreateProvider(const ModelRef& ref) {
    // Held across the build so that two turns asking at once share one
    // object; building performs no request.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& id = ref.provider;
    // Instances are keyed by provider id alone, so all models of one provider share one object.
    if (auto cached = instances.find(id); cached != instances.end()) return cached->second;

    auto configured = providers.find(id);
    // A factory registered under the id itself takes precedence over the api-based fallback below.
    auto factory = factories.find(id);
    if (factory == factories.end() && configured != providers.end() &&
        configured->second.api == kOpenAICompletionsApi) {
        // A provider configured under its own name (say "deepseek") that speaks
        // the default API is served by the OpenAI factory.
        factory = factories.find("openai");
    }
    if (factory == factories.end()) {
        if (logger) logger->error("No factory registered for provider: {}", id);
        return nullptr;
    }
    // An id with a factory but no configuration gets a bare entry holding only its id and an
    // environment key. That entry is stored, so GetProviderEntry returns it afterwards and later
    // loads merge into it.
    if (configured == providers.end()) {
        ProviderEntry entry;
        entry.id = id;
        entry.api_key = resolve_api_key(entry);
        configured = providers.emplace(id, std::move(entry)).first;
    }
    // The factory runs with the registry's non-recursive mutex held, so a factory calling back
    // into this registry would deadlock.
    std::shared_ptr<LLMProvider> provider = factory->second(configured->second, logger);
    // A null result caches nothing, so the next call tries to build again.
    if (!provider) return nullptr;
    // The key is set after construction, and an empty configured key leaves whatever the provider
    // already holds.
    if (!configured->second.rsa_public_key.empty()) {
        provider->rsa_public_key = configured->second.rsa_public_key;
    }
    instances[id] = provider;
    return provider;
}

std::optional<ProviderEntry> ProviderRegistry::GetProviderEntry(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = providers.find(id);
    if (it == providers.end()) return std::nullopt;
    return it->second;
}

void ProviderRegistry::SetAlias(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    aliases[from] = to;
}

// For example, id "openrouter" without a key tries OPENROUTER_API_KEY, then OPENROUTER_KEY. A
// variable that is set but empty is returned as it is and ends the search.
std::string resolve_api_key(const ProviderEntry& entry) {
    if (!entry.api_key.empty()) return entry.api_key;
    std::string upper = entry.id;
    // toupper changes only letters and leaves other characters as they are, so "openai-compatible"
    // looks up OPENAI-COMPATIBLE_API_KEY.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* value = std::getenv((upper + "_API_KEY").c_str())) return value;
    if (const char* value = std::getenv((upper + "_KEY").c_str())) return value;
    return std::string();
}

}  // namespace orvex
