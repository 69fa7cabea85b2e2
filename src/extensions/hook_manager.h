// Named hooks fired to in-process handlers and to the sidecar's plugins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logging.h"

namespace orvex {

class SidecarManager;

enum class HookKind : int32_t {
    Void = 0,       // notification: handlers in parallel, results ignored
    Modifying = 1,  // handlers in order, object results merged (RFC 7396)
    Sync = 2,       // as Modifying, with the short sidecar time-out
};

// The kind of a hook name; names outside the shared vocabulary are Void.
// Exact, case-sensitive comparison.
HookKind GetHookKind(const std::string& hook_name);

// One in-process handler of a hook.
struct HookRegistration {
    std::string plugin_id;  // named in failure messages
    std::string name;
    std::function<nlohmann::json(const nlohmann::json& event)> handler;  // may throw
    int32_t priority = 0;  // recorded; dispatch keeps registration order
};

// Fires hooks: first the in-process handlers, then the sidecar
// ("plugin.hooks"). Fire never fails because of a handler or the sidecar:
// failures are logged and cost only their own contribution.
//
// Thread-safe. The lock is held only to copy a registration list or the
// sidecar reference; handlers and sidecar requests run without it.
class HookManager {
public:
    explicit HookManager(Logger logger) : logger_(std::move(logger)) {}

    // Void hooks return {}; Modifying and Sync hooks the merge of the
    // handlers' object results in registration order, then the sidecar's.
    // Every handler sees the event as given, never the merge so far.
    nlohmann::json Fire(const std::string& hook_name, const nlohmann::json& event);

    // Handed in by the plugin manager once a sidecar exists; null detaches.
    void SetSidecar(std::shared_ptr<SidecarManager> sidecar);

    // Adds an in-process handler, after those already registered for the
    // hook. Nothing in the engine registers one yet; tests do, and so will
    // built-in observers.
    void Register(const std::string& hook_name, HookRegistration registration);

private:
    nlohmann::json FireVoid(const std::string& hook_name, const std::vector<HookRegistration>& registrations,
                            const nlohmann::json& event);
    nlohmann::json FireModifying(const std::string& hook_name, const std::vector<HookRegistration>& registrations,
                                 const nlohmann::json& event);
    nlohmann::json call_sidecar_hook(const std::string& hook_name, const nlohmann::json& event);
    // Runs one handler; nullopt when it failed (logged).
    std::optional<nlohmann::json> run_handler(const std::string& hook_name, const HookRegistration& registration,
                                              const nlohmann::json& event);

    Logger logger_;
    std::shared_ptr<SidecarManager> sidecar_;
    std::mutex mutex_;
    std::map<std::string, std::vector<HookRegistration>> registrations_;
};

}  // namespace orvex
