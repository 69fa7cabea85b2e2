// One run of a cron job: a fresh session of the job's agent, the job's
// message as one streamed turn in it, and the run's events to the host
// ("cron.run_started", the turn's own, "cron.run_finished"), all on the
// calling thread (the cron scheduler's).
#pragma once

#include <string>

#include "legacy/cron_scheduler.h"

namespace orvex::legacy {

class Context;

// True when the turn ran to its end with an answer. False, with the reason in
// *error when given: no context, no such agent or session store, an error
// thrown in the run, or a turn that ended only with an error (a stop, a
// failed model call), which the host sees as "failed".
bool execute_cron_run(Context* ctx, const CronJob& job, const std::string& trigger, std::string* error = nullptr);

// The scheduler's job callback: runs each due job with the trigger
// "scheduled" and logs a failure; nothing escapes to the scheduler.
CronJobCallback run_scheduled_cron_job(Context* ctx);

}  // namespace orvex::legacy
