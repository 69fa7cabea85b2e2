/*
 * Trims a turn's message list to fit the model in three stages that share one cut rule and mark
 * each removal with a system note. compact_history drops all but the newest messages once the
 * history passes a message count, then shortens or omits older tool results. apply_context_guard
 * adds the system prompt and the new user message, and trims again when a byte-based token
 * estimate plus the reply's token allowance would pass the context window less a margin.
 * recover_from_context_overflow cuts the list to about half after a provider reports an overflow,
 * up to a fixed number of attempts counted by the caller.
 */
#include "agent/context_manager.h"

#include <algorithm>

#include "agent/agent_loop.h"
#include "providers/provider_error.h"
#include "tools/tool_output.h"

namespace orvex {

namespace {

MessagePtr SystemNote(std::string text) { return std::make_shared<Message>("system", std::move(text)); }

void AppendFrom(std::vector<MessagePtr>& out, const std::vector<MessagePtr>& list, size_t from) {
    // A start past the end is clamped, so a cut equal to the list size appends nothing instead of
    // reading out of range.
    out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(std::min(from, list.size())), list.end());
}

std::string OmittedLinesMarker(size_t omitted) {
    return "\n... [" + std::to_string(omitted) + " lines omitted] ...\n\n";
}

}  // namespace

std::string truncate_lines_middle(const std::string& text, int k) {
    const size_t keep = static_cast<size_t>(std::max(k, 0));
    const std::vector<std::string> lines = split_lines(text);
    const size_t n = lines.size();
    if (n <= 2 * keep) return text;
    std::string out;
    for (size_t i = 0; i < keep; ++i) out += lines[i] + "\n";
    out += OmittedLinesMarker(n - 2 * keep);
    for (size_t i = n - keep; i < n; ++i) {
        // Head lines each end in a line break and the marker ends in a blank line; tail lines get
        // a break only between each other, so the result has no trailing line break.
        if (i > n - keep) out += "\n";
        out += lines[i];
    }
    return out;
}

// Example: 10 messages with keep 4 give 6; if messages 6 and 7 are tool results the cut moves to
// 8. A keep of 0 or less cuts everything, a keep of n or more cuts nothing, and a null message
// stops the advance.
size_t adjust_compaction_cut(const std::vector<MessagePtr>& list, int keep) {
    const size_t n = list.size();
    if (n == 0) return 0;
    size_t cut = 0;
    if (keep <= 0) {
        cut = n;
    } else if (static_cast<size_t>(keep) < n) {
        cut = n - static_cast<size_t>(keep);
    }
    while (cut < n && list[cut] && list[cut]->role == "tool_result") ++cut;
    return cut;
}

size_t estimate_message_chars(const Message& message) {
    size_t chars = message.role.size();
    for (const ContentBlock& block : message.content) {
        chars += block.text.size();
        if (!block.arguments.is_null()) {
            // Estimates never fail: bytes that are not UTF-8 are counted as replaced.
            chars += block.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
        }
    }
    return chars;
}

// About four bytes per token: 1,000 bytes give 250. The bytes are summed first and divided once,
// so small messages do not each round down to zero.
long long estimate_tokens(const std::vector<MessagePtr>& list) {
    unsigned long long chars = 0;
    for (const MessagePtr& message : list) {
        if (message) chars += estimate_message_chars(*message);
    }
    return static_cast<long long>(chars / 4);
}

