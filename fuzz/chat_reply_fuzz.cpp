// The chat-completions readers: the plain reply document (ParseJson, then
// ParseChatCompletionDocument, as the plain call does) and the streamed
// chunks with their tool-call assembly (each input line sent as one
// "data:" line through stream_write_callback, the last line followed by
// "[DONE]"). The whole input is also taken as one call's arguments text,
// which never fails the call: text that is not JSON marks it unusable.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "fuzz_support.h"
#include "providers/openai_response.h"

namespace {

void ReadPlainReply(const std::string& text) {
    try {
        const orvex::ChatCompletionResponse reply =
            orvex::ParseChatCompletionDocument(orvex::ParseJson(text), orvex::fuzz::QuietLogger());
        for (const orvex::ToolCall& call : reply.tool_calls) {
            FUZZ_CHECK(call.arguments_invalid == !call.parse_error.empty());
            FUZZ_CHECK(call.raw_arguments_preview.size() <= 1029);
        }
    } catch (const nlohmann::json::exception&) {
        // A reply that is not JSON, or malformed members: the call fails with this.
    }
}

void ReadChunks(const std::string& text) {
    orvex::SseStreamState state;
    state.logger = orvex::fuzz::QuietLogger();
    bool ended = false;
    state.on_delta = [&ended](const orvex::ChatCompletionResponse& delta) {
        FUZZ_CHECK(!delta.tool_calls.empty() == (delta.finish_reason == "tool_calls"));
        for (const orvex::ToolCall& call : delta.tool_calls) {
            FUZZ_CHECK(call.arguments_invalid == !call.parse_error.empty());
        }
        if (delta.done) ended = true;
    };
    size_t start = 0;
    bool failed = false;
    while (start <= text.size() && !failed) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = "data: " + text.substr(start, end - start) + "\n\n";
        failed = orvex::stream_write_callback(line.data(), 1, line.size(), &state) != line.size();
        start = end + 1;
    }
    if (failed) {
        FUZZ_CHECK(!state.callback_error.empty());
        return;
    }
    std::string last = "data: [DONE]\n\n";
    if (orvex::stream_write_callback(last.data(), 1, last.size(), &state) == last.size()) FUZZ_CHECK(ended);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(orvex::fuzz::AsText(data, size));
    ReadPlainReply(text);
    ReadChunks(text);
    const orvex::ToolCall call = orvex::MakeToolCall("id", "name", text, "not JSON", orvex::fuzz::QuietLogger());
    if (call.arguments_invalid) FUZZ_CHECK(call.arguments.contains("_raw_arguments_preview"));
    return 0;
}
