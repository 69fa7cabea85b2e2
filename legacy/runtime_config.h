// The older library's runtime settings. Start-up builds one configuration
// document in memory (no file is looked for), replaces ${NAME} references in
// its string values by environment variables and reads it into
// RuntimeConfig. Of what the built document holds only the log level and the
// log retention take effect; the other sections are kept for readers that
// look for them (plugin settings, providers, aliases, subagent limits).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/provider_entry.h"

namespace orvex::legacy {

struct SystemConfig {
    std::string name = "Orvex";
    std::string version = "0.2.0";
    std::string logLevel = "info";
    int32_t logRetentionDays = 7;
    int32_t logMaxSizeMb = 50;
};

struct ProviderConfig {
    std::string api_key;
    std::string base_url;
    std::string api;
    int32_t timeout = 30;  // seconds
    std::vector<ModelEntry> models;
};

struct ChannelConfig {
    bool enabled = false;
    std::string token;
    std::vector<std::string> allowed_ids;
    nlohmann::json settings;  // the whole channel object
};

struct SkillEntryConfig {
    bool enabled = true;
};

struct SkillsConfig {
    std::string path;
    std::vector<std::string> autoApprove;
    std::vector<std::string> extraDirs;
    std::unordered_map<std::string, SkillEntryConfig> entries;
    nlohmann::json configs;
};

struct ModelAlias {
    std::string alias;
    nlohmann::json params;
};

// Owned by the context and read-only once start-up has filled it, so any
// thread reads it without a lock.
struct RuntimeConfig {
    SystemConfig system;
    std::unordered_map<std::string, ProviderConfig> providers;  // "llm" and "providers"
    std::unordered_map<std::string, ChannelConfig> channels;
    SkillsConfig skills;
    nlohmann::json plugins;      // the plugin settings document; null when absent
    nlohmann::json maintenance;  // "session"."maintenance"
    nlohmann::json subagents;    // "subagents", else "agents"."defaults"."subagents"
    nlohmann::json browser;
    nlohmann::json exec;  // "tools"."exec"
    nlohmann::json queue;
    std::unordered_map<std::string, ProviderConfig> modelProviders;  // "models"."providers"
    std::unordered_map<std::string, ModelAlias> modelAliases;        // "agents"."defaults"."models"
};

// The document every start builds, then read. Writes the two "[SDK] " lines
// to standard output. Its runtime auth token is drawn from OpenSSL's random
// generator, differs per call, is read by nothing and is never logged.
RuntimeConfig build_dynamic_config();

// The document that build_dynamic_config reads: the fixed sections and a
// fresh auth token. Throws std::runtime_error when no random bytes can be had.
nlohmann::json build_config_document();

// Substitutes a copy of `document` and reads it; `document` is not changed.
// A wrongly typed value in a section that is taken apart throws the JSON
// library's type error.
RuntimeConfig load_config_document(const nlohmann::json& document);

// Replaces, in every string value at any depth (never in member names), the
// ${NAME} references by the environment's values.
void apply_env_substitution(nlohmann::json& value);

// Each ${NAME} (NAME: one or more characters other than '}') becomes the
// value of the environment variable NAME, or nothing when it is not set.
// Inserted values are not searched again.
std::string substitute_env_vars(const std::string& text);

RuntimeConfig read_config_document(const nlohmann::json& document);

SystemConfig read_system_config(const nlohmann::json& value);
ProviderConfig read_provider_config(const nlohmann::json& value);
ModelEntry read_model_entry(const nlohmann::json& value);
ModelAlias read_model_alias(const nlohmann::json& value);
ChannelConfig read_channel_config(const nlohmann::json& value);
SkillsConfig read_skills_config(const nlohmann::json& value);

}  // namespace orvex::legacy
