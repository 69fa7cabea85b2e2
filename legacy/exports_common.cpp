/*
 * Implements the shared argument checks of the exports. Each check reports failure by its return
 * value rather than by throwing, and logs through the context's logger, or a default Logger when
 * ctx is null.
 */
#include "legacy/exports_common.h"

#include "core/host_text.h"
#include "core/text_encoding.h"
#include "legacy/session_key_store.h"

namespace orvex::legacy {

std::optional<HostKey> ReadHostKey(Context* ctx, const char* key) {
    // UTF-8 is checked before parsing, so parse_session_key only ever sees valid text.
    if (!key || !IsValidUtf8(key)) return std::nullopt;
    std::optional<ParsedSessionKey> parsed = parse_session_key(key);
    if (!parsed) return std::nullopt;
    if (!CheckAgentId(ctx, parsed->agentId)) return std::nullopt;
    return HostKey{key, parsed->agentId};
}

bool CheckAgentId(Context* ctx, const std::string& agent_id) {
    if (IsValidAgentId(agent_id)) return true;
    // The id itself is not logged: it may not even be text.
    LogSdkError(ctx ? ctx->logger : Logger(), "Invalid agent id");
    return false;
}

bool CheckUtf8(Context* ctx, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        // Texts are checked one at a time, so the first bad text ends the check.
        if (!HostTextsAreUtf8(ctx ? ctx->logger : Logger(), {{"Text", text}})) return false;
    }
    return true;
}

}  // namespace orvex::legacy
