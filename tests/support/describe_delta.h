// One chat-completions delta as a short text, so that a test can compare a
// whole stream with a list: "T:text", "R:reasoning" (both when both),
// "C(finish):[id name args]..." (" invalid" after unusable arguments),
// "U:prompt,completion,total,cached", "D" for the end, "empty".
#pragma once

#include <string>

#include "providers/llm_provider.h"

namespace orvex::test {

inline std::string DescribeDelta(const ChatCompletionResponse& d) {
    if (d.done) return "D";
    if (!d.tool_calls.empty()) {
        std::string out = "C(" + d.finish_reason + "):";
        for (const ToolCall& call : d.tool_calls) {
            out += "[" + call.id + " " + call.name + " " + call.arguments.dump() +
                   (call.arguments_invalid ? " invalid" : "") + "]";
        }
        return out;
    }
    if (!d.content.empty() || !d.reasoning_content.empty()) {
        std::string out;
        if (!d.content.empty()) out += "T:" + d.content;
        if (!d.reasoning_content.empty()) out += (out.empty() ? "" : " ") + std::string("R:") + d.reasoning_content;
        return out;
    }
    if (d.prompt_tokens || d.completion_tokens || d.total_tokens || d.cached_tokens) {
        return "U:" + std::to_string(d.prompt_tokens) + "," + std::to_string(d.completion_tokens) + "," +
               std::to_string(d.total_tokens) + "," + std::to_string(d.cached_tokens);
    }
    return "empty";
}

}  // namespace orvex::test
