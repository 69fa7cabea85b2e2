#include "legacy/cron_scheduler.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/damaged_file.h"
#include "core/json_util.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "legacy/cron_expression.h"
#include "legacy/prefixed_id.h"
#include "platform/fd_io.h"
#include "platform/file.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;

// Job definitions only: thousands of jobs stay far below this. A larger
// file is refused like one that cannot be read, and kept aside.
constexpr uint64_t kMaxCronFileBytes = 16 << 20;

class SystemClock final : public CronClock {
public:
    Clock::time_point Now() override { return Clock::now(); }
    void WaitUntil(CondVar& cv, Clock::time_point deadline, const std::function<bool()>& woken) override {
        cv.WaitUntil(deadline, woken);
    }
};

bool valid_job_texts(const std::vector<const std::string*>& texts) {
    for (const std::string* text : texts) {
        if (!IsValidUtf8(*text)) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<CronClock> SystemCronClock() { return std::make_shared<SystemClock>(); }

CronScheduler::CronScheduler(Logger logger, std::string path, std::shared_ptr<CronClock> clock,
                             std::chrono::milliseconds lock_timeout)
    : logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : SystemCronClock()),
      lock_timeout_(lock_timeout),
      path_(std::move(path)) {
    if (!path_.empty()) LoadJobs(path_);
}

CronScheduler::~CronScheduler() {
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) {
        // Dropped on its own thread (a run held the last reference): joining
        // would throw in a destructor. The thread ends with its current pass.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

FileLock CronScheduler::lock_file(FileLockMode mode) const {
    if (path_.empty()) return FileLock();
    return LockStoreFile(utf8_to_path(path_), mode, lock_timeout_);
}

void CronScheduler::LoadJobs(const std::string& path) {
    if (!fs::exists(utf8_to_path(path))) return;
    const FileLock lock = lock_file(FileLockMode::Shared);
    MutexLock guard(mutex_);
    adopt_locked(read_file_locked(/*at_start=*/true).jobs, {});
}

CronScheduler::FileJobs CronScheduler::read_file_locked(bool at_start) {
    if (path_.empty()) return FileJobs{jobs_, false};
    const fs::path name = utf8_to_path(path_);
    if (!fs::exists(name)) {
        file_watch_.Remember(name, {});
        file_cache_ = FileJobs();
        return file_cache_;
    }
    int error = 0;
    std::optional<std::string> content = ReadRegularFile(name, kMaxCronFileBytes, &error);
    // Read again only because its stamp could not tell: the same text holds
    // the same jobs.
    if (content && file_watch_.Holds(*content)) {
        file_watch_.Remember(name, std::move(*content));
        return file_cache_;
    }
    FileJobs file;
    try {
        if (!content) {
            throw std::runtime_error("cannot read " + path_ + ": " + FileReadErrorText(error));
        }
        const nlohmann::json document = ParseJson(*content);
        // Anything but a list is a file this library did not write: loading
        // it as no jobs would let the next rewrite drop whatever it holds.
        if (!document.is_array()) {
            throw std::runtime_error(std::string("cron.json holds ") + document.type_name() +
                                     ", not a list of jobs");
        }
        file.jobs.reserve(document.size());
        for (const nlohmann::json& element : document) {
            CronJob job = CronJob::from_json(element);
            if (job.id.empty() || job.schedule.empty()) {
                // Skipped without a word, but still only in the file.
                file.partial = true;
                continue;
            }
            // A schedule that does not parse stops the load.
            static_cast<void>(CronExpression(job.schedule));
            // The slot markers of every scheduler sharing the file.
            for (auto [key, time] : {std::pair{"lastRun", &job.lastRun}, std::pair{"nextRun", &job.nextRun}}) {
                const auto stored = element.find(key);
                if (stored == element.end() || !stored->is_string()) continue;
                *time = parse_utc_time(stored->get_ref<const std::string&>()).value_or(Clock::time_point{});
            }
            file.jobs.push_back(std::move(job));
        }
        if (at_start && logger_) logger_->info("Loaded {} cron jobs from {}", file.jobs.size(), path_);
    } catch (const std::exception& e) {
        file.partial = true;
        if (logger_) logger_->error("Failed to load cron jobs: {}", JsonErrorText(e));
    }
    file_watch_.Remember(name, content.value_or(std::string()));
    file_cache_ = file;
    return file;
}

void CronScheduler::adopt_locked(const std::vector<CronJob>& file, const std::string& fresh_id) {
    const Clock::time_point now = clock_->Now();
    std::unordered_map<std::string, const CronJob*> known;
    for (const CronJob& job : jobs_) known.emplace(job.id, &job);
    // Many jobs share a schedule; each text is searched once.
    std::unordered_map<std::string, std::pair<Clock::time_point, bool>> next_runs;
    std::vector<CronJob> adopted;
    adopted.reserve(file.size());
    for (const CronJob& stored : file) {
        CronJob job = stored;
        const auto found = known.find(job.id);
        if (job.id == fresh_id) {
            // The change just written: its run times are the file's.
        } else if (found != known.end()) {
            job.lastRun = found->second->lastRun;
            job.nextRun = found->second->nextRun;
            job.next_run_is_fallback = found->second->next_run_is_fallback;
            job.run_requested = found->second->run_requested;
        } else {
            // New here (loaded, or added elsewhere): due from now on, as
            // after a start, and never made up for what it missed.
            auto next = next_runs.find(job.schedule);
            if (next == next_runs.end()) {
                bool fallback = false;
                const Clock::time_point at = CronExpression(job.schedule).NextRun(now, &fallback);
                next = next_runs.emplace(job.schedule, std::make_pair(at, fallback)).first;
            }
            job.lastRun = Clock::time_point{};
            job.nextRun = next->second.first;
            job.next_run_is_fallback = next->second.second;
        }
        adopted.push_back(std::move(job));
    }
    jobs_ = std::move(adopted);
}

void CronScheduler::write_file_locked(const FileJobs& file, const std::string& fresh_id) {
    if (path_.empty()) {
        jobs_ = file.jobs;
        return;
    }
    nlohmann::json array = nlohmann::json::array();
    for (const CronJob& job : file.jobs) array.push_back(job.to_json());
    const std::string content = array.dump(2) + "\n";

    const fs::path name = utf8_to_path(path_);
    // What the read stopped at or skipped is still only in the file; a
    // rewrite would lose it.
    bool written = !file.partial || SetAsideDamagedFile(name, logger_);
    if (written) {
        written = ReplaceFileAtomically(
                      name, [&] { return path_ + ".tmp-" + RandomHexString(8); },
                      [&](int fd) { return WriteFully(fd, content.data(), content.size()) && SyncFd(fd); }) ==
                  ReplaceResult::Ok;
    }
    if (!written) {
        file_watch_.Forget();
        if (logger_) logger_->error("Failed to save cron jobs to {}", path_);
        throw std::runtime_error("Failed to save cron jobs to " + path_);
    }
    file_watch_.Remember(name, content);
    file_cache_ = FileJobs{file.jobs, false};
    adopt_locked(file.jobs, fresh_id);
}

void CronScheduler::refresh_locked() {
    if (path_.empty() || !file_watch_.Changed(utf8_to_path(path_))) return;
    adopt_locked(read_file_locked(/*at_start=*/false).jobs, {});
}

std::optional<size_t> CronScheduler::find_job_locked(const std::string& id) const {
    std::optional<size_t> candidate;
    int candidates = 0;
    for (size_t i = 0; i < jobs_.size(); ++i) {
        const std::string& job_id = jobs_[i].id;
        if (job_id == id) return i;
        if (job_id.size() > id.size() && job_id.compare(0, id.size(), id) == 0) {
            if (++candidates == 1) candidate = i;
        }
    }
    if (candidates == 1) return candidate;
    return std::nullopt;
}

void CronScheduler::wake_locked() { wake_ = true; }

std::string CronScheduler::AddJob(const std::string& name, const std::string& schedule, const std::string& message,
                                  const std::string& agentId, const std::string& model,
                                  const std::filesystem::path& workspaceDir) {
    const CronExpression expression(schedule);
    CronJob job;
    job.name = name;
    job.schedule = schedule;
    job.message = message;
    job.agentId = agentId;
    job.model = model;
    job.workspaceDir = workspaceDir;
    const std::string workspace_text = path_to_utf8(workspaceDir);
    if (!valid_job_texts({&name, &schedule, &message, &agentId, &model, &workspace_text})) {
        throw std::invalid_argument("Cron job texts must be valid UTF-8");
    }
    std::string id;
    {
        // The lock file lies beside the job file.
        const fs::path name = utf8_to_path(path_);
        if (!path_.empty() && name.has_parent_path()) CreatePrivateDirectories(name.parent_path());
        const FileLock lock = lock_file(FileLockMode::Exclusive);
        MutexLock guard(mutex_);
        FileJobs file = read_file_locked(/*at_start=*/false);
        adopt_locked(file.jobs, {});
        // Ids are short random draws: one the file holds already moves on to
        // the next free value.
        std::unordered_set<std::string> taken;
        for (const CronJob& other : file.jobs) taken.insert(other.id);
        uint32_t value = DrawPrefixedIdValue();
        while (taken.count(id = FormatPrefixedId("cron", value)) != 0) ++value;
        job.id = id;
        job.nextRun = expression.NextRun(clock_->Now(), &job.next_run_is_fallback);
        file.jobs.push_back(std::move(job));
        write_file_locked(file, id);
        wake_locked();
    }
    cv_.NotifyAll();
    // The name and schedule may be the model's (the Cron tool).
    if (logger_) logger_->info("Added cron job '{}' ({}): {}", EscapedForLog(name), id, EscapedForLog(schedule));
    return id;
}

bool CronScheduler::RemoveJob(const std::string& id) {
    if (id.empty()) return false;
    {
        const FileLock lock = lock_file(FileLockMode::Exclusive);
        MutexLock guard(mutex_);
        FileJobs file = read_file_locked(/*at_start=*/false);
        adopt_locked(file.jobs, {});
        const std::optional<size_t> index = find_job_locked(id);
        if (!index) return false;
        file.jobs.erase(file.jobs.begin() + static_cast<std::ptrdiff_t>(*index));
        write_file_locked(file, {});
        wake_locked();
    }
    cv_.NotifyAll();
    return true;
}

bool CronScheduler::SetEnabled(const std::string& id, bool enabled) {
    if (id.empty()) return false;
    {
        const FileLock lock = lock_file(FileLockMode::Exclusive);
        MutexLock guard(mutex_);
        FileJobs file = read_file_locked(/*at_start=*/false);
        adopt_locked(file.jobs, {});
        const std::optional<size_t> index = find_job_locked(id);
        if (!index) return false;
        CronJob& job = file.jobs[*index];
        job.enabled = enabled;
        // Disabling keeps the next run; enabling schedules it from now, for
        // every scheduler that shares the file.
        if (enabled) {
            job.nextRun = CronExpression(job.schedule).NextRun(clock_->Now(), &job.next_run_is_fallback);
        }
        const std::string full_id = job.id;
        write_file_locked(file, enabled ? full_id : std::string());
        if (logger_) logger_->info("{} cron job '{}'", enabled ? "Enabled" : "Disabled", EscapedForLog(full_id));
        wake_locked();
    }
    cv_.NotifyAll();
    return true;
}

std::vector<CronJob> CronScheduler::ListJobs() {
    const FileLock lock = lock_file(FileLockMode::Shared);
    MutexLock guard(mutex_);
    refresh_locked();
    return jobs_;
}

std::optional<CronJob> CronScheduler::GetJob(const std::string& id) {
    if (id.empty()) return std::nullopt;
    const FileLock lock = lock_file(FileLockMode::Shared);
    MutexLock guard(mutex_);
    refresh_locked();
    const std::optional<size_t> index = find_job_locked(id);
    if (!index) return std::nullopt;
    return jobs_[*index];
}

bool CronScheduler::TriggerJob(const std::string& id) {
    if (id.empty()) return false;
    {
        MutexLock lock(mutex_);
        const std::optional<size_t> index = find_job_locked(id);
        if (!index) return false;
        jobs_[*index].run_requested = true;
        wake_locked();
    }
    cv_.NotifyAll();
    return true;
}

void CronScheduler::Start(CronJobCallback callback) {
    if (running_) return;
    // A thread told to stop from inside its own run has ended or is ending.
    if (thread_.joinable()) thread_.join();
    {
        MutexLock lock(mutex_);
        running_ = true;
        wake_ = false;  // the first pass reads every change made while stopped
    }
    try {
        thread_ = std::thread([this, callback = std::move(callback)] { scheduler_loop(callback); });
    } catch (...) {
        running_ = false;
        throw;
    }
}

void CronScheduler::Stop() {
    {
        MutexLock lock(mutex_);
        running_ = false;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) {
        // Refused before pthread_join is asked: a self-join is undefined for
        // some thread checkers, and the thread ends after this pass anyway.
        if (thread_.get_id() == std::this_thread::get_id()) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "CronScheduler::Stop on its own thread");
        }
        thread_.join();
        thread_ = std::thread();
    }
}

