// Shaping a stored history so that it fits the model: cut points, pruning of
// old tool results and size estimates. Pure functions over message lists;
// they share unchanged messages with their input and never touch the
// transcript.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/message.h"

namespace orvex {

inline constexpr const char* kToolResultOmittedNote = "[Tool result omitted - older context]";

struct ToolResultPruneOptions {
    int keep_full_turns = 3;       // results from the n-th last assistant message on stay whole
    int head_tail_lines = 5;       // lines kept at each end of a shortened result
    int keep_truncated_turns = 10; // results from the n-th last assistant message on are shortened, older ones omitted
    int max_result_chars = 2000;   // a block longer than this (bytes) is shortened
    int context_tokens = 0;        // token budget that scales the limits; 0 turns scaling off
    int reserve_tokens = 8192;
    double budget_ratio = 0.75;
    std::string omitted_note = kToolResultOmittedNote;  // replaces an omitted result's content
};

inline constexpr const char* kContextGuardNote = "[Context compaction forced: context window nearly full.]";
inline constexpr const char* kOverflowRecoveryNote = "[Context overflow recovery: older messages removed.]";
// Head-room the guard keeps below the model's context window.
inline constexpr int kContextGuardMargin = 16384;
inline constexpr int kMaxOverflowRecoveries = 3;

// Index where the kept part of `list` starts when the newest `keep` messages
// are kept; moved forward past tool results so the kept part never opens
// with one.
size_t adjust_compaction_cut(const std::vector<MessagePtr>& list, int keep);

// Bytes of the role name, every block's text and every block's arguments
// written as compact JSON.
size_t estimate_message_chars(const Message& message);
// Sum of the estimates of all messages, divided by 4.
long long estimate_tokens(const std::vector<MessagePtr>& list);

// Older tool results shortened or replaced by the omission note.
std::vector<MessagePtr> prune_old_tool_results(const std::vector<MessagePtr>& list,
                                               const ToolResultPruneOptions& options);

// Keeps k lines at each end of a text of more than 2k lines, with a marker
// counting the lines left out.
std::string truncate_lines_middle(const std::string& text, int k);

}  // namespace orvex
