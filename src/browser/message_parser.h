// Parsing of one pipe line into a JSON value, with a fast path for the shape
// almost every answer has: one flat object whose long member is a string
// (page text, a screenshot in Base64). The generic parser copies such a
// string byte by byte through a growing token buffer, which costs several
// times the message in memory and most of the round trip's time; the fast
// path checks and copies it in word-sized steps, once.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex {

// The strictly parsed value of `line`, or a discarded value when it is not
// valid JSON (nesting deeper than kMaxJsonDepth counts as invalid). Gives
// the same value as ParseJsonOrDiscarded for every input.
nlohmann::json ParseMessageLine(std::string line);

// The fast path alone: the value when `line` is an object whose members are
// all strings without \u escapes, numbers, true, false or null; nothing when
// it is anything else (valid or not), which the generic parser then decides.
// On success the buffer of `line` may have become the value of its longest
// unescaped string (`line` is then left empty); on failure it is untouched.
std::optional<nlohmann::json> ParseFlatObject(std::string& line);

}  // namespace orvex
