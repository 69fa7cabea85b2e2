// Read: a file's text, whole or one window of lines.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/json_util.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "tools/tool_params.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

struct LineWindow {
    std::string content;
    int64_t total_lines = 0;
    int64_t end = 0;
};

// Lines [offset - 1, offset - 1 + limit) as split_lines would cut them,
// joined by line feeds; walks the text once without copying other lines.
LineWindow CutWindow(std::string_view text, int64_t offset, int64_t limit) {
    LineWindow window;
    if (text.empty()) return window;
    const int64_t first = offset - 1;
    const int64_t last = offset - 1 + limit;  // exclusive
    int64_t index = 0;
    size_t pos = 0;
    while (true) {
        const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
                                            : text.size();
        if (index >= first && index < last) {
            std::string_view line = text.substr(pos, end - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (index > first) window.content.push_back('\n');
            window.content.append(line);
        }
        ++index;
        if (found == nullptr) break;
        pos = end + 1;
    }
    window.total_lines = index;
    window.end = std::min(last, window.total_lines);
    return window;
}

}  // namespace

std::string RunReadTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                        file_access::FileQueryErrors errors) {
    if (!params.is_object() || !params.contains("path")) throw std::runtime_error("Missing required parameter: path");
    const std::string path_text = params.at("path").get<std::string>();
    const fs::path path = file_access::resolve_tool_path(path_text, errors);
    const fs::file_status status = file_access::query_file_status(path, errors);
    if (status.type() == fs::file_type::not_found) throw std::runtime_error("File not found: " + path_text);

    std::string text =
        file_access::strip_utf8_bom(file_access::read_file_bytes(path, "Failed to open: " + path_text, context));
    if (!params.contains("offset") && !params.contains("limit") && !params.contains("maxChars")) return text;

    const int offset = std::max(1, read_int_param(params, "offset", 1));
    const int limit = std::max(1, read_int_param(params, "limit", 500));
    const int max_chars = std::max(1, read_int_param(params, "maxChars", 100000));

    LineWindow window = CutWindow(text, offset, limit);
    bool cut = false;
    if (window.content.size() > static_cast<size_t>(max_chars)) {
        window.content.resize(file_access::utf8_prefix_length(window.content, static_cast<size_t>(max_chars)));
        cut = true;
    }
    nlohmann::json out = {
        {"content", std::move(window.content)},
        {"limit", limit},
        {"offset", offset},
        {"path", path_text},
        {"total_lines", window.total_lines},
        {"truncated", cut || window.end < window.total_lines},
    };
    if (window.end < window.total_lines) out["next_offset"] = window.end + 1;
    return DumpJson(out);
}

}  // namespace orvex
