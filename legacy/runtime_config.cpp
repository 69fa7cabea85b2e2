/*
 * Builds the start-up configuration document in memory, substitutes environment references in its
 * string values and reads it into a RuntimeConfig. build_dynamic_config runs the chain:
 * build_config_document draws a fresh gateway token and assembles fixed sections,
 * load_config_document substitutes on a copy, and read_config_document hands each section it knows
 * to a small reader. The readers take members with defaults, so absent members keep the struct's
 * initial values, while a member of the wrong type throws the JSON library's type error. Sections
 * read as whole JSON values are stored as found for later readers.
 */
#include "legacy/runtime_config.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/json_util.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

// 48 lower-case hex digits from the system's cryptographic generator: the
// token guards a gateway, so a seeded engine is not good enough for it.
std::string DrawAuthToken() {
    // 24 random bytes give 48 hex digits, two per byte. RAND_bytes reports success with 1; any
    // other result throws rather than hand out a token that may not be fully random.
    std::array<unsigned char, 24> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes for the runtime auth token");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first, so the byte 0x3c becomes "3c"; each index is 0 to 15 and stays inside
        // the sixteen digits.
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0f]);
    }
    return token;
}

// A member that is itself an object, or null.
const json* ObjectMember(const json& object, const char* key) {
    // Lets callers chain lookups through values of any type with a single null test.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // A present member that is not an object counts as absent, so a section written as a string or
    // array is skipped rather than read.
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// A member of any type, or null.
const json* AnyMember(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // Unlike ObjectMember, a member of any type is returned, so the caller decides how to treat
    // null or text.
    return it != object.end() ? &*it : nullptr;
}

// A member converted to a record field. A 32-bit field refuses a number
// outside its range with the library's type error, as it refuses a text:
// converted, 4294967297 would wrap to 1 and 1e300 would be undefined.
template <typename T>
T Convert(const json& value) {
    if constexpr (std::is_same_v<T, int32_t>) {
        return GetInt32(value);
    } else {
        return value.get<T>();
    }
}

// "key" default `fallback`, as json::value reads it, converted by Convert.
template <typename T>
T ValueOr(const json& object, const char* key, T fallback) {
    // value() of a non-object raises the library's "cannot use value() with" error.
    if (!object.is_object()) return object.value(key, fallback);
    auto it = object.find(key);
    // A present member is converted as it stands; only an absent one takes `fallback`.
    return it == object.end() ? fallback : Convert<T>(*it);
}

// The first of two spellings that is present, converted; `fallback` when
// neither is.
template <typename T>
T EitherOr(const json& object, const char* first, const char* second, T fallback) {
    // apiKey wins over api_key when both are present, even when it holds empty text; the second
    // spelling is read only when the first is missing.
    if (const json* v = AnyMember(object, first)) return Convert<T>(*v);
    if (const json* v = AnyMember(object, second)) return Convert<T>(*v);
    return fallback;
}

// Adds or overwrites one record per member name and leaves other entries of `out` in place;
// read_config_document relies on this to layer "providers" over "llm".
template <typename Record>
void ReadMembers(const json& object, std::unordered_map<std::string, Record>& out, Record (*read)(const json&)) {
    for (const auto& [name, value] : object.items()) out[name] = read(value);
}

}  // namespace

json build_config_document() {
    // Fixed defaults plus one fresh token; no string here holds "${", so substitution leaves the
    // built document as it is.
    json document = {
        {"gateway",
         {{"port", 18800}, {"bind", "127.0.0.1"}, {"auth", {{"mode", "token"}, {"token", DrawAuthToken()}}}}},
        {"agent",
         {{"autoCompact", true},
          {"compactMaxMessages", 100},
          {"maxIterations", 15},
          {"temperature", 0.7},
          {"maxTokens", 8192}}},
        {"queue", {{"maxConcurrent", 4}, {"debounceMs", 1000}}},
        {"session", {{"dmScope", "per-channel-peer"}}},
        {"channels", {{"discord", {{"enabled", false}}}, {"telegram", {{"enabled", false}}}}},
        {"tools", {{"allow", json::array()}, {"exec", {{"ask", "on-miss"}}}}},
        {"mcp", {{"servers", json::array()}}},
        {"system", {{"logLevel", "info"}, {"logRetentionDays", 7}, {"name", "Orvex"}, {"version", "0.2.0"}}},
        {"security", {{"permissionLevel", "auto"}, {"allowLocalExecute", true}}},
    };
    return document;
}

