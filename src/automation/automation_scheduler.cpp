#include "automation/automation_scheduler.h"

namespace orvex {

AutomationScheduler::AutomationScheduler(Logger logger, std::shared_ptr<Database> db,
                                         JobCallback callback)
    : logger_(std::move(logger)), db_(std::move(db)), callback_(std::move(callback)) {}

AutomationScheduler::~AutomationScheduler() { Stop(); }

void AutomationScheduler::Stop() { running_.store(false); }

}  // namespace orvex
