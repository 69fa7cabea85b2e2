// ConversationSearch in the older library: the same ranking over the calling
// agent's own session-key store, hits named by session key.
#pragma once

#include <string>
#include <vector>

#include "tools/session_key_history.h"

namespace orvex {

// The search over `store` once the parameters are read: `terms` are the
// query's tokens (not empty) and `limit` is already within 1..50. Returns the
// result document.
std::string SearchSessionKeyHistory(const SessionKeyHistory& store, const std::string& query,
                                    const std::vector<std::string>& terms, const std::string& start_date,
                                    const std::string& end_date, int limit);

// The text the older date filter compares with start_date and end_date: the
// UTC date ("YYYY-MM-DD") of a stored update time in milliseconds since
// 1970; a stored time that is not decimal milliseconds is taken as it is.
std::string SessionDateText(const std::string& updated_at);

}  // namespace orvex
