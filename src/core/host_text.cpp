#include "core/host_text.h"

#include <string>

#include "core/export_guard.h"
#include "core/text_encoding.h"

namespace orvex {

namespace {

// A log line that cannot be written changes nothing about the answer.
void log_not_utf8(const Logger& logger, const char* what) noexcept {
    try {
        LogSdkError(logger, std::string(what) + " is not valid UTF-8");
    } catch (...) {
    }
}

// The value of the four hex digits at text[at], or -1.
int hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

const char* FirstNonUtf8(std::initializer_list<HostText> texts) noexcept {
    for (const HostText& text : texts) {
        if (text.text && !IsValidUtf8(text.text)) return text.what;
    }
    return nullptr;
}

bool HostTextsAreUtf8(const Logger& logger, std::initializer_list<HostText> texts) noexcept {
    const char* bad = FirstNonUtf8(texts);
    if (!bad) return true;
    log_not_utf8(logger, bad);
    return false;
}

bool IsUtf8JsonText(std::string_view text) noexcept {
    if (!IsValidUtf8(text)) return false;
    // Backslashes come in escapes only, each read whole, so "\\ud800" (an
    // escaped backslash, then letters) is not taken for an escape. Outside
    // a string a backslash is malformed anyway; the reader says so.
    for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
        if (at + 1 >= text.size() || text[at + 1] != 'u') {
            at += 2;
            continue;
        }
        const int unit = hex4(text, at + 2);
        at += 6;
        if (is_low_surrogate(unit)) return false;
        if (!is_high_surrogate(unit)) continue;
        if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u' || !is_low_surrogate(hex4(text, at + 2))) {
            return false;
        }
        at += 6;
    }
    return true;
}

bool HostDocumentIsUtf8(const Logger& logger, const char* what, const char* document) noexcept {
    if (!document || IsUtf8JsonText(document)) return true;
    log_not_utf8(logger, what);
    return false;
}

}  // namespace orvex
