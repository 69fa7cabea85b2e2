/*
 * Keeps automation jobs in a SQLite "automations" table mirrored in jobs_, and runs each active
 * job's prompt through a callback when its cron time comes. A loop thread started by Start reloads
 * the table whenever its data version changes, collects due jobs, and claims them in one
 * conditional UPDATE. A job is won only if its stored next run still matches what was read, and
 * the winners run on up to 64 worker threads. Add, update, remove and lookups take mutex_, refresh
 * from the table, and wake the loop. Stop wakes the loop, asks the run stopper to end the sessions
 * runs recorded through NoteRunSession, and joins the thread; Start and Stop refuse the
 * scheduler's own threads.
 */
#include "automation/automation_scheduler.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "automation/cron_expression.h"
#include "core/database.h"
#include "core/json_util.h"
#include "core/storage_error.h"
#include "core/text_encoding.h"
#include "core/utils.h"

namespace orvex {

// One run in flight: the sessions it created, so Stop can end them.
struct AutomationRunSlot {
    // Filled by NoteRunSession on the worker carrying the run and read by Stop, both under
    // runs_mutex_.
    std::vector<std::string> sessions;
};

namespace {

using Clock = AutomationScheduler::Clock;

// More due jobs than this in one pass start as earlier runs end.
constexpr size_t kMaxParallelRuns = 64;
// How long an idle scheduler goes without looking for jobs that other
// contexts or processes added or changed.
constexpr auto kForeignChangePoll = std::chrono::seconds(2);
// Stored times beyond this are clamped (system_clock counts nanoseconds in
// 64 bits, which ends in 2262).
constexpr int64_t kMaxStoredMillis = 9'000'000'000'000;

// Which scheduler this thread works for: its loop thread or one of its run
// workers, and the run the worker is carrying.
struct ThreadRole {
    // owner is set on the loop thread and its workers; run is set only on a worker while it
    // carries a run.
    AutomationScheduler* owner = nullptr;
    AutomationRunSlot* run = nullptr;
};
// thread_local, so NoteRunSession and on_own_thread can tell which scheduler and which run the
// calling thread belongs to without being handed either.
thread_local ThreadRole tls_role;

int64_t to_millis(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Not positive means never.
Clock::time_point from_millis(int64_t ms) {
    // Zero or negative gives the epoch, meaning never. Larger values are clamped to
    // kMaxStoredMillis so the conversion to Clock::duration cannot overflow.
    if (ms <= 0) return Clock::time_point{};
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(std::min(ms, kMaxStoredMillis))));
}

// For example 1000 gives "automation-1000".
std::string automation_id(int64_t ms) { return "automation-" + std::to_string(ms); }

// Used when Start or Stop would otherwise wait on the very thread calling them.
std::system_error deadlock_error(const char* what) {
    return std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), what);
}

constexpr const char* kCreateAutomationsTable =
    "CREATE TABLE IF NOT EXISTS automations ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "prompt TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "schedule TEXT NOT NULL, "
    "next_run_at INTEGER, "
    "last_run_at INTEGER, "
    "cwd TEXT NOT NULL DEFAULT '', "
    "model TEXT, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, "
    "deleted_at INTEGER)";

constexpr const char* kSelectLiveJobs =
    "SELECT id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, model, created_at, updated_at "
    "FROM automations WHERE deleted_at IS NULL";

// A job's next run as the table holds it, in the form memory keeps it:
// NULL and times before 1970 are 0.
constexpr const char* kStoredNextRun = "MAX(IFNULL(automations.next_run_at, 0), 0)";

// One column of an update with its value.
struct ColumnWrite {
    // When text is set the value is bound as text; otherwise number is bound as an integer.
    const char* column;
    std::optional<std::string> text;
    int64_t number = 0;
};

}  // namespace

// A prompt of up to 40 bytes is returned whole. Longer ones are cut at 40 bytes, moved back so a
// UTF-8 character is not split. With a 3-byte character at bytes 39 to 41, byte 40 is a
// continuation byte, so the cut moves to 39 and stops there because byte 39 is the lead byte. The
// result is 39 bytes.
std::string DefaultAutomationName(const std::string& prompt) {
    constexpr size_t kMaxBytes = 40;
    if (prompt.size() <= kMaxBytes) return prompt;
    size_t cut = kMaxBytes;
    // Back off while the first byte left out continues a character.
    while (cut > 0 && (static_cast<unsigned char>(prompt[cut]) & 0xC0) == 0x80) --cut;
    return prompt.substr(0, cut);
}