CronScheduler::Claim CronScheduler::claim_slot(const CronJob& due, Clock::time_point now, Clock::time_point next) {
    if (path_.empty()) return Claim::Run;
    try {
        const FileLock lock = lock_file(FileLockMode::Exclusive);
        MutexLock guard(mutex_);
        FileJobs file = read_file_locked(/*at_start=*/false);
        adopt_locked(file.jobs, {});
        auto stored =
            std::find_if(file.jobs.begin(), file.jobs.end(), [&](const CronJob& job) { return job.id == due.id; });
        // Removed or disabled meanwhile, or another scheduler has moved the
        // marker past this slot: it is that one's to run.
        using std::chrono::floor;
        using std::chrono::seconds;
        if (stored == file.jobs.end() || !stored->enabled ||
            floor<seconds>(stored->nextRun) > floor<seconds>(due.nextRun)) {
            return Claim::Skip;
        }
        stored->lastRun = now;
        stored->nextRun = next;
        write_file_locked(file, due.id);
        return Claim::Run;
    } catch (const std::exception& e) {
        // Run without the mark, it could run twice; it waits for its next slot.
        if (logger_) logger_->error("Cron job '{}' not run: {}", EscapedForLog(due.name), EscapedForLog(e.what()));
        return Claim::Failed;
    }
}

