// A stand-in for the older library's policy until its own file lands; this
// file goes then.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/engine_policy.h"

namespace orvex::legacy::interim {

std::shared_ptr<const EnginePolicy> MakePolicy();

}  // namespace orvex::legacy::interim