// Creates the table if missing and throws when that or the database is unavailable. It records the
// current data version (-1 when unreadable) before loading, so refresh_locked reloads only after a
// later change.
AutomationScheduler::AutomationScheduler(Logger logger, std::shared_ptr<Database> db, AutomationJobCallback callback)
    : logger_(std::move(logger)), db_(std::move(db)), callback_(std::move(callback)) {
    if (!db_ || !db_->Execute(kCreateAutomationsTable)) {
        throw std::runtime_error("Failed to initialize AutomationScheduler SQLite database");
    }
    MutexLock lock(mutex_);
    synced_version_ = db_->DataVersion().value_or(-1);
    LoadJobsFromDatabase();
    if (logger_) logger_->info("Loaded {} automations from SQLite store", jobs_.size());
}

// Stop only throws when called on the scheduler's own thread, and the destructor logs that instead
// of letting it escape.
AutomationScheduler::~AutomationScheduler() {
    try {
        Stop();
    } catch (const std::exception& e) {
        // Only reachable by destroying the scheduler from inside its own run;
        // the joinable thread then ends the process.
        if (logger_) logger_->error("Automation scheduler destroyed from its own thread: {}", e.what());
    }
}

// ---- jobs ---------------------------------------------------------------

std::string AutomationScheduler::normalize_cron_expression(const std::string& text) {
    return SplitCronFields(text).size() == 5 ? "0 " + text : text;
}

// Asks the parsed expression for the next whole second after t, with the fraction of a second
// dropped. An unparsable schedule, no next time, or a time past kMaxStoredMillis/1000 seconds
// yields t plus one hour, so a broken job retries hourly rather than spinning.
Clock::time_point AutomationScheduler::compute_next_run(const std::string& schedule, Clock::time_point t) const {
    const auto fallback = t + std::chrono::hours(1);
    std::optional<int64_t> next;
    try {
        const CronExpression expr = CronExpression::Parse(normalize_cron_expression(schedule));
        next = expr.NextAfter(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    } catch (const CronParseError& e) {
        // The schedule may be the model's (the Automation tool).
        if (logger_) {
            logger_->error("Invalid cron expression '{}': {}", EscapedForLog(schedule), EscapedForLog(e.what()));
        }
        return fallback;
    }
    if (!next || *next > kMaxStoredMillis / 1000) return fallback;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*next)));
}

// An exact id wins. Otherwise the id selects a job only if it is a proper prefix of exactly one
// job's id. With "automation-1000" and "automation-1001", "automation-100" matches both and finds
// nothing. Callers reject an empty id first, since it is a prefix of every id.
std::optional<size_t> AutomationScheduler::find_job_locked(const std::string& id) const {
    std::optional<size_t> candidate;
    size_t candidates = 0;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        const std::string& job_id = jobs_[i].id;
        if (job_id == id) return i;
        if (job_id.size() > id.size() && job_id.compare(0, id.size(), id) == 0) {
            candidate = i;
            ++candidates;
        }
    }
    if (candidates == 1) return candidate;
    return std::nullopt;
}

// wake_ is set under mutex_ before notifying, so a loop that has not yet started waiting still
// sees it in its predicate.
void AutomationScheduler::wake() {
    {
        MutexLock lock(mutex_);
        wake_ = true;
    }
    cv_.NotifyAll();
}

// The next run is computed before locking. The id starts from the current millisecond, skips ids
// this scheduler has seen, and is retried when the insert finds the id already in the table. For
// example, with 1000 seen, 1001 is tried; if another process holds 1001, it joins used_ids_ and
// 1002 follows. A storage error throws and the job is not added.
std::string AutomationScheduler::AddJob(const std::string& name, const std::string& schedule,
                                        const std::string& prompt, const std::string& model,
                                        const std::string& workspace_dir) {
    const auto now = Clock::now();
    const int64_t now_ms = to_millis(now);
    AutomationJob job;
    job.name = name;
    job.schedule = schedule;
    job.prompt = prompt;
    job.model = model;
    job.cwd = std::filesystem::path(workspace_dir);
    job.status = "active";
    job.next_run_at = compute_next_run(schedule, now);
    job.created_at = now_ms;
    job.updated_at = now_ms;
    {
        MutexLock lock(mutex_);
        // Ids known here are passed by at once; the table has the last word,
        // since other contexts add jobs of their own.
        int64_t ms = now_ms;
        do {
            while (used_ids_.count(automation_id(ms))) ++ms;
            job.id = automation_id(ms);
        } while (!insert_job_locked(job));
        jobs_.push_back(job);
        wake_ = true;
    }
    cv_.NotifyAll();
    if (logger_) {
        logger_->info("Added automation '{}' ({}): {}", EscapedForLog(job.name), job.id, EscapedForLog(job.schedule));
    }
    return job.id;
}

