// liborvex's exports, loaded with dlopen as a host loads the library, as
// hosts of different kinds drive them around the keepers of their shell
// calls (support/keeper_host.h holds the cases, the same for both
// libraries).
#include "support/keeper_host.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvex.h"

namespace orvex::test {
namespace {

void* Library() {
    static void* handle = ::dlopen(ORVEX_LEGACY_LIB, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// The export of that name, with the type the header gives it.
#define OLDER(name) (reinterpret_cast<decltype(&::name)>(::dlsym(Library(), #name)))

class OlderLibrary : public HostLibrary {
public:
    OlderLibrary() = default;
    ~OlderLibrary() override { Free(); }
    OlderLibrary(const OlderLibrary&) = delete;
    OlderLibrary& operator=(const OlderLibrary&) = delete;

    bool Open(const std::filesystem::path& base, const std::string& base_url) override {
        if (Library() == nullptr) return false;
        ctx_ = OLDER(orvex_init)(base.c_str(), nullptr);
        if (ctx_ == nullptr || OLDER(orvex_set_event_handler)(ctx_, &OlderLibrary::on_event, this) != ORVEX_OK ||
            OLDER(orvex_create_agent)(ctx_, "main") != ORVEX_OK) {
            return false;
        }
        const nlohmann::json provider{
            {"id", "scripted"}, {"baseUrl", base_url}, {"api_key", "k"}, {"models", {{{"id", "model"}}}}};
        return OLDER(orvex_set_model_config)(ctx_, provider.dump().c_str()) == ORVEX_OK;
    }

    std::string NewSession(const std::filesystem::path& workspace) override {
        char* key = nullptr;
        if (OLDER(orvex_new_session)(ctx_, "main", "keeper", workspace.c_str(), &key) != ORVEX_OK) return {};
        return Take(key);
    }

    bool Turn(const std::string& session) override {
        orvex_agent_response_t response{};
        const orvex_result_t rc =
            OLDER(orvex_agent_process_message)(ctx_, session.c_str(), "go", nullptr, "scripted/model", &response);
        if (rc == ORVEX_OK) {
            Take(response.content);
            Take(response.session_key);
            Take(response.stop_reason);
        }
        return rc == ORVEX_OK;
    }

    bool Stop(const std::string& session) override {
        return OLDER(orvex_agent_stop)(ctx_, session.c_str()) == ORVEX_OK;
    }

    bool Destroy(const std::string& session) override {
        return OLDER(orvex_delete_session)(ctx_, session.c_str()) == ORVEX_OK;
    }

    bool Free() override {
        orvex_context* ctx = std::exchange(ctx_, nullptr);
        return ctx == nullptr || OLDER(orvex_free)(ctx) == ORVEX_OK;
    }

private:
    static std::string Take(char* text) {
        std::string out = text ? text : "";
        OLDER(orvex_free_string)(text);
        return out;
    }

    // The older library takes an approval by session key, also from inside
    // the handler of the event that asks for it.
    static void on_event(const orvex_event_t* event, void* user) {
        auto* self = static_cast<OlderLibrary*>(user);
        if (self->Keep(event->type, event->data)) {
            const nlohmann::json data = nlohmann::json::parse(event->data, nullptr, false);
            const std::string key = data.value("session_key", data.value("sessionKey", ""));
            OLDER(orvex_set_approval_response)
            (self->ctx_, key.c_str(), self->Approving() ? ORVEX_APPROVAL_APPROVED : ORVEX_APPROVAL_DENIED);
        }
        OLDER(orvex_free_event)(self->ctx_, event);
    }

    orvex_context* ctx_ = nullptr;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(KeeperHostOlder, KeeperHostTest, OlderLibrary);

}  // namespace orvex::test
