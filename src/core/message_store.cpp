/*
 * Keeps one JSON-lines transcript per session and chains each appended entry to the one before it
 * through parent_id. Append and read_last_entry_id take mutex_ exclusively because they update
 * chain_ends_, a cache of each session's last id and of the file size right after that entry was
 * written. Readers take the same mutex shared. When the cached size no longer matches the file,
 * the last id is recovered from the file's final non-empty line, so appends made by another
 * process still extend the chain. Lines are parsed through TranscriptEntry::FromJson with the
 * default message factory.
 */
#include "core/message_store.h"

#include <algorithm>
#include <mutex>

#include "core/json_util.h"
#include "core/jsonl_file.h"
#include "core/storage_error.h"
#include "core/utils.h"
#include "platform/file.h"

namespace orvex {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each entry gets a fresh id and its creation time in milliseconds as text, before any message is
// set.
TranscriptEntry::TranscriptEntry() : id(GenerateId()), timestamp(std::to_string(NowMillis())) {}

json TranscriptEntry::ToJson() const {
    // message is dereferenced here, so an entry without a message cannot be written.
    json out{{"id", id},
             {"parent_id", parent_id},
             {"timestamp", timestamp},
             {"type", "message"},
             {"message", message->ToJson()}};
    if (!conversation_id.empty()) out["conversation_id"] = conversation_id;
    return out;
}

TranscriptEntry TranscriptEntry::FromJson(const json& value, MessageFactory make) {
    // Every field is overwritten, so the fresh id of a new entry is not needed.
    TranscriptEntry entry{Blank{}};
    entry.id = value.value("id", std::string());
    entry.parent_id = value.value("parent_id", std::string());
    entry.conversation_id = value.value("conversation_id", std::string());
    entry.timestamp = value.value("timestamp", std::string());
    // Without a "message" key, the entry's message stays null.
    if (auto message = value.find("message"); message != value.end()) {
        entry.message = MessageFromJson(*message, make);
    }
    return entry;
}

MessageStore::MessageStore(fs::path directory, Logger logger)
    : directory_(std::move(directory)), logger_(std::move(logger)) {
    CreatePrivateDirectories(directory_);
}

fs::path MessageStore::transcript_path(const std::string& session_id) const {
    return directory_ / (session_id + ".jsonl");
}

bool MessageStore::Append(const std::string& session_id, const TranscriptEntry& entry, std::string* error) {
    std::unique_lock lock(mutex_);
    // The caller's entry is left untouched; only the copy gets the chain's parent id, and it keeps
    // its own id.
    TranscriptEntry copy = entry;
    // Stores are made on first use, so the first append after a restart
    // finds the chain's end in the file itself.
    copy.parent_id = last_entry_id_locked(session_id).value_or(std::string());
    // Serialise first: invalid UTF-8 throws before anything touches the file.
    const std::string line = DumpJson(copy.ToJson()) + "\n";

    const fs::path path = transcript_path(session_id);
    if (!AppendTranscriptLine(path, line, logger_, error)) return false;
    std::error_code ec;
    // After a size error, file_size returns uintmax_t(-1), which will not equal a later real size,
    // so the next append rereads the tail.
    chain_ends_[session_id] = ChainEnd{copy.id, fs::file_size(path, ec)};
    return true;
}

bool MessageStore::AppendText(const std::string& session_id, const std::string& role, const std::string& text,
                              std::string* error) {
    TranscriptEntry entry;
    if (role == "assistant") {
        // Assistant text gets the AssistantMessage class so that its status is written.
        entry.message = std::make_shared<AssistantMessage>(text, "complete");
    } else {
        entry.message = std::make_shared<Message>(role, text);
    }
    return Append(session_id, entry, error);
}

std::optional<TranscriptEntry> MessageStore::parse_line(std::string_view line) const {
    try {
        const json value = ParseJson(line);
        // Lines that are valid JSON but not message entries are dropped without a log; only parse
        // errors are logged.
        if (!value.is_object()) return std::nullopt;
        auto type = value.find("type");
        if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "message" ||
            !value.contains("message")) {
            return std::nullopt;
        }
        return TranscriptEntry::FromJson(value);
    } catch (const json::exception& e) {
        if (logger_) logger_->warn("Failed to parse JSONL line: {}", JsonErrorText(e));
        return std::nullopt;
    }
}

std::vector<TranscriptEntry> MessageStore::LoadHistory(const std::string& session_id, int32_t limit) {
    // A shared lock lets several histories load at once, while appends wait for it.
    std::shared_lock lock(mutex_);
    const fs::path path = transcript_path(session_id);
    bool read = true;
    std::vector<TranscriptEntry> entries = ReadTranscriptEntries<TranscriptEntry>(
        path, limit, [this](std::string_view line) { return parse_line(line); }, logger_, &read);
    // Part of a history is no history: a turn would go on without the rest.
    if (!read) throw StorageError("Failed to read transcript: " + path.string());
    return entries;
}

bool MessageStore::ForEachTranscriptLine(const std::string& session_id,
                                         const std::function<bool(std::string_view)>& on_line) {
    std::shared_lock lock(mutex_);
    const fs::path path = transcript_path(session_id);
    // A session without a transcript counts as fully read, with no lines.
    if (!fs::exists(path)) return true;
    // Empty lines return true, so they are skipped without stopping the walk.
    const bool read = ForEachLine(path, [&](std::string_view line) { return line.empty() || on_line(line); });
    if (!read && logger_) logger_->warn("Failed to read transcript: {}", path.string());
    return read;
}

std::optional<std::string> MessageStore::read_last_entry_id(const std::string& session_id) {
    // The lock is exclusive because the lookup may update chain_ends_.
    std::unique_lock lock(mutex_);
    return last_entry_id_locked(session_id);
}

std::optional<std::string> MessageStore::last_entry_id_locked(const std::string& session_id) {
    const fs::path path = transcript_path(session_id);
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    // A failed size lookup drops the cached end; a missing file means the session has no entry
    // yet, so its first append gets an empty parent_id.
    if (ec) {
        chain_ends_.erase(session_id);
        if (!fs::exists(path)) return std::nullopt;
    } else if (auto known = chain_ends_.find(session_id); known != chain_ends_.end() && known->second.size == size) {
        return known->second.id;
    }

    // Only the last non-empty line counts, so read the tail alone.
    std::string last_line;
    // A read that fails leaves last_line empty, so the result is nullopt.
    ForEachLineReverse(path, [&](std::string_view line) {
        if (line.empty()) return true;
        last_line.assign(line);
        return false;
    });
    if (last_line.empty()) return std::nullopt;

    try {
        const json value = ParseJson(last_line);
        // value("type") throws for a type that is not a string, and at("id").get throws for an id
        // that is not a string; both land in the catch below.
        if (!value.is_object() || value.value("type", std::string()) != "message" || !value.contains("id")) {
            return std::nullopt;
        }
        std::string id = value.at("id").get<std::string>();
        // The id is cached only when the size was read, since otherwise there is no size to
        // compare later.
        if (!ec) chain_ends_[session_id] = ChainEnd{id, size};
        return id;
    } catch (const json::exception& e) {
        if (logger_) logger_->warn("Failed to parse last message for {}: {}", session_id, JsonErrorText(e));
        return std::nullopt;
    }
}

}  // namespace orvex