RuntimeConfig build_dynamic_config() {
    std::cout << "[SDK] Using in-memory dynamic config (no local file)." << std::endl;
    json document = build_config_document();
    std::cout << "[SDK] Generated runtime auth token." << std::endl;
    // The built document takes the same copy-and-substitute path as any other document.
    return load_config_document(document);
}

RuntimeConfig load_config_document(const json& document) {
    // Substitution edits in place, so it runs on a copy to leave the caller's document unchanged.
    json copy = document;
    apply_env_substitution(copy);
    return read_config_document(copy);
}

std::string substitute_env_vars(const std::string& text) {
    std::string out;
    // `copied` marks how much of `text` is already in `out`; `search` is where the next "${" is
    // looked for. The two differ only after a "${}" has been skipped.
    size_t copied = 0;
    size_t search = 0;
    while (true) {
        const size_t open = text.find("${", search);
        if (open == std::string::npos) break;
        const size_t close = text.find('}', open + 2);
        // No closing brace after this opening: none after a later one either.
        if (close == std::string::npos) break;
        // For "${}${HOME}" the first opening is at 0 and its brace at 2, so search moves to 1; the
        // next "${" is found at 3, and the literal "${}" is then copied through when text up to 3
        // is appended.
        if (close == open + 2) {
            // "${}" names nothing; a reference may still start further on.
            search = open + 1;
            continue;
        }
        out.append(text, copied, open - copied);
        const std::string name = text.substr(open + 2, close - open - 2);
        // No variable's name holds a NUL byte; cut there, the name would
        // read another variable ("${HOME\0x}" as HOME).
        const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
        // An unset variable appends nothing, so "a${NOPE}b" becomes "ab".
        if (value != nullptr) out += value;
        // For "x${A}y${" the first reference ends at 4, so copying resumes at 5; the next "${" at
        // 6 has no brace, and the loop stops with "y${" still to copy.
        copied = search = close + 1;
    }
    // Whatever follows the last reference, including an unclosed "${", is copied unchanged.
    out.append(text, copied, std::string::npos);
    return out;
}

void apply_env_substitution(json& value) {
    if (value.is_object() || value.is_array()) {
        // Iterating an object visits its values only, which is why member names are never
        // substituted.
        for (auto& member : value) apply_env_substitution(member);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // The find skips strings with no reference, so they are not rebuilt.
        if (text.size() >= 2 && text.find("${") != std::string::npos) value = substitute_env_vars(text);
    }
}

RuntimeConfig read_config_document(const json& document) {
    // Sections are read in a fixed order; later ones may overwrite entries that earlier ones added
    // to the same map.
    RuntimeConfig config;
    if (const json* v = ObjectMember(document, "system")) config.system = read_system_config(*v);
    // A single "llm" object becomes one provider, named by its "provider" member or "openai" when
    // that is absent.
    if (const json* llm = ObjectMember(document, "llm")) {
        ProviderConfig provider;
        provider.api_key = llm->value("apiKey", std::string());
        provider.base_url = llm->value("baseUrl", std::string());
        provider.timeout = ValueOr(*llm, "timeout", int32_t{30});
        config.providers[llm->value("provider", std::string("openai"))] = std::move(provider);
    }
    // Runs after "llm", so a provider named in both, say "openai", keeps only the "providers"
    // record.
    if (const json* v = ObjectMember(document, "providers")) ReadMembers(*v, config.providers, read_provider_config);
    if (const json* models = ObjectMember(document, "models")) {
        if (const json* v = ObjectMember(*models, "providers")) {
            ReadMembers(*v, config.modelProviders, read_provider_config);
        }
    }
    const json* defaults = nullptr;
    // defaults stays null unless "agents"."defaults" is an object; both the alias table and the
    // nested subagents fallback depend on it.
    if (const json* agents = ObjectMember(document, "agents")) defaults = ObjectMember(*agents, "defaults");
    if (defaults) {
        if (const json* v = ObjectMember(*defaults, "models")) ReadMembers(*v, config.modelAliases, read_model_alias);
    }
    if (const json* v = ObjectMember(document, "channels")) ReadMembers(*v, config.channels, read_channel_config);
    if (const json* v = ObjectMember(document, "skills")) config.skills = read_skills_config(*v);
    if (const json* v = ObjectMember(document, "plugins")) config.plugins = *v;
    if (const json* session = ObjectMember(document, "session")) {
        // Taken as any type, unlike the object-only sections, so a null or text maintenance value
        // is stored as it is.
        if (const json* v = AnyMember(*session, "maintenance")) config.maintenance = *v;
    }
    // A top-level "subagents" object wins; the nested one is looked at only when that is absent or
    // not an object.
    if (const json* v = ObjectMember(document, "subagents")) {
        config.subagents = *v;
    } else if (defaults) {
        if (const json* nested = AnyMember(*defaults, "subagents")) config.subagents = *nested;
    }
    if (const json* v = ObjectMember(document, "browser")) config.browser = *v;
    if (const json* tools = ObjectMember(document, "tools")) {
        // From the built document this is {"ask":"on-miss"}; the rest of "tools", such as "allow",
        // is not kept.
        if (const json* v = ObjectMember(*tools, "exec")) config.exec = *v;
    }
    if (const json* v = ObjectMember(document, "queue")) config.queue = *v;
    return config;
}

