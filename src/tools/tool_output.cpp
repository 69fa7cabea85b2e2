#include "tools/tool_output.h"

#include <algorithm>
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
    // The cut points are found by scanning, and only the kept lines are
    // copied: an output of a hundred million short lines must not become a
    // hundred million strings.
    const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    const bool open_last_line = text.back() != '\n';
    const size_t n = feeds + (open_last_line ? 1 : 0);
    if (n <= kToolOutputMaxLines) return text;

    size_t head_end = 0;  // just after the line feed that ends the kept head
    for (size_t i = 0; i < kToolOutputEdgeLines; ++i) head_end = text.find('\n', head_end) + 1;

    // The tail starts after the line feed that ends line n - edge - 1.
    const size_t feeds_after_cut = kToolOutputEdgeLines - (open_last_line ? 1 : 0);
    size_t tail_start = text.size();
    for (size_t seen = 0; seen <= feeds_after_cut;) {
        --tail_start;
        if (text[tail_start] == '\n') ++seen;
    }
    ++tail_start;

    const std::string marker = "\n... [" + std::to_string(n - kToolOutputMaxLines) + " lines omitted] ...\n\n";
    std::string out;
    out.reserve(head_end + marker.size() + (text.size() - tail_start) + 1);
    out.append(text, 0, head_end);
    out += marker;
    out.append(text, tail_start, std::string::npos);
    if (open_last_line) out.push_back('\n');
    return out;
}

}  // namespace orvex
