// The front-matter block of SKILL.md and APP.md files: finding it in the
// decoded file text and reading its small indentation-based YAML subset.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex {

// The app form lacks inline lists, booleans, list items that open a mapping
// and the trailing pending key.
enum class FrontMatterForm { kSkill, kApp };

// Reads a block into a JSON object of texts, booleans (skill form), arrays and
// objects; never numbers. Malformed input is skipped or kept as text, never an
// error.
nlohmann::json parse_frontmatter_yaml(const std::string& block, FrontMatterForm form);

struct FrontMatterSplit {
    bool found = false;
    std::string block;  // text between the delimiter lines
    std::string body;   // text after the closing delimiter (the whole text without a block)
};

// Finds the block the way "^---\s*\n([\s\S]*?)\n---\s*\n" does when searched
// once over `text`, in linear time and without recursion.
FrontMatterSplit SplitFrontMatter(const std::string& text);

}  // namespace orvex
