// Re-serialising a JSON text compactly without building its value: for the
// native-messaging host, which relays messages of up to 64 MiB and checks
// only that each is JSON.
#pragma once

#include <optional>
#include <string>

namespace orvex {

// The text DumpJson writes for the value ParseJsonOrDiscarded reads from
// `text` (members in byte order of their names, the last of repeated names
// kept, numbers and strings written as the JSON library writes them), or
// nothing when that reader refuses it, nesting deeper than kMaxJsonDepth
// included.
//
// Two passes over the text, no value tree: the first checks it and plans
// the objects whose names are out of order or repeated, the second writes.
// Beside the text and the result it holds twelve bytes for each such object
// and four for each of its members, and while checking four for each member
// of the objects still open. A text that is already in its compact form is
// returned as it is, without a copy.
std::optional<std::string> CompactJsonText(std::string text);

}  // namespace orvex
