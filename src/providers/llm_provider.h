// The model-provider interface and the records of one chat-completions call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/message.h"
#include "providers/tool_call.h"

namespace orvex {

class TransferCache;

struct ChatCompletionRequest {
    std::vector<std::shared_ptr<Message>> messages;
    std::string model;
    double temperature = 0.7;
    int32_t max_tokens = 8192;
    // Each tool exactly as it goes onto the wire:
    // {"type":"function","function":{"name","description","parameters"}}.
    std::vector<nlohmann::json> tools;
    // `tools` already written with DumpJson, for a caller that sends one list
    // many times (see set_request_tools); empty: the provider writes it.
    std::string tools_json;
    bool tool_choice_auto = true;
    // Buffers and transfer handle that the caller keeps from one call to the
    // next (a session's turn loop); null: the call makes its own. Used by one
    // call at a time. Messages written for an earlier call are taken from it
    // while `messages` begins with the same objects, so a message must not be
    // changed once sent with it.
    TransferCache* transfer = nullptr;
};

// One whole reply, or one streamed delta of it.
struct ChatCompletionResponse {
    std::string content;
    std::string reasoning_content;
    std::vector<ToolCall> tool_calls;
    std::string finish_reason;
    bool done = false;  // only in the delta that ends a stream
    int32_t prompt_tokens = 0;
    int32_t completion_tokens = 0;
    int32_t total_tokens = 0;
    int32_t cached_tokens = 0;
};

using DeltaHandler = std::function<void(const ChatCompletionResponse&)>;
using CancelPredicate = std::function<bool()>;

class LLMProvider {
public:
    virtual ~LLMProvider() = default;

    // Extra header lines are complete "Name: value" lines. The predicate may
    // be empty; when it turns true the transfer stops and the call returns
    // what it has.
    virtual ChatCompletionResponse ChatCompletion(const ChatCompletionRequest& request,
                                                  const std::vector<std::string>& header_lines,
                                                  CancelPredicate is_cancelled) = 0;
    // Calls on_delta on the calling thread while the answer streams in.
    virtual void ChatCompletionStream(const ChatCompletionRequest& request, DeltaHandler on_delta,
                                      const std::vector<std::string>& header_lines,
                                      CancelPredicate is_cancelled) = 0;
    virtual std::string GetName() const = 0;

    // PEM RSA public key; non-empty encrypts every request body.
    std::string rsa_public_key;
};

}  // namespace orvex
