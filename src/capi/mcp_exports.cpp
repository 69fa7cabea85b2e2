// orvex_mcp_register_service: lists an MCP server's tools and registers them
// in the main agent's tool registry; their progress goes to the host as
// "agent.tool.text_delta" events.
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "agent/engine_policy.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "extensions/mcp_tool_manager.h"
#include "providers/http_transport.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

// JSON errors of the document are the caller's (-2); anything else is ours (-1).
constexpr ResultMapping kMapMcpRegister{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INVALID_ARGUMENT,
                                        ORVEX_ERR_INTERNAL};

int32_t ReadTimeout(const nlohmann::json& document) {
    const auto found = document.find("timeout");
    if (found == document.end()) return 30;
    const bool fits = found->is_number_integer() &&
                      (found->is_number_unsigned()
                           ? found->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                           : found->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                 found->get<int64_t>() <= std::numeric_limits<int32_t>::max());
    if (!fits) throw std::invalid_argument("MCP service configuration field 'timeout' must be a 32-bit integer");
    return found->get<int32_t>();
}

}  // namespace
}  // namespace orvex

extern "C" {

ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json) {
    using namespace orvex;
    if (!ctx || !service_json || !*service_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapMcpRegister, [&]() -> orvex_result_t {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->mcp_tool_manager || !ctx->runtime_config) return ORVEX_ERR_NOT_INITIALIZED;

        const nlohmann::json document = nlohmann::json::parse(service_json);
        MCPServiceConfig config;
        config.name = document.value("name", std::string());
        config.url = document.value("url", std::string());
        if (config.name.empty()) {
            throw std::invalid_argument("MCP service configuration missing required 'name' field");
        }
        if (config.url.empty()) {
            throw std::invalid_argument("MCP service configuration missing required 'url' field");
        }
        config.auth_token = document.value("auth_token", std::string());
        config.timeout = ReadTimeout(document);
        // A library without deferred tools does not read the flags at all.
        bool deferred = false;
        if (ctx->policy && ctx->policy->mcp.deferred_tools) {
            const bool deferred_flag = document.value("deferred", false);
            deferred = document.value("defer_tools", deferred_flag);
        }

        try {
            ctx->mcp_tool_manager->DiscoverServiceTools(config);
            const std::shared_ptr<ToolRegistry> registry =
                ctx->main_agent ? ctx->main_agent->tools() : nullptr;
            if (!registry) throw std::runtime_error("CliAgent not initialized");
            // The sink holds the plain context: the context outlives its agent's tools.
            auto sink = [ctx](const nlohmann::json& delta) { EmitEvent(ctx, "agent.tool.text_delta", delta); };
            ctx->mcp_tool_manager->RegisterServiceInto(*registry, config.name, sink, deferred);
        } catch (const std::exception& e) {
            if (ctx->logger) {
                ctx->logger->warn("Failed to discover tools for MCP service '{}': {}", config.name, e.what());
            }
        }

        if (ctx->logger) {
            const std::string shown = RedactUrl(config.url);
            if (!config.auth_token.empty()) {
                ctx->logger->info(
                    "MCP service registered successfully: name={}, url={}, timeout={}s, auth=bearer, deferred={}",
                    config.name, shown, config.timeout, deferred ? "true" : "false");
            } else {
                ctx->logger->info("MCP service registered successfully: name={}, url={}, timeout={}s, deferred={}",
                                  config.name, shown, config.timeout, deferred ? "true" : "false");
            }
        }
        return ORVEX_OK;
    });
}

}  // extern "C"
