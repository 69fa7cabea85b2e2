// The cron jobs of one older-library context: the list in memory, its
// mirror cron.json, and one thread that runs the due jobs one at a time
// through the job callback.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/mutex.h"
#include "legacy/cron_job.h"

namespace orvex::legacy {

// Runs one due job on the scheduler thread; returns when the run has ended.
using CronJobCallback = std::function<void(const CronJob&)>;

// The scheduler's time and its timed wait, replaceable so that tests drive
// the thread by hand.
class CronClock {
public:
    using Clock = std::chrono::system_clock;
    virtual ~CronClock() = default;
    virtual Clock::time_point Now() = 0;
    // Called with cv's mutex held: returns once Now() has reached `deadline`
    // or `woken()` (run under that mutex) holds; cv is notified on every wake.
    virtual void WaitUntil(CondVar& cv, Clock::time_point deadline, const std::function<bool()>& woken) = 0;
};

// The system clock and a plain timed wait on the condition variable.
std::shared_ptr<CronClock> SystemCronClock();

class CronScheduler {
public:
    using Clock = std::chrono::system_clock;

    // Loads `path` (UTF-8; empty: no file at all). Starts no thread.
    CronScheduler(Logger logger, std::string path, std::shared_ptr<CronClock> clock = nullptr);
    ~CronScheduler();
    CronScheduler(const CronScheduler&) = delete;
    CronScheduler& operator=(const CronScheduler&) = delete;

    // Adds an enabled job and returns its id. A bad schedule throws the
    // expression's parse error and adds nothing; texts that are not valid
    // UTF-8 (the file could never be written again) throw
    // std::invalid_argument. A failed rewrite of the file throws after the
    // job was added in memory.
    std::string AddJob(const std::string& name, const std::string& schedule, const std::string& message,
                       const std::string& agentId, const std::string& model,
                       const std::filesystem::path& workspaceDir);
    // By id or unique id prefix; false when none matches.
    bool RemoveJob(const std::string& id);
    bool SetEnabled(const std::string& id, bool enabled);
    std::vector<CronJob> ListJobs() const;
    std::optional<CronJob> GetJob(const std::string& id) const;
    // Makes the job due now (disabled or not) and wakes the thread, so the
    // run happens in the thread's next pass, after any run in flight.
    // False when no job matches.
    bool TriggerJob(const std::string& id);

    // Starts the thread unless it runs (the callback is then dropped). An
    // empty callback only reschedules due jobs.
    void Start(CronJobCallback callback);
    // Stops and joins the thread after its current pass. On the scheduler
    // thread itself it throws std::system_error (resource deadlock) once the
    // thread has been told to end. Start and Stop must not overlap.
    void Stop();
    bool IsRunning() const { return running_.load(); }

private:
    void scheduler_loop(const CronJobCallback& callback);
    void LoadJobs(const std::string& path);
    void SaveJobs(const std::string& path);
    // Writes the list to the file in one step; logs and throws on failure.
    void write_file_locked(bool create_folder) REQUIRES(mutex_);
    std::optional<size_t> find_job_locked(const std::string& id) const REQUIRES(mutex_);
    void wake_locked() REQUIRES(mutex_);

    Logger logger_;
    std::shared_ptr<CronClock> clock_;
    mutable Mutex mutex_;  // the job list and the file
    CondVar cv_{mutex_};
    std::vector<CronJob> jobs_ GUARDED_BY(mutex_);
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> wake_{false};
    const std::string path_;
    // Set when the load did not take the whole file (it failed, stopped at
    // a bad element, met something other than a list, or skipped an element
    // without id or schedule): the file holds what the list lacks, so it is
    // copied aside before it is first rewritten.
    bool keep_unloaded_file_ GUARDED_BY(mutex_) = false;
    // Jobs already warned about for a schedule that never matches.
    std::set<std::string> warned_never_matching_ GUARDED_BY(mutex_);
};

}  // namespace orvex::legacy
