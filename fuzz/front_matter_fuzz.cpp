// The front-matter reader and SKILL.md / APP.md parsing from a file's bytes
// (parse_skill_text, parse_app_text: decoding, splitting, the YAML subset and
// the keys each kind reads). The hand-written splitter is also held against
// the regular expression it stands in for, run by PCRE2.
#include <pcre2.h>

#include <memory>
#include <string>

#include "extensions/app_loader.h"
#include "extensions/front_matter.h"
#include "extensions/skill_loader.h"
#include "fuzz_support.h"

namespace {

struct RegexSplit {
    bool decided = false;  // false when PCRE2 gave up (match limit)
    orvex::FrontMatterSplit split;
};

RegexSplit SplitByRegex(const std::string& text) {
    static pcre2_code* const code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // No UTF mode: \s is the C locale's white space, as in the splitter.
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^---\\s*\\n([\\s\\S]*?)\\n---\\s*\\n"),
                                             PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
        if (compiled == nullptr) std::abort();
        return compiled;
    }();
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    pcre2_set_match_limit(context.get(), 10'000'000);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(),
                               context.get());
    RegexSplit out;
    if (rc == PCRE2_ERROR_NOMATCH) {
        out.decided = true;
        out.split.body = text;
    } else if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        out.decided = true;
        out.split.found = true;
        out.split.block = text.substr(ov[2], ov[3] - ov[2]);
        out.split.body = text.substr(ov[1]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(orvex::fuzz::AsText(data, size));

    const orvex::FrontMatterSplit split = orvex::SplitFrontMatter(bytes);
    if (const RegexSplit expected = SplitByRegex(bytes); expected.decided) {
        FUZZ_CHECK(split.found == expected.split.found);
        FUZZ_CHECK(split.block == expected.split.block);
        FUZZ_CHECK(split.body == expected.split.body);
    }

    // Both forms read any block without throwing.
    orvex::parse_frontmatter_yaml(bytes, orvex::FrontMatterForm::kSkill);
    orvex::parse_frontmatter_yaml(bytes, orvex::FrontMatterForm::kApp);

    // Key errors are caught and logged inside; nothing may escape.
    orvex::parse_skill_text(bytes, orvex::fuzz::QuietLogger());
    orvex::parse_app_text(bytes, orvex::fuzz::QuietLogger());
    return 0;
}
