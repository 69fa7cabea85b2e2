// Glob patterns as Glob and Grep's "glob" filter use them: glob_to_regex, the
// regex compiled with the tools' flags, and a whole-path match. Input: the
// pattern, a NUL, then NUL-separated relative paths to match.
//
// Two things must always hold: a pattern without a character class always
// gives a regex that compiles, and a pattern without any glob character
// matches its own text (in any letter case).
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/glob_pattern.h"
#include "core/tool_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> parts = orvex::fuzz::SplitAtNul(orvex::fuzz::AsText(data, size));
    const std::string_view pattern = parts[0];
    if (pattern.empty()) return 0;  // "Missing required parameter: pattern"
    const bool valid_utf8 = orvex::fuzz::IsValidUtf8(pattern);

    std::optional<orvex::ToolRegex> regex;
    try {
        regex.emplace(orvex::glob_to_regex(pattern),
                      orvex::ToolRegex::kCaseless | orvex::ToolRegex::kDotAll | orvex::ToolRegex::kWhole);
    } catch (const orvex::RegexCompileError&) {
        FUZZ_CHECK(!valid_utf8 || pattern.find('[') != std::string_view::npos);
        return 0;  // "Invalid glob pattern"
    }
    orvex::ToolRegex::Matcher matcher(*regex);
    for (size_t i = 1; i < parts.size(); ++i) matcher.FullMatch(parts[i]);

    if (valid_utf8 && pattern.find_first_of("*?[{") == std::string_view::npos) {
        FUZZ_CHECK(matcher.FullMatch(pattern));
        std::string swapped(pattern);
        for (char& c : swapped) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            } else if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        FUZZ_CHECK(matcher.FullMatch(swapped));
    }
    return 0;
}
