// JSON-RPC reply reading of the MCP client: a reply body (JSON) or an event
// stream (the first input byte chooses, and where the stream is cut), then
// the tool list and call outcome read from it, as ListTools and CallTool do.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "extensions/mcp_client.h"
#include "fuzz_support.h"

namespace {

void ReadReply(const nlohmann::json& reply) {
    try {
        for (const orvex::MCPToolInfo& tool : orvex::ReadMCPToolList(reply)) {
            orvex::DumpJson(tool.input_schema);
        }
    } catch (const nlohmann::json::exception&) {
        // ListTools fails with the JSON library's error.
    }
    try {
        const orvex::MCPCallResult result = orvex::ReadMCPCallReply(reply);
        FUZZ_CHECK(result.error.empty() || result.result.is_null());
        orvex::DumpJson(result.result);  // what the tool hands back to the model
    } catch (const nlohmann::json::exception&) {
        // CallTool turns this into "Request failed: ...".
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool streaming = (data[0] & 1) != 0;
    const std::string text(orvex::fuzz::AsText(data + 1, size - 1));
    if (!streaming) {
        nlohmann::json reply;
        try {
            reply = orvex::ParsePeerJson(text);
        } catch (const nlohmann::json::exception&) {
            return 0;  // the request fails with the parse error
        }
        ReadReply(reply);
        return 0;
    }
    orvex::MCPResponseState state;
    state.streaming = true;
    state.progress = [](const nlohmann::json& value) { orvex::DumpJson(value); };
    size_t at = 0;
    for (size_t length : orvex::fuzz::PieceLengths(text.size(), data[0] >> 1)) {
        if (state.done) break;
        orvex::ReadMCPEventStream(state, text.data() + at, length, false, orvex::fuzz::QuietLogger());
        at += length;
    }
    if (!state.done) orvex::ReadMCPEventStream(state, nullptr, 0, true, orvex::fuzz::QuietLogger());
    FUZZ_CHECK(state.done == !state.reply.is_null());
    if (state.done) ReadReply(state.reply);
    return 0;
}
