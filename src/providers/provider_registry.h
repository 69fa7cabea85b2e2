// Configured model providers, the factories that build provider objects, and
// the resolution of a model reference to a provider and model.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/logging.h"
#include "providers/llm_provider.h"
#include "providers/model_ref.h"
#include "providers/provider_entry.h"
#include "providers/provider_settings.h"

namespace orvex {

using ProviderFactory =
    std::function<std::shared_ptr<LLMProvider>(const ProviderEntry&, const Logger&)>;

// What ResolveProvider found: the provider id and a copy of the model.
struct ProviderResolution {
    std::string provider_id;
    ModelEntry model;
};

// Default endpoints of the built-in factories (used for an empty base URL).
inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kGeminiDefaultBaseUrl =
    "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr const char* kOpenRouterDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr const char* kTogetherDefaultBaseUrl = "https://api.together.xyz/v1";
// Local servers that the older library's kinds default to.
inline constexpr const char* kOllamaDefaultBaseUrl = "http://localhost:11434/v1";
inline constexpr const char* kBedrockDefaultBaseUrl = "http://localhost:8080/v1";

// All operations are safe to call from several threads: turns resolve their
// models on their own threads while the host may store a new entry. The lock
// is never held while a provider performs a request.
class ProviderRegistry {
public:
    explicit ProviderRegistry(Logger logger);

    void RegisterFactory(const std::string& kind, ProviderFactory factory);
    // "openai", "gemini", "google", "openrouter", "together", "openai-compatible".
    void RegisterBuiltinFactories();
    // The kinds of `settings.builtin_kinds`; their providers read answers as
    // `settings.responses` says.
    void RegisterBuiltinFactories(const ProviderSettings& settings);

    // Replaces the whole entry of its id and drops the provider built from
    // the old one; holders of that provider keep it.
    void UpsertProvider(const ProviderEntry& entry);

    // The older library's start-up: each member (its id the provider name)
    // is added when its id is new, the API key taken from the environment
    // when empty (resolve_api_key); for a known id its models are appended
    // and a non-empty api replaces the stored one. Logs "Loaded model
    // provider: {} ({} models)" per member.
    void LoadModelProviders(const std::vector<ProviderEntry>& members);

    std::optional<ProviderResolution> ResolveProvider(const std::string& model_ref) const;
    // Only ref.provider is used; null when no factory serves that id.
    std::shared_ptr<LLMProvider> CreateProvider(const ModelRef& ref);

    // A copy of the stored entry, if any.
    std::optional<ProviderEntry> GetProviderEntry(const std::string& id) const;
    // Resolution consults aliases first (one step).
    void SetAlias(const std::string& from, const std::string& to);

private:
    Logger logger;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ProviderFactory> factories;
    std::unordered_map<std::string, ProviderEntry> providers;
    std::unordered_map<std::string, std::shared_ptr<LLMProvider>> instances;
    std::unordered_map<std::string, std::string> aliases;
};

// The configured key, else $<ID>_API_KEY, else $<ID>_KEY (id upper-cased).
std::string resolve_api_key(const ProviderEntry& entry);

// Start-up's spelling of ProviderRegistry::RegisterBuiltinFactories.
inline void RegisterBuiltinProviderFactories(ProviderRegistry& registry) {
    registry.RegisterBuiltinFactories();
}

}  // namespace orvex
