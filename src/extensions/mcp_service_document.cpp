/*
 * Turns a host's JSON service document into an MCPServiceConfig and runs discovery plus
 * registration for one server. ReadMcpServiceDocument checks the two required texts before reading
 * the optional ones. read_timeout range-checks the timeout before converting it.
 * DiscoverAndRegisterMcpService has the manager list the server's tools, then register them into
 * the registry, and turns any failure into a logged warning.
 */
#include "extensions/mcp_service_document.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/text_encoding.h"

namespace orvex {

namespace {

// The check comes before get<int32_t>, which converts without checking range. Unsigned and signed
// JSON integers are tested apart. Example: 3000000000 is stored unsigned, exceeds the int32
// maximum and throws; -5 fits and is returned as is, for the client to read as 30; 2.5 is not an
// integer and throws.
int32_t read_timeout(const nlohmann::json& document) {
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

MCPServiceConfig ReadMcpServiceDocument(const nlohmann::json& document) {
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
    config.timeout = read_timeout(document);
    return config;
}

void DiscoverAndRegisterMcpService(MCPToolManager& manager, ToolRegistry* registry, const MCPServiceConfig& config,
                                   MCPToolManager::DeltaSink sink, bool deferred, const Logger& logger) {
    try {
        // Discovery runs before the registry check, so with a null registry the client and tools
        // are still recorded in the manager and only the registration is skipped.
        manager.DiscoverServiceTools(config);
        if (!registry) throw std::runtime_error("CliAgent not initialized");
        manager.RegisterServiceInto(*registry, config.name, std::move(sink), deferred);
    } catch (const std::exception& e) {
        // The error may quote the server's reply.
        if (logger) {
            logger->warn("Failed to discover tools for MCP service '{}': {}", config.name, EscapedForLog(e.what()));
        }
    }
}

}  // namespace orvex
