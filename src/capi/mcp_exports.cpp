// orvex_mcp_register_service: lists an MCP server's tools and registers them
// in the main agent's tool registry; their progress goes to the host as
// "agent.tool.text_delta" events.
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "agent/engine_policy.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "extensions/mcp_service_document.h"
#include "extensions/mcp_tool_manager.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

// JSON errors of the document are the caller's (-2); anything else is ours (-1).
constexpr ResultMapping kMapMcpRegister{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INVALID_ARGUMENT,
                                        ORVEX_ERR_INTERNAL};

}  // namespace
}  // namespace orvex

extern "C" {

ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json) {
    using namespace orvex;
    if (!ctx || !service_json || !*service_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapMcpRegister, [&]() -> orvex_result_t {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->mcp_tool_manager || !ctx->runtime_config) return ORVEX_ERR_NOT_INITIALIZED;

        const MCPSettings& settings = ctx->policy ? ctx->policy->mcp : MCPSettings{};
        const MCPServiceRequest request = ReadMCPServiceDocument(nlohmann::json::parse(service_json), settings);
        const MCPServiceConfig& config = request.config;

        try {
            ctx->mcp_tool_manager->DiscoverServiceTools(config);
            const std::shared_ptr<ToolRegistry> registry =
                ctx->main_agent ? ctx->main_agent->tools() : nullptr;
            if (!registry) throw std::runtime_error("CliAgent not initialized");
            // The sink holds the plain context: the context outlives its agent's tools.
            auto sink = [ctx](const nlohmann::json& delta) { EmitEvent(ctx, "agent.tool.text_delta", delta); };
            ctx->mcp_tool_manager->RegisterServiceInto(*registry, config.name, sink, request.deferred);
        } catch (const std::exception& e) {
            if (ctx->logger) {
                ctx->logger->warn("Failed to discover tools for MCP service '{}': {}", config.name, e.what());
            }
        }

        LogMCPServiceRegistered(ctx->logger, request, settings);
        return ORVEX_OK;
    });
}

}  // extern "C"
