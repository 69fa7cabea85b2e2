/*
 * Converts chat messages, their content blocks and their token usage to and from nlohmann JSON.
 * Reading goes through MessageFromJson: a factory picks the class for the stored role, and then
 * the virtual FromJson fills that object. Each subclass calls Message::FromJson first and then
 * reads its own keys. Message::FromJson reads a stop reason only for objects whose form is kOlder,
 * which NewOlderMessageForRole and NewOlderTextMessage set. Writing mirrors this, with each
 * subclass's ToJson extending the object the base class builds.
 */
#include "core/message.h"

#include <cstdint>
#include <utility>

namespace orvex {

using json = nlohmann::json;

int32_t ReadTokenCount(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_float()) {
        const double number = found->get<double>();
        // NaN is the only value that compares unequal to itself, and it reads as 0.
        if (number != number) return 0;
        // The bounds are checked before the cast because casting an out-of-range double is
        // undefined: 3e9 gives INT32_MAX, and 12.9 truncates to 12.
        if (number >= 2147483647.0) return INT32_MAX;
        if (number <= -2147483648.0) return INT32_MIN;
        return static_cast<int32_t>(number);
    }
    if (found->is_number_unsigned()) {
        const uint64_t number = found->get<uint64_t>();
        // Only the upper bound can apply to unsigned values, so 5000000000 becomes INT32_MAX.
        return number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number);
    }
    const int64_t number = found->get<int64_t>();  // type_error for non-numbers
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

json Usage::ToJson() const {
    return json{{"input_tokens", input_tokens},
                {"output_tokens", output_tokens},
                {"total_tokens", total_tokens},
                {"input_tokens_details", json{{"cached_tokens", cached_tokens}}}};
}

Usage Usage::FromJson(const json& value) {
    Usage usage;
    // value() first so that a non-object raises "cannot use value() with ...".
    (void)value.value("input_tokens", json());
    usage.input_tokens = ReadTokenCount(value, "input_tokens");
    usage.output_tokens = ReadTokenCount(value, "output_tokens");
    usage.total_tokens = ReadTokenCount(value, "total_tokens");
    // Missing details leave cached_tokens at 0; details that are not an object throw from value(),
    // the same way as the outer check.
    if (auto details = value.find("input_tokens_details"); details != value.end()) {
        (void)details->value("cached_tokens", json());
        usage.cached_tokens = ReadTokenCount(*details, "cached_tokens");
    }
    return usage;
}

ContentBlock ContentBlock::Text(std::string text) {
    ContentBlock block;
    block.type = "text";
    block.text = std::move(text);
    return block;
}

ContentBlock ContentBlock::Thinking(std::string text) {
    ContentBlock block;
    block.type = "thinking";
    block.text = std::move(text);
    return block;
}

ContentBlock ContentBlock::ToolCallBlock(std::string id, std::string name, json arguments) {
    ContentBlock block;
    block.type = "tool_call";
    block.id = std::move(id);
    block.name = std::move(name);
    block.arguments = std::move(arguments);
    return block;
}

json ContentBlock::ToJson() const {
    // Text goes under "text" or "thinking" according to the type; any other type is written with
    // its "type" key alone.
    json out{{"type", type}};
    if (type == "text") {
        out["text"] = text;
    } else if (type == "thinking") {
        out["thinking"] = text;
    } else if (type == "tool_call") {
        out["id"] = id;
        out["name"] = name;
        out["arguments"] = arguments;
    }
    return out;
}

ContentBlock ContentBlock::FromJson(const json& value) {
    ContentBlock block;
    block.type = value.value("type", std::string("text"));
    if (block.type == "text") {
        block.text = value.value("text", std::string());
    } else if (block.type == "thinking") {
        // Older writers kept the reasoning under "text".
        auto thinking = value.find("thinking");
        // A "thinking" key that is present must be a string, or get throws type_error; without
        // that key the "text" key is used, or "" if it is also missing.
        block.text = thinking != value.end() ? thinking->get<std::string>()
                                             : value.value("text", std::string());
    } else if (block.type == "tool_call") {
        block.id = value.value("id", std::string());
        block.name = value.value("name", std::string());
        auto arguments = value.find("arguments");
        // A missing "arguments" reads as an empty object, unlike the null held by a freshly built
        // block.
        block.arguments = arguments != value.end() ? *arguments : json::object();
    }
    return block;
}

Message::Message(std::string role, std::vector<ContentBlock> content)
    : role(std::move(role)), content(std::move(content)) {}

