/*
 * Builds the line-delimited JSON messages sent over the browser pipe, and reads incoming lines,
 * passing on the ones worth handling. ReadBridgeMessage and IsClientHello both parse with
 * ParseMessageLine and then check the type with MessageType, so a non-object or a non-text "type"
 * is rejected before any other field is read. InterpretAnswer then turns an accepted answer into a
 * BrowserAnswer.
 */
#include "browser/browser_messages.h"

#include "browser/message_parser.h"
#include "core/json_util.h"

namespace orvex {

std::optional<std::string> MessageIdText(const json& message) {
    auto it = message.find("id");
    if (it == message.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // A present id that is not a string always yields text: null gives "null" and true gives
    // "true". Only an absent id gives nothing.
    return DumpJson(*it);
}

std::string RelayId(const std::string& client_id, const std::string& id_text) {
    return "c" + client_id + "_" + id_text;
}

json MakeToolRequest(const std::string& id, const std::string& tool, const json& args) {
    return {{"args", args}, {"id", id}, {"tool", tool}, {"type", "tool_request"}};
}

json MakeToolError(const std::string& id, const std::string& error) {
    return {{"error", error}, {"id", id}, {"type", "tool_error"}};
}

json MakeClientHello() { return {{"type", "client_hello"}}; }

json MakeClientAck(const std::string& client_id) { return {{"clientId", client_id}, {"type", "client_ack"}}; }

std::string SerializeMessage(const json& message) { return DumpJson(message); }

std::optional<std::string> MessageType(const json& message) {
    auto it = message.find("type");
    // A typeless object therefore passes ReadBridgeMessage, and InterpretAnswer reports it as
    // "Unknown response type: " followed by nothing.
    if (it == message.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<json> ReadBridgeMessage(std::string line) {
    if (line.empty()) return std::nullopt;
    json message = ParseMessageLine(std::move(line));
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const std::optional<std::string> type = MessageType(message);
    // Since an absent type is already "", only a non-text type and heartbeats are dropped here.
    // Every other type, even an unknown one, goes to the caller.
    if (!type || *type == "heartbeat") return std::nullopt;
    return message;
}

bool IsClientHello(const std::string& line) {
    const json message = ParseMessageLine(line);
    if (message.is_discarded() || !message.is_object()) return false;
    const std::optional<std::string> type = MessageType(message);
    return type && *type == "client_hello";
}

BrowserAnswer InterpretAnswer(json message) {
    BrowserAnswer answer;
    // A non-text type also becomes "" here and falls through to the unknown-type branch.
    const std::string type = MessageType(message).value_or("");
    if (type == "tool_response") {
        answer.ok = true;
        auto it = message.find("result");
        if (it != message.end()) answer.result = std::move(*it);
        return answer;
    }
    if (type == "tool_error") {
        auto it = message.find("error");
        if (it == message.end()) {
            answer.error = "Tool execution failed";
        } else if (it->is_string()) {
            answer.error = it->get<std::string>();
        } else {
            // Failing the request with the value beats leaving it to its
            // time-out: the extension did answer.
            answer.error = DumpJson(*it);
        }
        return answer;
    }
    answer.error = "Unknown response type: " + type;
    return answer;
}

}  // namespace orvex