// Soft-deletes by setting deleted_at, so the row and its id remain and LoadJobsFromDatabase keeps
// that id out of reuse. Refreshing first lets a prefix resolve against the table's current jobs.
// On a storage error it throws with jobs_ untouched.
bool AutomationScheduler::RemoveJob(const std::string& id) {
    if (id.empty()) return false;
    {
        MutexLock lock(mutex_);
        refresh_locked();
        const auto index = find_job_locked(id);
        if (!index) return false;
        const std::string job_id = jobs_[*index].id;
        const int64_t now_ms = NowMillis();
        const Database::WriteResult written =
            db_->Write("UPDATE automations SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                       [&](Database::Binder& b) {
                           b.BindInt64(1, now_ms);
                           b.BindInt64(2, now_ms);
                           b.BindText(3, job_id);
                       });
        if (!written.ok) throw StorageError("Failed to remove automation " + job_id + ": " + written.error);
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*index));
        wake_ = true;
        // None changed: another context removed it first.
        if (written.changes == 0) return false;
    }
    cv_.NotifyAll();
    return true;
}

// The UPDATE names only the changed columns plus updated_at. A schedule change, or enabling,
// recomputes next_run_at from now; disabling leaves it as it was. For example, a new name with
// enabled true gives "UPDATE automations SET name = ?, status = ?, next_run_at = ?, updated_at = ?
// WHERE id = ? AND deleted_at IS NULL".
bool AutomationScheduler::UpdateJob(const std::string& id, const AutomationJobChanges& changes) {
    if (id.empty()) return false;
    std::string job_id;
    {
        MutexLock lock(mutex_);
        refresh_locked();
        const auto index = find_job_locked(id);
        if (!index) return false;
        // Only the fields changed here are written: another context may
        // have changed the others since they were read.
        AutomationJob job = jobs_[*index];
        std::vector<ColumnWrite> writes;
        const auto now = Clock::now();
        bool next_run_changed = false;
        if (changes.name) {
            job.name = *changes.name;
            writes.push_back({"name", job.name});
        }
        if (changes.schedule) {
            job.schedule = *changes.schedule;
            job.next_run_at = compute_next_run(job.schedule, now);
            writes.push_back({"schedule", job.schedule});
            next_run_changed = true;
        }
        if (changes.prompt) {
            job.prompt = *changes.prompt;
            writes.push_back({"prompt", job.prompt});
        }
        if (changes.model) {
            job.model = *changes.model;
            writes.push_back({"model", job.model});
        }
        if (changes.workspace_dir) {
            job.cwd = std::filesystem::path(*changes.workspace_dir);
            writes.push_back({"cwd", job.cwd.string()});
        }
        if (changes.enabled) {
            job.status = *changes.enabled ? "active" : "inactive";
            writes.push_back({"status", job.status});
            if (*changes.enabled) {
                job.next_run_at = compute_next_run(job.schedule, now);
                next_run_changed = true;
            }
        }
        if (next_run_changed) writes.push_back({"next_run_at", std::nullopt, to_millis(job.next_run_at)});
        job.updated_at = to_millis(now);
        writes.push_back({"updated_at", std::nullopt, job.updated_at});

        std::string sql = "UPDATE automations SET ";
        for (size_t i = 0; i < writes.size(); ++i) sql += std::string(i ? ", " : "") + writes[i].column + " = ?";
        sql += " WHERE id = ? AND deleted_at IS NULL";
        const Database::WriteResult written = db_->Write(sql, [&](Database::Binder& b) {
            int position = 1;
            for (const ColumnWrite& write : writes) {
                if (write.text) {
                    b.BindText(position++, *write.text);
                } else {
                    b.BindInt64(position++, write.number);
                }
            }
            // The id is bound last, after the column values, matching the placeholder in the WHERE
            // clause.
            b.BindText(position, job.id);
        });
        if (!written.ok) throw StorageError("Failed to update automation " + job.id + ": " + written.error);
        if (written.changes == 0) {
            // Removed by another context meanwhile.
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*index));
            return false;
        }
        jobs_[*index] = job;
        job_id = job.id;
        wake_ = true;
    }
    if (logger_) logger_->info("Updated automation '{}'", EscapedForLog(job_id));
    cv_.NotifyAll();
    return true;
}

