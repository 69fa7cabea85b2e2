// What a conversation search takes from one transcript line: whether it is a
// message entry, the message's role and joined text and the entry's
// timestamp. Reading a line into a JSON tree and message objects costs far
// more than the search itself; lines of the usual shape and plain text are
// read in one pass into reused buffers, and any other line takes the full
// parse, so the outcome is always the one the transcript store would give.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

struct SearchLine {
    std::string role;
    std::string timestamp;
    std::string text;  // the concatenated text of the "text" content blocks
};

// False for a line that is not a message entry or does not parse (the store
// skips those); otherwise fills `out`, reusing its buffers.
bool ReadSearchLine(std::string_view line, SearchLine& out);

// The quick read ReadSearchLine tries first: true only for a message entry
// written exactly as the transcript store writes one. False says nothing of
// the line; `out` is then undefined.
bool ReadStoreWrittenLine(std::string_view line, SearchLine& out);

}  // namespace orvex
