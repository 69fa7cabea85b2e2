/*
 * Builds ids of the form "<prefix>_<hex>". For example, prefix "run" and value 255 give "run_ff".
 */
#include "legacy/prefixed_id.h"

#include <fmt/format.h>

#include "core/utils.h"

namespace orvex::legacy {

std::string FormatPrefixedId(const std::string& prefix, uint32_t value) {
    return fmt::format("{}_{:x}", prefix, value);
}

uint32_t DrawPrefixedIdValue() { return RandomUint32(); }

std::string GeneratePrefixedId(const std::string& prefix) {
    return FormatPrefixedId(prefix, DrawPrefixedIdValue());
}

}  // namespace orvex::legacy
