// Transcript reading: the input is a session's .jsonl file (torn lines, CRLF,
// garbage, anything). Forward and backward line reading must agree; the
// history read from the tail must be the end of the whole history; an append
// after a torn last line must leave every earlier line readable and come back
// as the last entry.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonl_file.h"
#include "core/message_store.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string> LinesForward(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    FUZZ_CHECK(orvex::ForEachLine(path, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    }));
    return lines;
}

std::vector<std::string> EntryTexts(const std::vector<orvex::TranscriptEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        out.push_back(entry.id + '\n' + entry.parent_id + '\n' + entry.timestamp + '\n' +
                      (entry.message ? entry.message->ToJson().dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace)
                                     : std::string("-")));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t limit = 1 + data[0] % 8;
    const std::string_view bytes = orvex::fuzz::AsText(data + 1, size - 1);

    const std::filesystem::path folder = orvex::fuzz::ScratchDir() / "transcripts";
    orvex::MessageStore store(folder, orvex::fuzz::QuietLogger());
    const std::string session = "session";
    const std::filesystem::path path = store.transcript_path(session);
    orvex::fuzz::WriteWholeFile(path, bytes);

    // Both directions see the same lines; backwards, a final line end is
    // followed by one empty line.
    const std::vector<std::string> forward = LinesForward(path);
    std::vector<std::string> backward;
    FUZZ_CHECK(orvex::ForEachLineReverse(path, [&](std::string_view line) {
        backward.emplace_back(line);
        return true;
    }));
    std::reverse(backward.begin(), backward.end());
    std::vector<std::string> expected = forward;
    if (!bytes.empty() && bytes.back() == '\n') expected.emplace_back();
    FUZZ_CHECK(backward == expected);

    // The last `limit` entries are the end of the whole history.
    const std::vector<std::string> all = EntryTexts(store.LoadHistory(session, 0));
    const std::vector<std::string> tail = EntryTexts(store.LoadHistory(session, limit));
    FUZZ_CHECK(tail.size() <= all.size());
    FUZZ_CHECK(std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size())));

    store.read_last_entry_id(session);
    FUZZ_CHECK(store.AppendText(session, "user", "appended"));
    const std::vector<std::string> after = LinesForward(path);
    FUZZ_CHECK(after.size() == forward.size() + 1);
    FUZZ_CHECK(std::equal(forward.begin(), forward.end(), after.begin()));
    const std::vector<orvex::TranscriptEntry> last = store.LoadHistory(session, 1);
    FUZZ_CHECK(last.size() == 1 && last[0].message && last[0].message->role == "user");
    orvex::MessageStore fresh(folder, orvex::fuzz::QuietLogger());
    FUZZ_CHECK(fresh.read_last_entry_id(session) == last[0].id);
    return 0;
}
