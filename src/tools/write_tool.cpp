// Write: replaces a file's content, or adds text at its end or its start.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/json_util.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"

namespace orvex {

namespace fs = std::filesystem;

// Writes take their text from `content` as-is; only the append and prepend modes read the old file
// first, so a plain write never opens the existing content.
std::string RunWriteTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                         file_access::FileQueryErrors errors) {
    if (!params.is_object() || !params.contains("path") || !params.contains("content")) {
        throw std::runtime_error("Missing required parameters: path, content");
    }
    const std::string path_text = params.at("path").get<std::string>();
    const std::string content = params.at("content").get<std::string>();
    // An absent `mode` counts as "write"; any other value throws here, before the path is resolved
    // or any file is read or written.
    const std::string mode = params.value("mode", std::string("write"));
    if (mode != "write" && mode != "append" && mode != "prepend") {
        throw std::runtime_error("Invalid mode: " + mode + " (expected write|append|prepend)");
    }

    const ResolvedToolTarget target = file_access::judged_tool_target(context, path_text, errors);
    const fs::path& path = target.path;
    std::string text = content;
    if (mode != "write") {
        std::optional<std::string> old_bytes =
            file_access::read_file_for_change(path, "Failed to open existing file: " + path_text, context, errors);
        // When no old bytes come back, `text` stays equal to `content`, so append and prepend then
        // write just the new text.
        if (old_bytes) {
            std::string old_text = file_access::strip_utf8_bom(std::move(*old_bytes));
            file_access::throw_if_cancelled(context);
            // With old text "b" and content "a", append writes "ba" and prepend writes "ab".
            text = mode == "append" ? std::move(old_text) + content : content + old_text;
        }
    }
    file_access::confirm_followed_links(target);
    file_access::write_file_atomic(path, text, context, errors);

    // A call without `mode` gets a plain sentence back; any given mode, even "write", gets the
    // JSON object with mode, ok and path.
    if (!params.contains("mode")) return "Successfully wrote to file: " + path_text;
    return DumpJson({{"mode", mode}, {"ok", true}, {"path", path_text}});
}

}  // namespace orvex