// Returns a copy taken after a refresh, so callers never hold references into jobs_.
std::vector<AutomationJob> AutomationScheduler::ListJobs() {
    MutexLock lock(mutex_);
    refresh_locked();
    return jobs_;
}

std::optional<AutomationJob> AutomationScheduler::GetJob(const std::string& id) {
    if (id.empty()) return std::nullopt;
    MutexLock lock(mutex_);
    refresh_locked();
    const auto index = find_job_locked(id);
    if (!index) return std::nullopt;
    return jobs_[*index];
}

// ---- storage ------------------------------------------------------------

bool AutomationScheduler::LoadJobsFromDatabase() {
    // Fills a fresh list and replaces jobs_ only when the query succeeds. NULL integer columns
    // read as 0, which from_millis turns into never. used_ids_ keeps every id seen before and
    // gains every row's id, deleted rows included, so AddJob does not pick an id the table still
    // holds. The result of the second query is not checked.
    std::vector<AutomationJob> loaded;
    const bool read = db_->Query(kSelectLiveJobs, [&](sqlite3_stmt* row) {
        AutomationJob job;
        job.id = ColumnText(row, 0);
        job.name = ColumnText(row, 1);
        job.prompt = ColumnText(row, 2);
        job.status = ColumnText(row, 3);
        job.schedule = ColumnText(row, 4);
        job.next_run_at = from_millis(sqlite3_column_int64(row, 5));
        job.last_run_at = from_millis(sqlite3_column_int64(row, 6));
        job.cwd = std::filesystem::path(ColumnText(row, 7));
        job.model = ColumnText(row, 8);
        job.created_at = sqlite3_column_int64(row, 9);
        job.updated_at = sqlite3_column_int64(row, 10);
        loaded.push_back(std::move(job));
        return true;
    });
    if (!read) return false;
    std::unordered_set<std::string> ids = std::move(used_ids_);
    for (const AutomationJob& job : loaded) ids.insert(job.id);
    db_->Query("SELECT id FROM automations", [&](sqlite3_stmt* row) {
        ids.insert(ColumnText(row, 0));
        return true;
    });
    jobs_ = std::move(loaded);
    used_ids_ = std::move(ids);
    return true;
}

// A failed load leaves synced_version_ unchanged, so the next call tries again. Setting
// synced_version_ to -1 forces a reload, since a readable version never equals it.
void AutomationScheduler::refresh_locked() {
    const std::optional<int64_t> version = db_->DataVersion();
    // A table that cannot be read leaves the jobs as last known.
    if (!version || *version == synced_version_) return;
    if (LoadJobsFromDatabase()) synced_version_ = *version;
}

// ON CONFLICT DO NOTHING turns an id clash into a false return instead of a failure. The id joins
// used_ids_ either way, so AddJob moves past it. Any other failure throws StorageError.
bool AutomationScheduler::insert_job_locked(const AutomationJob& job) {
    // A taken id, live or deleted, is left alone: its row is another job's.
    const Database::WriteResult written = db_->Write(
        "INSERT INTO automations (id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, model, "
        "created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL) "
        "ON CONFLICT(id) DO NOTHING",
        [&](Database::Binder& b) {
            b.BindText(1, job.id);
            b.BindText(2, job.name);
            b.BindText(3, job.prompt);
            b.BindText(4, job.status);
            b.BindText(5, job.schedule);
            b.BindInt64(6, to_millis(job.next_run_at));
            b.BindInt64(7, to_millis(job.last_run_at));
            b.BindText(8, job.cwd.string());
            b.BindText(9, job.model);
            b.BindInt64(10, job.created_at);
            b.BindInt64(11, job.updated_at);
        });
    if (!written.ok) throw StorageError("Failed to store automation " + job.id + ": " + written.error);
    used_ids_.insert(job.id);
    return written.changes == 1;
}

