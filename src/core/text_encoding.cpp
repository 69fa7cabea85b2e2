// UTF-8/16/32 conversion, byte-order-mark decoding and Windows-1252.
#include "core/text_encoding.h"

#include "core/utils.h"

#include <cstdint>

namespace orvex {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

// Decodes one character at pos and advances pos past the bytes used; pos must be below
// data.size(). On malformed input it returns kInvalidUtf8 after stepping past the lead byte and
// any valid continuation bytes, stopping at the offending byte, so pos always moves at least one
// byte.
char32_t DecodeUtf8At(std::string_view data, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    // lo and hi narrow only the second byte, rejecting overlong forms (E0, F0), encoded surrogates
    // (ED) and values above U+10FFFF (F4); E0 80 80 fails because 0x80 is below 0xA0.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    char32_t cp = 0;
    // C0 and C1 would only start overlong forms, so they, F5 to FF and stray continuation bytes
    // all take the invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kInvalidUtf8;
    }
    ++pos;
    for (int i = 0; i < extra; ++i) {
        // A sequence cut off by the end of data is invalid.
        if (pos >= data.size()) return kInvalidUtf8;
        const unsigned char b = byte(pos);
        const unsigned char min = i == 0 ? lo : 0x80;
        const unsigned char max = i == 0 ? hi : 0xBF;
        if (b < min || b > max) return kInvalidUtf8;
        cp = (cp << 6) | (b & 0x3F);
        ++pos;
    }
    return cp;
}

namespace {

enum class Order { kLittle, kBig };

// Pairs bytes into 16-bit units in the given order, then lets WideToUtf8 join surrogate pairs; an
// odd trailing byte becomes one U+FFFD.
std::string Utf16BytesToUtf8(std::string_view bytes, Order order) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(order == Order::kLittle ? (b0 | (b1 << 8))
                                                                      : ((b0 << 8) | b1)));
    }
    std::string out = WideToUtf8(units);
    if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
    return out;
}

std::string Utf32BytesToUtf8(std::string_view bytes, Order order) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    // Reads whole 4-byte groups: big-endian 00 01 F6 00 gives 0x1F600. Surrogates and values above
    // U+10FFFF become U+FFFD in AppendUtf8, and one to three leftover bytes become a single
    // U+FFFD.
    for (; i + 3 < bytes.size(); i += 4) {
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
            // Either order visits the most significant byte first, so the shifts build the value
            // the same way.
            const auto b = static_cast<unsigned char>(bytes[i + (order == Order::kBig ? k : 3 - k)]);
            cp = (cp << 8) | b;
        }
        AppendUtf8(out, static_cast<char32_t>(cp));
    }
    if (i < bytes.size()) AppendUtf8(out, kReplacement);
    return out;
}

// Compares as unsigned bytes so marks such as 0xFF match.
bool StartsWith(const std::string& s, std::initializer_list<unsigned char> prefix) {
    if (s.size() < prefix.size()) return false;
    size_t i = 0;
    for (unsigned char b : prefix) {
        if (static_cast<unsigned char>(s[i++]) != b) return false;
    }
    return true;
}

// Code points of 0x80..0x9F in Windows-1252; the rest of the table is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

void AppendUtf8(std::string& out, char32_t code_point) {
    uint32_t cp = code_point;
    // Surrogates and values above U+10FFFF are written as U+FFFD, so every call appends
    // well-formed UTF-8.
    if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // 0x1F600 gives F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsValidUtf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (DecodeUtf8At(bytes, pos) == kInvalidUtf8) return false;
    }
    return true;
}

// Every byte maps to one character, so this cannot fail; each byte from 0x80 up grows to two or
// three UTF-8 bytes, hence the extra reserve.
std::string DecodeWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else if (b < 0xA0) {
            AppendUtf8(out, kCp1252High[b - 0x80]);
        } else {
            // 0xA0 to 0xFF equal their Latin-1 code points and take two UTF-8 bytes.
            AppendUtf8(out, b);
        }
    }
    return out;
}

