// V4A patches: parse_patch, then every operation applied in order to an
// in-memory file set, as the Patch tool does before it writes anything.
// Input: NUL-separated parts; the last is the patch, each earlier one a file
// (its first line the path, the rest its content).
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/patch_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> parts = orvex::fuzz::SplitAtNul(orvex::fuzz::AsText(data, size));
    std::map<std::string, std::optional<std::string>> files;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const size_t newline = parts[i].find('\n');
        const std::string_view path = parts[i].substr(0, newline);
        const std::string_view content = newline == std::string_view::npos ? std::string_view() : parts[i].substr(newline + 1);
        files[std::string(path)] = std::string(content);
    }

    std::vector<orvex::PatchOperation> operations;
    try {
        operations = orvex::parse_patch(parts.back());
    } catch (const std::runtime_error&) {
        return 0;  // "Invalid patch..." goes back to the model
    }
    FUZZ_CHECK(!operations.empty());
    for (const orvex::PatchOperation& op : operations) {
        FUZZ_CHECK(!op.path.empty());
        for (const auto& hunk : op.hunks) {
            FUZZ_CHECK(!hunk.empty());
            for (const std::string& line : hunk) {
                FUZZ_CHECK(!line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-'));
            }
        }
        std::optional<std::string>& content = files[op.path];
        try {
            orvex::apply_patch_operation(op, content);
        } catch (const std::runtime_error&) {
            return 0;  // the whole patch fails and nothing is written
        }
    }
    return 0;
}
