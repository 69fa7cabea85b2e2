// The engine policy of the orvex_c library: its provider kinds, its event and
// error wording, and its built-in tool sets in the order the model sees them.
#pragma once

#include <memory>

#include "agent/engine_policy.h"

namespace orvex {

// A new policy each call; start-up makes one per context and shares it.
std::shared_ptr<const EnginePolicy> MakeOrvexCPolicy();

}  // namespace orvex
