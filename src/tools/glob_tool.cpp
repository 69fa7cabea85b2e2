// Glob: files under a search root whose relative paths match a glob pattern.
#include <algorithm>
#include <stdexcept>

#include "core/json_util.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "tools/glob_pattern.h"
#include "tools/result_page.h"
#include "tools/tool_params.h"
#include "core/tool_regex.h"

namespace orvex {

std::string RunGlobTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                        file_access::FileQueryErrors errors) {
    const std::string pattern = params.value("pattern", std::string());
    if (pattern.empty()) throw std::runtime_error("Missing required parameter: pattern");
    const std::string path_text = params.value("path", std::string("."));
    // 0 becomes 1 and 500 becomes 200.
    const int limit = std::clamp(read_int_param(params, "limit", 50), 1, 200);
    PageWindow page(read_int_param(params, "offset", 1), limit);

    const SearchRoot root = resolve_search_root(path_text, errors);
    const bool descend = pattern.find("**") != std::string::npos || pattern.find('/') != std::string::npos;

    std::optional<ToolRegex> regex;
    try {
        // kWhole together with FullMatch below means the whole relative path must match, not just
        // a part of it.
        regex.emplace(glob_to_regex(pattern), ToolRegex::kCaseless | ToolRegex::kDotAll | ToolRegex::kWhole);
    } catch (const RegexCompileError&) {
        throw std::runtime_error("Invalid glob pattern");
    }
    ToolRegex::Matcher matcher(*regex);

    uint64_t total = 0;
    // Holds at most page.keep() paths while total counts every match, so memory follows the page,
    // not the tree.
    SmallestItems<std::string> kept(page.keep());
    const auto collect = [&](const std::string&, const std::string& relative) {
        if (!matcher.FullMatch(relative)) return;
        ++total;
        if (kept.would_keep(relative)) kept.add(relative);
    };
    if (root.is_file) {
        // A file root is matched by its last component alone.
        collect(root.path.string(), root_file_relative_path(root.path));
    } else {
        // Cancellation is checked before each entry and throws out of the walk.
        walk_directory(root.path, descend, [&] { file_access::throw_if_cancelled(context); }, collect);
    }

    nlohmann::json out = nlohmann::json::object();
    out["path"] = path_text;
    out["pattern"] = pattern;
    // Gets the full match count and the kept paths in sorted order.
    page.write(out, total, kept.take_sorted(), [](const std::string& p) { return p; });
    return DumpJson(out);
}

}  // namespace orvex
