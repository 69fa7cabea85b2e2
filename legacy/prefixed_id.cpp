#include "legacy/prefixed_id.h"

#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace orvex::legacy {

std::string GeneratePrefixedId(const std::string& prefix) {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> draw(0, UINT32_MAX);
    return fmt::format("{}_{:x}", prefix, draw(generator));
}

}  // namespace orvex::legacy