AutomationJob* AutomationScheduler::job_by_id_locked(const std::string& id) {
    for (AutomationJob& job : jobs_) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

std::optional<std::vector<AutomationJob>> AutomationScheduler::claim_due_locked(const std::vector<AutomationJob>& due,
                                                                                Clock::time_point now) {
    // Each due job with the next run this scheduler read and the one after
    // the pass start. A pass may claim thousands of jobs: one statement, one
    // disk sync, the claims travelling as one bound JSON array.
    std::unordered_map<std::string, Clock::time_point> next_runs;
    // Each claim is [id, next run as read here, next run after this pass]. A row changes only if
    // its stored next run still equals the second value and the job is live and active. So two
    // schedulers sharing the table cannot both win the same slot: if another process already moved
    // a job from 5000 to 65000, the comparison fails and that job is not returned.
    json claims = json::array();
    for (const AutomationJob& job : due) {
        const Clock::time_point next = compute_next_run(job.schedule, now);
        next_runs.emplace(job.id, next);
        claims.push_back({job.id, to_millis(job.next_run_at), to_millis(next)});
    }
    std::string claims_text;
    try {
        claims_text = DumpJson(claims);
    } catch (const json::exception&) {
        // An id that is not UTF-8 (written by hand) cannot travel as JSON.
        if (logger_) logger_->warn("Automation ids that are not UTF-8 cannot be scheduled");
        return std::vector<AutomationJob>{};
    }
    const int64_t now_ms = NowMillis();
    std::vector<std::string> won;
    const Database::WriteResult written = db_->Write(
        std::string("UPDATE automations SET next_run_at = claim.value ->> 2, last_run_at = ?2, updated_at = ?3 "
                    "FROM json_each(?1) AS claim WHERE automations.id = claim.value ->> 0 AND ") +
            kStoredNextRun +
            " = claim.value ->> 1 AND automations.deleted_at IS NULL AND automations.status = 'active' "
            "RETURNING automations.id",
        [&](Database::Binder& b) {
            b.BindText(1, claims_text);
            b.BindInt64(2, to_millis(now));
            // last_run_at takes the pass start time while updated_at takes the wall time of the
            // write.
            b.BindInt64(3, now_ms);
        },
        [&](sqlite3_stmt* row) {
            won.push_back(ColumnText(row, 0));
            return true;
        });
    // No jobs run on a failed write; the loop waits kForeignChangePoll before trying again.
    if (!written.ok) return std::nullopt;
    // A claim lost means this memory is behind the table: read it whole at
    // the next pass, even when no other connection's commit says so.
    if (won.size() < due.size()) synced_version_ = -1;
    std::vector<AutomationJob> claimed;
    claimed.reserve(won.size());
    for (const std::string& id : won) {
        AutomationJob* job = job_by_id_locked(id);
        // A won id no longer in memory is skipped.
        if (!job) continue;
        job->last_run_at = now;
        job->next_run_at = next_runs.at(id);
        job->updated_at = now_ms;
        claimed.push_back(*job);
    }
    return claimed;
}

// Restores the next and last run a claimed but unstarted job had before the pass. This happens
// only if the stored next run still equals the claimed one, meaning nobody has moved it since, and
// memory follows only when the row changed. It takes mutex_ itself because the loop calls it
// without the lock.
void AutomationScheduler::release_claim(const AutomationJob& claimed, const AutomationJob& before) {
    MutexLock lock(mutex_);
    const Database::WriteResult written =
        db_->Write(std::string("UPDATE automations SET next_run_at = ?, last_run_at = ? WHERE id = ? AND ") +
                       kStoredNextRun + " = ? AND deleted_at IS NULL",
                   [&](Database::Binder& b) {
                       b.BindInt64(1, to_millis(before.next_run_at));
                       b.BindInt64(2, to_millis(before.last_run_at));
                       b.BindText(3, claimed.id);
                       b.BindInt64(4, to_millis(claimed.next_run_at));
                   });
    // Not given back, the slot is missed once; nothing runs twice.
    if (!written.ok || written.changes == 0) return;
    if (AutomationJob* job = job_by_id_locked(claimed.id)) {
        job->next_run_at = before.next_run_at;
        job->last_run_at = before.last_run_at;
    }
}

// ---- thread -------------------------------------------------------------

bool AutomationScheduler::on_own_thread() const { return tls_role.owner == this; }

// Stored under runs_mutex_ because Stop copies it under the same lock.
void AutomationScheduler::SetRunStopper(AutomationRunStopper stopper) {
    MutexLock lock(runs_mutex_);
    run_stopper_ = std::move(stopper);
}

// Does nothing unless the calling thread is a worker carrying a run. The lock taken is the owner's
// runs_mutex_, found through the thread's role rather than through an instance.
void AutomationScheduler::NoteRunSession(const std::string& session_id) {
    const ThreadRole role = tls_role;
    if (!role.owner || !role.run) return;
    MutexLock lock(role.owner->runs_mutex_);
    role.run->sessions.push_back(session_id);
}

void AutomationScheduler::Start() {
    // Inside a run, running_ still being true makes this a no-op. False means Stop is waiting for
    // this very thread, so starting would deadlock.
    if (on_own_thread()) {
        // A run may ask for what is already the case; it cannot restart a
        // scheduler whose Stop is waiting for it.
        if (running_) return;
        throw deadlock_error("AutomationScheduler::Start called from inside a stopping scheduler");
    }
    // control_mutex_ keeps Start and Stop from interleaving. loop_done_ is reset before the thread
    // exists, so a later Stop waits for this loop. If the thread cannot be created, both flags are
    // restored and the exception passes on.
    MutexLock control(control_mutex_);
    {
        MutexLock lock(mutex_);
        if (running_) return;
        running_ = true;
    }
    {
        MutexLock lock(runs_mutex_);
        loop_done_ = false;
    }
    try {
        thread_ = std::thread(&AutomationScheduler::scheduler_loop, this);
    } catch (...) {
        {
            MutexLock lock(mutex_);
            running_ = false;
        }
        MutexLock lock(runs_mutex_);
        loop_done_ = true;
        throw;
    }
}

// Clearing running_ makes workers take no new jobs and the loop exit after its pass. Stop then
// resends the stop to every recorded session until loop_done_, waiting 100, 200, 400 ms and so on,
// capped at 5 s, between rounds. With no thread started it only clears running_.
void AutomationScheduler::Stop() {
    if (on_own_thread()) throw deadlock_error("AutomationScheduler::Stop called from its own thread");
    MutexLock control(control_mutex_);
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    cv_.NotifyAll();
    if (!thread_.joinable()) return;
    {
        // Runs may wait for the user, and a run that has not begun its turn
        // yet would clear a stop given now: ask again, less often, until the
        // pass is over.
        MutexLock lock(runs_mutex_);
        auto pause = std::chrono::milliseconds(100);
        while (!loop_done_) {
            if (run_stopper_) {
                std::vector<std::string> sessions;
                for (const AutomationRunSlot* slot : runs_) {
                    sessions.insert(sessions.end(), slot->sessions.begin(), slot->sessions.end());
                }
                const AutomationRunStopper stopper = run_stopper_;
                // Sessions are copied first and the lock released during the stopper calls, so
                // runs can record sessions and remove their slots meanwhile.
                lock.Unlock();
                for (const std::string& session_id : sessions) {
                    try {
                        stopper(session_id);
                    } catch (const std::exception& e) {
                        if (logger_) logger_->warn("Failed to stop automation session {}: {}", session_id, e.what());
                    }
                }
                lock.Lock();
            }
            runs_cv_.WaitFor(pause, [&] {
                runs_mutex_.AssertHeld();
                return loop_done_;
            });
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(5));
        }
    }
    thread_.join();
    thread_ = std::thread();
}

