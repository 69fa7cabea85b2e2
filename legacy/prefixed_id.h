// Short random ids of the older library's cron jobs, cron runs and subagent
// runs: "<prefix>_<hex>".
#pragma once

#include <cstdint>
#include <string>

namespace orvex::legacy {

// The prefix, "_", then `value` in lower-case hexadecimal without leading
// zeros (1 to 8 digits).
std::string FormatPrefixedId(const std::string& prefix, uint32_t value);

// One uniform 32-bit draw. Each thread draws from its own generator, seeded
// once from the system's random device; no lock is taken.
uint32_t DrawPrefixedIdValue();

// FormatPrefixedId of one draw. The ids are short, so callers that keep them
// unique check for a collision.
std::string GeneratePrefixedId(const std::string& prefix);

}  // namespace orvex::legacy
