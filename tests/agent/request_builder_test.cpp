/*
 * Checks the request-building pieces of the agent loop. It covers the iteration budget derived
 * from a context window, and StreamAccumulator turning streamed reply chunks into text and
 * thinking events plus totals. It also covers set_request_tools reusing tool JSON text across
 * turns, and build_tool_schemas filtering a ToolRegistry by an AgentConfig. StreamAccumulator is
 * driven one chunk at a time through Apply and read back through its public fields and ToUsage.
 * One WrittenTools is shared by every set_request_tools call of a loop.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/request_builder.h"
#include "core/json_util.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

// The table pins the shape of the budget: 32 for any window up to 32769, including 0 and a
// negative window, rising in between to 104 at 128000 and 159 at 199999, and held at 160 from
// 200000 upward.
TEST(RequestBuilder, IterationBudgetFollowsContextWindow) {
    const std::vector<std::pair<int, int>> cases = {
        {0, 32},      {32768, 32},   {32769, 32},   {128000, 104},
        {199999, 159}, {200000, 160}, {1000000, 160}, {-5, 32},
    };
    // The window is streamed into each failure message so the broken row can be identified.
    for (const auto& [window, budget] : cases) EXPECT_EQ(compute_iteration_budget(window), budget) << window;
}

// The events one reply's chunks raise, as "type:text" strings, and the
// accumulated texts.
struct DeltaRun {
    // Entries keep the order in which Apply raised them, across all chunks of the run.
    std::vector<std::string> events;
    std::string content;
    std::string reasoning;
};

// Feeds every chunk into one fresh accumulator, so marker state carries over between chunks as it
// would in a real stream. The callback treats any event type other than agent.text_delta as
// thinking and reads its thinking member.
DeltaRun RunChunks(const std::vector<ChatCompletionResponse>& chunks) {
    DeltaRun run;
    StreamAccumulator acc;
    for (const auto& chunk : chunks) {
        acc.Apply(chunk, [&](const char* type, nlohmann::json data) {
            const std::string t = type;
            run.events.push_back(t == "agent.text_delta" ? "text:" + data["text"].get<std::string>()
                                                         : "think:" + data["thinking"].get<std::string>());
        });
    }
    // Read after the last chunk, so these are the accumulated texts rather than per-chunk deltas.
    run.content = acc.content;
    run.reasoning = acc.reasoning;
    return run;
}

ToolCall Call(std::string id, std::string name) {
    ToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    return call;
}

// Only content and reasoning_content are set. The empty reasoning default raises no thinking
// event, as the plain-text case shows by raising text events only.
ChatCompletionResponse Chunk(std::string content, std::string reasoning = std::string()) {
    ChatCompletionResponse chunk;
    chunk.content = std::move(content);
    chunk.reasoning_content = std::move(reasoning);
    return chunk;
}

TEST(RequestBuilder, StreamDeltasSplitThinkBlocks) {
    struct Case {
        const char* name;
        std::vector<ChatCompletionResponse> chunks;
        std::vector<std::string> events;
        std::string content;
        std::string reasoning;
    };
    // Read the cases as rules of the splitter. Text before a lone </think> is discarded, and a
    // <think> marker is only seen when it is whole inside one chunk. The blank lines right after
    // </think> are dropped from the first following text only. Within one chunk, content is raised
    // before reasoning_content, and empty content raises nothing.
    const std::vector<Case> cases = {
        {"plain text", {Chunk("Hel"), Chunk("lo")}, {"text:Hel", "text:lo"}, "Hello", ""},
        {"stray end marker drops what precedes it",
         {Chunk("word</think>\n\nsecond")},
         {"text:second"},
         "second",
         ""},
        {"think block in one chunk", {Chunk("<think>x</think>y")}, {"think:x", "text:y"}, "y", "x"},
        {"think block across chunks",
         {Chunk("<think>plan"), Chunk(" more"), Chunk("</think>\n\nanswer")},
         {"think:plan", "think: more", "text:answer"},
         "answer",
         "plan more"},
        {"newlines stripped only once",
         {Chunk("<think>a</think>"), Chunk("\n\nb"), Chunk("\nc")},
         {"think:a", "text:b", "text:\nc"},
         "b\nc",
         "a"},
        {"marker split between chunks is text",
         {Chunk("<thi"), Chunk("nk>z")},
         {"text:<thi", "text:nk>z"},
         "<think>z",
         ""},
        {"reasoning field", {Chunk("", "r1"), Chunk("t", "r2")}, {"think:r1", "text:t", "think:r2"}, "t", "r1r2"},
        {"text before think", {Chunk("a<think>b")}, {"text:a", "think:b"}, "a", "b"},
    };
    for (const Case& c : cases) {
        const DeltaRun run = RunChunks(c.chunks);
        EXPECT_EQ(run.events, c.events) << c.name;
        EXPECT_EQ(run.content, c.content) << c.name;
        EXPECT_EQ(run.reasoning, c.reasoning) << c.name;
    }
}

// Tool calls and the finish reason are taken only from a chunk whose finish reason is tool_calls,
// while token counts are read from the chunks in turn; Reset then clears both.
TEST(RequestBuilder, StreamDeltasCountTokensAndKeepToolCalls) {
    StreamAccumulator acc;
    ChatCompletionResponse first;
    first.prompt_tokens = 10;
    first.total_tokens = 12;
    first.tool_calls = {Call("early", "Read")};
    first.finish_reason = "length";
    // An empty callback is passed because these chunks carry no text to raise.
    acc.Apply(first, {});
    EXPECT_TRUE(acc.tool_calls.empty());  // only a "tool_calls" finish takes them

    ChatCompletionResponse calls;
    calls.finish_reason = "tool_calls";
    calls.tool_calls = {Call("c1", "Read"), Call("c2", "Bash")};
    calls.completion_tokens = 3;
    calls.cached_tokens = 4;
    acc.Apply(calls, {});
    ChatCompletionResponse tail;  // no finish reason: changes nothing
    tail.total_tokens = 2147483647;
    acc.Apply(tail, {});

    EXPECT_EQ(acc.finish_reason, "tool_calls");
    ASSERT_EQ(acc.tool_calls.size(), 2u);
    EXPECT_EQ(acc.tool_calls[1].id, "c2");
    const Usage usage = acc.ToUsage();
    // Input comes from the first chunk's prompt_tokens and output from the second chunk's
    // completion_tokens; the tail chunk leaves both as they were.
    EXPECT_EQ(usage.input_tokens, 10);
    EXPECT_EQ(usage.output_tokens, 3);
    EXPECT_EQ(usage.total_tokens, 2147483647);  // saturates instead of overflowing
    EXPECT_EQ(usage.cached_tokens, 4);

    // Reset returns content, tool calls, finish reason and counters to empty, so one accumulator
    // can serve the next reply.
    acc.Reset();
    EXPECT_TRUE(acc.content.empty() && acc.tool_calls.empty() && acc.finish_reason.empty());
    EXPECT_EQ(acc.total_tokens, 0);
}

// A loop keeps the text of the tools it offered last; every turn must still
// send exactly what DumpJson writes from its own list, also where JSON
// values compare equal but are written differently.
TEST(RequestBuilder, KeptToolTextFollowsEveryChangeOfTheList) {
    using nlohmann::json;
    // Wraps a parameters object in the function-tool shape a request sends; only the name and
    // parameters vary between cases.
    const auto tool = [](const std::string& name, json parameters) {
        return json{{"type", "function"},
                    {"function", {{"name", name}, {"description", "d"}, {"parameters", std::move(parameters)}}}};
    };
    // Consecutive entries differ in ways nlohmann::json equality may not see: 1 against 1.0, 0.0
    // against -0.0, and a signed against an unsigned 1 all compare equal yet may dump differently.
    // Any reuse of kept text must therefore key on the written form. Entries with an empty name
    // continue the case named just before them.
    const std::vector<std::pair<const char*, std::vector<json>>> lists = {
        {"first list", {tool("A", {{"maxItems", 1}}), tool("B", json::object())}},
        {"the same list again", {tool("A", {{"maxItems", 1}}), tool("B", json::object())}},
        {"an integer become a float", {tool("A", {{"maxItems", 1.0}}), tool("B", json::object())}},
        {"zero and negative zero", {tool("A", {{"maxItems", 0.0}}), tool("B", json::object())}},
        {"", {tool("A", {{"maxItems", -0.0}}), tool("B", json::object())}},
        {"a signed and an unsigned one", {tool("A", {{"maxItems", 1}}), tool("B", json::object())}},
        {"", {tool("A", {{"maxItems", 1u}}), tool("B", json::object())}},
        {"a member added", {tool("A", {{"maxItems", 1u}}), tool("B", {{"type", "object"}})}},
        {"a tool dropped", {tool("B", {{"type", "object"}})}},
        {"no tools", {}},
        {"back to the first", {tool("A", {{"maxItems", 1}}), tool("B", json::object())}},
    };
    // One WrittenTools lives across the whole loop, as across the turns of one agent loop, so each
    // call sees what the previous call kept.
    WrittenTools written;
    for (const auto& [name, list] : lists) {
        SCOPED_TRACE(name);
        ChatCompletionRequest request;
        set_request_tools(request, list, written);
        // An empty list must leave tools_json as an empty string, not an empty JSON array.
        EXPECT_EQ(request.tools_json, list.empty() ? std::string() : DumpJson(list));
        EXPECT_EQ(request.tools, list);
    }
}

// Registration order decides list order: Read, Agent, AskUserQuestion, Bash, then Hidden. Hidden
// is registered with the extra arguments false and true and appears in none of the lists below.
TEST(RequestBuilder, ToolListHonoursAllowedToolsAndSubagents) {
    test::CaptureLogger log;
    test::TempDir dir;
    ToolRegistry registry(log.logger(), dir.path());
    const auto noop = [](const ToolContext&, const nlohmann::json&) { return std::string(); };
    for (const char* name : {"Read", "Agent", "AskUserQuestion", "Bash"}) {
        registry.Register(name, std::string("does ") + name, {{"type", "object"}}, noop);
    }
    registry.Register("Hidden", "deferred", {{"type", "object"}}, noop, false, true);

    const auto names = [&](const AgentConfig& config) {
        std::vector<std::string> out;
        for (const auto& tool : build_tool_schemas(registry, config)) {
            out.push_back(tool["function"]["name"].get<std::string>());
        }
        return out;
    };
    AgentConfig config;
    // Both * and an empty allow list admit every listed tool.
    config.allowed_tools = {"*"};
    EXPECT_EQ(names(config), (std::vector<std::string>{"Read", "Agent", "AskUserQuestion", "Bash"}));
    config.allowed_tools = {};
    EXPECT_EQ(names(config).size(), 4u);
    // Matching is by exact name, so read does not admit Read, and the result keeps registry order
    // rather than the order of allowed_tools.
    config.allowed_tools = {"Bash", "read", "Agent"};
    EXPECT_EQ(names(config), (std::vector<std::string>{"Agent", "Bash"}));
    config.allowed_tools = {"*"};
    // A subagent loses Agent and AskUserQuestion even under *.
    config.is_subagent = true;
    EXPECT_EQ(names(config), (std::vector<std::string>{"Read", "Bash"}));

    // A default AgentConfig admits Read first, and its parameters come back with a $schema member
    // added beside the registered type.
    const auto tools = build_tool_schemas(registry, AgentConfig{});
    EXPECT_EQ(tools[0],
              (nlohmann::json{{"type", "function"},
                              {"function",
                               {{"name", "Read"},
                                {"description", "does Read"},
                                {"parameters",
                                 {{"type", "object"}, {"$schema", "http://json-schema.org/draft-07/schema#"}}}}}}));
}

}  // namespace
}  // namespace orvex
