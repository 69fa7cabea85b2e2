// Chat messages as they are kept in histories, sent to models and written to
// transcripts. Histories, requests and the transcript writer share one message
// object through shared pointers; nothing copies a message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex {

// The number under `key` of a JSON object as a 32-bit count, 0 when absent.
// Out-of-range and fractional numbers are clamped rather than cast, which
// would be undefined for large floats; a non-number raises nlohmann's
// type_error.
int32_t ReadTokenCount(const nlohmann::json& object, const char* key);

// Token counts of one model reply.
struct Usage {
    int32_t input_tokens = 0;
    int32_t output_tokens = 0;
    int32_t total_tokens = 0;
    int32_t cached_tokens = 0;

    // {"input_tokens","output_tokens","total_tokens","input_tokens_details":{"cached_tokens"}}
    nlohmann::json ToJson() const;
    // Missing numbers read as 0; only "input_tokens_details"."cached_tokens"
    // counts as the cached figure. Wrong kinds raise nlohmann's type_error.
    static Usage FromJson(const nlohmann::json& value);
};

// One element of a message's content. Types other than "text", "thinking" and
// "tool_call" are carried along by name only.
struct ContentBlock {
    std::string type = "text";
    std::string text;       // the text, or the reasoning of a "thinking" block
    std::string id;         // tool call id of a "tool_call" block
    std::string name;       // tool name of a "tool_call" block
    nlohmann::json arguments;  // tool call arguments; null until set

    static ContentBlock Text(std::string text);
    static ContentBlock Thinking(std::string text);
    static ContentBlock ToolCallBlock(std::string id, std::string name, nlohmann::json arguments);

    nlohmann::json ToJson() const;
    // The value must be an object; a missing "type" reads as "text".
    static ContentBlock FromJson(const nlohmann::json& value);
};

// Which library's message form a message is read in. The two libraries
// share the message classes; they differ only where the older one reads
// and writes a stop reason and has no AssistantMessage (see
// NewOlderMessageForRole).
enum class MessageForm : uint8_t {
    kNewer,  // orvex_c: no stop reason is read
    kOlder,  // orvex: "stop_reason" is read, with "" as the default
};

// One chat message: a role ("user", "assistant", "system", "tool_result" in
// this system; any text is kept) and its ordered content. Kinds derive from
// it and extend both conversions; the older library's error record
// (legacy/llm_error_message.h) derives the same way.
struct Message {
    std::string role;
    std::vector<ContentBlock> content;
    // Why the model stopped, in the older library's answers ("error" for a
    // failed call). Written as "stop_reason" only when not empty; the newer
    // library never sets it, so its messages are written as they always were.
    std::string stop_reason;
    // Whether FromJson reads "stop_reason" (the older library's messages only).
    MessageForm form = MessageForm::kNewer;

    Message() = default;
    Message(std::string role, std::vector<ContentBlock> content);
    // Exactly one "text" block, also for an empty text.
    Message(std::string role, std::string text);
    Message(std::string role, const char* text) : Message(std::move(role), std::string(text)) {}

    virtual ~Message() = default;
    virtual nlohmann::json ToJson() const;
    // Applied to a freshly built object: reads the role and appends the
    // blocks. A value that is not an object raises nlohmann's type_error
    // ("cannot use value() with ...").
    virtual void FromJson(const nlohmann::json& value);

    // The texts of all blocks of type exactly "text", joined without separator.
    std::string GetTextContent() const;

  protected:
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
};

// An answer of the model.
struct AssistantMessage : Message {
    std::string status = "complete";  // "complete", "incomplete" or "error"
    std::optional<std::string> trace_id;
    std::optional<Usage> usage;

    // Role "assistant", no content: the shape the transcript reader fills.
    AssistantMessage();
    // Role "assistant" with one "text" block (also when empty).
    AssistantMessage(std::string text, std::string status);

    nlohmann::json ToJson() const override;
    void FromJson(const nlohmann::json& value) override;
};

// The result of one tool call, role "tool_result".
struct ToolResultMessage : Message {
    std::string tool_call_id;
    std::string tool_name;
    bool is_error = false;

    ToolResultMessage();
    ToolResultMessage(std::string tool_call_id, std::string tool_name, std::string text, bool is_error);

    nlohmann::json ToJson() const override;
    void FromJson(const nlohmann::json& value) override;
};

using MessagePtr = std::shared_ptr<Message>;

// An empty message of the class a stored role calls for.
using MessageFactory = MessagePtr (*)(const std::string& role);

// "tool_result" -> ToolResultMessage, "assistant" -> AssistantMessage
// (status "complete", no content), anything else -> Message.
MessagePtr NewMessageForRole(const std::string& role);

// The older library's factory: there is no AssistantMessage there, so every
// role but "tool_result" is a plain Message of the older form (it reads its
// stop reason); a tool result reads and writes the same five keys in both.
MessagePtr NewOlderMessageForRole(const std::string& role);

// The older library's Message(role, text): the "text" block is added only
// when the text is not empty.
MessagePtr NewOlderTextMessage(std::string role, std::string text);

// Reads a stored message into the class `make` picks for its role. The older
// library's messages (a stop reason, no AssistantMessage) plug in their own
// factory. Raises nlohmann's errors for malformed values.
MessagePtr MessageFromJson(const nlohmann::json& value, MessageFactory make = &NewMessageForRole);

}  // namespace orvex
