// orvex_set_model_config: the host hands the engine a provider document.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/engine_policy.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "core/host_text.h"
#include "core/json_util.h"
#include "providers/model_config.h"
#include "providers/provider_registry.h"

namespace {
// Every exception the body throws is reported as ORVEX_ERR_CONFIG, whether it comes from parsing,
// reading the provider entry or the registry.
constexpr orvex::ResultMapping kMapConfig{ORVEX_ERR_CONFIG, ORVEX_ERR_CONFIG, ORVEX_ERR_CONFIG};
}  // namespace

extern "C" ORVEX_API orvex_result_t orvex_set_model_config(orvex_context* ctx,
                                                           const char* config_json) {
    // The null checks come before anything touches ctx->logger.
    if (ctx == nullptr || config_json == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
    // Text that is not UTF-8 is refused with ORVEX_ERR_INVALID_ARGUMENT before the lock is taken
    // and before parsing.
    if (!orvex::HostDocumentIsUtf8(ctx->logger, "Model configuration", config_json)) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return orvex::GuardExport(ctx, kMapConfig, [&]() -> orvex_result_t {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->provider_registry) return ORVEX_ERR_NOT_INITIALIZED;
        const nlohmann::json document = orvex::ParseJson(std::string_view(config_json));
        // Without a policy, the default ModelConfigReading is used.
        orvex::ProviderEntry entry = orvex::ParseProviderEntry(
            document, ctx->policy ? ctx->policy->providers.model_config : orvex::ModelConfigReading{});
        // An entry without an id is rejected and the registry is left unchanged.
        if (entry.id.empty()) return ORVEX_ERR_INVALID_ARGUMENT;
        const size_t model_count = entry.models.size();
        // Read before the upsert, so the log line does not rely on entry afterwards.
        const std::string id = entry.id;
        ctx->provider_registry->UpsertProvider(entry);
        if (ctx->logger) {
            ctx->logger->info("Model provider updated: id={}, models={}", id, model_count);
        }
        return ORVEX_OK;
    });
}
