#include "legacy/prefixed_id.h"

#include <random>

#include <fmt/format.h>

namespace orvex::legacy {

std::string FormatPrefixedId(const std::string& prefix, uint32_t value) {
    return fmt::format("{}_{:x}", prefix, value);
}

uint32_t DrawPrefixedIdValue() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> draw(0, UINT32_MAX);
    return draw(generator);
}

std::string GeneratePrefixedId(const std::string& prefix) {
    return FormatPrefixedId(prefix, DrawPrefixedIdValue());
}

}  // namespace orvex::legacy
