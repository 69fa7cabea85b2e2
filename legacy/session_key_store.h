// The older library's file-based session store. Every conversation is
// addressed by a session key ("agent:" + agent id + ":" + rest); each agent
// keeps an index, sessions.json, mapping its keys to their records, and one
// JSON-lines transcript per session named after the session's current id.
// Resetting a session gives it a new id and archives the old transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/message.h"
#include "core/mutex.h"
#include "core/shared_store.h"
#include "tools/session_key_history.h"

namespace orvex::legacy {

struct ParsedSessionKey {
    std::string agentId;
    std::string rest;  // everything after the second colon
};

// "agent:<id>:<rest>" with a non-empty id and rest; anything else (a capital
// "Agent", a missing part) gives nothing.
std::optional<ParsedSessionKey> parse_session_key(std::string_view key);

// The key a request stands for: trimmed, "agent:<agent id>:main" when empty,
// a full key with its agent id and rest lowered, else
// "agent:<agent id>:<request>" lowered (per byte, C locale).
std::string make_session_key(const std::string& requested_key, const std::string& agent_id);

// Milliseconds since 1970-01-01 UTC as decimal text.
std::string now_ms_text();

// Agent ids name a folder and are part of every key: [A-Za-z0-9._-]{1,64},
// and neither "." nor "..".
bool IsValidAgentId(std::string_view agent_id);
// The form under which an agent id is compared (its keys hold it lowered),
// so agent "Ops" finds the sessions its keys name as "ops".
std::string AgentIdLookupKey(std::string_view agent_id);
// Whether `id` has the form of the ids this store gives sessions: 12
// lower-case hexadecimal characters. Only such ids name transcript files.
bool IsStoreSessionId(std::string_view id);

// Token counts read from a transcript line's message ("usage"); never
// written back.
struct TranscriptUsage {
    int32_t inputTokens = 0;
    int32_t outputTokens = 0;
};

// One transcript line of the older library: no conversation id, an 8-hex-
// character entry id, and the older message form.
struct TranscriptEntry {
    std::string id;         // 8 random lower-case hexadecimal characters when new
    std::string parent_id;  // set by the store on append
    MessagePtr message;     // null only when read from a line without one
    std::string timestamp;  // now_ms_text() when made
    std::optional<TranscriptUsage> usage;

    // A new id and the current time, no message.
    TranscriptEntry();

    // {"id", "message", "parent_id", "timestamp", "type":"message"}; the entry
    // must hold a message.
    nlohmann::json ToJson() const;
    // Missing strings read as empty. A message whose role is "tool_result" is
    // a ToolResultMessage; one that carries the fields of a failed model call
    // is an LLMErrorMessage; any other a plain Message of the older form.
    // Wrong kinds raise nlohmann's type_error.
    static TranscriptEntry FromJson(const nlohmann::json& value);

private:
    struct Blank {};
    explicit TranscriptEntry(Blank) {}
};

// One record of sessions.json; times are decimal milliseconds since 1970.
struct SessionEntry {
    std::string sessionKey;
    std::string sessionId;
    std::string updatedAt;
    std::string createdAt;
    std::string displayName;
    std::string parentSessionKey;  // empty for a top-level session
    std::string workspaceDir;      // UTF-8

