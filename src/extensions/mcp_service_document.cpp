#include "extensions/mcp_service_document.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "providers/http_transport.h"

namespace orvex {

namespace {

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

MCPServiceRequest ReadMCPServiceDocument(const nlohmann::json& document, const MCPSettings& settings) {
    MCPServiceRequest request;
    MCPServiceConfig& config = request.config;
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
    if (settings.deferred_tools) {
        const bool deferred_flag = document.value("deferred", false);
        request.deferred = document.value("defer_tools", deferred_flag);
    }
    return request;
}

void LogMCPServiceRegistered(const Logger& logger, const MCPServiceRequest& request, const MCPSettings& settings) {
    if (!logger) return;
    const MCPServiceConfig& config = request.config;
    const std::string shown = RedactUrl(config.url);
    const bool bearer = !config.auth_token.empty();
    if (!settings.deferred_tools) {
        // The older library's lines end after the time-out.
        if (bearer) {
            logger->info("MCP service registered successfully: name={}, url={}, timeout={}s, auth=bearer", config.name,
                         shown, config.timeout);
        } else {
            logger->info("MCP service registered successfully: name={}, url={}, timeout={}s", config.name, shown,
                         config.timeout);
        }
        return;
    }
    const char* deferred = request.deferred ? "true" : "false";
    if (bearer) {
        logger->info("MCP service registered successfully: name={}, url={}, timeout={}s, auth=bearer, deferred={}",
                     config.name, shown, config.timeout, deferred);
    } else {
        logger->info("MCP service registered successfully: name={}, url={}, timeout={}s, deferred={}", config.name,
                     shown, config.timeout, deferred);
    }
}

}  // namespace orvex
