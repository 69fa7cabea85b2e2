// Patch: find-and-replace in one file, or a V4A multi-file patch applied in
// memory and written only when every operation succeeded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct MatchSpan {
    size_t offset = 0;
    size_t length = 0;
    bool operator==(const MatchSpan&) const = default;
};

enum class PatchOperationKind { Update = 0, Add = 1, Delete = 2 };

struct PatchOperation {
    PatchOperationKind kind = PatchOperationKind::Update;
    std::string path;  // as written in the patch, trimmed
    // Each hunk's lines keep their first character (' ', '+' or '-').
    std::vector<std::vector<std::string>> hunks;
};

// A regex matching the needle with every run of white space loosened to \s+.
std::string build_fuzzy_pattern(std::string_view needle);

// Non-overlapping occurrences of the needle in ascending order: exact ones
// when there are any, else those of build_fuzzy_pattern. An empty needle
// matches at every offset from 0 to text.size().
std::vector<MatchSpan> find_matches(std::string_view text, std::string_view needle);

// The operations of a "*** Begin Patch" ... "*** End Patch" text, in order;
// throws with the "Invalid patch..." messages.
std::vector<PatchOperation> parse_patch(std::string_view patch_text);

// Applies one operation to a file's text in memory (nullopt: no such file);
// throws with the "... failed" and "Patch hunk ..." messages, leaving
// `content` as it was before the failing hunk.
void apply_patch_operation(const PatchOperation& op, std::optional<std::string>& content);

}  // namespace orvex
