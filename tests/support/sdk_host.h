// What a test host of the C interface needs again and again: a context whose
// provider points at the scripted chat-completions server, sessions, whole
// turns with their result record, and a recorder for the events the SDK hands
// over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "orvex_c.h"

namespace orvex::test {

// Configures the provider "openai" at `base_url` with the given model ids.
inline void ConfigureScriptedModels(orvex_context* ctx, const std::string& base_url,
                                    const std::vector<std::string>& model_ids) {
    nlohmann::json models = nlohmann::json::array();
    for (const std::string& id : model_ids) models.push_back({{"id", id}, {"name", id}});
    const nlohmann::json config = {{"provider", "openai"}, {"baseUrl", base_url}, {"apiKey", "k"}, {"models", models}};
    ASSERT_EQ(orvex_set_model_config(ctx, DumpJson(config).c_str()), ORVEX_OK);
}

// A new session in the context's default workspace; empty on failure.
inline std::string CreateSession(orvex_context* ctx, const char* title) {
    char* id = nullptr;
    EXPECT_EQ(orvex_session_create(ctx, title, nullptr, &id), ORVEX_OK);
    std::string out = id ? id : "";
    orvex_free_string(id);
    return out;
}

// The result record of orvex_session_process_message, copied.
struct TurnOutcome {
    orvex_result_t rc = ORVEX_OK;
    std::string text;
    std::string session_id;
    int total_tokens = -1;
    std::string status;
};

inline TurnOutcome ProcessMessage(orvex_context* ctx, const std::string& session, const std::string& message,
                                  const char* model, const char* custom_system = nullptr) {
    orvex_message_result_t result{nullptr, nullptr, -1, nullptr};
    TurnOutcome out;
    out.rc = orvex_session_process_message(ctx, session.c_str(), message.c_str(), model, nullptr, custom_system,
                                           &result);
    out.text = result.text ? result.text : "";
    out.session_id = result.session_id ? result.session_id : "";
    out.total_tokens = result.total_tokens;
    out.status = result.status ? result.status : "";
    orvex_free_string(result.text);
    orvex_free_string(result.session_id);
    orvex_free_string(result.status);
    return out;
}

// Keeps every event the context hands over (type and parsed data) and lets
// a test wait for one. Install with Install(ctx) before the events come.
class EventRecorder {
public:
    struct Event {
        std::string type;
        nlohmann::json data;  // discarded when `raw` is not JSON
        std::string raw;      // the data text as handed over
    };

    void Install(orvex_context* ctx) {
        ctx_ = ctx;
        ASSERT_EQ(orvex_set_event_handler(ctx, &EventRecorder::OnEvent, this), ORVEX_OK);
    }

    // Runs on the handler's thread after each event is kept, where a host
    // answers or calls back; set and cleared while no event comes.
    void SetHook(std::function<void(const Event&)> hook) { hook_ = std::move(hook); }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // The first event that satisfies `match`, waited for up to `timeout`.
    std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Event> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const Event& e : events_) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<EventRecorder*>(user);
        Event copy{event->type, nlohmann::json::parse(event->data, nullptr, false), event->data};
        EXPECT_EQ(orvex_free_event(self->ctx_, event), ORVEX_OK);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(copy);
        }
        self->changed_.notify_all();
        if (self->hook_) self->hook_(copy);
    }

    orvex_context* ctx_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
};

}  // namespace orvex::test