std::vector<MessagePtr> prune_old_tool_results(const std::vector<MessagePtr>& list,
                                               const ToolResultPruneOptions& options) {
    if (list.empty()) return list;

    int full = options.keep_full_turns;
    int partial = options.keep_truncated_turns;
    size_t max_chars = static_cast<size_t>(std::max(options.max_result_chars, 0));
    // With a budget set, overuse shrinks every limit by the same factor. Example: 100,000 tokens
    // at 0.75 less the 8,192 reserve give a budget of 66,808; a use of 133,616 gives a factor of
    // 2, so blocks past 1,000 bytes are shortened, 1 turn stays whole (3/2) and 5 are shortened.
    // The floors 200, 1 and 3 keep the limits above zero.
    if (options.context_tokens > 0) {
        const long long budget =
            static_cast<long long>(options.context_tokens * options.budget_ratio) - options.reserve_tokens;
        long long used = 0;
        for (const MessagePtr& message : list) {
            // Each message is divided by 4 on its own here, so this sum can come out slightly
            // below estimate_tokens for the same list.
            if (message) used += static_cast<long long>(estimate_message_chars(*message) / 4);
        }
        if (budget > 0 && used > budget) {
            const double x = static_cast<double>(used) / static_cast<double>(budget);
            max_chars = static_cast<size_t>(std::max(static_cast<int>(options.max_result_chars / x), 200));
            full = std::max(static_cast<int>(options.keep_full_turns / x), 1);
            partial = std::max(static_cast<int>(options.keep_truncated_turns / x), 3);
        }
    }

    // Results at or before the first user message are never pruned; with no user message this
    // stays -1 and every result is open to pruning.
    long long first_user = -1;
    std::vector<size_t> assistants;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        if (first_user < 0 && list[i]->role == "user") first_user = static_cast<long long>(i);
        if (list[i]->role == "assistant") assistants.push_back(i);
    }
    // The index of the count-th last assistant message; with count 0 or less
    // every message lies before the cut.
    const auto cut_at = [&](int count) -> long long {
        const size_t m = assistants.size();
        if (count <= 0) return static_cast<long long>(list.size());
        // More than count assistant messages are needed: with exactly count of them the cut is -1
        // and that level prunes nothing.
        if (m > static_cast<size_t>(count)) return static_cast<long long>(assistants[m - static_cast<size_t>(count)]);
        return -1;
    };
    // Example: assistants at 2, 5, 8 and 11 with full 3 give a full cut of 5, so only tool results
    // before index 5 change; partial 10 gives -1, so those are shortened, never omitted.
    const long long full_cut = cut_at(full);
    const long long partial_cut = cut_at(partial);

    std::vector<MessagePtr> out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const MessagePtr& message = list[i];
        const long long index = static_cast<long long>(i);
        // Every kept message is the same pointer as in the input; only changed results are new
        // objects, so the caller's history is left as it was.
        if (!message || message->role != "tool_result" || full_cut < 0 || index >= full_cut || index <= first_user) {
            out.push_back(message);
            continue;
        }
        auto replaced = std::make_shared<ToolResultMessage>();
        // A tool_result of another type keeps the new object's defaults for id, name and error
        // flag, since none can be read from it.
        if (const auto* result = dynamic_cast<const ToolResultMessage*>(message.get())) {
            replaced->tool_call_id = result->tool_call_id;
            replaced->tool_name = result->tool_name;
            replaced->is_error = result->is_error;
        }
        replaced->content.clear();
        for (const ContentBlock& block : message->content) {
            // The omission note replaces each block separately, so a result of three blocks
            // becomes three notes.
            if (partial_cut >= 0 && index < partial_cut) {
                replaced->content.push_back(ContentBlock::Text(options.omitted_note));
            } else if (block.text.size() > max_chars) {
                replaced->content.push_back(ContentBlock::Text(truncate_lines_middle(block.text, options.head_tail_lines)));
            } else {
                replaced->content.push_back(block);
            }
        }
        out.push_back(std::move(replaced));
    }
    return out;
}

// Example: 50 messages with a maximum of 40 and keep 20 cut at 30 (or later, past tool results);
// the note counts 30 removed messages and the list holds 21. A keep of 0 or less, with more
// messages than the maximum, leaves only the note.
std::vector<MessagePtr> AgentLoop::compact_history(const std::vector<MessagePtr>& history, const AgentConfig& config,
                                                   const Logger& logger, const std::string& log_prefix,
                                                   const std::string& omitted_note) {
    std::vector<MessagePtr> list;
    const size_t count = history.size();
    if (config.auto_compact && config.compact_max_messages >= 0 &&
        count > static_cast<size_t>(config.compact_max_messages) &&
        (config.compact_keep_messages < 0 || static_cast<size_t>(config.compact_keep_messages) < count)) {
        const size_t cut = adjust_compaction_cut(history, config.compact_keep_messages);
        list.push_back(SystemNote("[Context compaction: " + std::to_string(cut) +
                                  " earlier messages were removed. Your system instructions remain active. Refer "
                                  "to the system prompt for your identity and capabilities.]"));
        AppendFrom(list, history, cut);
        if (logger) logger->info("Auto-compacted {}history: {} -> {} messages", log_prefix, count, list.size());
    } else {
        list = history;
    }
    // The prune runs whether or not compaction did, with default limits and no token budget, so no
    // scaling takes place.
    ToolResultPruneOptions options;
    options.omitted_note = omitted_note;
    return prune_old_tool_results(list, options);
}

