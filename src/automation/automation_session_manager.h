// Which sessions automation runs created: a map from session id to
// automation id, kept in memory and in the `automation_runs` table, and the
// listing of those sessions for the host.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automation/session_automation_index.h"
#include "core/database.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/session_manager.h"

namespace orvex {

// One session of an automation run as listed for the host.
struct AutomationSessionInfo : SessionInfo {
    std::string automation_id;
};

// A set of texts that std::string_view keys can search.
struct TextViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextViewSet = std::unordered_set<std::string, TextViewHash, std::equal_to<>>;

// The same, as views into one result row (valid during the visit only).
// `automation_id` views the manager's own copy, one per automation, so rows
// of one automation share its data pointer.
struct AutomationSessionRow {
    std::string_view id;
    int64_t updated_at = 0;
    int64_t created_at = 0;
    std::string_view title;
    std::string_view cwd;
    std::string_view status;
    std::string_view model;
    std::string_view expert_id;
    std::string_view automation_id;
};

class AutomationSessionManager {
  public:
    // Creates `automation_runs` when missing, loads the runs of live
    // automations and marks every run's session still "working" as "failed"
    // (the process ended during the run), removed automations' runs included. Throws std::runtime_error "Failed to
    // initialize automation_runs table" when the table cannot be created.
    // `reads` splits the scans of the runs and sessions tables.
    AutomationSessionManager(Logger logger, std::shared_ptr<Database> database,
                             std::shared_ptr<SessionManager> sessions, Database::ParallelReads reads = {});
    AutomationSessionManager(const AutomationSessionManager&) = delete;
    AutomationSessionManager& operator=(const AutomationSessionManager&) = delete;

    // Records that the run of `automation_id` created `session_id` (called on
    // the run's thread right after the session exists). Throws StorageError,
    // recording nothing, when the row cannot be written.
    void RecordAutomationRun(const std::string& session_id, const std::string& automation_id);
    // Takes in the runs other contexts and processes have recorded, and
    // forgets the sessions of automations they removed, once another
    // connection has committed. Call before a listing asks about sessions.
    void Refresh();
    // The automation that created the session, or the empty string.
    std::string GetAutomationIdForSession(const std::string& session_id) const;
    // Whether GetAutomationIdForSession would name an automation, without the copy.
    bool IsAutomationSession(std::string_view session_id) const;
    // Sessions currently mapped to an automation.
    size_t SessionCount() const;
    // Forgets every session of the automation (its rows stay); the count.
    size_t RemoveSessionsOfAutomation(const std::string& automation_id);
    // Live sessions of live automations' runs, in the database's order.
    std::vector<AutomationSessionInfo> ListAutomationSessions() const;
    // The same rows without copying them, for listings of many sessions,
    // read in up to VisitRanges() rowid ranges at once: `visit` gets each
    // row with its range's number, on that range's thread (see
    // Database::ScanInRanges), under the manager's shared lock. It must not
    // record runs nor wait for another thread.
    void VisitAutomationSessions(const std::function<void(size_t range, const AutomationSessionRow&)>& visit) const;
    size_t VisitRanges() const { return std::max<size_t>(reads_.ranges, 1); }

    const Logger& logger() const { return logger_; }
    const std::shared_ptr<SessionManager>& session_manager() const { return sessions_; }
    const std::shared_ptr<Database>& database() const { return database_; }

  private:
    void LoadAutomationRunsFromDatabase();
    void SaveAutomationRunToDatabase(const std::string& session_id, const std::string& automation_id);
    // The ids of the live automations; false when they cannot be read.
    bool read_live_automations(TextViewSet& live);

    Logger logger_;
    std::shared_ptr<Database> database_;
    std::shared_ptr<SessionManager> sessions_;
    const Database::ParallelReads reads_;
    mutable SharedMutex mutex_;
    // Session id -> automation id; hundreds of thousands of runs name a
    // handful of automations, so each id is kept once.
    SessionAutomationIndex session_automations_ GUARDED_BY(mutex_);
    // Automations whose sessions were dropped (removed here or elsewhere).
    TextViewSet dropped_automations_ GUARDED_BY(mutex_);
    // What the last load or refresh saw: the last run row and the
    // database's data version.
    int64_t last_run_rowid_ GUARDED_BY(mutex_) = 0;
    int64_t synced_version_ GUARDED_BY(mutex_) = -1;
};

}  // namespace orvex
