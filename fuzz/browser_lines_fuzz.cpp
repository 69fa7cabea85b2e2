// The browser-connector pipe as the bridge reads it: bytes cut into lines by
// LineReader (fed in pieces whose lengths the first input byte draws, and
// compared with one delivery of everything), each line parsed by
// ParseMessageLine and read as a bridge message and an answer.
//
// The second byte picks a small line limit (to reach the refusal) and
// whether (bits 0xa0) the first "~~" of the stream becomes 64 KiB of text:
// the parser moves strings that long out of the line rather than copying
// them, a size the fuzzer's inputs never reach on their own.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_messages.h"
#include "browser/line_reader.h"
#include "browser/message_parser.h"
#include "core/json_util.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::json;

constexpr size_t kLongString = 64 * 1024;

bool SameValue(const json& a, const json& b) {
    if (a.is_discarded() || b.is_discarded()) return a.is_discarded() && b.is_discarded();
    return a == b;
}

// Parses `line` both ways and reads it as the bridge does.
void CheckLine(const std::string& line) {
    const json generic = orvex::ParseJsonOrDiscarded(line);
    const json parsed = orvex::ParseMessageLine(line);
    FUZZ_CHECK(SameValue(parsed, generic));

    std::string flat_input = line;
    if (std::optional<json> flat = orvex::ParseFlatObject(flat_input)) {
        FUZZ_CHECK(flat->is_object());
        FUZZ_CHECK(SameValue(*flat, generic));
    } else {
        FUZZ_CHECK(flat_input == line);  // refused: left as it was
    }

    const std::optional<json> message = orvex::ReadBridgeMessage(line);
    const std::optional<std::string> type =
        !parsed.is_discarded() && parsed.is_object() ? orvex::MessageType(parsed) : std::nullopt;
    FUZZ_CHECK(message.has_value() == (!line.empty() && type && *type != "heartbeat"));
    FUZZ_CHECK(orvex::IsClientHello(line) == (type && *type == "client_hello"));
    if (!message) return;

    // A message that was read goes out again compact: parses to the same
    // value, and a second pass changes nothing.
    const std::string compact = orvex::SerializeMessage(*message);
    FUZZ_CHECK(compact.find('\n') == std::string::npos);
    const json again = orvex::ParseMessageLine(compact);
    FUZZ_CHECK(SameValue(again, *message));
    FUZZ_CHECK(orvex::SerializeMessage(again) == compact);

    if (const std::optional<std::string> id = orvex::MessageIdText(*message)) {
        const std::string relay = orvex::RelayId("1", *id);
        FUZZ_CHECK(relay.size() == id->size() + 3);
    }
    const orvex::BrowserAnswer answer = orvex::InterpretAnswer(*message);
    FUZZ_CHECK(answer.ok == (*type == "tool_response"));
    if (answer.ok) {
        FUZZ_CHECK(answer.error.empty());
        FUZZ_CHECK(answer.result == message->value("result", json()));
    } else {
        FUZZ_CHECK(answer.result.is_null());
        if (*type != "tool_error") FUZZ_CHECK(answer.error == "Unknown response type: " + *type);
    }
}

// The lines a stream holds, cut and trimmed without LineReader.
std::vector<std::string> ExpectedLines(const std::string& stream, size_t* rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = stream.find('\n', start)) != std::string::npos; start = lf + 1) {
        lines.push_back(orvex::TrimLine(stream.substr(start, lf - start)));
    }
    *rest = stream.size() - start;
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t cuts = data[0];
    const uint8_t mode = data[1];
    std::string stream(orvex::fuzz::AsText(data + 2, size - 2));
    // Rarely: a long line costs a hundred short ones.
    if ((mode & 0xa0) == 0xa0) {
        if (const size_t marker = stream.find("~~"); marker != std::string::npos) {
            stream.replace(marker, 2, std::string(kLongString, 'x'));
        }
    }
    const size_t max_line = (mode & 0x40) != 0 ? 1 + (mode & 0x3f) : orvex::LineReader::kDefaultMaxLine;

    orvex::LineReader whole(max_line);
    std::deque<std::string> whole_lines;
    const bool whole_ok = whole.Append(stream.data(), stream.size(), whole_lines);

    orvex::LineReader pieces(max_line);
    std::deque<std::string> piece_lines;
    bool pieces_ok = true;
    size_t at = 0;
    for (size_t length : orvex::fuzz::PieceLengths(stream.size(), cuts)) {
        // Big inputs (the long string) go in larger pieces, as a pipe read would.
        if (stream.size() > kLongString) length = std::min(stream.size() - at, length * 1024);
        if (length == 0) break;
        pieces_ok = pieces.Append(stream.data() + at, length, piece_lines);
        at += length;
        if (!pieces_ok) break;
    }
    FUZZ_CHECK(whole_ok == pieces_ok);
    FUZZ_CHECK(whole_lines == piece_lines);

    size_t rest = 0;
    const std::vector<std::string> expected = ExpectedLines(stream, &rest);
    if (whole_ok) {
        FUZZ_CHECK(std::vector<std::string>(whole_lines.begin(), whole_lines.end()) == expected);
        FUZZ_CHECK(whole.pending_bytes() == rest);
        FUZZ_CHECK(pieces.pending_bytes() == rest);
    } else {
        FUZZ_CHECK(whole_lines.size() < expected.size() + 1);
        for (size_t i = 0; i < whole_lines.size(); ++i) FUZZ_CHECK(whole_lines[i] == expected[i]);
    }

    for (const std::string& line : whole_lines) {
        FUZZ_CHECK(line == orvex::TrimLine(line));
        CheckLine(line);
    }
    return 0;
}
