#include "automation/automation_session_manager.h"

#include <sqlite3.h>

#include <iterator>
#include <mutex>
#include <stdexcept>

#include "automation/automation_scheduler.h"
#include "core/database.h"
#include "core/storage_error.h"
#include "core/utils.h"

namespace orvex {

AutomationSessionManager::AutomationSessionManager(Logger logger, std::shared_ptr<Database> database,
                                                   std::shared_ptr<SessionManager> sessions,
                                                   Database::ParallelReads reads)
    : logger_(std::move(logger)), database_(std::move(database)), sessions_(std::move(sessions)), reads_(reads) {
    const bool created = database_ &&
                         database_->Execute(
                             "CREATE TABLE IF NOT EXISTS automation_runs ("
                             "thread_id TEXT PRIMARY KEY, "
                             "automation_id TEXT NOT NULL, "
                             "session_id TEXT NOT NULL, "
                             "created_at INTEGER NOT NULL, "
                             "updated_at INTEGER NOT NULL)") &&
                         // The session listing joins on it.
                         database_->Execute(
                             "CREATE INDEX IF NOT EXISTS idx_automation_runs_session_id "
                             "ON automation_runs (session_id)");
    if (!created) throw std::runtime_error("Failed to initialize automation_runs table");
    // Start-up looks for interrupted runs among the sessions still "working":
    // a handful among possibly hundreds of thousands. Best effort: without
    // the index the query scans the table.
    if (sessions_) {
        database_->Execute(
            "CREATE INDEX IF NOT EXISTS idx_sessions_working ON sessions (id) "
            "WHERE status = 'working' AND deleted_at IS NULL");
    }
    LoadAutomationRunsFromDatabase();
}

namespace {

std::string_view TextView(sqlite3_stmt* row, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string_view();
}

// The same for a query run with the connection held, where the column's
// value may be read without taking the connection's lock once more.
std::string_view HeldTextView(sqlite3_stmt* row, int column) {
    sqlite3_value* value = sqlite3_column_value(row, column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

int64_t HeldInt64(sqlite3_stmt* row, int column) { return sqlite3_value_int64(sqlite3_column_value(row, column)); }

}  // namespace

bool AutomationSessionManager::read_live_automations(TextViewSet& live) {
    // On a fresh database the scheduler has not created its table yet, and
    // no run can belong to a live automation.
    bool have_automations = false;
    if (!database_->Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'automations'",
                          [&](sqlite3_stmt*) {
                              have_automations = true;
                              return false;
                          })) {
        return false;
    }
    if (!have_automations) return true;
    return database_->Query("SELECT id FROM automations WHERE deleted_at IS NULL", [&](sqlite3_stmt* row) {
        live.emplace(TextView(row, 0));
        return true;
    });
}

// The runs of live automations: the inner join of `automation_runs` with the
// live rows of `automations`, done here against the handful of automation
// ids, which costs far less than one index search per run.
void AutomationSessionManager::LoadAutomationRunsFromDatabase() {
    const std::optional<int64_t> version = database_->DataVersion();
    TextViewSet live;
    read_live_automations(live);
    // Rows are never deleted, so the last rowid is the row count without a
    // scan, and the runs recorded later are the rows after it.
    int64_t last_rowid = 0;
    database_->Query("SELECT MAX(rowid) FROM automation_runs", [&](sqlite3_stmt* row) {
        last_rowid = sqlite3_column_int64(row, 0);
        return false;
    });
    {
        WriterLock lock(mutex_);
        last_run_rowid_ = last_rowid;
        synced_version_ = version.value_or(-1);
    }
    if (!live.empty()) {
        const size_t runs = static_cast<size_t>(last_rowid);
        // The live automations' slots by id, fixed before the ranges' threads
        // look them up.
        std::unordered_map<std::string_view, uint32_t, TextViewHash, std::equal_to<>> slots;
        {
            WriterLock lock(mutex_);
            session_automations_.Reserve(runs);
            for (const std::string& id : live) slots.emplace(id, session_automations_.AutomationSlot(id));
        }
        // Each range's runs in a batch of its own, appended in range order so
        // that a later run of a session still replaces an earlier one.
        std::vector<SessionAutomationIndex::Batch> batches(VisitRanges());
        database_->ScanInRanges(
            {"automation_runs", "automation_id, session_id", "rowid <= " + std::to_string(last_rowid), reads_},
            [&](size_t range, sqlite3_stmt* row) {
                const auto slot = slots.find(HeldTextView(row, 0));
                if (slot != slots.end()) batches[range].Add(HeldTextView(row, 1), slot->second);
            });
        WriterLock lock(mutex_);
        session_automations_.Append(batches);
        session_automations_.FinishAppends();
    }
    // Sessions a run left "working" when the process ended. Runs of removed
    // automations count too: they are not mapped above, yet nothing else
    // would ever end their sessions. The table names the candidates; the
    // session manager has the final word.
    if (sessions_) {
        std::vector<std::string> working;
        database_->Query(
            "SELECT s.id FROM sessions s WHERE s.status = 'working' AND s.deleted_at IS NULL "
            "AND EXISTS (SELECT 1 FROM automation_runs ar WHERE ar.session_id = s.id)",
            [&](sqlite3_stmt* row) {
                working.emplace_back(TextView(row, 0));
                return true;
            });
        for (const std::string& session_id : working) {
            const auto session = sessions_->GetSession(session_id);
            if (!session || session->status != "working") continue;
            if (logger_) {
                logger_->warn("Automation session {} was still working after restart; marking as failed", session_id);
            }
            try {
                sessions_->UpdateSessionStatus(session_id, "failed");
            } catch (const StorageError& e) {
                // Tried again at the next start.
                if (logger_) logger_->warn("{}", e.what());
            }
        }
    }
    ReaderLock lock(mutex_);
    if (logger_) logger_->info("Loaded {} automation-run mappings", session_automations_.size());
}

void AutomationSessionManager::RecordAutomationRun(const std::string& session_id, const std::string& automation_id) {
    // The row first: a run only memory knows of passes for an ordinary
    // session after a restart.
    SaveAutomationRunToDatabase(session_id, automation_id);
    {
        WriterLock lock(mutex_);
        session_automations_.Set(session_id, automation_id);
    }
    // Lets the scheduler stop this run's session when it is stopped.
    AutomationScheduler::NoteRunSession(session_id);
}

void AutomationSessionManager::SaveAutomationRunToDatabase(const std::string& session_id,
                                                           const std::string& automation_id) {
    const int64_t now = NowMillis();
    const std::string thread_id = "run-" + RandomHexString(16);
    const Database::WriteResult written = database_->Write(
        "INSERT INTO automation_runs (thread_id, automation_id, session_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(thread_id) DO UPDATE SET automation_id = excluded.automation_id, "
        "session_id = excluded.session_id, updated_at = excluded.updated_at",
        [&](Database::Binder& b) {
            b.BindText(1, thread_id);
            b.BindText(2, automation_id);
            b.BindText(3, session_id);
            b.BindInt64(4, now);
            b.BindInt64(5, now);
        });
    if (!written.ok) {
        throw StorageError("Failed to record the run of automation " + automation_id + ": " + written.error);
    }
}

void AutomationSessionManager::Refresh() {
    const std::optional<int64_t> version = database_->DataVersion();
    {
        ReaderLock lock(mutex_);
        if (version && *version == synced_version_) return;
    }
    TextViewSet live;
    if (!version || !read_live_automations(live)) return;  // the last known state stands
    WriterLock lock(mutex_);
    struct Run {
        std::string session_id;
        std::string automation_id;
    };
    std::vector<Run> runs;
    const int64_t after = last_run_rowid_;
    int64_t last_rowid = after;
    const bool read = database_->Query(
        "SELECT rowid, automation_id, session_id FROM automation_runs WHERE rowid > ? ORDER BY rowid",
        [&](Database::Binder& b) { b.BindInt64(1, after); },
        [&](sqlite3_stmt* row) {
            last_rowid = sqlite3_column_int64(row, 0);
            runs.push_back(Run{std::string(TextView(row, 2)), std::string(TextView(row, 1))});
            return true;
        });
    if (!read) return;
    // Automations removed elsewhere: their sessions are ordinary ones now.
    const std::vector<std::string> mapped = session_automations_.Automations();
    for (const std::string& id : mapped) {
        if (live.count(id) || !dropped_automations_.insert(id).second) continue;
        session_automations_.RemoveAutomation(id);
    }
    for (const Run& run : runs) {
        if (live.count(run.automation_id)) session_automations_.Set(run.session_id, run.automation_id);
    }
    last_run_rowid_ = last_rowid;
    synced_version_ = *version;
}

std::string AutomationSessionManager::GetAutomationIdForSession(const std::string& session_id) const {
    ReaderLock lock(mutex_);
    return std::string(session_automations_.Find(session_id));
}

bool AutomationSessionManager::IsAutomationSession(std::string_view session_id) const {
    ReaderLock lock(mutex_);
    return !session_automations_.Find(session_id).empty();
}

size_t AutomationSessionManager::SessionCount() const {
    ReaderLock lock(mutex_);
    return session_automations_.size();
}

size_t AutomationSessionManager::RemoveSessionsOfAutomation(const std::string& automation_id) {
    WriterLock lock(mutex_);
    dropped_automations_.insert(automation_id);
    const size_t removed = session_automations_.RemoveAutomation(automation_id);
    if (logger_) logger_->info("Deleted automation {} from memory, {} session(s) removed", automation_id, removed);
    return removed;
}

// One pass over the live sessions, each looked up in the run map: joining
// every run row with its session and automation through their indexes costs
// several times as much with hundreds of thousands of runs. The map holds
// exactly the runs of live automations (soft-deleted ones are dropped at load
// and on removal).
void AutomationSessionManager::VisitAutomationSessions(
    const std::function<void(size_t range, const AutomationSessionRow&)>& visit) const {
    ReaderLock lock(mutex_);
    if (session_automations_.size() == 0) return;
    // Each range guesses its rows' runs in order from a hint of its own, on
    // a cache line of its own.
    struct alignas(64) Hint {
        uint32_t next = 0;
    };
    std::vector<Hint> hints(VisitRanges());
    database_->ScanInRanges(
        {"sessions", "id, updated_at, created_at, title, cwd, status, model, expert_id", "deleted_at IS NULL", reads_},
        [&](size_t range, sqlite3_stmt* row) {
            mutex_.AssertHeld();  // by the calling thread, shared, until every range is read
            AutomationSessionRow info;
            info.id = HeldTextView(row, 0);
            info.automation_id = session_automations_.FindInOrder(info.id, hints[range].next);
            if (info.automation_id.empty()) return;
            info.updated_at = HeldInt64(row, 1);
            info.created_at = HeldInt64(row, 2);
            info.title = HeldTextView(row, 3);
            info.cwd = HeldTextView(row, 4);
            info.status = HeldTextView(row, 5);
            info.model = HeldTextView(row, 6);
            info.expert_id = HeldTextView(row, 7);
            visit(range, info);
        });
}

std::vector<AutomationSessionInfo> AutomationSessionManager::ListAutomationSessions() const {
    std::vector<std::vector<AutomationSessionInfo>> ranges(VisitRanges());
    VisitAutomationSessions([&](size_t range, const AutomationSessionRow& row) {
        AutomationSessionInfo info;
        info.id = row.id;
        info.updated_at = row.updated_at;
        info.created_at = row.created_at;
        info.title = row.title;
        info.cwd = std::filesystem::path(std::string(row.cwd));
        info.status = row.status;
        info.model = row.model;
        info.expert_id = row.expert_id;
        info.automation_id = row.automation_id;
        ranges[range].push_back(std::move(info));
    });
    std::vector<AutomationSessionInfo> listed = std::move(ranges[0]);
    for (size_t i = 1; i < ranges.size(); ++i) {
        std::move(ranges[i].begin(), ranges[i].end(), std::back_inserter(listed));
    }
    return listed;
}

}  // namespace orvex