// The longest prefix of at most max_bytes that splits no multi-byte character. For "aé" (61 C3 A9)
// and max_bytes 2, byte 2 continues a character whose lead C3 lies one back and needs two bytes,
// so the result is 1.
size_t Utf8PrefixLength(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // text[max_bytes] is the first byte left out; when it continues a
    // character, that character's lead byte lies at most three bytes back.
    if ((byte(max_bytes) & 0xC0) != 0x80) return max_bytes;
    for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
        const unsigned char lead = byte(max_bytes - back);
        if ((lead & 0xC0) == 0x80) continue;
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // When the lead's sequence ends before max_bytes (length not above back), nothing is split
        // and max_bytes stands.
        return length > back ? max_bytes - back : max_bytes;
    }
    // A run of continuation bytes with no lead within three bytes, or reaching the start, is cut
    // at max_bytes.
    return max_bytes;
}

// C0 and C1 controls, the Arabic letter mark, left-to-right and right-to-left marks, line and
// paragraph separators, embeddings, overrides and isolates, all of which can change how a log line
// looks.
bool IsDisplayControl(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

std::string EscapedForLog(std::string_view text, size_t max_bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto hex = [](std::string& out, const char* prefix, uint32_t value, int digits) {
        out += prefix;
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
    };
    const size_t kept = Utf8PrefixLength(text, max_bytes);
    std::string out;
    out.reserve(kept + 16);
    for (size_t pos = 0; pos < kept;) {
        const size_t start = pos;
        // Decoding only the kept prefix stops a character from reaching past the cut.
        const char32_t code = DecodeUtf8At(text.substr(0, kept), pos);
        if (code == kInvalidUtf8) {
            for (size_t i = start; i < pos; ++i) hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
        } else if (code == '\\') {
            out += "\\\\";
        } else if (IsDisplayControl(code)) {
            if (code < 0x80) {
                hex(out, "\\x", code, 2);
            } else {
                // Four digits suffice: the controls matched here are at most 0x2069.
                hex(out, "\\u", code, 4);
            }
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    if (kept < text.size()) out += "... (" + std::to_string(text.size() - kept) + " more bytes)";
    return out;
}

// Valid UTF-8 passes through unchanged; anything else is read as Windows-1252, which accepts every
// byte.
std::string Utf8OrWindows1252(std::string bytes) {
    if (IsValidUtf8(bytes)) return bytes;
    return DecodeWindows1252(bytes);
}

// Text marked as UTF-16 or UTF-32 comes out as valid UTF-8, so the Windows-1252 fallback only
// applies to unmarked or UTF-8-marked text.
std::string DecodeDocumentText(std::string bytes) { return Utf8OrWindows1252(DecodeTextToUtf8(std::move(bytes))); }

// Each invalid decoding step becomes one U+FFFD; code points above U+FFFF split into a surrogate
// pair, so 0x1F600 gives D83D DE00.
std::u16string Utf8ToWide(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = DecodeUtf8At(text, pos);
        if (cp == kInvalidUtf8) cp = kReplacement;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600.
std::string WideToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            // Lone surrogates come out as U+FFFD.
            AppendUtf8(out, unit);
        }
    }
    return out;
}

std::string DecodeTextToUtf8(std::string bytes) {
    const std::string_view view(bytes);
    // The UTF-32 little-endian mark must be tested before UTF-16 little-endian, since FF FE 00 00
    // also begins with FF FE.
    if (StartsWith(bytes, {0xFF, 0xFE, 0x00, 0x00})) {
        return Utf32BytesToUtf8(view.substr(4), Order::kLittle);
    }
    if (StartsWith(bytes, {0x00, 0x00, 0xFE, 0xFF})) {
        return Utf32BytesToUtf8(view.substr(4), Order::kBig);
    }
    if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) {
        // A UTF-8 mark is only stripped; the rest is not validated here.
        bytes.erase(0, 3);
        return bytes;
    }
    if (StartsWith(bytes, {0xFF, 0xFE})) return Utf16BytesToUtf8(view.substr(2), Order::kLittle);
    if (StartsWith(bytes, {0xFE, 0xFF})) return Utf16BytesToUtf8(view.substr(2), Order::kBig);
    // Text with no recognised mark is returned as is.
    return bytes;
}

}  // namespace orvex
