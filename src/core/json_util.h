// Compact JSON output shared by every component that writes JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvex {

using json = nlohmann::json;

// Compact text with members in byte order of their names (nlohmann's default
// object is an ordered std::map) and non-ASCII written as UTF-8. Text that is
// not valid UTF-8 throws nlohmann::json::type_error (316).
inline std::string DumpJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Appends `text` as a JSON string exactly as DumpJson writes it, without
// building a JSON value: listings of many rows spend most of their time here.
// Text that is not UTF-8 throws the JSON library's type error.
void AppendJsonString(std::string& out, std::string_view text);
// The length of the longest start of `text` that is its own JSON string
// body: printable ASCII without '"' or '\\'. Checks eight bytes at a time.
size_t PlainJsonPrefix(std::string_view text);
inline bool IsPlainJsonText(std::string_view text) { return PlainJsonPrefix(text) == text.size(); }

// A number as a signed 32-bit value, converted as get<int32_t> does (a
// float is truncated toward zero), except that a number outside the 32-bit
// range throws the JSON library's type error (302): get<int32_t> would wrap
// an integer onto an unrelated value and convert such a float with undefined
// behaviour. A value that is not a number throws its usual type error.
int32_t GetInt32(const json& value);

// Deepest nesting accepted from outside input (models, servers, web pages).
// Writing a value back out recurses once per level, so a deeper document
// could overflow the stack.
inline constexpr int kMaxJsonDepth = 512;

// Strict parse of outside input; nesting deeper than kMaxJsonDepth is a
// parse error like any other malformed text. Linear in the text's length
// (the JSON library's callback parser re-walks a container each time one of
// its members closes, quadratic for long lists of objects).
json ParseJson(std::string_view text);

// A JSON document from a peer (an MCP server's reply) or from a file someone
// else writes, where the text rather than the structure may be at fault:
// text that is not UTF-8 is taken as Windows-1252 (Utf8OrWindows1252), and
// an escaped lone surrogate ("\ud800", which JavaScript writes for half of
// a character) reads as U+FFFD. The result then goes through ParseJson, so
// only a malformed structure (or nesting) fails, with ParseJson's errors.
json ParsePeerJson(std::string text);

// As ParsePeerJson, but a malformed or too deep text gives a discarded value.
json ParsePeerJsonOrDiscarded(std::string text);

// The code unit of the \u escape whose backslash is at text[at] (four hex
// digits of either case), or -1 when no such escape starts there.
int32_t JsonUnicodeEscape(std::string_view text, size_t at);

// Rewrites each \u escape of a lone surrogate as \ufffd in place (the text
// keeps its length); escapes of surrogate pairs and all else stay.
void MendLoneSurrogateEscapes(std::string& text);

// As ParseJson, but only the first value of `text` is read: whatever follows
// it is not examined, as a stream read of one value leaves it.
json ParseFirstJsonValue(std::string_view text);

// What went wrong in a document, for logs and returned errors: the JSON
// library's text without the bytes it quotes ("last read: '...'"), since a
// document may hold a key. Other exceptions give their what() unchanged.
std::string JsonErrorText(const std::exception& error);

// As ParseJson, but a malformed or too deep text gives a discarded value.
inline json ParseJsonOrDiscarded(std::string_view text) {
    try {
        return ParseJson(text);
    } catch (const json::parse_error&) {
        return json(json::value_t::discarded);
    } catch (const json::out_of_range&) {
        // A number beyond a double's range ("1e400") is the parser's
        // out_of_range, not a parse_error: malformed text all the same.
        return json(json::value_t::discarded);
    }
}

}  // namespace orvex
