// Failover state over the provider registry. Agents and loops hold it for
// provider failover; nothing consults it yet, so its tables stay empty.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/logging.h"

namespace orvex {

class ProviderRegistry;

class FailoverResolver {
public:
    FailoverResolver(std::shared_ptr<ProviderRegistry> registry, Logger logger);

    const std::shared_ptr<ProviderRegistry>& registry() const { return registry_; }

private:
    std::shared_ptr<ProviderRegistry> registry_;
    Logger logger_;
    std::mutex state_mutex_;
    std::mutex order_mutex_;
    std::vector<std::string> fallback_order_;
    std::unordered_map<std::string, std::string> fallbacks_;
    std::unordered_map<std::string, int> failure_counts_;
    std::unordered_map<std::string, long long> cooldown_until_ms_;
};

}  // namespace orvex
