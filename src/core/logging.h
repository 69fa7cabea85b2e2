// The SDK logger "orvex_sdk" and the log level names the runtime config uses.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace orvex {

using Logger = std::shared_ptr<spdlog::logger>;

// "trace", "debug", "info", "warn", "err"/"error", "critical", "off"
// (case-insensitive); anything else is info.
spdlog::level::level_enum ParseLogLevel(const std::string& name);

// Creates the coloured stderr logger "orvex_sdk", makes it the process-wide
// default and returns it. The sink filters at the given level.
Logger CreateSdkLogger(const std::string& level_name);

}  // namespace orvex
