#include "core/json_util.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/text_encoding.h"

namespace orvex {

// Printable ASCII is copied as it is; other valid UTF-8 is escaped by hand the
// way the JSON library does; anything else takes the library's path and its
// type error.
bool IsPlainJsonText(std::string_view text) {
    // The high bit of a lane is set where a byte is 0x80 or above, below
    // 0x20, a quote or a backslash. Borrows run only upward from a lane that
    // is itself flagged, so a word with no such byte is never flagged.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        const uint64_t flagged = word | ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash);
        if (flagged & kHigh) return false;
    }
    for (; n > 0; ++p, --n) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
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

}  // namespace orvex
