// The messages of the browser-connector pipe: one compact JSON object per
// line, of type "tool_request", "tool_response", "tool_error",
// "client_hello", "client_ack" (and "heartbeat", read and ignored).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex {

// The pipe every SDK process and the native-messaging host meet on.
inline constexpr const char* kBrowserPipeName = "kelvaran-browser-connector";

// What a request or answer is matched by: a string id is its own text, any
// other id its compact JSON text (7 -> "7"). Nothing without an "id".
std::optional<std::string> MessageIdText(const nlohmann::json& message);

// "c" + client id + "_" + id text: the id a relayed request travels under.
std::string RelayId(const std::string& client_id, const std::string& id_text);

nlohmann::json MakeToolRequest(const std::string& id, const std::string& tool, const nlohmann::json& args);
nlohmann::json MakeToolError(const std::string& id, const std::string& error);
nlohmann::json MakeClientHello();
nlohmann::json MakeClientAck(const std::string& client_id);

// The compact text of a message; throws the JSON library's error for text
// that is not valid UTF-8.
std::string SerializeMessage(const nlohmann::json& message);

// Reading rules for a line from a native host or a primary: empty lines,
// text that does not parse strictly, values other than objects, a "type"
// that is not text and "heartbeat" all give nothing.
std::optional<nlohmann::json> ReadBridgeMessage(std::string line);

// "type" as text: absent reads as "", any other non-text gives nothing.
std::optional<std::string> MessageType(const nlohmann::json& message);

// True when the line is a JSON object whose "type" is "client_hello".
bool IsClientHello(const std::string& line);

// How an answer completes the request it names.
struct BrowserAnswer {
    bool ok = false;
    nlohmann::json result;  // ok: "result", null when absent
    std::string error;      // !ok: the failure text
};

// "tool_response" gives its result; "tool_error" its "error" (the compact
// JSON of a non-text value; "Tool execution failed" when absent); any other
// type "Unknown response type: " + type.
BrowserAnswer InterpretAnswer(nlohmann::json message);

}  // namespace orvex
