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

void SessionManager::LoadSessionsFromDatabase() {
    // Rows go straight into the map; transcript stores are made when a
    // session is first used, so start-up touches no transcript.
    std::unique_lock lock(mutex_);
    database_->Query(kSelectLiveSessions, [&](sqlite3_stmt* row) {
        std::string id = ColumnText(row, 0);
        // The id names the transcript file: never let a stored row steer it
        // outside the transcript folder.
        if (!IsPlainId(id)) {
            if (logger_) logger_->warn("Skipping session with unusable id: {}", id);
            return true;
        }
        SessionInfo info;
        info.id = std::move(id);
        info.cwd = fs::path(ColumnText(row, 1));
        info.title = ColumnText(row, 2);
        info.status = ColumnText(row, 3);
        if (info.status.empty()) info.status = "pending";
        info.created_at = sqlite3_column_int64(row, 4);
        info.updated_at = sqlite3_column_int64(row, 5);
        info.model = ColumnText(row, 6);
        info.expert_id = ColumnText(row, 7);
        add_session_locked(std::move(info));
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

SessionInfo& SessionManager::add_session_locked(SessionInfo info) {
    sessions_.erase(info.id);
    // The node is made first and keyed by its own record's id afterwards;
    // moving a node in and out of the map never moves the record.
    auto node = sessions_.extract(sessions_.emplace(std::string_view(), std::move(info)).first);
    node.key() = node.mapped().id;
    return sessions_.insert(std::move(node)).position->second;
}

SessionInfo* SessionManager::find_session_locked(const std::string& id) {
    if (auto it = sessions_.find(id); it != sessions_.end()) return &it->second;
    if (auto it = subagent_sessions_.find(id); it != subagent_sessions_.end()) return &it->second;
    return nullptr;
}

fs::path SessionManager::persisted_transcript_dir(const SessionInfo& session) const {
    return base_dir_ / "projects" / WorkspaceFolderName(session.cwd);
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
    auto store = std::make_shared<MessageStore>(persisted_transcript_dir(info), logger_);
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
    if (const SessionInfo* info = find_session_locked(id)) return *info;
    return std::nullopt;
}

std::vector<SessionInfo> SessionManager::ListSessions() {
    std::vector<SessionInfo> list;
    VisitSessions([&](const SessionInfo& info) {
        if (list.empty()) list.reserve(sessions_.size());
        list.push_back(info);
    });
    return list;
}

void SessionManager::VisitSessions(const std::function<void(const SessionInfo&)>& visit) {
    std::shared_lock lock(mutex_);
    // Sort pointers, not records: a session record is several strings and a path.
    std::vector<const SessionInfo*> order;
    order.reserve(sessions_.size());
    for (const auto& [id, info] : sessions_) order.push_back(&info);
    std::sort(order.begin(), order.end(),
              [](const SessionInfo* a, const SessionInfo* b) { return a->updated_at > b->updated_at; });
    for (const SessionInfo* info : order) visit(*info);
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
        sessions_.erase(id);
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
    SessionInfo* info = find_session_locked(id);
    if (!info) return;
    set(*info);
    info->updated_at = NowMillis();
    if (sessions_.count(id)) SaveSessionToDatabase(*info);
}

void SessionManager::UpdateSessionStatus(const std::string& id, const std::string& status) {
    update_session(id, [&](SessionInfo& info) { info.status = status; });
}

void SessionManager::UpdateSessionTitle(const std::string& id, const std::string& title) {
    update_session(id, [&](SessionInfo& info) { info.title = title; });
}

void SessionManager::UpdateSessionModel(const std::string& id, const std::string& model) {
    update_session(id, [&](SessionInfo& info) { info.model = model; });
}

void SessionManager::UpdateSessionExpertId(const std::string& id, const std::string& expert_id) {
    update_session(id, [&](SessionInfo& info) { info.expert_id = expert_id; });
}

template <typename Write>
void SessionManager::append_to_session(const std::string& id, Write&& write) {
    std::unique_lock lock(mutex_);
    SessionInfo* info = find_session_locked(id);
    if (!info) {
        if (logger_) logger_->error("Session not found: {}", id);
        return;
    }
    auto store = GetMessageStore(id);
    // The row is saved with the next status change, not on every message.
    if (store && write(*store)) info->updated_at = NowMillis();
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
    auto store = std::make_shared<MessageStore>(persisted_transcript_dir(session->second), logger_);
    stores_[id] = store;
    return store;
}

}  // namespace orvex
