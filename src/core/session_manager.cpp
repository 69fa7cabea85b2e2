#include "core/session_manager.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "core/database.h"
#include "core/utils.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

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

constexpr const char* kUpsertSession = R"(INSERT INTO sessions (id, cwd, title, status, created_at, updated_at, deleted_at, model, expert_id)
VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?)
ON CONFLICT(id) DO UPDATE SET
    cwd = excluded.cwd,
    title = excluded.title,
    status = excluded.status,
    created_at = excluded.created_at,
    updated_at = excluded.updated_at,
    deleted_at = NULL,
    model = excluded.model,
    expert_id = excluded.expert_id)";

constexpr const char* kSelectLiveSessions =
    "SELECT id, cwd, title, status, created_at, updated_at, model, expert_id FROM sessions WHERE deleted_at IS NULL";

}  // namespace

SessionManager::SessionManager(Logger logger, std::shared_ptr<Database> database, fs::path base_dir)
    : logger_(std::move(logger)), database_(std::move(database)), base_dir_(std::move(base_dir)) {
    InitSessionsDatabase();
    LoadSessionsFromDatabase();
}

std::string SessionManager::WorkspaceFolderName(const fs::path& workspace) {
    std::string text = workspace.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string name = fs::path(text).lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..") return "default";
    return name;
}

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
    sqlite3_value* value = sqlite3_column_value(row, column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

}  // namespace

void SessionManager::LoadSessionsFromDatabase() {
    // Rows go straight into compact records; transcript stores are made when
    // a session is first used, so start-up touches no transcript.
    std::unique_lock lock(mutex_);
    database_->QueryHoldingConnection(kSelectLiveSessions, [&](sqlite3_stmt* row) {
        Record record;
        record.id = HeldText(row, 0);
        // The id names the transcript file: never let a stored row steer it
        // outside the transcript folder.
        if (!IsPlainId(record.id)) {
            if (logger_) logger_->warn("Skipping session with unusable id: {}", record.id);
            return true;
        }
        record.cwd = workspaces_.Acquire(HeldText(row, 1));
        record.title = HeldText(row, 2);
        const std::string_view status = HeldText(row, 3);
        record.status = texts_.Acquire(status.empty() ? std::string_view("pending") : status);
        record.created_at = sqlite3_value_int64(sqlite3_column_value(row, 4));
        record.updated_at = sqlite3_value_int64(sqlite3_column_value(row, 5));
        record.model = texts_.Acquire(HeldText(row, 6));
        record.expert_id = texts_.Acquire(HeldText(row, 7));
        add_record_locked(std::move(record));
        return true;
    });
    if (logger_) logger_->info("Loaded {} sessions from SQLite", sessions_.size());
}

bool SessionManager::SaveSessionToDatabase(const SessionInfo& session) {
    return database_->ExecutePrepared(kUpsertSession, [&](Database::Binder& binder) {
        binder.BindText(1, session.id);
        binder.BindText(2, session.cwd.string());
        binder.BindText(3, session.title);
        binder.BindText(4, session.status);
        binder.BindInt64(5, session.created_at);
        binder.BindInt64(6, session.updated_at);
        binder.BindText(7, session.model);
        binder.BindText(8, session.expert_id);
    });
}

void SessionManager::SoftDeleteSessionInDatabase(const std::string& id, int64_t time) {
    database_->ExecutePrepared("UPDATE sessions SET deleted_at = ?, updated_at = ? WHERE id = ?",
                               [&](Database::Binder& binder) {
                                   binder.BindInt64(1, time);
                                   binder.BindInt64(2, time);
                                   binder.BindText(3, id);
                               });
}

void SessionManager::add_record_locked(Record record) {
    erase_session_locked(record.id);
    // The node is made first and keyed by its own record's id afterwards;
    // moving a node in and out of the map never moves the record.
    auto node = sessions_.extract(sessions_.emplace(std::string_view(), std::move(record)).first);
    node.key() = node.mapped().id;
    sessions_.insert(std::move(node));
}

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
    if (!SaveSessionToDatabase(info)) throw std::runtime_error("Failed to save session: " + info.id);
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
    std::shared_lock lock(mutex_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) return info_of_locked(it->second);
    if (const SessionInfo* info = find_subagent_locked(id)) return *info;
    return std::nullopt;
}

