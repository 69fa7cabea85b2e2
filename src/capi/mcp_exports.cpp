// orvex_mcp_register_service: lists an MCP server's tools and registers them
// in the main agent's tool registry; their progress goes to the host as
// "agent.tool.text_delta" events.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "agent/engine_policy.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "core/host_text.h"
#include "core/json_util.h"
#include "extensions/mcp_service_document.h"
#include "providers/http_transport.h"
#include "tools/tool_registry.h"

namespace {
// JSON errors of the document are the caller's (-2); anything else is ours (-1).
constexpr orvex::ResultMapping kMapMcpRegister{ORVEX_ERR_INVALID_ARGUMENT, ORVEX_ERR_INVALID_ARGUMENT,
                                               ORVEX_ERR_INTERNAL};
}  // namespace

extern "C" {

ORVEX_API orvex_result_t orvex_mcp_register_service(orvex_context* ctx, const char* service_json) {
    using namespace orvex;
    if (!ctx || !service_json || !*service_json) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostDocumentIsUtf8(ctx->logger, "MCP service document", service_json)) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapMcpRegister, [&]() -> orvex_result_t {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->mcp_tool_manager || !ctx->runtime_config) return ORVEX_ERR_NOT_INITIALIZED;

        const nlohmann::json document = ParseJson(std::string_view(service_json));
        const MCPServiceConfig config = ReadMcpServiceDocument(document);
        // A library without deferred tools does not read the flags at all.
        bool deferred = false;
        if (ctx->policy && ctx->policy->mcp.deferred_tools) {
            const bool deferred_flag = document.value("deferred", false);
            deferred = document.value("defer_tools", deferred_flag);
        }

        const std::shared_ptr<ToolRegistry> registry = ctx->main_agent ? ctx->main_agent->tools() : nullptr;
        // The sink holds the plain context: the context outlives its agent's tools.
        auto sink = [ctx](const nlohmann::json& delta) { EmitEvent(ctx, "agent.tool.text_delta", delta); };
        DiscoverAndRegisterMcpService(*ctx->mcp_tool_manager, registry.get(), config, sink, deferred, ctx->logger);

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
