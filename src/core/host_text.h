// Text a host hands to an export of either library. It must be UTF-8: it ends
// up in transcripts, listings, prompts and events, whose JSON cannot carry
// other bytes, so one bad byte let in would fail every later turn or
// listing. The exports refuse such text with ORVEX_ERR_INVALID_ARGUMENT
// before anything changes.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/logging.h"

namespace orvex {

// One text argument: what it is (for the log line) and its bytes; NULL
// counts as not given.
struct HostText {
    const char* what;
    const char* text;
};

// What the first given text that is not UTF-8 is (its `what`), or null
// when every one is.
const char* FirstNonUtf8(std::initializer_list<HostText> texts) noexcept;

// True when every given text is UTF-8. Otherwise logs "SDK Error: <what> is
// not valid UTF-8" for the first one that is not (never its bytes) on
// `logger`, which may be null, and returns false.
bool HostTextsAreUtf8(const Logger& logger, std::initializer_list<HostText> texts) noexcept;

// True when a JSON text is UTF-8 and none of its \u escapes names one half
// of a surrogate pair without the other ("\ud800" stands for no character).
// The reader refuses both as malformed JSON; for a host they are text that
// is not UTF-8 like any other.
bool IsUtf8JsonText(std::string_view text) noexcept;

// HostTextsAreUtf8 for one JSON document (NULL counts as not given).
bool HostDocumentIsUtf8(const Logger& logger, const char* what, const char* document) noexcept;

}  // namespace orvex