    bool operator==(const SessionEntry&) const = default;
};

// What creating or finding a session gives.
struct SessionHandle {
    std::string sessionKey;
    std::string sessionId;
    std::filesystem::path workspaceDir;
};

// One agent's sessions under "agents/<agent id>/sessions". Every operation
// that takes a key first normalises it with make_session_key(key, "main").
//
// Several stores (contexts, processes) may share one folder: every operation
// holds the lock file "sessions.json.lock" beside the index, exclusively for
// a change and shared for a read, and works on the index as the file holds it
// then (read again whenever it may have changed). A change is applied in
// memory only once sessions.json was written; when the write or the lock
// fails, the operation throws and nothing changed (a delete or reset whose
// index was written may still fail on a transcript file: see there).
// Transcript lines chain to the line the file ends with, whoever wrote it.
//
// Thread-safe: the lock file is taken before the mutex of the memory view;
// the store never calls back out. Texts that enter it (names,
// workspace folders, message texts) must be valid UTF-8: others are refused
// with std::invalid_argument before anything changes, so one bad text cannot
// make every later index write fail.
class SessionManager : public SessionKeyHistory {
public:
    // Creates the folder (0700) with its parents and loads sessions.json.
    // Throws std::filesystem::filesystem_error when the folder cannot be made
    // or a file's status cannot be read, and std::runtime_error when the
    // index stays locked by another process past `lock_timeout`, which every
    // later operation waits at most too.
    SessionManager(std::filesystem::path sessions_dir, Logger logger, std::string default_workspace_dir,
                   std::chrono::milliseconds lock_timeout = kStoreLockTimeout);
    ~SessionManager() override;

    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Get-or-create: an existing key is returned unchanged (its name,
    // workspace and parent stay), also one another store created meanwhile.
    // A new session is written to sessions.json; std::runtime_error when that
    // write fails, and the session is not there.
    SessionHandle CreateSession(const std::string& key, const std::string& display_name,
                                const std::filesystem::path& workspace_dir = {},
                                const std::string& parent_session_key = {});
    // The reads below throw std::runtime_error when the index stays locked
    // past the wait, or cannot be read.
    std::optional<SessionHandle> GetSession(const std::string& key) const;
    // Every record, the most recently updated first (updatedAt compared as text).
    std::vector<SessionEntry> ListSessions() const;
    // Unknown keys do nothing; updatedAt stays.
    void RenameSession(const std::string& key, const std::string& new_display_name);
    // Removes the session and its direct children (their own children stay)
    // from the index, then their transcripts: a failed index write leaves
    // every transcript in place. Returns the keys removed, the session's
    // first; none for an unknown key. A transcript that cannot be removed
    // once the index no longer names it is reported in `transcript_error`,
    // or without one thrown as filesystem_error ("remove").
    std::vector<std::string> DeleteSession(const std::string& key, std::error_code* transcript_error = nullptr);
    // Gives the session a new id in the index, then archives the old
    // transcript as "<id>.jsonl.reset.<ms>"; the key stays. A transcript
    // that cannot be renamed once the index names the new id throws
    // filesystem_error ("rename").
    void ResetSession(const std::string& key);

    // Wraps the text in a new message of the role (no block for an empty
    // text) and appends it. See AppendMessage.
    bool AppendText(const std::string& key, const std::string& role, const std::string& text,
                    std::optional<TranscriptUsage> usage = std::nullopt, std::string* error = nullptr);
    // Appends one line chained to the last line of the session's transcript
    // (the entry's own parent_id is ignored). False, with the reason in
    // *error when given, when the key is unknown, the store stays locked or
    // the line could not be written; updatedAt reaches sessions.json with
    // the next index write of this store.
    bool AppendMessage(const std::string& key, const TranscriptEntry& entry, std::string* error = nullptr);
    // The session's entries in file order: the last `limit` when limit > 0,
    // then without leading tool results. Bad lines are skipped with a
    // warning; a transcript that exists but cannot be opened throws
    // std::runtime_error (a name taken by a FIFO or folder reads as empty).
    std::vector<TranscriptEntry> LoadHistory(const std::string& key, int32_t limit) const;

    const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
    // "<session id>.jsonl" in the sessions folder.
    std::filesystem::path transcript_path(const std::string& session_id) const;

    // SessionKeyHistory, for ConversationSearch.
    std::vector<Session> ListHistorySessions() const override;
    std::vector<Entry> LoadHistoryEntries(const std::string& session_key) const override;

private:
    // One record of the index with its text in sessions.json, kept until the
    // record changes: the whole index is written on every change, and most
    // records are the same as last time.
    class IndexSlot {
    public:
        explicit IndexSlot(SessionEntry entry) : entry_(std::move(entry)) {}
        const SessionEntry& entry() const { return entry_; }
        // The record for a change; its text is made again at the next write.
        SessionEntry& edit() {
            text_.clear();
            return entry_;
        }
        // The member as sessions.json holds it (indented, without separator).
        // Text that is not UTF-8 throws nlohmann's type_error.
        const std::string& text() const;

    private:
        SessionEntry entry_;
        mutable std::string text_;
    };
    // Ordered by key bytes: sessions.json lists its members in that order.
    using Index = std::map<std::string, IndexSlot>;

    std::filesystem::path index_path() const;
    // The store's lock file, taken for every operation before mutex_.
    FileLock lock_store(FileLockMode mode) const;
    // Reads sessions.json into index_ when it may have changed since it was
    // last read, or always when `always`. `at_start`: the first load, which
    // also reports transcripts whose last line cannot be read.
    void refresh_locked(bool always, bool at_start = false) const REQUIRES(mutex_);
    // Writes index_ to sessions.json in one step; false (logged) when it fails.
    bool SaveIndex() REQUIRES(mutex_);
    // SaveIndex, throwing std::runtime_error when it fails.
    void SaveIndexOrThrow() REQUIRES(mutex_);
    // A session id that neither the index nor a transcript file uses.
    std::string new_session_id_locked() const REQUIRES(mutex_);
    // The entries of one transcript (see LoadHistory).
    std::vector<TranscriptEntry> ReadTranscript(const std::string& session_id, int32_t limit) const;
    // The session id the normalised key maps to now, after a refresh.
    std::optional<std::string> current_session_id(const std::string& normalized_key) const;
    // Removes a transcript that the index no longer names. A failure is
    // logged and kept in *first_error (when that holds none yet).
    void remove_transcript(const std::string& session_id, std::error_code* first_error) const;

    const std::filesystem::path sessions_dir_;
    const Logger logger_;
    const std::string default_workspace_dir_;
    const std::chrono::milliseconds lock_timeout_;

    // The memory view of sessions.json; reads refresh it too.
    mutable Mutex mutex_;
    mutable Index index_ GUARDED_BY(mutex_);
    mutable StoreFileWatch index_watch_ GUARDED_BY(mutex_);
    // Set when the last load skipped something: the original file is copied
    // aside before the first rewrite.
    mutable bool index_damaged_ GUARDED_BY(mutex_) = false;
    // updatedAt of sessions this store appended to, not yet written: laid
    // over what the file says until the next index write carries them.
    std::map<std::string, std::string> unsaved_updates_ GUARDED_BY(mutex_);
};

}  // namespace orvex::legacy