Message::Message(std::string role, std::string text) : role(std::move(role)) {
    content.push_back(ContentBlock::Text(std::move(text)));
}

json Message::ToJson() const {
    json blocks = json::array();
    // content is always written, as [] when the message has no blocks.
    for (const auto& block : content) blocks.push_back(block.ToJson());
    json out{{"role", role}, {"content", std::move(blocks)}};
    if (!stop_reason.empty()) out["stop_reason"] = stop_reason;
    return out;
}

void Message::FromJson(const json& value) {
    role = value.value("role", std::string());
    auto blocks = value.find("content");
    if (blocks != value.end() && blocks->is_array()) {
        // Blocks are appended, so any content the object already held stays in front of them; a
        // "content" that is not an array is ignored.
        for (const auto& element : *blocks) content.push_back(ContentBlock::FromJson(element));
    }
    if (form == MessageForm::kOlder) stop_reason = value.value("stop_reason", std::string());
}

std::string Message::GetTextContent() const {
    std::string joined;
    for (const auto& block : content) {
        if (block.type == "text") joined += block.text;
    }
    return joined;
}

AssistantMessage::AssistantMessage() { role = "assistant"; }

AssistantMessage::AssistantMessage(std::string text, std::string status)
    : Message("assistant", std::move(text)), status(std::move(status)) {}

json AssistantMessage::ToJson() const {
    json out = Message::ToJson();
    if (!status.empty()) out["status"] = status;
    if (trace_id) out["trace_id"] = *trace_id;
    if (usage) out["usage"] = usage->ToJson();
    return out;
}

void AssistantMessage::FromJson(const json& value) {
    Message::FromJson(value);
    // An empty or missing role still yields "assistant".
    if (role.empty()) role = "assistant";
    // A missing status reads as "complete", which matches the field's default.
    status = value.value("status", std::string("complete"));
    // A null trace_id is treated as absent; any other value that is not a string throws
    // type_error.
    if (auto trace = value.find("trace_id"); trace != value.end() && !trace->is_null()) {
        trace_id = trace->get<std::string>();
    }
    // A usage that is not an object is ignored instead of raising an error.
    if (auto counts = value.find("usage"); counts != value.end() && counts->is_object()) {
        usage = Usage::FromJson(*counts);
    }
}

ToolResultMessage::ToolResultMessage() { role = "tool_result"; }

ToolResultMessage::ToolResultMessage(std::string tool_call_id, std::string tool_name, std::string text,
                                     bool is_error)
    : Message("tool_result", std::move(text)),
      tool_call_id(std::move(tool_call_id)),
      tool_name(std::move(tool_name)),
      is_error(is_error) {}

json ToolResultMessage::ToJson() const {
    json out = Message::ToJson();
    out["tool_call_id"] = tool_call_id;
    out["tool_name"] = tool_name;
    out["is_error"] = is_error;
    return out;
}

void ToolResultMessage::FromJson(const json& value) {
    Message::FromJson(value);
    // This overwrites the role that Message::FromJson set, so a missing "role" reads as
    // "tool_result" instead of empty.
    role = value.value("role", std::string("tool_result"));
    tool_call_id = value.value("tool_call_id", std::string());
    tool_name = value.value("tool_name", std::string());
    is_error = value.value("is_error", false);
}

MessagePtr NewMessageForRole(const std::string& role) {
    if (role == "tool_result") return std::make_shared<ToolResultMessage>();
    if (role == "assistant") return std::make_shared<AssistantMessage>();
    return std::make_shared<Message>();
}

MessagePtr NewOlderMessageForRole(const std::string& role) {
    // A tool result keeps the kNewer form, so its stop_reason is never read.
    if (role == "tool_result") return std::make_shared<ToolResultMessage>();
    auto message = std::make_shared<Message>();
    message->form = MessageForm::kOlder;
    return message;
}

MessagePtr NewOlderTextMessage(std::string role, std::string text) {
    std::vector<ContentBlock> blocks;
    // An empty text gives a message with no blocks, unlike Message(role, text).
    if (!text.empty()) blocks.push_back(ContentBlock::Text(std::move(text)));
    auto message = std::make_shared<Message>(std::move(role), std::move(blocks));
    message->form = MessageForm::kOlder;
    return message;
}

MessagePtr MessageFromJson(const json& value, MessageFactory make) {
    // value() throws type_error for a non-object before the factory runs; the factory's result is
    // dereferenced, so it must not be null.
    MessagePtr message = make(value.value("role", std::string()));
    message->FromJson(value);
    return message;
}

}  // namespace orvex
