// liborvex: orvex_init and orvex_free, the event handler, the model
// configuration and MCP servers.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/engine_services.h"
#include "core/c_string_buffer.h"
#include "core/export_guard.h"
#include "core/host_text.h"
#include "core/json_util.h"
#include "core/runtime_layout.h"
#include "core/utils.h"
#include "extensions/mcp_service_document.h"
#include "extensions/mcp_tool_manager.h"
#include "extensions/plugin_manager.h"
#include "extensions/skill_loader.h"
#include "legacy/agent.h"
#include "legacy/context.h"
#include "legacy/cron_run.h"
#include "legacy/cron_scheduler.h"
#include "legacy/cron_tool.h"
#include "legacy/log_retention.h"
#include "legacy/orvex_policy.h"
#include "legacy/prompt_builder.h"
#include "legacy/runtime_config.h"
#include "legacy/session_key_store.h"
#include "legacy/subagent_manager.h"
#include "legacy/subagent_runner.h"
#include "orvex.h"
#include "platform/file.h"
#include "providers/failover_resolver.h"
#include "providers/http_transport.h"
#include "providers/model_config.h"
#include "providers/provider_registry.h"
#include "confinement/session_confinement.h"
#include "tools/tool_registry.h"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::legacy;

namespace {

// The whole start-up: directories, identity files, the configuration, the
// shared components and the built-in tools. A failure with a text of its own
// is written to standard error and gives null; any other failure throws.
std::unique_ptr<Context> build_context(const char* base_dir_arg, const char* workspace_arg) {
    const fs::path base_dir = (base_dir_arg && *base_dir_arg) ? fs::path(std::string(base_dir_arg))
                                                              : fs::path(GetHomeDirectory()) / ".orvex";
    CreatePrivateDirectories(base_dir);
    const fs::path workspace =
        (workspace_arg && *workspace_arg) ? fs::path(std::string(workspace_arg)) : base_dir / "workspace";

    if (!EnsureRuntimeLayout(base_dir)) {
        std::cerr << "Error: Failed to initialize runtime layout" << std::endl;
        return nullptr;
    }

    RuntimeConfig config;
    try {
        config = build_dynamic_config();
    } catch (const std::exception& e) {
        std::cerr << "Error: Failed to initialize runtime config: " << JsonErrorText(e) << std::endl;
        return nullptr;
    }

    auto ctx = std::make_unique<Context>();
    ctx->config = std::move(config);
    ctx->logger = CreateSdkLogger(ctx->config.system.logLevel);
    ctx->logger->info("Orvex SDK initializing (embedded engine) from dynamic in-memory config");
    ctx->base_dir = base_dir;
    ctx->workspace_dir = workspace;
    ctx->policy = MakeOrvexPolicy();

    prune_old_logs(base_dir / "logs", ctx->config.system.logRetentionDays);

    // Without a folder: this library's loader scans the folder it is given
    // on every call, with no cache or watcher.
    ctx->skill_loader = std::make_shared<SkillLoader>(ctx->logger, fs::path());
    ctx->tool_registry = std::make_shared<ToolRegistry>(ctx->logger, base_dir, nullptr, nullptr, ctx->policy->tools);
    // The built-in tools, registered once for every agent of the context.
    // They reach only the skills and the base directory, so they come right
    // after their registry, ahead of the MCP manager and the cron scheduler.
    EngineServices services;
    services.logger = ctx->logger;
    services.base_dir = ctx->base_dir;
    services.workspace_dir = ctx->workspace_dir;
    services.skills = ctx->skill_loader;
    services.policy = ctx->policy;
    RegisterBuiltinToolSets(*ctx->tool_registry, services);
    ctx->mcp_tool_manager = std::make_shared<MCPToolManager>(ctx->logger, ctx->policy->mcp);
    ctx->cron_scheduler = std::make_shared<CronScheduler>(ctx->logger, path_to_utf8(base_dir / "cron.json"));
    ctx->subagent_manager = MakeSubagentManager(ctx->logger, ctx->config.subagents);
    ctx->provider_registry = std::make_shared<ProviderRegistry>(ctx->logger);
    if (ctx->policy->register_provider_factories) ctx->policy->register_provider_factories(*ctx->provider_registry);
    for (const auto& [name, provider] : ctx->config.providers) {
        ProviderEntry entry;
        entry.id = name;
        entry.api_key = provider.api_key;
        entry.base_url = provider.base_url;
        entry.timeout_seconds = provider.timeout;
        ctx->provider_registry->UpsertProvider(entry);
    }
    if (!ctx->config.modelProviders.empty()) {
        std::vector<ProviderEntry> members;
        for (const auto& [name, provider] : ctx->config.modelProviders) {
            ProviderEntry entry;
            entry.id = name;
            entry.api_key = provider.api_key;
            entry.base_url = provider.base_url;
            entry.api = provider.api;
            entry.timeout_seconds = provider.timeout;
            entry.models = provider.models;
            members.push_back(std::move(entry));
        }
        ctx->provider_registry->LoadModelProviders(members);
    }
    for (const auto& [model_ref, alias] : ctx->config.modelAliases) {
        if (!alias.alias.empty()) ctx->provider_registry->SetAlias(alias.alias, model_ref);
    }
    ctx->failover_resolver = std::make_shared<FailoverResolver>(ctx->provider_registry, ctx->logger);
    ctx->confinement = std::make_shared<ConfinementRegistry>(ctx->logger);
    ctx->prompt_builder = std::make_shared<PromptBuilder>(ctx->base_dir);

    // A child turn runs without the context lock: the runner copies the
    // agent's table entries out under it, then runs.
    ctx->subagent_manager->SetRunner(MakeSubagentRunner(
        [table = ctx.get()](const std::string& agent_id) {
            const AgentShare share = table->FindAgent(agent_id);
            return SubagentTarget{share.agent, share.sessions};
        },
        ctx->prompt_builder));
    RegisterCronTools(*ctx->tool_registry, ctx->cron_scheduler);
    ctx->logger->info("Cron scheduler set, cron tool registered");

    ctx->plugin_manager = std::make_unique<PluginManager>(ctx->logger);
    ctx->plugin_manager->Initialize(ctx->config.plugins, ctx->workspace_dir, ctx->base_dir);

    // From here on the cron thread shares the context.
    ctx->cron_scheduler->Start(run_scheduled_cron_job(ctx.get()));

    ctx->logger->info("Orvex SDK fully initialized with embedded engine");
    return ctx;
}

// JSON errors of the document are the caller's (-2); anything else is ours (-1).
constexpr ResultMapping kMapMcpRegister{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INTERNAL};
constexpr ResultMapping kMapConfig{ORVEX_ERR_CONFIG, ORVEX_ERR_CONFIG, ORVEX_ERR_CONFIG};

}  // namespace

