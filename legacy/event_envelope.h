// Every turn event of the older library reaches the host wrapped in an
// envelope: the event's data plus where it came from (chat turn or cron run,
// agent, session key; for cron runs the trigger, run and job) and a sequence
// number counted per context across all its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_event.h"

namespace orvex::legacy {

// The data's members (data that is not an object goes under "data"), then
// "source", "agentId" and "sessionKey" always, "trigger", "runId" and "jobId"
// when not empty, and "sequence" = the counter after an atomic increment
// when a counter is given; the envelope's members replace the data's own.
nlohmann::json build_event_envelope(std::atomic<int64_t>* sequence, const nlohmann::json& data,
                                    const std::string& source, const std::string& agent_id,
                                    const std::string& session_key, const std::string& trigger,
                                    const std::string& run_id, const std::string& job_id);

// The event sink of one chat turn: envelopes each event with the source
// "chat", hands it to the host through `emit`, and keeps the answer's content
// and stop reason from "agent.message_end" for the response record. It lives
// for one message call; the loop calls it on the turn's thread only, and the
// caller reads the kept texts after the turn has returned.
class ChatEventForwarder {
public:
    // Hands one enveloped event to the host (the context's EmitEvent); the
    // host's handler has run, or the event was dropped, when it returns.
    using EmitFunction = std::function<void(const std::string& type, const nlohmann::json& envelope)>;

    ChatEventForwarder(EmitFunction emit, std::atomic<int64_t>* sequence, std::string agent_id,
                       std::string session_key);

    // A "content" or "stop_reason" of "agent.message_end" that is not a string
    // throws the JSON library's type error, which ends the turn.
    void forward_chat_event(const AgentEvent& event);

    // forward_chat_event as the loop's sink; valid while this object lives.
    AgentEventCallback sink() {
        return [this](const AgentEvent& event) {
            forward_chat_event(event);
        };
    }

    const std::string& content() const { return content_; }
    const std::string& stop_reason() const { return stop_reason_; }

private:
    EmitFunction emit_;
    std::atomic<int64_t>* sequence_;
    std::string agent_id_;
    std::string session_key_;
    std::string content_;
    std::string stop_reason_;
};

}  // namespace orvex::legacy
