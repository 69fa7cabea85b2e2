// How the libraries built from this engine differ in their model providers:
// which provider kinds exist, how answers are read and how the model
// configuration is taken in. Each library fixes one record at start-up; the
// defaults are orvex_c's, `OlderProviderSettings` gives the older library's.
#pragma once

namespace orvex {

// The provider kinds that RegisterBuiltinFactories offers.
enum class BuiltinProviderKinds {
    // "openai", "gemini", "google", "openrouter", "together", "openai-compatible".
    Current,
    // "openai", "ollama", "gemini", "google", "bedrock", "openrouter",
    // "together", "vllm", "sglang".
    Older,
};

// How a chat-completions answer is read (plain and streamed).
struct ResponseReading {
    // A data line of the event stream may be written "data:" without the
    // space; false accepts only "data: ".
    bool data_line_without_space = true;
    // "[DONE]": false waits until no received bytes are left before the end
    // delta, and tool calls still being assembled are dropped; true first
    // hands those over as a tool-call delta, then sends the end delta at once.
    bool done_hands_over_open_tool_calls = false;
    // Whether token counts ("usage") are read; false leaves them 0 and sends
    // no usage delta.
    bool token_counts = true;
    // Tool-call arguments that are not JSON: true marks the call unusable
    // (with "_error" and a preview) and logs it; false fails a plain call
    // with the JSON parser's error and gives a streamed call {} silently.
    // Streamed arguments that are not UTF-8 mark the call unusable in both.
    bool mark_invalid_arguments = true;
};

// How orvex_set_model_config's document is read.
struct ModelConfigReading {
    // The API key's member: true takes "api_key" and "apiKey" (the latter
    // wins); false takes "api_key" only.
    bool camel_case_api_key = true;
};

struct ProviderSettings {
    BuiltinProviderKinds builtin_kinds = BuiltinProviderKinds::Current;
    ResponseReading responses;
    ModelConfigReading model_config;
    // Whether building a provider whose entry ended up without an API key
    // (none in its document, none from the environment where that is read)
    // logs a warning: its requests would carry an empty bearer token, which
    // a document that spells the key "apiKey" gets without a word otherwise.
    bool warn_without_api_key = false;
};

inline ProviderSettings OlderProviderSettings() {
    ProviderSettings settings;
    settings.builtin_kinds = BuiltinProviderKinds::Older;
    settings.responses.data_line_without_space = false;
    settings.responses.done_hands_over_open_tool_calls = true;
    settings.responses.token_counts = false;
    settings.responses.mark_invalid_arguments = false;
    settings.model_config.camel_case_api_key = false;
    settings.warn_without_api_key = true;
    return settings;
}

}  // namespace orvex
