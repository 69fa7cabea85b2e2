// Stream lines whose text the JSON reader refuses (bytes that are not UTF-8,
// half a character): the tool call they carry ends as an unusable call that
// names itself, in both libraries' readings; the line's other text is read
// as every peer's text is; nothing that reaches a delta is anything but UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_encoding.h"
#include "providers/openai_response.h"
#include "support/capture_logger.h"
#include "support/non_utf8_texts.h"

namespace orvex {
namespace {

constexpr const char* kFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";

std::string ToolCallLine(const std::string& id, const std::string& name, const std::string& arguments) {
    return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":")" + id +
           R"(","type":"function","function":{"name":")" + name + R"(","arguments":")" + arguments +
           R"("}}]},"finish_reason":null}]})";
}

std::string ArgumentsLine(const std::string& arguments) {
    return R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + arguments +
           R"("}}]},"finish_reason":null}]})";
}

std::string TextLine(const std::string& text) {
    return R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
}

// Every delta but the end of the lines fed as one stream, each line fed on
// its own.
std::vector<ChatCompletionResponse> Feed(const std::vector<std::string>& lines, bool older_reading,
                                         const Logger& logger) {
    std::vector<ChatCompletionResponse> deltas;
    SseStreamState state;
    state.logger = logger;
    state.reading.mark_invalid_arguments = !older_reading;
    state.reading.done_hands_over_open_tool_calls = older_reading;
    state.on_delta = [&](const ChatCompletionResponse& delta) {
        if (!delta.done) deltas.push_back(delta);
    };
    for (const std::string& line : lines) {
        const std::string data = "data: " + line + "\n\n";
        ConsumeSseBytes(state, data.data(), data.size());
    }
    const std::string done = "data: [DONE]\n\n";
    ConsumeSseBytes(state, done.data(), done.size());
    return deltas;
}

std::vector<ToolCall> CallsOf(const std::vector<ChatCompletionResponse>& deltas) {
    std::vector<ToolCall> calls;
    for (const auto& delta : deltas) calls.insert(calls.end(), delta.tool_calls.begin(), delta.tool_calls.end());
    return calls;
}

std::string TextOf(const std::vector<ChatCompletionResponse>& deltas) {
    std::string text;
    for (const auto& delta : deltas) text += delta.content;
    return text;
}

TEST(UndecodableStreamText, ArgumentsThatAreNotUtf8EndAsAnErrorNamingTheCall) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
    };
    // A noncharacter the model wrote itself, in every spelling, beside the
    // broken bytes: what carries those bytes through the reader must not be
    // mistaken for it.
    std::string every_noncharacter;
    for (char32_t code = 0xFDD0; code <= 0xFDEF; ++code) AppendUtf8(every_noncharacter, code);
    every_noncharacter += "\\uFFFE\\uffff";
    const std::vector<Case> cases = {
        {"in the first piece", {ToolCallLine("call_1", "Bash", "{\\\"command\\\":\\\"echo caf\xE9\\\"}"), kFinish}},
        {"in a later piece",
         {ToolCallLine("call_1", "Bash", "{\\\"command\\\":"), ArgumentsLine("\\\"a\x80z\\\"}"), kFinish}},
        {"a sequence cut short", {ToolCallLine("call_1", "Bash", "{\\\"command\\\":\\\"\xE2\x82\\\"}"), kFinish}},
        {"beside every noncharacter, which leaves no marker",
         {ToolCallLine("call_1", "Bash", "{\\\"command\\\":\\\"" + every_noncharacter + "\xFF\\\"}"), kFinish}},
    };
    for (const bool older : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (older ? " (older reading)" : ""));
            test::CaptureLogger log;
            const std::vector<ToolCall> calls = CallsOf(Feed(c.lines, older, log.logger()));
            ASSERT_EQ(calls.size(), 1u);
            const ToolCall& call = calls[0];
            EXPECT_EQ(call.id, "call_1");
            EXPECT_EQ(call.name, "Bash");
            EXPECT_TRUE(call.arguments_invalid);
            EXPECT_EQ(call.parse_error,
                      "Failed to parse streamed tool call arguments as JSON: the arguments of tool call Bash "
                      "(id call_1) are not valid UTF-8");
            // What goes on to the event and the transcript is UTF-8 JSON.
            EXPECT_TRUE(IsValidUtf8(call.raw_arguments_preview));
            EXPECT_NO_THROW((void)call.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
            EXPECT_EQ(call.arguments.at("_error"), call.parse_error);
            EXPECT_EQ(log.Count("[error] Failed to parse tool call arguments for Bash (id=call_1"), 1u);
        }
    }
}

TEST(UndecodableStreamText, ACharacterSplitBetweenPiecesIsWhole) {
    // "é" as C3 | A9, each half alone in its line: the arguments are whole.
    const std::vector<std::string> lines = {ToolCallLine("c1", "Echo", "{\\\"word\\\":\\\"caf\xC3"),
                                            ArgumentsLine("\xA9\\\"}"), kFinish};
    for (const bool older : {false, true}) {
        test::CaptureLogger log;
        const std::vector<ToolCall> calls = CallsOf(Feed(lines, older, log.logger()));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].arguments_invalid);
        EXPECT_EQ(calls[0].arguments, (nlohmann::json{{"word", "caf\xC3\xA9"}}));
    }
}

TEST(UndecodableStreamText, OtherTextIsReadAsAPeersText) {
    // The answer text, and a call's id and name, as any peer's JSON string.
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        test::CaptureLogger log;
        const auto deltas = Feed({TextLine("<" + text.bytes + ">")}, false, log.logger());
        EXPECT_EQ(TextOf(deltas), "<" + text.json_decoded + ">");
    }
    test::CaptureLogger log;
    const auto calls =
        CallsOf(Feed({ToolCallLine("id\xE9", "Echo\x80", "{\\\"a\\\":1}"), kFinish}, false, log.logger()));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "id\xC3\xA9");
    EXPECT_EQ(calls[0].name, "Echo\xE2\x82\xAC");
    EXPECT_FALSE(calls[0].arguments_invalid);
    // A text of the line that is UTF-8 (noncharacters included) loses
    // nothing beside one that is not.
    const auto mixed = Feed({"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xFF\",\"reasoning_content\":"
                             "\"\xE2\x82\xAC \xEF\xB7\x90 \\ufdd1\"},\"finish_reason\":null}]}"},
                            false, log.logger());
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].content, "\xC3\xBF");
    EXPECT_EQ(mixed[0].reasoning_content, "\xE2\x82\xAC \xEF\xB7\x90 \xEF\xB7\x91");
}

}  // namespace
}  // namespace orvex
