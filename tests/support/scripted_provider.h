// The provider entry that points the engine at a scripted chat-completions
// server: provider "openai" with the one model "m1", key "k".
#pragma once

#include <cstdint>
#include <string>

#include "providers/provider_entry.h"

namespace orvex::test {

inline ProviderEntry ScriptedProviderEntry(const std::string& base_url, int32_t context_window = 128000) {
    ProviderEntry entry;
    entry.id = "openai";
    entry.base_url = base_url;
    entry.api_key = "k";
    entry.api = "openai-completions";
    ModelEntry model;
    model.id = "m1";
    model.context_window = context_window;
    entry.models = {model};
    return entry;
}

}  // namespace orvex::test
