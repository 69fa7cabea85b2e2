// The older library's session-key store as ConversationSearch reads it: the
// store lives above this folder (legacy/), so the tool sees it only through
// this interface, which the store implements.
#pragma once

#include <string>
#include <vector>

#include "core/message.h"

namespace orvex {

class SessionKeyHistory {
public:
    // One session of the store as the search lists it.
    struct Session {
        std::string session_key;
        std::string display_name;
        std::string updated_at;  // milliseconds since 1970 as the store keeps them (text)
    };
    // One entry of a session's history.
    struct Entry {
        std::string timestamp;  // milliseconds since 1970 as decimal text
        MessagePtr message;     // may be null
    };

    virtual ~SessionKeyHistory() = default;

    // Every session, most recently updated first.
    virtual std::vector<Session> ListHistorySessions() const = 0;
    // The session's whole history (no limit, leading tool results dropped),
    // in file order; empty for an unknown key.
    virtual std::vector<Entry> LoadHistoryEntries(const std::string& session_key) const = 0;
};

}  // namespace orvex
