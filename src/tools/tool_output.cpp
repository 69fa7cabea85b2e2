#include "tools/tool_output.h"

#include <vector>

namespace orvex {

namespace {

constexpr size_t kToolOutputMaxBytes = 30000;
constexpr size_t kToolOutputMaxLines = 40;
constexpr size_t kToolOutputEdgeLines = 20;

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(text, start);
            break;
        }
        lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

std::string truncate_tool_output(const std::string& text) {
    if (text.size() <= kToolOutputMaxBytes) return text;
    const std::vector<std::string> lines = split_lines(text);
    const size_t n = lines.size();
    if (n <= kToolOutputMaxLines) return text;
    std::string out;
    for (size_t i = 0; i < kToolOutputEdgeLines; ++i) out.append(lines[i]).push_back('\n');
    out += "\n... [" + std::to_string(n - kToolOutputMaxLines) + " lines omitted] ...\n\n";
    for (size_t i = n - kToolOutputEdgeLines; i < n; ++i) out.append(lines[i]).push_back('\n');
    return out;
}

}  // namespace orvex
