// Grep's pattern handling, through RunGrepTool on one file: the pattern (a
// regex, or literal text escaped), its compilation under PCRE2's limits, the
// choice between region and line-by-line search, the chunked reading and the
// result. Input: a settings byte, the pattern, a NUL, the file's content.
// Settings: bit 0 literal, bits 1-2 output mode, bit 3 path target, bits 4-6
// the content repeated 4^n times (to cross the reader's chunk boundaries).
//
// For literal ASCII text counted in ASCII content, the count must be the
// number of lines that contain the text, ignoring case.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "tools/file_tools.h"

namespace {

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Lines as Grep sees them: split at line feeds, each without one trailing
// carriage return; an empty file has none.
uint64_t CountLinesContaining(const std::string& content, std::string_view needle) {
    if (content.empty()) return 0;
    const std::string lowered_needle = Lower(needle);
    uint64_t count = 0;
    size_t start = 0;
    while (true) {
        size_t end = content.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = content.size();
        std::string_view line(content.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (Lower(line).find(lowered_needle) != std::string::npos) ++count;
        if (last) return count;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t settings = data[0];
    const std::string_view rest = orvex::fuzz::AsText(data + 1, size - 1);
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string pattern(rest.substr(0, nul));
    std::string content;
    const std::string_view piece = rest.substr(nul + 1);
    // At most about 600 KB, several of the reader's 128 KiB chunks.
    for (size_t copies = size_t{1} << (2 * ((settings >> 4) & 7)); copies > 0 && content.size() < 600000; --copies) {
        content.append(piece);
    }

    const std::filesystem::path file = orvex::fuzz::ScratchDir() / "subject.txt";
    orvex::fuzz::WriteWholeFile(file, content);

    const bool literal = (settings & 1) != 0;
    static const char* const kModes[] = {"content", "files_only", "count", "count"};
    const std::string mode = kModes[(settings >> 1) & 3];
    const bool path_target = (settings & 8) != 0;
    const nlohmann::json params = {{"pattern", pattern},
                                   {"path", file.string()},
                                   {"isRegex", !literal},
                                   {"output_mode", mode},
                                   {"target", path_target ? "path" : "content"},
                                   {"limit", 200}};
    std::string result;
    try {
        result = orvex::RunGrepTool(orvex::ToolRegistry::ToolContext{}, params);
    } catch (const std::runtime_error&) {
        return 0;  // an empty or invalid pattern; the model sees the message
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 in the answer: the tool fails with this.
        FUZZ_CHECK(!orvex::fuzz::IsValidUtf8(pattern) || !orvex::fuzz::IsValidUtf8(content));
        return 0;
    }
    const nlohmann::json answer = nlohmann::json::parse(result);
    if (literal && mode == "count" && !path_target && !pattern.empty() && IsAscii(pattern) && IsAscii(content) &&
        content.find('\0') == std::string::npos) {
        FUZZ_CHECK(answer.at("count").get<uint64_t>() == CountLinesContaining(content, pattern));
    }
    return 0;
}