void CronScheduler::scheduler_loop(const CronJobCallback& callback) {
    while (running_) {
        const Clock::time_point now = clock_->Now();
        Clock::time_point wake_at = now + std::chrono::hours(24);
        // Another scheduler's changes are seen within a minute.
        if (!path_.empty()) wake_at = now + std::chrono::minutes(1);
        std::vector<CronJob> due;
        try {
            const FileLock lock = lock_file(FileLockMode::Shared);
            MutexLock guard(mutex_);
            refresh_locked();
        } catch (const std::exception& e) {
            if (logger_) logger_->warn("Cron jobs not read again from {}: {}", path_, e.what());
        }
        {
            MutexLock lock(mutex_);
            for (CronJob& job : jobs_) {
                if (job.run_requested) {
                    job.run_requested = false;
                    due.push_back(job);
                    due.back().run_requested = true;
                } else if (!job.enabled) {
                    continue;
                } else if (now < job.nextRun) {
                    wake_at = std::min(wake_at, job.nextRun);
                } else {
                    due.push_back(job);
                }
            }
        }

        for (const CronJob& job : due) {
            bool fallback = false;
            Clock::time_point next = now + std::chrono::hours(1);
            try {
                next = CronExpression(job.schedule).NextRun(now, &fallback);
            } catch (const std::exception&) {
                fallback = true;  // schedules are checked before they enter the list
            }
            // A schedule that matches no minute within a year has only the
            // hourly stand-in time: it is moved on, never run. A run asked
            // for by the Cron tool is this scheduler's alone.
            const bool skip = job.next_run_is_fallback && !job.run_requested;
            const bool run = !skip && (job.run_requested || claim_slot(job, now, next) == Claim::Run);
            if (run && callback) {
                try {
                    callback(job);
                } catch (const std::exception& e) {
                    if (logger_) {
                        logger_->error("Cron job '{}' failed: {}", EscapedForLog(job.name), EscapedForLog(e.what()));
                    }
                }
            }
            MutexLock lock(mutex_);
            for (CronJob& stored : jobs_) {
                if (stored.id != job.id) continue;
                if (run) stored.lastRun = now;
                stored.nextRun = next;
                stored.next_run_is_fallback = fallback;
                if (skip && warned_never_matching_.insert(stored.id).second && logger_) {
                    logger_->warn("Cron job '{}' ({}) never runs: its schedule '{}' matches no time within a year",
                                  EscapedForLog(stored.name), EscapedForLog(stored.id), EscapedForLog(stored.schedule));
                }
                break;
            }
            wake_at = std::min(wake_at, next);
        }

        MutexLock lock(mutex_);
        auto woken = [this] {
            mutex_.AssertHeld();
            return wake_.load() || !running_.load();
        };
        if (now < wake_at) {
            clock_->WaitUntil(cv_, wake_at, woken);
        } else {
            cv_.WaitFor(std::chrono::milliseconds(100), woken);
        }
        wake_ = false;
    }
}

}  // namespace orvex::legacy
