// Reading chat-completions answers: the JSON document of a plain call and the
// server-sent event stream of a streamed one.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "providers/llm_provider.h"
#include "providers/provider_settings.h"

namespace orvex {

struct ToolCallAccumulator {
    std::string id;
    std::string name;
    std::string arguments;     // the bytes as the stream sent them, UTF-8 or not
    bool undecodable = false;  // a piece of the arguments was lost in reading
};

// State of one streamed call, handed to stream_write_callback.
struct SseStreamState {
    DeltaHandler on_delta;
    std::string buffer;  // received bytes not yet consumed
    Logger logger;
    std::vector<ToolCallAccumulator> tool_calls;  // by the stream's tool-call index
    std::string callback_error;  // message of an exception caught in the callback
    bool done = false;           // "[DONE]" was seen
    ResponseReading reading;     // the library's reading of the stream

    // A delta reached on_delta: from then on a failed transfer must not be
    // retried, or the caller would see the start of the answer twice.
    bool delivered = false;
    // The transfer's handle, to read the status while the body arrives, and
    // the first bytes of an error status's body for its classification.
    CURL* handle = nullptr;
    long status = 0;
    std::string error_body;
};

inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// A stream index beyond this is refused rather than allocated.
inline constexpr long long kMaxStreamedToolCalls = 4096;
// Longest unfinished event-stream line kept while waiting for its end.
inline constexpr size_t kMaxPendingSseBytes = size_t{64} << 20;

// Consumes one delivery of bytes: complete lines are parsed and handed on,
// an incomplete last line waits for the next delivery. Throws what the parser
// or on_delta throws.
void ConsumeSseBytes(SseStreamState& state, const char* data, size_t length);

// CURLOPT_WRITEFUNCTION of a streamed call; 0 after a failure, which is kept
// in state->callback_error.
size_t stream_write_callback(char* data, size_t size, size_t count, void* state);

// The members of a plain call's answer (choices[0].message, finish_reason,
// usage). Malformed members raise nlohmann's errors.
ChatCompletionResponse ParseChatCompletionDocument(const nlohmann::json& document,
                                                   const Logger& logger,
                                                   const ResponseReading& reading = {});

// The first and last 512 bytes around "\n...\n" when longer than 1024 bytes.
std::string make_raw_arguments_preview(const std::string& arguments);

// A tool call from its assembled arguments text; text that is not JSON marks
// the call unusable with `parse_error` and logs it. So do arguments that are
// not UTF-8 or that are `undecodable` (a piece was lost in reading): what a
// call does is never guessed from them, and its error names the call.
ToolCall MakeToolCall(std::string id, std::string name, const std::string& arguments, const char* parse_error,
                      const Logger& logger, bool undecodable = false);

}  // namespace orvex
