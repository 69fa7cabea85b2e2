// Hook dispatch: parallel notifications, ordered merges, then the sidecar.
#include "extensions/hook_manager.h"

#include <future>
#include <unordered_map>

#include "core/text_encoding.h"
#include "extensions/sidecar_manager.h"

namespace orvex {

using json = nlohmann::json;

namespace {

constexpr int32_t kSyncHookTimeoutMs = 5000;
constexpr int32_t kHookTimeoutMs = 30000;

const std::unordered_map<std::string, HookKind>& HookKinds() {
    static const std::unordered_map<std::string, HookKind> kHookKinds = {
        {"before_model_resolve", HookKind::Modifying},
        {"before_prompt_build", HookKind::Modifying},
        {"before_agent_start", HookKind::Modifying},
        {"message_sending", HookKind::Modifying},
        {"before_tool_call", HookKind::Modifying},
        {"subagent_spawning", HookKind::Modifying},
        {"subagent_delivery_target", HookKind::Modifying},
        {"tool_result_persist", HookKind::Sync},
        {"before_message_write", HookKind::Sync},
        {"llm_input", HookKind::Void},
        {"llm_output", HookKind::Void},
        {"agent_end", HookKind::Void},
        {"before_compaction", HookKind::Void},
        {"after_compaction", HookKind::Void},
        {"before_reset", HookKind::Void},
        {"message_received", HookKind::Void},
        {"message_sent", HookKind::Void},
        {"after_tool_call", HookKind::Void},
        {"session_start", HookKind::Void},
        {"session_end", HookKind::Void},
        {"subagent_spawned", HookKind::Void},
        {"subagent_ended", HookKind::Void},
        {"gateway_start", HookKind::Void},
        {"gateway_stop", HookKind::Void},
    };
    return kHookKinds;
}

}  // namespace

HookKind GetHookKind(const std::string& hook_name) {
    const auto& kinds = HookKinds();
    auto it = kinds.find(hook_name);
    return it == kinds.end() ? HookKind::Void : it->second;
}

void HookManager::SetSidecar(std::shared_ptr<SidecarManager> sidecar) {
    std::lock_guard<std::mutex> lock(mutex_);
    sidecar_ = std::move(sidecar);
}

void HookManager::Register(const std::string& hook_name, HookRegistration registration) {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_[hook_name].push_back(std::move(registration));
}

json HookManager::Fire(const std::string& hook_name, const json& event) {
    const HookKind kind = GetHookKind(hook_name);
    std::vector<HookRegistration> registrations;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registrations_.find(hook_name);
        if (it != registrations_.end()) registrations = it->second;
    }
    if (kind == HookKind::Void) return FireVoid(hook_name, registrations, event);
    return FireModifying(hook_name, registrations, event);
}

std::optional<json> HookManager::run_handler(const std::string& hook_name, const HookRegistration& registration,
                                             const json& event) {
    try {
        return registration.handler(event);
    } catch (const std::exception& e) {
        // Plugin ids and their errors are the plugins' words.
        logger_->error("Hook {} handler from {} failed: {}", hook_name,
                       EscapedForLog(registration.plugin_id, kLoggedNameBytes), EscapedForLog(e.what()));
    } catch (...) {
        logger_->error("Hook {} handler from {} failed: {}", hook_name,
                       EscapedForLog(registration.plugin_id, kLoggedNameBytes), "unknown error");
    }
    return std::nullopt;
}

json HookManager::FireVoid(const std::string& hook_name, const std::vector<HookRegistration>& registrations,
                           const json& event) {
    std::vector<std::future<void>> tasks;
    tasks.reserve(registrations.size());
    for (const HookRegistration& registration : registrations) {
        tasks.push_back(std::async(std::launch::async,
                                   [&, this] { (void)run_handler(hook_name, registration, event); }));
    }
    for (auto& task : tasks) task.wait();
    (void)call_sidecar_hook(hook_name, event);
    return json::object();
}

json HookManager::FireModifying(const std::string& hook_name, const std::vector<HookRegistration>& registrations,
                                const json& event) {
    json result = json::object();
    for (const HookRegistration& registration : registrations) {
        std::optional<json> patch = run_handler(hook_name, registration, event);
        if (patch && patch->is_object()) result.merge_patch(*patch);
    }
    const json from_sidecar = call_sidecar_hook(hook_name, event);
    if (from_sidecar.is_object()) result.merge_patch(from_sidecar);
    return result;
}

json HookManager::call_sidecar_hook(const std::string& hook_name, const json& event) {
    std::shared_ptr<SidecarManager> sidecar;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sidecar = sidecar_;
    }
    if (!sidecar || !sidecar->IsProcessAlive()) return json::object();
    const int32_t timeout = GetHookKind(hook_name) == HookKind::Sync ? kSyncHookTimeoutMs : kHookTimeoutMs;
    const SidecarResponse response =
        sidecar->Call("plugin.hooks", json{{"event", event}, {"hookName", hook_name}}, timeout);
    if (!response.ok) {
        logger_->warn("Sidecar hook {} failed: {}", hook_name, EscapedForLog(response.error));
        return json::object();
    }
    return response.result.is_object() ? response.result : json::object();
}

}  // namespace orvex