// The slot lives on this worker's stack and is listed in runs_ only while the callback runs, so
// Stop reads only slots of runs in progress. Callback exceptions are logged, not passed on, so one
// failing job does not end the worker.
void AutomationScheduler::run_one(const AutomationJob& job) {
    AutomationRunSlot slot;
    std::list<AutomationRunSlot*>::iterator entry;
    {
        MutexLock lock(runs_mutex_);
        entry = runs_.insert(runs_.end(), &slot);
    }
    tls_role.run = &slot;
    try {
        if (callback_) callback_(job);
    } catch (const std::exception& e) {
        if (logger_) logger_->error("Automation job failed during parallel execution: {}", EscapedForLog(e.what()));
    } catch (...) {
        if (logger_) logger_->error("Automation job failed during parallel execution: {}", "unknown error");
    }
    tls_role.run = nullptr;
    MutexLock lock(runs_mutex_);
    runs_.erase(entry);
}

std::vector<bool> AutomationScheduler::run_due_jobs(const std::vector<AutomationJob>& due) {
    // std::vector<char> rather than std::vector<bool>, because workers write different elements at
    // once and vector<bool> packs elements into shared words.
    std::vector<char> started(due.size(), 0);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        tls_role.owner = this;
        // Workers pull indexes from the atomic counter until the list ends or running_ turns
        // false. started marks each job taken. For example, with 100 due jobs and a stop after 70
        // are taken, 30 come back false. If no thread can be started, the loop thread runs the
        // jobs itself.
        while (running_) {
            const size_t i = next.fetch_add(1);
            if (i >= due.size()) break;
            started[i] = 1;
            run_one(due[i]);
        }
        tls_role.owner = nullptr;
    };
    std::vector<std::thread> workers;
    const size_t count = std::min(due.size(), kMaxParallelRuns);
    for (size_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back(worker);
        } catch (const std::system_error& e) {
            // Fewer workers only means less parallelism.
            if (logger_) logger_->warn("Automation run thread could not be started: {}", e.what());
            break;
        }
    }
    if (workers.empty() && !due.empty()) {
        worker();
        // worker cleared owner on exit, so it is set again because this is still the loop thread.
        tls_role.owner = this;  // still the loop thread
    }
    for (std::thread& t : workers) t.join();
    return std::vector<bool>(started.begin(), started.end());
}

