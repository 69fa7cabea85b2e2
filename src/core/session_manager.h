// Every session of a context: persisted sessions in the `sessions` table and
// in-memory subagent sessions, each with its transcript store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logging.h"
#include "core/message_store.h"
#include "core/text_pool.h"

struct sqlite3_stmt;

namespace orvex {

class Database;

struct SessionInfo {
    std::string id;
    int64_t updated_at = 0;  // milliseconds since 1970
    int64_t created_at = 0;  // milliseconds since 1970
    std::string title;
    std::filesystem::path cwd;  // the session's workspace directory
    std::string model;
    std::string expert_id;
    // "pending", "running", "working", "completed", "failed", "terminated"
    std::string status = "pending";
};

// One persisted session as a listing reads it, without copies: the views
// are valid during the visit only.
struct SessionView {
    std::string_view id;
    int64_t updated_at = 0;
    int64_t created_at = 0;
    std::string_view title;
    const std::filesystem::path& cwd;
    std::string_view model;
    std::string_view expert_id;
    std::string_view status;
};

// Changes of a session's fields saved together; empty ones leave the field.
struct SessionChanges {
    std::optional<std::string> model;
    std::optional<std::string> expert_id;
    std::optional<std::string> status;
};

class SessionManager {
  public:
    // Creates or migrates the table and loads the live sessions, finding each
    // transcript's last entry. Throws when the table cannot be set up.
    //
    // Other contexts and processes may share the table. Every change writes
    // only the fields it changes, in one statement, and never to a row
    // deleted meanwhile; lookups read a session's row again once another
    // connection has committed, and listings read the whole table again.
    // A write that fails throws StorageError and changes nothing here.
    SessionManager(Logger logger, std::shared_ptr<Database> database, std::filesystem::path base_dir);

    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // A new "pending" session with its transcript store and row. Throws when
    // the store's directory or the row cannot be made; nothing is kept then.
    SessionInfo CreateSession(const std::string& title, const std::filesystem::path& workspace);
    // An in-memory "running" session "agent-xxxxxxxx" under a persisted parent;
    // an empty SessionInfo when the parent is unknown.
    SessionInfo CreateSubagentSession(const std::string& parent_id, const std::string& title,
                                      const std::filesystem::path& directory);

    // The session as its row now stands (a subagent session as held); none
    // for an unknown or deleted one.
    std::optional<SessionInfo> GetSession(const std::string& id);
    // Persisted sessions, most recently updated first. Throws StorageError
    // when the table has changed elsewhere and cannot be read again.
    std::vector<SessionInfo> ListSessions();
    // The same order without copying the records: `visit` runs under the
    // manager's shared lock and must not call back into the manager.
    void VisitSessions(const std::function<void(const SessionView&)>& visit);
    // Marks the session's row deleted (a subagent session is dropped).
    // Throws StorageError when the deletion cannot be stored.
    void DeleteSession(const std::string& id);

    // True when the session exists and took the change; false for an unknown
    // or deleted one (nothing is written then). Persisted sessions write the
    // changed fields and the update time; StorageError when that fails.
    bool UpdateSessionStatus(const std::string& id, const std::string& status);
    bool UpdateSessionTitle(const std::string& id, const std::string& title);
    // The changes in one write (a turn's start: its model, expert and
    // "working" status).
    bool UpdateSession(const std::string& id, const SessionChanges& changes);

    // Throw StorageError when the transcript cannot be written (nothing of
    // the line stays in it then); an unknown session is logged and skipped.
    void AppendMessage(const std::string& id, const TranscriptEntry& entry);
    void AppendTextMessage(const std::string& id, const std::string& role, const std::string& text);
    // Throws StorageError when the transcript exists but cannot be read.
    std::vector<TranscriptEntry> LoadHistory(const std::string& id, int32_t limit);
    // The raw transcript lines LoadHistory would parse, under the same locks;
    // nothing is called for an unknown session.
    void ForEachTranscriptLine(const std::string& id, const std::function<bool(std::string_view)>& on_line);

    // The session's store (created for a persisted session on first use), or
    // null for an unknown id. Callers hold the manager's lock.
    std::shared_ptr<MessageStore> GetMessageStore(const std::string& id);

    // The transcript folder of a workspace: the last component of the
    // normalised path ("/" and "\" both separate), or "default".
    static std::string WorkspaceFolderName(const std::filesystem::path& workspace);
    // True for ids that are safe as a file name (no separators, not "." or "..").
    static bool IsPlainId(const std::string& id);

  private:
    // A persisted session as held in memory: the texts that sessions share
    // (workspace, model, expert id, status) are kept once in pools, so a
    // context with a hundred thousand sessions stays small.
    struct Record {
        std::string id;
        std::string title;
        int64_t updated_at = 0;
        int64_t created_at = 0;
        TextPool<std::filesystem::path>::Ref cwd = 0;
        TextPool<std::string>::Ref model = 0;
        TextPool<std::string>::Ref expert_id = 0;
        TextPool<std::string>::Ref status = 0;
    };

    void InitSessionsDatabase();
    void LoadSessionsFromDatabase();
    // Throws StorageError when the row cannot be written.
    void InsertSessionRow(const SessionInfo& session);
    // Replaces the persisted sessions by the table's live rows; false (and
    // nothing changed) when the table cannot be read.
    bool reload_locked();
    // Whether another connection has committed since the last reload.
    bool stale_locked();
    // Lists after reading the table again when it changed elsewhere.
    void refresh_if_stale();
    // Takes the session's row as it now stands, or forgets the session when
    // its row is gone or deleted. Nothing changes when the row cannot be read.
    void refresh_session_locked(const std::string& id);
    // The record of a row of kSelectSessionColumns; false for an id that
    // cannot name a transcript file.
    bool record_from_row_locked(sqlite3_stmt* row, Record& record);
    // Drops a persisted session and its store from memory.
    void forget_session_locked(const std::string& id);
    SessionInfo* find_subagent_locked(const std::string& id);
    // Adds or replaces a persisted session.
    void add_session_locked(SessionInfo info);
    void add_record_locked(Record record);
    void release_record_locked(const Record& record);
    SessionInfo info_of_locked(const Record& record) const;
    SessionView view_of_locked(const Record& record) const;
    void erase_session_locked(const std::string& id);
    std::filesystem::path persisted_transcript_dir(const std::filesystem::path& workspace) const;
    // One field write: the column and its bound value.
    struct FieldWrite {
        const char* column;
        std::string value;
    };
    template <typename Setter>
    bool update_session(const std::string& id, const std::vector<FieldWrite>& fields, Setter&& set);
    template <typename Write>
    void append_to_session(const std::string& id, Write&& write);

    Logger logger_;
    std::shared_ptr<Database> database_;
    std::filesystem::path base_dir_;
    std::shared_mutex mutex_;
    // Keyed by a view of the record's own id: a context may hold a hundred
    // thousand sessions, and each id is kept once. Records enter only
    // through add_record_locked, which points the key at the stored id.
    std::unordered_map<std::string_view, Record> sessions_;
    TextPool<std::filesystem::path> workspaces_;
    TextPool<std::string> texts_;  // models, expert ids and statuses
    std::unordered_map<std::string, SessionInfo> subagent_sessions_;
    // The table's data version at the last reload.
    int64_t synced_version_ = -1;
    // Guards stores_ on its own: history reads hold mutex_ only shared, and
    // two first reads of one session must obtain the same store.
    std::mutex stores_mutex_;
    std::unordered_map<std::string, std::shared_ptr<MessageStore>> stores_;
};

}  // namespace orvex
