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
#include "core/shared_store.h"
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

// Several schedulers (contexts, processes) may share one cron.json: every
// change holds the lock file "cron.json.lock" beside it, reads the file
// fresh, applies the one change and writes the file again before the list in
// memory follows; a failed write or lock throws and changes nothing. The
// "nextRun" the file holds is the marker of a job's next slot: a scheduler
// runs a due slot only after moving that marker past it in the file (a
// compare-and-set under the lock), so each slot runs once across them all.
// The list in memory is read again whenever the file changed, at the latest
// a minute after the change.
class CronScheduler {
public:
    using Clock = std::chrono::system_clock;

    // Loads `path` (UTF-8; empty: no file at all). Starts no thread. Every
    // access to the file waits at most `lock_timeout` for other holders of
    // its lock; the load throws std::runtime_error when it waited in vain.
    CronScheduler(Logger logger, std::string path, std::shared_ptr<CronClock> clock = nullptr,
                  std::chrono::milliseconds lock_timeout = kStoreLockTimeout);
    ~CronScheduler();
    CronScheduler(const CronScheduler&) = delete;
    CronScheduler& operator=(const CronScheduler&) = delete;

    // Adds an enabled job and returns its id: a fresh "cron_<hex>" draw, or
    // when the file holds that id already, the next free value after it. A
    // bad schedule throws the expression's parse error and adds nothing;
    // texts that are not valid UTF-8 (the file could never be written again)
    // throw std::invalid_argument. A failed write or lock of the file throws
    // std::runtime_error, and the job is not added.
    std::string AddJob(const std::string& name, const std::string& schedule, const std::string& message,
                       const std::string& agentId, const std::string& model,
                       const std::filesystem::path& workspaceDir);
    // By id or unique id prefix; false when none matches. Failures of the
    // file as AddJob.
    bool RemoveJob(const std::string& id);
    bool SetEnabled(const std::string& id, bool enabled);
    // The list as the file holds it now; std::runtime_error when the file
    // stays locked past the wait.
    std::vector<CronJob> ListJobs();
    std::optional<CronJob> GetJob(const std::string& id);
    // Makes the job due now (disabled or not) and wakes the thread, so the
    // run happens in the thread's next pass, after any run in flight. Only
    // this scheduler runs it. False when no job matches.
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
    // One read of the file: the jobs with the run times the file holds.
    struct FileJobs {
        std::vector<CronJob> jobs;
        // The read did not take the whole file (it failed, stopped at a bad
        // element, met something other than a list, or skipped an element
        // without id or schedule): the file holds what the list lacks, so it
        // is copied aside before it is rewritten.
        bool partial = false;
    };
    enum class Claim { Run, Skip, Failed };

    void scheduler_loop(const CronJobCallback& callback);
    void LoadJobs(const std::string& path);
    // The file's lock; not held without a file.
    FileLock lock_file(FileLockMode mode) const;
    // The list as the file holds it (without a file: the list in memory).
    // Logs a read that fails or stops; "Loaded" only `at_start`.
    FileJobs read_file_locked(bool at_start) REQUIRES(mutex_);
    // The list in memory becomes the file's list: each job keeps the run
    // times it had in memory, but `fresh_id` (and any job new to memory,
    // scheduled from now) takes those of `file`.
    void adopt_locked(const std::vector<CronJob>& file, const std::string& fresh_id) REQUIRES(mutex_);
    // Writes `file` in one step (logs and throws on failure), then adopts it.
    void write_file_locked(const FileJobs& file, const std::string& fresh_id) REQUIRES(mutex_);
    // Reads the file again when it changed since it was last read.
    void refresh_locked() REQUIRES(mutex_);
    // Whether this scheduler runs the slot of `due`: see the class comment.
    // Records lastRun = now and nextRun = next for it when it does.
    Claim claim_slot(const CronJob& due, Clock::time_point now, Clock::time_point next);
    std::optional<size_t> find_job_locked(const std::string& id) const REQUIRES(mutex_);
    void wake_locked() REQUIRES(mutex_);

    Logger logger_;
    std::shared_ptr<CronClock> clock_;
    const std::chrono::milliseconds lock_timeout_;
    mutable Mutex mutex_;  // the job list and the file
    CondVar cv_{mutex_};
    std::vector<CronJob> jobs_ GUARDED_BY(mutex_);
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> wake_{false};
    const std::string path_;
    StoreFileWatch file_watch_ GUARDED_BY(mutex_);
    // What the file held when it was last read or written.
    FileJobs file_cache_ GUARDED_BY(mutex_);
    // Jobs already warned about for a schedule that never matches.
    std::set<std::string> warned_never_matching_ GUARDED_BY(mutex_);
};

}  // namespace orvex::legacy