SystemConfig read_system_config(const json& value) {
    SystemConfig system;
    // Each member defaults to the struct's initial value, so absent members keep "Orvex", 7 days
    // and the like.
    system.name = value.value("name", system.name);
    system.version = value.value("version", system.version);
    system.logLevel = value.value("logLevel", system.logLevel);
    system.logRetentionDays = ValueOr(value, "logRetentionDays", system.logRetentionDays);
    system.logMaxSizeMb = ValueOr(value, "logMaxSizeMb", system.logMaxSizeMb);
    return system;
}

ProviderConfig read_provider_config(const json& value) {
    ProviderConfig provider;
    // value() of a non-object raises the library's "cannot use value() with" error.
    provider.api = value.value("api", std::string());
    provider.api_key = EitherOr(value, "apiKey", "api_key", std::string());
    provider.base_url = EitherOr(value, "baseUrl", "base_url", std::string());
    provider.timeout = ValueOr(value, "timeout", provider.timeout);
    // Models are read only from an array; a "models" member of any other type is ignored rather
    // than refused.
    if (const json* models = AnyMember(value, "models"); models && models->is_array()) {
        for (const auto& model : *models) provider.models.push_back(read_model_entry(model));
    }
    return provider;
}

ModelEntry read_model_entry(const json& value) {
    ModelEntry model;
    model.id = value.value("id", std::string());
    model.name = value.value("name", std::string());
    // Members not present keep ModelEntry's own initial values.
    model.reasoning = value.value("reasoning", model.reasoning);
    model.input = value.value("input", model.input);
    model.context_window = EitherOr(value, "contextWindow", "context_window", model.context_window);
    model.max_tokens = EitherOr(value, "maxTokens", "max_tokens", model.max_tokens);
    model.temperature = value.value("temperature", model.temperature);
    model.thinking = value.value("thinking", model.thinking);
    return model;
}

ModelAlias read_model_alias(const json& value) {
    ModelAlias alias;
    alias.alias = value.value("alias", std::string());
    // params is kept only when it is an object; otherwise it stays a null JSON value.
    if (const json* params = ObjectMember(value, "params")) alias.params = *params;
    return alias;
}

ChannelConfig read_channel_config(const json& value) {
    ChannelConfig channel;
    channel.enabled = value.value("enabled", false);
    channel.token = value.value("token", std::string());
    // A present allowed_ids must be an array of strings, else the library's type error is thrown.
    channel.allowed_ids = value.value("allowed_ids", std::vector<std::string>());
    // The whole object, token included, is kept so a channel reader can find settings this record
    // has no field for.
    channel.settings = value;
    return channel;
}

SkillsConfig read_skills_config(const json& value) {
    SkillsConfig skills;
    skills.path = value.value("path", std::string());
    skills.autoApprove = value.value("autoApprove", std::vector<std::string>());
    if (const json* configs = ObjectMember(value, "configs")) skills.configs = *configs;
    if (const json* load = ObjectMember(value, "load")) {
        skills.extraDirs = load->value("extraDirs", std::vector<std::string>());
    }
    // With a path but no extra directories, the path becomes the one extra directory; once
    // extraDirs is set, the path is not added.
    if (!skills.path.empty() && skills.extraDirs.empty()) skills.extraDirs.push_back(skills.path);
    if (const json* entries = ObjectMember(value, "entries")) {
        // An entry without "enabled" is on; an entry that is not an object throws, as value() does
        // on non-objects.
        for (const auto& [name, entry] : entries->items()) skills.entries[name].enabled = entry.value("enabled", true);
    }
    return skills;
}

}  // namespace orvex::legacy
