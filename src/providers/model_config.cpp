// The model-configuration document.
#include "providers/model_config.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "providers/provider_registry.h"

namespace orvex {

namespace {

using json = nlohmann::json;

// Each alias that is present overwrites `value`, so a wrongly typed alias
// fails the document even when a later, preferred one is fine.
void ReadString(const json& object, const char* key, std::string& value) {
    if (auto it = object.find(key); it != object.end()) value = it->get<std::string>();
}

// A number, or a boolean read as 1 or 0; a fraction is truncated toward zero.
// Anything else raises the library's type error.
void ReadInt32(const json& object, const char* key, int32_t& value) {
    auto it = object.find(key);
    if (it == object.end()) return;
    const json& v = *it;
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    auto out_of_range = [key] {
        return std::out_of_range(std::string("Configuration member '") + key +
                                 "' is out of range");
    };
    switch (v.type()) {
        case json::value_t::boolean: value = v.get<bool>() ? 1 : 0; return;
        case json::value_t::number_integer: {
            const int64_t n = v.get<int64_t>();
            if (n < kMin || n > kMax) throw out_of_range();
            value = static_cast<int32_t>(n);
            return;
        }
        case json::value_t::number_unsigned: {
            const uint64_t n = v.get<uint64_t>();
            if (n > static_cast<uint64_t>(kMax)) throw out_of_range();
            value = static_cast<int32_t>(n);
            return;
        }
        case json::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            if (!(d >= kMin && d <= kMax)) throw out_of_range();
            value = static_cast<int32_t>(d);
            return;
        }
        default: value = v.get<int32_t>();  // raises type_error 302
    }
}

void ReadDouble(const json& object, const char* key, double& value) {
    auto it = object.find(key);
    if (it == object.end()) return;
    value = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
}

void ReadBool(const json& object, const char* key, bool& value) {
    if (auto it = object.find(key); it != object.end()) value = it->get<bool>();
}

}  // namespace

ModelEntry ParseModelEntry(const json& model) {
    ModelEntry entry;
    // value() raises "cannot use value() with ..." for a non-object element.
    entry.id = model.value("id", std::string());
    ReadString(model, "name", entry.name);
    ReadBool(model, "reasoning", entry.reasoning);
    if (auto it = model.find("input"); it != model.end()) {
        entry.input = it->get<std::vector<std::string>>();
    }
    ReadInt32(model, "context_window", entry.context_window);
    ReadInt32(model, "contextWindow", entry.context_window);
    ReadInt32(model, "max_tokens", entry.max_tokens);
    ReadInt32(model, "maxTokens", entry.max_tokens);
    ReadDouble(model, "temperature", entry.temperature);
    ReadString(model, "thinking", entry.thinking);
    return entry;
}

ProviderEntry ParseProviderEntry(const json& document, const ModelConfigReading& reading) {
    ProviderEntry entry;
    entry.id = document.value("provider", std::string());
    ReadString(document, "id", entry.id);
    if (entry.id.empty()) return entry;

    ReadString(document, "base_url", entry.base_url);
    ReadString(document, "baseUrl", entry.base_url);
    ReadString(document, "api_key", entry.api_key);
    // The older library knows "api_key" only.
    if (reading.camel_case_api_key) ReadString(document, "apiKey", entry.api_key);
    entry.api = "openai-completions";
    ReadString(document, "api", entry.api);
    ReadInt32(document, "timeout", entry.timeout_seconds);
    ReadString(document, "encryption_public_key", entry.rsa_public_key);
    ReadString(document, "encryptionPublicKey", entry.rsa_public_key);
    ReadString(document, "rsaPublicKey", entry.rsa_public_key);
    if (auto it = document.find("extra"); it != document.end() && it->is_object()) {
        entry.extra = *it;
    }
    if (auto it = document.find("models"); it != document.end() && it->is_array()) {
        for (const json& model : *it) entry.models.push_back(ParseModelEntry(model));
    }
    return entry;
}

}  // namespace orvex
