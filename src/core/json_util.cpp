#include "core/json_util.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/text_encoding.h"

namespace orvex {

// Printable ASCII is copied as it is; other valid UTF-8 is escaped by hand the
// way the JSON library does; anything else takes the library's path and its
// type error.
size_t PlainJsonPrefix(std::string_view text) {
    // The high bit of a byte is set where it is 0x80 or above, below 0x20, a
    // quote or a backslash. Borrows run only upward from a byte that is
    // itself flagged, so the lowest flagged byte is exact.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + pos, sizeof word);
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        const uint64_t flagged = (word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                  ((backslash - kOnes) & ~backslash)) &
                                 kHigh;
        if (flagged != 0) return pos + static_cast<size_t>(std::countr_zero(flagged)) / 8;
    }
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return pos;
}

void AppendJsonString(std::string& out, std::string_view text) {
    if (IsPlainJsonText(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    if (!IsValidUtf8(text)) {
        out += DumpJson(json(std::string(text)));
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

int32_t JsonUnicodeEscape(std::string_view text, size_t at) {
    if (text.size() - at < 6 || text[at + 1] != 'u') return -1;
    int32_t unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

namespace {

bool IsHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

void MendLoneSurrogateEscapes(std::string& text) {
    // A backslash appears only in strings, always as the first of an escape's
    // characters, so escapes can be stepped through without reading the
    // structure: "\\ud800" is an escaped backslash followed by plain text.
    size_t at = text.find('\\');
    while (at != std::string::npos && at + 1 < text.size()) {
        const int32_t unit = JsonUnicodeEscape(text, at);
        size_t next = at + 2;
        if (unit >= 0) {
            next = at + 6;
            if (IsHighSurrogate(unit) && next < text.size() && text[next] == '\\' &&
                IsLowSurrogate(JsonUnicodeEscape(text, next))) {
                next += 6;  // a proper pair
            } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
                text.replace(at + 2, 4, "fffd");
            }
        }
        at = text.find('\\', next);
    }
}

json ParsePeerJson(std::string text) {
    text = Utf8OrWindows1252(std::move(text));
    MendLoneSurrogateEscapes(text);
    return ParseJson(text);
}

json ParsePeerJsonOrDiscarded(std::string text) {
    text = Utf8OrWindows1252(std::move(text));
    MendLoneSurrogateEscapes(text);
    return ParseJsonOrDiscarded(text);
}

int32_t GetInt32(const json& value) {
    bool fits = true;
    if (value.is_number_float()) {
        const double number = value.get<double>();
        fits = number > -2147483649.0 && number < 2147483648.0;
    } else if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= INT32_MAX;
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        fits = number >= INT32_MIN && number <= INT32_MAX;
    }
    if (!fits) {
        throw json::type_error::create(302, "number " + DumpJson(value) + " is out of range for a 32-bit integer",
                                       &value);
    }
    return value.get<int32_t>();
}

std::string JsonErrorText(const std::exception& error) {
    std::string text = error.what();
    if (dynamic_cast<const json::parse_error*>(&error) == nullptr) return text;
    // What follows "last read" is the document's own bytes, up to the end of
    // the message (anything after it could be those bytes too).
    if (const size_t quoted = text.find("; last read: "); quoted != std::string::npos) text.erase(quoted);
    return text;
}

}  // namespace orvex
