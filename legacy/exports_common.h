// What the export files of liborvex share: the argument checks that come
// before anything changes, and the result mappings of the older exports.
#pragma once

#include <optional>
#include <string>

#include "core/export_guard.h"
#include "legacy/context.h"
#include "orvex_types.h"

namespace orvex::legacy {

// The older exports tell no exception kinds apart: the session and turn
// exports give -4, the others -1.
inline constexpr ResultMapping kMapOlderSession = kMapAlwaysSession;
inline constexpr ResultMapping kMapOlderOther = kMapAlwaysInternal;

// A session key from the host, taken apart.
struct HostKey {
    std::string key;       // as given
    std::string agent_id;  // as given inside the key
};

// A required text: given and not empty.
inline bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// NULL, a text that is not a session key or not UTF-8: nothing, with no log
// line. A key whose agent id is not an agent id: nothing, logged.
std::optional<HostKey> ReadHostKey(Context* ctx, const char* key);

// False (logged) when the agent id is not one; the caller returns -2.
bool CheckAgentId(Context* ctx, const std::string& agent_id);

// True when every given text (NULL counts as absent) is UTF-8; otherwise
// logs "SDK Error: Text is not valid UTF-8" and gives false (-2).
bool CheckUtf8(Context* ctx, std::initializer_list<const char*> texts);

}  // namespace orvex::legacy
