// One configured model provider and its models, as the model-configuration
// document describes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex {

struct ModelEntry {
    std::string id;
    std::string name;  // display name; resolution matches it like the id
    bool reasoning = false;
    std::vector<std::string> input{"text"};
    int32_t context_window = 128000;
    int32_t max_tokens = 8192;
    double temperature = 0.7;
    std::string thinking = "off";
};

struct ProviderEntry {
    std::string id;
    std::string base_url;
    std::string api_key;
    std::string api;             // API kind; the document defaults it to "openai-completions"
    std::string rsa_public_key;  // PEM; non-empty switches on request-body encryption
    int32_t timeout_seconds = 30;
    nlohmann::json extra;        // null unless the document gave an object
    std::vector<ModelEntry> models;
};

}  // namespace orvex
