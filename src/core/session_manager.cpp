/*
 * Keeps an in-memory cache of the live rows of the SQLite sessions table, plus subagent sessions
 * that exist only in memory, and hands out one transcript store per session. Readers hold mutex_
 * shared and answer from the cache unless the database's data version differs from
 * synced_version_; then the whole table or a single row is read again under the exclusive lock.
 * Writes go to the table first and change the cache only after they succeed. Deletion sets
 * deleted_at instead of removing the row. Record fields other than id, title and times are pooled
 * handles, acquired when a record is built and released when it is erased.
 */
#include "core/session_manager.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "core/database.h"
#include "core/storage_error.h"
#include "core/utils.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Deleted sessions keep their row with deleted_at set, and every read below filters on deleted_at
// IS NULL.
constexpr const char* kCreateSessionsTable = R"(CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    cwd TEXT NOT NULL,
    title TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    deleted_at INTEGER,
    model TEXT,
    expert_id TEXT
))";

// deleted_at is written as a literal NULL, so InsertSessionRow binds eight placeholders in column
// order: id, cwd, title, status, the two times, model and expert_id.
constexpr const char* kInsertSession =
    R"(INSERT INTO sessions (id, cwd, title, status, created_at, updated_at, deleted_at, model, expert_id)
VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?))";

// This column order fixes the indexes 0 to 7 that record_from_row_locked reads, so changing one
// means changing the other.
constexpr const char* kSelectSessionColumns =
    "SELECT id, cwd, title, status, created_at, updated_at, model, expert_id FROM sessions";
constexpr const char* kLiveOnly = " WHERE deleted_at IS NULL";
// Placeholder 1 takes the id, bound by refresh_session_locked to read a single session.
constexpr const char* kOneLive = " WHERE id = ? AND deleted_at IS NULL";

}  // namespace

// The table is created or migrated before the first load, so a failed initialization throws
// std::runtime_error out of the constructor.
SessionManager::SessionManager(Logger logger, std::shared_ptr<Database> database, fs::path base_dir)
    : logger_(std::move(logger)), database_(std::move(database)), base_dir_(std::move(base_dir)) {
    InitSessionsDatabase();
    LoadSessionsFromDatabase();
}

// Backslashes become slashes first so Windows-style paths split the same way. For example,
// C:\code\app gives app, while / normalizes to an empty filename and falls back to default.
std::string SessionManager::WorkspaceFolderName(const fs::path& workspace) {
    std::string text = workspace.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string name = fs::path(text).lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..") return "default";
    return name;
}

