#include "legacy/cron_scheduler.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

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

CronScheduler::CronScheduler(Logger logger, std::string path, std::shared_ptr<CronClock> clock)
    : logger_(std::move(logger)), clock_(clock ? std::move(clock) : SystemCronClock()), path_(std::move(path)) {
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

void CronScheduler::LoadJobs(const std::string& path) {
    const fs::path file = utf8_to_path(path);
    if (!fs::exists(file)) return;
    MutexLock lock(mutex_);
    try {
        int error = 0;
        const std::optional<std::string> content = ReadRegularFile(file, kMaxCronFileBytes, &error);
        if (!content) {
            throw std::runtime_error("cannot read " + path + ": " +
                                     FileReadErrorText(error));
        }
        const nlohmann::json document = ParseJson(*content);
        jobs_.clear();
        // Anything but a list is a file this library did not write: loading
        // it as no jobs would let the next rewrite drop whatever it holds.
        if (!document.is_array()) {
            throw std::runtime_error(std::string("cron.json holds ") + document.type_name() +
                                     ", not a list of jobs");
        }
        const Clock::time_point now = clock_->Now();
        // Many jobs share a schedule; each text is searched once.
        std::unordered_map<std::string, std::pair<Clock::time_point, bool>> next_runs;
        jobs_.reserve(document.size());
        for (const nlohmann::json& element : document) {
            CronJob job = CronJob::from_json(element);
            if (job.id.empty() || job.schedule.empty()) {
                // Skipped without a word, but still only in the file.
                keep_unloaded_file_ = true;
                continue;
            }
            auto found = next_runs.find(job.schedule);
            if (found == next_runs.end()) {
                bool fallback = false;
                const Clock::time_point next = CronExpression(job.schedule).NextRun(now, &fallback);
                found = next_runs.emplace(job.schedule, std::make_pair(next, fallback)).first;
            }
            job.nextRun = found->second.first;
            job.next_run_is_fallback = found->second.second;
            jobs_.push_back(std::move(job));
        }
        if (logger_) logger_->info("Loaded {} cron jobs from {}", jobs_.size(), path);
    } catch (const std::exception& e) {
        keep_unloaded_file_ = true;
        if (logger_) logger_->error("Failed to load cron jobs: {}", JsonErrorText(e));
    }
}

void CronScheduler::SaveJobs(const std::string& /*path*/) {
    MutexLock lock(mutex_);
    write_file_locked(/*create_folder=*/true);
}

void CronScheduler::write_file_locked(bool create_folder) {
    nlohmann::json array = nlohmann::json::array();
    for (const CronJob& job : jobs_) array.push_back(job.to_json());
    const std::string content = array.dump(2) + "\n";

    const fs::path file = utf8_to_path(path_);
    if (create_folder && file.has_parent_path()) CreatePrivateDirectories(file.parent_path());
    if (keep_unloaded_file_) {
        // What the load stopped at or skipped is still only in the file; a
        // rewrite would lose it.
        if (!SetAsideDamagedFile(file, logger_)) {
            if (logger_) logger_->error("Failed to save cron jobs to {}", path_);
            throw std::runtime_error("Failed to save cron jobs to " + path_);
        }
        keep_unloaded_file_ = false;
    }
    const ReplaceResult result = ReplaceFileAtomically(
        file, [&] { return path_ + ".tmp-" + RandomHexString(8); },
        [&](int fd) { return WriteFully(fd, content.data(), content.size()) && SyncFd(fd); });
    if (result != ReplaceResult::Ok) {
        if (logger_) logger_->error("Failed to save cron jobs to {}", path_);
        throw std::runtime_error("Failed to save cron jobs to " + path_);
    }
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
    job.nextRun = expression.NextRun(clock_->Now(), &job.next_run_is_fallback);
    std::string id;
    {
        MutexLock lock(mutex_);
        // Ids are short random draws: one that names a job already is drawn again.
        do {
            id = GeneratePrefixedId("cron");
        } while (std::any_of(jobs_.begin(), jobs_.end(), [&](const CronJob& other) { return other.id == id; }));
        job.id = id;
        jobs_.push_back(std::move(job));
    }
    if (!path_.empty()) SaveJobs(path_);
    {
        MutexLock lock(mutex_);
        wake_locked();
    }
    cv_.NotifyAll();
    if (logger_) logger_->info("Added cron job '{}' ({}): {}", name, id, schedule);
    return id;
}

bool CronScheduler::RemoveJob(const std::string& id) {
    if (id.empty()) return false;
    {
        MutexLock lock(mutex_);
        const std::optional<size_t> index = find_job_locked(id);
        if (!index) return false;
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*index));
        if (!path_.empty()) write_file_locked(/*create_folder=*/false);
        wake_locked();
    }
    cv_.NotifyAll();
    return true;
}

bool CronScheduler::SetEnabled(const std::string& id, bool enabled) {
    if (id.empty()) return false;
    {
        MutexLock lock(mutex_);
        const std::optional<size_t> index = find_job_locked(id);
        if (!index) return false;
        CronJob& job = jobs_[*index];
        job.enabled = enabled;
        if (enabled) job.nextRun = CronExpression(job.schedule).NextRun(clock_->Now(), &job.next_run_is_fallback);
        const std::string full_id = job.id;
        if (!path_.empty()) write_file_locked(/*create_folder=*/false);
        if (logger_) logger_->info("{} cron job '{}'", enabled ? "Enabled" : "Disabled", full_id);
        wake_locked();
    }
    cv_.NotifyAll();
    return true;
}

std::vector<CronJob> CronScheduler::ListJobs() const {
    MutexLock lock(mutex_);
    return jobs_;
}

std::optional<CronJob> CronScheduler::GetJob(const std::string& id) const {
    if (id.empty()) return std::nullopt;
    MutexLock lock(mutex_);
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

void CronScheduler::scheduler_loop(const CronJobCallback& callback) {
    while (running_) {
        const Clock::time_point now = clock_->Now();
        Clock::time_point wake_at = now + std::chrono::hours(24);
        std::vector<CronJob> due;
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

        bool ran = false;
        for (const CronJob& job : due) {
            // A schedule that matches no minute within a year has only the
            // hourly stand-in time: it is moved on, never run.
            const bool skip = job.next_run_is_fallback && !job.run_requested;
            if (!skip) {
                ran = true;
                if (callback) {
                    try {
                        callback(job);
                    } catch (const std::exception& e) {
                        if (logger_) logger_->error("Cron job '{}' failed: {}", job.name, e.what());
                    }
                }
            }
            bool fallback = false;
            Clock::time_point next = now + std::chrono::hours(1);
            try {
                next = CronExpression(job.schedule).NextRun(now, &fallback);
            } catch (const std::exception&) {
                fallback = true;  // schedules are checked before they enter the list
            }
            MutexLock lock(mutex_);
            for (CronJob& stored : jobs_) {
                if (stored.id != job.id) continue;
                if (!skip) stored.lastRun = now;
                stored.nextRun = next;
                stored.next_run_is_fallback = fallback;
                if (skip && warned_never_matching_.insert(stored.id).second && logger_) {
                    logger_->warn("Cron job '{}' ({}) never runs: its schedule '{}' matches no time within a year",
                                  stored.name, stored.id, stored.schedule);
                }
                break;
            }
            wake_at = std::min(wake_at, next);
        }

        if (ran && !path_.empty()) {
            try {
                SaveJobs(path_);
            } catch (const std::exception& e) {
                // Logged where the write failed; the jobs stay in memory and
                // the next change or run writes them again.
                if (logger_) logger_->error("Cron jobs not saved after a pass: {}", e.what());
            }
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
