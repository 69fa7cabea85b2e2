/*
 * Builds the envelopes that carry older-library turn events to the host, and forwards chat-turn
 * events through them. ChatEventForwarder calls build_event_envelope with source "chat" and no
 * trigger, run or job, then keeps the answer texts for its caller.
 */
#include "legacy/event_envelope.h"

#include <utility>

namespace orvex::legacy {

using json = nlohmann::json;

json build_event_envelope(std::atomic<int64_t>* sequence, const json& data, const std::string& source,
                          const std::string& agent_id, const std::string& session_key, const std::string& trigger,
                          const std::string& run_id, const std::string& job_id) {
    // A payload that is not an object, such as the string "hi", becomes {"data":"hi"} before the
    // envelope members are set over it.
    json envelope = data.is_object() ? data : json{{"data", data}};
    envelope["source"] = source;
    envelope["agentId"] = agent_id;
    envelope["sessionKey"] = session_key;
    if (!trigger.empty()) envelope["trigger"] = trigger;
    if (!run_id.empty()) envelope["runId"] = run_id;
    if (!job_id.empty()) envelope["jobId"] = job_id;
    // Taken before the hand-over: a number is never reused, even when the
    // event is then dropped.
    if (sequence) envelope["sequence"] = sequence->fetch_add(1) + 1;
    return envelope;
}

ChatEventForwarder::ChatEventForwarder(EmitFunction emit, std::atomic<int64_t>* sequence, std::string agent_id,
                                       std::string session_key)
    : emit_(std::move(emit)),
      sequence_(sequence),
      agent_id_(std::move(agent_id)),
      session_key_(std::move(session_key)) {}

void ChatEventForwarder::forward_chat_event(const AgentEvent& event) {
    const json envelope = build_event_envelope(sequence_, event.data, "chat", agent_id_, session_key_, {}, {}, {});
    if (emit_) emit_(event.type, envelope);
    // Every event, this one included, is emitted first. Only an object-valued "agent.message_end"
    // updates the kept texts.
    if (event.type != "agent.message_end" || !event.data.is_object()) return;
    // A later end overwrites what an earlier one set; an absent member keeps it.
    if (auto it = event.data.find("content"); it != event.data.end()) content_ = it->get<std::string>();
    if (auto it = event.data.find("stop_reason"); it != event.data.end()) stop_reason_ = it->get<std::string>();
}

}  // namespace orvex::legacy
