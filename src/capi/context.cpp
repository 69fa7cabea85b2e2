// orvex_init / orvex_free, the main agent's construction and the event
// hand-over to the host.
#include "capi/context.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "agent/cli_agent.h"
#include "agent/engine_services.h"
#include "automation/automation_scheduler.h"
#include "capi/export_guard.h"
#include "capi/orvex_c_policy.h"
#include "capi/turn_hooks.h"
#include "core/database.h"
#include "core/host_text.h"
#include "core/json_util.h"
#include "core/runtime_layout.h"
#include "core/session_manager.h"
#include "core/utils.h"
#include "extensions/app_loader.h"
#include "extensions/mcp_tool_manager.h"
#include "extensions/plugin_manager.h"
#include "extensions/skill_loader.h"
#include "platform/file.h"
#include "providers/failover_resolver.h"
#include "providers/provider_registry.h"
#include "confinement/session_confinement.h"

namespace fs = std::filesystem;

orvex_context::orvex_context() = default;

orvex_context::~orvex_context() {
    // Teardown order matters: pending events, paths, plugin manager, then the
    // shared components from the most dependent to the least, logger and
    // configuration last.
    // The loaders' watcher threads go first, so no change callback runs while
    // the registries and agents they refresh are destroyed.
    if (skill_loader) skill_loader->StopWatchers();
    if (app_loader) app_loader->StopWatchers();
    events.Clear();
    db_path.clear();
    workspace_dir.clear();
    base_dir.clear();
    plugin_manager.reset();
    main_agent.reset();
    confinement.reset();  // after the loops: the folders still held go here
    failover_resolver.reset();
    provider_registry.reset();
    mcp_tool_manager.reset();
    skill_loader.reset();
    app_loader.reset();
    session_manager.reset();
    database.reset();
    logger.reset();
    policy.reset();
    runtime_config.reset();
}

namespace orvex {

void LogSdkError(orvex_context* ctx, const std::string& text) {
    if (ctx) LogSdkError(ctx->logger, text);
}

void EmitEvent(orvex_context* ctx, const std::string& type, const nlohmann::json& data) {
    if (ctx) ctx->events.Emit(type, data);
}

void EmitSequencedEvent(orvex_context* ctx, const std::string& type, const nlohmann::json& data) {
    nlohmann::json object = data.is_object() ? data : nlohmann::json{{"data", data}};
    if (ctx) object["sequence"] = ctx->event_sequence.fetch_add(1) + 1;
    EmitEvent(ctx, type, object);
}

namespace {

fs::path PathFromArg(const char* arg) { return fs::path(std::string(arg)); }

}  // namespace

// Builds the main agent; 0, -2 (no context), -3 (component missing), -1.
int create_agent_internal(orvex_context* ctx) {
    if (!ctx) return -2;
    orvex::MutexLock lock(ctx->mutex);
    try {
        if (!ctx->skill_loader || !ctx->app_loader || !ctx->database || !ctx->session_manager ||
            !ctx->runtime_config || !ctx->provider_registry || !ctx->failover_resolver || !ctx->policy) {
            LogSdkError(ctx, "Context is not fully initialized");
            return -3;
        }
        EngineServices services;
        services.logger = ctx->logger;
        services.base_dir = ctx->base_dir;
        services.workspace_dir = ctx->workspace_dir;
        services.database = ctx->database;
        services.sessions = ctx->session_manager;
        services.providers = ctx->provider_registry;
        services.failover = ctx->failover_resolver;
        services.skills = ctx->skill_loader;
        services.apps = ctx->app_loader;
        services.mcp_tools = ctx->mcp_tool_manager;
        services.on_event = [ctx](const AgentEvent& event) { EmitSequencedEvent(ctx, event.type, event.data); };
        services.policy = ctx->policy;
        services.confinement = ctx->confinement;
        ctx->main_agent = std::make_shared<CliAgent>(std::move(services));
        ctx->turn_hooks = MakeTurnHooks(ctx->main_agent);
        ctx->logger->info("Main agent runtime created");
        return 0;
    } catch (const std::exception& e) {
        LogSdkError(ctx, e.what());
        return -1;
    } catch (...) {
        LogSdkError(ctx, "unknown exception");
        return -1;
    }
}

}  // namespace orvex

using namespace orvex;

