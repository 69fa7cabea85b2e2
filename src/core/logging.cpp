/*
 * Builds the SDK's stderr logger and maps level names from configuration to spdlog levels, with
 * CreateSdkLogger applying ParseLogLevel to the sink.
 */
#include "core/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>

namespace orvex {

spdlog::level::level_enum ParseLogLevel(const std::string& name) {
    std::string lower = name;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "err" || lower == "error") return spdlog::level::err;
    if (lower == "critical") return spdlog::level::critical;
    if (lower == "off") return spdlog::level::off;
    // Unrecognised names, such as "warning" or an empty string, fall back to info.
    return spdlog::level::info;
}

Logger CreateSdkLogger(const std::string& level_name) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_level(ParseLogLevel(level_name));
    sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
    auto logger = std::make_shared<spdlog::logger>("orvex_sdk", sink);
    // The logger itself passes every level, so the sink's level alone decides what is printed.
    logger->set_level(spdlog::level::trace);
    // Registering under the same name replaces an earlier context's logger;
    // set_default_logger does both (drop + register).
    spdlog::set_default_logger(logger);
    return logger;
}

}  // namespace orvex
