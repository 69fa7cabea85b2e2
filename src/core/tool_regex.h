// Regular expressions of the file tools on PCRE2, written by the model in
// ECMAScript syntax. Matching is bounded (match, depth and heap limits), so a
// pathological pattern on a huge line gives up instead of hanging; giving up
// counts as "no match".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

// A pattern that does not compile; what() is PCRE2's message.
class RegexCompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ToolRegex {
public:
    enum Flags : uint32_t {
        kNone = 0,
        kCaseless = 1u << 0,
        // ^ and $ also match at line feeds (including after a final one).
        kMultiline = 1u << 1,
        // "." also matches a line feed.
        kDotAll = 1u << 2,
        // Only matches of the whole subject count (see Matcher::FullMatch).
        kWhole = 1u << 3,
    };

    struct Span {
        size_t offset = 0;
        size_t length = 0;
    };

    // UTF-8 pattern; subjects may hold invalid UTF-8 (those bytes never match).
    // Throws RegexCompileError.
    ToolRegex(std::string_view pattern, uint32_t flags);
    ~ToolRegex();
    ToolRegex(ToolRegex&&) noexcept;
    ToolRegex& operator=(ToolRegex&&) noexcept;

    // Per-thread match state; a ToolRegex may be shared by several matchers.
    class Matcher {
    public:
        explicit Matcher(const ToolRegex& regex);
        ~Matcher();
        Matcher(const Matcher&) = delete;
        Matcher& operator=(const Matcher&) = delete;

        // First match that starts at or after `start` (a character boundary).
        std::optional<Span> Find(std::string_view subject, size_t start = 0);
        // Whether the last Find found nothing because a match limit (or
        // another engine error) stopped it, rather than by searching it all.
        bool GaveUp() const;
        // The whole subject matches. Fast (JIT) for regexes built with kWhole.
        bool FullMatch(std::string_view subject);

    private:
        struct State;
        std::unique_ptr<State> state_;
    };

private:
    struct Code;
    std::unique_ptr<Code> code_;
};

}  // namespace orvex
