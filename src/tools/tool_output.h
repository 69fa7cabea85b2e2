// The cut every tool's output goes through before the model sees it.
#pragma once

#include <string>
#include <vector>

namespace orvex {

// Tool output longer than 30000 bytes and 40 lines keeps its first and last
// 20 lines around a marker counting the lines left out.
std::string truncate_tool_output(const std::string& text);

// Splits at "\n"; a final "\n" does not start an empty last line.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace orvex
