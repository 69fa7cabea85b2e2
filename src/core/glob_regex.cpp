/*
 * Translates a glob pattern into an anchored regular-expression source in one left-to-right pass,
 * appending to the output as each character or bracketed group is consumed. Brackets and braces
 * look ahead for their closing character, and an unclosed one becomes a literal.
 */
#include "core/glob_regex.h"

namespace orvex {

namespace {

bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The index of the brace that closes the one at `open`, or npos.
size_t MatchingBrace(std::string_view pattern, size_t open) {
    // Counts braces opened since `open`, so nested pairs are skipped: in "{a,{b,c}}" the brace at
    // index 0 closes at index 8.
    int depth = 0;
    for (size_t i = open; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            ++depth;
        } else if (pattern[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string glob_to_regex(std::string_view pattern) {
    std::string out = "^";
    const size_t n = pattern.size();
    size_t i = 0;
    while (i < n) {
        const char c = pattern[i];
        if (c == '*') {
            // "**" counts only at the start or right after a slash; "a**" falls through and yields
            // "^a.*.*$".
            const bool double_star = i + 1 < n && pattern[i + 1] == '*' && (i == 0 || pattern[i - 1] == '/');
            if (double_star && i + 2 < n && pattern[i + 2] == '/') {
                out += "(.*/)?";
                i += 3;
                continue;
            }
            if (double_star && i + 2 == n) {
                out += "(.*)?";
                i += 2;
                continue;
            }
            out += ".*";
            ++i;
        } else if (c == '?') {
            out += '.';
            ++i;
        } else if (c == '[') {
            const size_t close = pattern.find(']', i + 1);
            if (close == std::string_view::npos) {
                out += "\\[";
                ++i;
                continue;
            }
            std::string_view body = pattern.substr(i + 1, close - i - 1);
            out += '[';
            // A leading "!" or "^" negates the class: "[!ab]" becomes "[^ab]".
            if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
                out += '^';
                body.remove_prefix(1);
            }
            for (const char b : body) {
                // A backslash or '[' inside a class is escaped, so it matches itself rather than
                // starting an escape or a nested class.
                if (b == '\\' || b == '[') out += '\\';
                out += b;
            }
            out += ']';
            i = close + 1;
        } else if (c == '{') {
            const size_t close = MatchingBrace(pattern, i);
            if (close == std::string_view::npos) {
                out += "\\{";
                ++i;
                continue;
            }
            out += '(';
            for (size_t j = i + 1; j < close; ++j) {
                const char b = pattern[j];
                // Spaces and tabs between alternatives are dropped, so "{a, b}" becomes "(a|b)";
                // brace characters inside are escaped as literals.
                if (b == ' ' || b == '\t') continue;
                if (b == ',') {
                    out += '|';
                    continue;
                }
                if (IsOneOf(b, "$()*+.?[\\]^{|}")) out += '\\';
                out += b;
            }
            out += ')';
            i = close + 1;
        } else {
            // '*', '?', '[' and '{' never reach this branch, so the escape set leaves them out.
            if (IsOneOf(c, "$()+.\\]^|}")) out += '\\';
            out += c;
            ++i;
        }
    }
    out += '$';
    return out;
}

}  // namespace orvex
