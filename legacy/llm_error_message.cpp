/*
 * Converts the older library's record of a failed model call to and from JSON, and recognises
 * stored objects of that shape. The four-string constructor delegates to the default one, so both
 * start with the same role, stop reason and form. ToJson and FromJson each let Message handle the
 * shared keys first and then handle the four texts.
 */
#include "legacy/llm_error_message.h"

#include <utility>

namespace orvex::legacy {

using json = nlohmann::json;

LLMErrorMessage::LLMErrorMessage() {
    role = "assistant";
    stop_reason = "error";
    form = MessageForm::kOlder;
}

LLMErrorMessage::LLMErrorMessage(std::string model, std::string error_message, std::string provider,
                                 std::string api)
    : LLMErrorMessage() {
    this->model = std::move(model);
    this->error_message = std::move(error_message);
    this->provider = std::move(provider);
    this->api = std::move(api);
}

json LLMErrorMessage::ToJson() const {
    json out = Message::ToJson();
    if (!api.empty()) out["api"] = api;
    if (!provider.empty()) out["provider"] = provider;
    if (!model.empty()) out["model"] = model;
    if (!error_message.empty()) out["error_message"] = error_message;
    return out;
}

void LLMErrorMessage::FromJson(const json& value) {
    Message::FromJson(value);
    // A missing key reads back as an empty string, so a text that ToJson left out because it was
    // empty comes back empty after a round trip.
    api = value.value("api", std::string());
    provider = value.value("provider", std::string());
    model = value.value("model", std::string());
    error_message = value.value("error_message", std::string());
}

bool IsLLMErrorMessageJson(const json& message) {
    if (!message.is_object()) return false;
    auto role = message.find("role");
    if (role == message.end() || *role != "assistant") return false;
    auto stop = message.find("stop_reason");
    // The is_string check comes first because get_ref on a non-string would throw instead of
    // returning false.
    if (stop == message.end() || !stop->is_string() || stop->get_ref<const std::string&>() != "error") return false;
    // Only the presence of a key counts, even with a null or empty value. A record whose four
    // texts were all empty was written without them, so it is not recognised.
    for (const char* key : {"api", "provider", "model", "error_message"}) {
        if (message.contains(key)) return true;
    }
    return false;
}

}  // namespace orvex::legacy
