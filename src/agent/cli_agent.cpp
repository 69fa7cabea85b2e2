#include "agent/cli_agent.h"

#include "automation/automation_scheduler.h"

namespace orvex {

CliAgent::CliAgent(std::filesystem::path base_dir, std::shared_ptr<Database> db,
                   std::shared_ptr<SkillLoader> skills, std::shared_ptr<AppLoader> apps,
                   std::shared_ptr<ProviderRegistry> providers,
                   std::shared_ptr<FailoverResolver> failover,
                   std::shared_ptr<SessionManager> sessions, AgentEventCallback on_event,
                   Logger logger)
    : base_dir_(std::move(base_dir)),
      db_(std::move(db)),
      skills_(std::move(skills)),
      apps_(std::move(apps)),
      providers_(std::move(providers)),
      failover_(std::move(failover)),
      sessions_(std::move(sessions)),
      on_event_(std::move(on_event)),
      logger_(std::move(logger)),
      scheduler_(std::make_shared<AutomationScheduler>(logger_, db_, nullptr)) {}

CliAgent::~CliAgent() = default;

}  // namespace orvex