namespace {

// Most recently updated first, sorting pointers rather than records.
template <typename Map>
auto by_recency(const Map& sessions) {
    std::vector<const typename Map::mapped_type*> order;
    order.reserve(sessions.size());
    for (const auto& entry : sessions) order.push_back(&entry.second);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });
    return order;
}

}  // namespace

std::vector<SessionInfo> SessionManager::ListSessions() {
    std::shared_lock lock(mutex_);
    std::vector<SessionInfo> list;
    list.reserve(sessions_.size());
    for (const Record* record : by_recency(sessions_)) list.push_back(info_of_locked(*record));
    return list;
}

void SessionManager::VisitSessions(const std::function<void(const SessionView&)>& visit) {
    std::shared_lock lock(mutex_);
    for (const Record* record : by_recency(sessions_)) visit(view_of_locked(*record));
}

void SessionManager::DeleteSession(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto drop_store = [&] {
        std::lock_guard stores_lock(stores_mutex_);
        stores_.erase(id);
    };
    if (sessions_.count(id)) {
        drop_store();
        SoftDeleteSessionInDatabase(id, NowMillis());
        erase_session_locked(id);
        if (logger_) logger_->info("Deleted session: {}", id);
    } else if (subagent_sessions_.count(id)) {
        drop_store();
        subagent_sessions_.erase(id);
        if (logger_) logger_->info("Deleted subagent session: {}", id);
    } else if (logger_) {
        logger_->warn("Cannot delete non-existent session: {}", id);
    }
}

template <typename Setter>
void SessionManager::update_session(const std::string& id, Setter&& set) {
    std::unique_lock lock(mutex_);
    if (SessionInfo* info = find_subagent_locked(id)) {
        set(*info);
        info->updated_at = NowMillis();
        return;
    }
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // Changes are rare next to reads: the record is rebuilt from a full copy.
    SessionInfo info = info_of_locked(it->second);
    set(info);
    info.updated_at = NowMillis();
    SaveSessionToDatabase(info);
    add_session_locked(std::move(info));
}

void SessionManager::UpdateSessionStatus(const std::string& id, const std::string& status) {
    update_session(id, [&](SessionInfo& info) { info.status = status; });
}

void SessionManager::UpdateSessionTitle(const std::string& id, const std::string& title) {
    update_session(id, [&](SessionInfo& info) { info.title = title; });
}

void SessionManager::UpdateSession(const std::string& id, const SessionChanges& changes) {
    update_session(id, [&](SessionInfo& info) {
        if (changes.model) info.model = *changes.model;
        if (changes.expert_id) info.expert_id = *changes.expert_id;
        if (changes.status) info.status = *changes.status;
    });
}

template <typename Write>
void SessionManager::append_to_session(const std::string& id, Write&& write) {
    std::unique_lock lock(mutex_);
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
    // The row is saved with the next status change, not on every message.
    if (store && write(*store)) *updated_at = NowMillis();
}

void SessionManager::AppendMessage(const std::string& id, const TranscriptEntry& entry) {
    append_to_session(id, [&](MessageStore& store) { return store.Append(id, entry); });
}

void SessionManager::AppendTextMessage(const std::string& id, const std::string& role, const std::string& text) {
    append_to_session(id, [&](MessageStore& store) { return store.AppendText(id, role, text); });
}

std::vector<TranscriptEntry> SessionManager::LoadHistory(const std::string& id, int32_t limit) {
    std::shared_lock lock(mutex_);
    auto store = GetMessageStore(id);
    if (!store) return {};
    return store->LoadHistory(id, limit);
}

void SessionManager::ForEachTranscriptLine(const std::string& id,
                                           const std::function<bool(std::string_view)>& on_line) {
    std::shared_lock lock(mutex_);
    auto store = GetMessageStore(id);
    if (store) store->ForEachTranscriptLine(id, on_line);
}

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
