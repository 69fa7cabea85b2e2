/*
 * Converts an HTML string to plain text in three passes that run one after another. strip_tags
 * walks the input once with a small state machine, replace_all runs once per entry of kEntities,
 * and fold_whitespace collapses the result. Each pass builds a new string from the previous pass's
 * output, so the input view is only read.
 */
#include "tools/html_to_text.h"

#include <array>
#include <utility>

namespace orvex {
namespace {

// ASCII-only lowering: any byte outside 'A'..'Z', including UTF-8 bytes, passes through unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive prefix test against a prefix that is already lowercase. Only the prefix is
// compared, so tag text such as "SCRIPT src=x" matches "script".
bool starts_with_lowered(const std::string& tag, std::string_view prefix) {
    if (tag.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(tag[i]) != prefix[i]) return false;
    }
    return true;
}

std::string strip_tags(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    std::string tag;
    bool in_tag = false;
    bool skipping = false;  // inside <script> or <style>
    // Every byte between a '<' and the next '>' is buffered in tag instead of being emitted. Text
    // outside tags is dropped while skipping is set.
    for (char c : html) {
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                tag.clear();
            } else if (!skipping) {
                out.push_back(c);
            }
            continue;
        }
        if (c != '>') {
            tag.push_back(c);
            continue;
        }
        in_tag = false;
        // An opening script or style tag sets skipping, so its body disappears. The closing tag
        // clears skipping and leaves one space. Any other tag also leaves one space unless it lies
        // inside a skipped body, so "a<b>c" becomes "a c".
        if (starts_with_lowered(tag, "script") || starts_with_lowered(tag, "style")) {
            skipping = true;
        } else if (starts_with_lowered(tag, "/script") || starts_with_lowered(tag, "/style")) {
            skipping = false;
            out.push_back(' ');
        } else if (!skipping) {
            out.push_back(' ');
        }
    }
    return out;
}

// One left-to-right replace-all pass that writes a new string, so the whole
// pass stays linear however many matches there are.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    size_t pos = text.find(from);
    if (pos == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (pos != std::string::npos) {
        out.append(text, start, pos - start);
        out.append(to);
        start = pos + from.size();
        pos = text.find(from, start);
    }
    out.append(text, start, std::string::npos);
    return out;
}

// "&amp;" goes first on purpose: "&amp;lt;" ends as "<", as pages that
// double-escape expect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&nbsp;", " "},
}};

std::string fold_whitespace(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool last_was_space = false;
    // newlines counts line feeds since the last visible character, and white space between them
    // does not reset it. For example, "\n \n\n" yields "\n\n": the space is dropped because it
    // follows a line feed, and the third line feed is over the limit.
    int newlines = 0;
    for (char c : text) {
        if (c == '\n') {
            if (++newlines <= 2) out.push_back('\n');
            last_was_space = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            if (!last_was_space) out.push_back(' ');
            last_was_space = true;
        } else {
            out.push_back(c);
            last_was_space = false;
            newlines = 0;
        }
    }
    return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    std::string text = strip_tags(html);
    for (const auto& [from, to] : kEntities) text = replace_all(text, from, to);
    return fold_whitespace(text);
}

}  // namespace orvex