// Each pass refreshes, collects active jobs whose next run has come, and claims them under mutex_.
// It then runs the claimed jobs outside the lock, so job edits proceed meanwhile, and gives back
// claims that never started. It sleeps until the sooner of the earliest next run and the 2 s poll,
// 2 s after a failed claim, or 100 ms when a job is already due. A wake or stop cuts the sleep
// short. On exit it sets loop_done_ and notifies Stop.
void AutomationScheduler::scheduler_loop() {
    tls_role.owner = this;
    while (running_) {
        const auto now = Clock::now();
        std::vector<AutomationJob> due;
        std::vector<AutomationJob> claimed;
        bool claim_failed = false;
        {
            MutexLock lock(mutex_);
            refresh_locked();
            for (const AutomationJob& job : jobs_) {
                if (job.status == "active" && job.next_run_at <= now) due.push_back(job);
            }
            if (!due.empty()) {
                // Another scheduler over the same table may have run a slot
                // already: only the jobs won here run.
                auto won = claim_due_locked(due, now);
                claim_failed = !won;
                if (won) claimed = std::move(*won);
            }
        }

        const std::vector<bool> ran = run_due_jobs(claimed);
        for (size_t i = 0; i < claimed.size(); ++i) {
            if (ran[i]) continue;
            // Not begun before a stop: due again after the next start.
            const auto before =
                std::find_if(due.begin(), due.end(), [&](const AutomationJob& job) { return job.id == claimed[i].id; });
            if (before != due.end()) release_claim(claimed[i], *before);
        }

        MutexLock lock(mutex_);
        // The next run of any job, a lost claim's included (its stale time
        // brings the next pass, which reads the table again, at once).
        auto earliest = now + std::chrono::hours(24);
        for (const AutomationJob& job : jobs_) {
            if (job.status == "active") earliest = std::min(earliest, job.next_run_at);
        }
        const auto interrupted = [&] { return wake_.load() || !running_.load(); };
        if (claim_failed) {
            // A table that cannot be written is tried again, not hammered.
            cv_.WaitFor(kForeignChangePoll, interrupted);
        } else if (now < earliest) {
            cv_.WaitUntil(std::min(now + kForeignChangePoll, earliest), interrupted);
        } else {
            cv_.WaitFor(std::chrono::milliseconds(100), interrupted);
        }
        // Cleared only after the wait, so a wake arriving during a pass makes the next wait return
        // at once.
        wake_ = false;
    }
    tls_role.owner = nullptr;
    {
        MutexLock lock(runs_mutex_);
        loop_done_ = true;
    }
    runs_cv_.NotifyAll();
}

}  // namespace orvex