// A plain id is a single path component: empty, dot and dot-dot ids are rejected, as is any id
// containing a slash, backslash or NUL.
bool SessionManager::IsPlainId(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::none_of(id.begin(), id.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

void SessionManager::InitSessionsDatabase() {
    if (!database_->Execute(kCreateSessionsTable)) throw std::runtime_error("Failed to initialize sessions table");
    auto has_column = [this](const std::string& column) {
        bool found = false;
        database_->Query("PRAGMA table_info(sessions)", [&](sqlite3_stmt* row) {
            found = ColumnText(row, 1) == column;
            return !found;
        });
        return found;
    };
    // Tables made before these columns existed lack them; each ALTER runs only when its column is
    // absent, so a current table is left unchanged.
    if (!has_column("expert_id") && !database_->Execute("ALTER TABLE sessions ADD COLUMN expert_id TEXT")) {
        throw std::runtime_error("Failed to migrate sessions table");
    }
    if (!has_column("model") && !database_->Execute("ALTER TABLE sessions ADD COLUMN model TEXT")) {
        throw std::runtime_error("Failed to migrate sessions table");
    }
}

namespace {

// A text column as a view, read while the query holds the connection (no
// lock of its own); valid until the next step.
std::string_view HeldText(sqlite3_stmt* row, int column) {
    // sqlite3_value_text is called before sqlite3_value_bytes so the length matches the converted
    // text, and a NULL value becomes an empty view.
    sqlite3_value* value = sqlite3_column_value(row, column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

}  // namespace

// Returns false before any pooled handle is acquired, so a rejected row leaves nothing to release.
// An empty or NULL status reads as pending.
bool SessionManager::record_from_row_locked(sqlite3_stmt* row, Record& record) {
    record.id = HeldText(row, 0);
    // The id names the transcript file: never let a stored row steer it
    // outside the transcript folder.
    if (!IsPlainId(record.id)) return false;
    record.cwd = workspaces_.Acquire(HeldText(row, 1));
    record.title = HeldText(row, 2);
    const std::string_view status = HeldText(row, 3);
    record.status = texts_.Acquire(status.empty() ? std::string_view("pending") : status);
    record.created_at = sqlite3_value_int64(sqlite3_column_value(row, 4));
    record.updated_at = sqlite3_value_int64(sqlite3_column_value(row, 5));
    record.model = texts_.Acquire(HeldText(row, 6));
    record.expert_id = texts_.Acquire(HeldText(row, 7));
    return true;
}

// Rebuilds the whole cache from the table. It returns false when the version or the rows cannot be
// read, and then the previous cache is left as it was.
bool SessionManager::reload_locked() {
    // Read before the rows: a commit in between is seen as a change next time.
    const std::optional<int64_t> version = database_->DataVersion();
    if (!version) return false;
    // Rows go straight into compact records; transcript stores are made when
    // a session is first used, so loading touches no transcript.
    decltype(sessions_) kept_sessions;
    TextPool<fs::path> kept_workspaces;
    TextPool<std::string> kept_texts;
    // The old cache is swapped out rather than cleared so that a failed read can swap it back
    // untouched; the new records are interned into fresh pools.
    std::swap(kept_sessions, sessions_);
    std::swap(kept_workspaces, workspaces_);
    std::swap(kept_texts, texts_);
    const bool read =
        database_->QueryHoldingConnection(std::string(kSelectSessionColumns) + kLiveOnly, [&](sqlite3_stmt* row) {
            Record record;
            if (record_from_row_locked(row, record)) {
                add_record_locked(std::move(record));
            } else if (logger_) {
                logger_->warn("Skipping session with unusable id: {}", record.id);
            }
            return true;
        });
    // Rows read before the failure now sit in the kept_ containers and are discarded with them.
    if (!read) {
        std::swap(kept_sessions, sessions_);
        std::swap(kept_workspaces, workspaces_);
        std::swap(kept_texts, texts_);
        return false;
    }
    // The cache is marked in sync only after a full read, so a failed reload is tried again at the
    // next staleness check.
    synced_version_ = *version;
    // Sessions deleted elsewhere leave with their stores.
    std::lock_guard stores_lock(stores_mutex_);
    // Stores of subagents, which have no row, are kept; any other store whose session is no longer
    // cached is dropped.
    for (auto it = stores_.begin(); it != stores_.end();) {
        if (!subagent_sessions_.count(it->first) && !sessions_.count(it->first)) {
            it = stores_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void SessionManager::LoadSessionsFromDatabase() {
    std::unique_lock lock(mutex_);
    // A table that cannot be read leaves no sessions; the first listing
    // tries again.
    reload_locked();
    if (logger_) logger_->info("Loaded {} sessions from SQLite", sessions_.size());
}

// A data version that cannot be read counts as stale, so callers fall back to rereading.
bool SessionManager::stale_locked() {
    const std::optional<int64_t> version = database_->DataVersion();
    return !version || *version != synced_version_;
}

// Checks first under the shared lock, so the common unchanged case never blocks other readers. The
// check is repeated under the exclusive lock because another thread may have reloaded in the gap,
// and a failed reload throws StorageError.
void SessionManager::refresh_if_stale() {
    {
        std::shared_lock lock(mutex_);
        if (!stale_locked()) return;
    }
    std::unique_lock lock(mutex_);
    if (stale_locked() && !reload_locked()) {
        throw StorageError("Failed to read the sessions table: " + database_->path().string());
    }
}

// A non-plain id is ignored, since record_from_row_locked never caches such rows. synced_version_
// is not touched here, so the next listing still rereads the whole table.
void SessionManager::refresh_session_locked(const std::string& id) {
    if (!IsPlainId(id)) return;
    bool found = false;
    const bool read = database_->QueryHoldingConnection(
        std::string(kSelectSessionColumns) + kOneLive, [&](Database::Binder& binder) { binder.BindText(1, id); },
        [&](sqlite3_stmt* row) {
            Record record;
            found = record_from_row_locked(row, record);
            if (found) add_record_locked(std::move(record));
            return false;
        });
    // A row that cannot be read leaves the session as last known.
    if (read && !found) forget_session_locked(id);
}

// The store goes first, taking stores_mutex_ inside mutex_ (which the callers here hold
// exclusively), the same lock order used throughout this file.
void SessionManager::forget_session_locked(const std::string& id) {
    {
        std::lock_guard stores_lock(stores_mutex_);
        stores_.erase(id);
    }
    erase_session_locked(id);
}

// On failure, for example a duplicate id, this throws StorageError with the database's message and
// leaves the cache unchanged.
void SessionManager::InsertSessionRow(const SessionInfo& session) {
    const Database::WriteResult written = database_->Write(kInsertSession, [&](Database::Binder& binder) {
        binder.BindText(1, session.id);
        binder.BindText(2, session.cwd.string());
        binder.BindText(3, session.title);
        binder.BindText(4, session.status);
        binder.BindInt64(5, session.created_at);
        binder.BindInt64(6, session.updated_at);
        binder.BindText(7, session.model);
        binder.BindText(8, session.expert_id);
    });
    if (!written.ok) throw StorageError("Failed to save session: " + session.id + ": " + written.error);
}

// A record already cached under the id is erased first so that its pooled handles are released.
// The map key is a view of the record's own id, so the node is emplaced under an empty key and
// given its real key through the node handle.
void SessionManager::add_record_locked(Record record) {
    erase_session_locked(record.id);
    // The node is made first and keyed by its own record's id afterwards;
    // moving a node in and out of the map never moves the record.
    auto node = sessions_.extract(sessions_.emplace(std::string_view(), std::move(record)).first);
    node.key() = node.mapped().id;
    sessions_.insert(std::move(node));
}

// Acquires one pooled handle each for cwd, model, expert_id and status; release_record_locked
// gives back exactly these four.
void SessionManager::add_session_locked(SessionInfo info) {
    Record record;
    record.id = std::move(info.id);
    record.title = std::move(info.title);
    record.updated_at = info.updated_at;
    record.created_at = info.created_at;
    record.cwd = workspaces_.Acquire(info.cwd.native());
    record.model = texts_.Acquire(info.model);
    record.expert_id = texts_.Acquire(info.expert_id);
    record.status = texts_.Acquire(info.status);
    add_record_locked(std::move(record));
}

void SessionManager::release_record_locked(const Record& record) {
    workspaces_.Release(record.cwd);
    texts_.Release(record.model);
    texts_.Release(record.expert_id);
    texts_.Release(record.status);
}

void SessionManager::erase_session_locked(const std::string& id) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    release_record_locked(it->second);
    sessions_.erase(it);
}

// Copies the pooled texts into a standalone SessionInfo, which callers keep after the lock is
// released.
SessionInfo SessionManager::info_of_locked(const Record& record) const {
    SessionInfo info;
    info.id = record.id;
    info.updated_at = record.updated_at;
    info.created_at = record.created_at;
    info.title = record.title;
    info.cwd = workspaces_.Get(record.cwd);
    info.model = texts_.Get(record.model);
    info.expert_id = texts_.Get(record.expert_id);
    info.status = texts_.Get(record.status);
    return info;
}

SessionView SessionManager::view_of_locked(const Record& record) const {
    return SessionView{record.id,         record.updated_at,          record.created_at,
                       record.title,      workspaces_.Get(record.cwd), texts_.Get(record.model),
                       texts_.Get(record.expert_id), texts_.Get(record.status)};
}

SessionInfo* SessionManager::find_subagent_locked(const std::string& id) {
    const auto it = subagent_sessions_.find(id);
    return it == subagent_sessions_.end() ? nullptr : &it->second;
}

// Workspaces with the same final folder name share a directory: /a/app and /b/app both map to
// projects/app.
fs::path SessionManager::persisted_transcript_dir(const fs::path& workspace) const {
    return base_dir_ / "projects" / WorkspaceFolderName(workspace);
}

SessionInfo SessionManager::CreateSession(const std::string& title, const fs::path& workspace) {
    std::unique_lock lock(mutex_);
    SessionInfo info;
    info.id = GenerateId();
    info.created_at = info.updated_at = NowMillis();
    info.title = title;
    info.cwd = workspace;
    info.status = "pending";

    // The session becomes visible only once its transcript store and its row
    // exist; otherwise it would be listed now and vanish at the next start.
    auto store = std::make_shared<MessageStore>(persisted_transcript_dir(info.cwd), logger_);
    // If the insert throws, the store made above is dropped, and neither stores_ nor sessions_
    // changes.
    InsertSessionRow(info);
    {
        std::lock_guard stores_lock(stores_mutex_);
        stores_[info.id] = std::move(store);
    }
    add_session_locked(info);
    if (logger_) logger_->info("Created new session: {}", info.id);
    return info;
}

SessionInfo SessionManager::CreateSubagentSession(const std::string& parent_id, const std::string& title,
                                                  const fs::path& directory) {
    std::unique_lock lock(mutex_);
    // The parent is looked up in the cache only, without a staleness check. A missing parent
    // yields a SessionInfo with an empty id, and no row is ever written for a subagent.
    if (sessions_.find(parent_id) == sessions_.end()) {
        if (logger_) logger_->error("Cannot create subagent session: parent session '{}' not found", parent_id);
        return SessionInfo{};
    }
    SessionInfo info;
    info.id = "agent-" + RandomHexString(8);
    info.created_at = info.updated_at = NowMillis();
    info.title = title;
    info.cwd = directory;
    info.status = "running";

    // Subagent transcripts sit under the parent's folder: projects, the workspace folder name, the
    // parent id, then subagents.
    const fs::path transcript_dir =
        base_dir_ / "projects" / WorkspaceFolderName(directory) / parent_id / "subagents";
    auto store = std::make_shared<MessageStore>(transcript_dir, logger_);
    {
        std::lock_guard stores_lock(stores_mutex_);
        stores_[info.id] = std::move(store);
    }
    subagent_sessions_[info.id] = info;
    if (logger_) {
        logger_->info("Created subagent session: {} (parent={}, dir={})", info.id, parent_id,
                      transcript_dir.string());
    }
    return info;
}

std::optional<SessionInfo> SessionManager::GetSession(const std::string& id) {
    {
        std::shared_lock lock(mutex_);
        // Subagents have no row, so they are answered without checking the data version.
        if (const SessionInfo* info = find_subagent_locked(id)) return *info;
        if (!stale_locked()) {
            if (const auto it = sessions_.find(id); it != sessions_.end()) return info_of_locked(it->second);
            return std::nullopt;
        }
    }
    // Another connection has written: the row may have changed or gone.
    std::unique_lock lock(mutex_);
    // Only this one row is reread; synced_version_ keeps its value, so a later listing still
    // reloads the whole table.
    refresh_session_locked(id);
    if (const auto it = sessions_.find(id); it != sessions_.end()) return info_of_locked(it->second);
    if (const SessionInfo* info = find_subagent_locked(id)) return *info;
    return std::nullopt;
}

namespace {

// Most recently updated first, sorting pointers rather than records.
template <typename Map>
auto by_recency(const Map& sessions) {
    // These pointers stay valid only while the caller keeps its lock. std::sort is not stable, so
    // sessions with equal updated_at come out in no fixed order.
    std::vector<const typename Map::mapped_type*> order;
    order.reserve(sessions.size());
    for (const auto& entry : sessions) order.push_back(&entry.second);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });
    return order;
}

}  // namespace

std::vector<SessionInfo> SessionManager::ListSessions() {
    // refresh_if_stale takes and releases its own locks, so a write made by another connection
    // between it and the shared lock below shows up only on the next call.
    refresh_if_stale();
    std::shared_lock lock(mutex_);
    std::vector<SessionInfo> list;
    list.reserve(sessions_.size());
    for (const Record* record : by_recency(sessions_)) list.push_back(info_of_locked(*record));
    return list;
}

void SessionManager::VisitSessions(const std::function<void(const SessionView&)>& visit) {
    refresh_if_stale();
    std::shared_lock lock(mutex_);
    // The visitor runs while mutex_ is held shared, so a call from it into a method here that
    // locks mutex_ exclusively cannot proceed.
    for (const Record* record : by_recency(sessions_)) visit(view_of_locked(*record));
}

void SessionManager::DeleteSession(const std::string& id) {
    std::unique_lock lock(mutex_);
    // Subagent sessions have no row, so deleting one only drops it and its store from memory.
    if (subagent_sessions_.count(id)) {
        {
            std::lock_guard stores_lock(stores_mutex_);
            stores_.erase(id);
        }
        subagent_sessions_.erase(id);
        if (logger_) logger_->info("Deleted subagent session: {}", id);
        return;
    }
    const int64_t now = NowMillis();
    const Database::WriteResult written =
        database_->Write("UPDATE sessions SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                         [&](Database::Binder& binder) {
                             binder.BindInt64(1, now);
                             binder.BindInt64(2, now);
                             binder.BindText(3, id);
                         });
    // Because of the condition deleted_at IS NULL, deleting a session twice changes no rows the
    // second time and is not an error.
    if (!written.ok) throw StorageError("Failed to delete session " + id + ": " + written.error);
    const bool known = sessions_.count(id) > 0;
    forget_session_locked(id);
    // The deletion is logged as done when this write changed the row or the cache still knew the
    // session, for example when another connection had already deleted it.
    if (written.changes > 0 || known) {
        if (logger_) logger_->info("Deleted session: {}", id);
    } else if (logger_) {
        logger_->warn("Cannot delete non-existent session: {}", id);
    }
}

// Writes only the given columns plus updated_at. With fields model and status the SQL is UPDATE
// sessions SET model = ?, status = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL, with the
// values at 1 and 2, the time at 3 and the id at 4. With no fields, only updated_at changes.
template <typename Setter>
bool SessionManager::update_session(const std::string& id, const std::vector<FieldWrite>& fields, Setter&& set) {
    std::unique_lock lock(mutex_);
    const int64_t now = NowMillis();
    // For a subagent, set runs on the in-memory copy and the result is always true.
    if (SessionInfo* info = find_subagent_locked(id)) {
        set(*info);
        info->updated_at = now;
        return true;
    }
    // Only the fields this change is about: whatever else the row holds may
    // have been changed by another context since it was read.
    std::string sql = "UPDATE sessions SET ";
    for (const FieldWrite& field : fields) sql += std::string(field.column) + " = ?, ";
    sql += "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
    const Database::WriteResult written = database_->Write(sql, [&](Database::Binder& binder) {
        int position = 1;
        for (const FieldWrite& field : fields) binder.BindText(position++, field.value);
        binder.BindInt64(position++, now);
        binder.BindText(position, id);
    });
    if (!written.ok) throw StorageError("Failed to store session " + id + ": " + written.error);
    const auto it = sessions_.find(id);
    if (written.changes == 0) {
        // Deleted elsewhere (or never there): it stays deleted.
        if (it != sessions_.end()) forget_session_locked(id);
        return false;
    }
    if (it == sessions_.end()) {
        // Made by another context since this one last listed.
        refresh_session_locked(id);
        return true;
    }
    // Changes are rare next to reads: the record is rebuilt from a full copy.
    SessionInfo info = info_of_locked(it->second);
    set(info);
    info.updated_at = now;
    add_session_locked(std::move(info));
    return true;
}

bool SessionManager::UpdateSessionStatus(const std::string& id, const std::string& status) {
    return update_session(id, {{"status", status}}, [&](SessionInfo& info) { info.status = status; });
}

bool SessionManager::UpdateSessionTitle(const std::string& id, const std::string& title) {
    return update_session(id, {{"title", title}}, [&](SessionInfo& info) { info.title = title; });
}

bool SessionManager::UpdateSession(const std::string& id, const SessionChanges& changes) {
    std::vector<FieldWrite> fields;
    if (changes.model) fields.push_back({"model", *changes.model});
    if (changes.expert_id) fields.push_back({"expert_id", *changes.expert_id});
    if (changes.status) fields.push_back({"status", *changes.status});
    // A change with no field set still stamps updated_at, and the result says whether a live row
    // exists.
    return update_session(id, fields, [&](SessionInfo& info) {
        if (changes.model) info.model = *changes.model;
        if (changes.expert_id) info.expert_id = *changes.expert_id;
        if (changes.status) info.status = *changes.status;
    });
}

// A failed write throws StorageError with the store's message and leaves updated_at unchanged. An
// unknown id only logs, and a missing store just returns. A later reload replaces the in-memory
// updated_at with the stored value.
template <typename Write>
void SessionManager::append_to_session(const std::string& id, Write&& write) {
    std::unique_lock lock(mutex_);
    // The pointer targets an entry in sessions_ or subagent_sessions_; GetMessageStore changes
    // neither map, so it stays valid across that call.
    int64_t* updated_at = nullptr;
    if (const auto it = sessions_.find(id); it != sessions_.end()) {
        updated_at = &it->second.updated_at;
    } else if (SessionInfo* info = find_subagent_locked(id)) {
        updated_at = &info->updated_at;
    }
    if (!updated_at) {
        if (logger_) logger_->error("Session not found: {}", id);
        return;
    }
    auto store = GetMessageStore(id);
    if (!store) return;
    std::string error;
    if (!write(*store, error)) throw StorageError(error);
    // The row is saved with the next status change, not on every message.
    *updated_at = NowMillis();
}

void SessionManager::AppendMessage(const std::string& id, const TranscriptEntry& entry) {
    append_to_session(id, [&](MessageStore& store, std::string& error) { return store.Append(id, entry, &error); });
}

void SessionManager::AppendTextMessage(const std::string& id, const std::string& role, const std::string& text) {
    append_to_session(
        id, [&](MessageStore& store, std::string& error) { return store.AppendText(id, role, text, &error); });
}

std::vector<TranscriptEntry> SessionManager::LoadHistory(const std::string& id, int32_t limit) {
    // Holds mutex_ shared and skips the staleness check, so a session made by another connection
    // since the last reload has no store and gives an empty history.
    std::shared_lock lock(mutex_);
    auto store = GetMessageStore(id);
    if (!store) return {};
    return store->LoadHistory(id, limit);
}

void SessionManager::ForEachTranscriptLine(const std::string& id,
                                           const std::function<bool(std::string_view)>& on_line) {
    std::shared_lock lock(mutex_);
    auto store = GetMessageStore(id);
    // As in LoadHistory, an id without a store makes this do nothing.
    if (store) store->ForEachTranscriptLine(id, on_line);
}

// A store is made on first use for a cached session and kept in stores_, and an id found in
// neither map gives nullptr. stores_mutex_ guards the map because callers such as LoadHistory hold
// mutex_ only shared while a store may be added here.
std::shared_ptr<MessageStore> SessionManager::GetMessageStore(const std::string& id) {
    std::lock_guard stores_lock(stores_mutex_);
    if (auto it = stores_.find(id); it != stores_.end()) return it->second;
    auto session = sessions_.find(id);
    if (session == sessions_.end()) return nullptr;
    auto store = std::make_shared<MessageStore>(persisted_transcript_dir(workspaces_.Get(session->second.cwd)), logger_);
    stores_[id] = store;
    return store;
}

}  // namespace orvex
