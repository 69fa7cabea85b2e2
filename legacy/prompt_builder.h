// The two texts that frame every turn of the older library: the system prompt
// (identity files, abilities, working memory, safety and tool rules, skills)
// and the user text of one turn (platform, workspace, current time, then the
// message in <user_query>).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace orvex::legacy {

// One per context. Read-only after construction: turns, cron runs and
// subagent runs call it from any thread at once. Identity files are read on
// every call, so edits show in the next turn.
class PromptBuilder {
public:
    explicit PromptBuilder(std::filesystem::path base_dir);

    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir) const;
    std::string BuildUserContext(const std::filesystem::path& workspace_dir, const std::string& message) const;

    // The whole text of base_dir/name with each CR LF read as LF; empty when
    // the file is missing or cannot be read.
    std::string read_file_if_exists(const std::string& name) const;

private:
    std::filesystem::path base_dir_;
};

// "Friday, December 11, 2026 at 16:05:09 GMT+08:00": the local time with the
// zone's standard-time offset. `bias_minutes` is UTC minus local time without
// daylight saving, as the system keeps it (negative east of Greenwich).
std::string format_user_context_time(const std::tm& local, long bias_minutes);

// The current local time in that form.
std::string current_user_context_time();

}  // namespace orvex::legacy
