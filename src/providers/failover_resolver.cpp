/*
 * The constructor only stores the shared registry and logger; every table starts empty.
 */
#include "providers/failover_resolver.h"

#include <utility>

namespace orvex {

FailoverResolver::FailoverResolver(std::shared_ptr<ProviderRegistry> registry, Logger logger)
    : registry_(std::move(registry)), logger_(std::move(logger)) {}

}  // namespace orvex