extern "C" {

ORVEX_API orvex_context* orvex_init(const char* base_dir_arg, const char* workspace_arg,
                                    const char* db_path_arg) {
    orvex_context* ctx = nullptr;
    try {
        // The paths go into the database, listings and prompts, which take
        // UTF-8 only.
        if (const char* bad = FirstNonUtf8({{"the base directory", base_dir_arg},
                                            {"the workspace directory", workspace_arg},
                                            {"the database path", db_path_arg}})) {
            std::cerr << "Failed to initialize Orvex SDK: " << bad << " is not UTF-8 text" << std::endl;
            return nullptr;
        }
        fs::path base_dir = (base_dir_arg && *base_dir_arg)
                                ? PathFromArg(base_dir_arg)
                                : fs::path(GetHomeDirectory()) / ".orvex";
        CreatePrivateDirectories(base_dir);

        fs::path workspace = (workspace_arg && *workspace_arg) ? PathFromArg(workspace_arg)
                                                               : base_dir / "workspace";
        fs::path db_path = (db_path_arg && *db_path_arg) ? PathFromArg(db_path_arg)
                                                         : base_dir / "orvex.db";

        // A bare file name has no parent to create; it lives in the current directory.
        fs::path db_parent = db_path.parent_path();
        if (!db_parent.empty()) {
            std::error_code ec;
            fs::create_directories(db_parent, ec);
            if (ec) {
                std::cerr << "Error: Failed to create database directory '" << db_parent.string()
                          << "': " << ec.message() << std::endl;
                return nullptr;
            }
        }

        if (!EnsureRuntimeLayout(base_dir)) {
            std::cerr << "Error: Failed to initialize runtime layout" << std::endl;
            return nullptr;
        }

        std::unique_ptr<RuntimeConfig> config;
        try {
            config = std::make_unique<RuntimeConfig>();
        } catch (const std::exception& e) {
            std::cerr << "Error: Failed to initialize runtime config: " << e.what() << std::endl;
            return nullptr;
        }

        ctx = new orvex_context();
        ctx->runtime_config = std::move(config);
        ctx->policy = MakeOrvexCPolicy();
        ctx->logger = CreateSdkLogger(ctx->runtime_config->log_level);
        ctx->logger->info("Orvex SDK initializing (embedded engine) from dynamic in-memory config");
        ctx->logger->info("Orvex SDK db file: {}", db_path.string());

        ctx->database = std::make_shared<Database>(db_path, ctx->logger);
        ctx->session_manager = std::make_shared<SessionManager>(ctx->logger, ctx->database, base_dir);
        ctx->base_dir = base_dir;
        ctx->workspace_dir = workspace;
        ctx->db_path = db_path;

        ctx->app_loader = std::make_shared<AppLoader>(ctx->logger, base_dir / "apps");
        ctx->skill_loader = std::make_shared<SkillLoader>(ctx->logger, base_dir / "skills");
        ctx->mcp_tool_manager = std::make_shared<MCPToolManager>(ctx->logger, ctx->policy->mcp);
        ctx->provider_registry = std::make_shared<ProviderRegistry>(ctx->logger);
        if (ctx->policy->register_provider_factories) {
            ctx->policy->register_provider_factories(*ctx->provider_registry);
        }
        ctx->failover_resolver =
            std::make_shared<FailoverResolver>(ctx->provider_registry, ctx->logger);
        ctx->confinement = std::make_shared<ConfinementRegistry>(ctx->logger);

        ctx->plugin_manager = std::make_unique<PluginManager>(ctx->logger);
        ctx->plugin_manager->Initialize(ctx->runtime_config->settings, ctx->workspace_dir, ctx->base_dir);

        ctx->logger->info("Orvex SDK fully initialized with embedded engine");

        if (create_agent_internal(ctx) != 0) {
            LogSdkError(ctx, "Failed to create default main agent");
            orvex_free(ctx);
            return nullptr;
        }
        return ctx;
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize Orvex SDK: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Failed to initialize Orvex SDK: unknown exception" << std::endl;
    }
    try {
        delete ctx;  // the plugin manager shuts down as it is destroyed
    } catch (...) {
    }
    return nullptr;
}

ORVEX_API orvex_result_t orvex_free(orvex_context* ctx) {
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    // The handler runs on the thread of a turn or an automation run of this
    // context, which the free would wait for: itself.
    if (ctx->events.InHandlerOnThisThread()) {
        LogSdkError(ctx, "orvex_free called from inside the event handler; the context is kept");
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardTearDown([&] {
        std::shared_ptr<CliAgent> agent;
        std::shared_ptr<TurnHooks> hooks;
        {
            orvex::MutexLock lock(ctx->mutex);
            agent = ctx->main_agent;
            hooks = ctx->turn_hooks;
        }
        // Turns on host threads hold the context until their call returns:
        // stop them, as stop-all does, and wait for them. (Stopping the
        // scheduler below stops the automation runs' turns as well.)
        ctx->host_turns.CloseAndWait([&](const std::vector<std::string>&) {
            if (hooks && hooks->stop_running_turns) hooks->stop_running_turns();
        });
        // Runs in flight raise events, which take the context lock: stop the
        // scheduler without holding it.
        if (agent) {
            if (auto scheduler = agent->GetAutomationScheduler()) {
                scheduler->Stop();  // also waits for a Stop of another thread to finish
                if (ctx->logger) ctx->logger->info("Stopping automation scheduler...");
            }
        }
        agent.reset();
        // No turn runs any more: what every session's commands left running
        // ends now, all at once, before the loops and their sessions go one
        // by one.
        if (ctx->confinement) ctx->confinement->EndAll();
        {
            orvex::MutexLock lock(ctx->mutex);
            if (ctx->plugin_manager) ctx->plugin_manager->Shutdown();
            if (ctx->logger) ctx->logger->info("Orvex SDK context freed");
        }
        delete ctx;
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_set_event_handler(orvex_context* ctx, orvex_event_handler_t handler,
                                                 void* user_data) {
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapAlwaysInternal, [&] {
        orvex::MutexLock lock(ctx->mutex);
        ctx->events.SetHandler(handler, user_data);
        if (ctx->logger) ctx->logger->info("Event handler {}", handler ? "registered" : "cleared");
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_free_event(orvex_context* ctx, const orvex_event_t* event) {
    if (!ctx || !event) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapAlwaysInternal,
                       [&] { return ctx->events.Release(event) ? ORVEX_OK : ORVEX_ERR_INVALID_ARGUMENT; });
}

ORVEX_API void orvex_free_string(char* str) { std::free(str); }

}  // extern "C"
