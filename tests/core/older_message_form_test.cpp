// The older library's message form beside the newer one: the stop reason,
// the factory without AssistantMessage, and the text message without an
// empty block. The newer library's messages must not change.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/message.h"
#include "core/message_store.h"

namespace orvex {
namespace {

using json = nlohmann::json;

TEST(OlderMessageFormTest, StopReasonIsReadOnlyInTheOlderFormAndWrittenOnlyWhenSet) {
    const json stored = json::parse(R"({"content":[{"text":"hi","type":"text"}],"role":"assistant","stop_reason":"stop"})");

    const MessagePtr older = MessageFromJson(stored, &NewOlderMessageForRole);
    EXPECT_EQ(typeid(*older), typeid(Message));  // no AssistantMessage there
    EXPECT_EQ(older->stop_reason, "stop");
    EXPECT_EQ(DumpJson(older->ToJson()), DumpJson(stored));

    // The newer library ignores the key, as it always has, and never writes it.
    const MessagePtr newer = MessageFromJson(stored);
    ASSERT_NE(dynamic_cast<AssistantMessage*>(newer.get()), nullptr);
    EXPECT_EQ(newer->stop_reason, "");
    EXPECT_EQ(DumpJson(newer->ToJson()), R"({"content":[{"text":"hi","type":"text"}],"role":"assistant","status":"complete"})");
    EXPECT_NO_THROW(MessageFromJson(json{{"role", "user"}, {"stop_reason", 5}}));
    EXPECT_THROW(MessageFromJson(json{{"role", "user"}, {"stop_reason", 5}}, &NewOlderMessageForRole), json::type_error);

    // Older messages without a stop reason carry no key.
    EXPECT_EQ(DumpJson(MessageFromJson(json{{"role", "user"}}, &NewOlderMessageForRole)->ToJson()),
              R"({"content":[],"role":"user"})");

    // Tool results read and write the same five keys in both forms.
    const json tool = json::parse(
        R"({"content":[{"text":"r","type":"text"}],"is_error":false,"role":"tool_result","stop_reason":"x","tool_call_id":"c","tool_name":"Read"})");
    const MessagePtr older_tool = MessageFromJson(tool, &NewOlderMessageForRole);
    ASSERT_NE(dynamic_cast<ToolResultMessage*>(older_tool.get()), nullptr);
    EXPECT_EQ(DumpJson(older_tool->ToJson()),
              R"({"content":[{"text":"r","type":"text"}],"is_error":false,"role":"tool_result","tool_call_id":"c","tool_name":"Read"})");
}

TEST(OlderMessageFormTest, TextMessagesHaveNoBlockForAnEmptyText) {
    EXPECT_EQ(DumpJson(NewOlderTextMessage("assistant", "")->ToJson()), R"({"content":[],"role":"assistant"})");
    EXPECT_EQ(DumpJson(NewOlderTextMessage("user", "x")->ToJson()), R"({"content":[{"text":"x","type":"text"}],"role":"user"})");
    // The newer constructor keeps its empty block.
    EXPECT_EQ(DumpJson(Message("user", "").ToJson()), R"({"content":[{"text":"","type":"text"}],"role":"user"})");
}

}  // namespace
}  // namespace orvex
