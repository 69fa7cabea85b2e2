// Cron-scheduled automations. This is the interface start-up and tear-down
// rely on; scheduling itself arrives with the automation subsystem.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/logging.h"

namespace orvex {

class Database;
struct AutomationJob;

class AutomationScheduler {
public:
    using JobCallback = std::function<void(const AutomationJob&)>;

    AutomationScheduler(Logger logger, std::shared_ptr<Database> db, JobCallback callback);
    ~AutomationScheduler();
    AutomationScheduler(const AutomationScheduler&) = delete;
    AutomationScheduler& operator=(const AutomationScheduler&) = delete;

    bool IsRunning() const { return running_.load(); }
    // Clears the running flag and joins the scheduler thread, if any.
    void Stop();

private:
    Logger logger_;
    std::shared_ptr<Database> db_;
    JobCallback callback_;
    std::atomic<bool> running_{false};
};

}  // namespace orvex