extern "C" {

ORVEX_API orvex_context* orvex_init(const char* base_dir, const char* workspace_dir) {
    std::unique_ptr<Context> ctx;
    try {
        if (const char* bad =
                FirstNonUtf8({{"the base directory", base_dir}, {"the workspace directory", workspace_dir}})) {
            std::cerr << "Failed to initialize Orvex SDK: " << bad << " is not UTF-8 text" << std::endl;
            return nullptr;
        }
        ctx = build_context(base_dir, workspace_dir);
        return ToHandle(ctx.release());
    } catch (const std::exception& e) {
        std::cerr << "Failed to initialize Orvex SDK: " << JsonErrorText(e) << std::endl;
    } catch (...) {
        std::cerr << "Failed to initialize Orvex SDK: unknown exception" << std::endl;
    }
    try {
        // The cron thread ends before the members it reaches go.
        if (ctx && ctx->cron_scheduler) ctx->cron_scheduler->Stop();
        ctx.reset();  // the plugin manager shuts down as it is destroyed
    } catch (...) {
    }
    return nullptr;
}

ORVEX_API orvex_result_t orvex_free(orvex_context* handle) {
    Context* ctx = FromHandle(handle);
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    // The handler runs on the thread of a turn or a cron run of this
    // context, which the free would wait for: itself.
    if (ctx->events.InHandlerOnThisThread()) {
        LogSdkError(ctx->logger, "orvex_free called from inside the event handler; the context is kept");
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardTearDown([&] {
        // Turns on host threads hold the context until their call returns:
        // stop them, as orvex_agent_stop does, and wait for them. A cron
        // run in flight is waited for below, not stopped.
        ctx->host_turns.CloseAndWait([&](const std::vector<std::string>& keys) {
            for (const std::string& key : keys) {
                const std::optional<ParsedSessionKey> parsed = parse_session_key(key);
                const std::shared_ptr<Agent> agent = parsed ? ctx->FindAgent(parsed->agentId).agent : nullptr;
                if (agent) agent->StopRunningTurn(key);
            }
        });
        // Without the context lock: a run in flight takes it to look its
        // agent up, and Stop waits for that run to end.
        if (ctx->cron_scheduler && ctx->cron_scheduler->IsRunning()) {
            if (ctx->logger) ctx->logger->info("Stopping cron scheduler...");
            ctx->cron_scheduler->Stop();
        }
        // No turn runs any more: what every session's commands left running
        // ends now, all at once, before the loops and their sessions go one
        // by one.
        if (ctx->confinement) ctx->confinement->EndAll();
        {
            MutexLock lock(ctx->mutex);
            if (ctx->plugin_manager) ctx->plugin_manager->Shutdown();
            if (ctx->logger) ctx->logger->info("Orvex SDK context freed");
        }
        delete ctx;
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_set_event_handler(orvex_context* handle, orvex_event_handler_t handler,
                                                 void* user_data) {
    Context* ctx = FromHandle(handle);
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapAlwaysInternal, [&] {
        ctx->events.SetHandler(handler, user_data);
        if (ctx->logger) ctx->logger->info("Event handler {}", handler ? "registered" : "cleared");
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_free_event(orvex_context* handle, const orvex_event_t* event) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !event) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapAlwaysInternal,
                       [&] { return ctx->events.Release(event) ? ORVEX_OK : ORVEX_ERR_INVALID_ARGUMENT; });
}

ORVEX_API void orvex_free_string(char* str) { std::free(str); }

ORVEX_API orvex_result_t orvex_set_model_config(orvex_context* handle, const char* config_json) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !config_json) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostDocumentIsUtf8(ctx->logger, "Model configuration", config_json)) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapConfig, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        if (!ctx->provider_registry) return ORVEX_ERR_NOT_INITIALIZED;
        const nlohmann::json document = ParseJson(config_json);
        ProviderEntry entry = ParseProviderEntry(document, ctx->policy->providers.model_config);
        if (entry.id.empty()) return ORVEX_ERR_INVALID_ARGUMENT;
        const size_t model_count = entry.models.size();
        const std::string id = entry.id;
        ctx->provider_registry->UpsertProvider(entry);
        if (ctx->logger) ctx->logger->info("Model provider updated: id={}, models={}", id, model_count);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* handle, const char* service_json) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !service_json || !*service_json) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostDocumentIsUtf8(ctx->logger, "MCP service document", service_json)) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapMcpRegister, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        if (!ctx->mcp_tool_manager) return ORVEX_ERR_NOT_INITIALIZED;
        const nlohmann::json document = ParseJson(service_json);
        const MCPServiceConfig config = ReadMcpServiceDocument(document);
        // Streamed tool text reaches the host without the event envelope.
        auto sink = [ctx](const nlohmann::json& delta) { EmitEvent(ctx, "agent.tool.text_delta", delta); };
        DiscoverAndRegisterMcpService(*ctx->mcp_tool_manager, ctx->tool_registry.get(), config, sink,
                                      /*deferred=*/false, ctx->logger);
        if (ctx->logger) {
            ctx->logger->info("MCP service registered successfully: name={}, url={}, timeout={}s{}", config.name,
                              RedactUrl(config.url), config.timeout, config.auth_token.empty() ? "" : ", auth=bearer");
        }
        return ORVEX_OK;
    });
}

}  // extern "C"
