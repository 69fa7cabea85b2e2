// JSON-lines transcripts: one append-only file per session, each line one
// message chained to the previous line of its session.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonl_file.h"
#include "core/logging.h"
#include "core/message.h"

namespace orvex {

struct TranscriptEntry {
    std::string id;               // fresh GenerateId text
    std::string parent_id;        // previous entry of the session; empty first
    std::string conversation_id;  // may be empty
    MessagePtr message;           // null only when read from a line without one
    std::string timestamp;        // milliseconds since 1970 as decimal text

    // A fresh id and the current time, no message.
    TranscriptEntry();

    // {"conversation_id" (when set), "id", "message", "parent_id",
    //  "timestamp", "type":"message"}. The entry must hold a message.
    nlohmann::json ToJson() const;
    // The value must be an object; missing strings read as empty, a "message"
    // is built as the class `make` picks for its role. Wrong kinds raise
    // nlohmann's type_error.
    static TranscriptEntry FromJson(const nlohmann::json& value, MessageFactory make = &NewMessageForRole);

  private:
    struct Blank {};
    explicit TranscriptEntry(Blank) {}
};

// Reads a transcript file in file order: every entry, or the last `limit`
// when limit > 0 (then only the file's tail is read). Empty lines are
// skipped, `parse` turns a line into an entry (std::optional<Entry>) or
// rejects it, and a history never begins with tool results whose calls were
// cut off. A missing file reads as no entries; one that exists but cannot be
// read is logged as a warning, and *read_ok (when given) is set false. Both
// transcript formats (this store's and the older library's) read this way.
template <typename Entry, typename Parse>
std::vector<Entry> ReadTranscriptEntries(const std::filesystem::path& path, int32_t limit, Parse&& parse,
                                         const Logger& logger, bool* read_ok = nullptr) {
    std::vector<Entry> entries;
    if (read_ok) *read_ok = true;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // Missing is an empty history; a name that cannot even be looked at
        // is a transcript that cannot be read.
        if (ec) {
            if (logger) logger->warn("Failed to read transcript: {}", path.string());
            if (read_ok) *read_ok = false;
        }
        return entries;
    }
    auto take = [&](std::string_view line) {
        if (line.empty()) return;
        if (std::optional<Entry> entry = parse(line)) entries.push_back(std::move(*entry));
    };
    bool read;
    if (limit > 0) {
        // Only the last `limit` entries can be returned: read from the tail.
        read = ForEachLineReverse(path, [&](std::string_view line) {
            take(line);
            return entries.size() < static_cast<size_t>(limit);
        });
        std::reverse(entries.begin(), entries.end());
    } else {
        read = ForEachLine(path, [&](std::string_view line) {
            take(line);
            return true;
        });
    }
    if (!read) {
        if (logger) logger->warn("Failed to read transcript: {}", path.string());
        if (read_ok) *read_ok = false;
    }

    // A history never begins with results whose calls were cut off.
    auto first_kept = std::find_if(entries.begin(), entries.end(), [](const Entry& entry) {
        return !entry.message || entry.message->role != "tool_result";
    });
    entries.erase(entries.begin(), first_kept);
    return entries;
}

// The transcripts of one directory, one "<session id>.jsonl" file each.
class MessageStore {
  public:
    // Creates the directory and its missing parents (filesystem_error on failure).
    MessageStore(std::filesystem::path directory, Logger logger);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path transcript_path(const std::string& session_id) const;

    // Appends a copy of the entry chained to the session's last entry. False
    // when the file cannot be opened or written (nothing of the line stays;
    // *error, when given, says why); text that is not valid UTF-8 throws
    // nlohmann's type_error and nothing is written.
    bool Append(const std::string& session_id, const TranscriptEntry& entry, std::string* error = nullptr);
    // "assistant" -> AssistantMessage(text, "complete"); else Message(role, text).
    bool AppendText(const std::string& session_id, const std::string& role, const std::string& text,
                    std::string* error = nullptr);

    // The session's entries in file order: the last `limit` when limit > 0,
    // then without leading tool results. Bad lines are skipped; a transcript
    // that exists but cannot be read throws StorageError.
    std::vector<TranscriptEntry> LoadHistory(const std::string& session_id, int32_t limit);

    // Calls `on_line` with each non-empty line of the session's transcript in
    // file order (false from it stops), for readers that take from a line
    // only what they need. False when the transcript exists but cannot be read.
    bool ForEachTranscriptLine(const std::string& session_id,
                               const std::function<bool(std::string_view)>& on_line);

    // The session's last entry id, read from the file's last non-empty line
    // when not yet known, or when the file has grown since (another context
    // or process appended), so appends continue the chain.
    std::optional<std::string> read_last_entry_id(const std::string& session_id);

  private:
    // read_last_entry_id with mutex_ held exclusively.
    std::optional<std::string> last_entry_id_locked(const std::string& session_id);
    // Parses a kept line; nullopt for lines that are not message entries.
    std::optional<TranscriptEntry> parse_line(std::string_view line) const;

    std::filesystem::path directory_;
    Logger logger_;
    std::shared_mutex mutex_;
    // Each session's last entry id and the transcript's size right after it.
    struct ChainEnd {
        std::string id;
        uintmax_t size = 0;
    };
    std::unordered_map<std::string, ChainEnd> chain_ends_;
};

}  // namespace orvex
