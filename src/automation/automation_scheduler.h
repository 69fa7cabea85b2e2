// The automations of a context: prompts run on a cron schedule. Jobs live in
// the `automations` table, which other contexts and processes may share, and
// in memory, read again once another connection has committed. One scheduler
// thread claims the due jobs of each pass (moving each one's next run on in
// the table only where it still holds the time this scheduler read, so that
// one scheduler of all wins each slot), starts them in parallel through the
// job callback and waits for all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "automation/automation_job.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "tools/tool_source.h"

namespace orvex {

class Database;
struct AutomationRunSlot;

// Runs one due job; returns when the run has ended.
using AutomationJobCallback = std::function<void(const AutomationJob&)>;
// Asks the session of a run in flight to stop (set by the owner of the runs).
using AutomationRunStopper = std::function<void(const std::string& session_id)>;

// The fields an update changes; absent members stay as they are.
struct AutomationJobChanges {
    std::optional<std::string> name;
    std::optional<std::string> schedule;
    std::optional<std::string> prompt;
    std::optional<std::string> model;
    std::optional<std::string> workspace_dir;  // UTF-8
    std::optional<bool> enabled;
};

// The name an automation gets when none is given: the prompt's first 40
// bytes, cut back to the last whole UTF-8 character.
std::string DefaultAutomationName(const std::string& prompt);

// Also the source of the Automation tool that the agent's registry offers.
class AutomationScheduler : public ToolSource, public std::enable_shared_from_this<AutomationScheduler> {
  public:
    using JobCallback = AutomationJobCallback;
    using Clock = std::chrono::system_clock;

    // Creates the `automations` table when missing and loads the stored jobs.
    // Throws std::runtime_error "Failed to initialize AutomationScheduler
    // SQLite database" when the table cannot be created.
    AutomationScheduler(Logger logger, std::shared_ptr<Database> db, AutomationJobCallback callback);
    ~AutomationScheduler();
    AutomationScheduler(const AutomationScheduler&) = delete;
    AutomationScheduler& operator=(const AutomationScheduler&) = delete;

    // The Automation tool bound to this scheduler, which must be owned by a
    // shared_ptr (defined with the tool, automation/automation_tool.cpp).
    BuiltTool BuildTool(const ToolRegistry& registry) override;

    // Adds an active job and returns its id ("automation-" + milliseconds; the
    // next free millisecond when that id is taken, in the table as anywhere
    // else). Throws StorageError when the job cannot be stored; nothing is
    // kept then.
    std::string AddJob(const std::string& name, const std::string& schedule, const std::string& prompt,
                       const std::string& model, const std::string& workspace_dir);
    // Soft-deletes the job found by id or unique id prefix. False when none
    // matches; StorageError (the job stays) when the delete cannot be stored.
    bool RemoveJob(const std::string& id);
    // Applies the present changes to the job found by id or unique prefix,
    // writing only the fields they change. False when none matches;
    // StorageError (nothing changed) when the change cannot be stored.
    bool UpdateJob(const std::string& id, const AutomationJobChanges& changes);
    std::vector<AutomationJob> ListJobs();
    std::optional<AutomationJob> GetJob(const std::string& id);

    // Starts the scheduler thread unless it runs. Start and Stop are
    // serialised; a thread that cannot be created leaves the scheduler
    // stopped and throws std::system_error.
    void Start();
    // Stops the runs in flight, waits for the current pass and joins the
    // thread. Throws std::system_error (resource deadlock) when called on
    // the scheduler thread or from inside one of its runs.
    void Stop();
    bool IsRunning() const { return running_.load(); }

    // Lets Stop end the runs in flight (their turns may be waiting for the
    // user). Set once, before Start.
    void SetRunStopper(AutomationRunStopper stopper);
    // Called on a run's thread once the run has its session; a no-op on any
    // other thread.
    static void NoteRunSession(const std::string& session_id);

    // Five whitespace-separated fields get "0 " in front (second 0); any
    // other text comes back unchanged.
    static std::string normalize_cron_expression(const std::string& text);
    // The next run strictly after t's second; t + 1 hour for a schedule that
    // does not parse (logged) or never matches.
    Clock::time_point compute_next_run(const std::string& schedule, Clock::time_point t) const;

  private:
    void scheduler_loop();
    // Runs the due copies in parallel; element i is true when job i was run
    // (jobs not yet begun when Stop comes are left for a later pass).
    std::vector<bool> run_due_jobs(const std::vector<AutomationJob>& due);
    void run_one(const AutomationJob& job);
    bool on_own_thread() const;

    // Replaces the jobs by the table's live rows; false (nothing changed)
    // when the table cannot be read.
    bool LoadJobsFromDatabase() REQUIRES(mutex_);
    // Reads the jobs again when another connection has committed since.
    void refresh_locked() REQUIRES(mutex_);
    // Stores a new job under its id unless the id is taken: false then.
    bool insert_job_locked(const AutomationJob& job) REQUIRES(mutex_);
    // Claims the due jobs for this scheduler's pass that began at `now`: in
    // one statement, each job's next run moves on where the table still
    // holds the time read here. The jobs won, with their new times; nullopt
    // when the table could not be written.
    std::optional<std::vector<AutomationJob>> claim_due_locked(const std::vector<AutomationJob>& due,
                                                               Clock::time_point now) REQUIRES(mutex_);
    // Gives the slot of a claimed job that never began back to the table.
    void release_claim(const AutomationJob& claimed, const AutomationJob& before);
    // The first job of the id, or null.
    AutomationJob* job_by_id_locked(const std::string& id) REQUIRES(mutex_);

    // Index of the job found by id or unique prefix.
    std::optional<size_t> find_job_locked(const std::string& id) const REQUIRES(mutex_);
    void wake();

    Logger logger_;
    std::shared_ptr<Database> db_;
    AutomationJobCallback callback_;
    mutable Mutex mutex_;  // the job list, the used ids, the wake and running flags' changes
    CondVar cv_{mutex_};
    std::vector<AutomationJob> jobs_ GUARDED_BY(mutex_);
    // Every id the table holds or held, so a new id never revives a deleted row.
    std::unordered_set<std::string> used_ids_ GUARDED_BY(mutex_);
    // The database's data version when the jobs were last read.
    int64_t synced_version_ GUARDED_BY(mutex_) = -1;
    std::thread thread_ GUARDED_BY(control_mutex_);
    std::atomic<bool> running_{false};
    std::atomic<bool> wake_{false};

    // Serialises Start and Stop.
    Mutex control_mutex_ ACQUIRED_BEFORE(mutex_, runs_mutex_);
    // Runs in flight and the loop's end, for Stop.
    Mutex runs_mutex_;
    CondVar runs_cv_{runs_mutex_};
    std::list<AutomationRunSlot*> runs_ GUARDED_BY(runs_mutex_);
    bool loop_done_ GUARDED_BY(runs_mutex_) = true;
    AutomationRunStopper run_stopper_ GUARDED_BY(runs_mutex_);
};

}  // namespace orvex
