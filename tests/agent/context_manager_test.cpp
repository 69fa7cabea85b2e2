#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/context_manager.h"
#include "agent/request_builder.h"
#include "providers/provider_error.h"
#include "support/capture_logger.h"
#include "tools/tool_output.h"

namespace orvex {
namespace {

// A history from a role string: u user, a assistant, t tool result, s system.
// Tool results answer "c<i>" and carry "r<i>" as text unless `text` is given.
std::vector<MessagePtr> History(const std::string& roles, const std::string& text = std::string()) {
    std::vector<MessagePtr> list;
    for (size_t i = 0; i < roles.size(); ++i) {
        const std::string tag = std::to_string(i);
        switch (roles[i]) {
            case 'u': list.push_back(std::make_shared<Message>("user", "u" + tag)); break;
            case 's': list.push_back(std::make_shared<Message>("system", "s" + tag)); break;
            case 'a': list.push_back(std::make_shared<AssistantMessage>("a" + tag, "complete")); break;
            case 't':
                list.push_back(std::make_shared<ToolResultMessage>("c" + tag, "Read", text.empty() ? "r" + tag : text,
                                                                   false));
                break;
        }
    }
    return list;
}

std::string Roles(const std::vector<MessagePtr>& list) {
    std::string roles;
    for (const auto& m : list) {
        roles += m->role == "user" ? 'u' : m->role == "assistant" ? 'a' : m->role == "tool_result" ? 't' : 's';
    }
    return roles;
}

std::string Lines(int count, const std::string& prefix = "line") {
    std::string text;
    for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

TEST(ContextManager, CompactionCutSkipsToolResults) {
    struct Case {
        std::string roles;
        int keep;
        size_t cut;
    };
    const std::vector<Case> cases = {
        {"", 3, 0},          {"uaua", 2, 2},     {"uaua", 4, 0},      {"uaua", 9, 0},
        {"uaua", 0, 4},      {"uaua", -1, 4},    {"uattua", 3, 4},    {"uatttau", 4, 5},
        {"uattt", 2, 5},     {"tttua", 9, 3},    {"uaua", 1, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adjust_compaction_cut(History(c.roles), c.keep), c.cut) << c.roles << " keep " << c.keep;
    }
}

TEST(ContextManager, MiddleShortening) {
    struct Case {
        std::string text;
        int k;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\nb\nc\nd\n", 2, "a\nb\nc\nd\n"},  // exactly 2k lines stay
        {"a\nb\nc\nd\ne", 2, "a\nb\n\n... [1 lines omitted] ...\n\nd\ne"},
        {"a\nb\nc\nd\ne\n", 2, "a\nb\n\n... [1 lines omitted] ...\n\nd\ne"},
        {"1\n2\n3\n4\n5\n6\n7", 1, "1\n\n... [5 lines omitted] ...\n\n7"},
        {"", 5, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(truncate_lines_middle(c.text, c.k), c.expected) << c.text;
}

TEST(ContextManager, ToolOutputShortening) {
    // 41 lines of 732 bytes = 30012 bytes: over the limit, one line omitted.
    const std::string long_line(731, 'x');
    std::string over;
    for (int i = 0; i < 41; ++i) over += long_line + "\n";
    ASSERT_GT(over.size(), 30000u);
    const std::string shortened = truncate_tool_output(over);
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += long_line + "\n";
    expected += "\n... [1 lines omitted] ...\n\n";
    for (int i = 0; i < 20; ++i) expected += long_line + "\n";
    EXPECT_EQ(shortened, expected);

    const std::string exact(30000, 'y');
    EXPECT_EQ(truncate_tool_output(exact), exact);
    std::string forty_lines;
    for (int i = 0; i < 40; ++i) forty_lines += std::string(2499, 'z') + "\n";
    EXPECT_EQ(forty_lines.size(), 100000u);
    EXPECT_EQ(truncate_tool_output(forty_lines), forty_lines);
    // A final line without "\n" still counts; the marker ends every kept line with "\n".
    const std::string unterminated = Lines(50).substr(0, Lines(50).size() - 1) + std::string(30000, 'q');
    const std::string cut = truncate_tool_output(unterminated);
    EXPECT_NE(cut.find("[10 lines omitted]"), std::string::npos);
    EXPECT_EQ(cut.back(), '\n');
}

// The cut found by scanning gives exactly the text that splitting into lines
// and joining the kept ones would give.
TEST(ContextManager, ToolOutputCutAgreesWithLineSplitting) {
    const auto by_lines = [](const std::string& text) {
        const std::vector<std::string> lines = split_lines(text);
        if (text.size() <= 30000 || lines.size() <= 40) return text;
        std::string out;
        for (size_t i = 0; i < 20; ++i) out += lines[i] + "\n";
        out += "\n... [" + std::to_string(lines.size() - 40) + " lines omitted] ...\n\n";
        for (size_t i = lines.size() - 20; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    };
    std::vector<std::string> texts = {
        std::string(40000, '\n'),
        std::string(40000, '\n') + "end",
        "start" + std::string(40000, '\n'),
        std::string(30001, 'x') + "\n" + std::string(45, '\n'),
    };
    std::string varied;
    for (int i = 0; i < 3000; ++i) varied += std::string(static_cast<size_t>(i % 7), 'a' + i % 26) + (i % 5 ? "\n" : "\r\n");
    texts.push_back(varied);
    texts.push_back(varied + "tail without a line feed");
    std::string edge(30000, 'y');
    for (int i = 0; i < 41; ++i) edge += "\n";
    texts.push_back(edge);
    for (const std::string& text : texts) EXPECT_EQ(truncate_tool_output(text), by_lines(text)) << text.size();
}

// The fate of each tool result in a generated history of `assistants` rounds,
// each "a t" after an opening user message: 'o' omitted, 's' shortened,
// 'w' whole.
std::string PruneFates(int assistants, const std::string& result_text) {
    std::string roles = "u";
    for (int i = 0; i < assistants; ++i) roles += "at";
    const auto list = History(roles, result_text);
    const auto pruned = prune_old_tool_results(list, ToolResultPruneOptions{});
    EXPECT_EQ(pruned.size(), list.size());
    std::string fates;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->role != "tool_result") {
            EXPECT_EQ(pruned[i], list[i]);
            continue;
        }
        const auto* result = dynamic_cast<const ToolResultMessage*>(pruned[i].get());
        EXPECT_NE(result, nullptr);
        EXPECT_EQ(result->tool_call_id, "c" + std::to_string(i));
        const std::string text = pruned[i]->GetTextContent();
        if (pruned[i] == list[i]) {
            fates += 'w';
        } else if (text == kToolResultOmittedNote) {
            fates += 'o';
        } else if (text != result_text) {
            fates += 's';
        } else {
            fates += 'W';  // rebuilt but unchanged
        }
    }
    return fates;
}

TEST(ContextManager, PruningByAge) {
    const std::string big = Lines(400);  // > 2000 bytes, > 10 lines
    // 12 rounds: results before the 10th-last assistant are omitted, those up
    // to the 3rd-last are shortened, the newest stay whole.
    EXPECT_EQ(PruneFates(12, big), "oo" "sssssss" "www");
    EXPECT_EQ(PruneFates(3, big), "www");
    EXPECT_EQ(PruneFates(10, big), "ssssssswww");
    // Under 2000 bytes nothing is shortened; older ones are still omitted.
    EXPECT_EQ(PruneFates(12, "small"), "ooWWWWWWWwww");
    // 5000 bytes on one line: over the size limit but not over 10 lines.
    EXPECT_EQ(PruneFates(6, std::string(5000, 'x')), "WWWwww");
}

TEST(ContextManager, PruningSparesResultsBeforeFirstUserMessage) {
    const auto list = History("tatatatatatatatatatatatau", Lines(400));
    const auto pruned = prune_old_tool_results(list, ToolResultPruneOptions{});
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(pruned[i], list[i]) << i;
}

TEST(ContextManager, PruningScalesWithTokenBudget) {
    ToolResultPruneOptions options;
    options.context_tokens = 12000;  // budget 9000 - 8192 = 808 tokens
    std::string roles = "u";
    for (int i = 0; i < 8; ++i) roles += "at";
    const auto pruned = prune_old_tool_results(History(roles, Lines(300)), options);
    // Far over budget: limits fall to their floors (1 whole, 3 shortened).
    std::string fates;
    for (const auto& m : pruned) {
        if (m->role != "tool_result") continue;
        const std::string text = m->GetTextContent();
        fates += text == kToolResultOmittedNote ? 'o' : text == Lines(300) ? 'w' : 's';
    }
    EXPECT_EQ(fates, "ooooossw");
}

TEST(ContextManager, CompactionKeepsNewestMessages) {
    test::CaptureLogger log;
    AgentConfig config;
    config.auto_compact = true;
    config.compact_max_messages = 10;
    config.compact_keep_messages = 4;
    // 12 messages; keeping 4 would open with a tool result, so 3 are kept.
    const auto history = History("uauauauatatu");
    const auto out = AgentLoop::compact_history(history, config, log.logger(), "streaming ");
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0]->role, "system");
    EXPECT_EQ(out[0]->GetTextContent(),
              "[Context compaction: 9 earlier messages were removed. Your system instructions remain active. Refer "
              "to the system prompt for your identity and capabilities.]");
    EXPECT_EQ(out[1], history[9]);
    EXPECT_TRUE(log.Contains("[info] Auto-compacted streaming history: 12 -> 4 messages"));

    config.auto_compact = false;
    const auto untouched = AgentLoop::compact_history(history, config, log.logger(), "streaming ");
    EXPECT_EQ(untouched, history);
}

TEST(ContextManager, GuardTrimsOnceWhenEstimateDoesNotFit) {
    test::CaptureLogger log;
    AgentConfig config;
    config.compact_keep_messages = 3;
    ModelEntry entry;
    entry.context_window = 20000;
    entry.max_tokens = 1000;
    // 20 messages of about 1000 bytes: about 5000 tokens + 1000 > 20000 - 16384.
    std::vector<MessagePtr> history;
    for (int i = 0; i < 10; ++i) {
        history.push_back(std::make_shared<Message>("user", std::string(1000, 'u')));
        history.push_back(std::make_shared<AssistantMessage>(std::string(1000, 'a'), "complete"));
    }
    const auto out = AgentLoop::apply_context_guard(history, "now", "prompt", config, entry, log.logger(), "Streaming ",
                                                    kContextGuardNote);
    ASSERT_EQ(Roles(out), "ssuau");
    EXPECT_EQ(out[0]->GetTextContent(), "prompt");
    EXPECT_EQ(out[1]->GetTextContent(), kContextGuardNote);
    EXPECT_EQ(out[4]->GetTextContent(), "now");
    EXPECT_TRUE(log.Contains("[warning] Streaming context window guard triggered: 5037 + 1000 > 20000 - 16384"));

    // Fits: the list is system + history + user, untouched.
    entry.context_window = 128000;
    const auto fits = AgentLoop::apply_context_guard(history, "now", "", config, entry, log.logger(), "Streaming ",
                                                     kContextGuardNote);
    EXPECT_EQ(fits.size(), 21u);
    EXPECT_EQ(fits[0], history[0]);

    // Keep at least the whole list: warned, nothing trimmed.
    log.Clear();
    entry.context_window = 100;
    config.compact_keep_messages = 50;
    const auto kept = AgentLoop::apply_context_guard(history, "now", "p", config, entry, log.logger(), "Streaming ",
                                                     kContextGuardNote);
    EXPECT_EQ(kept.size(), 22u);
    EXPECT_EQ(log.Count("context window guard triggered"), 1u);
}

TEST(ContextManager, OverflowRecoveryHalvesAtMostThreeTimes) {
    test::CaptureLogger log;
    const ProviderError overflow(ProviderErrorKind::ContextOverflow, 400, "too long", "openai");
    const ProviderError limited(ProviderErrorKind::RateLimited, 429, "slow down", "openai");

    auto messages = History("suauattua");
    int attempts = 0;
    EXPECT_FALSE(AgentLoop::recover_from_context_overflow(limited, attempts, messages, "p", log.logger(), "Streaming "));
    EXPECT_EQ(attempts, 0);

    // 9 messages: keep 4, which would open with a tool result, so 2 are kept.
    ASSERT_TRUE(AgentLoop::recover_from_context_overflow(overflow, attempts, messages, "p", log.logger(), "Streaming "));
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(Roles(messages), "ssua");
    EXPECT_EQ(messages[0]->GetTextContent(), "p");
    EXPECT_EQ(messages[1]->GetTextContent(), kOverflowRecoveryNote);
    EXPECT_TRUE(log.Contains("[warning] Streaming context overflow (attempt 1/3), compacting and retrying"));

    // A short list keeps its messages but not a second copy of the prompt.
    ASSERT_TRUE(AgentLoop::recover_from_context_overflow(overflow, attempts, messages, "p", log.logger(), "Streaming "));
    EXPECT_EQ(Roles(messages), "ssua");
    auto tiny = std::vector<MessagePtr>{std::make_shared<Message>("system", "p"), std::make_shared<Message>("user", "q")};
    int fresh = 0;
    ASSERT_TRUE(AgentLoop::recover_from_context_overflow(overflow, fresh, tiny, "p", log.logger(), "Streaming "));
    EXPECT_EQ(Roles(tiny), "ssu");

    ASSERT_TRUE(AgentLoop::recover_from_context_overflow(overflow, attempts, messages, "p", log.logger(), "Streaming "));
    EXPECT_EQ(attempts, 3);
    EXPECT_FALSE(AgentLoop::recover_from_context_overflow(overflow, attempts, messages, "p", log.logger(), "Streaming "));
    EXPECT_EQ(attempts, 3);
}

TEST(ContextManager, UnansweredToolCallsGetInterruptedResults) {
    auto call_round = std::make_shared<AssistantMessage>();
    call_round->content = {ContentBlock::ToolCallBlock("c1", "Read", {{"path", "a"}}),
                           ContentBlock::ToolCallBlock("c2", "Bash", {{"command", "ls"}}),
                           ContentBlock::ToolCallBlock("c3", "Write", {{"path", "b"}})};
    const std::vector<MessagePtr> list = {
        std::make_shared<Message>("user", "go"), call_round,
        std::make_shared<ToolResultMessage>("c1", "Read", "ok", false),
        std::make_shared<AssistantMessage>("Interrupted by user", "incomplete"), std::make_shared<Message>("user", "again")};
    const auto out = answer_unanswered_tool_calls(list);
    ASSERT_EQ(Roles(out), "uatttau");
    for (size_t i : {3u, 4u}) {
        const auto* result = dynamic_cast<const ToolResultMessage*>(out[i].get());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->tool_call_id, i == 3 ? "c2" : "c3");
        EXPECT_EQ(result->tool_name, i == 3 ? "Bash" : "Write");
        EXPECT_TRUE(result->is_error);
        EXPECT_EQ(result->GetTextContent(), "Error: Interrupted by user");
    }
    const auto complete = History("uatua");
    EXPECT_EQ(answer_unanswered_tool_calls(complete), complete);
}

}  // namespace
}  // namespace orvex
