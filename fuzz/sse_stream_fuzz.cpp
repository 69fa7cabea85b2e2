// The event-stream readers of chat completions (stream_write_callback) and of
// MCP replies (ReadMCPEventStream), fed the same bytes in pieces cut where the
// first input byte says. Where a line ends within the delivered bytes must not
// change what is read: the pieces give the same deltas, reply and progress
// events as one delivery of the whole text.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/mcp_client.h"
#include "fuzz_support.h"
#include "providers/openai_response.h"

namespace {

using orvex::fuzz::PieceLengths;
using orvex::fuzz::QuietLogger;

// One delta as text; the end delta is left out: it comes once for every
// delivery that leaves the buffer empty, so its count depends on the cuts.
std::string Describe(const orvex::ChatCompletionResponse& delta) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : delta.tool_calls) {
        calls.push_back({call.id, call.name, call.arguments, call.arguments_invalid, call.parse_error,
                         call.raw_arguments_preview});
    }
    return nlohmann::json{delta.content, delta.reasoning_content, calls, delta.finish_reason,
                          delta.prompt_tokens, delta.completion_tokens, delta.total_tokens, delta.cached_tokens}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ChatOutcome {
    std::vector<std::string> deltas;
    std::string error;
};

ChatOutcome ReadChatStream(const std::string& text, const std::vector<size_t>& pieces) {
    ChatOutcome out;
    orvex::SseStreamState state;
    state.logger = QuietLogger();
    state.on_delta = [&out](const orvex::ChatCompletionResponse& delta) {
        if (!delta.done) out.deltas.push_back(Describe(delta));
    };
    size_t at = 0;
    for (size_t length : pieces) {
        std::string piece = text.substr(at, length);  // libcurl's buffer is not ours to keep
        at += length;
        if (orvex::stream_write_callback(piece.data(), 1, piece.size(), &state) != piece.size()) {
            out.error = state.callback_error;
            FUZZ_CHECK(!out.error.empty());
            break;
        }
    }
    return out;
}

struct McpOutcome {
    std::vector<std::string> progress;
    std::string reply;
    bool done = false;
};

McpOutcome ReadMcpStream(const std::string& text, const std::vector<size_t>& pieces) {
    McpOutcome out;
    orvex::MCPResponseState state;
    state.streaming = true;
    state.progress = [&out](const nlohmann::json& value) {
        out.progress.push_back(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    size_t at = 0;
    for (size_t length : pieces) {
        // The body callback stops taking bytes once the reply is in.
        if (state.done) break;
        orvex::ReadMCPEventStream(state, text.data() + at, length, false, QuietLogger());
        at += length;
    }
    if (!state.done) orvex::ReadMCPEventStream(state, nullptr, 0, true, QuietLogger());
    out.done = state.done;
    if (state.done) {
        out.reply = state.reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // What the client makes of the reply; wrong kinds are the JSON library's errors.
        try {
            orvex::ReadMCPToolList(state.reply);
        } catch (const nlohmann::json::exception&) {
        }
        try {
            orvex::ReadMCPCallReply(state.reply);
        } catch (const nlohmann::json::exception&) {
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t seed = data[0];
    const std::string text(orvex::fuzz::AsText(data + 1, size - 1));
    const std::vector<size_t> whole = text.empty() ? std::vector<size_t>{} : std::vector<size_t>{text.size()};
    const std::vector<size_t> pieces = PieceLengths(text.size(), seed);

    const ChatOutcome chat_whole = ReadChatStream(text, whole);
    const ChatOutcome chat_pieces = ReadChatStream(text, pieces);
    FUZZ_CHECK(chat_whole.deltas == chat_pieces.deltas);
    FUZZ_CHECK(chat_whole.error == chat_pieces.error);

    const McpOutcome mcp_whole = ReadMcpStream(text, whole);
    const McpOutcome mcp_pieces = ReadMcpStream(text, pieces);
    FUZZ_CHECK(mcp_whole.done == mcp_pieces.done);
    FUZZ_CHECK(mcp_whole.reply == mcp_pieces.reply);
    FUZZ_CHECK(mcp_whole.progress == mcp_pieces.progress);
    return 0;
}