std::vector<MessagePtr> AgentLoop::apply_context_guard(const std::vector<MessagePtr>& history,
                                                       const std::string& user_message,
                                                       const std::string& system_prompt, const AgentConfig& config,
                                                       const ModelEntry& entry, const Logger& logger,
                                                       const std::string& log_prefix, const std::string& note) {
    std::vector<MessagePtr> list;
    list.reserve(history.size() + 2);
    MessagePtr system_message;
    if (!system_prompt.empty()) {
        system_message = std::make_shared<Message>("system", system_prompt);
        list.push_back(system_message);
    }
    list.insert(list.end(), history.begin(), history.end());
    // The estimate covers the system prompt and the new user message as they will be sent, not
    // only the stored history.
    list.push_back(std::make_shared<Message>("user", user_message));

    const long long estimate = estimate_tokens(list);
    const long long limit = static_cast<long long>(entry.context_window) - kContextGuardMargin;
    // Example: a 128,000 window less 16,384 gives 111,616; an estimate of 105,000 plus 8,192 reply
    // tokens makes 113,192, so the list is trimmed.
    if (estimate + entry.max_tokens > limit) {
        if (logger) {
            logger->warn("{}context window guard triggered: {} + {} > {} - {}", log_prefix, estimate,
                         entry.max_tokens, entry.context_window, kContextGuardMargin);
        }
        const size_t keep = std::min(static_cast<size_t>(std::max(config.compact_keep_messages, 0)), list.size());
        // When the keep covers the whole list nothing is trimmed, even over the limit. Otherwise
        // the cut is at least 1, so the system message at index 0 leaves the tail and is put back
        // once in front; with a keep of 1 or more the advance stops at the new user message, which
        // always stays.
        if (keep < list.size()) {
            const size_t cut = adjust_compaction_cut(list, static_cast<int>(keep));
            std::vector<MessagePtr> trimmed;
            if (system_message) trimmed.push_back(system_message);
            trimmed.push_back(SystemNote(note));
            AppendFrom(trimmed, list, cut);
            list = std::move(trimmed);
        }
    }
    return list;
}

bool AgentLoop::recover_from_context_overflow(const ProviderError& error, int& attempts,
                                              std::vector<MessagePtr>& messages, const std::string& system_prompt,
                                              const Logger& logger, const std::string& log_prefix) {
    if (error.kind != ProviderErrorKind::ContextOverflow) return false;
    if (attempts >= kMaxOverflowRecoveries) return false;
    ++attempts;
    if (logger) {
        logger->warn("{}context overflow (attempt {}/{}), compacting and retrying", log_prefix, attempts,
                     kMaxOverflowRecoveries);
    }
    // About half is kept: 10 messages keep 5 and cut at 5, 3 keep 2 and cut at 1, and 2 or fewer
    // keep all with a cut of 0.
    const int keep = std::max(static_cast<int>(messages.size() / 2), 2);
    size_t cut = adjust_compaction_cut(messages, keep);
    // A short list is kept whole; its leading system prompt is re-added below,
    // so it must not be kept a second time.
    if (cut == 0 && !system_prompt.empty() && !messages.empty() && messages[0] && messages[0]->role == "system" &&
        messages[0]->GetTextContent() == system_prompt) {
        cut = 1;
    }
    std::vector<MessagePtr> list;
    // The system message is built anew from system_prompt, so after each recovery the list opens
    // with one system prompt followed by the note.
    if (!system_prompt.empty()) list.push_back(std::make_shared<Message>("system", system_prompt));
    list.push_back(SystemNote(kOverflowRecoveryNote));
    AppendFrom(list, messages, cut);
    messages = std::move(list);
    return true;
}

}  // namespace orvex
